/*
 * Builds a synthetic head data set in one pass of Update: the settings are checked, an occupied
 * output folder is emptied if that was asked for, and the parameter file is written before any
 * sampling. One rasteriser then samples the analytic anatomy and the tensor model on the preset's
 * grid. Its label image feeds the vessels, the mesh, the tumour seed and the textures, so those
 * steps must come after the sampling. Problems found here are raised as toolkit exceptions, and
 * progress leaves as text through Report.
 */
#include "phantom/BrainPhantomGenerator.h"

#include "dataset/DataSetWriter.h"
#include "dataset/LatticeTetrahedralMeshWriter.h"
#include "dataset/StepTimer.h"
#include "dataset/TissueTextureSynthesizer.h"
#include "dataset/TumorSeedPlacer.h"
#include "phantom/AnatomyRasterizer.h"
#include "phantom/BrainAnatomyModel.h"
#include "phantom/DiffusionTensorModel.h"
#include "phantom/VesselTreeModel.h"
#include "xmlio/ParameterProfile.h"

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

void
BrainPhantomGenerator::Report(const std::string & text) const
{
  // Calling an empty std::function throws std::bad_function_call, so without a callback the text
  // is dropped and the run goes on.
  if (m_Progress)
  {
    m_Progress(text);
  }
}

