#ifndef quellix_simulation_ImageWarping_h
#define quellix_simulation_ImageWarping_h

#include <itkImage.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMath.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkVector.h>
#include <itkMultiThreaderBase.h>
#include <itkWarpImageFilter.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

using DisplacementFieldType = itk::Image<itk::Vector<float, 3>, 3>;

/** Resamples an image into the deformed anatomy, J(y) = I(y + d(y)), with the
 * toolkit's warp filter: edge padding 0, the image's own spacing, origin and
 * direction. Labels use nearest-neighbour interpolation, continuous maps
 * linear. The warps below give its result bit for bit. */
template <class TImage, template <class, class> class TInterpolator>
typename TImage::Pointer
WarpImage(const TImage * image, const DisplacementFieldType * field)
{
  using WarpType = itk::WarpImageFilter<TImage, TImage, DisplacementFieldType>;
  auto warp = WarpType::New();
  warp->SetInput(image);
  warp->SetInterpolator(TInterpolator<TImage, double>::New());
  warp->SetEdgePaddingValue(0);
  warp->SetOutputSpacing(image->GetSpacing());
  warp->SetOutputOrigin(image->GetOrigin());
  warp->SetOutputDirection(image->GetDirection());
  warp->SetDisplacementField(field);
  warp->Update();
  typename TImage::Pointer output = warp->GetOutput();
  output->DisconnectPipeline();
  return output;
}

namespace ImageWarpingDetail
{
/** True when the image is held whole and lies on the grid of the reference
 * (region, spacing, origin and direction equal). */
inline bool
OnGridOf(const itk::ImageBase<3> * reference, const itk::ImageBase<3> * other)
{
  return other->GetLargestPossibleRegion() == reference->GetLargestPossibleRegion() &&
         other->GetBufferedRegion() == reference->GetLargestPossibleRegion() &&
         reference->GetBufferedRegion() == reference->GetLargestPossibleRegion() &&
         other->GetSpacing() == reference->GetSpacing() && other->GetOrigin() == reference->GetOrigin() &&
         other->GetDirection() == reference->GetDirection();
}

/** New images with the information and region of the given ones. */
template <class TImage>
std::vector<typename TImage::Pointer>
NewImagesLike(const std::vector<const TImage *> & images)
{
  std::vector<typename TImage::Pointer> outputs;
  for (const TImage * image : images)
  {
    auto output = TImage::New();
    output->CopyInformation(image);
    output->SetRegions(image->GetLargestPossibleRegion());
    output->Allocate();
    outputs.push_back(output);
  }
  return outputs;
}

/** Reads the two matrices an image's transforms apply (held by the image
 * base, computed once from spacing and direction) without computing them
 * again: member pointers formed through a derived class. */
struct GridMatrices : itk::ImageBase<3>
{
  static constexpr auto IndexToPoint = &GridMatrices::m_IndexToPhysicalPoint;
  static constexpr auto PointToIndex = &GridMatrices::m_PhysicalPointToIndex;
};

/** The two affine maps of an image's grid, as its own transforms apply them:
 * index to point, p_i = ((o_i + A_i0 x) + A_i1 y) + A_i2 z, and point to
 * continuous index, c_r = ((0 + P_r0 q_0) + P_r1 q_1) + P_r2 q_2 with
 * q = p - o; the row loops below repeat those operations in that order. */
struct GridMaps
{
  double Origin[3];
  double A[3][3];
  double P[3][3];

