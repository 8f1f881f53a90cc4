// The optional model refinements of the parameter file: reading with range
// checks, writing and listing.
#include "xmlio/ModelRefinements.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <sstream>
#include <utility>

namespace
{
using List = std::optional<std::vector<double>> ModelRefinements::*;

/** One list-valued element: its name, member, how many numbers and the range
 * of each (a list of equal ranges gives one). */
struct ListElement
{
  const char *                            name;
  // A pointer to member lets one table row name its field in whichever record is at hand; Empty,
  // Read, Write and Print reach it as this->*element.member, so a new list element needs a row
  // here and no new branch there.
  List                                    member;
  unsigned                                count;
  // May be shorter than count, as the last range then serves the remaining numbers, but must hold
  // at least one: RangeOf subtracts 1 from the size.
  std::vector<std::pair<double, double>>  ranges;
  const char *                            label;
  // Fixed text for the refusal message, not derived from count and ranges, so it has to be changed
  // together with them.
  const char *                            expected;
  // Makes Read refuse a first number with a fractional part, which the range alone would let
  // through.
  bool                                    firstIsCount{ false };

  // For "mr-gad-weights" with its single range, i = 5 gives min(5, 0) = 0, the shared range; for
  // "mr-tumour-texture" i = 1 gives the second range, 1 to 50.
  std::pair<double, double> RangeOf(std::size_t i) const { return ranges[std::min(i, ranges.size() - 1)]; }
};

// Class weights multiply texture intensities whose classes lie within a factor
// of about 10 of each other; weights above 10 give no image of any contrast.
// Noise deviations are in texture units (white matter about 800).
const ListElement ListElements[] = {
  { "mr-gad-weights", &ModelRefinements::GadWeights, 6, { { 0.0, 10.0 } }, "MR Gad class weights",
    "6 numbers from 0 to 10" },
  { "mr-t1-weights", &ModelRefinements::T1Weights, 5, { { 0.0, 10.0 } }, "MR T1 class weights",
    "5 numbers from 0 to 10" },
  { "mr-t2-weights", &ModelRefinements::T2Weights, 5, { { 0.0, 10.0 } }, "MR T2 class weights",
    "5 numbers from 0 to 10" },
  { "mr-flair-weights", &ModelRefinements::FLAIRWeights, 5, { { 0.0, 10.0 } }, "MR FLAIR class weights",
    "5 numbers from 0 to 10" },
  { "mr-noise", &ModelRefinements::Noise, 4, { { 0.0, 1000.0 } }, "MR noise deviations (Gad T1 T2 FLAIR)",
    "4 numbers from 0 to 1000" },
  { "mr-tumour-texture", &ModelRefinements::TumourTexture, 2, { { 0.0, 1.0 }, { 1.0, 50.0 } },
    "MR tumour texture (amplitude, mm)", "an amplitude from 0 to 1 and a width from 1 to 50 mm" },
  { "mr-necrosis", &ModelRefinements::Necrosis, 2, { { 0.0, 1.0 }, { 1.0, 50.0 } }, "MR necrosis (share, mm)",
    "a share from 0 to 1 and a scale from 1 to 50 mm" },
  { "mr-necrosis-weights", &ModelRefinements::NecrosisWeights, 4, { { 0.0, 10.0 } },
    "MR necrosis weights (Gad T1 T2 FLAIR)", "4 numbers from 0 to 10" },
  { "infiltration-irregularity", &ModelRefinements::InfiltrationIrregularity, 2, { { 0.0, 1.0 }, { 1.0, 50.0 } },
    "Infiltration irregularity (amplitude, mm)", "an amplitude from 0 to 1 and a width from 1 to 50 mm" },
  { "tumour-irregularity", &ModelRefinements::TumourIrregularity, 2, { { 0.0, 1.0 }, { 1.0, 50.0 } },
    "Tumour irregularity (amplitude, mm)", "an amplitude from 0 to 1 and a width from 1 to 50 mm" },
  { "tumour-front", &ModelRefinements::TumourFront, 2, { { 0.05, 0.95 }, { 0.01, 1.0 } },
    "Tumour front (level, width)", "a level from 0.05 to 0.95 and a width from 0.01 to 1" },
  { "deformation-solver", &ModelRefinements::DeformationSolver, 2, { { 1.0, 10000.0 }, { 1e-6, 0.5 } },
    "Deformation solver (iterations, relative residual)",
    "a whole number of iterations from 1 to 10000 and a relative residual from 1e-06 to 0.5", true },
  { "csf-elasticity", &ModelRefinements::CSFElasticity, 2, { { 0.000001, 0.01 }, { 0.0, 0.45 } },
    "CSF elasticity (Young's modulus MPa, Poisson ratio)",
    "a Young's modulus from 1e-06 to 0.01 MPa and a Poisson ratio from 0 to 0.45" },
  { "enhancement-rim", &ModelRefinements::EnhancementRim, 2, { { 0.05, 0.95 }, { 0.01, 1.0 } },
    "Enhancement rim (level, width)", "a level from 0.05 to 0.95 and a width from 0.01 to 1" },
  { "enhancement-tumour-share", &ModelRefinements::EnhancementTumourShare, 2, { { 0.05, 0.95 }, { 0.01, 1.0 } },
    "Enhancement tumour share (level, width)", "a level from 0.05 to 0.95 and a width from 0.01 to 1" },
};

/** One element holding a single number. */
struct ScalarElement
{
  const char *          name;
  std::optional<double> ModelRefinements::*member;
  // Both bounds are themselves accepted, and Read prints them in its refusal message.
  double                lowest;
  double                highest;
  const char *          label;
};

// The falx is dura, far stiffer than brain (0.7 kPa) but not rigid on the
// scale of a mass effect; gray matter lets tumour cells migrate several times
// more slowly than the fibre tracts of white matter.
const ScalarElement ScalarElements[] = {
  { "mr-inhomogeneity", &ModelRefinements::Inhomogeneity, 0.0, 1.0, "MR inhomogeneity scale" },
  { "falx-elasticity", &ModelRefinements::FalxElasticity, 0.0007, 10.0, "Falx Young's modulus (MPa)" },
  { "infiltration-gray-matter", &ModelRefinements::GrayMatterInfiltration, 0.01, 1.0,
    "Gray matter infiltration factor" },
  { "edema-gray-matter", &ModelRefinements::GrayMatterEdema, 0.0, 1.0, "Gray matter edema share" },
};

// Serves IsFlag only. SetFlag and Write spell the same names out again, and Empty and Print test
// the members directly, so a new flag has to be added in each of these places.
const char * const FlagNames[] = { "mr-magnitude-noise", "mr-zero-background", "mr-texture-contrast" };

// Only a is lowered before comparing, so b must already be lower case, as the names in the tables
// are: "MR-Noise" matches "mr-noise".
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
  // Both texts must end together. "mr-necrosis" agrees with the first 11 characters of
  // "mr-necrosis-weights", but b goes on with "-", so they differ.
  return i == a.size() && b[i] == '\0';
}

