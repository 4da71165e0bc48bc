// Durability by ordering.  A local disk's writes (a disk file or a block
// device) complete once the host or the device has them, without waiting
// for the device's volatile cache.  Each disk counts the writes that
// completed on it without a flush right after them; a flush of the disk (fdatasync of its descriptor: the
// host's cached pages of it written and the device's cache flushed, on a
// file and on a block device alike) makes every write counted before it
// durable.  Where the file system needs a write durable, a flush is made:
//
// - a write of file data is durable at the next flush point;
// - an overwrite (file data rewritten in place, within the size the
//   file's inode on disk has) is too, but a write made behind does not
//   wait for it: the inode names nothing new by it (every flush point,
//   fsync, sync and close still do);
// - every other write (log records a force writes and the log's header,
//   descriptors and their commit sectors, allocation and inode-map
//   segments, inode, indirect and directory blocks) is a flush point:
//   each local disk with
//   writes not yet flushed is flushed before it is made, so that no data
//   block or metadata block it names or covers can be lost while it
//   stays, and its own disk is flushed after it, so that it is durable
//   once it is reported done (what was durable on completion before stays
//   so: the log's force, its wrap and tail, replay's writes before the
//   log is reset, the descriptor commits);
// - a write of a file's inode record may be made behind: a leaf that no
//   other block's write depends on, whose change the log covers until a
//   flush point moves the log's tail past it.  Each local disk with data
//   written and not yet flushed (overwrites aside) is flushed before it
//   (the data it names),
//   and it is counted as a data write is: durable at the next flush point,
//   fsync, sync or close, and before any later flush point's write (one
//   that names or frees what it names: a directory block, an allocation
//   segment, the log's tail);
// - a log buffer that filled up (unless it starts at a sector a force
//   wrote in place) is written behind: every local disk with writes not
//   yet flushed is flushed before it (a record in it may name them, a
//   done record say they are durable), but for the log's own earlier
//   buffers written behind, which no record names; it is durable at the
//   next flush point, and a force of its records flushes its disks
//   itself before it returns, unless a flush covered the buffer's write
//   already (each disk's count of writes done once it was written,
//   qx/log/writebehind.C);
// - a new directory's first block, written at new space before anything
//   on disk names it (the log's record of the directory's creation, its
//   inode), may be made fresh: durable at the next flush point, which
//   comes before any write that names it (a write of that directory's
//   inode made behind flushes it first too, and only that one: no other
//   inode names the block; a logged creation's record builds the block
//   again at a replay until a flush point moves the log's tail past it);
//   so may its first write when it was left in the cache under the
//   bracket of its creation's records, whenever that write comes (the
//   log's tail stays at the creation's record until the block is written,
//   and that record's replay builds the block whatever the disk holds);
//   so may the blocks a directory's growth moves to new space, which only
//   the record of their commit or the directory's own inode (or an
//   indirect block of it, a flush point) name: a commit made by another
//   node flushes them before it asks;
// - a file's fsync (and an O_SYNC write's commit), a file system's sync
//   and a disk's close flush every local disk written since its last
//   flush;
// - a write this node's NSD server makes for a client is flushed before
//   it is answered: the client has no way to flush the server's disk.
//
// A flush that fails stays failed for its disk: every later flush point
// and fsync that needs the disk fails with E_IO, since the host may have
// dropped the writes it could not make durable.  A flush point's write on
// another disk of the file system takes such a disk down first (nothing
// it names counts on the disk then: the other copies are read) and goes
// on; a flush point whose own disk's flush failed, and an fsync or sync
// whose flush of a disk of its file system failed, take that disk down
// as a failed write does, and fail.  A disk of another file system, or
// one no file system here holds, is left to its own writers.  Once down
// the disk is left out of flushes, and when it is started again its
// flushes are made anew; the counts its failed flush lost stay known
// (DiskSched::writeLost), so that an fsync after it can tell a file whose
// writes were among them (qx/fs/UnflushedWrites.h).
#ifndef QX_DISK_DISKFLUSH_H
#define QX_DISK_DISKFLUSH_H

#include <vector>

#include "qx/disk/DiskSched.h"
#include "qx/pagemgr/Buffer.h"

// A disk whose flush failed in a flush of every written disk, as the walk
// found it: its file system and index there, its scheduler (to be
// compared only: the disk may go once the walk is over), the error, and
// whether its flush failed on the device (its failed-flush mark is set)
// rather than before it could start.
struct FailedFlush
{
  StripeGroup *sgP;
  int diskIndex;
  const DiskSched *schedP;
  Errno err;
  bool onDevice;
};
struct FailedFlushes
{
  std::vector<FailedFlush> list;
};

// The list of schedulers a flush of every written disk walks: a scheduler
// joins it when it is made and leaves it before it goes.
void enrollForFlush(DiskSched *s);
void withdrawFromFlush(DiskSched *s);
// The dump of every disk on that list (the dump command's "disk" section).
void dumpEveryDisk();

// Whether a write of a buffer of this type is a flush point.
inline bool writeIsFlushPoint(int bufType)
{
  return bufType != static_cast<int>(btData);
}

// How a local write is made durable, of its buffer's type and what its
// caller says of it (WriteKind, DiskSched.h): when a later flush covers
// it (file data, a fresh block), the same with the data written before it
// flushed first (an inode record made behind), or before it is done (a
// flush point).
enum class WriteDurability
{
  atNextFlush,
  behind,
  logBehind,
  onCompletion,
};

inline WriteDurability writeDurability(int bufType, WriteKind kind)
{
  if (!writeIsFlushPoint(bufType) || kind == WriteKind::fresh)
    return WriteDurability::atNextFlush;
  if (kind == WriteKind::logBehind)
    return WriteDurability::logBehind;
  return kind == WriteKind::behind ? WriteDurability::behind : WriteDurability::onCompletion;
}

#endif
