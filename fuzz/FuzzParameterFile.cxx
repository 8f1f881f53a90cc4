// Fuzz target of the parameter file reader and writer. Any bytes, as a
// parameter file, must be read or refused without a crash; a record read from
// them must write and read back to the same record. Independently, the bytes
// cut into five texts and five numbers make a record that the writer must
// either refuse (text no XML file can carry) or write so that it reads back
// exactly.
#include "FuzzMain.h"

#include "xmlio/ParameterFile.h"

#include <itkMacro.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace
{
std::string
ScratchName(const char * suffix)
{
  const char * directory = std::getenv("TMPDIR");
  std::string  name = std::string(directory && *directory ? directory : "/tmp") + "/quellix-fuzz-XXXXXX" + suffix;
  const int    descriptor = ::mkstemps(&name[0], static_cast<int>(std::strlen(suffix)));
  FUZZ_CHECK(descriptor >= 0, "scratch file");
  ::close(descriptor);
  return name;
}

struct ScratchFiles
{
  std::string Input = ScratchName(".xml");
  std::string Written = ScratchName(".xml");
  ~ScratchFiles()
  {
    ::unlink(Input.c_str());
    ::unlink(Written.c_str());
  }
};

const ScratchFiles &
Scratch()
{
  static const ScratchFiles files;
  return files;
}

/** The listing of every value; two records are the same when their listings are. */
std::string
Listing(DuzidIdeulationParameters * p)
{
  std::ostringstream text;
  text.precision(17);
  p->PrintParameters(text);
  return text.str();
}

DuzidIdeulationParameters::Pointer
Read(const std::string & path)
{
  try
  {
    return ReadParameterFile(path.c_str());
  }
  catch (const itk::ExceptionObject &)
  {
  }
  catch (const std::runtime_error &)
  {
  }
  return nullptr;
}

/** Writes a record and reads it back; false when the writer refuses it. */
bool
RoundTrip(DuzidIdeulationParameters * p, DuzidIdeulationParameters::Pointer & back)
{
  try
  {
    if (!WriteParameterFile(Scratch().Written.c_str(), p))
    {
      return false;
    }
  }
  catch (const std::runtime_error &)
  {
    return false;
  }
  back = ReadParameterFile(Scratch().Written.c_str());
  return true;
}

/** A double that survives six significant digits unchanged. */
double
ShortNumber(std::uint32_t bits)
{
  return static_cast<double>(static_cast<std::int32_t>(bits % 1000001) - 500000) / 1000.0;
}
} // namespace

void
FuzzOneInput(const unsigned char * data, std::size_t size)
{
  const std::string bytes(reinterpret_cast<const char *>(data), size);

  // 1. The bytes as a file.
  std::ofstream(Scratch().Input, std::ios::binary | std::ios::trunc) << bytes;
  DuzidIdeulationParameters::Pointer read = Read(Scratch().Input);
  if (read && read->CheckValues())
  {
    DuzidIdeulationParameters::Pointer back;
    FUZZ_CHECK(RoundTrip(read, back), "a record the reader made can be written");
    FUZZ_CHECK(back, "the written file holds a record");
    // Doubles keep six significant digits: compare what the copy writes in turn.
    DuzidIdeulationParameters::Pointer again;
    FUZZ_CHECK(RoundTrip(back, again) && again, "the copy can be written");
    FUZZ_CHECK(Listing(back) == Listing(again), "writing and reading back is stable");
    FUZZ_CHECK(back->GetDatasetName() == read->GetDatasetName(), "dataset name survives");
    FUZZ_CHECK(back->GetInputDirectory() == read->GetInputDirectory(), "input directory survives");
    FUZZ_CHECK(back->GetOutputDirectory() == read->GetOutputDirectory(), "output directory survives");
    FUZZ_CHECK(back->GetDeformationSeedFileName() == read->GetDeformationSeedFileName(), "seed survives");
    FUZZ_CHECK(back->GetContrastEnhancementType() == read->GetContrastEnhancementType(), "contrast type survives");
    FUZZ_CHECK(back->GetDeformationIterations() == read->GetDeformationIterations(), "counts survive");
    FUZZ_CHECK(back->GetUseQHull() == read->GetUseQHull(), "qhull flag survives");
  }

  // 2. The bytes as the values of a record: five texts split at 0xff, then numbers.
  std::string texts[5];
  std::size_t at = 0;
  for (std::string & text : texts)
  {
    const std::size_t end = std::min(bytes.find('\xff', at), bytes.size());
    text = at < bytes.size() ? bytes.substr(at, end - at) : std::string();
    at = end + 1;
  }
  std::uint32_t numbers[8] = {};
  if (at < bytes.size())
  {
    std::memcpy(numbers, bytes.data() + at, std::min(sizeof(numbers), bytes.size() - at));
  }
  auto p = DuzidIdeulationParameters::New();
  p->SetDatasetName(texts[0]);
  p->SetInputDirectory(texts[1]);
  p->SetOutputDirectory(texts[2]);
  p->SetDeformationSeedFileName(texts[3]);
  p->SetContrastEnhancementType(texts[4]);
  p->SetDeformationIterations(static_cast<int>(numbers[0] & 0x7fffffff));
  p->SetInfiltrationIterations(static_cast<int>(numbers[1] & 0x7fffffff));
  p->SetInfiltrationBodyForceIterations(static_cast<int>(numbers[2] & 0x7fffffff));
  p->SetDeformationInitialPressure(std::abs(ShortNumber(numbers[3])));
  p->SetDeformationKappa(ShortNumber(numbers[4]));
  p->SetInfiltrationTimeStep(static_cast<double>(numbers[5] % 500000 + 1) / 1000.0);
  p->SetInfiltrationEarlyTime(ShortNumber(numbers[6]));
  p->SetInfiltrationBodyForceCoefficient(std::abs(ShortNumber(numbers[7])));
  p->SetUseQHull((numbers[0] & 0x80000000U) == 0);
  DuzidIdeulationParameters::Pointer back;
  if (RoundTrip(p, back))
  {
    FUZZ_CHECK(back, "the written file holds a record");
    if (Listing(back) != Listing(p))
    {
      std::fprintf(stderr, "written:\n%s\nread back:\n%s\n", Listing(p).c_str(), Listing(back).c_str());
    }
    FUZZ_CHECK(Listing(back) == Listing(p), "the record reads back exactly");
  }
}
