#ifndef quellix_common_HeapMemory_h
#define quellix_common_HeapMemory_h

// How the run's heap hands memory back to the system between stages.
//
// The images of a run are a few megabytes (labels) to a few hundred megabytes
// (tensors). The C library serves the large ones from fresh mappings that go
// back to the system when freed, but the medium ones (float images of a few
// tens of megabytes) from its heaps, where freed blocks stay resident for
// reuse. Every thread that allocates may get a heap of its own, and a stage
// whose images are larger than those blocks (the tensor warp) cannot reuse
// them: without limits the resident size of a run is far above the memory its
// live images take.

/** Lets the threads of the process share at most two heaps, so that what one
 * thread frees the others reuse (glibc; elsewhere nothing). Call at the start
 * of the process, before it starts threads. */
void LimitHeapArenas();

/** Returns the free pages inside the heaps to the system (glibc's trim;
 * elsewhere nothing). Cheap next to a stage; the pages cost a fault each when
 * they are used again, so it is called where the next stage needs memory the
 * free blocks cannot give. */
void ReturnFreedHeapMemory();

#endif
