/*
 * Checks the contrast enhancement filter step by step and as a whole. ProbeFilter publishes the
 * filter's inner steps and images, so a test can prepare masks, coefficients or concentrations,
 * run one step and compare the result with values worked out here; other tests go through Update
 * or GetOutputProbabilities. Head and Slab supply synthetic tissue maps. Seeds and start values
 * come from the one global random generator, so tests that compare runs seed it before each run,
 * and the global thread count is changed only through ThreadCount, which puts it back.
 */
#include "enhancement/ContrastEnhancementFilter.h"
#include "../support/CapturingOutputWindow.h"

#include "common/MersenneTwister.h"

#include <gtest/gtest.h>
#include <itkOutputWindow.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using ImageType = ContrastEnhancementFilter::ProbabilityImageType;
using MaskType = ContrastEnhancementFilter::MaskImageType;
using ProbabilityList = ContrastEnhancementFilter::ProbabilityList;

/** Opens the filter's steps and working images to the tests. */
class ProbeFilter : public ContrastEnhancementFilter
{
public:
  using Self = ProbeFilter;
  using Pointer = itk::SmartPointer<Self>;
  using ContrastEnhancementFilter::CheckInput;
  using ContrastEnhancementFilter::ClearConflictingSeeds;
  using ContrastEnhancementFilter::ComputeOutputs;
  using ContrastEnhancementFilter::ComputeSeedMasks;
  using ContrastEnhancementFilter::Initialize;
  using ContrastEnhancementFilter::Iterate;

  // The accessors return references to the smart pointers themselves, so a test can put its own
  // image in place as well as read or change the voxels of the present one.
  MaskType::Pointer &  GrowthMask() { return m_GrowthMask; }
  MaskType::Pointer &  DeathMask() { return m_DeathMask; }
  ImageType::Pointer & Concentration() { return m_Concentration; }
  ImageType::Pointer & Coefficients() { return m_DiffusionCoefficients; }
  ProbabilityList &    Outputs() { return m_OutputProbabilities; }

  // New() returns a Pointer, which is why the alias is declared again above: one for the base
  // class would not reach the accessors of this class.
  itkNewMacro(Self)
};

// Makes an image whose region starts at index 0, which the loops over voxels in these tests rely
// on.
ImageType::Pointer
MakeImage(unsigned nx, unsigned ny, unsigned nz, float value = 0, std::array<double, 3> spacing = { 1, 1, 1 })
{
  auto                  image = ImageType::New();
  ImageType::RegionType region;
  region.SetSize({ { nx, ny, nz } });
  image->SetRegions(region);
  image->SetSpacing(spacing.data());
  image->Allocate();
  // Allocate leaves the voxels undefined, so they are filled here; the tests count on a background
  // of exactly the given value.
  image->FillBuffer(value);
  return image;
}

// Copies the voxels into a buffer of their own, so the values from before a step survive Iterate.
ImageType::Pointer
Copy(const ImageType * image)
{
  auto copy = MakeImage(image->GetBufferedRegion().GetSize(0),
                        image->GetBufferedRegion().GetSize(1),
                        image->GetBufferedRegion().GetSize(2));
  // MakeImage gave the copy unit spacing. ReferenceStep takes its voxel distances from the image
  // it is handed, which is such a copy, so without this line it would compute on the wrong grid.
  copy->SetSpacing(image->GetSpacing());
  std::copy(image->GetBufferPointer(),
            image->GetBufferPointer() + image->GetBufferedRegion().GetNumberOfPixels(),
            copy->GetBufferPointer());
  return copy;
}

/** A small head: a tumour ball (p_T 1) in an edema shell in healthy tissue, outside of
 * which there is no brain; radii 5, 8 and 10 voxels on a 24-voxel grid, scaled with the
 * grid. Vessels fill the half of the edema shell with x >= the centre and, at half
 * probability, the healthy shell. */
struct Head
{
  // Edge length of the cubic grid in voxels; the radii below scale with it.
  unsigned           n;
  // Maps 0 to 2 share the healthy tissue (0.6 + 0.3 + 0.1 = 1), map 3 is edema and map 4 is
  // tumour. Maps from 5 on stay 0 unless a test fills them.
  ProbabilityList    inputs;
  ImageType::Pointer vessel;

  // At least five inputs are needed, because the loop writes to maps 0, 1, 2, 3 and 4.
  explicit Head(unsigned numberOfInputs = 5, unsigned size = 24)
    : n(size)
  {
    for (unsigned k = 0; k < numberOfInputs; ++k)
      inputs.Append(MakeImage(n, n, n));
    vessel = MakeImage(n, n, n);
    for (unsigned z = 0; z < n; ++z)
      for (unsigned y = 0; y < n; ++y)
        for (unsigned x = 0; x < n; ++x)
        {
          const ImageType::IndexType index = { { x, y, z } };
          const double               r = Radius(x, y, z);
          // The limits are inclusive and tested from the inside out, so a voxel belongs to one
          // tissue only. Voxels beyond the healthy radius keep 0 in each map.
          if (r <= TumourRadius())
            inputs[4]->SetPixel(index, 1.0f);
          else if (r <= EdemaRadius())
          {
            inputs[3]->SetPixel(index, 1.0f);
            vessel->SetPixel(index, x >= n / 2 ? 1.0f : 0.0f);
          }
          else if (r <= HealthyRadius())
          {
            inputs[0]->SetPixel(index, 0.6f);
            inputs[1]->SetPixel(index, 0.3f);
            inputs[2]->SetPixel(index, 0.1f);
            vessel->SetPixel(index, 0.5f);
          }
        }
  }
  double      TumourRadius() const { return 5.0 * n / 24; }
  double      EdemaRadius() const { return 8.0 * n / 24; }
  double      HealthyRadius() const { return 10.0 * n / 24; }
  // The cast comes first so that the whole product is formed in size_t.
  std::size_t Voxels() const { return std::size_t(n) * n * n; }
  double      Radius(double x, double y, double z) const
  {
    // The division is done in whole numbers: for n = 24 the centre is voxel 12, so the tumour
    // spans 7 to 17 along an axis and the healthy shell 2 to 22. The faces of the grid therefore
    // stay empty.
    const double c = n / 2;
    return std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
  }
};

