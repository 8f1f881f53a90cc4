/*
 * Takes parameter records through temporary XML files and pins what reading, checking, listing and
 * writing accept and refuse. XML text written by the fixture goes through ReadParameterFile, and
 * the record is then examined by its getters, PrintParameters or CheckValues. The other direction
 * starts from a valid record, goes through WriteParameterFile or the writer class, and often reads
 * the file back. A record that fails CheckValues can still come out of reading, but writing
 * refuses it. Several tests replace the toolkit's output window, which the whole process shares.
 */
#include "xmlio/DuzidIdeulationParametersXMLFileWriter.h"
#include "xmlio/ParameterFile.h"

#include <gtest/gtest.h>
#include <itkOutputWindow.h>
#include <itkTextOutput.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace
{

// Holds the temporary directory and the helpers that build documents and records. File names are
// reused between tests and loop rounds, so each test writes its file right before reading it.
class ParameterFileTest : public ::testing::Test
{
protected:
  void SetUp() override { m_Directory = ::testing::TempDir(); }

  // The stream is closed when the function returns, so the path can be read at once, even within
  // the same expression.
  std::string WriteText(const std::string & name, const std::string & text)
  {
    const std::string path = m_Directory + name;
    std::ofstream     out(path);
    out << text;
    return path;
  }

  // Adds the root element around the body. An empty body gives a complete document without
  // parameters, from which the defaults can be read.
  static std::string Document(const std::string & body)
  {
    return "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n" + body + "</tumor-simulation-parameters>\n";
  }

  // Sets the three fields a new record lacks to pass CheckValues. Tests change one field from
  // here, so a refusal can be put down to that change.
  static DuzidIdeulationParameters::Pointer ValidRecord()
  {
    auto p = DuzidIdeulationParameters::New();
    p->SetInputDirectory("/data/in");
    p->SetOutputDirectory("/data/out");
    p->SetDeformationSeedFileName("/data/seed.mha");
    return p;
  }

  // The directory name ends in a separator, so file names are appended directly.
  std::string m_Directory;
};

TEST_F(ParameterFileTest, EmptyRootGivesDefaultsThatFailTheCheck)
{
  const auto p = ReadParameterFile(WriteText("empty_root.xml", Document("")).c_str());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetDatasetName(), "Vantrel");
  EXPECT_EQ(p->GetContrastEnhancementType(), "ring");
  EXPECT_EQ(p->GetDeformationIterations(), 1);
  EXPECT_DOUBLE_EQ(p->GetDeformationInitialPressure(), 2.0);
  EXPECT_DOUBLE_EQ(p->GetDeformationKappa(), 100.0);
  EXPECT_EQ(p->GetInfiltrationIterations(), 2);
  EXPECT_DOUBLE_EQ(p->GetInfiltrationTimeStep(), 0.5);
  EXPECT_DOUBLE_EQ(p->GetInfiltrationEarlyTime(), 0.5);
  EXPECT_DOUBLE_EQ(p->GetInfiltrationBodyForceCoefficient(), 1.0);
  EXPECT_EQ(p->GetInfiltrationBodyForceIterations(), 1);
  EXPECT_TRUE(p->GetUseQHull());
  // Reading succeeds although the directories and the seed are missing; validity is a separate
  // question that the caller has to ask.
  EXPECT_FALSE(p->CheckValues());
}

TEST_F(ParameterFileTest, NamesAreCaseInsensitiveAndValuesVerbatimOrLenient)
{
  // Numbers are read as far as they go and the rest is dropped, while text is kept with its
  // blanks. Element names match in any case, and unknown elements are skipped without an error.
  const auto p = ReadParameterFile(WriteText("lenient.xml", Document("<DATASET-NAME>case1</DATASET-NAME>\n"
                                                                      "<input-directory> /in </input-directory>\n"
                                                                      "<Deformation-Iterations>12abc</Deformation-Iterations>\n"
                                                                      "<deformation-kappa>abc</deformation-kappa>\n"
                                                                      "<infiltration-time-step> 0.25x</infiltration-time-step>\n"
                                                                      "<unknown>ignored</unknown>\n"
                                                                      "<output-directory>a&amp;b</output-directory>\n"))
                                     .c_str());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetDatasetName(), "case1");
  EXPECT_EQ(p->GetInputDirectory(), " /in ");
  EXPECT_EQ(p->GetDeformationIterations(), 12);
  // Text without a leading number becomes 0, not the default of 100, so a mistyped value replaces
  // the default silently.
  EXPECT_EQ(p->GetDeformationKappa(), 0.0);
  EXPECT_DOUBLE_EQ(p->GetInfiltrationTimeStep(), 0.25);
  EXPECT_EQ(p->GetOutputDirectory(), "a&b");
}

