// RegistrationGroundTruth: the dense correspondence between a run's healthy
// brain and its tumour-bearing brain (the composed displacement field and its
// inverse), corresponding landmarks, and the NIfTI displacement-field files
// that registration tools read.
#ifndef quellix_export_RegistrationGroundTruth_h
#define quellix_export_RegistrationGroundTruth_h

#include <itkImage.h>
#include <itkPoint.h>
#include <itkVector.h>

#include <array>
#include <string>
#include <vector>

/** \class RegistrationGroundTruth
 * \brief The correspondence a run computes between the healthy and the
 * tumour-bearing brain, in the forms registration methods are validated with.
 *
 * The run deforms the healthy anatomy twice, first by the tumour's mass effect
 * (field d1), then by the body forces of the infiltrated tissue (field d2). Both
 * fields pull back: the deformed image is J(y) = I(y + d(y)). Applied in that
 * order, J2(y) = J1(y + d2(y)) = I(y + d2(y) + d1(y + d2(y))), so the total
 * field from the healthy to the tumour-bearing brain, defined on the tumour
 * image's grid, is
 *   d(y) = d2(y) + d1(y + d2(y)),
 * d1 interpolated linearly (0 beyond the grid, where both fields vanish).
 * Resampling the healthy image at y + d(y) gives the tumour image; this is what
 * a displacement-field transform means to the toolkit and to the registration
 * tools built on it (the transform maps fixed-image points to moving-image
 * points). The inverse e, on the healthy image's grid, satisfies
 * x + e(x) + d(x + e(x)) = x, and resampling the tumour image at x + e(x) gives
 * the healthy one.
 *
 * Landmarks are voxel centres y of the tumour image in tissue present in both
 * images (brain, not tumour), paired with their healthy position y + d(y):
 * a lattice spread over the brain and a denser one near the tumour.
 *
 * Displacement vectors and positions are in the toolkit's physical frame (LPS:
 * x towards the patient's left, y posterior, z superior), the frame the toolkit
 * writes into NIfTI vector images unchanged; the landmark file gives RAS
 * millimetres as well (x and y negated), the NIfTI world of the images' affine.
 */
class RegistrationGroundTruth
{
public:
  using FieldType = itk::Image<itk::Vector<float, 3>, 3>;
  using LabelImageType = itk::Image<unsigned char, 3>;
  using PointType = itk::Point<double, 3>;

  /** The total pull-back field of 'first' followed by 'second' (same grid). */
  static FieldType::Pointer Compose(const FieldType * first, const FieldType * second);

  /** The inverse of a pull-back field, on the same grid, by the iterative
   * per-voxel search (100 iterations, stopping below 0.001 mm). */
  static FieldType::Pointer Invert(const FieldType * field);

  /** The largest displacement length of a field, in mm. */
  static double LargestDisplacement(const FieldType * field);

  /** The largest |y + e(y) + d(y + e(y)) - y| over the voxels of 'where' that
   * are not 0 (all voxels when null): how well 'inverse' undoes 'field', in mm. */
  static double InverseResidual(const FieldType *      field,
                                const FieldType *      inverse,
                                const LabelImageType * where = nullptr);

  struct Landmark
  {
    unsigned              Id { 0 };
    std::array<double, 3> HealthyIndex { { 0, 0, 0 } };
    std::array<double, 3> TumourIndex { { 0, 0, 0 } };
    PointType             Healthy;
    PointType             Tumour;
    /** Whether the landmark is one of the set near the tumour. */
    bool NearTumour { false };
  };

  /** Landmarks: about 'spread' points over the brain, and about 'nearTumour'
   * within NearTumourDistance mm of the tumour. A tumour voxel y qualifies when
   * its label in the tumour image is tissue (1..4) and the healthy label at
   * y + d(y) is tissue as well. Deterministic: the same inputs give the same
   * points. */
  static std::vector<Landmark> PlaceLandmarks(const FieldType *      total,
                                              const LabelImageType * tumourLabels,
                                              const LabelImageType * healthyLabels,
                                              unsigned               spread = 40,
                                              unsigned               nearTumour = 24);

  /** Distance to the tumour below which a landmark counts as near it, in mm. */
  static constexpr double NearTumourDistance = 10.0;

  /** The landmarks as CSV: a header line, then id, near_tumour, healthy and
   * tumour voxel indices (i, j, k), healthy and tumour RAS mm. */
  static std::string LandmarksCSV(const std::vector<Landmark> & landmarks);

  /** RAS millimetres of a point in the toolkit's LPS frame. */
  static std::array<double, 3> ToRAS(const PointType & point) { return { { -point[0], -point[1], point[2] } }; }

  /** Writes a field as a compressed NIfTI displacement field: vector intent,
   * shape x, y, z, 1, 3, float components in mm in the toolkit's LPS frame,
   * the grid's RAS affine. Raises the toolkit's exception naming the file. */
  static void WriteField(const FieldType * field, const std::string & fileName);
};

#endif
