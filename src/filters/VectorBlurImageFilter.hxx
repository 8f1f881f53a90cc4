/*
 * Weights computed from the image spacing and the variance are applied to vector pixels by one of
 * two routes. GenerateInputRequestedRegion first asks upstream for the output region plus the
 * kernel margin. GenerateData then either hands the input's pixel container to the output or
 * allocates a new buffer, and runs SeparablePasses or, with the separable kernel off, DirectBoxSum
 * on regions split over the threads. In the separable route AxisWeights supplies one kernel per
 * axis and WeightedLineSum does the adding. The passes run in ascending axis order, because each
 * reads the buffer layout left by the one before it.
 */
#ifndef quellix_filters_VectorBlurImageFilter_hxx
#define quellix_filters_VectorBlurImageFilter_hxx

#include "common/ToolkitObjectMacros.h"
#include "filters/VectorBlurImageFilter.h"

#include <itkConstNeighborhoodIterator.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkNeighborhoodAlgorithm.h>
#include <itkProgressTransformer.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>

namespace vector_blur_detail
{
/** out[e] = sum_t weights[t] * taps[t][e] for e in [first, last), summed in ascending t from 0.
 * Blocks of the output stay in registers over all taps, so each output value is stored once. */
template<typename T>
inline void
WeightedLineSum(T * out, const T * const * taps, const T * weights, size_t count, size_t first, size_t last)
{
  // 16 accumulators fill the vector registers; unrolling over taps would push them to memory.
  constexpr size_t Block = 16;
  // The range is cut into whole blocks followed by a scalar tail: for [0, 40) the blocks cover
  // 0-15 and 16-31 and the tail 32-39. The caller must keep out apart from the taps, since a
  // stored block would otherwise be read again as input by later ones.
  size_t           e = first;
  for (; e + Block <= last; e += Block)
  {
    T acc[Block] = {};
#pragma GCC unroll 1
    for (size_t t = 0; t < count; ++t)
    {
      const T   w = weights[t];
      const T * s = taps[t] + e;
      for (size_t b = 0; b < Block; ++b)
      {
        acc[b] += w * s[b];
      }
    }
    for (size_t b = 0; b < Block; ++b)
    {
      out[e + b] = acc[b];
    }
  }
  // The tail adds its terms in the same ascending t order as the blocks. An empty range falls
  // through both loops and writes nothing.
  for (; e < last; ++e)
  {
    T acc {};
    for (size_t t = 0; t < count; ++t)
    {
      acc += weights[t] * taps[t][e];
    }
    out[e] = acc;
  }
}
} // namespace vector_blur_detail

template<typename TInputImage, typename TOutputImage>
VectorBlurImageFilter<TInputImage, TOutputImage>::VectorBlurImageFilter()
{
  static_assert(InputPixelType::Dimension == OutputPixelType::Dimension,
                "input and output vectors must have the same number of components");
  // SeparablePasses views the output buffer as a flat array of components through a
  // reinterpret_cast, and its strides count components. Padding inside a pixel would shift each
  // value after the first pixel.
  static_assert(sizeof(OutputPixelType) == NumberOfComponents * sizeof(ValueType),
                "output pixels must be packed arrays of their components");
  m_Radius.Fill(1);
}

template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  auto * input = const_cast<InputImageType *>(this->GetInput());
  if (!input)
  {
    return;
  }

  InputRegionType requested = this->GetOutput()->GetRequestedRegion();
  requested.PadByRadius(m_Radius);
  // Crop returns false when the padded region does not overlap the image at all; control then goes
  // on to the exception below.
  if (requested.Crop(input->GetLargestPossibleRegion()))
  {
    input->SetRequestedRegion(requested);
    return;
  }

  // Keep what was asked for, so that the error can be traced.
  input->SetRequestedRegion(requested);
  itk::InvalidRequestedRegionError e(__FILE__, __LINE__);
  e.SetLocation(std::string(this->GetNameOfClass()) + "::GenerateInputRequestedRegion()");
  e.SetDescription("Requested region is (at least partially) outside the largest possible region.");
  e.SetDataObject(input);
  throw e;
}

