// RegistrationGroundTruth: composition and inversion of the run's fields,
// landmark placement, the landmark table and the NIfTI field writer.
#include "export/RegistrationGroundTruth.h"

#include "filters/InverseDisplacementFieldImageFilter.h"
#include "filters/SignedDistanceMapImageFilter.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkMacro.h>
#include <itkMultiThreaderBase.h>
#include <itkVectorLinearInterpolateImageFunction.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace
{
using FieldType = RegistrationGroundTruth::FieldType;
using LabelImageType = RegistrationGroundTruth::LabelImageType;
using InterpolatorType = itk::VectorLinearInterpolateImageFunction<FieldType, double>;

/** A field's displacement at a physical point: linear, 0 beyond the grid. */
itk::Vector<double, 3>
DisplacementAt(const InterpolatorType * interpolator, const itk::Point<double, 3> & point)
{
  itk::Vector<double, 3> d;
  d.Fill(0.0);
  // The buffer test has to come first, because Evaluate does no bounds check of its own. A point
  // outside keeps the zero vector set above.
  if (interpolator->IsInsideBuffer(point))
  {
    const auto value = interpolator->Evaluate(point);
    for (unsigned j = 0; j < 3; ++j)
    {
      d[j] = value[j];
    }
  }
  return d;
}

// Labels 0 and 5 (the tumour) both fall outside this range, so neither can carry a landmark.
bool
IsTissue(unsigned char label)
{
  return label >= 1 && label <= 4;
}

/** Picks about 'wanted' of the candidates (voxel indices in raster order): a
 * regular lattice of the largest step that still offers that many, then an even
 * thinning down to 'wanted'. */
std::vector<itk::Index<3>>
SpreadOver(const std::vector<itk::Index<3>> & candidates, unsigned wanted)
{
  // Also keeps the division by 'wanted' below from dividing by zero.
  if (candidates.empty() || wanted == 0)
  {
    return {};
  }
  // Keeps the indices at the middle of each lattice cell: step 4 keeps 2, 6, 10 and so on along
  // each axis. Step 1 tests 0 == 0 and so keeps every candidate.
  auto onLattice = [&](long step)
  {
    std::vector<itk::Index<3>> kept;
    for (const itk::Index<3> & index : candidates)
    {
      if (index[0] % step == step / 2 && index[1] % step == step / 2 && index[2] % step == step / 2)
      {
        kept.push_back(index);
      }
    }
    return kept;
  };
  // A lattice of step s keeps about one voxel in s cubed, so the cube root of candidates per
  // wanted point is the starting step. 64000 candidates for 40 points give 1600 each, a root of
  // 11.7 and a step of 11. With fewer candidates than wanted the root truncates to 0 and is raised
  // to 1.
  long step = std::max(1L, static_cast<long>(std::cbrt(static_cast<double>(candidates.size()) / wanted)));
  std::vector<itk::Index<3>> kept = onLattice(step);
  // The candidates fill an irregular shape, so the estimated lattice can catch too few of them;
  // the step shrinks until enough are caught. At step 1 all are kept, so a short result means
  // there were too few candidates to begin with.
  while (step > 1 && kept.size() < wanted)
  {
    kept = onLattice(--step);
  }
  if (kept.size() <= wanted)
  {
    return kept;
  }
  std::vector<itk::Index<3>> thinned;
  for (unsigned k = 0; k < wanted; ++k)
  {
    // Integer division spreads the picks over the whole list: 50 kept for 40 wanted takes
    // positions 0, 1, 2, 3, 5 and so on up to 48. As the list is longer than 'wanted', no position
    // repeats. The cast widens the product before it can overflow an unsigned.
    thinned.push_back(kept[(static_cast<std::size_t>(k) * kept.size()) / wanted]);
  }
  return thinned;
}
} // namespace

FieldType::Pointer
RegistrationGroundTruth::Compose(const FieldType * first, const FieldType * second)
{
  // The comparison is exact, so even a rounding difference in spacing or origin is refused.
  if (first->GetLargestPossibleRegion() != second->GetLargestPossibleRegion() ||
      first->GetSpacing() != second->GetSpacing() || first->GetOrigin() != second->GetOrigin())
  {
    itkGenericExceptionMacro(<< "The two displacement fields lie on different grids");
  }
  auto interpolator = InterpolatorType::New();
  interpolator->SetInputImage(first);
  auto total = FieldType::New();
  total->CopyInformation(second);
  total->SetRegions(second->GetLargestPossibleRegion());
  total->Allocate();
  // The threads share the interpolator for reading only, and each writes just the voxels of its
  // own piece, so no lock is needed.
  itk::MultiThreaderBase::New()->ParallelizeImageRegion<3>(
    second->GetLargestPossibleRegion(),
    [&](const itk::ImageRegion<3> & piece)
    {
      itk::ImageRegionConstIteratorWithIndex<FieldType> it(second, piece);
      for (; !it.IsAtEnd(); ++it)
      {
        PointType y;
        second->TransformIndexToPhysicalPoint(it.GetIndex(), y);
        const auto d2 = it.Get();
        for (unsigned j = 0; j < 3; ++j)
        {
          y[j] += d2[j];
        }
        // The first field is sampled at the point already moved by the second, not at the voxel
        // itself. Along one axis, with y = 10 and d2 = 2, d1 is read at 12; if it is 3 there, the
        // total is 5. Simply adding the two fields voxel by voxel would give a different result
        // wherever d1 varies.
        const auto           d1 = DisplacementAt(interpolator, y);
        FieldType::PixelType d;
        for (unsigned j = 0; j < 3; ++j)
        {
          d[j] = static_cast<float>(d2[j] + d1[j]);
        }
        total->SetPixel(it.GetIndex(), d);
      }
    },
    nullptr);
  return total;
}

