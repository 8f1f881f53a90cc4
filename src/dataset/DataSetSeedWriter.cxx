/*
 * Makes a tumour seed image for a data set from its label image. The labels are checked and read,
 * the x of the mid-sagittal plane is computed from them, a placer works out the seed, and the
 * result is written through a partial file. The stages depend on each other in this order, and a
 * failure in one ends the call with a toolkit exception.
 */
#include "dataset/DataSetSeedWriter.h"

#include "common/SafeFileWrite.h"
#include "common/ToolkitErrorMessage.h"
#include "dataset/DataSetGridLimits.h"
#include "dataset/TumorSeedPlacer.h"
#include "io/MetaImageFileCheck.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"

#include <filesystem>

Vec3
DataSetSeedWriter::Write(const std::string & dataSetDirectory, const std::string & fileName, const Settings & settings)
{
  return Place(dataSetDirectory, fileName, settings).centre;
}

DataSetSeedWriter::Placement
DataSetSeedWriter::Place(const std::string & dataSetDirectory, const std::string & fileName,
                         const Settings & settings)
{
  using LabelImage = TumorSeedPlacer::LabelImageType;
  const std::string labelFile = (std::filesystem::path(dataSetDirectory) / "labels.mha").string();
  // With an error_code, a lookup that fails does not throw but counts as a missing file.
  std::error_code   error;
  if (!std::filesystem::exists(labelFile, error))
  {
    itkGenericExceptionMacro(<< "Cannot read " << labelFile << ": no such file");
  }
  auto reader = itk::ImageFileReader<LabelImage>::New();
  reader->SetFileName(labelFile);
  try
  {
    CheckMetaImageFile(labelFile);
    // The grid is bounded on the header, before the voxels are read or searched.
    reader->UpdateOutputInformation();
    const auto * information = reader->GetOutput();
    const auto   size = information->GetLargestPossibleRegion().GetSize();
    DataSetGridLimits::Check(
      labelFile,
      { { size[0], size[1], size[2] } },
      { { information->GetSpacing()[0], information->GetSpacing()[1], information->GetSpacing()[2] } });
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    itkGenericExceptionMacro(<< "Cannot read " << labelFile << ": " << ToolkitErrorMessage(e));
  }
  // The reader holds this image, so it must outlive the raw pointers taken here.
  const LabelImage * labels = reader->GetOutput();

  const auto            size = labels->GetLargestPossibleRegion().GetSize();
  const unsigned char * label = labels->GetBufferPointer();
  double                sum = 0.0;
  std::size_t           count = 0;
  for (std::size_t i = 0; i < labels->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
  {
    if (label[i] == 4)
    {
      // x runs fastest in the buffer, so the remainder is the x index: with 80 voxels in a row, i
      // = 165 gives 5.
      sum += static_cast<double>(i % size[0]);
      ++count;
    }
  }
  // Converts the mean index to mm: label 4 at x indices 40 and 41, with origin -80 and spacing 2,
  // gives -80 + 2 * 40.5 = 1. Testing count avoids a division by zero.
  const double midline =
    count ? labels->GetOrigin()[0] + labels->GetSpacing()[0] * sum / static_cast<double>(count) : 0.0;

  auto placer = TumorSeedPlacer::New();
  placer->SetLabelImage(labels);
  placer->SetRadius(settings.radius);
  placer->SetClearance(2.0);
  placer->SetRandomSeed(settings.seed);
  placer->SetMidline(midline);
  placer->SetShape(settings.shape);
  placer->SetNodules(settings.nodules);
  if (settings.useCentre)
  {
    placer->SetCentre(settings.centre);
  }
  // Placement is run here rather than left to the writer, so its failure is reported against the
  // label file before any output is started.
  try
  {
    placer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    itkGenericExceptionMacro(<< labelFile << ": " << ToolkitErrorMessage(e));
  }

  // WriteFileSafely raises std::runtime_error; rethrowing it as the toolkit's exception leaves
  // callers one type to catch, and its text already names the output.
  try
  {
    WriteFileSafely(fileName,
                    [&placer](const std::string & partial)
                    {
                      auto writer = itk::ImageFileWriter<LabelImage>::New();
                      writer->SetFileName(partial);
                      writer->SetInput(placer->GetOutput());
                      writer->SetUseCompression(true);
                      writer->Update();
                    });
  }
  catch (const std::exception & e)
  {
    itkGenericExceptionMacro(<< e.what());
  }
  return Placement{ placer->GetCentre(), placer->GetPlacement(), placer->GetPlacedNodules() };
}
