// The optional model refinements of the parameter file: round trip, listing and refused values.
#include "xmlio/ParameterFile.h"
#include "xmlio/ParameterProfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace
{
// Wraps the body in a document that already names the input, output and seed, so a record read
// from it can be written again. The stream closes on return, which puts the text on disk before
// the caller reads the path.
std::string
Write(const std::string & name, const std::string & body)
{
  const std::string path = ::testing::TempDir() + name;
  std::ofstream     out(path);
  out << "<?xml version=\"1.0\"?>\n<tumor-simulation-parameters>\n<input-directory>/in</input-directory>\n"
         "<output-directory>/out</output-directory>\n<deformation-seed>/s.mha</deformation-seed>\n"
      << body << "</tumor-simulation-parameters>\n";
  return path;
}

// Copies the characters unformatted, so white space and line ends count when two files are
// compared.
std::string
Slurp(const std::string & path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ModelRefinements, AbsentElementsLeaveTheWrittenFileAndListingAsBefore)
{
  const auto p = ReadParameterFile(Write("refinements-plain.xml", "").c_str());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->GetRefinements().Empty());
  const std::string path = ::testing::TempDir() + "refinements-plain-copy.xml";
  ASSERT_TRUE(WriteParameterFile(path.c_str(), p));
  // Many refinement elements start with "mr-", and nothing else in this document contains that
  // text, so one search covers them.
  EXPECT_EQ(Slurp(path).find("mr-"), std::string::npos);
  std::ostringstream listing;
  p->PrintParameters(listing);
  EXPECT_EQ(listing.str().find("MR "), std::string::npos);
  std::remove(path.c_str());
}

TEST(ModelRefinements, TheGlioblastomaProfileRoundTripsThroughAFile)
{
  auto p = ReadParameterFile(Write("gbm.xml", "").c_str());
  ASSERT_TRUE(ApplyParameterProfile("glioblastoma", p));
  // Set on top of the profile, so that these four are present in the round trip whatever the
  // profile chooses. The values lie inside the ranges the reader enforces; a falx elasticity of 0,
  // for instance, would be refused on reading.
  p->GetRefinements().FalxElasticity = 0.01;
  p->GetRefinements().EnhancementRim = std::vector<double>{ 0.5, 0.3 };
  p->GetRefinements().InfiltrationIrregularity = std::vector<double>{ 0.5, 8.0 };
  p->GetRefinements().GrayMatterEdema = 0.3;
  const std::string path = ::testing::TempDir() + "gbm-copy.xml";
  ASSERT_TRUE(WriteParameterFile(path.c_str(), p));
  const auto q = ReadParameterFile(path.c_str());
  ASSERT_TRUE(q);
  const ModelRefinements & a = p->GetRefinements();
  const ModelRefinements & b = q->GetRefinements();
  EXPECT_EQ(a.GadWeights, b.GadWeights);
  EXPECT_EQ(a.T1Weights, b.T1Weights);
  EXPECT_EQ(a.T2Weights, b.T2Weights);
  EXPECT_EQ(a.FLAIRWeights, b.FLAIRWeights);
  EXPECT_EQ(a.Noise, b.Noise);
  EXPECT_EQ(a.TumourTexture, b.TumourTexture);
  EXPECT_EQ(a.Necrosis, b.Necrosis);
  EXPECT_EQ(a.NecrosisWeights, b.NecrosisWeights);
  EXPECT_EQ(a.EnhancementRim, b.EnhancementRim);
  // Two absent values also compare equal, so presence is tested apart from equality.
  EXPECT_TRUE(a.EnhancementTumourShare);
  EXPECT_EQ(a.EnhancementTumourShare, b.EnhancementTumourShare);
  EXPECT_EQ(a.InfiltrationIrregularity, b.InfiltrationIrregularity);
  EXPECT_EQ(a.Inhomogeneity, b.Inhomogeneity);
  EXPECT_EQ(a.FalxElasticity, b.FalxElasticity);
  EXPECT_EQ(a.GrayMatterInfiltration, b.GrayMatterInfiltration);
  // Presence is asserted on the record read back: if the writer dropped one of these and the
  // profile had not set it either, the comparisons below would still pass.
  ASSERT_TRUE(b.DeformationSolver && b.CSFElasticity && b.TumourIrregularity);
  EXPECT_EQ(a.DeformationSolver, b.DeformationSolver);
  EXPECT_EQ(a.CSFElasticity, b.CSFElasticity);
  EXPECT_EQ(a.TumourIrregularity, b.TumourIrregularity);
  EXPECT_EQ(a.GrayMatterEdema, b.GrayMatterEdema);
  EXPECT_TRUE(b.MagnitudeNoise);
  EXPECT_TRUE(b.ZeroBackground);
  EXPECT_TRUE(b.TextureContrast);
  // Writing the record read back gives the same file.
  const std::string again = ::testing::TempDir() + "gbm-again.xml";
  ASSERT_TRUE(WriteParameterFile(again.c_str(), q));
  // Comparing the whole text also covers elements without a comparison of their own above, and
  // shows that number formatting is stable after the first write.
  EXPECT_EQ(Slurp(path), Slurp(again));
  std::ostringstream listing;
  q->PrintParameters(listing);
  EXPECT_NE(listing.str().find("MR magnitude noise is enabled"), std::string::npos);
  EXPECT_NE(listing.str().find("MR texture contrast is enabled"), std::string::npos);
  // The test never sets 0.55 and 0.1 itself; they come from the glioblastoma profile and have
  // passed through the file.
  EXPECT_NE(listing.str().find("Enhancement tumour share (level, width) = 0.55 0.1"), std::string::npos);
  EXPECT_NE(listing.str().find("Falx Young's modulus (MPa) = 0.01"), std::string::npos);
  std::remove(path.c_str());
  std::remove(again.c_str());
}

