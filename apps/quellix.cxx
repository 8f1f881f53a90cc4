// quellix: simulates a brain tumour in a healthy-brain data set and writes
// synthetic MR images with their ground truth. Usage: quellix <params.xml>
#include "simulation/QuellixMain.h"

int
main(int argc, char * argv[])
{
  return QuellixMain(argc, argv);
}
