// quellix-seed: a tumour seed (ball or lobulated, with nodules) on the grid of an existing data set.
#include "common/OptionReader.h"
#include "dataset/CommandFailure.h"
#include "dataset/DataSetGridLimits.h"
#include "dataset/DataSetSeedWriter.h"

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

namespace
{
// One name serves the usage text, the option reader and the failure handling in main.
const char * const Program = "quellix-seed";

// Passed to OptionReader as a callback, so it writes to whichever stream it is handed. Ranges and
// defaults in the text are plain literals: "0 to 8" repeats the bounds of the --nodules option in
// main, so a change there needs one here too.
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

} // namespace

int
main(int argc, char * argv[])
{
  DataSetSeedWriter::Settings settings;
  OptionReader                options(Program, PrintUsage);
  // Each option writes into settings through a reference, so settings must outlive the reading,
  // and an option that is not given leaves its default in place. The radius range excludes 0 and
  // includes MaxSeedRadius. Its message spells the limit out as 50 and has to follow that
  // constant.
  options
    .Point("--at",
           "--at",
           "three numbers X,Y,Z in millimetres",
           [&](const std::array<double, 3> & point)
           {
             settings.centre = Vec3(point[0], point[1], point[2]);
             // A separate flag is needed because no coordinate can mean "not given": --at 0,0,0 is
             // a valid request.
             settings.useCentre = true;
           })
    .Number("--radius",
            "--radius",
            { 0.0, DataSetGridLimits::MaxSeedRadius, false, true, "a number of millimetres above 0 and at most 50" },
            settings.radius)
    .Seed("--seed", settings.seed)
    .Value("--shape",
           "--shape needs a value",
           [&](const std::string & value)
           {
             // Only the two exact lower-case words pass. The choice below relies on this check,
             // since it takes everything that is not "ball" as lobulated.
             if (value != "ball" && value != "lobulated")
             {
               throw OptionReader::Refusal("invalid --shape \"" + value + "\" (ball or lobulated)");
             }
             settings.shape = value == "ball" ? TumorSeedShape::Ball : TumorSeedShape::Lobulated;
           })
    .Integer("--nodules", "--nodules", 0, 8, [&](std::uint64_t count) { settings.nodules = static_cast<unsigned>(count); });
  // False ends the program with the status the reader chose, before the positional arguments are
  // looked at.
  if (!options.Read(argc, argv))
  {
    return options.GetExitStatus();
  }
  const std::vector<std::string> & paths = options.GetPositionals();
  // The order matters: paths[0] is the data set directory and paths[1] the output file.
  if (paths.size() != 2)
  {
    // The last case is reached with three or more paths, so paths[2] exists. For "data out.mha
    // extra" it names "extra".
    return options.Fail(paths.empty()       ? "missing <dataset-directory> argument"
                        : paths.size() == 1 ? "missing <out.mha> argument"
                                            : "unexpected argument " + paths[2]);
  }
  // Placement and printing both run inside the callable, and the value of Run becomes the exit
  // status.
  return CommandFailure::Run(Program,
                             [&]()
                             {
                               // Place comes before the first output, so an exception from it
                               // leaves no partial result line on standard output.
                               const DataSetSeedWriter::Placement placement =
                                 DataSetSeedWriter::Place(paths[0], paths[1], settings);
                               const Vec3 & centre = placement.centre;
                               // The centre comes from the placement and not from the settings,
                               // which hold no chosen centre when --at is absent.
                               std::cout << "centre " << centre.x << " " << centre.y << " " << centre.z
                                         << " mm, radius " << settings.radius << " mm";
                               if (settings.shape == TumorSeedShape::Lobulated)
                               {
                                 std::cout << ", lobulated";
                               }
                               if (settings.nodules > 0)
                               {
                                 // The placement reports its own count, which is printed beside
                                 // the requested one, as in "2 of 3 nodules".
                                 std::cout << ", " << placement.nodules << " of " << settings.nodules << " nodules";
                               }
                               // The two ordinary rules go unmentioned and any other is appended
                               // in parentheses. The comparison is by text, so these words must
                               // match those that Place sets.
                               if (placement.rule != "white matter" && placement.rule != "given")
                               {
                                 std::cout << " (" << placement.rule << ")";
                               }
                               std::cout << "\n";
                             });
}
