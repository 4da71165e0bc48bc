// Stand-in for the scan of one pass of a defragmentation run
// (`defragInodeTraversal`, declared in DefragRun.h): the per-disk state of
// a pass, the reservation of a destination in a hole and the scan of the
// inodes that moves the files' blocks are not built.  A full run answers
// "not supported" at its first pass and moves nothing; the report of -i,
// the target check of -u and the registration of a run are the real ones.
#ifndef QX_DEFRAG_DEFRAGSCANSTANDIN_H
#define QX_DEFRAG_DEFRAGSCANSTANDIN_H

#include "qx/defrag/DefragRun.h"

#endif
