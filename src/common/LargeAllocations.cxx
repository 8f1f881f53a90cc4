// The allocation policy for large blocks: mapped one by one and returned when freed.

#include "common/LargeAllocations.h"

// Any C library header tells whether this is glibc.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void
UseMappedLargeAllocations()
{
#if defined(__GLIBC__)
  // Setting the threshold explicitly also stops its dynamic adjustment.
  constexpr int Threshold = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, Threshold);
#endif
}