// Counts the voxels that are exactly 1; another non-zero value would not be counted.
std::size_t
Count(const MaskType * mask)
{
  const unsigned char * m = mask->GetBufferPointer();
  return static_cast<std::size_t>(std::count(m, m + mask->GetBufferedRegion().GetNumberOfPixels(), 1));
}

// Visits the voxels in storage order, x fastest, and hands over the coordinates with the mask
// value. The coordinates are used as the index, so the mask's region has to start at 0.
template<class F>
void
ForEachVoxel(const MaskType * mask, F f)
{
  const auto size = mask->GetBufferedRegion().GetSize();
  for (unsigned z = 0; z < size[2]; ++z)
    for (unsigned y = 0; y < size[1]; ++y)
      for (unsigned x = 0; x < size[0]; ++x)
        f(x, y, z, mask->GetPixel({ { x, y, z } }));
}

/** Sets the toolkit's global thread count for the lifetime of the object. */
class ThreadCount
{
public:
  // The old count is saved in the initialiser list, before the body replaces it. The destructor
  // restores it even when a failed ASSERT leaves the test early, so later tests are not affected.
  explicit ThreadCount(unsigned n)
    : m_Saved(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads())
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(n);
  }
  ~ThreadCount() { itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(m_Saved); }

private:
  unsigned m_Saved;
};

using quellix_test::CapturingWindow;

// Writes the pointer as a stream does, to be compared with the address in the debug text.
std::string
Address(const itk::Object * object)
{
  std::ostringstream text;
  text << object;
  return text.str();
}