  explicit GridMaps(const itk::ImageBase<3> * image)
  {
    const auto & indexToPoint = image->*GridMatrices::IndexToPoint;
    const auto & pointToIndex = image->*GridMatrices::PointToIndex;
    for (unsigned i = 0; i < 3; ++i)
    {
      Origin[i] = image->GetOrigin()[i];
      for (unsigned j = 0; j < 3; ++j)
      {
        A[i][j] = indexToPoint[i][j];
        P[i][j] = pointToIndex[i][j];
      }
    }
  }
};

/** Visits every voxel of the reference's grid on the toolkit's threads, a
 * row at a time, with the continuous indices of the warped points y + d(y)
 * (d(offset, j) gives the displacement's components) and whether each lies
 * inside the buffer: a half voxel beyond the outer voxel centres at most, a
 * NaN outside, the test the toolkit's interpolators make. The points and
 * indices are those the image's transforms give, in double precision. */
template <class TDisplacement, class TVisit>
void
VisitWarpedRows(const itk::ImageBase<3> * reference, const TDisplacement & d, const TVisit & visit)
{
  const GridMaps maps(reference);
  const auto     region = reference->GetLargestPossibleRegion();
  const auto     size = region.GetSize();
  const auto     start = region.GetIndex();
  double         lowest[3], beyond[3];
  for (unsigned j = 0; j < 3; ++j)
  {
    lowest[j] = static_cast<double>(start[j] - 0.5);
    beyond[j] = static_cast<double>(start[j] + static_cast<itk::IndexValueType>(size[j]) - 1 + 0.5);
  }
  itk::MultiThreaderBase::New()->ParallelizeImageRegion<3>(
    region,
    [&](const itk::ImageRegion<3> & piece) {
      const auto                from = piece.GetIndex();
      const std::size_t         nx = piece.GetSize(0);
      std::vector<double>       buffer(3 * nx);
      std::vector<unsigned char> inside(nx);
      double * const            c0 = buffer.data();
      double * const            c1 = c0 + nx;
      double * const            c2 = c1 + nx;
      const double(&A)[3][3] = maps.A;
      const double(&P)[3][3] = maps.P;
      const double(&o)[3] = maps.Origin;
      for (itk::IndexValueType z = from[2]; z < from[2] + static_cast<itk::IndexValueType>(piece.GetSize(2)); ++z)
      {
        for (itk::IndexValueType y = from[1]; y < from[1] + static_cast<itk::IndexValueType>(piece.GetSize(1)); ++y)
        {
          const std::size_t first =
            ((static_cast<std::size_t>(z - start[2]) * size[1] + static_cast<std::size_t>(y - start[1])) * size[0]) +
            static_cast<std::size_t>(from[0] - start[0]);
          const double yd = static_cast<double>(y), zd = static_cast<double>(z);
          const double a01 = A[0][1] * yd, a02 = A[0][2] * zd;
          const double a11 = A[1][1] * yd, a12 = A[1][2] * zd;
          const double a21 = A[2][1] * yd, a22 = A[2][2] * zd;
          for (std::size_t i = 0; i < nx; ++i)
          {
            const double x = static_cast<double>(from[0] + static_cast<itk::IndexValueType>(i));
            const std::size_t offset = first + i;
            const double p0 = ((o[0] + A[0][0] * x) + a01) + a02 + static_cast<double>(d(offset, 0));
            const double p1 = ((o[1] + A[1][0] * x) + a11) + a12 + static_cast<double>(d(offset, 1));
            const double p2 = ((o[2] + A[2][0] * x) + a21) + a22 + static_cast<double>(d(offset, 2));
            const double q0 = p0 - o[0], q1 = p1 - o[1], q2 = p2 - o[2];
            double       s0 = 0.0, s1 = 0.0, s2 = 0.0;
            s0 += P[0][0] * q0;
            s0 += P[0][1] * q1;
            s0 += P[0][2] * q2;
            s1 += P[1][0] * q0;
            s1 += P[1][1] * q1;
            s1 += P[1][2] * q2;
            s2 += P[2][0] * q0;
            s2 += P[2][1] * q1;
            s2 += P[2][2] * q2;
            c0[i] = s0;
            c1[i] = s1;
            c2[i] = s2;
            inside[i] = (s0 >= lowest[0]) & (s0 < beyond[0]) & (s1 >= lowest[1]) & (s1 < beyond[1]) &
                        (s2 >= lowest[2]) & (s2 < beyond[2]);
          }
          visit(first, nx, c0, c1, c2, inside.data());
        }
      }
    },
    nullptr);
}

/** The displacement of a field's voxel, component by component. */
inline auto
FieldOf(const DisplacementFieldType * field)
{
  const itk::Vector<float, 3> * const vectors = field->GetBufferPointer();
  return [vectors](std::size_t offset, unsigned j) { return vectors[offset][j]; };
}

/** The linear warp of images on one grid, with the field on that grid too:
 * per voxel the warped index, its base voxel, the distances and the axes it
 * interpolates along are found once, and each image is interpolated with the
 * toolkit's linear interpolation of that case. An axis takes part where the
 * distance is above 0 and the next voxel lies in the buffer; the result is
 * then interpolated along x, then y, then z, each step v0 + (v1 - v0) d in
 * double precision, as the toolkit's interpolator computes it case by case. */
template <class TImage, class TDisplacement>
std::vector<typename TImage::Pointer>
WarpLinearOnGrid(const std::vector<const TImage *> & images, const TDisplacement & displacement)
{
  using PixelType = typename TImage::PixelType;
  std::vector<typename TImage::Pointer> outputs = NewImagesLike(images);
  const std::size_t                     count = images.size();
  std::vector<const PixelType *>        in;
  std::vector<PixelType *>              out;
  for (std::size_t k = 0; k < count; ++k)
  {
    in.push_back(images[k]->GetBufferPointer());
    out.push_back(outputs[k]->GetBufferPointer());
  }
  const TImage *    reference = images[0];
  const auto        region = reference->GetLargestPossibleRegion();
  const auto        start = region.GetIndex();
  itk::IndexValueType last[3];
  std::ptrdiff_t      stride[3];
  for (unsigned j = 0; j < 3; ++j)
  {
    last[j] = start[j] + static_cast<itk::IndexValueType>(region.GetSize(j)) - 1;
  }
  stride[0] = 1;
  stride[1] = static_cast<std::ptrdiff_t>(region.GetSize(0));
  stride[2] = stride[1] * static_cast<std::ptrdiff_t>(region.GetSize(1));
  VisitWarpedRows(reference, displacement, [&](std::size_t first, std::size_t n, const double * c0, const double * c1,
                                                const double * c2, const unsigned char * inside) {
    for (std::size_t i = 0; i < n; ++i)
    {
      const std::size_t offset = first + i;
      if (!inside[i])
      {
        for (std::size_t k = 0; k < count; ++k)
        {
          out[k][offset] = PixelType(0);
        }
        continue;
      }
      const double   index[3] = { c0[i], c1[i], c2[i] };
      double         d[3];
      unsigned       axes = 0;
      std::ptrdiff_t base = 0;
      std::ptrdiff_t step[3];
      for (unsigned j = 0; j < 3; ++j)
      {
        itk::IndexValueType b = itk::Math::Floor<itk::IndexValueType>(index[j]);
        if (b < start[j])
        {
          b = start[j];
        }
        d[j] = index[j] - static_cast<double>(b);
        base += (b - start[j]) * stride[j];
        const bool along = !(d[j] <= 0.) && b + 1 <= last[j];
        axes |= along ? 1U << j : 0U;
        step[j] = along ? stride[j] : 0;
      }
      const std::ptrdiff_t o000 = base, o100 = base + step[0], o010 = base + step[1], o001 = base + step[2];
      const std::ptrdiff_t o110 = o100 + step[1], o101 = o100 + step[2], o011 = o010 + step[2], o111 = o110 + step[2];
      const auto           lerp = [](double a, double b, double t) { return a + (b - a) * t; };
      for (std::size_t k = 0; k < count; ++k)
      {
        const PixelType * v = in[k];
        const auto        at = [v](std::ptrdiff_t o) { return static_cast<double>(v[o]); };
        double            value;
        switch (axes)
        {
          case 0:
            value = at(o000);
            break;
          case 1:
            value = lerp(at(o000), at(o100), d[0]);
            break;
          case 2:
            value = lerp(at(o000), at(o010), d[1]);
            break;
          case 3:
            value = lerp(lerp(at(o000), at(o100), d[0]), lerp(at(o010), at(o110), d[0]), d[1]);
            break;
          case 4:
            value = lerp(at(o000), at(o001), d[2]);
            break;
          case 5:
            value = lerp(lerp(at(o000), at(o100), d[0]), lerp(at(o001), at(o101), d[0]), d[2]);
            break;
          case 6:
            value = lerp(lerp(at(o000), at(o010), d[1]), lerp(at(o001), at(o011), d[1]), d[2]);
            break;
          default:
            value = lerp(lerp(lerp(at(o000), at(o100), d[0]), lerp(at(o010), at(o110), d[0]), d[1]),
                         lerp(lerp(at(o001), at(o101), d[0]), lerp(at(o011), at(o111), d[0]), d[1]),
                         d[2]);
            break;
        }
        out[k][offset] = static_cast<PixelType>(value);
      }
    }
  });
  return outputs;
}
} // namespace ImageWarpingDetail

