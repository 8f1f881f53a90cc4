// quellix-seed: a tumour seed ball on the grid of an existing data set.
#include "dataset/CommandFailure.h"
#include "dataset/CommandLineValue.h"
#include "dataset/DataSetSeedWriter.h"

#include <iostream>
#include <string>

namespace
{
const char * const Program = "quellix-seed";

void
PrintUsage(std::ostream & os)
{
  os << "Usage: " << Program << " [--at X,Y,Z] [--radius MM] [--seed N] [--shape ball|lobulated]\n"
     << "                   [--nodules N] <dataset-directory> <out.mha>\n"
     << "\n"
     << "Writes a tumour seed (unsigned char, 1 inside a ball or a lobulated mass) on the grid of\n"
     << "<dataset-directory>/labels.mha and prints its centre and radius.\n"
     << "\n"
     << "  --at X,Y,Z    centre in millimetres in the data set's physical space (the\n"
     << "                coordinates of its .mha images, LPS); it must lie in gray or\n"
     << "                white matter. Without it the ball is placed in deep white matter\n"
     << "                as the phantom places its seed, the same for the same --seed;\n"
     << "                where no white matter holds the whole ball, at the deepest white\n"
     << "                matter (the ball may then reach gray matter)\n"
     << "  --radius MM   radius of the ball (default 10)\n"
     << "  --seed N      random seed of the placement and the shape (0 to 4294967295,\n"
     << "                default 1)\n"
     << "  --shape S     ball (default) or lobulated: a mass with five lobes of random\n"
     << "                size and direction, the same for the same --seed\n"
     << "  --nodules N   satellite nodules of 0.35 x the radius, 1.8 to 2.4 radii from\n"
     << "                the centre, in white or gray matter (0 to 8, default 0)\n"
     << "  --help        this text\n"
     << "\n"
     << "Example:\n"
     << "  " << Program << " --at 30,-20,25 --radius 8 /data/phantom /data/seeds/case1.mha\n";
}

int
Fail(const std::string & message)
{
  return CommandFailure::Usage(Program, message);
}
} // namespace

int
main(int argc, char * argv[])
{
  DataSetSeedWriter::Settings settings;
  std::string                 paths[2];
  int                         given = 0;
  for (int i = 1; i < argc; ++i)
  {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h")
    {
      PrintUsage(std::cout);
      return 0;
    }
    if (argument.size() > 1 && argument[0] == '-')
    {
      const std::string name = argument.substr(0, argument.find('='));
      const bool        known = name == "--at" || name == "--radius" || name == "--seed" || name == "--shape" ||
                                name == "--nodules";
      std::string       value;
      if (!known || !CommandLineValue::TakeValue(argc, argv, i, argument, value))
      {
        return Fail(known ? argument + " needs a value" : "unknown option " + argument);
      }
      if (argument == "--at")
      {
        if (!CommandLineValue::ParsePoint(value, settings.centre))
        {
          return Fail("invalid --at \"" + value + "\" (three numbers X,Y,Z in millimetres)");
        }
        settings.useCentre = true;
      }
      else if (argument == "--radius")
      {
        if (!CommandLineValue::ParseNumber(value, settings.radius) || !(settings.radius > 0.0))
        {
          return Fail("invalid --radius \"" + value + "\" (a positive number of millimetres)");
        }
      }
      else if (argument == "--seed")
      {
        if (!CommandLineValue::ParseSeed(value, settings.seed))
        {
          return Fail("invalid seed \"" + value + "\" (an integer from 0 to 4294967295)");
        }
      }
      else if (argument == "--shape")
      {
        if (value != "ball" && value != "lobulated")
        {
          return Fail("invalid --shape \"" + value + "\" (ball or lobulated)");
        }
        settings.shape = value == "ball" ? TumorSeedShape::Ball : TumorSeedShape::Lobulated;
      }
      else if (argument == "--nodules")
      {
        double count = 0.0;
        if (!CommandLineValue::ParseNumber(value, count) || count < 0.0 || count > 8.0 ||
            count != static_cast<double>(static_cast<unsigned>(count)))
        {
          return Fail("invalid --nodules \"" + value + "\" (a whole number from 0 to 8)");
        }
        settings.nodules = static_cast<unsigned>(count);
      }
      else
      {
        return Fail("unknown option " + argument);
      }
      continue;
    }
    if (given == 2)
    {
      return Fail("unexpected argument " + argument);
    }
    paths[given++] = argument;
  }
  if (given < 2)
  {
    return Fail(given == 0 ? "missing <dataset-directory> argument" : "missing <out.mha> argument");
  }
  return CommandFailure::Run(Program,
                             [&]()
                             {
                               const DataSetSeedWriter::Placement placement =
                                 DataSetSeedWriter::Place(paths[0], paths[1], settings);
                               const Vec3 & centre = placement.centre;
                               std::cout << "centre " << centre.x << " " << centre.y << " " << centre.z
                                         << " mm, radius " << settings.radius << " mm";
                               if (settings.shape == TumorSeedShape::Lobulated)
                               {
                                 std::cout << ", lobulated";
                               }
                               if (settings.nodules > 0)
                               {
                                 std::cout << ", " << placement.nodules << " of " << settings.nodules << " nodules";
                               }
                               if (placement.rule != "white matter" && placement.rule != "given")
                               {
                                 std::cout << " (" << placement.rule << ")";
                               }
                               std::cout << "\n";
                             });
}
