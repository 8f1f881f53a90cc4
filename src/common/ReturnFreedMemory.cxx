// Returns the free pages of the C library's heap arenas to the system.

#include "common/ReturnFreedMemory.h"

// Any C library header tells whether this is glibc.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void
ReturnFreedMemory()
{
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