void
BrainPhantomGenerator::Update()
{
  PhantomGrid grid;
  // Preset, profile and directory name are checked before the disk is touched, so a mistyped
  // setting cannot cost an existing data set its files.
  if (!PhantomGrid::FromPreset(m_Preset, grid))
  {
    itkExceptionMacro(<< "Unknown preset \"" << m_Preset << "\" (use small or standard)");
  }
  if (!IsParameterProfile(m_Profile))
  {
    itkExceptionMacro(<< "Unknown parameter profile \"" << m_Profile << "\" (use spec, visible or glioblastoma)");
  }
  if (m_OutputDirectory.empty())
  {
    itkExceptionMacro(<< "No output directory given");
  }
  std::error_code error;
  fs::path        directory = fs::absolute(fs::path(m_OutputDirectory), error).lexically_normal();
  // A path that ends in a separator has an empty filename after normalising: "/data/out/" becomes
  // "/data/out" here, so both spellings lead to the same folder.
  if (directory.filename().empty())
  {
    directory = directory.parent_path();
  }
  // A data set written over another would leave the other's files, and the run
  // outputs made from it, beside the new ones: an occupied directory is replaced
  // as a whole, and only when asked to.
  if (fs::exists(directory, error))
  {
    if (!fs::is_directory(directory, error))
    {
      itkExceptionMacro(<< directory.string() << " already exists and is not a directory");
    }
    if (!fs::is_empty(directory, error))
    {
      if (!m_Force)
      {
        itkExceptionMacro(<< directory.string() << " already exists and is not empty; give --force to replace "
                          << "its contents, or choose another directory");
      }
      // The entries go but the folder itself stays. The error_code overload reports a failed
      // removal without throwing, which lets the message name the entry at fault.
      for (const fs::directory_entry & entry : fs::directory_iterator(directory))
      {
        fs::remove_all(entry.path(), error);
        if (error)
        {
          itkExceptionMacro(<< "Cannot remove " << entry.path().string() << ": " << error.message());
        }
      }
    }
  }
  auto writer = DataSetWriter::New();
  writer->SetFolder(directory.string());
  writer->CreateFolders();
  // The parameter file comes first: it needs nothing else and shows at once whether
  // the directory can be written.
  auto parameters = DuzidIdeulationParameters::New();
  ApplyParameterProfile(m_Profile, parameters);
  // Set after the profile so that it holds whichever profile was applied.
  parameters->SetSynthesizeFLAIR(true);
  writer->WriteParameterFile("phantom", parameters);
  const std::string root = writer->GetRoot();

  // Both timers start once the parameter file is written, so the reported total leaves out that
  // file and any clearing of the folder.
  StepTimer          total, step;
  const auto &       size = grid.GetSize();
  std::ostringstream header;
  header << "Phantom \"" << m_Preset << "\", seed " << m_Seed << ": " << size[0] << " x " << size[1] << " x " << size[2]
         << " voxels of " << grid.GetSpacing() << " mm";
  Report(header.str());

  // Indices end at size - 1, so the box handed to the anatomy runs from the first grid point to
  // the last.
  const Vec3                 lower = grid.GetPoint(0, 0, 0);
  const Vec3                 upper = grid.GetPoint(size[0] - 1, size[1] - 1, size[2] - 1);
  const BrainAnatomyModel    anatomy(m_Seed, lower, upper);
  const DiffusionTensorModel tensors(anatomy);
  AnatomyRasterizer          rasterizer(grid, anatomy, tensors);
  rasterizer.Run();
  Report("  tissues, labels and tensors sampled in " + step.LapText());

  writer->Write({ writer->MakeJob(rasterizer.GetStackedTensors().GetPointer(), "dti.mha"),
                  writer->MakeJob(rasterizer.GetLabels().GetPointer(), "labels.mha"),
                  writer->MakeJob(rasterizer.GetWhite().GetPointer(), "p_white.mha"),
                  writer->MakeJob(rasterizer.GetGray().GetPointer(), "p_gray.mha"),
                  writer->MakeJob(rasterizer.GetCsf().GetPointer(), "p_csf.mha") });
  Report("  labels.mha, p_white.mha, p_gray.mha, p_csf.mha, dti.mha written in " + step.LapText());

  const auto labels = rasterizer.GetLabels();
  {
    const VesselTreeModel vessels(anatomy);
    writer->Write({ writer->MakeJob(vessels.Rasterize(grid, labels).GetPointer(), "p_vessel.mha") });
    Report("  p_vessel.mha written in " + step.LapText());
  }

  {
    auto mesh = LatticeTetrahedralMeshWriter::New();
    mesh->SetLabelImage(labels);
    // The mesh scales with the voxels: a 1 mm grid would put nodes 4 mm apart, a 2 mm grid 8 mm.
    mesh->SetNodeSpacing(4.0 * grid.GetSpacing());
    mesh->Update();
    mesh->Write(root + "/mesh.vtk");
    std::ostringstream text;
    text << "  mesh.vtk: " << mesh->GetMesh()->GetNumberOfPoints() << " nodes, " << mesh->GetMesh()->GetNumberOfCells()
         << " tetrahedra, written in " << step.LapText();
    Report(text.str());
  }

  {
    const ProfileSeed profileSeed = ParameterProfileSeed(m_Profile);
    auto              seed = TumorSeedPlacer::New();
    seed->SetLabelImage(labels);
    seed->SetRadius(profileSeed.radius);
    seed->SetClearance(2.0);
    // The same seed also goes to the anatomy and the textures, so changing it affects all three.
    seed->SetRandomSeed(m_Seed);
    if (profileSeed.lobulated)
    {
      seed->SetShape(TumorSeedShape::Lobulated);
    }
    seed->Update();
    m_SeedCentre = seed->GetCentre();
    writer->Write({ writer->MakeJob(seed->GetOutput().GetPointer(), "tumor_seed.mha") });
    // LPS and RAS differ in the sign of the first two axes: a centre at (30, -10, 20) LPS is
    // printed as (-30, 10, 20) RAS. Positive x is the left side in LPS, hence the hemisphere test
    // below, where x = 0 counts as right.
    std::ostringstream text;
    // The data set's own millimetres are the toolkit's LPS; NIfTI viewers show RAS.
    text << "  tumor_seed.mha: " << (profileSeed.lobulated ? "lobulated, " : "") << "radius " << profileSeed.radius
         << " mm at (" << m_SeedCentre.x << ", " << m_SeedCentre.y << ", " << m_SeedCentre.z << ") mm LPS ("
         << -m_SeedCentre.x << ", " << -m_SeedCentre.y << ", " << m_SeedCentre.z << ") mm RAS, "
         << (m_SeedCentre.x > 0.0 ? "left" : "right") << " hemisphere";
    if (seed->GetPlacement() != "white matter")
    {
      text << " (" << seed->GetPlacement() << ")";
    }
    text << ", written in " << step.LapText();
    Report(text.str());
  }

  // Takes both the labels and the distance image from the sampling run, so the rasteriser has to
  // live until here.
  writer->WriteTextures(TissueTextureSynthesizer(grid, m_Seed), rasterizer.GetIntracranialDistance(), labels);
  Report("  textures written in " + step.LapText());
  Report("  params.xml written; data set complete in " + total.LapText());
}

void
BrainPhantomGenerator::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "OutputDirectory: " << m_OutputDirectory << std::endl;
  os << indent << "Force: " << m_Force << std::endl;
  os << indent << "Preset: " << m_Preset << std::endl;
  os << indent << "Seed: " << m_Seed << std::endl;
  os << indent << "Profile: " << m_Profile << std::endl;
}
