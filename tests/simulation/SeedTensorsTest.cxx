/*
 * Marks seed voxels in a small tensor image and checks that SetSeedTensorsToIdentity writes the
 * unit tensor exactly there. Every voxel starts with its own tensor, and a copy of each is kept,
 * so a tensor moved to a wrong voxel shows as well as one changed by mistake. The comparison is by
 * bits, with no tolerance.
 */
#include "simulation/SimulationStages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using TensorImageType = HealthyBrainDataSet::TensorImageType;
using LabelImageType = HealthyBrainDataSet::LabelImageType;

/** An anisotropic tensor with off-diagonal terms, different in every voxel. */
DiffusionTensor
TensorOf(unsigned voxel)
{
  const double    base = 0.01 * (voxel + 1);
  // Voxel 0 has base 0.01 and so gets 0.03, 0.005, -0.0025, 0.02, 0.00125 and 0.015.
  const double    values[6] = { 3 * base, 0.5 * base, -0.25 * base, 2 * base, 0.125 * base, 1.5 * base };
  DiffusionTensor tensor;
  for (unsigned k = 0; k < 6; ++k)
    tensor.SetComponent(k, values[k]);
  return tensor;
}

bool
SameBits(const DiffusionTensor & a, const DiffusionTensor & b)
{
  for (unsigned k = 0; k < 6; ++k)
  {
    const float x = a.GetComponent(k), y = b.GetComponent(k);
    // Comparing bytes is stricter than ==, which would take 0 and -0 as equal.
    if (std::memcmp(&x, &y, sizeof(float)) != 0)
      return false;
  }
  return true;
}

} // namespace

// A 3 x 2 x 2 grid whose seed holds 0 (outside) and the non-zero values 1, 2,
// 7 and 255 at voxels spread over rows and slices.
TEST(SeedTensors, SeedVoxelsGetTheUnitTensorAndTheOthersKeepTheirs)
{
  const itk::Size<3> size = { { 3, 2, 2 } };
  auto               tensors = TensorImageType::New();
  tensors->SetRegions(size);
  tensors->Allocate();
  auto seed = LabelImageType::New();
  seed->SetRegions(size);
  seed->Allocate();
  seed->FillBuffer(0);

  std::vector<DiffusionTensor> before;
  for (unsigned i = 0; i < 12; ++i)
  {
    before.push_back(TensorOf(i));
    tensors->GetBufferPointer()[i] = before.back();
  }
  const struct
  {
    LabelImageType::IndexType index;
    unsigned char             value;
  } seedVoxels[] = { { { { 1, 0, 0 } }, 1 }, { { { 2, 1, 0 } }, 7 }, { { { 0, 0, 1 } }, 255 }, { { { 2, 1, 1 } }, 2 } };
  for (const auto & s : seedVoxels)
    seed->SetPixel(s.index, s.value);

  SetSeedTensorsToIdentity(tensors, seed);

  DiffusionTensor unit;
  // The six components are the upper triangle row by row, so the diagonal sits at 0, 3 and 5.
  const double    components[6] = { 1, 0, 0, 1, 0, 1 };
  for (unsigned k = 0; k < 6; ++k)
    unit.SetComponent(k, components[k]);
  unsigned inSeed = 0;
  for (unsigned z = 0; z < 2; ++z)
    for (unsigned y = 0; y < 2; ++y)
      for (unsigned x = 0; x < 3; ++x)
      {
        const LabelImageType::IndexType index = { { x, y, z } };
        // The buffer runs fastest in x: voxel (2, 1, 1) is 2 + 3 * (1 + 2 * 1) = 11.
        const unsigned                  voxel = x + 3 * (y + 2 * z);
        const bool                      seeded = seed->GetPixel(index) != 0;
        inSeed += seeded;
        EXPECT_TRUE(SameBits(tensors->GetPixel(index), seeded ? unit : before[voxel]))
          << "voxel " << x << " " << y << " " << z << ": " << tensors->GetPixel(index);
      }
  // Guards the loop itself: had the call cleared the seed, no voxel would count as seeded.
  EXPECT_EQ(inSeed, 4U);
}
