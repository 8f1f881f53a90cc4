#include "phantom/BrainPhantomGenerator.h"
#include "xmlio/ParameterFile.h"
#include "xmlio/ParameterProfile.h"

#include "phantom/AnatomyRasterizer.h"
#include "phantom/BrainAnatomyModel.h"
#include "phantom/DiffusionTensorModel.h"
#include "phantom/LatticeTetrahedralMeshWriter.h"
#include "phantom/TissueTextureSynthesizer.h"
#include "phantom/TumorSeedPlacer.h"
#include "phantom/VesselTreeModel.h"

#include "itkImageFileWriter.h"
#include "itkMetaImageIO.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <sstream>

namespace fs = std::filesystem;

namespace
{
class Stopwatch
{
public:
  double Lap()
  {
    const auto   now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_Last).count();
    m_Last = now;
    return seconds;
  }

private:
  std::chrono::steady_clock::time_point m_Last { std::chrono::steady_clock::now() };
};

// A toolkit error text without its "ITK ERROR: Class(address): " prefix, on one line.
std::string
PlainMessage(std::string text)
{
  const auto cut = text.find("): ");
  if ((text.rfind("itk::ERROR: ", 0) == 0 || text.rfind("ITK ERROR: ", 0) == 0) && cut != std::string::npos)
  {
    text = text.substr(cut + 3);
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string
Seconds(double s)
{
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << s << " s";
  return text.str();
}
} // namespace

template<typename TImage>
BrainPhantomGenerator::WriteJob
BrainPhantomGenerator::MakeWriteJob(const TImage * image, const std::string & fileName)
{
  typename TImage::ConstPointer keep = image;
  return WriteJob { fileName,
                    [keep, fileName]()
                    {
                      auto writer = itk::ImageFileWriter<TImage>::New();
                      writer->SetImageIO(itk::MetaImageIO::New());
                      writer->SetFileName(fileName);
                      writer->SetInput(keep);
                      writer->SetUseCompression(true);
                      // The fastest zlib level: the files are large and written once.
                      writer->SetCompressionLevel(1);
                      writer->Update();
                    } };
}

void
BrainPhantomGenerator::WriteFiles(const std::vector<WriteJob> & jobs) const
{
  // Each file is compressed and written by one worker; the bytes of a file do not
  // depend on which worker writes it or when.
  std::vector<std::string> failures(jobs.size());
  auto                     threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    jobs.size(),
    [&](itk::SizeValueType i)
    {
      try
      {
        jobs[i].write();
      }
      catch (const itk::ExceptionObject & e)
      {
        failures[i] = PlainMessage(e.GetDescription());
      }
      catch (const std::exception & e)
      {
        failures[i] = e.what();
      }
    },
    nullptr);
  for (std::size_t i = 0; i < jobs.size(); ++i)
  {
    if (!failures[i].empty())
    {
      itkExceptionMacro(<< "Cannot write " << jobs[i].fileName << ": " << failures[i]);
    }
  }
}

void
BrainPhantomGenerator::Report(const std::string & text) const
{
  if (m_Progress)
  {
    m_Progress(text);
  }
}

