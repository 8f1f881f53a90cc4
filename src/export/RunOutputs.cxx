/*
 * Turns a directory into a description of one simulation run and reads that run's images with
 * checks. Find goes from the parameter copy to the log and then to the list of output files, and
 * it stops at the first thing that does not fit. The object it returns carries the directory and
 * parameters from which File builds each path. ReadIntensity and ReadLabels pass such a path to
 * ReadChecked, which examines the file before decoding it and its geometry afterwards. Find looks
 * only at whether images exist; their contents are checked when they are read.
 */
#include "export/RunOutputs.h"

#include "export/ReadImageFile.h"
#include "io/MetaImageFileCheck.h"
#include "io/MetaImageHeader.h"
#include "simulation/OutputWriters.h"
#include "xmlio/ParameterFile.h"

#include <itkImageFileReader.h>
#include <itkMetaImageIO.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

const char * const RunOutputs::MRSuffixes[4] = { "_T1.mha", "_Gad.mha", "_T2.mha", "_FLAIR.mha" };
// The file numbers start at 1 and the array at 0, so index 4 is _enh_prob5.mha.
const char * const RunOutputs::EnhancementSuffixes[6] = { "_enh_prob1.mha", "_enh_prob2.mha", "_enh_prob3.mha",
                                                          "_enh_prob4.mha", "_enh_prob5.mha", "_enh_prob6.mha" };
const char * const RunOutputs::TumourSuffix = "_prob5.mha";
const char * const RunOutputs::WarpedLabelsSuffix = "_warped_labels2.mha";
const char * const RunOutputs::TissueSuffixes[4] = { "_prob1.mha", "_prob2.mha", "_prob3.mha", "_prob4.mha" };

namespace
{
// Only the start of the line; Find accepts whatever follows it.
const char * const ClosingLine = "All simulation processes took ";

/** The last non-empty line of a text file; empty when there is none. */
std::string
LastLine(const std::string & path)
{
  // A file that cannot be opened gives no lines, so the result is empty and Find reports the run
  // as not finished.
  std::ifstream in(path);
  std::string   line, last;
  while (std::getline(in, line))
  {
    // Skipping empty lines lets a log that ends in blank lines still show its closing line.
    if (!line.empty())
    {
      last = line;
    }
  }
  return last;
}

/** Refuses a file whose header does not announce one component of the type
 * the run writes, or whose data is not all there or does not decode. */
void
CheckRunImageFile(const std::string & fileName, const char * elementType)
{
  // The toolkit's exception derives from std::exception, not std::runtime_error, so the one raised
  // inside this block passes the handler unchanged. The handler turns runtime errors from the
  // header and data checks into the toolkit's type, so callers have one type to catch.
  try
  {
    const MetaImageHeader header = MetaImageHeader::Read(fileName);
    if (header.ElementType != elementType || header.NumberOfChannels != 1 || header.NumberOfDimensions != 3)
    {
      itkGenericExceptionMacro(<< "Cannot read " << fileName << ": it holds " << header.NumberOfDimensions << "-D "
                               << header.ElementType << " voxels with " << header.NumberOfChannels
                               << " component(s), the run writes 3-D " << elementType
                               << " with one (changed after the run?)");
    }
    CheckMetaImageFile(fileName);
  }
  catch (const std::runtime_error & e)
  {
    itkGenericExceptionMacro(<< e.what());
  }
}

// The general template has no body: ReadChecked can be built only for image types with a
// specialization below.
template<class TImage>
const char * ElementTypeOf();
template<>
const char *
ElementTypeOf<RunOutputs::IntensityImageType>()
{
  return "MET_USHORT";
}
template<>
const char *
ElementTypeOf<RunOutputs::LabelImageType>()
{
  return "MET_UCHAR";
}
} // namespace

