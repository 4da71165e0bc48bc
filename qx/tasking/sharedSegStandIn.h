// STAND-IN until threads and locks read the shared segment's root record
// (`SharedSeg`) directly: the one place where they find it.  The daemon's
// CreateSharedMemory sets it once the segment is valid and
// cxiDeleteSharedMemory clears it; tools that only attach the segment
// leave it null, so that their own mutexes never join the daemon's lists.
// Replacing this pair of files changes no caller.
#ifndef QX_TASKING_SHAREDSEGSTANDIN_H
#define QX_TASKING_SHAREDSEGSTANDIN_H

// The daemon address of the segment's root record, or null while no valid
// segment is mapped.
char *sharedSegRoot();

// Sets what sharedSegRoot answers (null: no segment).  The daemon's
// segment creation and deletion call it; tests and node tools that lay out
// a segment of their own do too.
void setSharedSegRootStandIn(char *rootP);

#endif