// The comparison is negated so that a NaN variance is rejected too: NaN > 0 is false, whereas a
// test for <= 0 would let it through.
template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::VerifyPreconditions() ITKv5_CONST
{
  Superclass::VerifyPreconditions();
  // The weight exp(-0.5 d^2 / Variance) has no meaning for a variance of 0 or below.
  if (!(m_Variance > 0.0))
  {
    zelObjectErrorMacro(<< "Variance must be positive, got " << m_Variance);
  }
}

// Samples the Gaussian at the physical distances of the offsets -r..r and divides by their sum,
// which is also handed back because SeparablePasses needs it to rebuild the total of the box. With
// r = 1, spacing 1 and variance 1 the samples are 0.607, 1, 0.607, the sum is 2.213 and the
// weights are 0.274, 0.452, 0.274. The centre sample is exp(0) = 1, so the sum does not reach zero
// even for a tiny variance.
template<typename TInputImage, typename TOutputImage>
std::vector<double>
VectorBlurImageFilter<TInputImage, TOutputImage>::AxisWeights(unsigned int axis, double & sum) const
{
  const double        spacing = this->GetInput()->GetSpacing()[axis];
  // The radius is made signed before use, because the loop starts at -r and an unsigned value
  // would wrap around.
  const long          r = static_cast<long>(m_Radius[axis]);
  std::vector<double> weights(static_cast<size_t>(2 * r + 1));
  sum = 0.0;
  for (long o = -r; o <= r; ++o)
  {
    const double d = static_cast<double>(o) * spacing;
    weights[static_cast<size_t>(o + r)] = std::exp(-0.5 * d * d / m_Variance);
    sum += weights[static_cast<size_t>(o + r)];
  }
  for (double & w : weights)
  {
    w /= sum;
  }
  return weights;
}

// Chooses the route: in place first, then separable out of place, then the direct box. The
// in-place branch must come before AllocateOutputs, which would give the output a buffer of its
// own.
template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::GenerateData()
{
  // The threader's parallel calls split by its own number of work units, so the filter's setting
  // is passed on before any of them runs.
  this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  if (this->CanRunInPlace())
  {
    // The output shares the input's pixels; the passes overwrite them line by line.
    OutputImageType * output = this->GetOutput();
    auto *            input = const_cast<InputImageType *>(this->GetInput());
    // This branch skips AllocateOutputs, so the buffered region has to be set by hand to match the
    // container taken over from the input.
    output->SetBufferedRegion(input->GetBufferedRegion());
    // The check is made at compile time because images of different pixel types have incompatible
    // containers and the assignment would not compile. CanRunInPlace has already returned false
    // for such types.
    if constexpr (std::is_same<InputImageType, OutputImageType>::value)
    {
      output->SetPixelContainer(input->GetPixelContainer());
    }
    this->SeparablePasses(true);
    return;
  }
  this->AllocateOutputs();

  if (m_SeparableKernel)
  {
    this->SeparablePasses(false);
    return;
  }

  // Direct box: one weight per offset of the neighbourhood, x fastest.
  const InputImageType *                         input = this->GetInput();
  // This iterator is not moved; it serves to list the offsets in the neighbourhood's own order,
  // the order DirectBoxSum uses to pair weight k with voxel k. Radius 1 in three dimensions gives
  // 27 entries.
  itk::ConstNeighborhoodIterator<InputImageType> probe(m_Radius, input, input->GetBufferedRegion());
  const typename InputImageType::SpacingType     spacing = input->GetSpacing();
  const unsigned int                             count = static_cast<unsigned int>(probe.Size());
  std::vector<double>                            w(count);
  double                                         total = 1e-20;
  for (unsigned int k = 0; k < count; ++k)
  {
    const auto offset = probe.GetOffset(k);
    double     d2 = 0.0;
    for (unsigned int a = 0; a < ImageDimension; ++a)
    {
      const double d = static_cast<double>(offset[a]) * spacing[a];
      d2 += d * d;
    }
    w[k] = std::exp(-0.5 * d2 / m_Variance);
    total += w[k];
  }
  // Sums and division are done in double, and the weights are rounded to the component type once,
  // at the end.
  std::vector<ValueType> weights(count);
  for (unsigned int k = 0; k < count; ++k)
  {
    weights[k] = static_cast<ValueType>(w[k] / total);
  }

  // The call returns after the regions are done, so the lambda may hold the local weights by
  // reference. The regions do not overlap, so the tasks write to separate voxels.
  this->GetMultiThreader()->template ParallelizeImageRegion<ImageDimension>(
    this->GetOutput()->GetRequestedRegion(),
    [this, &weights](const OutputRegionType & region) { this->DirectBoxSum(region, weights); },
    this);
}

