#ifndef quellix_common_ToolkitGlobals_h
#define quellix_common_ToolkitGlobals_h

/** Creates, once per process and on the calling thread, the toolkit's lazily
 * made process-wide state: the registry of its globals, the object factories,
 * the time stamp, the threader settings and thread pool, the release-data and
 * warning flags, the message window and the MetaImage precision.
 *
 * The toolkit makes each of these on first use and records it in one shared
 * map that no lock guards. Two threads that make their first image writer, or
 * run their first filter, at the same moment insert into that map at once and
 * corrupt the heap (rarely, and far from the cause). Every place that hands
 * toolkit work to other threads calls this first; later calls return at once,
 * and a call made while another thread is still initialising waits for it. */
void InitializeToolkitGlobals();

#endif
