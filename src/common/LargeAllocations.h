#ifndef quellix_common_LargeAllocations_h
#define quellix_common_LargeAllocations_h

/** Makes the C library map every large allocation (image buffers, meshes'
 * arrays) on its own and return it to the system when it is freed.
 *
 * glibc's allocator raises its mapping threshold to the largest block freed so
 * far (up to 32 MB). After the first full-size float image of a run is freed,
 * the later buffers of a few to twenty megabytes are carved from the heap
 * arenas of whichever worker thread allocates them, and a freed buffer stays
 * resident for as long as any smaller block above it in the arena lives: the
 * run's resident memory then grows with every stage instead of following
 * the images alive. A fixed threshold of 1 MB keeps the buffers apart. The
 * values computed do not change. Without glibc this does nothing. */
void UseMappedLargeAllocations();

#endif