// Runs f with standard output captured and returns what was printed, so a caller can drop the text
// or search it for warnings. Calls must not be nested, because googletest allows one capture of a
// stream at a time.
std::string
Quiet(const std::function<void()> & f)
{
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

TEST(HalfNormalDensity, FollowsTheHalfNormalWithAToleranceBelowZero)
{
  const double pi = 3.1415926535898;
  const double v = 0.7;
  // The density is 2/pi * sqrt(a) * exp(-a * x * x / pi). For v = 0.7, a is about 0.815, which
  // gives about 0.575 at x = 0 and about 0.321 at x = 1.5.
  const double a = (pi - 2) / (2 * v);
  EXPECT_DOUBLE_EQ(HalfNormalDensity(v, 0), 2 / pi * std::sqrt(a));
  EXPECT_DOUBLE_EQ(HalfNormalDensity(v, 1.5), 2 / pi * std::sqrt(a) * std::exp(-a * 2.25 / pi));
  EXPECT_DOUBLE_EQ(HalfNormalDensity(v, -0.4), HalfNormalDensity(v, 0.4));
  // Down to and including -0.5 a negative argument is treated like its positive counterpart; just
  // below that the density is exactly 0.
  EXPECT_DOUBLE_EQ(HalfNormalDensity(v, -0.5), HalfNormalDensity(v, 0.5));
  EXPECT_EQ(HalfNormalDensity(v, -0.51), 0.0);
  EXPECT_GT(HalfNormalDensity(v, 0.2), HalfNormalDensity(v, 0.4));
}

TEST(ContrastEnhancementFilter, SettersTraceInTheToolkitsDebugForm)
{
  auto window = CapturingWindow::New();
  // The output window is global to the toolkit, so it is replaced only while tracing and reset
  // with a null pointer below, before the checks.
  itk::OutputWindow::SetInstance(window);
  const bool warnings = itk::Object::GetGlobalWarningDisplay();
  // Debug text is shown only while the global warning display is on, whatever the object's own
  // debug flag says. The former setting is kept and put back.
  itk::Object::GlobalWarningDisplayOn();
  auto       filter = ContrastEnhancementFilter::New();
  const auto modified = filter->GetMTime();
  filter->DebugOn();
  filter->SetMode(2);
  const int mode = filter->GetMode();
  filter->SetTimeStep(0.025); // unchanged: traced, but the object stays as it was
  filter->DebugOff();
  itk::Object::SetGlobalWarningDisplay(warnings);
  itk::OutputWindow::SetInstance(nullptr);

  EXPECT_EQ(mode, 2);
  const std::string & text = window->m_Text;
  EXPECT_EQ(text.rfind("Debug: In ", 0), 0U) << text;
  EXPECT_NE(text.find("Object (" + Address(filter) + "): setting Mode to 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("): returning Mode of 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("): setting TimeStep to 0.025\n"), std::string::npos) << text;
  filter->SetMode(2);
  const auto afterMode = filter->GetMTime();
  // The mode was changed to 2 while tracing, after the first time stamp was taken, so the stamp
  // must have moved on by now.
  EXPECT_GT(afterMode, modified);
  filter->SetTimeStep(0.025);
  filter->SetGrowCoefficient(0.25);
  // 0.025 and 0.25 are the values a new filter already holds, so setting them must not count as a
  // modification.
  EXPECT_EQ(filter->GetMTime(), afterMode);
}

TEST(ContrastEnhancementFilter, RejectsUnusableInputsWithTheToolkitsError)
{
  Head       head(5);
  // One slice fewer along z is enough to put an image on another grid.
  const auto smaller = MakeImage(head.n, head.n, head.n - 1);
  struct Case
  {
    const char *                                     name;
    std::function<void(ContrastEnhancementFilter *)> setUp;
    std::string                                      message;
  };
  // The messages are compared in full, spelling included. For a grid mismatch they name the
  // offending image first and input 0, the reference grid, second.
  const Case cases[] = {
    { "four inputs",
      [&](ContrastEnhancementFilter * f)
      {
        ProbabilityList four;
        for (unsigned k = 0; k < 4; ++k)
          four.Append(head.inputs[k]);
        f->SetInputProbabilities(four);
        f->SetVesselProbability(head.vessel);
      },
      "Input probabilites < 5" },
    { "no vessel",
      [&](ContrastEnhancementFilter * f) { f->SetInputProbabilities(head.inputs); },
      "No vessel probability" },
    { "null input",
      [&](ContrastEnhancementFilter * f)
      {
        ProbabilityList list = head.inputs;
        list[2] = nullptr;
        f->SetInputProbabilities(list);
        f->SetVesselProbability(head.vessel);
      },
      "Input probability 2 is null" },
    { "input on another grid",
      [&](ContrastEnhancementFilter * f)
      {
        ProbabilityList list = head.inputs;
        list[3] = smaller;
        f->SetInputProbabilities(list);
        f->SetVesselProbability(head.vessel);
      },
      "Input probability 3 (index [0, 0, 0] size [24, 24, 23]) is not on the grid of input probability 0 "
      "(index [0, 0, 0] size [24, 24, 24])" },
    { "vessel on another grid",
      [&](ContrastEnhancementFilter * f)
      {
        f->SetInputProbabilities(head.inputs);
        f->SetVesselProbability(smaller);
      },
      "Vessel probability (index [0, 0, 0] size [24, 24, 23]) is not on the grid of input probability 0 "
      "(index [0, 0, 0] size [24, 24, 24])" },
  };
  for (const Case & c : cases)
  {
    auto filter = ContrastEnhancementFilter::New();
    // The toolkit puts the class name into its error text, so the expected string below starts
    // with Object for this filter.
    EXPECT_STREQ(filter->GetNameOfClass(), "Object");
    c.setUp(filter);
    std::ostringstream expected;
    // The text holds the address of this very filter, so it can only be built once the filter
    // exists.
    expected << "itk::ERROR: Object(" << filter.GetPointer() << "): " << c.message;
    try
    {
      filter->Update();
      // Without this line a filter that accepted the input would pass the test unnoticed.
      ADD_FAILURE() << c.name << ": no exception";
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_EQ(std::string(e.GetDescription()), expected.str()) << c.name;
    }
  }
}

TEST(ContrastEnhancementFilter, SeedMasksFollowTheMode)
{
  // Large enough a tumour for each chain to find its 2000 seeds near its target.
  Head head(5, 48);
  struct Result
  {
    MaskType::Pointer growth, death;
  };
  auto masksFor = [&](int mode)
  {
    // Each mode starts from the same seed, so the masks and the counts checked below repeat from
    // run to run.
    MersenneTwister::GetGlobalInstance()->Seed(87584359);
    auto filter = ProbeFilter::New();
    filter->SetMode(mode);
    filter->SetInputProbabilities(head.inputs);
    filter->SetVesselProbability(head.vessel);
    Quiet([&] { filter->ComputeSeedMasks(); });
    // The smart pointers keep both masks alive after the filter itself is gone.
    return Result { filter->GrowthMask(), filter->DeathMask() };
  };
  // Seeds are dilated by a ball of radius 2, which moves at most 2 voxels along each axis. The
  // corner of that cube, 2 * sqrt(3) or about 3.46, is a bound no dilated voxel can pass; the
  // small addition absorbs rounding.
  const double dilation = 2 * std::sqrt(3.0) + 1e-9;

  for (int mode : { 0, 1, 2 })
  {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const Result masks = masksFor(mode);
    // Never both, and no growth where healthy tissue is.
    std::size_t tumourGrowth = 0, farGrowth = 0, deathCount = 0;
    double      growthRadius = 0, deathRadius = 0;
    ForEachVoxel(masks.growth,
                 [&](unsigned x, unsigned y, unsigned z, unsigned char g)
                 {
                   const double r = head.Radius(x, y, z);
                   if (g)
                   {
                     // Growth must be absent from the healthy shell, but the dilation may carry it
                     // past the outer edge, where there is no healthy tissue. The next check
                     // limits how far.
                     EXPECT_FALSE(r > head.EdemaRadius() && r <= head.HealthyRadius()) << x << " " << y << " " << z;
                     EXPECT_LE(r, head.HealthyRadius() + dilation);
                     EXPECT_EQ(masks.death->GetPixel({ { x, y, z } }), 0);
                     // Only growth inside the tumour ball enters the mean radius and the far
                     // count; growth in the edema next to the vessels would distort both.
                     if (r <= head.TumourRadius())
                     {
                       ++tumourGrowth;
                       growthRadius += r;
                       // Tumour far from the vessels, which only fill the half x >= n / 2 of the edema.
                       farGrowth += x + dilation < head.n / 2;
                     }
                   }
                 });
    ForEachVoxel(masks.death,
                 [&](unsigned x, unsigned y, unsigned z, unsigned char d)
                 {
                   if (d)
                   {
                     // Decay seeds lie in the tumour, so a decay voxel can be outside it by no
                     // more than the dilation.
                     EXPECT_LE(head.Radius(x, y, z), head.TumourRadius() + dilation);
                     ++deathCount;
                     deathRadius += head.Radius(x, y, z);
                   }
                 });
    switch (mode)
    {
      case 0: // decay at the core, growth at the rim of the tumour
        // These two checks must come first and must stop the test: they guarantee that the
        // divisions below are not by zero, since each far voxel is also counted in tumourGrowth.
        ASSERT_GT(deathCount, 50U);
        ASSERT_GT(farGrowth, 200U);
        // The mean distance from the centre of an evenly filled ball is 0.75 of its radius, here
        // 7.5 of 10. Decay below 5 is therefore gathered at the core, and growth above 7.5 lies
        // towards the rim.
        EXPECT_LT(deathRadius / deathCount, 0.5 * head.TumourRadius());
        EXPECT_GT(growthRadius / tumourGrowth, 0.75 * head.TumourRadius());
        break;
      case 1: // growth anywhere in the tumour, no decay
        EXPECT_EQ(deathCount, 0U);
        EXPECT_GT(farGrowth, 200U);
        break;
      case 2: // decay anywhere in the tumour, growth only from the vessels
        // For comparison, a ball of radius 10 holds about 4190 voxels.
        EXPECT_GT(deathCount, 2000U);
        EXPECT_GT(Count(masks.growth), 500U);
        // The far count takes tumour voxels with x up to 20. Vessel seeds in the edema have x >=
        // 24 and reach down to 22 at most, and those in the healthy shell are too far out to reach
        // the tumour. Growth found there would have to come from a tumour seed.
        EXPECT_EQ(farGrowth, 0U);
        break;
    }
  }
}

TEST(ContrastEnhancementFilter, AVoxelSeededByBothChainsIsInNeitherMask)
{
  ProbabilityList inputs;
  for (unsigned k = 0; k < 5; ++k)
    inputs.Append(MakeImage(4, 1, 1));
  inputs[4]->FillBuffer(1.0f);
  // Neither healthy map exceeds 0.001 at this voxel, but together they make 0.0011, so the test
  // also shows that the sum is what counts.
  inputs[1]->SetPixel({ { 3, 0, 0 } }, 0.0005f);
  inputs[2]->SetPixel({ { 3, 0, 0 } }, 0.0006f); // healthy total above 0.001
  auto filter = ProbeFilter::New();
  filter->SetInputProbabilities(inputs);
  auto mask = [](std::vector<unsigned char> values)
  {
    auto                 m = MaskType::New();
    MaskType::RegionType region;
    region.SetSize({ { 4, 1, 1 } });
    m->SetRegions(region);
    m->Allocate();
    std::copy(values.begin(), values.end(), m->GetBufferPointer());
    return m;
  };
  // Voxel 0 is in both masks and leaves both. Voxel 1 has growth only and voxel 2 decay only, so
  // they stay. Voxel 3 has growth only but lies in healthy tissue, so its growth is removed.
  filter->GrowthMask() = mask({ 1, 1, 0, 1 });
  filter->DeathMask() = mask({ 1, 0, 1, 0 });
  filter->ClearConflictingSeeds();
  const unsigned char * growth = filter->GrowthMask()->GetBufferPointer();
  const unsigned char * death = filter->DeathMask()->GetBufferPointer();
  EXPECT_EQ(std::vector<unsigned char>(growth, growth + 4), (std::vector<unsigned char> { 0, 1, 0, 0 }));
  EXPECT_EQ(std::vector<unsigned char>(death, death + 4), (std::vector<unsigned char> { 0, 0, 1, 0 }));
}

TEST(ContrastEnhancementFilter, ATumourWithoutDepthKeepsTheDecayChainAtItsStart)
{
  // A single tumour voxel has no depth: the half-normal of the ring mode has variance 0 and
  // is undefined everywhere. The decay chain must stay at the centroid, not roam the volume.
  const unsigned  n = 12;
  ProbabilityList inputs;
  for (unsigned k = 0; k < 5; ++k)
    inputs.Append(MakeImage(n, n, n));
  // Edema everywhere else leaves one tumour voxel in brain tissue, and the vessel map stays empty.
  inputs[3]->FillBuffer(1.0f);
  inputs[3]->SetPixel({ { 6, 6, 6 } }, 0.0f);
  inputs[4]->SetPixel({ { 6, 6, 6 } }, 1.0f);
  auto filter = ProbeFilter::New();
  filter->SetInputProbabilities(inputs);
  filter->SetVesselProbability(MakeImage(n, n, n));
  Quiet([&] { filter->ComputeSeedMasks(); });
  std::size_t deathCount = 0;
  ForEachVoxel(filter->DeathMask(),
               [&](unsigned x, unsigned y, unsigned z, unsigned char d)
               {
                 if (d)
                 {
                   ++deathCount;
                   // Within the dilation ball of radius 2 around the start.
                   EXPECT_LE(std::max({ std::abs(int(x) - 6), std::abs(int(y) - 6), std::abs(int(z) - 6) }), 2);
                 }
               });
  EXPECT_GT(deathCount, 0U);
  // 125 is the full cube of 5 x 5 x 5 that the distance limit allows. A ball leaves out the
  // corners of that cube, so the count must stay below it.
  EXPECT_LT(deathCount, 125U);
}

/** The Euler step written out voxel by voxel with the toolkit's index access, in single
 * precision with the coefficients and squared spacings rounded to float. */
ImageType::Pointer
ReferenceStep(const ImageType * u,
              const ImageType * D,
              const MaskType *  growth,
              const MaskType *  death,
              double            grow,
              double            decay,
              double            dt)
{
  const auto size = u->GetBufferedRegion().GetSize();
  // The new image starts at 0 and the loops leave out the outermost voxels, so the faces of the
  // result are 0 whatever they held before.
  auto       next = MakeImage(size[0], size[1], size[2]);
  const auto h = u->GetSpacing();
  for (long z = 1; z + 1 < long(size[2]); ++z)
    for (long y = 1; y + 1 < long(size[1]); ++y)
      for (long x = 1; x + 1 < long(size[0]); ++x)
      {
        const ImageType::IndexType c = { { x, y, z } };
        float                      A = 0;
        for (unsigned a = 0; a < 3; ++a)
        {
          ImageType::IndexType plus = c, minus = c;
          ++plus[a];
          --minus[a];
          // The coefficient of a face is the mean of the two voxels that share it: 0.5 beside 0
          // gives 0.25, so a face conducts as soon as one side does.
          const float Dp = (D->GetPixel(plus) + D->GetPixel(c)) / 2;
          const float Dm = (D->GetPixel(minus) + D->GetPixel(c)) / 2;
          // What flows in from the next voxel minus what flows out to the previous one. The
          // squared spacing is formed in double and only then rounded to float, as the exact
          // comparison needs.
          const float term = (Dp * (u->GetPixel(plus) - u->GetPixel(c)) - Dm * (u->GetPixel(c) - u->GetPixel(minus))) /
                             float(h[a] * h[a]);
          // The terms are added in the order x, y, z. Single-precision sums depend on their order,
          // and the test compares without a tolerance.
          A = a == 0 ? term : A + term;
        }
        const float uc = u->GetPixel(c);
        // Growth is logistic, so it vanishes at 0 and at 1. With a coefficient of 3 and a
        // concentration of 0.5 it is 0.75, and a time step of 0.3 without other terms leads to 0.5
        // + 0.75 * 0.3 = 0.725.
        const float G = growth->GetPixel(c) == 1 ? float(grow) * uc * (1 - uc) : 0.0f;
        const float Q = death->GetPixel(c) == 1 ? float(decay) * uc : 0.0f;
        const float v = uc + (G + A - Q) * float(dt);
        // The result is held to the range 0 to 1, which a large time step could otherwise leave.
        next->SetPixel(c, std::min(1.0f, std::max(0.0f, v)));
      }
  return next;
}

TEST(ContrastEnhancementFilter, EulerStepMatchesTheVoxelFormulaForAnyThreadCount)
{
  // Odd sizes and anisotropic spacing catch mixed-up strides; coefficients and masks at random.
  // Squared spacings that are not powers of two are divided by; powers of two may be
  // multiplied by their reciprocal instead, with the same bits.
  for (const std::array<double, 3> spacing :
       { std::array<double, 3> { 0.8, 1.0, 1.7 }, std::array<double, 3> { 0.5, 1.0, 2.0 } })
  {
    const unsigned  nx = 11, ny = 9, nz = 13;
    ProbabilityList inputs;
    for (unsigned k = 0; k < 5; ++k)
      inputs.Append(MakeImage(nx, ny, nz, 0, spacing));
    inputs[4]->FillBuffer(0.5f);
    auto filter = ProbeFilter::New();
    filter->SetInputProbabilities(inputs);
    filter->SetVesselProbability(MakeImage(nx, ny, nz, 0, spacing));
    // Larger coefficients and a larger time step than the filter's own 0.25 and 0.025 give big
    // changes per voxel, so the limits at 0 and 1 come into play.
    filter->SetGrowCoefficient(3.0);
    filter->SetDeathCoefficient(2.5);
    filter->SetTimeStep(0.3);
    MersenneTwister::GetGlobalInstance()->Seed(4242);
    // Sets up the working images and the random start. The coefficients and masks it computes are
    // replaced below, while the start is kept.
    Quiet([&] { filter->Initialize(); });

    // A generator of its own keeps the test's coefficients and masks independent of how many
    // numbers the filter drew from the global one.
    MersenneTwister random;
    random.Seed(99);
    const std::size_t voxels = nx * ny * nz;
    float *           D = filter->Coefficients()->GetBufferPointer();
    for (std::size_t i = 0; i < voxels; ++i)
    {
      // About three voxels in ten do not conduct at all, so faces occur with none, one or two
      // conducting sides.
      D[i] = random.RandomUniform() < 0.3 ? 0.0f : float(random.RandomUniform());
      filter->GrowthMask()->GetBufferPointer()[i] = random.RandomUniform() < 0.4;
      filter->DeathMask()->GetBufferPointer()[i] = random.RandomUniform() < 0.4;
    }
    const auto start = Copy(filter->Concentration());
    // Computed once, before the first step, because it reads the filter's coefficients and masks;
    // each thread count and vector width is held against it.
    const auto expected =
      ReferenceStep(start, filter->Coefficients(), filter->GrowthMask(), filter->DeathMask(), 3.0, 2.5, 0.3);
    std::size_t clamped = 0;
    for (std::size_t i = 0; i < voxels; ++i)
      clamped += expected->GetBufferPointer()[i] == 0.0f || expected->GetBufferPointer()[i] == 1.0f;
    ASSERT_GT(clamped, voxels / 3); // faces, and clamping both ways, are exercised

    for (unsigned threads : { 1U, 2U, 3U, 8U })
    {
      for (bool wide : { false, true })
      {
        ThreadCount count(threads);
        filter->SetWideVectors(wide);
        // Iterate has moved the concentration on, so each combination has to begin again from the
        // saved start.
        std::copy(
          start->GetBufferPointer(), start->GetBufferPointer() + voxels, filter->Concentration()->GetBufferPointer());
        filter->Iterate();
        // The pointer is fetched after the step, so the comparison does not depend on which buffer
        // the step left its result in.
        const float * u = filter->Concentration()->GetBufferPointer();
        for (std::size_t i = 0; i < voxels; ++i)
          ASSERT_EQ(u[i], expected->GetBufferPointer()[i])
            << "voxel " << i << ", " << threads << " threads" << (wide ? ", wide vectors" : "");
      }
    }
  }
}

TEST(ContrastEnhancementFilter, DiffusionActsOnlyAcrossConductingFaces)
{
  const unsigned  n = 5;
  ProbabilityList inputs;
  for (unsigned k = 0; k < 5; ++k)
    inputs.Append(MakeImage(n, n, n));
  auto filter = ProbeFilter::New();
  filter->SetInputProbabilities(inputs);
  filter->SetVesselProbability(MakeImage(n, n, n));
  Quiet([&] { filter->Initialize(); });
  // No tumour and no vessels: no voxel conducts, except where the test says so.
  EXPECT_EQ(Count(filter->GrowthMask()), 0U);
  for (unsigned k = 0; k < n * n * n; ++k)
    ASSERT_EQ(filter->Coefficients()->GetBufferPointer()[k], 0.0f);
  // Growth is already absent; with decay removed as well, diffusion is the only thing that can
  // change an inner voxel.
  filter->DeathMask()->FillBuffer(0);

  const auto initial = Copy(filter->Concentration());
  // The one conducting voxel. Each of its six faces gets the mean of 0.5 and 0, which is 0.25, and
  // the other faces in the grid stay at 0.
  filter->Coefficients()->SetPixel({ { 2, 2, 3 } }, 0.5f);
  filter->Iterate();
  const auto value = [&](const ImageType * image, unsigned x, unsigned y, unsigned z) {
    return double(image->GetPixel({ { x, y, z } }));
  };
  // Isolated voxel: keeps its random start. Faces: 0.
  EXPECT_EQ(value(filter->Concentration(), 1, 1, 1), value(initial, 1, 1, 1));
  EXPECT_EQ(value(filter->Concentration(), 0, 2, 2), 0.0);
  // This voxel shares a conducting face with (2,2,3) but lies on the grid's face, so it ends at 0
  // all the same.
  EXPECT_EQ(value(filter->Concentration(), 2, 2, 4), 0.0);
  // The face between (2,2,2) and (2,2,3) has coefficient 0.25: both exchange across it.
  const double below = value(initial, 2, 2, 2), above = value(initial, 2, 2, 3);
  // 0.025 is the filter's own time step. From 0.2 below and 0.6 above, the lower voxel would rise
  // by 0.025 * 0.25 * 0.4 = 0.0025 to 0.2025.
  EXPECT_FLOAT_EQ(value(filter->Concentration(), 2, 2, 2), below + 0.025 * 0.25 * (above - below));
  // (2,2,3) also conducts towards its other neighbours, whose faces have 0.25 too.
  double flux = 0;
  // The neighbour (2,2,4) is on the grid's face. The flux uses its value from before the step, not
  // the 0 it is set to.
  for (const auto & nb : std::vector<std::array<unsigned, 3>> {
         { 1, 2, 3 }, { 3, 2, 3 }, { 2, 1, 3 }, { 2, 3, 3 }, { 2, 2, 2 }, { 2, 2, 4 } })
    flux += 0.25 * (value(initial, nb[0], nb[1], nb[2]) - above);
  EXPECT_FLOAT_EQ(value(filter->Concentration(), 2, 2, 3), std::min(1.0, std::max(0.0, above + 0.025 * flux)));
}

/** Uniform tissue over the whole grid, so that the faces carry tumour and vessels. */
struct Slab
{
  ProbabilityList    inputs;
  ImageType::Pointer vessel;
  explicit Slab(unsigned n)
  {
    for (unsigned k = 0; k < 5; ++k)
      inputs.Append(MakeImage(n, n, n));
    // Edema 0.2, tumour 0.5 and vessel 0.3 add up to 1 in each voxel.
    inputs[3]->FillBuffer(0.2f);
    inputs[4]->FillBuffer(0.5f);
    vessel = MakeImage(n, n, n, 0.3f);
  }
};

TEST(ContrastEnhancementFilter, OneStepLeavesTheFacesUnenhanced)
{
  const unsigned n = 8;
  Slab           slab(n);
  auto           filter = ContrastEnhancementFilter::New();
  // One step is the least that touches the faces; with none they keep the random start, as the
  // next test shows.
  filter->SetMaximumIterations(1);
  filter->SetInputProbabilities(slab.inputs);
  filter->SetVesselProbability(slab.vessel);
  ProbabilityList outputs;
  Quiet([&] { outputs = filter->GetOutputProbabilities(); });
  // Five inputs give six outputs: the tumour map is split into a part that does not enhance, at 4,
  // and an enhancing part at 5.
  ASSERT_EQ(outputs.GetSize(), 6U);
  std::size_t enhancedInside = 0;
  for (unsigned z = 0; z < n; ++z)
    for (unsigned y = 0; y < n; ++y)
      for (unsigned x = 0; x < n; ++x)
      {
        const ImageType::IndexType index = { { x, y, z } };
        const bool                 face = x == 0 || y == 0 || z == 0 || x == n - 1 || y == n - 1 || z == n - 1;
        if (face)
        {
          // The concentration on a face is 0, so nothing enhances there and the tumour keeps its
          // full 0.5.
          EXPECT_EQ(outputs[5]->GetPixel(index), 0.0f);
          EXPECT_EQ(outputs[4]->GetPixel(index), 0.5f);
        }
        else
          enhancedInside += outputs[5]->GetPixel(index) > 0;
      }
  // The interior has 6 x 6 x 6 = 216 voxels. This check keeps the test from passing on an output
  // that is 0 throughout.
  EXPECT_GT(enhancedInside, 100U);
}

TEST(ContrastEnhancementFilter, WithoutStepsTheEnhancementIsTheRandomStart)
{
  const unsigned n = 6;
  Slab           slab(n);
  // The start is drawn right after the seeds, voxel by voxel in storage order.
  MersenneTwister * random = MersenneTwister::GetGlobalInstance();
  random->Seed(777);
  auto probe = ProbeFilter::New();
  probe->SetInputProbabilities(slab.inputs);
  probe->SetVesselProbability(slab.vessel);
  // Uses up exactly the random numbers that the seed search takes, so the global generator then
  // stands where the filter will begin to draw its start.
  Quiet([&] { probe->ComputeSeedMasks(); });
  std::vector<double> start(n * n * n);
  for (double & s : start)
    s = random->RandomUniform();

  // Back to the same seed, so the filter under test repeats the seed search and then draws the
  // values recorded above.
  random->Seed(777);
  auto filter = ContrastEnhancementFilter::New();
  // Without a step the faces are not set to 0 either, so the formula below holds for the whole
  // grid.
  filter->SetMaximumIterations(0);
  filter->SetInputProbabilities(slab.inputs);
  filter->SetVesselProbability(slab.vessel);
  ProbabilityList outputs;
  Quiet([&] { outputs = filter->GetOutputProbabilities(); });
  for (unsigned i = 0; i < n * n * n; ++i)
  {
    const float c = static_cast<float>(start[i]);
    // Vessel and tumour both enhance in proportion to the concentration. For c = 0.5 the enhancing
    // part is 0.15 + 0.25 = 0.4, and 0.25 of the tumour remains.
    ASSERT_FLOAT_EQ(outputs[5]->GetBufferPointer()[i], 0.3f * c + 0.5f * c) << i;
    ASSERT_FLOAT_EQ(outputs[4]->GetBufferPointer()[i], 0.5f - 0.5f * c) << i;
  }
}

TEST(ContrastEnhancementFilter, OutputsSplitTheTumourAndCopyTheOtherClasses)
{
  Head head;
  auto filter = ProbeFilter::New();
  filter->SetInputProbabilities(head.inputs);
  filter->SetVesselProbability(head.vessel);
  // The steps are called one at a time in the order a run needs: check the input, set up, iterate,
  // then form the outputs from the last concentration.
  filter->CheckInput();
  Quiet([&] { filter->Initialize(); });
  for (int i = 0; i < 30; ++i)
    filter->Iterate();
  filter->ComputeOutputs();
  const ProbabilityList & outputs = filter->Outputs();
  ASSERT_EQ(outputs.GetSize(), 6U);
  const float * u = filter->Concentration()->GetBufferPointer();
  const float * pT = head.inputs[4]->GetBufferPointer();
  const float * pV = head.vessel->GetBufferPointer();
  std::size_t   partlyEnhancedTumour = 0;
  for (std::size_t i = 0; i < head.Voxels(); ++i)
  {
    // The four maps before the tumour must come through unchanged, hence the exact comparison.
    for (unsigned k = 0; k < 4; ++k)
      ASSERT_EQ(outputs[k]->GetBufferPointer()[i], head.inputs[k]->GetBufferPointer()[i]);
    const double c = u[i];
    ASSERT_GE(c, 0.0);
    ASSERT_LE(c, 1.0);
    const double nonEnhancing = outputs[4]->GetBufferPointer()[i];
    const double enhancing = outputs[5]->GetBufferPointer()[i];
    // The enhancing part is (pT + pV) * c and the rest is pT * (1 - c), so taking pV * c from
    // their sum gives back pT. With pT = 1, pV = 0 and c = 0.4 that is 0.6 + 0.4 - 0.
    ASSERT_NEAR(nonEnhancing + enhancing - pV[i] * c, pT[i], 1e-6) << "voxel " << i;
    ASSERT_NEAR(nonEnhancing, pT[i] * (1 - c), 1e-6);
    partlyEnhancedTumour += pT[i] > 0 && c > 0.01 && c < 0.99;
  }
  // Makes sure that the run left tumour voxels with values between the limits, since the sums
  // above would also hold if each were 0 or 1.
  EXPECT_GT(partlyEnhancedTumour, 100U);
}

TEST(ContrastEnhancementFilter, RunsOncePerInputListAndGivesEveryExtraInputAZeroOutput)
{
  Head head(7);
  // The extra inputs get non-zero values, so an output of 0 cannot be a mere copy of them.
  head.inputs[5]->FillBuffer(0.1f);
  head.inputs[6]->SetPixel({ { 1, 1, 1 } }, 0.2f);
  auto filter = ContrastEnhancementFilter::New();
  // Without input the getter returns an empty list and raises no error, unlike Update with a
  // missing image.
  EXPECT_EQ(filter->GetOutputProbabilities().GetSize(), 0U); // nothing to run yet
  filter->SetMaximumIterations(5);
  filter->SetInputProbabilities(head.inputs);
  filter->SetVesselProbability(head.vessel);

  ProbabilityList first;
  Quiet([&] { first = filter->GetOutputProbabilities(); });
  ASSERT_EQ(first.GetSize(), 8U);
  // The enhancing part takes place 5, so the outputs for inputs 5 and 6 are at 6 and 7.
  for (unsigned k = 6; k < 8; ++k)
  {
    const float * p = first[k]->GetBufferPointer();
    EXPECT_EQ(std::count(p, p + head.Voxels(), 0.0f), long(head.Voxels())) << k;
  }
  EXPECT_NE(filter->GetDeathMask(), nullptr);
  EXPECT_NE(filter->GetDiffusionCoefficients(), nullptr);

  filter->SetMode(1); // a parameter alone does not make the outputs stale
  const ProbabilityList again = filter->GetOutputProbabilities();
  // Compares the image pointers: the second request must hand out the same images, not equal ones
  // from a new run.
  for (unsigned k = 0; k < 8; ++k)
    EXPECT_EQ(again[k], first[k]);

  // Setting the inputs marks the outputs as stale even though the list is the same.
  filter->SetInputProbabilities(head.inputs);
  ProbabilityList rerun;
  Quiet([&] { rerun = filter->GetOutputProbabilities(); });
  ASSERT_EQ(rerun.GetSize(), 8U);
  // The first list still holds the old image, so a new one cannot have its address and the
  // pointers are sure to differ after a rerun.
  EXPECT_NE(rerun[5], first[5]);
}

TEST(ContrastEnhancementFilter, ARunRepeatsBitForBitForAnyThreadCount)
{
  Head                            head;
  // At least four threads, so the comparison with one thread means something on a small machine
  // too.
  const unsigned                  all = std::max(4U, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  std::vector<std::vector<float>> results;
  for (unsigned threads : { 1U, all })
  {
    ThreadCount count(threads);
    // Both runs need the same seeds and the same start, so the generator is set back before each.
    MersenneTwister::GetGlobalInstance()->Seed(87584359);
    auto filter = ContrastEnhancementFilter::New();
    filter->SetMaximumIterations(40);
    filter->SetInputProbabilities(head.inputs);
    filter->SetVesselProbability(head.vessel);
    ProbabilityList outputs;
    Quiet([&] { outputs = filter->GetOutputProbabilities(); });
    std::vector<float> values;
    // Only these two outputs depend on the concentration; the earlier ones are copies of the
    // inputs.
    for (unsigned k = 4; k < 6; ++k)
      values.insert(values.end(), outputs[k]->GetBufferPointer(), outputs[k]->GetBufferPointer() + head.Voxels());
    results.push_back(values);
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  // Compares the bytes, which is stricter than comparing values: 0 and -0 would count as
  // different.
  EXPECT_TRUE(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)) == 0);
}

TEST(ContrastEnhancementFilter, WarnsAndGoesOnWithoutAGrowthStartOrEnoughVesselVoxels)
{
  // No tumour at all, and only two vessel voxels inside the brain.
  const unsigned  n = 6;
  ProbabilityList inputs;
  for (unsigned k = 0; k < 5; ++k)
    inputs.Append(MakeImage(n, n, n));
  // The brain is the inner block of 4 x 4 x 4 voxels, and both vessel voxels lie inside it.
  for (unsigned z = 1; z < 5; ++z)
    for (unsigned y = 1; y < 5; ++y)
      for (unsigned x = 1; x < 5; ++x)
        inputs[3]->SetPixel({ { x, y, z } }, 1.0f);
  auto vessel = MakeImage(n, n, n);
  vessel->SetPixel({ { 2, 2, 2 } }, 1.0f);
  vessel->SetPixel({ { 3, 3, 3 } }, 1.0f);
  auto filter = ContrastEnhancementFilter::New();
  filter->SetMaximumIterations(3);
  filter->SetInputProbabilities(inputs);
  filter->SetVesselProbability(vessel);
  ProbabilityList   outputs;
  const std::string log = Quiet([&] { outputs = filter->GetOutputProbabilities(); });
  EXPECT_NE(log.find(">->->- WARNING: No tumour voxel with depth >= 0 and tumour probability > 0.1 found in 1000000 "
                     "draws; no growth seeds from the tumour\n"),
            std::string::npos)
    << log;
  // The two vessel voxels are counted once each however often they are drawn, so the search ends
  // at the draw limit with 2 seeds and the run goes on.
  EXPECT_NE(log.find(">->->- WARNING: Only 2 of 2000 vessel seeds found in 1000000 draws\n"), std::string::npos) << log;
  ASSERT_EQ(outputs.GetSize(), 6U);
  for (unsigned i = 0; i < n * n * n; ++i)
  {
    // There is no tumour to split, so this part stays exactly 0; only vessel voxels could add to
    // the enhancing part below.
    ASSERT_EQ(outputs[4]->GetBufferPointer()[i], 0.0f);
    const float e = outputs[5]->GetBufferPointer()[i];
    ASSERT_TRUE(e >= 0.0f && e <= 1.0f) << e;
  }
}

} // namespace

