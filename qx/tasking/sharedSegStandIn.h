// STAND-IN until the shared segment's root record (`SharedSeg`) exists:
// the one place where threads and locks find the segment's root.  The
// real accessor reads `SharedSegmentBase` while `SharedSegmentValid` is
// set; replacing this pair of files changes no caller.
#ifndef QX_TASKING_SHAREDSEGSTANDIN_H
#define QX_TASKING_SHAREDSEGSTANDIN_H

// The daemon address of the segment's root record, or null while no valid
// segment is mapped.
char *sharedSegRoot();

// Sets what sharedSegRoot answers (null: no segment).  Tests and the node
// tools that lay out a segment of their own call it.
void setSharedSegRootStandIn(char *rootP);

#endif
