#ifndef quellix_dataset_TissueTextureSynthesizer_h
#define quellix_dataset_TissueTextureSynthesizer_h

#include "dataset/PhantomGrid.h"

#include "itkImage.h"

#include <cstdint>
#include <memory>
#include <vector>

class SmoothNoiseField;

/** \class TissueTextureSynthesizer
 * \brief Intensity textures of each tissue class for T1- and T2-weighted images, and
 * the scalp, skull and air around the brain.
 *
 * A tissue texture covers the whole grid, because the simulator deforms the tissue
 * probabilities and then looks the texture up wherever the tissue has moved. Its
 * intensity varies smoothly by a few percent at three scales (about 20, 6 and
 * 2.5 mm), as myelination, iron and partial volume vary within a tissue; the coarse
 * and middle scales are drawn for each tissue and run opposite ways in T1 and T2, as
 * they do for myelin, the finest grain is common to all tissues. Class
 * intensities follow the usual contrasts: in T1 white > gray > tumour > edema > CSF,
 * in T2 CSF > edema > tumour > gray > white; the enhancing tissue of the
 * contrast-enhanced T1 set is brighter than everything else.
 *
 * The background holds, outside the intracranial volume: the inner and outer tables
 * of the skull (dark), the marrow of the diploe between them, the galea, the
 * subcutaneous fat (bright in both contrasts) and the skin, the muscles of the neck
 * below the skull base, and air (0). Inside the intracranial volume it is 0.
 */
class TissueTextureSynthesizer
{
public:
  using FloatImage = itk::Image<float, 3>;
  using ByteImage = itk::Image<unsigned char, 3>;

  /** Tissue classes in the order of the texture files (1-based numbers in names). */
  enum Tissue
  {
    White = 0,
    Gray,
    Csf,
    Edema,
    Tumour,
    Enhancement,
    NumberOfTissues
  };

  TissueTextureSynthesizer(const PhantomGrid & grid, uint32_t seed);
  ~TissueTextureSynthesizer();

  /** Mean T1 and T2 intensities of a tissue (T2 of the enhancing tissue is unused). */
  static double T1Intensity(Tissue tissue);
  static double T2Intensity(Tissue tissue);

  /** T1 and T2 textures of a tissue; t2 stays null for the enhancing tissue. */
  void Synthesize(Tissue tissue, FloatImage::Pointer & t1, FloatImage::Pointer & t2) const;

  /** Backgrounds from the signed distance to the inner skull surface and the labels
   * (label 0 is outside the intracranial volume). */
  void SynthesizeBackground(const FloatImage *    intracranialDistance,
                            const ByteImage *     labels,
                            FloatImage::Pointer & t1,
                            FloatImage::Pointer & t2) const;

private:
  PhantomGrid                       m_Grid;
  uint32_t                          m_Seed;
  std::vector<double>               m_Grain; // the finest scale, common to all tissues, per voxel
};

#endif