/** The nearest-neighbour warp of a label image. On the field's grid it runs on
 * flat buffers: the warped index rounded half up to the nearest voxel, as the
 * toolkit's interpolator rounds it; elsewhere the toolkit's warp filter. */
template <class TImage>
typename TImage::Pointer
WarpLabels(const TImage * labels, const DisplacementFieldType * field)
{
  if (!ImageWarpingDetail::OnGridOf(labels, field) || !ImageWarpingDetail::OnGridOf(labels, labels))
  {
    return WarpImage<TImage, itk::NearestNeighborInterpolateImageFunction>(labels, field);
  }
  using PixelType = typename TImage::PixelType;
  typename TImage::Pointer output = ImageWarpingDetail::NewImagesLike<TImage>({ labels })[0];
  const PixelType *        in = labels->GetBufferPointer();
  PixelType *              out = output->GetBufferPointer();
  const auto               region = labels->GetLargestPossibleRegion();
  const auto               start = region.GetIndex();
  const std::ptrdiff_t     sy = static_cast<std::ptrdiff_t>(region.GetSize(0));
  const std::ptrdiff_t     sz = sy * static_cast<std::ptrdiff_t>(region.GetSize(1));
  const itk::Vector<float, 3> * const vectors = field->GetBufferPointer();
  ImageWarpingDetail::VisitWarpedRows(
    labels,
    [vectors](std::size_t offset, unsigned j) { return vectors[offset][j]; },
    [&](std::size_t first, std::size_t n, const double * c0, const double * c1, const double * c2,
        const unsigned char * inside) {
      for (std::size_t i = 0; i < n; ++i)
      {
        if (!inside[i])
        {
          out[first + i] = PixelType(0);
          continue;
        }
        const std::ptrdiff_t x = itk::Math::Round<itk::IndexValueType>(c0[i]) - start[0];
        const std::ptrdiff_t y = itk::Math::Round<itk::IndexValueType>(c1[i]) - start[1];
        const std::ptrdiff_t z = itk::Math::Round<itk::IndexValueType>(c2[i]) - start[2];
        out[first + i] = static_cast<PixelType>(static_cast<double>(in[x + sy * y + sz * z]));
      }
    });
  return output;
}

