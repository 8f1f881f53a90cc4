// The optional model refinements of the parameter file: reading with range
// checks, writing and listing.
#include "xmlio/ModelRefinements.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace
{
using List = std::optional<std::vector<double>> ModelRefinements::*;

/** One list-valued element: its name, member, how many numbers and their range. */
struct ListElement
{
  const char * name;
  List         member;
  unsigned     count;
  double       lowest;
  double       highest;
  const char * label;
};

// Class weights multiply texture intensities whose classes lie within a factor
// of about 10 of each other; weights above 10 give no image of any contrast.
// Noise deviations are in texture units (white matter about 800).
const ListElement ListElements[] = {
  { "mr-gad-weights", &ModelRefinements::GadWeights, 6, 0.0, 10.0, "MR Gad class weights" },
  { "mr-t1-weights", &ModelRefinements::T1Weights, 5, 0.0, 10.0, "MR T1 class weights" },
  { "mr-t2-weights", &ModelRefinements::T2Weights, 5, 0.0, 10.0, "MR T2 class weights" },
  { "mr-flair-weights", &ModelRefinements::FLAIRWeights, 5, 0.0, 10.0, "MR FLAIR class weights" },
  { "mr-noise", &ModelRefinements::Noise, 4, 0.0, 1000.0, "MR noise deviations (Gad T1 T2 FLAIR)" },
  { "mr-tumour-texture", &ModelRefinements::TumourTexture, 2, 0.0, 50.0, "MR tumour texture (amplitude, mm)" },
  { "mr-necrosis", &ModelRefinements::Necrosis, 2, 0.0, 50.0, "MR necrosis (share, mm)" },
  { "mr-necrosis-weights", &ModelRefinements::NecrosisWeights, 4, 0.0, 10.0,
    "MR necrosis weights (Gad T1 T2 FLAIR)" },
};

const char * const FlagNames[] = { "mr-magnitude-noise", "mr-zero-background" };

bool
SameName(const std::string & a, const char * b)
{
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
  {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != b[i])
    {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

std::string
Range(double lowest, double highest)
{
  std::ostringstream os;
  os << lowest << " to " << highest;
  return os.str();
}

/** Parses blank-separated numbers; false when the text holds anything else. */
bool
ParseNumbers(const std::string & text, std::vector<double> & numbers)
{
  numbers.clear();
  const char * p = text.c_str();
  while (true)
  {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',')
    {
      ++p;
    }
    if (*p == '\0')
    {
      return true;
    }
    char * end = nullptr;
    errno = 0;
    const double value = std::strtod(p, &end);
    if (end == p || errno == ERANGE || !std::isfinite(value))
    {
      return false;
    }
    numbers.push_back(value);
    p = end;
  }
}

void
WriteNumbers(std::ostream & os, const std::vector<double> & numbers)
{
  for (std::size_t i = 0; i < numbers.size(); ++i)
  {
    os << (i ? " " : "") << numbers[i];
  }
}
} // namespace

bool
ModelRefinements::Empty() const
{
  for (const ListElement & element : ListElements)
  {
    if (this->*element.member)
    {
      return false;
    }
  }
  return !MagnitudeNoise && !ZeroBackground && !Inhomogeneity;
}

bool
ModelRefinements::IsFlag(const std::string & name)
{
  for (const char * flag : FlagNames)
  {
    if (SameName(name, flag))
    {
      return true;
    }
  }
  return false;
}

bool
ModelRefinements::IsElement(const std::string & name)
{
  for (const ListElement & element : ListElements)
  {
    if (SameName(name, element.name))
    {
      return true;
    }
  }
  return IsFlag(name) || SameName(name, "mr-inhomogeneity");
}

void
ModelRefinements::SetFlag(const std::string & name)
{
  if (SameName(name, "mr-magnitude-noise"))
  {
    MagnitudeNoise = true;
  }
  else if (SameName(name, "mr-zero-background"))
  {
    ZeroBackground = true;
  }
}

std::string
ModelRefinements::Read(const std::string & name, const std::string & text)
{
  std::vector<double> numbers;
  const bool          parsed = ParseNumbers(text, numbers);
  if (SameName(name, "mr-inhomogeneity"))
  {
    if (!parsed || numbers.size() != 1 || numbers[0] < 0.0 || numbers[0] > 1.0)
    {
      return "mr-inhomogeneity = \"" + text.substr(0, 60) + "\" (one number from 0 to 1 expected)";
    }
    Inhomogeneity = numbers[0];
    return std::string();
  }
  for (const ListElement & element : ListElements)
  {
    if (!SameName(name, element.name))
    {
      continue;
    }
    bool ok = parsed && numbers.size() == element.count;
    for (std::size_t i = 0; ok && i < numbers.size(); ++i)
    {
      ok = numbers[i] >= element.lowest && numbers[i] <= element.highest;
    }
    // The first of a pair is a share (0..1), the second a length of at least 1 mm.
    if (ok && element.count == 2)
    {
      ok = numbers[0] <= 1.0 && numbers[1] >= 1.0;
    }
    if (!ok)
    {
      const std::string range =
        element.count == 2 ? "a share from 0 to 1 and a length from 1 to 50 mm" : Range(element.lowest, element.highest);
      return std::string(element.name) + " = \"" + text.substr(0, 60) + "\" (" + std::to_string(element.count) +
             " numbers, each " + range + ", expected)";
    }
    this->*element.member = numbers;
    return std::string();
  }
  return std::string();
}

void
ModelRefinements::Write(std::ostream & os) const
{
  for (const ListElement & element : ListElements)
  {
    if (const auto & value = this->*element.member)
    {
      os << "<" << element.name << ">";
      WriteNumbers(os, *value);
      os << "</" << element.name << ">" << std::endl;
    }
  }
  if (Inhomogeneity)
  {
    os << "<mr-inhomogeneity>" << *Inhomogeneity << "</mr-inhomogeneity>" << std::endl;
  }
  if (MagnitudeNoise)
  {
    os << "<mr-magnitude-noise/>" << std::endl;
  }
  if (ZeroBackground)
  {
    os << "<mr-zero-background/>" << std::endl;
  }
}

void
ModelRefinements::Print(std::ostream & os) const
{
  for (const ListElement & element : ListElements)
  {
    if (const auto & value = this->*element.member)
    {
      os << element.label << " = ";
      WriteNumbers(os, *value);
      os << std::endl;
    }
  }
  if (Inhomogeneity)
  {
    os << "MR inhomogeneity scale = " << *Inhomogeneity << std::endl;
  }
  if (MagnitudeNoise)
  {
    os << "MR magnitude noise is enabled" << std::endl;
  }
  if (ZeroBackground)
  {
    os << "MR zero background is enabled" << std::endl;
  }
}
