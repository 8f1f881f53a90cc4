// Measures how the labels of a finished run follow its T1c image: for each
// enhancing bound of the nested rule (and for the most-probable rule), the
// whole-tumour holes, the share of bright T1c voxels inside the whole tumour
// labelled enhancing, and the share of enhancing voxels that are bright.
//   measure_labels <run-output-directory> [bound ...]
#include "LabelFigures.h"
#include "export/RunOutputs.h"
#include "export/SegmentationLabeller.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int
main(int argc, char * argv[])
{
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
      bounds.push_back(SegmentationLabeller::EnhancingShareOfCore);
    }
    std::printf("rule           bound  WT_mL  TC_mL  ET_mL  holes  bright  bright_labelled_ET  ET_bright\n");
    auto report = [&](const char * rule, double bound, const SegmentationLabeller::LabelImageType * labels)
    {
      const auto e = LabelFigures::MeasureEnhancement(
        labels->GetBufferPointer(), gad->GetBufferPointer(), whiteMask.data(), n, layout.EnhancingLabel());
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
    for (double bound : bounds)
    {
      report(
        "nested",
        bound,
        SegmentationLabeller::Compute(enhancement, tumour, 0.5, SegmentationLabeller::Rule::Nested, layout, bound));
    }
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
