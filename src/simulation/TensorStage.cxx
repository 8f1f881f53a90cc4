#include "common/FileWriteQueue.h"
#include "common/Log.h"
#include "common/SafeFileWrite.h"
#include "dti/DTImageDestructiveWarpFilter.h"
#include "dti/DTImageWriter.h"
#include "simulation/SimulationStages.h"

void
SetSeedTensorsToIdentity(HealthyBrainDataSet::TensorImageType *      tensorImage,
                         const HealthyBrainDataSet::LabelImageType * seedImage)
{
  DiffusionTensor identity;
  identity.SetComponent(0, 1.0);
  identity.SetComponent(3, 1.0);
  identity.SetComponent(5, 1.0);
  DiffusionTensor * const     tensors = tensorImage->GetBufferPointer();
  const unsigned char * const seed = seedImage->GetBufferPointer();
  const std::size_t           count = tensorImage->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    if (seed[i] != 0)
    {
      tensors[i] = identity;
    }
  }
}

void
TensorStage(const RunSettings & settings, HealthyBrainDataSet & data, DeformationFields & massEffect)
{
  zelLogMacro(<< "Modifying tensors in tumor seed region...\n");
  SetSeedTensorsToIdentity(data.Tensors, data.Seed);

  zelLogMacro(<< "Warping and destroying DTI...\n");
  HealthyBrainDataSet::TensorImageType::Pointer unwarped = data.Tensors;
  {
    auto warp = DTImageDestructiveWarpFilter::New();
    warp->SetInput(data.Tensors);
    warp->SetDeformationField(massEffect.Field);
    warp->SetInverseDeformationField(massEffect.Inverse);
    // The inverse field's memory goes as soon as the warp has its spline
    // coefficients (and its file is written).
    warp->ReleaseInverseDeformationFieldOn();
    massEffect.Inverse = nullptr;
    if (massEffect.InverseReleased.valid())
    {
      // The queue compresses the inverse's file meanwhile; the warped tensors
      // take its place rather than joining it.
      warp->SetBeforeOutputAllocation([released = massEffect.InverseReleased]() { released.wait(); });
    }
    warp->Update();
    HealthyBrainDataSet::TensorImageType::Pointer warped = warp->GetOutput();
    warped->DisconnectPipeline();
    data.Tensors = warped;
  }

  // Stacking and compressing run on the output queue; the tensors are only
  // read from here on. Nothing reads the tensors before the warp any more:
  // when this stage holds their only reference, the stacked copy is made in
  // their memory instead of a new image-sized buffer, and they go with it once
  // the file is written.
  auto writer = DTImageWriter::New();
  writer->SetInput(data.Tensors);
  if (unwarped->GetReferenceCount() == 1)
  {
    writer->SetStackingImage(unwarped);
  }
  unwarped = nullptr;
  const std::string fileName = settings.OutputFile("_modified_dti.mha");
  if (settings.Writer)
  {
    // The stacking image is the queue's alone: written early, it goes early.
    settings.Writer->Enqueue(
      [writer, fileName]() {
        WritePartialFile(fileName, [writer](const std::string & partialName) { writer->WriteStackedFile(partialName); });
      },
      [fileName]() { CommitPartialFile(fileName); },
      [fileName]() { DiscardPartialFile(fileName); },
      writer->GetStackingImage() ? FileWriteQueue::Preparation::Early : FileWriteQueue::Preparation::InOrder);
  }
  else
  {
    writer->WriteStackedImage(fileName.c_str());
  }
}