// Splits the region into an interior part, where the whole box lies inside the buffer, and the
// strips along the border. The interior can then use plain pointer arithmetic, while the strips
// pay for a boundary check.
template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::DirectBoxSum(const OutputRegionType &       region,
                                                               const std::vector<ValueType> & weights)
{
  using FacesCalculatorType = itk::NeighborhoodAlgorithm::ImageBoundaryFacesCalculator<InputImageType>;
  const InputImageType * input = this->GetInput();
  OutputImageType *      output = this->GetOutput();

  FacesCalculatorType facesCalculator;
  const auto          faces = facesCalculator(input, region, m_Radius);
  const unsigned int  count = static_cast<unsigned int>(weights.size());
  for (const auto & face : faces)
  {
    itk::ConstNeighborhoodIterator<InputImageType> in(m_Radius, input, face);
    itk::ImageRegionIterator<OutputImageType>      out(output, face);
    if (!in.GetNeedToUseBoundaryCondition())
    {
      // The interior face is walked without checks: every offset is a fixed distance in the buffer.
      std::vector<itk::OffsetValueType> offsets(count);
      for (unsigned int k = 0; k < count; ++k)
      {
        // Subtracting two buffer offsets leaves a distance that holds for any centre voxel. In a
        // buffer of 100 x 50 voxels per slice, the offset (1, 0, -1) becomes 1 - 5000 = -4999.
        offsets[k] = input->ComputeOffset(input->GetBufferedRegion().GetIndex() + in.GetOffset(k)) -
                     input->ComputeOffset(input->GetBufferedRegion().GetIndex());
      }
      itk::ImageRegionConstIterator<InputImageType> centre(input, face);
      for (; !centre.IsAtEnd(); ++centre, ++out)
      {
        const InputPixelType * p = &centre.Value();
        ValueType              sum[NumberOfComponents] = {};
        for (unsigned int k = 0; k < count; ++k)
        {
          // There is no bounds check here; the read is valid because voxels of this part lie at
          // least the radius away from the buffer's edge on each axis.
          const InputPixelType & v = p[offsets[k]];
          for (unsigned int c = 0; c < NumberOfComponents; ++c)
          {
            sum[c] += weights[k] * static_cast<ValueType>(v[c]);
          }
        }
        OutputPixelType result;
        for (unsigned int c = 0; c < NumberOfComponents; ++c)
        {
          result[c] = sum[c];
        }
        out.Set(result);
      }
      continue;
    }
    // Boundary faces replicate the edge voxels.
    for (in.GoToBegin(), out.GoToBegin(); !in.IsAtEnd(); ++in, ++out)
    {
      ValueType sum[NumberOfComponents] = {};
      for (unsigned int k = 0; k < count; ++k)
      {
        // GetPixel goes through the iterator's default zero-flux boundary condition, which returns
        // the nearest edge voxel for a position outside the buffer.
        const InputPixelType v = in.GetPixel(k);
        for (unsigned int c = 0; c < NumberOfComponents; ++c)
        {
          sum[c] += weights[k] * static_cast<ValueType>(v[c]);
        }
      }
      OutputPixelType result;
      for (unsigned int c = 0; c < NumberOfComponents; ++c)
      {
        result[c] = sum[c];
      }
      out.Set(result);
    }
  }
}