FieldType::Pointer
RegistrationGroundTruth::Invert(const FieldType * field)
{
  auto inverse = InverseDisplacementFieldImageFilter::New();
  inverse->SetInput(field);
  inverse->SetNumberOfIterations(100);
  inverse->SetStopValue(0.001);
  inverse->Update();
  FieldType::Pointer output = inverse->GetOutput();
  // Detaches the image from the filter, which ends with this function, so the caller holds a plain
  // image that no later pipeline update can touch.
  output->DisconnectPipeline();
  return output;
}

// Scans the whole pixel buffer and gives 0 for an empty field.
double
RegistrationGroundTruth::LargestDisplacement(const FieldType * field)
{
  double            largest = 0.0;
  const auto *      buffer = field->GetBufferPointer();
  const std::size_t count = field->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    largest = std::max(largest, static_cast<double>(buffer[i].GetNorm()));
  }
  return largest;
}

double
RegistrationGroundTruth::InverseResidual(const FieldType *      field,
                                         const FieldType *      inverse,
                                         const LabelImageType * where)
{
  auto interpolator = InterpolatorType::New();
  interpolator->SetInputImage(field);
  double                                            largest = 0.0;
  itk::ImageRegionConstIteratorWithIndex<FieldType> it(inverse, inverse->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    // The mask is read with the inverse field's own index, so it must cover the same grid.
    if (where && where->GetPixel(it.GetIndex()) == 0)
    {
      continue;
    }
    PointType p;
    inverse->TransformIndexToPhysicalPoint(it.GetIndex(), p);
    const auto e = it.Get();
    for (unsigned j = 0; j < 3; ++j)
    {
      p[j] += e[j];
    }
    const auto d = DisplacementAt(interpolator, p);
    double     squared = 0.0;
    for (unsigned j = 0; j < 3; ++j)
    {
      // The starting point cancels out, leaving the length of e + d: e = -3 and d = 2.9 along one
      // axis leave 0.1 mm. Where the moved point leaves the field's grid, d counts as 0 and the
      // whole of e is residual.
      squared += (e[j] + d[j]) * (e[j] + d[j]);
    }
    largest = std::max(largest, std::sqrt(squared));
  }
  return largest;
}