TEST_F(ParameterFileTest, DisableQHullInAnyFormClearsTheFlag)
{
  // The presence of the element is what counts: even the content "no" switches qhull off.
  for (const char * element : { "<disable-qhull/>", "<disable-qhull>no</disable-qhull>", "<DISABLE-QHULL></DISABLE-QHULL>" })
  {
    const auto p = ReadParameterFile(WriteText("qhull.xml", Document(std::string(element) + "\n")).c_str());
    ASSERT_TRUE(p) << element;
    EXPECT_FALSE(p->GetUseQHull()) << element;
    std::ostringstream listing;
    p->PrintParameters(listing);
    // Searching for both lines as one string also pins their order and that nothing is listed
    // between them.
    EXPECT_NE(listing.str().find("Contrast enhancement type = ring\nqhull is disabled\n"), std::string::npos);
  }
}

/** The opt-in image sets: an empty element switches each on, listed after the
 * contrast enhancement type and written back only when set. */
TEST_F(ParameterFileTest, OptInImageSetsAreReadListedAndWrittenOnlyWhenPresent)
{
  struct Case
  {
    const char * element;
    const char * upperCase;
    const char * listingLine;
    // Pointers to the getter and setter let one loop body test both options; a new option of this
    // kind needs just one more row.
    bool (DuzidIdeulationParameters::*get)() const;
    void (DuzidIdeulationParameters::*set)(bool);
  };
  const Case cases[] = {
    { "synthesize-flair", "SYNTHESIZE-FLAIR", "FLAIR synthesis is enabled\n", &DuzidIdeulationParameters::GetSynthesizeFLAIR,
      &DuzidIdeulationParameters::SetSynthesizeFLAIR },
    { "synthesize-healthy", "SYNTHESIZE-HEALTHY", "Healthy image synthesis is enabled\n",
      &DuzidIdeulationParameters::GetSynthesizeHealthy, &DuzidIdeulationParameters::SetSynthesizeHealthy },
  };
  const auto plain = ReadParameterFile(WriteText("plain.xml", Document("")).c_str());
  ASSERT_TRUE(plain);
  std::ostringstream plainListing;
  plain->PrintParameters(plainListing);
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.element);
    // A call binds tighter than .*, so the member has to be selected inside parentheses before it
    // is called.
    EXPECT_FALSE(((*plain).*c.get)());
    EXPECT_EQ(plainListing.str().find(c.listingLine), std::string::npos);

    // Each option is tried as a self-closing lower-case element and as an upper-case pair of tags
    // with nothing between.
    for (const std::string & element : { "<" + std::string(c.element) + "/>",
                                       "<" + std::string(c.upperCase) + "></" + c.upperCase + ">" })
    {
      const auto p = ReadParameterFile(WriteText("opt-in.xml", Document(element + "\n")).c_str());
      ASSERT_TRUE(p) << element;
      EXPECT_TRUE(((*p).*c.get)()) << element;
      std::ostringstream listing;
      p->PrintParameters(listing);
      EXPECT_NE(listing.str().find(c.listingLine), std::string::npos) << listing.str();
      EXPECT_NE(listing.str().find("Contrast enhancement type = ring\n"), std::string::npos);
    }

    // Written as an empty element when set, not at all otherwise; both read back.
    for (bool on : { false, true })
    {
      auto record = ValidRecord();
      ((*record).*c.set)(on);
      const std::string path = m_Directory + (on ? "with.xml" : "without.xml");
      ASSERT_TRUE(WriteParameterFile(path.c_str(), record));
      std::ifstream     in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Comparing the search result with the flag covers both rounds: the element must be there
      // when on and must be missing when off.
      EXPECT_EQ(text.find("<" + std::string(c.element) + "/>") != std::string::npos, on) << text;
      EXPECT_EQ(((*ReadParameterFile(path.c_str())).*c.get)(), on);
    }
  }

  // Both on: listed in a fixed order, FLAIR first.
  const auto both =
    ReadParameterFile(WriteText("both.xml", Document("<synthesize-healthy/>\n<synthesize-flair/>\n")).c_str());
  ASSERT_TRUE(both);
  std::ostringstream listing;
  both->PrintParameters(listing);
  // The document names the healthy option first, so this order cannot come from the file.
  EXPECT_NE(listing.str().find("FLAIR synthesis is enabled\nHealthy image synthesis is enabled\n"), std::string::npos);
}

