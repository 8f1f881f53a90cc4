// Motion ghosting from k-space lines acquired at different head positions.
#include "acquisition/MotionGhostingModel.h"

#include "acquisition/LineFourierTransform.h"
#include "common/ParallelBlocks.h"

#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cmath>

namespace
{
const double Pi = 3.14159265358979323846;

// Normalising three independent normals favours no direction, as their joint density depends only
// on the length. Uses the draws `draw` and `draw + 1`; a zero vector falls back to the third axis,
// so the result has unit length in that case too.
void
RandomUnitVector(const AcquisitionRandom & random, std::uint64_t draw, double v[3])
{
  double a, b, c, unused;
  random.NormalPair(draw, a, b);
  random.NormalPair(draw + 1, c, unused);
  const double length = std::sqrt(a * a + b * b + c * c);
  v[0] = length > 0 ? a / length : 0.0;
  v[1] = length > 0 ? b / length : 0.0;
  v[2] = length > 0 ? c / length : 1.0;
}
} // namespace

std::vector<MotionGhostingModel::Stretch>
MotionGhostingModel::TimeCourse(std::size_t steps, double strength, int events, const AcquisitionRandom & random)
{
  // The moments of the movements, then the stretches between them. Draws
  // 0..15 are the moments, 16 + 4 s .. the directions of stretch s, so the
  // course of a seed only scales with the strength.
  std::vector<std::size_t> cuts;
  for (int e = 0; e < events; ++e)
  {
    const double u = random.Uniform(static_cast<std::uint64_t>(e));
    // Clamping to [1, steps - 1] keeps a movement off both ends of the scan, where it would leave
    // an empty stretch. With 256 steps, u = 0.3 gives 76.8 and so a cut at 77.
    cuts.push_back(std::min(steps - 1, std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(u * steps)))));
  }
  std::sort(cuts.begin(), cuts.end());
  // Movements that round to the same step merge into one, so the course can have fewer than events
  // + 1 stretches.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::size_t> bounds = { 0 };
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(steps);

  const std::size_t    centre = steps / 2; // the zero frequency in acquisition order
  std::vector<Stretch> course;
  for (std::size_t s = 0; s + 1 < bounds.size(); ++s)
  {
    Stretch stretch;
    stretch.First = bounds[s];
    stretch.End = bounds[s + 1];
    // A single step clamps its cut to 0, which makes the bounds 0, 0, 1; the empty first stretch
    // is dropped here.
    if (stretch.First == stretch.End)
    {
      continue;
    }
    // The stretches are half-open and do not overlap, so just one holds the centre. With 256 steps
    // and cuts at 77 and 200, the centre 128 lies in [77, 200): that stretch stays and the two
    // outer ones move.
    stretch.Moved = !(centre >= stretch.First && centre < stretch.End) && strength > 0.0;
    if (stretch.Moved)
    {
      // Each stretch owns four draw numbers, two for the translation's direction and two for the
      // axis; stretch 2 takes 24 to 27. Sharing a number would tie the two directions together.
      const std::uint64_t draw = 16 + 4 * static_cast<std::uint64_t>(s);
      double              direction[3];
      RandomUnitVector(random, draw, direction);
      RandomUnitVector(random, draw + 2, stretch.Axis);
      for (int d = 0; d < 3; ++d)
      {
        stretch.Translation[d] = strength * direction[d];
      }
      stretch.Angle = strength;
    }
    course.push_back(stretch);
  }
  return course;
}

