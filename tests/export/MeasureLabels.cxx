// Measures how the labels of a finished run follow its T1c image: for each
// enhancing bound of the nested rule (and for the most-probable rule), the
// whole-tumour holes, the share of bright T1c voxels inside the whole tumour
// labelled enhancing, and the share of enhancing voxels that are bright.
//   measure_labels <run-output-directory> [bound ...]
// With --case <destination> <ID> (a brats2021 export of the run) it also
// checks the exported case: images zero outside the brain mask and non-zero
// inside it, volumes of the description against the label image, the files of
// the case folder and the datalist.
//   measure_labels --case <destination> <ID> <run-output-directory>
#include "LabelFigures.h"
#include "export/RunOutputs.h"
#include "export/SegmentationLabeller.h"

#include <itkImageFileReader.h>
#include <itkNiftiImageIO.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace
{
// The NIfTI reader is set explicitly, so ITK's factories do not have to choose one from the file
// name. Update throws itk::ExceptionObject when the file cannot be read, which main turns into
// status 255.
template<class TImage>
typename TImage::Pointer
ReadNifti(const std::string & path)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetImageIO(itk::NiftiImageIO::New());
  reader->SetFileName(path);
  reader->Update();
  return reader->GetOutput();
}

// Prints figures and passes no verdict: a mismatch shows in the printed lines, while an unreadable
// file ends in an exception for main. The mask's voxel count bounds the loops over the channel
// images, so these must lie on the mask's grid.
void
CheckCase(const std::string & destination, const std::string & id)
{
  namespace fs = std::filesystem;
  using MaskType = itk::Image<unsigned char, 3>;
  const auto        mask = ReadNifti<MaskType>(destination + "/metadata/" + id + "_brainmask.nii.gz");
  const std::size_t n = mask->GetPixelContainer()->Size();
  std::size_t       brain = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    // The comparison adds 1 for any non-zero mask value, so a mask of 255 counts like a mask of 1.
    brain += mask->GetBufferPointer()[i] != 0;
  }
  std::printf("brain mask: %zu voxels\n", brain);
  for (const char * channel : { "t1", "t1ce", "t2", "flair" })
  {
    const auto  image = ReadNifti<itk::Image<short, 3>>(destination + "/" + id + "/" + id + "_" + channel + ".nii.gz");
    std::size_t outside = 0, zeroInside = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
      const bool in = mask->GetBufferPointer()[i] != 0;
      // Mask 0 with value 5 adds to outside, mask 1 with value 0 adds to zeroInside, and the two
      // other pairs add nothing. A well stripped image gives 0 for both.
      outside += !in && image->GetBufferPointer()[i] != 0;
      zeroInside += in && image->GetBufferPointer()[i] == 0;
    }
    std::printf("%-6s non-zero outside the mask %zu, zero inside %zu\n", channel, outside, zeroInside);
  }
  const auto    labels = ReadNifti<MaskType>(destination + "/" + id + "/" + id + "_seg.nii.gz");
  std::ifstream in(destination + "/metadata/" + id + "_case.json");
  const auto    description = nlohmann::json::parse(in);
  const double  ml = description["voxel_volume_ml"];
  // These are the brats2021 label values, so the check fits that layout alone: in nnunet edema is
  // 1, core 2 and enhancing 3.
  for (const auto & [name, label] : { std::pair<const char *, int> { "edema", 2 }, { "core", 1 }, { "enhancing", 4 } })
  {
    // The label image's volume is voxel count times voxel volume: 1000 voxels of 0.008 mL print as
    // 8.000 mL.
    std::printf("%-9s %.3f mL in the description, %.3f mL in the label image\n",
                name,
                description["volumes_ml"][name].get<double>(),
                ml * SegmentationLabeller::Count(labels, label));
  }
  std::size_t files = 0;
  for (const fs::directory_entry & entry : fs::directory_iterator(destination + "/" + id))
  {
    // A subfolder is printed below but adds nothing to the count.
    files += entry.is_regular_file();
    std::printf("  %s\n", entry.path().filename().c_str());
  }
  std::ifstream list(destination + "/datalist.json");
  std::printf("case folder: %zu files; datalist: %zu cases\n", files, nlohmann::json::parse(list)["training"].size());
}
} // namespace

