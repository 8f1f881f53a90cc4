// The contrast-enhancement filter's settings, its run (seeds, Euler steps, outputs), the check of
// its inputs' grids and the enhancement probabilities it hands out.

#include "enhancement/ContrastEnhancementFilter.h"

#include "common/ParallelBlocks.h"

#include <algorithm>
#include <sstream>

namespace
{

using ProbabilityImageType = ContrastEnhancementFilter::ProbabilityImageType;
using MaskImageType = ContrastEnhancementFilter::MaskImageType;

// Writes the buffered region, the one CheckInput compares, and returns the stream so that the
// caller can go on writing to it.
template<class TImage>
std::ostream &
PrintGrid(std::ostream & os, const TImage * image)
{
  const auto region = image->GetBufferedRegion();
  return os << "index " << region.GetIndex() << " size " << region.GetSize();
}

} // namespace

void
ContrastEnhancementFilter::SetVesselProbability(ProbabilityImageType * vesselProbability)
{
  zelDebugMacro("setting VesselProbability to " << vesselProbability);
  // Setting the image already held leaves the modification time alone; the comparison is of
  // pointers, not of voxels.
  if (m_VesselProbability != vesselProbability)
  {
    m_VesselProbability = vesselProbability;
    this->Modified();
  }
}

void
ContrastEnhancementFilter::SetInputProbabilities(ProbabilityList inputProbabilities)
{
  m_InputProbabilities = inputProbabilities;
  // Set without comparing lists, so handing in the same list again also makes the next
  // GetOutputProbabilities run the filter.
  m_ModifiedFlag = true;
  this->Modified();
}

ContrastEnhancementFilter::ProbabilityList
ContrastEnhancementFilter::GetOutputProbabilities()
{
  // The flag starts false, so before any inputs are set this returns the empty list instead of
  // failing in CheckInput.
  if (m_ModifiedFlag)
  {
    this->Update();
  }
  return m_OutputProbabilities;
}

void
ContrastEnhancementFilter::Update()
{
  // Has to come first: the later stages index every image with offsets from input 0's grid and
  // dereference the pointers unchecked.
  this->CheckInput();
  this->Initialize();
  const auto size = m_Concentration->GetBufferedRegion().GetSize();
  // An axis with fewer than 3 voxels has no voxel off the faces, hence nothing to restrict to.
  // With 0 iterations the other branch runs no step, and the outputs come from the initial
  // concentration.
  if (m_RestrictToChangingVoxels && m_MaximumIterations > 0 && size[0] >= 3 && size[1] >= 3 && size[2] >= 3)
  {
    // The voxels off the changing runs keep their start value in both buffers.
    this->ComputeChangingRuns();
    std::copy(m_Concentration->GetBufferPointer(),
              m_Concentration->GetBufferPointer() + m_Concentration->GetBufferedRegion().GetNumberOfPixels(),
              m_NextConcentration->GetBufferPointer());
    // The faces of both buffers read 0 from the second step on; from then on
    // the steps run blocked in time.
    const int single = std::min(m_MaximumIterations, 2);
    for (int i = 0; i < single; ++i)
    {
      this->IterateChangingRuns(true);
    }
    this->IterateChangingRunsBlocked(m_MaximumIterations - single);
    // The runs are rebuilt by every restricted run, so their memory need not be held between runs.
    m_ChangingRuns.clear();
    m_ChangingRuns.shrink_to_fit();
  }
  else
  {
    for (int i = 0; i < m_MaximumIterations; ++i)
    {
      this->Iterate();
    }
  }
  this->ComputeOutputs();

  // Only after ComputeOutputs, which reads the concentration. The death mask and diffusion
  // coefficients stay, as their getters serve them after a run.
  m_Concentration = nullptr;
  m_NextConcentration = nullptr;
  m_GrowthMask = nullptr;
  // Cleared last: if a stage throws, the outputs still count as stale and the next request runs
  // again.
  m_ModifiedFlag = false;
}

void
ContrastEnhancementFilter::CheckInput()
{
  // Index 4, the tumour, is the highest input read by fixed index, so five is the minimum. This
  // also guards the access to input 0 below.
  if (m_InputProbabilities.GetSize() < 5)
  {
    zelObjectErrorMacro(<< "Input probabilites < 5");
  }
  if (m_VesselProbability.IsNull())
  {
    zelObjectErrorMacro(<< "No vessel probability");
  }
  // Every image is read through input 0's buffer layout: a missing image or one on
  // another grid would be read out of bounds.
  for (unsigned k = 0; k < m_InputProbabilities.GetSize(); ++k)
  {
    if (m_InputProbabilities[k].IsNull())
    {
      zelObjectErrorMacro(<< "Input probability " << k << " is null");
    }
  }
  const ProbabilityImageType * first = m_InputProbabilities[0];
  const RegionType             region = first->GetLargestPossibleRegion();
  // Outputs and masks are allocated over the largest possible region, so one offset addresses the
  // same voxel everywhere only if the buffer covers exactly that region.
  if (first->GetBufferedRegion() != region)
  {
    zelObjectErrorMacro(<< "Input probability 0 is not held in memory over its whole region");
  }
  // The last pass, one past the list, stands for the vessel image: with 5 inputs, k = 1 to 4 are
  // inputs and k = 5 is the vessels. Only start index and size are compared, not spacing or
  // origin.
  for (unsigned k = 1; k <= m_InputProbabilities.GetSize(); ++k)
  {
    const bool                   vessel = k == m_InputProbabilities.GetSize();
    const ProbabilityImageType * image =
      vessel ? m_VesselProbability.GetPointer() : m_InputProbabilities[k].GetPointer();
    if (image->GetBufferedRegion() != region)
    {
      std::ostringstream message;
      if (vessel)
      {
        message << "Vessel probability";
      }
      else
      {
        message << "Input probability " << k;
      }
      PrintGrid(message << " (", image) << ") is not on the grid of input probability 0 (";
      PrintGrid(message, first) << ")";
      zelObjectErrorMacro(<< message.str());
    }
  }
}

