// The file data writes this node made that no flush is known to have made
// durable yet, so that a file's fsync, and a file system's sync, can tell
// when a failed flush lost some of them before they began: once the disk
// is taken down the sync's own flush leaves it out and succeeds, and what
// it held (the only copy of a block, or every copy on such disks) is gone.
//
// Each write is noted with every copy: each disk's index, its scheduler
// and the count of writes it had done once the write was.  A write is
// lost when every copy's disk lost that count to a failed flush
// (DiskSched::writeLost); durable when one copy's disk covered it with a
// flush that succeeded; a copy on a disk that is no longer the one noted
// (closed and made again: its close flushed it) counts as durable.
// Losses found are taken off the list and stamped: a file's with a new
// value of the count of losses found (GlobalFS::writeLossEpoch), which
// every open attached before it reports once at its next fsync (each open
// instance keeps the count at its attach, then the stamp it reported,
// qx/fs/OpenInstance.h); a file system's is reported to its next sync.
//
// In daemon memory, under one mutex; each file's list is pruned of
// durable writes as it grows, and every list of a file system at its
// sync.
#ifndef QX_FS_UNFLUSHEDWRITES_H
#define QX_FS_UNFLUSHEDWRITES_H

#include <stdint.h>

class RepDiskAddr;
class StripeGroup;

namespace UnflushedWrites {

// A write of data of the file (inode number of sgP; a snapshot's files
// take no writes of their own) to the copies rda names, done.
void noteDataWrite(StripeGroup *sgP, uint32_t inodeNum, const RepDiskAddr &rda);
// Looks for writes of sgP's files that failed flushes lost: each file
// with one takes a new stamp (GlobalFS::writeLossEpoch), and the file
// system's next sync is told.  Run when a disk whose flush failed goes
// down, and by every sync (a failure met where no disk could be taken
// down is found there).
void findLosses(StripeGroup *sgP);
// The stamp of the last loss of the file's writes found (0: none), once
// its writes still listed were looked at: an open attached before it (an
// epoch below it) has it to report.
uint32_t fileLossStamp(StripeGroup *sgP, uint32_t inodeNum);
// Whether a loss of the file system's writes was found since the last
// call, once its writes still listed were looked at.
bool takeFileSystemLosses(StripeGroup *sgP);
// The files listed with writes or a loss (for tests and the dump).
int filesListed(const StripeGroup *sgP);
// The dump command's lines of sgP (its "fs" section): the files listed,
// each with its stamp and its writes' copies.
void dump(const StripeGroup *sgP);

}  // namespace UnflushedWrites

#endif