// Resamples backwards: for each output voxel it finds the place in the input that the motion
// brought there. The input is left as it was, so Apply can place the head anew for each stretch
// from the same image.
MotionGhostingModel::ImageType::Pointer
MotionGhostingModel::Moved(const ImageType * image, const Stretch & stretch)
{
  auto moved = ImageType::New();
  moved->CopyInformation(image);
  moved->SetRegions(image->GetLargestPossibleRegion());
  moved->Allocate();
  const auto   size = image->GetLargestPossibleRegion().GetSize();
  const auto   spacing = image->GetSpacing();
  const long   n[3] = { static_cast<long>(size[0]), static_cast<long>(size[1]), static_cast<long>(size[2]) };
  // Millimetres from the first voxel's centre along the image axes. Origin and direction cosines
  // stay out of it, which is why the translation and the axis are also given along the image axes.
  const double centre[3] = { 0.5 * (n[0] - 1) * spacing[0],
                             0.5 * (n[1] - 1) * spacing[1],
                             0.5 * (n[2] - 1) * spacing[2] };
  // Rodrigues' rotation R of the head; a voxel at x shows what was at R^T (x - c - t) + c.
  const double  angle = stretch.Angle * Pi / 180.0;
  // The axis must have unit length: otherwise r is no rotation, and its transpose, used below, is
  // not its inverse.
  const double  k[3] = { stretch.Axis[0], stretch.Axis[1], stretch.Axis[2] };
  const double  cs = std::cos(angle), sn = std::sin(angle), vs = 1.0 - cs;
  const double  r[3][3] = { { cs + k[0] * k[0] * vs, k[0] * k[1] * vs - k[2] * sn, k[0] * k[2] * vs + k[1] * sn },
                            { k[1] * k[0] * vs + k[2] * sn, cs + k[1] * k[1] * vs, k[1] * k[2] * vs - k[0] * sn },
                            { k[2] * k[0] * vs - k[1] * sn, k[2] * k[1] * vs + k[0] * sn, cs + k[2] * k[2] * vs } };
  const float * in = image->GetBufferPointer();
  float *       out = moved->GetBufferPointer();
  ParallelBlocks(moved->GetPixelContainer()->Size(),
                 [&](std::size_t begin, std::size_t end)
                 {
                   for (std::size_t i = begin; i < end; ++i)
                   {
                     // The first index runs fastest. For a 4 x 3 x 2 image, voxel 17 is (1, 1, 1),
                     // since 17 = 1 * 12 + 1 * 4 + 1.
                     const long index[3] = { static_cast<long>(i % size[0]),
                                             static_cast<long>((i / size[0]) % size[1]),
                                             static_cast<long>(i / (size[0] * size[1])) };
                     double     q[3];
                     for (int d = 0; d < 3; ++d)
                     {
                       // Position relative to the centre of rotation with the translation taken
                       // off first, as the head was rotated before it was shifted.
                       q[d] = index[d] * spacing[d] - centre[d] - stretch.Translation[d];
                     }
                     double source[3];
                     for (int d = 0; d < 3; ++d)
                     {
                       // R^T q: the transpose's row d is R's column d.
                       source[d] = (r[0][d] * q[0] + r[1][d] * q[1] + r[2][d] * q[2] + centre[d]) / spacing[d];
                     }
                     long   base[3];
                     double f[3];
                     bool   inside = true;
                     for (int d = 0; d < 3; ++d)
                     {
                       // Floor, not a plain cast, which would round -0.25 up to 0 and make the
                       // fraction negative.
                       base[d] = static_cast<long>(std::floor(source[d]));
                       f[d] = source[d] - base[d];
                       // A base of -1 or n - 1 still has one neighbour on the grid, so the edge
                       // fades to 0 over one voxel. At -0.25 the base is -1 and f is 0.75: voxel 0
                       // counts with weight 0.75, the missing neighbour as 0.
                       inside = inside && base[d] >= -1 && base[d] < n[d];
                     }
                     double value = 0.0;
                     if (inside)
                     {
                       // Bit d of the corner number picks the lower or upper neighbour along axis
                       // d; corner 5, binary 101, is upper, lower, upper.
                       for (int corner = 0; corner < 8; ++corner)
                       {
                         double weight = 1.0;
                         long   at[3];
                         bool   valid = true;
                         for (int d = 0; d < 3; ++d)
                         {
                           const int bit = (corner >> d) & 1;
                           at[d] = base[d] + bit;
                           weight *= bit ? f[d] : 1.0 - f[d];
                           valid = valid && at[d] >= 0 && at[d] < n[d];
                         }
                         if (valid && weight > 0.0)
                         {
                           value += weight * in[(at[2] * n[1] + at[1]) * n[0] + at[0]];
                         }
                       }
                     }
                     out[i] = static_cast<float>(value);
                   }
                 });
  return moved;
}