void
BrainPhantomGenerator::Update()
{
  PhantomGrid grid;
  if (!PhantomGrid::FromPreset(m_Preset, grid))
  {
    itkExceptionMacro(<< "Unknown preset \"" << m_Preset << "\" (use small or standard)");
  }
  if (!IsParameterProfile(m_Profile))
  {
    itkExceptionMacro(<< "Unknown parameter profile \"" << m_Profile << "\" (use spec or visible)");
  }
  if (m_OutputDirectory.empty())
  {
    itkExceptionMacro(<< "No output directory given");
  }
  std::error_code error;
  const fs::path  directory = fs::absolute(fs::path(m_OutputDirectory), error).lexically_normal();
  for (const fs::path & folder : { directory, directory / "textures" })
  {
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder))
    {
      itkExceptionMacro(<< "Cannot create directory " << folder.string()
                        << (error ? ": " + error.message() : std::string()));
    }
  }
  // The parameter file comes first: it needs nothing else and shows at once whether
  // the directory can be written.
  std::string root = directory.string();
  while (root.size() > 1 && root.back() == '/')
  {
    root.pop_back();
  }
  auto parameters = DuzidIdeulationParameters::New();
  ApplyParameterProfile(m_Profile, parameters);
  parameters->SetDatasetName("phantom");
  parameters->SetInputDirectory(root);
  parameters->SetOutputDirectory(root + "/output");
  parameters->SetDeformationSeedFileName(root + "/tumor_seed.mha");
  parameters->SetSynthesizeFLAIR(true);
  WriteParameterFile((root + "/params.xml").c_str(), parameters);

  Stopwatch          total, step;
  const auto &       size = grid.GetSize();
  std::ostringstream header;
  header << "Phantom \"" << m_Preset << "\", seed " << m_Seed << ": " << size[0] << " x " << size[1] << " x " << size[2]
         << " voxels of " << grid.GetSpacing() << " mm";
  Report(header.str());

  const Vec3                 lower = grid.GetPoint(0, 0, 0);
  const Vec3                 upper = grid.GetPoint(size[0] - 1, size[1] - 1, size[2] - 1);
  const BrainAnatomyModel    anatomy(m_Seed, lower, upper);
  const DiffusionTensorModel tensors(anatomy);
  AnatomyRasterizer          rasterizer(grid, anatomy, tensors);
  rasterizer.Run();
  Report("  tissues, labels and tensors sampled in " + Seconds(step.Lap()));

  const std::string prefix = root + "/";
  WriteFiles({ MakeWriteJob(rasterizer.GetStackedTensors().GetPointer(), prefix + "dti.mha"),
               MakeWriteJob(rasterizer.GetLabels().GetPointer(), prefix + "labels.mha"),
               MakeWriteJob(rasterizer.GetWhite().GetPointer(), prefix + "p_white.mha"),
               MakeWriteJob(rasterizer.GetGray().GetPointer(), prefix + "p_gray.mha"),
               MakeWriteJob(rasterizer.GetCsf().GetPointer(), prefix + "p_csf.mha") });
  Report("  labels.mha, p_white.mha, p_gray.mha, p_csf.mha, dti.mha written in " + Seconds(step.Lap()));

  const auto labels = rasterizer.GetLabels();
  {
    const VesselTreeModel vessels(anatomy);
    WriteFiles({ MakeWriteJob(vessels.Rasterize(grid, labels).GetPointer(), prefix + "p_vessel.mha") });
    Report("  p_vessel.mha written in " + Seconds(step.Lap()));
  }

  {
    auto mesh = LatticeTetrahedralMeshWriter::New();
    mesh->SetLabelImage(labels);
    mesh->SetNodeSpacing(4.0 * grid.GetSpacing());
    mesh->Update();
    mesh->Write(prefix + "mesh.vtk");
    std::ostringstream text;
    text << "  mesh.vtk: " << mesh->GetMesh()->GetNumberOfPoints() << " nodes, " << mesh->GetMesh()->GetNumberOfCells()
         << " tetrahedra, written in " << Seconds(step.Lap());
    Report(text.str());
  }

  {
    auto seed = TumorSeedPlacer::New();
    seed->SetLabelImage(labels);
    seed->SetRadius(10.0);
    seed->SetClearance(2.0);
    seed->SetRandomSeed(m_Seed);
    seed->Update();
    m_SeedCentre = seed->GetCentre();
    WriteFiles({ MakeWriteJob(seed->GetOutput().GetPointer(), prefix + "tumor_seed.mha") });
    std::ostringstream text;
    text << "  tumor_seed.mha: radius 10 mm at (" << m_SeedCentre.x << ", " << m_SeedCentre.y << ", " << m_SeedCentre.z
         << ") mm, " << (m_SeedCentre.x > 0.0 ? "left" : "right") << " hemisphere, written in " << Seconds(step.Lap());
    Report(text.str());
  }

  {
    const TissueTextureSynthesizer textures(grid, m_Seed);
    const std::string              folder = prefix + "textures/";
    for (int k = TissueTextureSynthesizer::White; k < TissueTextureSynthesizer::NumberOfTissues; ++k)
    {
      itk::Image<float, 3>::Pointer t1, t2;
      textures.Synthesize(static_cast<TissueTextureSynthesizer::Tissue>(k), t1, t2);
      const std::string number = std::to_string(k + 1);
      if (k == TissueTextureSynthesizer::Enhancement)
      {
        WriteFiles({ MakeWriteJob(t1.GetPointer(), folder + "gad_" + number + ".mha") });
      }
      else
      {
        WriteFiles({ MakeWriteJob(t1.GetPointer(), folder + "t1_" + number + ".mha"),
                     MakeWriteJob(t2.GetPointer(), folder + "t2_" + number + ".mha") });
      }
    }
    itk::Image<float, 3>::Pointer t1, t2;
    textures.SynthesizeBackground(rasterizer.GetIntracranialDistance(), labels, t1, t2);
    WriteFiles(
      { MakeWriteJob(t1.GetPointer(), folder + "t1_bg.mha"), MakeWriteJob(t2.GetPointer(), folder + "t2_bg.mha") });
    Report("  textures written in " + Seconds(step.Lap()));
  }
  Report("  params.xml written; data set complete in " + Seconds(total.Lap()));
}

void
BrainPhantomGenerator::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "OutputDirectory: " << m_OutputDirectory << std::endl;
  os << indent << "Preset: " << m_Preset << std::endl;
  os << indent << "Seed: " << m_Seed << std::endl;
  os << indent << "Profile: " << m_Profile << std::endl;
}
