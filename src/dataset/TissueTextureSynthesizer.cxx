/*
 * Builds T1 and T2 volumes by scaling a base intensity per tissue with smooth random fields, and
 * paints skull, scalp and neck from the distance to the inner skull surface. The constructor
 * samples the finest field once into m_Grain, which the two synthesis methods then read. Every
 * field gets its own stream number under the common seed, so a texture does not depend on which
 * others were made before it. Fields are drawn before the parallel loops, and each slice writes
 * just its own voxels.
 */
#include "dataset/TissueTextureSynthesizer.h"

#include "dataset/SmoothNoiseField.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace
{
// The grain uses stream 100 itself and the tissues use 110 to 161 in steps of ten, so the
// background can start at 200 without sharing a stream. A new tissue class or a third scale has to
// keep these ranges apart.
constexpr uint32_t TextureStream = 100;
constexpr uint32_t BackgroundStream = 200;

double
Clamp(double v, double lo, double hi)
{
  return v < lo ? lo : (v > hi ? hi : v);
}

// Linear edge one width h wide, centred on t = 0, which gives boundary voxels a partial share
// instead of a hard step. With h = 1, t = -0.5 gives 0, t = 0.25 gives 0.75 and t = 0.5 gives 1.
double
Ramp(double t, double h)
{
  return Clamp(0.5 + t / h, 0.0, 1.0);
}

// Intensities are kept to an eighth of a unit, far below the noise the simulator
// adds (a standard deviation of 25 and more); the short mantissas let the files
// compress to about half.
float
Quantize(double value)
{
  return static_cast<float>(std::round(value * 8.0) / 8.0);
}

// Approximate signed distance to an ellipse, negative inside: the normalised radius k0 is 1 on the
// outline, and k0 / k1 turns its excess back into a length. It is exact on the axes: ru = 50, u =
// 60, v = 0 gives 1.2 * 0.2 / 0.024 = 10. At the centre k1 is 0, so the smaller half-axis is
// returned instead of 0 / 0.
double
EllipseDistance(double u, double v, double ru, double rv)
{
  const double a0 = u / ru, a1 = v / rv;
  const double b0 = a0 / ru, b1 = a1 / rv;
  const double k0 = std::sqrt(a0 * a0 + a1 * a1);
  const double k1 = std::sqrt(b0 * b0 + b1 * b1);
  return k1 > 0.0 ? k0 * (k0 - 1.0) / k1 : -std::min(ru, rv);
}

// Minimum with a rounded crease: where a and b differ by k or more it is the plain minimum, and
// where they are equal it lies k / 4 lower, 3.75 for k = 15. k must be positive because it
// divides.
double
SmoothMin(double a, double b, double k)
{
  const double h = std::max(k - std::fabs(a - b), 0.0) / k;
  return std::min(a, b) - h * h * k * 0.25;
}

// Runs the function for every slice of the grid on the toolkit's threads.
void
ForEachSlice(const PhantomGrid & grid, const std::function<void(unsigned)> & function)
{
  auto threader = itk::MultiThreaderBase::New();
  // Slices run concurrently, so the function must not write anything that two slices share. The
  // call returns after the last slice, which keeps the captured references valid.
  threader->ParallelizeArray(
    0, grid.GetSize()[2], [&function](itk::SizeValueType z) { function(static_cast<unsigned>(z)); }, nullptr);
}

// The box runs from the first to the last voxel centre, so the lattice covers the points at which
// the loops evaluate the field.
std::unique_ptr<SmoothNoiseField>
MakeField(const PhantomGrid & grid, uint32_t seed, uint32_t stream, double width)
{
  PhantomRandomSource random(seed, stream);
  const auto &        n = grid.GetSize();
  const Vec3          lower = grid.GetPoint(0, 0, 0);
  const Vec3          upper = grid.GetPoint(n[0] - 1, n[1] - 1, n[2] - 1);
  return std::make_unique<SmoothNoiseField>(lower, upper, width, random);
}
} // namespace

