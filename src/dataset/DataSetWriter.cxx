/*
 * Fills a data set folder: creates it and its texture folder, writes the parameter file and runs
 * image jobs in parallel. An image becomes a Job through MakeJob, and Write runs a batch of jobs
 * and turns the first failure into one exception. WriteTextures feeds that path one tissue at a
 * time, with an optional editor between synthesis and writing. File paths are built from m_Folder,
 * while the parameter file's contents use GetRoot, so the two may differ. CreateFolders comes
 * first, since the other methods do not make directories themselves.
 */
#include "dataset/DataSetWriter.h"

#include "common/SafeFileWrite.h"
#include "common/ToolkitErrorMessage.h"
#include "common/ToolkitGlobals.h"
#include "xmlio/ParameterFile.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

std::string
DataSetWriter::GetRoot() const
{
  // Trailing slashes are dropped because callers append "/output" and the like: "/data/a//" gives
  // "/data/a". The size test leaves a lone "/" intact.
  std::string root = m_Root.empty() ? m_Folder : m_Root;
  while (root.size() > 1 && root.back() == '/')
  {
    root.pop_back();
  }
  return root;
}

std::string
DataSetWriter::Path(const std::string & name) const
{
  return (fs::path(m_Folder) / name).string();
}

void
DataSetWriter::CreateFolders() const
{
  if (m_Folder.empty())
  {
    itkExceptionMacro(<< "No output directory given");
  }
  std::error_code error;
  for (const fs::path & folder : { fs::path(m_Folder), fs::path(m_Folder) / "textures" })
  {
    fs::create_directories(folder, error);
    // create_directories returns false without an error for a folder that already exists, so its
    // return value is ignored and the folder itself is checked.
    if (error || !fs::is_directory(folder))
    {
      itkExceptionMacro(<< "Cannot create directory " << folder.string()
                        << (error ? ": " + error.message() : std::string()));
    }
  }
}

void
DataSetWriter::WriteParameterFile(const std::string & datasetName, DuzidIdeulationParameters * parameters) const
{
  const std::string root = GetRoot();
  // Overwrites these four settings in the caller's record, which keeps them after the call.
  parameters->SetDatasetName(datasetName);
  parameters->SetInputDirectory(root);
  parameters->SetOutputDirectory(root + "/output");
  parameters->SetDeformationSeedFileName(root + "/tumor_seed.mha");
  const std::string fileName = Path("params.xml");
  try
  {
    WriteFileSafely(
      fileName,
      [parameters](const std::string & partial)
      {
        // The leading :: picks the free function; without it the name would resolve to this
        // member. A false result is turned into an exception to abort the write.
        if (!::WriteParameterFile(partial.c_str(), parameters))
        {
          throw std::runtime_error("invalid parameters");
        }
      },
      // The XML writer does not report a failed write: the file must end with its root.
      [](const std::string & partial)
      {
        std::ifstream     in(partial);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // 31 is the length of the closing tag with its newline. The size test comes first, as the
        // subtraction would wrap around on a shorter text.
        return text.size() >= 31 && text.compare(text.size() - 31, 31, "</tumor-simulation-parameters>\n") == 0
                 ? std::string()
                 : IncompleteFileReason(partial);
      });
  }
  catch (const std::exception & e)
  {
    itkExceptionMacro(<< e.what());
  }
}

void
DataSetWriter::Write(const std::vector<Job> & jobs) const
{
  // Each worker makes its own image writer and file format object; the first
  // ones made in the process create toolkit globals, which must not happen on
  // several threads at once.
  InitializeToolkitGlobals();
  // One slot per job, sized before the threads start, so that a worker stores its message without
  // a lock.
  std::vector<std::string> failures(jobs.size());
  auto                     threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    jobs.size(),
    [&](itk::SizeValueType i)
    {
      // Exceptions are kept here rather than let out of the worker, so one failed file does not
      // stop the remaining jobs.
      try
      {
        jobs[i].write();
      }
      catch (const itk::ExceptionObject & e)
      {
        failures[i] = ToolkitErrorMessage(e);
      }
      catch (const std::exception & e)
      {
        failures[i] = e.what();
      }
    },
    nullptr);
  // Scanned in job order once the workers are done, so the reported file does not depend on
  // timing: if jobs 2 and 5 fail, job 2 is named.
  for (std::size_t i = 0; i < jobs.size(); ++i)
  {
    if (!failures[i].empty())
    {
      std::string reason = failures[i];
      std::replace(reason.begin(), reason.end(), '\n', ' ');
      // A reason that already starts with this file's "Cannot write" text is passed on without a
      // second prefix.
      if (reason.rfind("Cannot write " + jobs[i].fileName, 0) == 0)
      {
        itkExceptionMacro(<< reason);
      }
      itkExceptionMacro(<< "Cannot write " << jobs[i].fileName << ": " << reason);
    }
  }
}

void
DataSetWriter::WriteTextures(const TissueTextureSynthesizer & textures,
                             const FloatImage *               intracranialDistance,
                             const ByteImage *                labels,
                             const TextureEditor &            editor) const
{
  using Tissue = TissueTextureSynthesizer::Tissue;
  for (int k = TissueTextureSynthesizer::White; k < TissueTextureSynthesizer::NumberOfTissues; ++k)
  {
    // Declared inside the loop so that a tissue's pair is let go once Write has returned, before
    // the next is synthesized.
    FloatImage::Pointer t1, t2;
    const auto          tissue = static_cast<Tissue>(k);
    textures.Synthesize(tissue, t1, t2);
    // The editor gets the pointers by reference and may swap in other images, so the jobs are made
    // after it.
    if (editor)
    {
      editor(tissue, t1, t2);
    }
    // File numbers are one above the enumerator: value 0 is written as 1.
    const std::string number = std::to_string(k + 1);
    // For this tissue the second image is synthesized and shown to the editor, but not written.
    if (tissue == TissueTextureSynthesizer::Enhancement)
    {
      Write({ MakeJob(t1.GetPointer(), "textures/gad_" + number + ".mha") });
    }
    else
    {
      Write({ MakeJob(t1.GetPointer(), "textures/t1_" + number + ".mha"),
              MakeJob(t2.GetPointer(), "textures/t2_" + number + ".mha") });
    }
  }
  FloatImage::Pointer t1, t2;
  textures.SynthesizeBackground(intracranialDistance, labels, t1, t2);
  if (editor)
  {
    editor(TissueTextureSynthesizer::NumberOfTissues, t1, t2);
  }
  Write({ MakeJob(t1.GetPointer(), "textures/t1_bg.mha"), MakeJob(t2.GetPointer(), "textures/t2_bg.mha") });
}

void
DataSetWriter::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Folder: " << m_Folder << std::endl;
  os << indent << "Root: " << GetRoot() << std::endl;
}