// Sizes must be equal, while the geometry may differ by rounding. The tolerances scale with the
// spacing of the first image, so swapping the arguments can shift the limits slightly.
bool
RunOutputs::SameGrid(const itk::ImageBase<3> * a, const itk::ImageBase<3> * b)
{
  if (a->GetLargestPossibleRegion().GetSize() != b->GetLargestPossibleRegion().GetSize())
  {
    return false;
  }
  for (unsigned d = 0; d < 3; ++d)
  {
    // With a spacing of 1, spacings may differ by 0.00001 and origins by 0.00011.
    if (std::abs(a->GetSpacing()[d] - b->GetSpacing()[d]) > 1e-5 * a->GetSpacing()[d] ||
        std::abs(a->GetOrigin()[d] - b->GetOrigin()[d]) > 1e-4 * a->GetSpacing()[d] + 1e-5)
    {
      return false;
    }
    for (unsigned c = 0; c < 3; ++c)
    {
      if (std::abs(a->GetDirection()(d, c) - b->GetDirection()(d, c)) > 1e-6)
      {
        return false;
      }
    }
  }
  return true;
}

template<class TImage>
typename TImage::Pointer
RunOutputs::ReadChecked(const std::string & fileName, const itk::ImageBase<3> * grid)
{
  // Must come before the read, so that a wrong pixel type or incomplete data is refused instead of
  // being converted or half loaded.
  CheckRunImageFile(fileName, ElementTypeOf<TImage>());
  const typename TImage::Pointer image = ReadImageFile<TImage>(fileName, itk::MetaImageIO::New());
  for (unsigned d = 0; d < 3; ++d)
  {
    // The negated comparison also catches NaN, and infinity is left to isfinite. This has to
    // precede SameGrid, whose greater-than tests are false for NaN and would let such a spacing or
    // origin pass as equal.
    if (!(image->GetSpacing()[d] > 0) || !std::isfinite(image->GetSpacing()[d]) ||
        !std::isfinite(image->GetOrigin()[d]))
    {
      itkGenericExceptionMacro(<< "Cannot read " << fileName << ": invalid spacing or origin in its header");
    }
  }
  // A null grid skips the comparison, which allows reading the image that supplies the grid for
  // the others.
  if (grid != nullptr && !SameGrid(image, grid))
  {
    itkGenericExceptionMacro(<< fileName
                             << " does not lie on the run's grid (size, spacing, origin and direction of "
                                "the first enhancement probability): changed after the run?");
  }
  return image;
}

// The template body lives in this source file, so other sources can link only to the two
// instantiations listed here.
template RunOutputs::IntensityImageType::Pointer RunOutputs::ReadChecked<RunOutputs::IntensityImageType>(
  const std::string &,
  const itk::ImageBase<3> *);
template RunOutputs::LabelImageType::Pointer RunOutputs::ReadChecked<RunOutputs::LabelImageType>(
  const std::string &,
  const itk::ImageBase<3> *);

RunOutputs::IntensityImageType::Pointer
RunOutputs::ReadIntensity(const std::string & suffix, const itk::ImageBase<3> * grid) const
{
  return ReadChecked<IntensityImageType>(File(suffix), grid);
}

RunOutputs::LabelImageType::Pointer
RunOutputs::ReadLabels(const std::string & suffix, const itk::ImageBase<3> * grid) const
{
  return ReadChecked<LabelImageType>(File(suffix), grid);
}

// Needs the parameters that Find sets; a default-constructed object has none to take the dataset
// name from.
std::string
RunOutputs::File(const std::string & suffix) const
{
  return OutputFileName(m_Directory, m_Parameters->GetDatasetName(), suffix);
}