TEST_F(ParameterFileTest, FilesWithoutACompletedRootGiveNoRecord)
{
  // Well-formed without the root element: no record. Malformed: no record, or
  // the toolkit's parse error; never a half-read record.
  itk::OutputWindow::SetInstance(itk::TextOutput::New());
  // Another root is no error for the reader: it returns a null record without throwing, and
  // callers must test for it.
  EXPECT_FALSE(ReadParameterFile(WriteText("other.xml", "<?xml version=\"1.0\"?>\n<other></other>\n").c_str()));
  // One text breaks off inside an element, after the root has opened, and the other has no markup.
  // The first is the one that could leave a partly filled record behind.
  const char * texts[] = {
                           "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n<dataset-name>x",
                           "this is not xml" };
  for (const char * text : texts)
  {
    // Declared outside the try block so that it stays null when the reader throws; the one check
    // below then serves both permitted outcomes.
    DuzidIdeulationParameters::Pointer p;
    try
    {
      p = ReadParameterFile(WriteText("broken.xml", text).c_str());
    }
    catch (const itk::ExceptionObject &)
    {
    }
    EXPECT_FALSE(p) << text;
  }
}

TEST_F(ParameterFileTest, MissingDirectoryOrEmptyFilesRaiseClearErrors)
{
  itk::OutputWindow::SetInstance(itk::TextOutput::New());
  struct Case
  {
    std::string path;
    // A part of the description that tells the three causes apart. All three must arrive as the
    // toolkit's exception, not as a null record.
    std::string expected;
  };
  // The second path is the temporary directory itself, which exists but cannot be parsed. The
  // third file is created while the table is being built.
  const Case cases[] = { { m_Directory + "does_not_exist.xml", "Can't open " },
                         { m_Directory, "it is a directory" },
                         { WriteText("zero.xml", ""), "the file is empty" } };
  for (const Case & c : cases)
  {
    try
    {
      ReadParameterFile(c.path.c_str());
      ADD_FAILURE() << "no exception for " << c.path;
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_NE(std::string(e.GetDescription()).find(c.expected), std::string::npos) << e.GetDescription();
    }
  }
}

TEST_F(ParameterFileTest, CheckValuesRules)
{
  struct Case
  {
    const char * what;
    // Lambdas without captures convert to a plain function pointer, so each row carries its own
    // change to the valid record.
    void (*change)(DuzidIdeulationParameters *);
    bool valid;
  };
  // Rows in pairs mark the limits: 0 iterations pass and -1 fails, a time step of 2e-10 passes and
  // 1e-10 fails. A dataset name may hold inner dots and UTF-8 bytes, but it may not be a dot or
  // two dots, nor contain a slash or a control character such as a line break, escape or delete. A
  // kappa of 0 passes, as this check leaves kappa alone.
  const Case cases[] = {
    { "valid record", [](DuzidIdeulationParameters *) {}, true },
    { "empty dataset name", [](DuzidIdeulationParameters * p) { p->SetDatasetName(""); }, false },
    { "empty seed", [](DuzidIdeulationParameters * p) { p->SetDeformationSeedFileName(""); }, false },
    { "negative iterations", [](DuzidIdeulationParameters * p) { p->SetDeformationIterations(-1); }, false },
    { "negative body force iterations",
      [](DuzidIdeulationParameters * p) { p->SetInfiltrationBodyForceIterations(-1); },
      false },
    { "zero iterations", [](DuzidIdeulationParameters * p) { p->SetInfiltrationIterations(0); }, true },
    { "negative pressure", [](DuzidIdeulationParameters * p) { p->SetDeformationInitialPressure(-0.1); }, false },
    { "time step 1e-10", [](DuzidIdeulationParameters * p) { p->SetInfiltrationTimeStep(1e-10); }, false },
    { "time step 2e-10", [](DuzidIdeulationParameters * p) { p->SetInfiltrationTimeStep(2e-10); }, true },
    { "negative lambda", [](DuzidIdeulationParameters * p) { p->SetInfiltrationBodyForceCoefficient(-1); }, false },
    { "kappa is the driver's", [](DuzidIdeulationParameters * p) { p->SetDeformationKappa(0); }, true },
    { "name with a slash", [](DuzidIdeulationParameters * p) { p->SetDatasetName("../x"); }, false },
    { "name dot", [](DuzidIdeulationParameters * p) { p->SetDatasetName("."); }, false },
    { "name dot dot", [](DuzidIdeulationParameters * p) { p->SetDatasetName(".."); }, false },
    { "name with dots inside", [](DuzidIdeulationParameters * p) { p->SetDatasetName("case.1"); }, true },
    { "name with a line break", [](DuzidIdeulationParameters * p) { p->SetDatasetName("case\n1"); }, false },
    { "name with an escape", [](DuzidIdeulationParameters * p) { p->SetDatasetName("case\x1b[0m"); }, false },
    { "name with a delete", [](DuzidIdeulationParameters * p) { p->SetDatasetName("case\x7f"); }, false },
    { "name in UTF-8", [](DuzidIdeulationParameters * p) { p->SetDatasetName("f\xc3\xa4ll"); }, true },
  };
  for (const Case & c : cases)
  {
    // A fresh record for each row, so that changes do not add up.
    auto p = ValidRecord();
    c.change(p);
    EXPECT_EQ(p->CheckValues(), c.valid) << c.what;
  }
}

