/*
 * Decides a label for each voxel from six enhancement probabilities and the tumour probability.
 * Compute checks that the images match, then walks their buffers in step and hands each voxel's
 * values to Label, which splits the enhancement class and applies the chosen rule. The functions
 * are static and share no state, so a voxel's label depends on its own values and the arguments
 * alone.
 */
#include "export/SegmentationLabeller.h"

#include <algorithm>

SegmentationLabeller::Rule
SegmentationLabeller::RuleFromName(const std::string & name)
{
  if (name == "nested")
  {
    return Rule::Nested;
  }
  if (name == "most-probable")
  {
    return Rule::MostProbable;
  }
  itkGenericExceptionMacro(<< "unknown label rule \"" << name << "\" (use nested|most-probable)");
}

std::string
SegmentationLabeller::RuleName(Rule rule)
{
  return rule == Rule::Nested ? "nested" : "most-probable";
}

// The thresholds are described in fixed text: "a third" mirrors EnhancingShareOfCore, so the two
// have to change together.
std::string
SegmentationLabeller::RuleDescription(Rule rule)
{
  if (rule == Rule::Nested)
  {
    return "nested regions: whole tumour where edema, core and enhancing tumour (the tumour's share of the "
           "enhancement) together hold at least the threshold share of the voxel's total probability; inside it "
           "the tumour core where core and enhancing tumour together outweigh the edema; inside the core the "
           "enhancing tumour where it holds at least a third of core plus enhancing tumour (half the non-enhancing "
           "core); the rest of the whole tumour is edema";
  }
  return "per voxel the most probable class of white matter, gray matter, CSF, enhancing vessel, edema, "
         "non-enhancing tumour and enhancing tumour (the tumour's share of the enhancement); healthy classes, and a "
         "tumour class below the threshold share of the total probability, give 0; edema gives edema, non-enhancing "
         "tumour the necrotic and non-enhancing core, enhancing tumour the enhancing tumor";
}

int
SegmentationLabeller::Label(const double         enhancement[6],
                            double               tumour,
                            double               threshold,
                            Rule                 rule,
                            const ExportLayout & layout,
                            double               enhancingShare)
{
  // Classes: white, gray, CSF, enhancing vessel, edema, core, enhancing tumour.
  const double enhancingTumour = std::min(std::max(tumour - enhancement[4], 0.0), std::max(enhancement[5], 0.0));
  // The order differs from the input: edema moves from 3 to 4 and the vessel share takes slot 3.
  // With enhancement[4] = 20, enhancement[5] = 50 and tumour = 50, enhancing tumour is 30 and
  // vessel 20. A tumour value of 10 would give 0 and 50. The split keeps the sum of the
  // enhancement class.
  const double p[7] = { enhancement[0], enhancement[1], enhancement[2], enhancement[5] - enhancingTumour,
                        enhancement[3], enhancement[4], enhancingTumour };
  if (rule == Rule::Nested)
  {
    double total = 0.0;
    for (double v : p)
    {
      total += v;
    }
    const double core = p[5] + p[6];
    // A voxel with no probability at all needs its own test, since 0 < threshold * 0 is false and
    // would let it through. With a total of 100 and a threshold of 0.5, edema 20 plus core 40
    // passes.
    if (!(total > 0.0) || p[4] + core < threshold * total)
    {
      return 0;
    }
    // A tie between core and edema goes to edema.
    if (!(core > p[4]))
    {
      return layout.EdemaLabel();
    }
    // With a share of one third, enhancing 30 of a core of 50 passes the bound of 16.7; 10 of 50
    // stays core.
    return p[6] >= enhancingShare * core ? layout.EnhancingLabel() : layout.CoreLabel();
  }
  int    winner = 0;
  double total = 0.0;
  for (int k = 0; k < 7; ++k)
  {
    total += p[k];
    if (p[k] > p[winner])
    {
      winner = k;
    }
  }
  // Indices below 4 are the healthy classes. White 25, edema 30, core 25 and enhancing 20 at
  // threshold 0.5 give 0 here, because edema alone misses 50, while the nested rule sums 75 and
  // labels the voxel enhancing.
  if (!(total > 0.0) || winner < 4 || p[winner] < threshold * total)
  {
    return 0;
  }
  if (winner == 4)
  {
    return layout.EdemaLabel();
  }
  return winner == 5 ? layout.CoreLabel() : layout.EnhancingLabel();
}

// Expects at least six probability images, since the voxel loop reads entries 0 to 5.
SegmentationLabeller::LabelImageType::Pointer
SegmentationLabeller::Compute(const std::vector<ProbabilityImageType::Pointer> & probabilities,
                              const ProbabilityImageType *                       tumour,
                              double                                             threshold,
                              Rule                                               rule,
                              const ExportLayout &                               layout,
                              double                                             enhancingShare)
{
  auto labels = LabelImageType::New();
  labels->CopyInformation(probabilities[0]);
  labels->SetRegions(probabilities[0]->GetLargestPossibleRegion());
  labels->Allocate();
  const std::size_t count = labels->GetPixelContainer()->Size();
  for (const auto & image : probabilities)
  {
    // One linear index addresses all the buffers, so differing regions would pair unrelated voxels
    // or read past an end.
    if (image->GetLargestPossibleRegion() != probabilities[0]->GetLargestPossibleRegion())
    {
      itkGenericExceptionMacro(<< "The contrast-enhancement probabilities do not share one grid");
    }
  }
  if (tumour->GetLargestPossibleRegion() != probabilities[0]->GetLargestPossibleRegion())
  {
    itkGenericExceptionMacro(<< "The tumour probability does not lie on the grid of the enhancement probabilities");
  }
  unsigned char * out = labels->GetBufferPointer();
  for (std::size_t i = 0; i < count; ++i)
  {
    double p[6];
    for (int k = 0; k < 6; ++k)
    {
      p[k] = probabilities[k]->GetBufferPointer()[i];
    }
    // Labels are stored in one byte, so the layout's values must lie within 0 to 255.
    out[i] =
      static_cast<unsigned char>(Label(p, tumour->GetBufferPointer()[i], threshold, rule, layout, enhancingShare));
  }
  return labels;
}

std::size_t
SegmentationLabeller::Count(const LabelImageType * labels, int label)
{
  const unsigned char * in = labels->GetBufferPointer();
  const std::size_t     count = labels->GetPixelContainer()->Size();
  std::size_t           n = 0;
  for (std::size_t i = 0; i < count; ++i)
  {
    n += in[i] == label ? 1 : 0;
  }
  return n;
}