TEST(ModelRefinements, OutOfRangeOrMalformedValuesAreRefusedNamingTheElement)
{
  struct Case
  {
    const char * body;
    // Only the start of the expected text after the path; several rows stop in the middle of the
    // range description, so its wording beyond that point is not pinned.
    const char * message;
  };
  // The rows cover a wrong number of values (four T1 weights where five are due), a value past its
  // bound (11 where 10 is the most), text that is no number (x), nan, and a fraction where a whole
  // number is due (2.5). Elements with two values are also tried with just one of them out of
  // range, as in "0.5 0".
  const Case cases[] = {
    { "<mr-t1-weights>1 1 1 1</mr-t1-weights>", "mr-t1-weights = \"1 1 1 1\" (5 numbers from 0 to 10 expected)" },
    { "<mr-gad-weights>1 1 1 1 1 11</mr-gad-weights>", "mr-gad-weights = \"1 1 1 1 1 11\" (6 numbers from 0 to 10" },
    { "<mr-noise>20 20 x 20</mr-noise>", "mr-noise = \"20 20 x 20\" (4 numbers from 0 to 1000 expected)" },
    { "<mr-inhomogeneity>1.5</mr-inhomogeneity>", "mr-inhomogeneity = \"1.5\" (one number from 0 to 1 expected)" },
    { "<mr-necrosis>0.5 0.5</mr-necrosis>", "mr-necrosis = \"0.5 0.5\" (a share from 0 to 1 and a scale from 1 to 50 mm" },
    { "<mr-tumour-texture>-0.1 5</mr-tumour-texture>", "mr-tumour-texture = \"-0.1 5\"" },
    { "<enhancement-rim>0.99 0.3</enhancement-rim>", "enhancement-rim = \"0.99 0.3\" (a level from 0.05 to 0.95" },
    { "<tumour-front>0.5 0</tumour-front>", "tumour-front = \"0.5 0\"" },
    { "<enhancement-tumour-share>0.5</enhancement-tumour-share>",
      "enhancement-tumour-share = \"0.5\" (a level from 0.05 to 0.95 and a width from 0.01 to 1 expected)" },
    { "<infiltration-irregularity>2 8</infiltration-irregularity>", "infiltration-irregularity = \"2 8\" (an amplitude" },
    { "<falx-elasticity>0</falx-elasticity>", "falx-elasticity = \"0\" (one number from 0.0007 to 10 expected)" },
    { "<infiltration-gray-matter>nan</infiltration-gray-matter>", "infiltration-gray-matter = \"nan\"" },
    { "<deformation-solver>2.5 0.01</deformation-solver>", "deformation-solver = \"2.5 0.01\" (a whole number of" },
    { "<deformation-solver>100 0.9</deformation-solver>", "deformation-solver = \"100 0.9\"" },
    { "<deformation-solver>0 0.01</deformation-solver>", "deformation-solver = \"0 0.01\"" },
    { "<csf-elasticity>0.00002 0.5</csf-elasticity>", "csf-elasticity = \"0.00002 0.5\" (a Young's modulus from" },
    { "<csf-elasticity>0.00002</csf-elasticity>", "csf-elasticity = \"0.00002\"" },
    { "<tumour-irregularity>0.5 0.5</tumour-irregularity>", "tumour-irregularity = \"0.5 0.5\" (an amplitude" },
    { "<edema-gray-matter>1.2</edema-gray-matter>", "edema-gray-matter = \"1.2\" (one number from 0 to 1 expected)" },
  };
  for (const Case & c : cases)
  {
    // The same name is used for each row; opening the stream truncates the file, so nothing of the
    // previous row remains.
    const std::string path = Write("refinements-refused.xml", std::string(c.body) + "\n");
    try
    {
      ReadParameterFile(path.c_str());
      ADD_FAILURE() << c.body << " was accepted";
    }
    catch (const std::runtime_error & e)
    {
      // The message names the file as well as the element, and quotes the value as it was written.
      const std::string expected = "Invalid parameter value in " + path + ": " + c.message;
      // Cuts the message to the length of the expectation, which makes this a prefix test. A
      // message shorter than that is compared whole and fails.
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
  }
}
} // namespace