// Sorts the qualifying voxels into far and near lists, thins each with SpreadOver and pairs every
// chosen voxel with its healthy position. The field must share the tumour labels' grid, since both
// are read with the same index.
std::vector<RegistrationGroundTruth::Landmark>
RegistrationGroundTruth::PlaceLandmarks(const FieldType *      total,
                                        const LabelImageType * tumourLabels,
                                        const LabelImageType * healthyLabels,
                                        unsigned               spread,
                                        unsigned               nearTumour)
{
  // Distance to the tumour (label 5) in mm; with no tumour every voxel is far.
  auto tumour = LabelImageType::New();
  tumour->CopyInformation(tumourLabels);
  tumour->SetRegions(tumourLabels->GetLargestPossibleRegion());
  tumour->Allocate();
  bool              anyTumour = false;
  const std::size_t count = tumour->GetPixelContainer()->Size();
  for (std::size_t i = 0; i < count; ++i)
  {
    const bool inside = tumourLabels->GetBufferPointer()[i] == 5;
    tumour->GetBufferPointer()[i] = inside ? 1 : 0;
    anyTumour = anyTumour || inside;
  }
  itk::Image<float, 3>::Pointer distance;
  // The distance map needs a tumour to measure from. Without one it is left null, every voxel goes
  // to the far list and no near landmarks are made.
  if (anyTumour)
  {
    auto map = SignedDistanceMapImageFilter::New();
    map->SetInput(tumour);
    map->Update();
    distance = map->GetOutput();
  }

  std::vector<itk::Index<3>>                             far;
  std::vector<itk::Index<3>>                             near;
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(tumourLabels, tumourLabels->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (!IsTissue(it.Get()))
    {
      continue;
    }
    PointType y;
    tumourLabels->TransformIndexToPhysicalPoint(it.GetIndex(), y);
    const auto d = total->GetPixel(it.GetIndex());
    for (unsigned j = 0; j < 3; ++j)
    {
      y[j] += d[j];
    }
    itk::Index<3> healthyVoxel;
    // The point must be inside the healthy grid before its label is read; the short circuit keeps
    // GetPixel from an index out of range. The label is that of the voxel containing the point.
    if (!healthyLabels->TransformPhysicalPointToIndex(y, healthyVoxel) ||
        !IsTissue(healthyLabels->GetPixel(healthyVoxel)))
    {
      continue;
    }
    // A voxel at exactly 10 mm counts as near. Each voxel enters one list only, so no landmark
    // appears in both sets.
    const float r = distance ? distance->GetPixel(it.GetIndex()) : 1e30f;
    (r > NearTumourDistance ? far : near).push_back(it.GetIndex());
  }

  std::vector<Landmark> landmarks;
  // The far set comes first and the numbering runs on: with 40 far landmarks, the near ones start
  // at id 41.
  for (int set = 0; set < 2; ++set)
  {
    for (const itk::Index<3> & voxel : SpreadOver(set == 0 ? far : near, set == 0 ? spread : nearTumour))
    {
      Landmark landmark;
      landmark.Id = static_cast<unsigned>(landmarks.size() + 1);
      landmark.NearTumour = set == 1;
      tumourLabels->TransformIndexToPhysicalPoint(voxel, landmark.Tumour);
      const auto d = total->GetPixel(voxel);
      for (unsigned j = 0; j < 3; ++j)
      {
        landmark.Healthy[j] = landmark.Tumour[j] + d[j];
      }
      // The healthy position generally falls between voxel centres, so its index keeps a fraction,
      // while the tumour index is whole.
      itk::ContinuousIndex<double, 3> healthyIndex;
      healthyLabels->TransformPhysicalPointToContinuousIndex(landmark.Healthy, healthyIndex);
      for (unsigned j = 0; j < 3; ++j)
      {
        landmark.TumourIndex[j] = static_cast<double>(voxel[j]);
        landmark.HealthyIndex[j] = healthyIndex[j];
      }
      landmarks.push_back(landmark);
    }
  }
  return landmarks;
}

std::string
RegistrationGroundTruth::LandmarksCSV(const std::vector<Landmark> & landmarks)
{
  std::ostringstream csv;
  csv << "id,near_tumour,healthy_i,healthy_j,healthy_k,tumour_i,tumour_j,tumour_k,"
         "healthy_x_ras,healthy_y_ras,healthy_z_ras,tumour_x_ras,tumour_y_ras,tumour_z_ras\n";
  // Fixed notation with four decimals keeps very small or large values out of exponent form.
  csv << std::fixed;
  for (const Landmark & landmark : landmarks)
  {
    // The values must follow the header's column order, healthy before tumour. An empty list gives
    // the header alone.
    csv << landmark.Id << ',' << (landmark.NearTumour ? 1 : 0) << std::setprecision(4);
    for (double v : landmark.HealthyIndex)
    {
      csv << ',' << v;
    }
    for (double v : landmark.TumourIndex)
    {
      csv << ',' << v;
    }
    csv << std::setprecision(4);
    // An LPS point (12.5, -30, 8) is written as -12.5000,30.0000,8.0000.
    for (double v : ToRAS(landmark.Healthy))
    {
      csv << ',' << v;
    }
    for (double v : ToRAS(landmark.Tumour))
    {
      csv << ',' << v;
    }
    csv << '\n';
  }
  return csv.str();
}

void
RegistrationGroundTruth::WriteField(const FieldType * field, const std::string & fileName)
{
  auto writer = itk::ImageFileWriter<FieldType>::New();
  writer->SetFileName(fileName);
  writer->SetInput(field);
  writer->UseCompressionOn();
  try
  {
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    itkGenericExceptionMacro(<< "Cannot write the displacement field " << fileName << ": " << e.GetDescription());
  }
  // The NIfTI library reports a file it cannot open, or a short write, on its
  // error stream only, and the toolkit's writer returns as if all went well:
  // the file is read back in full and compared.
  FieldType::Pointer back;
  try
  {
    auto reader = itk::ImageFileReader<FieldType>::New();
    reader->SetFileName(fileName);
    reader->Update();
    back = reader->GetOutput();
  }
  catch (const itk::ExceptionObject &)
  {
    // A file that cannot be read is treated like one with wrong contents, so both end in the
    // exception below.
    back = nullptr;
  }
  const std::size_t count = field->GetPixelContainer()->Size();
  // The size is checked before the values so that the comparison cannot run past the end of the
  // buffer read back. Values must match exactly; a NaN never equals itself, so a field holding one
  // is refused too.
  if (!back || back->GetLargestPossibleRegion().GetSize() != field->GetLargestPossibleRegion().GetSize() ||
      !std::equal(field->GetBufferPointer(), field->GetBufferPointer() + count, back->GetBufferPointer()))
  {
    itkGenericExceptionMacro(<< "Cannot write the displacement field " << fileName
                             << ": the file does not read back as written (disk full, quota or file-size limit?)");
  }
}
