#ifndef quellix_importer_TissueMapImporter_h
#define quellix_importer_TissueMapImporter_h

#include "dataset/Vec3.h"

#include "itkObject.h"
#include "itkObjectFactory.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

/** \class TissueMapImporter
 * \brief Turns a user's tissue probability maps (and optionally a T1, a T2, a tensor
 * fit and a vessel map) into a complete healthy-brain data set that the simulator
 * runs as it is.
 *
 * The maps are aligned with the axes (SourceGridAlignment), optionally resampled,
 * and stored as 0..255. Without a CSF map, CSF fills the intracranial volume left
 * by gray and white matter (IntracranialVolume). Labels: 1 white, 2 gray, 3 CSF by
 * the largest probability (ties to the earlier class) where the three add up to at
 * least 0.5, 0 elsewhere, and 4 on the falx (MidSagittalPlane). Tensors come from
 * the fit, rotated into the written axes, or are synthesized from the maps
 * (MapTensorSynthesizer); vessels likewise (MapVesselSynthesizer). Textures are
 * synthesized as the phantom's, those of white matter, gray matter, CSF and the
 * background carrying a real T1 or T2 when given (RealImageTextures). The mesh and
 * the tumour seed are made as the phantom's.
 *
 * Everything is written into a hidden folder beside the directory and moved into
 * place once complete; on any failure the folder is removed, so a directory that
 * exists is complete. The same inputs and settings give byte-identical files,
 * whatever the number of threads.
 */
class TissueMapImporter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(TissueMapImporter);

  using Self = TissueMapImporter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using ProgressCallback = std::function<void(const std::string &)>;
  /** For each component of the tensor file, its place in xx, xy, xz, yy, yz, zz. */
  using TensorOrder = std::array<unsigned, 6>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(TissueMapImporter, itk::Object);
  // clang-format on

  itkSetStringMacro(GrayMatterFileName);
  itkGetStringMacro(GrayMatterFileName);
  itkSetStringMacro(WhiteMatterFileName);
  itkGetStringMacro(WhiteMatterFileName);
  /** Optional maps and images; empty when not given. */
  itkSetStringMacro(CsfFileName);
  itkGetStringMacro(CsfFileName);
  itkSetStringMacro(T1FileName);
  itkGetStringMacro(T1FileName);
  itkSetStringMacro(T2FileName);
  itkGetStringMacro(T2FileName);
  itkSetStringMacro(TensorFileName);
  itkGetStringMacro(TensorFileName);
  itkSetStringMacro(VesselFileName);
  itkGetStringMacro(VesselFileName);
  void                SetTensorOrder(const TensorOrder & order) { m_TensorOrder = order; }
  const TensorOrder & GetTensorOrder() const { return m_TensorOrder; }
  /** Isotropic spacing to resample onto, mm; 0 keeps the maps' grid. */
  itkSetMacro(Spacing, double);
  itkGetConstMacro(Spacing, double);
  itkSetMacro(Seed, uint32_t);
  itkGetConstMacro(Seed, uint32_t);
  /** Tumour seed centre in the input image's physical space: world (RAS)
   * millimetres for NIfTI input, the file's own (LPS) millimetres otherwise. */
  void SetTumourCentre(const Vec3 & centre)
  {
    m_TumourCentre = centre;
    m_UseTumourCentre = true;
    this->Modified();
  }
  /** Radius of the seed, mm; unset, the profile's (10 mm, 15 mm for glioblastoma). */
  void SetTumourRadius(double radius)
  {
    m_TumourRadius = radius;
    m_TumourRadiusGiven = true;
    this->Modified();
  }
  itkGetConstMacro(TumourRadius, double);
  itkSetStringMacro(OutputDirectory);
  itkGetStringMacro(OutputDirectory);
  /** Parameter profile of the written params.xml ("spec", "visible" or
   * "glioblastoma", which also asks for a lobulated seed). */
  itkSetStringMacro(Profile);
  itkGetStringMacro(Profile);

  void SetProgressCallback(const ProgressCallback & callback) { m_Progress = callback; }

  /** Writes the data set; raises the toolkit's exception naming the file or value at
   * fault, leaving nothing behind. */
  void Update();

  /** Centre of the tumour seed of the last Update, in the data set's (LPS) space, mm. */
  const Vec3 & GetSeedCentre() const { return m_SeedCentre; }

  /** Parses "xx,xy,xz,yy,yz,zz" or any order of these six names (yx, zx and zy
   * stand for xy, xz and yz); false for anything else. */
  static bool ParseTensorOrder(const std::string & text, TensorOrder & order);

  /** The data set name for a directory: its base name when that is a valid name
   * (letters, digits, '.', '_' and '-', not "." or ".."), else "case". */
  static std::string DatasetNameFor(const std::string & directory);

protected:
  TissueMapImporter() = default;
  ~TissueMapImporter() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  void Import(const std::string & folder, const std::string & root, const std::string & name);
  void Report(const std::string & text) const;

  std::string      m_GrayMatterFileName;
  std::string      m_WhiteMatterFileName;
  std::string      m_CsfFileName;
  std::string      m_T1FileName;
  std::string      m_T2FileName;
  std::string      m_TensorFileName;
  std::string      m_VesselFileName;
  TensorOrder      m_TensorOrder { { 0, 1, 2, 3, 4, 5 } };
  double           m_Spacing { 0.0 };
  uint32_t         m_Seed { 1 };
  Vec3             m_TumourCentre;
  bool             m_UseTumourCentre { false };
  double           m_TumourRadius { 10.0 };
  bool             m_TumourRadiusGiven { false };
  std::string      m_OutputDirectory;
  std::string      m_Profile { "spec" };
  ProgressCallback m_Progress;
  Vec3             m_SeedCentre;
};

#endif
