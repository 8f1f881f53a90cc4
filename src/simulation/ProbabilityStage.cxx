#include "common/ImageOnGrid.h"
#include "common/Log.h"
#include "common/ParallelBlocks.h"
#include "common/SmoothStep.h"
#include "simulation/LoadDataSet.h"
#include "simulation/OutputWriters.h"
#include "simulation/ProbabilityUpdate.h"
#include "simulation/SimulationStages.h"
#include "simulation/TumourAppearance.h"
#include "simulation/TumourLobes.h"

namespace
{
/** ProbabilityUpdate::VesselField, the sum a + b of the two fields, made in
 * a's memory when nothing else holds a (the same additions, so the same
 * bits); a is given up either way. */
DisplacementFieldType::Pointer
SumFields(DisplacementFieldType::Pointer a, const DisplacementFieldType * b)
{
  if (a->GetReferenceCount() != 1 || a->GetBufferedRegion() != b->GetBufferedRegion())
  {
    return ProbabilityUpdate::VesselField(a, b);
  }
  auto * const       sum = a->GetBufferPointer();
  const auto * const added = b->GetBufferPointer();
  ParallelBlocks(a->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
    {
      sum[i] = sum[i] + added[i];
    }
  });
  return a;
}
} // namespace

ProbabilityList
ProbabilityStage(const RunSettings & settings, const HealthyBrainDataSet & data, DeformationFields & massEffect,
                 InfiltrationResult & infiltration, HealthyBrainDataSet::FloatImageType::Pointer & vessel,
                 DisplacementFieldType::Pointer & vesselField)
{
  zelLogMacro(<< "Computing probabilities...\n");
  // The run drops the healthy probabilities during the long stages; their
  // files are small and quick to read again.
  ProbabilityList healthy = data.Probabilities.GetSize() ? data.Probabilities : ReadProbabilities(data);
  // A dense tumour ends in a steep front (a travelling wave of proliferation
  // and migration), not in the gentle slope of diffusion alone: the front
  // refinement steepens the early infiltration, which becomes the tumour class.
  using FloatImage = HealthyBrainDataSet::FloatImageType;
  FloatImage::Pointer early = infiltration.EarlyInfiltration;
  FloatImage::Pointer late = infiltration.Infiltration;
  if (const auto & irregular = settings.Parameters->GetRefinements().InfiltrationIrregularity)
  {
    // Tumour cells do not spread as evenly as diffusion from one seed: vessels,
    // fibre bundles and local proliferation make the front bulge and lag over
    // centimetres. One smooth field multiplies the infiltration and its early
    // snapshot alike, so the tumour and its edema share the irregular outline.
    // The factor stays at 0.2 or more: inside the seed, where the healthy tissue
    // has made room for the tumour, a vanishing tumour would leave no tissue at all.
    const FloatImage::Pointer factor =
      TumourAppearance::Modulation(early.GetPointer(), 3, (*irregular)[0], (*irregular)[1], 0.2);
    const auto multiplied = [&](const FloatImage * image) {
      FloatImage::Pointer out = CreateImageOnGrid<FloatImage>(image, 0.0f);
      const float * const in = image->GetBufferPointer();
      const float * const f = factor->GetBufferPointer();
      float * const       o = out->GetBufferPointer();
      ParallelBlocks(out->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
        {
          o[i] = static_cast<float>(static_cast<double>(in[i]) * f[i]);
        }
      });
      return out;
    };
    early = multiplied(early);
    late = multiplied(late);
  }
  if (const auto & lobes = settings.Parameters->GetRefinements().TumourIrregularity)
  {
    // The dense tumour grows in lobes of its own, not along the smooth
    // outline of its infiltration: a second field bends the early snapshot by
    // a power, t^(1 / f), so the core's edge bulges where f > 1 and lags where
    // f < 1, while the saturated inside (t near 1) and the bare tissue (t = 0)
    // stay as they are; the dense tumour never exceeds the infiltration.
    const FloatImage::Pointer factor =
      TumourAppearance::Modulation(early.GetPointer(), 5, (*lobes)[0], (*lobes)[1], 0.2);
    FloatImage::Pointer source = early;
    early = CreateImageOnGrid<FloatImage>(source.GetPointer(), 0.0f);
    const float * const in = source->GetBufferPointer();
    const float * const bound = late->GetBufferPointer();
    const float * const f = factor->GetBufferPointer();
    float * const       out = early->GetBufferPointer();
    ParallelBlocks(early->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
      {
        out[i] = static_cast<float>(BendDenseTumour(in[i], bound[i], f[i]));
      }
    });
  }
  if (const auto & front = settings.Parameters->GetRefinements().TumourFront)
  {
    FloatImage::Pointer source = early;
    early = CreateImageOnGrid<FloatImage>(source.GetPointer(), 0.0f);
    const float * const in = source->GetBufferPointer();
    float * const       out = early->GetBufferPointer();
    const double        level = (*front)[0], width = (*front)[1];
    ParallelBlocks(early->GetPixelContainer()->Size(), [=](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
      {
        out[i] = static_cast<float>(SmoothStep(in[i], level, width));
      }
    });
  }
  if (!massEffect.Field)
  {
    try
    {
      massEffect.Field = massEffect.FieldOrRestored();
    }
    catch (const std::exception &)
    {
      // A stream that was never made means its file failed: that failure is the one to report.
      if (settings.Writer)
      {
        settings.Writer->Wait();
      }
      throw;
    }
  }
  massEffect.CompressedField = nullptr;

  // The vessels move by the sum of both fields. Without the healthy twin,
  // which needs that field later, they are warped first, summing the fields
  // voxel by voxel as the warp goes (the summed field's warp, bit for bit):
  // the healthy vessel map and the mass-effect field then go before the
  // tissue update's peak, the body-force warp of five classes. The final
  // infiltration goes there too: the update reads it last for the edema.
  const bool          keepVesselField = settings.Parameters->GetSynthesizeHealthy();
  FloatImage::Pointer healthyVessel = healthy[healthy.GetSize() - 1];
  if (!keepVesselField)
  {
    vessel = WarpLinearBySum<FloatImage>(healthyVessel, massEffect.Field, infiltration.BodyForce.Field);
    healthyVessel = nullptr;
    healthy[healthy.GetSize() - 1] = nullptr; // the update reads the first three maps only
  }
  infiltration.Infiltration = nullptr;
  DisplacementFieldType::ConstPointer massEffectField = massEffect.Field;
  if (!keepVesselField)
  {
    massEffect.Field = nullptr;
  }
  const auto &    edemaInGray = settings.Parameters->GetRefinements().GrayMatterEdema;
  ProbabilityList tissue = ProbabilityUpdate::ComputeTissue(healthy, data.Seed, std::move(massEffectField),
                                                            infiltration.BodyForce.Field, std::move(late), early,
                                                            edemaInGray ? *edemaInGray : -1.0);
  for (unsigned k = 0; k < tissue.GetSize(); ++k)
  {
    WriteProbabilityImage(settings.OutputFile("_prob" + std::to_string(k + 1) + ".mha"), tissue[k], settings.Writer);
  }

  healthy.Clear();
  early = nullptr;
  late = nullptr;
  infiltration.EarlyInfiltration = nullptr;
  zelLogMacro(<< "Warping p(vessel)...\n");
  if (keepVesselField)
  {
    // Only the vessel warp follows, the peak of this stage: the maps it does
    // not read went first, and the vessels' field takes the mass-effect
    // field's memory, so that two fields exist instead of three.
    vesselField = SumFields(std::move(massEffect.Field), infiltration.BodyForce.Field);
    massEffect.Field = nullptr;
    infiltration.BodyForce.Field = nullptr;
    vessel = WarpLinear<FloatImage>(healthyVessel, vesselField);
  }
  infiltration.BodyForce.Field = nullptr;
  return tissue;
}
