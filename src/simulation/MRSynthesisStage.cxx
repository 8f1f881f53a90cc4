#include "common/Log.h"
#include "simulation/MRImageSynthesis.h"
#include "simulation/OutputWriters.h"
#include "simulation/SimulationStages.h"

namespace
{
/** The optional FLAIR image, written after the three others. */
void
WriteFLAIRImage(const RunSettings & settings, const HealthyBrainDataSet & data, const ProbabilityList & tissue,
                const SynthesizedMRImages & images)
{
  if (!settings.Parameters->GetSynthesizeFLAIR())
  {
    return;
  }
  WriteRescaledImage(settings.OutputFile("_FLAIR.mha"),
                     MRImageSynthesis::SynthesizeFLAIR(tissue, data.T2Textures, data.T2Background,
                                                       images.T2InhomogeneityCoefficients));
}
} // namespace

void
MRSynthesisStage(const RunSettings & settings, const HealthyBrainDataSet & data, const ProbabilityList & tissue,
                 const ProbabilityList & enhanced)
{
  zelLogMacro(<< "Generating multimodal MR images\n");
  const SynthesizedMRImages images =
    MRImageSynthesis::Synthesize(tissue, enhanced, data.GadTextures, data.T1Textures, data.T2Textures,
                                 data.T1Background, data.T2Background);
  zelLogMacro(<< "Writing final images\n");
  WriteRescaledImage(settings.OutputFile("_Gad.mha"), images.Gad);
  WriteRescaledImage(settings.OutputFile("_T1.mha"), images.T1);
  WriteRescaledImage(settings.OutputFile("_T2.mha"), images.T2);
  WriteFLAIRImage(settings, data, tissue, images);
}
