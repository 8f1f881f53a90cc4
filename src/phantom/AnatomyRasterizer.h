#ifndef quellix_phantom_AnatomyRasterizer_h
#define quellix_phantom_AnatomyRasterizer_h

#include "phantom/BrainAnatomyModel.h"
#include "phantom/DiffusionTensorModel.h"
#include "dataset/PhantomGrid.h"

#include "itkImage.h"

#include <vector>

/** \class AnatomyRasterizer
 * \brief Samples the anatomy at every voxel centre of the grid: tissue
 * probabilities, labels, the distance to the inner skull surface and the
 * diffusion tensors in the stacked layout.
 *
 * Probabilities are stored as 0..255 and rounded by largest remainder, so that the
 * three classes of every intracranial voxel add up to exactly 255 (and are 0
 * outside). The label is the most probable class (ties go to white, then gray),
 * 0 outside the intracranial volume and 4 on the falx. Tensors are built from the
 * stored probabilities, so they mix exactly the tissue the simulator will read.
 * The stacked tensor image is nx x ny x 6nz: component c of voxel (x, y, z) at
 * (x, y, c nz + z), components Dxx, Dxy, Dxz, Dyy, Dyz, Dzz.
 *
 * Slices are sampled in parallel through the toolkit's multi-threader; every voxel
 * is computed on its own, so the result does not depend on the thread count.
 */
class AnatomyRasterizer
{
public:
  using ByteImage = itk::Image<unsigned char, 3>;
  using FloatImage = itk::Image<float, 3>;

  AnatomyRasterizer(const PhantomGrid & grid, const BrainAnatomyModel & anatomy, const DiffusionTensorModel & tensors);

  void Run();

  ByteImage::Pointer  GetLabels() const { return m_Labels; }
  ByteImage::Pointer  GetWhite() const { return m_White; }
  ByteImage::Pointer  GetGray() const { return m_Gray; }
  ByteImage::Pointer  GetCsf() const { return m_Csf; }
  FloatImage::Pointer GetIntracranialDistance() const { return m_IntracranialDistance; }
  FloatImage::Pointer GetStackedTensors() const { return m_StackedTensors; }

  /** Rounds three fractions summing to one into bytes summing to 255. */
  static void QuantizeFractions(const double fractions[3], unsigned char bytes[3]);
  /** The most probable class as a label 1..3; ties go to the earlier class. */
  static unsigned char MostProbableLabel(const unsigned char bytes[3]);

private:
  void RasterizeSlice(unsigned z);
  /** Adds the background and the CSF connected to it to the outside voxels. */
  void FindOutside();
  /** Squared distance, in voxels, of every voxel centre to the nearest outside voxel. */
  void ComputeOutsideDistance();
  void CoverWhiteMatterSlice(unsigned z);

  PhantomGrid                  m_Grid;
  const BrainAnatomyModel &    m_Anatomy;
  const DiffusionTensorModel & m_Tensors;
  ByteImage::Pointer           m_Labels;
  ByteImage::Pointer           m_White;
  ByteImage::Pointer           m_Gray;
  ByteImage::Pointer           m_Csf;
  FloatImage::Pointer          m_IntracranialDistance;
  FloatImage::Pointer          m_StackedTensors;
  std::vector<unsigned char>   m_Outside;         // background, or CSF outside the ventricles
  std::vector<float>           m_RibbonThickness; // mm, per voxel
  std::vector<float>           m_OutsideDistance; // squared, in voxels
};

#endif
