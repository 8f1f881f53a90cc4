#ifndef quellix_importer_RealImageTextures_h
#define quellix_importer_RealImageTextures_h

#include "dataset/TissueTextureSynthesizer.h"

#include "itkImage.h"

/** \class RealImageTextures
 * \brief Tissue textures that carry the intensity variation of a real T1- or
 * T2-weighted image of the brain, on the scale of the synthesized ones.
 *
 * The texture of white matter, gray matter or CSF is the class's synthesized mean
 * intensity times the real image relative to its mean over the class (the voxels
 * labelled with it): inside the class the real variation itself, elsewhere the
 * class's local mean intensity around the voxel (a Gaussian-weighted mean over the
 * class voxels within a few millimetres, LocalScale), so that tissue moved by the
 * simulation keeps the variation of its surroundings; far from the class the ratio
 * is 1. Ratios are kept within 0.5..1.5. The background is the real image outside
 * the intracranial volume, scaled so that the class that is brightest in the
 * contrast (white matter in T1, CSF in T2) reaches BrightLevel, as it does in the
 * simulator's images after their rescaling to 0..4095.
 */
class RealImageTextures
{
public:
  using FloatImage = itk::Image<float, 3>;
  using ByteImage = itk::Image<unsigned char, 3>;
  using Tissue = TissueTextureSynthesizer::Tissue;

  static constexpr double LocalScale = 3.0; // mm
  static constexpr double BrightLevel = 3500.0;

  /** A real image on the labels' grid; t2 tells the contrast. */
  RealImageTextures(const FloatImage * image, const ByteImage * labels, bool t2);

  /** Replaces the texture of white matter, gray matter or CSF; other tissues keep
   * theirs. */
  void Apply(Tissue tissue, FloatImage::Pointer & texture) const;

  /** Replaces the background outside the intracranial volume. */
  void ApplyBackground(FloatImage::Pointer & background) const;

private:
  FloatImage::ConstPointer m_Image;
  ByteImage::ConstPointer  m_Labels;
  bool                     m_T2;
  double                   m_Mean[3] { 0.0, 0.0, 0.0 };
};

#endif
