#ifndef quellix_common_ReturnFreedMemory_h
#define quellix_common_ReturnFreedMemory_h

/** Gives the memory of freed blocks back to the system.
 *
 * glibc's allocator raises its mapping threshold to the largest block freed so
 * far (up to 32 MB): after the first full-size float image of a run is freed,
 * later image buffers of that size and below come from the heap arenas of
 * whichever thread allocates them and stay resident when they are freed, as
 * long as any live block lies above them. Reusing them saves the page faults
 * of fresh memory within a stage; between stages, where the images of the
 * stage before are gone, the resident memory would otherwise keep what they
 * held. This returns every free page of every arena. The values computed do
 * not change. Without glibc this does nothing. */
void ReturnFreedMemory();

#endif