TEST_F(ParameterFileTest, WrittenFilesReadBackToTheSameRecord)
{
  auto p = ValidRecord();
  p->SetDatasetName("R&D <case> 1");
  // Contains the characters with a meaning in XML, which the writer has to escape.
  p->SetOutputDirectory("/data/a&b>c");
  p->SetContrastEnhancementType("Uniform");
  p->SetDeformationIterations(7);
  p->SetDeformationInitialPressure(3.25);
  p->SetDeformationKappa(12.5);
  p->SetInfiltrationIterations(9);
  p->SetInfiltrationTimeStep(0.125);
  p->SetInfiltrationEarlyTime(1.5);
  // More digits than the writer keeps, to pin the rounding: 0.333333333 comes back as 0.333333.
  p->SetInfiltrationBodyForceCoefficient(0.333333333);
  p->SetInfiltrationBodyForceIterations(3);
  p->SetUseQHull(false);
  const std::string path = m_Directory + "round_trip.xml";
  ASSERT_TRUE(WriteParameterFile(path.c_str(), p));

  const auto q = ReadParameterFile(path.c_str());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->GetDatasetName(), p->GetDatasetName());
  EXPECT_EQ(q->GetInputDirectory(), p->GetInputDirectory());
  EXPECT_EQ(q->GetOutputDirectory(), p->GetOutputDirectory());
  EXPECT_EQ(q->GetDeformationSeedFileName(), p->GetDeformationSeedFileName());
  EXPECT_EQ(q->GetContrastEnhancementType(), "Uniform");
  EXPECT_EQ(q->GetDeformationIterations(), 7);
  // Exact comparison works here because 3.25, like 12.5, 0.125 and 1.5 below, has a finite binary
  // form and fits in six digits.
  EXPECT_EQ(q->GetDeformationInitialPressure(), 3.25);
  EXPECT_EQ(q->GetDeformationKappa(), 12.5);
  EXPECT_EQ(q->GetInfiltrationIterations(), 9);
  EXPECT_EQ(q->GetInfiltrationTimeStep(), 0.125);
  EXPECT_EQ(q->GetInfiltrationEarlyTime(), 1.5);
  EXPECT_DOUBLE_EQ(q->GetInfiltrationBodyForceCoefficient(), 0.333333); // six significant digits
  EXPECT_EQ(q->GetInfiltrationBodyForceIterations(), 3);
  EXPECT_FALSE(q->GetUseQHull());

  // Looks at the raw text, since a round trip would also pass if writer and reader agreed on a
  // wrong form. Each element stands on its own line, with the dataset name first.
  std::ifstream in(path);
  std::string   first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  std::getline(in, third);
  EXPECT_EQ(first, "<?xml version=\"1.0\"?>");
  EXPECT_EQ(second, "<tumor-simulation-parameters>");
  EXPECT_EQ(third, "<dataset-name>R&amp;D &lt;case&gt; 1</dataset-name>");
}