/** The linear warp of one image: on the field's grid on flat buffers, with
 * the toolkit's interpolation arithmetic; elsewhere the toolkit's warp filter. */
template <class TImage>
typename TImage::Pointer
WarpLinear(const TImage * image, const DisplacementFieldType * field)
{
  if (!ImageWarpingDetail::OnGridOf(image, field) || !ImageWarpingDetail::OnGridOf(image, image))
  {
    return WarpImage<TImage, itk::LinearInterpolateImageFunction>(image, field);
  }
  return ImageWarpingDetail::WarpLinearOnGrid<TImage>({ image }, ImageWarpingDetail::FieldOf(field))[0];
}

/** The linear warp of an image by the voxel-wise sum of two fields, a + b
 * in single precision, as a warp by the summed field gives it, without that
 * field in memory; off the fields' grid the summed field is made and the
 * toolkit's warp filter used. */
template <class TImage>
typename TImage::Pointer
WarpLinearBySum(const TImage * image, const DisplacementFieldType * a, const DisplacementFieldType * b)
{
  if (!ImageWarpingDetail::OnGridOf(image, a) || !ImageWarpingDetail::OnGridOf(image, b) ||
      !ImageWarpingDetail::OnGridOf(image, image))
  {
    if (a->GetBufferedRegion() != b->GetBufferedRegion())
    {
      throw std::invalid_argument("WarpLinearBySum: the two fields are not held over the same region");
    }
    auto summed = DisplacementFieldType::New();
    summed->CopyInformation(a);
    summed->SetRegions(a->GetBufferedRegion());
    summed->Allocate();
    const std::size_t count = summed->GetPixelContainer()->Size();
    for (std::size_t i = 0; i < count; ++i)
    {
      summed->GetBufferPointer()[i] = a->GetBufferPointer()[i] + b->GetBufferPointer()[i];
    }
    return WarpImage<TImage, itk::LinearInterpolateImageFunction>(image, summed);
  }
  const itk::Vector<float, 3> * const va = a->GetBufferPointer();
  const itk::Vector<float, 3> * const vb = b->GetBufferPointer();
  return ImageWarpingDetail::WarpLinearOnGrid<TImage>(
    { image }, [va, vb](std::size_t offset, unsigned j) { return static_cast<float>(va[offset][j] + vb[offset][j]); })[0];
}

/** The linear warp of several images by one field in a single pass: per
 * voxel the mapped point, its continuous index and the interpolation case are
 * found once and every image is interpolated there. Each result is the
 * image the toolkit's warp filter gives, bit for bit. The shared pass needs
 * the images and the field on one grid (region, spacing, origin and direction
 * equal); otherwise the images are warped one by one. */
template <class TImage>
std::vector<typename TImage::Pointer>
WarpLinearTogether(const std::vector<const TImage *> & images, const DisplacementFieldType * field)
{
  if (images.empty())
  {
    return {};
  }
  bool shared = ImageWarpingDetail::OnGridOf(images[0], field);
  for (const TImage * image : images)
  {
    shared = shared && ImageWarpingDetail::OnGridOf(images[0], image);
  }
  if (!shared)
  {
    std::vector<typename TImage::Pointer> outputs;
    for (const TImage * image : images)
    {
      outputs.push_back(WarpLinear<TImage>(image, field));
    }
    return outputs;
  }
  return ImageWarpingDetail::WarpLinearOnGrid<TImage>(images, ImageWarpingDetail::FieldOf(field));
}

#endif