// Stepping only the voxels that can change gives the outputs of stepping the
// whole volume, bit for bit, in every mode and for any thread count; the head's
// vessels reach into healthy tissue, so runs start and end inside rows. The
// changing voxels are stepped blocked in time after the first two steps: 35 steps
// make two full rounds and one of an odd number of steps, and the thread counts
// give slabs thinner and thicker than a round's margins.
TEST(ContrastEnhancementFilter, SteppingTheChangingVoxelsGivesTheFullStepsOutputs)
{
  Head           head(5, 28);
  const unsigned all = std::max(4U, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  // Squared spacings of 1, of other powers of two (divided as multiplied by the
  // reciprocal) and of other values (divided).
  const std::vector<std::pair<int, std::array<double, 3>>> cases = { { 0, { 1, 1, 1 } },
                                                                     { 1, { 0.9, 1.1, 1.3 } },
                                                                     { 2, { 0.5, 1, 2 } } };
  for (const auto & [mode, spacing] : cases)
  {
    // The cases share one head, so the spacing of its maps is overwritten for each of them, on the
    // vessel map as well.
    for (unsigned k = 0; k < head.inputs.GetSize(); ++k)
      head.inputs[k]->SetSpacing(spacing.data());
    head.vessel->SetSpacing(spacing.data());
    // The first entry, full steps with one thread and narrow vectors, is the reference for the
    // runs after it.
    std::vector<std::vector<float>> results;
    // Restricted or full steps, threads, eight-float vectors or four.
    for (const auto & [restrict, threads, wide] : { std::make_tuple(false, 1U, false),
                                                    std::make_tuple(false, 1U, true),
                                                    std::make_tuple(true, 1U, true),
                                                    std::make_tuple(true, 2U, false),
                                                    std::make_tuple(true, 3U, true),
                                                    std::make_tuple(true, all, true) })
    {
      ThreadCount count(threads);
      // Runs can only be compared if they find the same seeds and draw the same start.
      MersenneTwister::GetGlobalInstance()->Seed(5150);
      auto filter = ContrastEnhancementFilter::New();
      filter->SetMode(mode);
      filter->SetMaximumIterations(35);
      filter->SetRestrictToChangingVoxels(restrict);
      filter->SetWideVectors(wide);
      filter->SetInputProbabilities(head.inputs);
      filter->SetVesselProbability(head.vessel);
      ProbabilityList outputs;
      Quiet([&] { outputs = filter->GetOutputProbabilities(); });
      std::vector<float> values;
      for (unsigned k = 4; k < 6; ++k)
        values.insert(values.end(), outputs[k]->GetBufferPointer(), outputs[k]->GetBufferPointer() + head.Voxels());
      results.push_back(values);
    }
    for (std::size_t r = 1; r < results.size(); ++r)
    {
      ASSERT_EQ(results[r].size(), results[0].size());
      EXPECT_EQ(std::memcmp(results[r].data(), results[0].data(), results[0].size() * sizeof(float)), 0)
        << "mode " << mode << ", run " << r;
    }
  }
}

// A tumour map with a voxel that is not a number makes the centroid NaN; the
// decay chain then starts at the grid's corner instead of far outside the
// buffer, and the run completes.
TEST(ContrastEnhancementFilter, ANaNCentroidStartsTheDecayChainOnTheGrid)
{
  Head head;
  // The voxel is about 15.6 voxels from the centre and so outside the brain, yet a single NaN is
  // enough to spoil a sum over the whole map.
  head.inputs[4]->SetPixel({ { 3, 3, 3 } }, std::numeric_limits<float>::quiet_NaN());
  MersenneTwister::GetGlobalInstance()->Seed(77);
  auto filter = ContrastEnhancementFilter::New();
  filter->SetMaximumIterations(2);
  filter->SetInputProbabilities(head.inputs);
  filter->SetVesselProbability(head.vessel);
  ProbabilityList outputs;
  Quiet([&] { outputs = filter->GetOutputProbabilities(); });
  ASSERT_EQ(outputs.GetSize(), 6U);
  // The values are left open here; the test asks that the run completes and its outputs cover the
  // input grid.
  EXPECT_EQ(outputs[0]->GetBufferedRegion(), head.inputs[0]->GetBufferedRegion());
}
