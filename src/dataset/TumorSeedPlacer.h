#ifndef quellix_dataset_TumorSeedPlacer_h
#define quellix_dataset_TumorSeedPlacer_h

#include "dataset/TumorSeedShape.h"
#include "dataset/Vec3.h"

#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactory.h"

#include <cstdint>
#include <string>

/** \class TumorSeedPlacer
 * \brief Places the tumour seed: a ball in the deep white matter of one hemisphere,
 * clear of the ventricles, the deep nuclei and the cortex.
 *
 * Candidate centres lie on a lattice of 3 mm anchored at the physical origin; a
 * candidate is valid when every voxel within the radius plus the clearance (in
 * millimetres) is white matter (label 1) and the centre is off the midline (the
 * plane x = Midline). The hemisphere and then the centre among the valid candidates
 * of that hemisphere are drawn from the phantom's seeded stream, falling back to
 * the other hemisphere when one has no room. A centre given with SetCentre is taken
 * as it is, provided it lies in the brain (white or gray matter). The seed image is
 * 1 inside the ball and 0 elsewhere.
 *
 * When no lattice point leaves room for the whole ball in white matter (in a real
 * adult brain the thickest white matter lies about 11 mm from the nearest other
 * tissue), the placer falls back to the best fit: among the white-matter lattice
 * points off the midline, those deepest in white matter (distance to the nearest
 * other label, capped at the radius plus the clearance) and then farthest from
 * CSF and background score best, and the centre is drawn among those within
 * 1 mm of the best score of the drawn hemisphere; the ball may then reach gray
 * matter. Only a brain without white matter has no seed. GetPlacement says which
 * rule placed the centre.
 *
 * The outline is a ball or a lobulated mass (TumorSeedShape) with optional
 * satellite nodules, each kept where its centre lies in white or gray matter.
 */
class TumorSeedPlacer : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(TumorSeedPlacer);

  using Self = TumorSeedPlacer;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using LabelImageType = itk::Image<unsigned char, 3>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(TumorSeedPlacer, itk::Object);
  // clang-format on

  itkSetConstObjectMacro(LabelImage, LabelImageType);
  itkGetConstObjectMacro(LabelImage, LabelImageType);
  /** Radius of the seed ball, mm. */
  itkSetMacro(Radius, double);
  itkGetConstMacro(Radius, double);
  /** Extra white matter required around the ball, mm. */
  itkSetMacro(Clearance, double);
  itkGetConstMacro(Clearance, double);
  itkSetMacro(RandomSeed, uint32_t);
  itkGetConstMacro(RandomSeed, uint32_t);
  /** Left-right position of the mid-sagittal plane, mm. */
  itkSetMacro(Midline, double);
  itkGetConstMacro(Midline, double);
  /** Outline of the seed (default a ball) and number of satellite nodules (default 0). */
  void SetShape(TumorSeedShape::Kind shape)
  {
    m_Shape = shape;
    this->Modified();
  }
  TumorSeedShape::Kind GetShape() const { return m_Shape; }
  itkSetMacro(Nodules, unsigned);
  itkGetConstMacro(Nodules, unsigned);
  /** Uses this centre (mm) instead of drawing one. */
  void SetCentre(const Vec3 & centre)
  {
    m_GivenCentre = centre;
    m_UseGivenCentre = true;
    this->Modified();
  }

  /** Chooses the centre and builds the seed image; raises the toolkit's exception
   * when no hemisphere has room for the ball, or a given centre is outside the brain. */
  void Update();

  LabelImageType::Pointer GetOutput() const { return m_Output; }
  const Vec3 &            GetCentre() const { return m_Centre; }
  /** Number of valid candidate centres found by the last Update. */
  itkGetConstMacro(NumberOfCandidates, unsigned);
  /** How the last Update placed the centre, as a phrase for the user: "given",
   * "white matter" (the whole ball in white matter) or "best fit, D mm deep in
   * white matter". */
  const std::string & GetPlacement() const { return m_Placement; }
  /** Number of satellite nodules the last Update placed. */
  itkGetConstMacro(PlacedNodules, unsigned);
  /** Voxels of the written seed. */
  itkGetConstMacro(NumberOfSeedVoxels, std::size_t);

protected:
  TumorSeedPlacer() = default;
  ~TumorSeedPlacer() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  /** Draws a centre among the valid candidates. */
  Vec3 DrawCentre();
  /** The best-fit centre when no candidate holds the whole ball in white matter. */
  Vec3 BestFitCentre();
  /** Writes the lobulated outline and the nodules into the output. */
  void RasterizeShape();

  LabelImageType::ConstPointer m_LabelImage;
  double                       m_Radius { 10.0 };
  double                       m_Clearance { 2.0 };
  uint32_t                     m_RandomSeed { 1 };
  double                       m_Midline { 0.0 };
  Vec3                         m_GivenCentre;
  bool                         m_UseGivenCentre { false };
  LabelImageType::Pointer      m_Output;
  Vec3                         m_Centre;
  unsigned                     m_NumberOfCandidates { 0 };
  TumorSeedShape::Kind         m_Shape { TumorSeedShape::Ball };
  unsigned                     m_Nodules { 0 };
  unsigned                     m_PlacedNodules { 0 };
  std::string                  m_Placement;
  std::size_t                  m_NumberOfSeedVoxels { 0 };
};

#endif