// Builds one moved image per moved stretch, then works line by line: the spectrum of the unmoved
// line is the starting mixture, and each moved image overwrites the frequencies acquired during
// its stretch. All moved images must exist before the first line is written back, since they are
// made from the same buffer.
std::vector<MotionGhostingModel::Stretch>
MotionGhostingModel::Apply(ImageType *               image,
                           unsigned                  phaseAxis,
                           double                    strength,
                           int                       events,
                           const AcquisitionRandom & random)
{
  const auto        size = image->GetLargestPossibleRegion().GetSize();
  const std::size_t steps = size[phaseAxis];
  // A line of one voxel has only the zero frequency, which is always acquired at the reference
  // position. The empty course tells the caller that no motion was simulated.
  if (strength <= 0.0 || steps < 2)
  {
    return {};
  }
  const std::vector<Stretch> course = TimeCourse(steps, strength, events, random);
  // The image of each stretch: the reference position's is the image itself.
  std::vector<ImageType::Pointer> positions;
  // Indexed by storage bin, not by acquisition step: 0 stands for the image itself and p + 1 for
  // positions[p].
  std::vector<int>                stretchOfStep(steps, 0);
  for (const Stretch & stretch : course)
  {
    int source = 0;
    if (stretch.Moved)
    {
      positions.push_back(Moved(image, stretch));
      source = static_cast<int>(positions.size());
    }
    // With 8 steps, step 0 goes to bin 4, step 4 to bin 0 and step 7 to bin 3. Adding `steps`
    // before subtracting keeps the unsigned arithmetic from wrapping below zero.
    for (std::size_t j = stretch.First; j < stretch.End; ++j)
    {
      // Acquisition step j holds frequency j - N/2, stored at bin (j - N/2) mod N.
      stretchOfStep[(j + steps - steps / 2) % steps] = source;
    }
  }
  if (positions.empty())
  {
    return course;
  }

  std::size_t stride = 1;
  for (unsigned d = 0; d < phaseAxis; ++d)
  {
    stride *= size[d];
  }
  const std::size_t          lines = image->GetPixelContainer()->Size() / steps;
  const LineFourierTransform transform(steps);
  float *                    buffer = image->GetBufferPointer();
  const std::size_t          blockLines = 32;
  // Lines share no voxels, so blocks can write into the image at the same time. Each block has its
  // own work arrays, reused for up to 32 lines.
  itk::MultiThreaderBase::New()->ParallelizeArray(
    0,
    (lines + blockLines - 1) / blockLines,
    [&](itk::SizeValueType block)
    {
      using Complex = LineFourierTransform::Complex;
      std::vector<Complex> workspace = transform.MakeWorkspace();
      std::vector<Complex> mixed(steps);
      std::vector<Complex> moved(steps);
      for (std::size_t l = block * blockLines; l < std::min(lines, (block + 1) * blockLines); ++l)
      {
        const std::size_t offset = (l / stride) * stride * steps + l % stride;
        for (std::size_t j = 0; j < steps; ++j)
        {
          mixed[j] = Complex(buffer[offset + j * stride], 0.0);
        }
        transform.Forward(mixed.data(), workspace);
        for (std::size_t p = 0; p < positions.size(); ++p)
        {
          const float * other = positions[p]->GetBufferPointer();
          for (std::size_t j = 0; j < steps; ++j)
          {
            moved[j] = Complex(other[offset + j * stride], 0.0);
          }
          transform.Forward(moved.data(), workspace);
          for (std::size_t k = 0; k < steps; ++k)
          {
            // A bin has one source, so the order of the positions does not affect the mixture.
            if (stretchOfStep[k] == static_cast<int>(p + 1))
            {
              mixed[k] = moved[k];
            }
          }
        }
        transform.Inverse(mixed.data(), workspace);
        for (std::size_t j = 0; j < steps; ++j)
        {
          // Mixing spectra of different positions breaks the conjugate symmetry of a real line's
          // transform, so the inverse is complex and the magnitude is taken.
          buffer[offset + j * stride] = static_cast<float>(std::abs(mixed[j]));
        }
      }
    },
    nullptr);
  return course;
}
