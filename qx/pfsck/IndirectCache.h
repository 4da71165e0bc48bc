// The check's cache of one block of a file's block tree: an indirect
// block read from its replicas below the file path, or the top of the
// tree built from the inode's own address slots (a pseudo block).  A
// changed block is written back on flush (never by a read-only cache): a
// pseudo block into its inode, through the inode cache.  Owned by one
// thread at a time.
//
// Levels count from 1 (blocks of data addresses) up to the inode's
// indirection level, the inode's own slots, which has index 0 alone.
#ifndef QX_PFSCK_INDIRECTCACHE_H
#define QX_PFSCK_INDIRECTCACHE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

class Buffer;
class IndirectBlock;
class Inode;
class InodeCache;
class StripeGroup;

// A changed block that was flushed is a hole (a ditto address).
const Errno E_FLUSHED_HOLE = 319;

class IndirectCache
{
 public:
  // What the check's memory budget counts for it: an indirect block.
  static int64_t maxCacheSize(const StripeGroup *sgP);

  // E_NOMEM without a buffer.
  IndirectCache(StripeGroup *sgP, InodeCache *inodeCacheP, unsigned readOnly, Errno *errP);
  ~IndirectCache();
  IndirectCache(const IndirectCache &) = delete;
  IndirectCache &operator=(const IndirectCache &) = delete;

  // The block at (level, index) of the inode's tree, valid until the next
  // call; *levelOutP and *indexOutP name the block returned.  A path that
  // crosses a slot without an address (none, broken or ditto) returns the
  // last block reached with E_HOLE.  Null with a read error (E_VALIDATE
  // when no replica holds the block the path names), E_INVAL for a level
  // or index outside the tree, E_VALIDATE for an inode whose tree figures
  // cannot be right.  A changed block is flushed first.
  IndirectBlock *getIndirect(int inodeNum, int snapId, Inode *inodeP, int level, int64_t index, int *levelOutP,
                             int64_t *indexOutP, Errno *errP);
  // The caller changed the cached block.
  void markDirty() { dirty = level >= 0; }
  bool isDirty() const { return dirty; }
  // Writes a changed block back; inodeP must be the inode it was read for
  // (E_INVAL otherwise).  E_HOLE for a block at a ditto address.
  [[nodiscard]] Errno flushCache(Inode *inodeP);
  // Forgets what it holds, changed or not.
  void reinit();
  bool isPseudo() const { return pseudo; }
  const RepDiskAddr &getBlockAddr() const { return blockAddr; }

 private:
  bool isHit(int inodeNum, int snapId, int lvl, int64_t idx) const;
  Errno treeFigures(const Inode *inodeP, int *topP, int *repsP) const;
  void buildTop(int inodeNum, const Inode *inodeP, int top);
  Errno descend(int inodeNum, const Inode *inodeP, int top, int reps, int target, const int64_t *path);
  void copyEntriesToInode(Inode *inodeP) const;

  StripeGroup *sgP;
  InodeCache *inodeCacheP;
  bool readOnly;
  bool dirty = false;
  int sectorsPerIndBlock = 0;
  int indBlockSize = 0;
  Buffer *bufP = nullptr;
  RepDiskAddr blockAddr;
  int inodeNum = -1;
  int snapId = -1;
  Inode *inodeP = nullptr;
  int level = -1;
  int64_t index = -1;
  bool pseudo = false;
};

#endif
