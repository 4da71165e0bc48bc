// The copy-on-write of a file's data into the newest older snapshot
// before its blocks change (`PVXCopyDataOnWrite`), and the walk over the
// snapshot copy's block map it makes.
#ifndef QX_FS_SNAPCOPYONWRITE_H
#define QX_FS_SNAPCOPYONWRITE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class OpenFile;
class StripeGroup;

// Blocks first..last (block numbers, inclusive; a last of INT64_MAX runs
// to the end) of fileId's file, about to change, reach the snapshot older
// than the file's copy: move 0 copies their data, 1 hands the blocks
// themselves over (the file loses them: only for blocks it rewrites whole
// or frees).  Blocks the snapshot holds already, or beyond its copy's
// end, are left alone.  The file's inode is copied first; a copy of the
// whole snapshot copy marks the file's data copied.  Without an older
// snapshot the file is only marked.  The caller holds no lock of the
// file.
[[nodiscard]] Errno PVXCopyDataOnWrite(StripeGroup *sgP, const FileUID &fileId, int move, int64_t first,
                                       int64_t last);

// The walk on the destination dstP (the older snapshot's copy, its flush
// flag taken here) from srcP: every block of [first, last] whose entry in
// dstP is ditto gets srcP's block (copied or moved), or srcP's hole or
// broken address.  *lsnP: the highest log position of the moves.  Copies
// whose block map lies below the inode (indirection levels above 1)
// answer "not supported".
[[nodiscard]] Errno copyDataOnWrite(OpenFile *dstP, OpenFile *srcP, int move, int64_t first, int64_t last,
                                    int64_t *lsnP);

// Answers in place of the copy (null: the copy runs).
extern Errno (*copyDataOnWriteAnswerP)(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start,
                                         int64_t end);

#endif