ContrastEnhancementFilter::ProbabilityImageType::Pointer
ContrastEnhancementFilter::NewProbabilityImage() const
{
  const ProbabilityImageType * first = m_InputProbabilities[0];
  auto                         image = ProbabilityImageType::New();
  image->SetRegions(first->GetLargestPossibleRegion());
  image->SetSpacing(first->GetSpacing());
  image->SetOrigin(first->GetOrigin());
  image->Allocate();
  // Allocate alone leaves the voxels undefined; the outputs beyond index 5 are never written again
  // and rely on this fill.
  image->FillBuffer(0.0f);
  return image;
}

ContrastEnhancementFilter::MaskImageType::Pointer
ContrastEnhancementFilter::NewMaskImage() const
{
  const ProbabilityImageType * first = m_InputProbabilities[0];
  auto                         image = MaskImageType::New();
  image->SetRegions(first->GetLargestPossibleRegion());
  image->SetSpacing(first->GetSpacing());
  image->SetOrigin(first->GetOrigin());
  image->Allocate();
  // Zero means no seed; the chains count a voxel as newly marked only if it still reads 0.
  image->FillBuffer(0);
  return image;
}

void
ContrastEnhancementFilter::ComputeOutputs()
{
  const unsigned numberOfInputs = m_InputProbabilities.GetSize();
  m_OutputProbabilities.Clear();
  // One output more than inputs: 5 inputs give indices 0 to 5, the last being the enhancement, and
  // 7 inputs give two further images left at zero. The images are new in each run, so those handed
  // out earlier are not overwritten.
  for (unsigned k = 0; k <= numberOfInputs; ++k)
  {
    m_OutputProbabilities.Append(this->NewProbabilityImage());
  }

  const std::size_t voxels = m_Concentration->GetBufferedRegion().GetNumberOfPixels();
  const float *     u = m_Concentration->GetBufferPointer();
  const float *     tumour = m_InputProbabilities[4]->GetBufferPointer();
  const float *     vessel = m_VesselProbability->GetBufferPointer();
  const float * copied[4];
  float *       copies[4];
  for (unsigned k = 0; k < 4; ++k)
  {
    copied[k] = m_InputProbabilities[k]->GetBufferPointer();
    copies[k] = m_OutputProbabilities[k]->GetBufferPointer();
  }
  float * nonEnhancing = m_OutputProbabilities[4]->GetBufferPointer();
  float * enhancing = m_OutputProbabilities[5]->GetBufferPointer();
  // Voxel by voxel, each on its own: shared out over the workers.
  ParallelBlocks(voxels, [&](std::size_t begin, std::size_t end) {
    for (unsigned k = 0; k < 4; ++k)
    {
      std::copy(copied[k] + begin, copied[k] + end, copies[k] + begin);
    }
    for (std::size_t i = begin; i < end; ++i)
    {
      // The concentration is used as a fraction, so values outside 0 to 1 are clamped to keep both
      // products from going negative or exceeding their probabilities.
      const double c = std::min(std::max(static_cast<double>(u[i]), 0.0), 1.0);
      const double pT = tumour[i];
      const double pV = vessel[i];
      // With pT = 0.8, pV = 0.1 and c = 0.25, this gives 0.6 and the enhancement 0.025 + 0.2 =
      // 0.225. The tumour's share is only split between the two, while the vessels add pV * c on
      // top.
      nonEnhancing[i] = static_cast<float>(pT - pT * c);
      enhancing[i] = static_cast<float>(pV * c + pT * c);
    }
  });
}

void
ContrastEnhancementFilter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Mode: " << m_Mode << std::endl;
  os << indent << "MaximumIterations: " << m_MaximumIterations << std::endl;
  os << indent << "TimeStep: " << m_TimeStep << std::endl;
  os << indent << "GrowCoefficient: " << m_GrowCoefficient << std::endl;
  os << indent << "DeathCoefficient: " << m_DeathCoefficient << std::endl;
  os << indent << "DilationRadius: " << m_DilationRadius << std::endl;
  os << indent << "RestrictToChangingVoxels: " << (m_RestrictToChangingVoxels ? "On" : "Off") << std::endl;
  os << indent << "WideVectors: " << (m_WideVectors ? "On" : "Off") << std::endl;
  os << indent << "InputProbabilities: " << m_InputProbabilities.GetSize() << std::endl;
  os << indent << "OutputProbabilities: " << m_OutputProbabilities.GetSize() << std::endl;
  os << indent << "VesselProbability: " << m_VesselProbability.GetPointer() << std::endl;
  // Reads yes from SetInputProbabilities until an Update completes.
  os << indent << "Outputs out of date: " << (m_ModifiedFlag ? "yes" : "no") << std::endl;
}