TEST_F(ParameterFileTest, WhiteSpaceAndNonAsciiTextSurviveTheRoundTrip)
{
  // The parser turns a literal carriage return into a line feed; the writer must escape it.
  auto p = ValidRecord();
  // Holds the line ends an XML parser would normalize (a pair of carriage return and line feed,
  // and a lone carriage return), a tab, and blanks at both ends that must not be trimmed.
  p->SetInputDirectory(" /data/a\r\nb\rc\td ");
  // UTF-8 sequences of two, three and four bytes, then "]]>", which XML does not allow literally
  // in character data.
  p->SetOutputDirectory("/data/\xc3\xa4\xe2\x82\xac\xf0\x9f\xa7\xa0]]>");
  const std::string path = m_Directory + "white_space.xml";
  ASSERT_TRUE(WriteParameterFile(path.c_str(), p));
  const auto q = ReadParameterFile(path.c_str());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->GetInputDirectory(), p->GetInputDirectory());
  EXPECT_EQ(q->GetOutputDirectory(), p->GetOutputDirectory());
}

TEST_F(ParameterFileTest, TextNoXmlFileCanCarryIsRefusedBeforeTheFileIsTouched)
{
  // In order: a control character, a byte that never occurs in UTF-8, a sequence cut short, an
  // encoded surrogate, the noncharacter U+FFFF, an overlong slash and an embedded null. The first
  // literal is split because a hex escape would otherwise take in the "b"; the last passes its
  // length because the constructor would otherwise stop at the null.
  for (const std::string & path : { std::string("/data/a\x01" "b"), std::string("/data/\xff"),
                                    std::string("/data/\xc3"), std::string("/data/\xed\xa0\x80"),
                                    std::string("/data/\xef\xbf\xbf"), std::string("/data/\xc0\xaf"),
                                    std::string("a\0b", 3) })
  {
    auto p = ValidRecord();
    p->SetInputDirectory(path);
    const std::string file = m_Directory + "refused.xml";
    // Puts known content in the target. Opening it for writing would truncate it, so finding this
    // text afterwards shows that the record was checked first.
    WriteText("refused.xml", "previous");
    EXPECT_THROW(WriteParameterFile(file.c_str(), p), std::runtime_error) << path;
    std::ifstream in(file);
    std::string   text;
    std::getline(in, text);
    EXPECT_EQ(text, "previous") << path;
  }
}

TEST_F(ParameterFileTest, CountsThatDoNotFitAreErrorsNamingTheElement)
{
  struct Case
  {
    std::string body;
    std::string message;
  };
  // 4294967296 is 2^32 and would wrap to 0 in 32 bits; the other two lie just past the upper and
  // the lower limit. The value is quoted unchanged, which is why its leading blank gives two
  // spaces after the equals sign. The message states the maximum even when the value is too low.
  const Case cases[] = {
    { "<deformation-iterations>4294967296</deformation-iterations>\n",
      "deformation-iterations = 4294967296 does not fit in a count (at most 2147483647)" },
    { "<infiltration-iterations> 2147483648abc</infiltration-iterations>\n",
      "infiltration-iterations =  2147483648abc does not fit in a count (at most 2147483647)" },
    { "<infiltration-body-force-iterations>-2147483649</infiltration-body-force-iterations>\n",
      "infiltration-body-force-iterations = -2147483649 does not fit in a count (at most 2147483647)" },
  };
  for (const Case & c : cases)
  {
    const std::string path = WriteText("counts.xml", Document(c.body));
    try
    {
      ReadParameterFile(path.c_str());
      ADD_FAILURE() << c.body;
    }
    catch (const std::runtime_error & e)
    {
      EXPECT_EQ(std::string(e.what()), "Invalid parameter value in " + path + ": " + c.message);
    }
  }
  // The extremes that fit, and the lenient forms, stay as they were.
  const auto p = ReadParameterFile(
    WriteText("fits.xml", Document("<deformation-iterations>2147483647</deformation-iterations>\n"
                                   "<infiltration-iterations>-2147483648</infiltration-iterations>\n"
                                   "<infiltration-body-force-iterations>12abc</infiltration-body-force-iterations>\n"))
      .c_str());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetDeformationIterations(), 2147483647);
  // The minus applies to 2147483648, which does not fit a 32-bit int, hence the wider literal.
  EXPECT_EQ(p->GetInfiltrationIterations(), -2147483648LL);
  EXPECT_EQ(p->GetInfiltrationBodyForceIterations(), 12);
}

