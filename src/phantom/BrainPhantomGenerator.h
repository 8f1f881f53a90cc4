#ifndef quellix_phantom_BrainPhantomGenerator_h
#define quellix_phantom_BrainPhantomGenerator_h

#include "dataset/PhantomGrid.h"
#include "dataset/Vec3.h"

#include "itkObject.h"
#include "itkObjectFactory.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/** \class BrainPhantomGenerator
 * \brief Writes a complete synthetic healthy-brain data set, a tumour seed and a
 * parameter file that runs the simulator on them.
 *
 * The directory receives "mesh.vtk", "labels.mha", "p_white.mha", "p_gray.mha",
 * "p_csf.mha", "p_vessel.mha", "dti.mha" (stacked tensors), the "textures" folder
 * ("t1_1.mha" .. "t1_5.mha", "t2_1.mha" .. "t2_5.mha", "gad_6.mha", "t1_bg.mha",
 * "t2_bg.mha"), "tumor_seed.mha" and "params.xml". All images share the preset's
 * grid; probabilities and labels are unsigned char, textures float. The mesh has a
 * node every 4 voxels. The same preset and seed give byte-identical files, whatever
 * the number of threads.
 */
class BrainPhantomGenerator : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(BrainPhantomGenerator);

  using Self = BrainPhantomGenerator;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using ProgressCallback = std::function<void(const std::string &)>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(BrainPhantomGenerator, itk::Object);
  // clang-format on

  /** Directory to create and fill. */
  itkSetStringMacro(OutputDirectory);
  itkGetStringMacro(OutputDirectory);
  /** Replace the contents of an output directory that is not empty (default: refuse it). */
  itkSetMacro(Force, bool);
  itkGetConstMacro(Force, bool);
  /** "small" or "standard". */
  itkSetStringMacro(Preset);
  itkGetStringMacro(Preset);
  itkSetMacro(Seed, uint32_t);
  itkGetConstMacro(Seed, uint32_t);
  /** Parameter profile of the params.xml written ("spec" or "visible"). */
  itkSetStringMacro(Profile);
  itkGetStringMacro(Profile);

  /** Receives one line of progress per step (without a line break). */
  void SetProgressCallback(const ProgressCallback & callback) { m_Progress = callback; }

  /** Generates and writes the data set; raises the toolkit's exception naming the
   * file or value at fault. */
  void Update();

  /** Centre of the tumour seed of the last Update, mm. */
  const Vec3 & GetSeedCentre() const { return m_SeedCentre; }

protected:
  BrainPhantomGenerator() = default;
  ~BrainPhantomGenerator() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  void Report(const std::string & text) const;

  std::string      m_OutputDirectory;
  bool             m_Force { false };
  std::string      m_Preset { "standard" };
  uint32_t         m_Seed { 1 };
  std::string      m_Profile { "spec" };
  ProgressCallback m_Progress;
  Vec3             m_SeedCentre;
};

#endif
