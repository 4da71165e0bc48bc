// The check's cache of one inode-file block, read below the normal file
// path through the inode file's low-level open state, written back on
// flush when it was changed (never by a read-only cache).  Owned by one
// thread at a time.  Besides the check, the quota check, defragmentation
// and the disk repair use it over an inode file of their own, with no
// table of snapshot inode files.
#ifndef QX_PFSCK_INODECACHE_H
#define QX_PFSCK_INODECACHE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class Buffer;
class FsckInodeFiles;
class Inode;
class LLOpenFile;
class StripeGroup;

// Flags of getInode.
const int InodeCacheFollowDitto = 0x1;   // read through ditto addresses into newer snapshots
const int InodeCacheReportReread = 0x2;  // say when a bad replica was passed over

// A bad replica of the inode was passed over and another one read.
const Errno E_BAD_REPLICA_SKIPPED = 712;

class InodeCache
{
 public:
  // What the check's memory budget counts for it: a full block.
  static int64_t maxCacheSize(const StripeGroup *sgP);

  // inodeFileP: the inode file of the snapshot it serves first (may be
  // null: it is then taken from the table); filesP: the check's inode
  // files (null outside a check: other snapshots give
  // E_LLFILE_NOT_OPEN).  E_NOMEM without a buffer.
  InodeCache(const FsckInodeFiles *filesP, StripeGroup *sgP, LLOpenFile *inodeFileP, unsigned readOnly,
             Errno *errP);
  ~InodeCache();
  InodeCache(const InodeCache &) = delete;
  InodeCache &operator=(const InodeCache &) = delete;

  // The inode's image in the buffer, valid until the next call: with
  // E_VALIDATE (or E_BAD_REPLICA_SKIPPED) too; null on a read error or
  // for a snapshot the check does not reach (then with no error).  A
  // plain request served from a block read through ditto addresses
  // gives E_HOLE.  A changed block is flushed before another is read.
  Inode *getInode(int inodeNum, int snapId, int flags, Errno *errP);
  // The caller changed the cached inode.
  void markDirty() { dirty = nCached > 0; }
  bool isDirty() const { return dirty; }
  // Writes a changed block back: inode 0 of the active file system, held
  // alone, to every replica of the inode file's own inode address.
  [[nodiscard]] Errno flushCache();
  // Forgets what it holds, changed or not.
  void reinit();
  int getSnapId() const { return snapId; }
  // Whether inodeP, an image this cache served, holds data of its own in
  // the snapshot it reads: always in the active file system; never when
  // the image was reached through ditto addresses; else when any of its
  // address slots is a real address (neither null, ditto nor broken).
  unsigned isDataAlloc(const Inode *inodeP) const;

 private:
  bool holdsInode0Alone() const;
  bool isHit(int inodeNum, int snap, int mode) const;
  Errno selectFile(int snap);
  Errno readSourceFile(int64_t blockNum, int mode, LLOpenFile **srcPP) const;
  Errno fill(int inodeNum, int mode);
  Errno validateOne(int inodeNum, int flags);

  const FsckInodeFiles *filesP;
  StripeGroup *sgP;
  Buffer *bufP = nullptr;
  bool readOnly;
  bool dirty = false;
  LLOpenFile *fileP;
  int inodesPerBlock = 0;
  int inodeSize = 0;
  int firstInode = 0;
  int nCached = 0;
  int snapId = -1;
  Errno readErr = E_OK;
  int bufMode = 0;
  bool followedDitto = false;  // the block held came from a newer file
};

#endif