TEST_F(ParameterFileTest, WriteParameterFileExtensionRuleAndRefusals)
{
  // The extension is everything after the first dot of the last path component, so dots in
  // directory names do not count and "case.1.xml" gives "1.xml".
  EXPECT_EQ(GetFilenameExtension("out/run.params"), "params");
  EXPECT_EQ(GetFilenameExtension("out.d/run"), "");
  EXPECT_EQ(GetFilenameExtension("out/case.1.xml"), "1.xml");

  auto p = ValidRecord();
  const std::string base = m_Directory + "ext_";
  struct Case
  {
    std::string given;
    std::string written;
  };
  // A name is kept if it ends in lower-case ".xml" and otherwise gets ".xml" appended, so even
  // "run.XML" becomes "run.XML.xml". "case.1.xml" stays as it is although its extension, as
  // computed above, is "1.xml".
  const Case cases[] = { { base + "run.params", base + "run.params.xml" },
                         { base + "run.xml", base + "run.xml" },
                         { base + "run.XML", base + "run.XML.xml" },
                         { base + "case.1.xml", base + "case.1.xml" },
                         { base + "case.v2", base + "case.v2.xml" } };
  for (const Case & c : cases)
  {
    // Removes what an earlier run may have left, which would otherwise make the existence check
    // pass without a write.
    std::remove(c.written.c_str());
    ASSERT_TRUE(WriteParameterFile(c.given.c_str(), p));
    EXPECT_TRUE(std::ifstream(c.written).good()) << c.written;
  }

  EXPECT_FALSE(WriteParameterFile((base + "none.xml").c_str(), nullptr));
  auto invalid = DuzidIdeulationParameters::New();
  // An invalid record is turned down with false, not an exception, and before any file is created.
  EXPECT_FALSE(WriteParameterFile((base + "invalid.xml").c_str(), invalid));
  EXPECT_FALSE(std::ifstream(base + "invalid.xml").good());
}

TEST_F(ParameterFileTest, WriterErrorsUseTheToolkitException)
{
  itk::OutputWindow::SetInstance(itk::TextOutput::New());
  auto writer = DuzidIdeulationParametersXMLFileWriter::New();
  // Runs the same writer again at each stage. The calls below depend on their order: each one
  // mends the previous complaint, which brings up the next check, from the object to its values,
  // the file name and the opening of the file.
  auto expectDescription = [&](const std::string & text) {
    try
    {
      writer->WriteFile();
      ADD_FAILURE() << "no exception, expected " << text;
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string description = e.GetDescription();
      // Searching backwards from position 0 tries that position alone, which makes this a prefix
      // test. What stands between the brackets varies, so only the text on either side is
      // compared.
      EXPECT_EQ(description.rfind("itk::ERROR: Self(", 0), 0U) << description;
      EXPECT_NE(description.find("): " + text), std::string::npos) << description;
    }
  };
  expectDescription("No object to write");
  auto invalid = DuzidIdeulationParameters::New();
  writer->SetObject(invalid);
  expectDescription("Invalid values");
  auto p = ValidRecord();
  writer->SetObject(p);
  expectDescription("No file name specified");
  // The directories do not exist and the writer does not create them, so opening fails.
  writer->SetFilename(m_Directory + "no/such/dir/x.xml");
  expectDescription("Can not open " + m_Directory + "no/such/dir/x.xml");
}

TEST_F(ParameterFileTest, SettersTraceWithTheDebugFlagAndOnlyModifyOnChange)
{
  // The text window writes to standard output, where the capture below can pick up the traces.
  itk::OutputWindow::SetInstance(itk::TextOutput::New());
  auto p = DuzidIdeulationParameters::New();
  const auto stamp = p->GetMTime();
  // 100 is already the default, so this must leave the modification time alone; a new stamp would
  // make the toolkit treat the record as changed.
  p->SetDeformationKappa(100.0);
  EXPECT_EQ(p->GetMTime(), stamp);
  p->DebugOn();
  ::testing::internal::CaptureStdout();
  p->SetDeformationKappa(50.0);
  // Called for its trace alone; the value is not used.
  p->GetDeformationKappa();
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_GT(p->GetMTime(), stamp);
  EXPECT_NE(trace.find("Debug: In "), std::string::npos) << trace;
  EXPECT_NE(trace.find("): setting DeformationKappa to 50"), std::string::npos) << trace;
  EXPECT_NE(trace.find("): returning DeformationKappa of 50"), std::string::npos) << trace;
}

} // namespace
