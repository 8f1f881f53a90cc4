#include "common/HeapMemory.h"

#include <cstdlib> // defines __GLIBC__ on the C library that has the calls below

#if defined(__GLIBC__)
#  include <malloc.h>
#endif

void
LimitHeapArenas()
{
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

void
ReturnFreedHeapMemory()
{
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