// Decides whether the output may take over the input's pixels. The type test is a compile-time
// one; the rest depends on the settings and regions of the current update.
template<typename TInputImage, typename TOutputImage>
bool
VectorBlurImageFilter<TInputImage, TOutputImage>::CanRunInPlace() const
{
  if constexpr (!std::is_same<InputImageType, OutputImageType>::value)
  {
    return false;
  }
  const InputImageType * input = this->GetInput();
  const OutputImageType * output = this->GetOutput();
  // The regions must coincide because the passes write each line back where it was read, which
  // needs one layout for input and output. The buffer must also be the whole image, so that
  // clamping to the buffer is the same as clamping to the image edge.
  return m_InPlace && m_SeparableKernel && input != nullptr && input->GetPixelContainer() != nullptr &&
         input->GetBufferedRegion() == input->GetLargestPossibleRegion() &&
         output->GetRequestedRegion() == input->GetBufferedRegion();
}

// Filters x from the input image, then each further axis from the previous result. For an output
// of 10 x 10 x 10 well inside the image and radius 2, the padded region is 14 x 14 x 14; the
// passes then leave 10 x 14 x 14, 10 x 10 x 14 and 10 x 10 x 10 voxels. The margin of an axis is
// kept until its own pass has used it.
template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::SeparablePasses(bool inPlace)
{
  const InputImageType * input = this->GetInput();
  OutputImageType *      output = this->GetOutput();
  const OutputRegionType outRegion = output->GetRequestedRegion();
  const InputRegionType  buffered = input->GetBufferedRegion();

  // Pass a filters axis a: it reads the axes below a already filtered over the output region and
  // the axes from a on over the output region padded by the radius and cropped to the input's
  // buffer. Edge replication clamps each axis to the buffer, which always lands inside that pad.
  InputRegionType padded = outRegion;
  padded.PadByRadius(m_Radius);
  if (!padded.Crop(buffered) || !buffered.IsInside(outRegion))
  {
    zelObjectErrorMacro(<< "Input buffer " << buffered << " does not cover the output region " << outRegion);
  }
  // An empty output region has no voxels to compute, so this returns before any buffer is
  // allocated or work is split.
  if (outRegion.GetNumberOfPixels() == 0)
  {
    return;
  }

  std::vector<ValueType> kernels[ImageDimension];
  double                 product = 1.0;
  std::vector<double>    axisWeights[ImageDimension];
  for (unsigned int a = 0; a < ImageDimension; ++a)
  {
    double sum = 0.0;
    axisWeights[a] = this->AxisWeights(a, sum);
    // The product of the axis sums equals the sum of the unnormalised box weights, because the
    // Gaussian factorises over the axes.
    product *= sum;
  }
  // The box weights are divided by (1e-20 + their sum); folding that guard into the last axis keeps
  // the product of the one-dimensional weights equal to the box weight.
  const double guard = product / (1e-20 + product);
  for (unsigned int a = 0; a < ImageDimension; ++a)
  {
    kernels[a].resize(axisWeights[a].size());
    for (size_t t = 0; t < axisWeights[a].size(); ++t)
    {
      // The guard is applied on the last axis alone; on every axis it would enter the combined
      // weight once per dimension.
      const double w = axisWeights[a][t] * (a + 1 == ImageDimension ? guard : 1.0);
      kernels[a][t] = static_cast<ValueType>(w);
    }
  }

  itk::MultiThreaderBase * threader = this->GetMultiThreader();
  const float              progressStep = 1.0f / static_cast<float>(ImageDimension);

  // Takes and returns image indices, not buffer positions, so callers subtract the start of the
  // buffer they read. For a buffer of indices 0..9, index -2 gives 0 and index 11 gives 9.
  auto clampToBuffer = [&buffered](unsigned int axis, long index) -> long
  {
    const long first = buffered.GetIndex(axis);
    const long last = first + static_cast<long>(buffered.GetSize(axis)) - 1;
    return std::min(std::max(index, first), last);
  };

  // Extents of the buffer handed from pass to pass; it starts as the padded region.
  itk::SizeValueType extent[ImageDimension];
  for (unsigned int a = 0; a < ImageDimension; ++a)
  {
    extent[a] = padded.GetSize(a);
  }

  // Every element of the intermediate buffers is written before it is read: no zero fill.
  std::unique_ptr<ValueType[]> source;
  std::unique_ptr<ValueType[]> target;
  // Positions in this buffer are counted from the start of the output region, which is also the
  // start of the output's buffer on both routes.
  auto *                       outputBuffer = reinterpret_cast<ValueType *>(output->GetBufferPointer());

  // Pass 0 reads the input image itself: each row is copied once with its replicated edges, so that
  // every tap is the same row shifted by one pixel.
  {
    const long         r = static_cast<long>(m_Radius[0]);
    const ValueType *  h = kernels[0].data();
    const long         nDst = static_cast<long>(outRegion.GetSize(0));
    itk::SizeValueType rows = 1;
    for (unsigned int a = 1; a < ImageDimension; ++a)
    {
      rows *= extent[a];
    }
    // From here on x has the output's extent while the higher axes keep their margin. The row
    // count above covers the padded higher axes, since the later passes read those rows.
    extent[0] = outRegion.GetSize(0);
    ValueType * dst = outputBuffer;
    // In place, or with a single axis, the rows go straight to the output buffer. Otherwise they
    // go to an intermediate one, as the padded rows do not fit the output.
    if (ImageDimension > 1 && !inPlace)
    {
      target.reset(new ValueType[rows * static_cast<itk::SizeValueType>(nDst) * NumberOfComponents]);
      dst = target.get();
    }
    const InputPixelType *       inBuffer = input->GetBufferPointer();
    const long                   outStart = outRegion.GetIndex(0);
    const long                   bufferStart = buffered.GetIndex(0);
    const itk::SizeValueType     rowLength = static_cast<itk::SizeValueType>(nDst) * NumberOfComponents;
    constexpr itk::SizeValueType rowsPerItem = 64;

    itk::ProgressTransformer progress(0.0f, progressStep, this);
    // The item count is rounded up, so a short last item takes the rest: 196 rows make 4 items of
    // 64, 64, 64 and 4 rows.
    threader->ParallelizeArray(
      0,
      (rows + rowsPerItem - 1) / rowsPerItem,
      [&, dst](itk::SizeValueType item)
      {
        std::vector<ValueType>         extended(static_cast<size_t>(nDst + 2 * r) * NumberOfComponents);
        std::vector<const ValueType *> taps(static_cast<size_t>(2 * r + 1));
        for (long t = 0; t <= 2 * r; ++t)
        {
          // Tap t starts t pixels into the extended row, so at output pixel i it reads the voxel
          // at offset t - r from i. The pointers stay valid for the whole item because the row
          // buffer is refilled without being resized.
          taps[static_cast<size_t>(t)] = extended.data() + t * static_cast<long>(NumberOfComponents);
        }
        const itk::SizeValueType lastRow = std::min(rows, (item + 1) * rowsPerItem);
        for (itk::SizeValueType row = item * rowsPerItem; row < lastRow; ++row)
        {
          // Locate this row of the padded region in the input buffer.
          itk::SizeValueType   rest = row;
          itk::OffsetValueType offset = 0;
          itk::OffsetValueType stride = static_cast<itk::OffsetValueType>(buffered.GetSize(0));
          for (unsigned int a = 1; a < ImageDimension; ++a)
          {
            // The row number is decoded with the lowest axis fastest. With a padded y size of 14,
            // row 30 is y position 2 (30 % 14) in slice 2 (30 / 14), each counted from the start
            // of the padded region.
            const long index = padded.GetIndex(a) + static_cast<long>(rest % padded.GetSize(a));
            rest /= padded.GetSize(a);
            offset += (index - buffered.GetIndex(a)) * stride;
            stride *= static_cast<itk::OffsetValueType>(buffered.GetSize(a));
          }
          const InputPixelType * in = inBuffer + offset;
          for (long i = 0; i < nDst + 2 * r; ++i)
          {
            // The clamp does the edge replication. The row is copied completely before the sum
            // below writes anything, which is what allows the destination to be the same row of
            // the input when running in place.
            const InputPixelType & v = in[clampToBuffer(0, outStart + i - r) - bufferStart];
            for (unsigned int c = 0; c < NumberOfComponents; ++c)
            {
              extended[static_cast<size_t>(i) * NumberOfComponents + c] = static_cast<ValueType>(v[c]);
            }
          }
          vector_blur_detail::WeightedLineSum(dst + row * rowLength, taps.data(), h, taps.size(), 0, rowLength);
        }
      },
      progress.GetProcessObject());
  }

  // Passes 1.. read the previous pass: lines of 'inner' contiguous values, one line per tap, are
  // combined in chunks that stay in the first-level cache.
  constexpr itk::SizeValueType chunkLength = 2048;
  // The inPlace test in the loop condition selects one of the two loops; the other one is skipped
  // entirely.
  for (unsigned int a = 1; a < ImageDimension && inPlace; ++a)
  {
    // In place, the buffer holds every axis's extent of the output; each work item copies the
    // lines it reads (one chunk of 'inner' values per position along the axis) into a scratch.
    const long         r = static_cast<long>(m_Radius[a]);
    const ValueType *  h = kernels[a].data();
    itk::SizeValueType inner = NumberOfComponents;
    for (unsigned int b = 0; b < a; ++b)
    {
      // inner counts the contiguous values between neighbours along axis a. With 256 x 256 pixels
      // of 3 components, the z pass has inner = 196608, which is split into 96 chunks of 2048.
      inner *= extent[b];
    }
    itk::SizeValueType outer = 1;
    for (unsigned int b = a + 1; b < ImageDimension; ++b)
    {
      outer *= extent[b];
    }
    const itk::SizeValueType n = outRegion.GetSize(a);
    const itk::SizeValueType chunks = (inner + chunkLength - 1) / chunkLength;
    const long               outStart = outRegion.GetIndex(a);

    itk::ProgressTransformer progress(
      progressStep * static_cast<float>(a), progressStep * static_cast<float>(a + 1), this);
    // An item is one chunk of one line group. Items touch disjoint ranges of values, even while
    // reading, so they can overwrite the shared buffer in any order.
    threader->ParallelizeArray(
      0,
      outer * chunks,
      [&, a, r, h, inner, chunks, n, outStart](itk::SizeValueType item)
      {
        const itk::SizeValueType       line = item / chunks;
        const itk::SizeValueType       first = (item % chunks) * chunkLength;
        const itk::SizeValueType       width = std::min(inner, first + chunkLength) - first;
        ValueType *                    lines = outputBuffer + line * n * inner + first;
        std::vector<ValueType>         scratch(n * width);
        std::vector<const ValueType *> taps(static_cast<size_t>(2 * r + 1));
        // The chunk is copied for all n positions before the first result is stored. Without that,
        // position i + 1 would read the already blurred value of position i.
        for (itk::SizeValueType j = 0; j < n; ++j)
        {
          std::copy(lines + j * inner, lines + j * inner + width, scratch.data() + j * width);
        }
        for (itk::SizeValueType i = 0; i < n; ++i)
        {
          for (long t = 0; t <= 2 * r; ++t)
          {
            // Subtracting outStart is enough here, because in place the buffer and the output
            // region start at the same index.
            const long j = clampToBuffer(a, outStart + static_cast<long>(i) + t - r) - outStart;
            taps[static_cast<size_t>(t)] = scratch.data() + static_cast<itk::SizeValueType>(j) * width;
          }
          // Chunks start at multiples of the block length, so the blocks of the sum are those of
          // the out-of-place pass.
          vector_blur_detail::WeightedLineSum(lines + i * inner, taps.data(), h, taps.size(), 0, width);
        }
      },
      progress.GetProcessObject());
  }
  for (unsigned int a = 1; a < ImageDimension && !inPlace; ++a)
  {
    // The result of the previous pass becomes the source, and target is free to receive a new
    // buffer. Both are owned by the unique_ptrs and released on return.
    source.swap(target);
    const long         r = static_cast<long>(m_Radius[a]);
    const ValueType *  h = kernels[a].data();
    itk::SizeValueType inner = NumberOfComponents;
    for (unsigned int b = 0; b < a; ++b)
    {
      inner *= extent[b];
    }
    itk::SizeValueType outer = 1;
    for (unsigned int b = a + 1; b < ImageDimension; ++b)
    {
      outer *= extent[b];
    }
    // The source extent is read before extent[a] is reduced to the output size; in the other order
    // the line stride of the source would lose its margin.
    const itk::SizeValueType nSrc = extent[a];
    const itk::SizeValueType nDst = outRegion.GetSize(a);
    extent[a] = nDst;

    ValueType * dst = outputBuffer;
    // The last pass writes to the output buffer directly, as no axis has a margin left by then.
    if (a + 1 < ImageDimension)
    {
      target.reset(new ValueType[outer * nDst * inner]);
      dst = target.get();
    }
    const ValueType *        src = source.get();
    const itk::SizeValueType chunks = (inner + chunkLength - 1) / chunkLength;
    const long               outStart = outRegion.GetIndex(a);
    const long               padStart = padded.GetIndex(a);

    itk::ProgressTransformer progress(
      progressStep * static_cast<float>(a), progressStep * static_cast<float>(a + 1), this);
    threader->ParallelizeArray(
      0,
      outer * chunks,
      [&, a, r, h, inner, chunks, nSrc, nDst, dst, src, outStart, padStart](itk::SizeValueType item)
      {
        const itk::SizeValueType       line = item / chunks;
        const itk::SizeValueType       first = (item % chunks) * chunkLength;
        const itk::SizeValueType       last = std::min(inner, first + chunkLength);
        const ValueType *              in = src + line * nSrc * inner;
        ValueType *                    out = dst + line * nDst * inner;
        std::vector<const ValueType *> taps(static_cast<size_t>(2 * r + 1));
        for (itk::SizeValueType i = 0; i < nDst; ++i)
        {
          for (long t = 0; t <= 2 * r; ++t)
          {
            // The source starts at the padded region, hence padStart. With a buffer of 0..20, an
            // output starting at 10 and radius 3, padStart is 7, so the first tap of the first
            // output position reads index 7 at j = 0.
            const long j = clampToBuffer(a, outStart + static_cast<long>(i) + t - r) - padStart;
            taps[static_cast<size_t>(t)] = in + static_cast<itk::SizeValueType>(j) * inner;
          }
          // The pointers refer to whole lines and the chunk is passed as the range [first, last),
          // so work items sharing a line write separate parts of it.
          vector_blur_detail::WeightedLineSum(out + i * inner, taps.data(), h, taps.size(), first, last);
        }
      },
      progress.GetProcessObject());
  }
}

template<typename TInputImage, typename TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Radius: " << m_Radius << std::endl;
  os << indent << "Variance: " << m_Variance << std::endl;
  os << indent << "SeparableKernel: " << (m_SeparableKernel ? "On" : "Off") << std::endl;
}

#endif