int
main(int argc, char * argv[])
{
  if (argc >= 5 && std::string(argv[1]) == "--case")
  {
    // std::exception also covers ITK's errors and those of the JSON parser and the file system,
    // which derive from it.
    try
    {
      CheckCase(argv[2], argv[3]);
    }
    catch (const std::exception & e)
    {
      std::cerr << e.what() << "\n";
      return 255;
    }
    // Drops the three case arguments so that the rest reads as the plain form: the run directory
    // moves from argv[4] to argv[1], and an argc of 5 becomes 2.
    argv += 3;
    argc -= 3;
  }
  if (argc < 2)
  {
    std::cerr << "Usage: measure_labels <run-output-directory> [bound ...]\n";
    return 255;
  }
  try
  {
    const RunOutputs                                     run = RunOutputs::Find(argv[1]);
    std::vector<RunOutputs::IntensityImageType::Pointer> enhancement;
    for (const char * suffix : RunOutputs::EnhancementSuffixes)
    {
      enhancement.push_back(run.ReadIntensity(suffix, nullptr));
    }
    const auto                 tumour = run.ReadIntensity(RunOutputs::TumourSuffix, nullptr);
    const auto                 gad = run.ReadIntensity("_Gad.mha", nullptr);
    const auto                 white = run.ReadIntensity("_prob1.mha", nullptr);
    const std::size_t          n = gad->GetPixelContainer()->Size();
    std::vector<unsigned char> whiteMask(n);
    for (std::size_t i = 0; i < n; ++i)
    {
      // White matter starts at 0.9 of full scale: 0.9 * 65535 = 58981.5, so 58982 is in and 58981
      // is out.
      whiteMask[i] = white->GetBufferPointer()[i] >= 0.9 * 65535;
    }
    const auto          size = gad->GetLargestPossibleRegion().GetSize();
    const ExportLayout  layout;
    std::vector<double> bounds;
    for (int a = 2; a < argc; ++a)
    {
      bounds.push_back(std::atof(argv[a]));
    }
    if (bounds.empty())
    {
      // Without bounds on the command line the labeller's own default is measured, which gives one
      // nested row beside the most-probable one.
      bounds.push_back(SegmentationLabeller::EnhancingShareOfCore);
    }
    std::printf("rule           bound  WT_mL  TC_mL  ET_mL  holes  bright  bright_labelled_ET  ET_bright\n");
    // The printed regions are nested sums: TC is ET plus core, and WT is TC plus edema. With ET 2,
    // core 3 and edema 10 mL the row shows 15, 5 and 2. The label image must have the n voxels of
    // the T1c image, since both buffers are walked together.
    auto report = [&](const char * rule, double bound, const SegmentationLabeller::LabelImageType * labels)
    {
      const auto e = LabelFigures::MeasureEnhancement(
        labels->GetBufferPointer(), gad->GetBufferPointer(), whiteMask.data(), n, layout.EnhancingLabel());
      // Cubic millimetres become millilitres: a spacing of 2 x 2 x 2 mm gives 8 / 1000 = 0.008 mL
      // a voxel.
      const double ml = labels->GetSpacing()[0] * labels->GetSpacing()[1] * labels->GetSpacing()[2] / 1000;
      const double et = SegmentationLabeller::Count(labels, layout.EnhancingLabel()) * ml;
      const double tc = et + SegmentationLabeller::Count(labels, layout.CoreLabel()) * ml;
      const double wt = tc + SegmentationLabeller::Count(labels, layout.EdemaLabel()) * ml;
      std::printf("%-14s %5.2f %6.1f %6.1f %6.1f %6zu %7zu %18.1f%% %9.1f%%\n",
                  rule,
                  bound,
                  wt,
                  tc,
                  et,
                  LabelFigures::EnclosedBackground(labels->GetBufferPointer(), { size[0], size[1], size[2] }),
                  e.Bright,
                  100 * e.Recall(),
                  100 * e.Precision());
    };
    // The run's images are read once above and relabelled for each bound, so the nested rows
    // differ by the bound alone.
    for (double bound : bounds)
    {
      report(
        "nested",
        bound,
        SegmentationLabeller::Compute(enhancement, tumour, 0.5, SegmentationLabeller::Rule::Nested, layout, bound));
    }
    // The 0 only fills the bound column: Compute gets no bound here and falls back on its default
    // argument.
    report("most-probable",
           0,
           SegmentationLabeller::Compute(enhancement, tumour, 0.5, SegmentationLabeller::Rule::MostProbable, layout));
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << e.GetDescription() << "\n";
    return 255;
  }
  return 0;
}