TissueTextureSynthesizer::TissueTextureSynthesizer(const PhantomGrid & grid, uint32_t seed)
  : m_Grid(grid)
  , m_Seed(seed)
{
  // The finest grain is the same in every texture: sampled once per voxel.
  const auto grain = MakeField(grid, seed, TextureStream, 2.5);
  // Sized before the threads start, since they write to separate elements and a reallocation would
  // pull the storage from under them.
  m_Grain.resize(grid.GetNumberOfVoxels());
  const auto & n = grid.GetSize();
  ForEachSlice(grid,
               [&](unsigned z)
               {
                 for (unsigned y = 0; y < n[1]; ++y)
                 {
                   for (unsigned x = 0; x < n[0]; ++x)
                   {
                     m_Grain[grid.GetOffset(x, y, z)] = grain->Evaluate(grid.GetPoint(x, y, z));
                   }
                 }
               });
}

TissueTextureSynthesizer::~TissueTextureSynthesizer() = default;

double
TissueTextureSynthesizer::T1Intensity(Tissue tissue)
{
  // In the order of the Tissue enumeration; reordering one without the other swaps contrasts. The
  // index must be below NumberOfTissues.
  static const double values[NumberOfTissues] = { 800.0, 540.0, 190.0, 420.0, 460.0, 1050.0 };
  return values[tissue];
}

double
TissueTextureSynthesizer::T2Intensity(Tissue tissue)
{
  static const double values[NumberOfTissues] = { 800.0, 1150.0, 2400.0, 1900.0, 1600.0, 0.0 };
  return values[tissue];
}

void
TissueTextureSynthesizer::Synthesize(Tissue tissue, FloatImage::Pointer & t1, FloatImage::Pointer & t2) const
{
  // Two neighbouring streams per tissue: Gray (1) gets 100 + 10 * 2 = 120 for the coarse field and
  // 121 for the middle one.
  const uint32_t stream = TextureStream + 10 * (1 + static_cast<uint32_t>(tissue));
  const auto     coarse = MakeField(m_Grid, m_Seed, stream, 20.0);
  const auto     middle = MakeField(m_Grid, m_Seed, stream + 1, 6.0);
  const bool     withT2 = tissue != Enhancement;
  t1 = m_Grid.CreateImage<float>(0.0f);
  t2 = withT2 ? m_Grid.CreateImage<float>(0.0f) : nullptr;
  float *      b1 = t1->GetBufferPointer();
  float *      b2 = withT2 ? t2->GetBufferPointer() : nullptr;
  const double base1 = T1Intensity(tissue);
  const double base2 = T2Intensity(tissue);
  const auto & n = m_Grid.GetSize();
  ForEachSlice(m_Grid,
               [&](unsigned z)
               {
                 for (unsigned y = 0; y < n[1]; ++y)
                 {
                   for (unsigned x = 0; x < n[0]; ++x)
                   {
                     const Vec3        p = m_Grid.GetPoint(x, y, z);
                     const std::size_t o = m_Grid.GetOffset(x, y, z);
                     // The structure term enters T2 with the opposite sign and 0.8 of its size,
                     // while the grain keeps its sign in both. For white matter with structure
                     // 0.03 and no grain, T1 is 800 * 1.03 = 824 and T2 is 800 * 0.976 = 780.8,
                     // stored as 780.75.
                     const double      structure = 0.025 * coarse->Evaluate(p) + 0.015 * middle->Evaluate(p);
                     const double      grain = 0.010 * m_Grain[o];
                     b1[o] = Quantize(base1 * (1.0 + structure + grain));
                     if (b2)
                     {
                       b2[o] = Quantize(base2 * (1.0 - 0.8 * structure + grain));
                     }
                   }
                 }
               });
}