RunOutputs
RunOutputs::Find(const std::string & directory)
{
  // The calls that take this error code return false on failure instead of throwing a filesystem
  // exception, so an unreadable entry ends in one of the messages below.
  std::error_code error;
  if (!fs::is_directory(directory, error))
  {
    itkGenericExceptionMacro(<< "Cannot read the run " << directory
                             << (fs::exists(directory, error) ? ": not a directory" : ": no such directory"));
  }
  std::vector<fs::path> copies;
  for (const fs::directory_entry & entry : fs::directory_iterator(directory, error))
  {
    if (entry.is_regular_file(error) && entry.path().extension() == ".xml")
    {
      copies.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting keeps the names in the several-runs message in a
  // stable order.
  std::sort(copies.begin(), copies.end());

  // The parameter copy is <dataset-name>.xml (a name with a dot gets a second ".xml").
  RunOutputs run;
  run.m_Directory = directory;
  std::vector<std::string> names;
  for (const fs::path & copy : copies)
  {
    DuzidIdeulationParameters::Pointer parameters;
    try
    {
      parameters = ReadParameterFile(copy.string().c_str());
    }
    catch (const itk::ExceptionObject &)
    {
      continue; // another XML file: not this run's copy
    }
    if (!parameters)
    {
      continue;
    }
    const std::string name = parameters->GetDatasetName();
    const std::string file = copy.filename().string();
    // The file name must agree with the dataset name inside it: case1.xml naming case1 counts,
    // while backup.xml naming case1 is passed over.
    if (file == name + ".xml" || file == name + ".xml.xml")
    {
      // The first match fills the run; later ones only add names, which lead to the refusal below.
      if (names.empty())
      {
        run.m_Parameters = parameters;
        run.m_ParameterFile = copy.string();
      }
      names.push_back(name);
    }
  }
  if (names.empty())
  {
    itkGenericExceptionMacro(<< "No simulation run in " << directory
                             << ": it holds no parameter copy <dataset-name>.xml written by quellix");
  }
  if (names.size() > 1)
  {
    std::ostringstream list;
    for (std::size_t i = 0; i < names.size(); ++i)
    {
      list << (i ? ", " : "") << names[i];
    }
    itkGenericExceptionMacro(<< "Several runs in " << directory << " (" << list.str()
                             << "): give the output directory of one run");
  }

  const std::string log =
    fs::path(OutputFileName(directory, "quellix_" + run.m_Parameters->GetDatasetName(), ".log")).string();
  if (!fs::is_regular_file(log, error))
  {
    itkGenericExceptionMacro(<< "The run in " << directory << " has no log " << log);
  }
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test. An empty last line fails it too.
  if (LastLine(log).rfind(ClosingLine, 0) != 0)
  {
    itkGenericExceptionMacro(<< "The run in " << directory << " did not finish: its log " << log
                             << " has no closing timing line");
  }
  // Tested apart from the other outputs because the message can tell the user how to get the
  // image. Requiring the parameter as well keeps a FLAIR file left in the directory from counting
  // for a run that did not ask for one.
  if (!run.m_Parameters->GetSynthesizeFLAIR() || !fs::is_regular_file(run.File("_FLAIR.mha"), error))
  {
    itkGenericExceptionMacro(<< "The run in " << directory << " has no FLAIR image " << run.File("_FLAIR.mha")
                             << ": add an empty <synthesize-flair/> element to its parameter file and run quellix "
                                "again");
  }
  // Sixteen suffixes in all: 4 MR images, 6 enhancement probabilities, the tumour, the warped
  // labels and 4 tissues.
  std::vector<std::string> needed(std::begin(MRSuffixes), std::end(MRSuffixes));
  needed.insert(needed.end(), std::begin(EnhancementSuffixes), std::end(EnhancementSuffixes));
  needed.push_back(TumourSuffix);
  needed.push_back(WarpedLabelsSuffix);
  needed.insert(needed.end(), std::begin(TissueSuffixes), std::end(TissueSuffixes));
  for (const std::string & suffix : needed)
  {
    if (!fs::is_regular_file(run.File(suffix), error))
    {
      itkGenericExceptionMacro(<< "The run in " << directory << " lacks its output " << run.File(suffix));
    }
  }
  return run;
}