/** Parses blank-separated numbers; false when the text holds anything else. */
bool
ParseNumbers(const std::string & text, std::vector<double> & numbers)
{
  numbers.clear();
  const char * p = text.c_str();
  while (true)
  {
    // Commas count as blanks, so "1, 2" and "1 2" give the same two numbers, and a run of
    // separators is skipped as one.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',')
    {
      ++p;
    }
    // Empty or all-blank text ends here as a success with no numbers; it is the count check in
    // Read that refuses it.
    if (*p == '\0')
    {
      return true;
    }
    char * end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make a good number fail.
    errno = 0;
    const double value = std::strtod(p, &end);
    // end == p means no number starts here. strtod also accepts "nan" and "inf"; a NaN compares
    // false with both bounds and would pass the scalar range check in Read, so it has to be
    // stopped here.
    if (end == p || errno == ERANGE || !std::isfinite(value))
    {
      return false;
    }
    numbers.push_back(value);
    // Goes on right behind the number without asking for a separator: "5mm" yields 5 and then
    // fails at "mm".
    p = end;
  }
}

// Puts a space between numbers and none at the end, a form ParseNumbers accepts. The stream's own
// precision applies.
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
  // Tests whether a value is present, not what it is: a weight list or factor of 0 still counts as
  // given.
  for (const ListElement & element : ListElements)
  {
    if (this->*element.member)
    {
      return false;
    }
  }
  for (const ScalarElement & element : ScalarElements)
  {
    if (this->*element.member)
    {
      return false;
    }
  }
  return !MagnitudeNoise && !ZeroBackground && !TextureContrast;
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
  for (const ScalarElement & element : ScalarElements)
  {
    if (SameName(name, element.name))
    {
      return true;
    }
  }
  return IsFlag(name);
}