void
TissueTextureSynthesizer::SynthesizeBackground(const FloatImage *    intracranialDistance,
                                               const ByteImage *     labels,
                                               FloatImage::Pointer & t1,
                                               FloatImage::Pointer & t2) const
{
  // Layer intensities (T1, T2) on the scale of the brain images after their rescaling
  // to 0..4095.
  constexpr double Table[2] = { 100.0, 60.0 };
  constexpr double Diploe[2] = { 1100.0, 800.0 };
  constexpr double Skin[2] = { 1300.0, 1100.0 };
  constexpr double Fat[2] = { 2700.0, 2100.0 };
  constexpr double Muscle[2] = { 850.0, 450.0 };

  const auto   skull = MakeField(m_Grid, m_Seed, BackgroundStream, 20.0);
  const auto   scalp = MakeField(m_Grid, m_Seed, BackgroundStream + 1, 15.0);
  const auto   grainCoarse = MakeField(m_Grid, m_Seed, BackgroundStream + 2, 6.0);

  // The zero fill matters: voxels with a nonzero label are skipped below and keep it.
  t1 = m_Grid.CreateImage<float>(0.0f);
  t2 = m_Grid.CreateImage<float>(0.0f);
  float *               b1 = t1->GetBufferPointer();
  float *               b2 = t2->GetBufferPointer();
  const float *         icv = intracranialDistance->GetBufferPointer();
  const unsigned char * label = labels->GetBufferPointer();
  const double          h = m_Grid.GetSpacing();
  const auto &          n = m_Grid.GetSize();
  ForEachSlice(m_Grid,
               [&](unsigned z)
               {
                 for (unsigned y = 0; y < n[1]; ++y)
                 {
                   for (unsigned x = 0; x < n[0]; ++x)
                   {
                     const std::size_t o = m_Grid.GetOffset(x, y, z);
                     if (label[o] != 0)
                     {
                       continue; // inside the intracranial volume the brain textures take over
                     }
                     const Vec3   p = m_Grid.GetPoint(x, y, z);
                     // A voxel labelled outside can still have a slightly negative distance at the
                     // border; it counts as lying on the inner skull surface.
                     const double e = std::max(0.0, static_cast<double>(icv[o]));
                     // The field has unit variance, so thickness is 6 mm with a deviation of 1 mm.
                     // The lower limits here and for the scalp leave at least 1.5 mm for the
                     // diploe and 1 mm for the fat.
                     const double skullThickness = Clamp(6.0 + 1.0 * skull->Evaluate(p), 4.5, 8.0);
                     const double scalpThickness = Clamp(5.0 + 1.0 * scalp->Evaluate(p), 3.5, 7.0);
                     // Head surface: the scalp over the skull, joined below the skull base by the neck.
                     const double neck = std::max(EllipseDistance(p.x, p.y - 12.0, 50.0, 56.0), p.z + 40.0);
                     // Negative inside the head. The neck is an elliptic column cut off above z =
                     // -40, and the smooth minimum joins it to the scalp with a fillet instead of
                     // a crease.
                     const double surface = SmoothMin(e - skullThickness - scalpThickness, neck, 15.0);
                     const double depth = -surface; // below the skin
                     const double bone = 1.0 - Ramp(e - skullThickness, h);
                     // Bone takes its share first and soft tissue gets what remains below the
                     // skin; the rest of the voxel is air and adds nothing.
                     const double soft = (1.0 - bone) * Ramp(depth, h);
                     // A rising and a falling ramp leave 1.5 mm of dark table on either side. With
                     // a 6 mm skull and h = 1, the marrow share is 0.5 at e = 1.5, full from 2 to
                     // 4 and 0.5 again at 4.5.
                     const double diploe = Ramp(e - 1.5, h) * Ramp(skullThickness - 1.5 - e, h);
                     const double fatDepth = scalpThickness - 2.5; // under 1.5 mm of skin, above 1 mm of galea
                     const double grain = 1.0 + 0.05 * grainCoarse->Evaluate(p) + 0.02 * m_Grain[o];
                     for (int c = 0; c < 2; ++c)
                     {
                       const double boneValue = Table[c] + (Diploe[c] - Table[c]) * diploe;
                       const double fatShare = Ramp(depth - 1.5, h);
                       // Starts deeper than the fat ramp, so it never exceeds fatShare and the
                       // weights of skin, fat and muscle stay between 0 and 1 and sum to 1. With a
                       // 5 mm scalp, fat begins at a depth of 1.5 mm and muscle at 4 mm;
                       // everything deeper, the neck included, is muscle.
                       const double muscleShare = Ramp(depth - 1.5 - fatDepth, h);
                       const double softValue =
                         Skin[c] + (Fat[c] - Skin[c]) * fatShare + (Muscle[c] - Fat[c]) * muscleShare;
                       const double value = (bone * boneValue + soft * softValue) * grain;
                       (c == 0 ? b1 : b2)[o] = Quantize(std::max(0.0, value));
                     }
                   }
                 }
               });
}
