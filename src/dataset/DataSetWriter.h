#ifndef quellix_dataset_DataSetWriter_h
#define quellix_dataset_DataSetWriter_h

#include "dataset/TissueTextureSynthesizer.h"
#include "xmlio/DuzidIdeulationParameters.h"

#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactory.h"

#include <functional>
#include <string>
#include <vector>

/** \class DataSetWriter
 * \brief Writes the files of a healthy-brain data set in the layout the simulator
 * reads: the images (MetaImage, compressed), the "textures" folder and a
 * "params.xml" that runs the simulator on the data set.
 *
 * The folder written into may differ from the data set's final place (its root),
 * which is what the parameter file names: a data set can be assembled in a
 * temporary folder and moved into place once complete. Images are written on the
 * toolkit's threads, one file per worker; the bytes of a file do not depend on which
 * worker writes it.
 */
class DataSetWriter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DataSetWriter);

  using Self = DataSetWriter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;
  using FloatImage = itk::Image<float, 3>;
  using ByteImage = itk::Image<unsigned char, 3>;
  /** Replaces a synthesized T1 and T2 texture of a tissue before it is written. */
  using TextureEditor =
    std::function<void(TissueTextureSynthesizer::Tissue, FloatImage::Pointer &, FloatImage::Pointer &)>;

  // clang-format off
  itkNewMacro(Self)
  itkTypeMacro(DataSetWriter, itk::Object);
  // clang-format on

  /** One image file to write: its path and the action that writes it. */
  struct Job
  {
    std::string           fileName;
    std::function<void()> write;
  };

  /** The folder that receives the files. */
  itkSetStringMacro(Folder);
  itkGetStringMacro(Folder);
  /** Where the data set will live; the parameter file names it (default: the folder). */
  itkSetStringMacro(Root);
  std::string GetRoot() const;

  /** Creates the folder and its "textures" folder. */
  void CreateFolders() const;

  /** Writes "params.xml": input directory the root, output directory root/output,
   * tumour seed root/tumor_seed.mha; other settings from the given record. */
  void WriteParameterFile(const std::string & datasetName, DuzidIdeulationParameters * parameters) const;

  /** A job that writes an image under the folder (name relative to it). */
  template<typename TImage>
  Job MakeJob(const TImage * image, const std::string & name) const;

  /** Runs the jobs; raises the toolkit's exception for the first file (in the given
   * order) that failed. */
  void Write(const std::vector<Job> & jobs) const;

  /** Synthesizes and writes every texture: tissues 1..5 for T1 and T2, the enhancing
   * tissue for Gad, and the backgrounds from the signed distance to the inner skull
   * surface and the labels. The editor, when given, may replace each pair first; it
   * sees the backgrounds as the tissue NumberOfTissues. */
  void WriteTextures(const TissueTextureSynthesizer & textures,
                     const FloatImage *               intracranialDistance,
                     const ByteImage *                labels,
                     const TextureEditor &            editor = TextureEditor()) const;

protected:
  DataSetWriter() = default;
  ~DataSetWriter() override = default;
  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  std::string Path(const std::string & name) const;

  std::string m_Folder;
  std::string m_Root;
};

#include "dataset/DataSetWriter.hxx"

#endif