// Can only switch a flag on; a name that is no flag changes nothing.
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
  else if (SameName(name, "mr-texture-contrast"))
  {
    TextureContrast = true;
  }
}

std::string
ModelRefinements::Read(const std::string & name, const std::string & text)
{
  std::vector<double> numbers;
  // The outcome is kept rather than acted on at once, because the refusal message needs the name
  // and range of the matching row.
  const bool          parsed = ParseNumbers(text, numbers);
  for (const ScalarElement & element : ScalarElements)
  {
    if (!SameName(name, element.name))
    {
      continue;
    }
    // The size test must precede numbers[0], since empty text parses successfully into an empty
    // vector.
    if (!parsed || numbers.size() != 1 || numbers[0] < element.lowest || numbers[0] > element.highest)
    {
      std::ostringstream expected;
      expected << "one number from " << element.lowest << " to " << element.highest << " expected";
      return std::string(element.name) + " = \"" + text.substr(0, 60) + "\" (" + expected.str() + ")";
    }
    // Stored only after all checks, so a refused text leaves the earlier value in place, while a
    // repeated valid element replaces it.
    this->*element.member = numbers[0];
    return std::string();
  }
  for (const ListElement & element : ListElements)
  {
    if (!SameName(name, element.name))
    {
      continue;
    }
    bool ok = parsed && numbers.size() == element.count;
    // Stops at the first number out of range. For "mr-necrosis", "0.45 4" passes (0 to 1, then 1
    // to 50), whereas "4 0.45" fails at i = 0.
    for (std::size_t i = 0; ok && i < numbers.size(); ++i)
    {
      ok = numbers[i] >= element.RangeOf(i).first && numbers[i] <= element.RangeOf(i).second;
    }
    if (ok && element.firstIsCount)
    {
      // "1500 0.02" passes for "deformation-solver"; "1500.5 0.02" lies within the ranges but is
      // refused here.
      ok = numbers[0] == std::floor(numbers[0]);
    }
    if (!ok)
    {
      return std::string(element.name) + " = \"" + text.substr(0, 60) + "\" (" + element.expected + " expected)";
    }
    this->*element.member = numbers;
    return std::string();
  }
  // An unknown name or a flag also ends in an empty string, the same as success, so the result
  // does not tell whether the name was known; IsElement does.
  return std::string();
}

// Table order decides the order in the file: lists, then single numbers, then flags. Absent values
// get no element, which keeps them absent when the text is read back.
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
  for (const ScalarElement & element : ScalarElements)
  {
    if (const auto & value = this->*element.member)
    {
      os << "<" << element.name << ">" << *value << "</" << element.name << ">" << std::endl;
    }
  }
  // A flag is written as an empty element only when set; false has no written form and is
  // expressed by leaving the element out.
  if (MagnitudeNoise)
  {
    os << "<mr-magnitude-noise/>" << std::endl;
  }
  if (ZeroBackground)
  {
    os << "<mr-zero-background/>" << std::endl;
  }
  if (TextureContrast)
  {
    os << "<mr-texture-contrast/>" << std::endl;
  }
}

// Walks the tables in the same order as Write but shows the labels, which Read does not recognise
// as names.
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
  for (const ScalarElement & element : ScalarElements)
  {
    if (const auto & value = this->*element.member)
    {
      os << element.label << " = " << *value << std::endl;
    }
  }
  if (MagnitudeNoise)
  {
    os << "MR magnitude noise is enabled" << std::endl;
  }
  if (ZeroBackground)
  {
    os << "MR zero background is enabled" << std::endl;
  }
  if (TextureContrast)
  {
    os << "MR texture contrast is enabled" << std::endl;
  }
}
