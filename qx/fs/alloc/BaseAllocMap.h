// BaseAllocMap: what a file allocator, and a reserved metadata file through
// it, asks of the thing that owns the disks' free space.  The pool maps of a
// mounted file system, the formatting allocator and the allocation set all
// answer these four calls.
#ifndef QX_FS_ALLOC_BASEALLOCMAP_H
#define QX_FS_ALLOC_BASEALLOCMAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class DiskAddr96;
class fsDiskAddr;
class SGDescCache;

// The *lsnP an allocation is asked with for new space of this node's own
// file taken in memory only: logged when its address is committed into
// the file's block map (commitNewSpace), given back with no record when
// freed before, and left out of every write of its segment until then.
const int64_t AllocUncommittedLsn = static_cast<int64_t>(0x8FFFFFFFFFFFFFFEull);

class BaseAllocMap
{
 public:
  BaseAllocMap() = default;
  virtual ~BaseAllocMap();
  BaseAllocMap(const BaseAllocMap &) = delete;
  BaseAllocMap &operator=(const BaseAllocMap &) = delete;

  // One replica of nSubblocks for a block whose replicas placed so far are
  // in fsDA, on disk diskIndex (-1: the map chooses a disk whose failure
  // group no placed replica uses).  0 with *daP filled; E_NOSPC or 252
  // when no space was found; 223 when cacheP is stale; other errors.
  // *lsnP (never null) gets the log position the allocation waits for.
  [[nodiscard]] virtual Errno allocReplica(SGDescCache *cacheP, int32_t poolId, const fsDiskAddr &fsDA, int diskIndex,
                                           int nSubblocks, unsigned isData, DiskAddr96 *daP, int64_t *lsnP) = 0;
  // nSubblocks on disk diskIndex and nowhere else; results as above.
  [[nodiscard]] virtual Errno allocRestricted(SGDescCache *cacheP, int32_t poolId, int diskIndex, int nSubblocks,
                                              unsigned isData, DiskAddr96 *daP, int64_t *lsnP) = 0;
  // Gives every replica of the address back.
  [[nodiscard]] virtual Errno dealloc(const fsDiskAddr &da, int64_t lsn, int flags) = 0;
  // Free subblocks of a disk.
  virtual int64_t getDiskFreeSpace(int diskIndex) = 0;
  // Space a map takes in memory only for this node's own file data is
  // logged when its address is committed: before a block map names the
  // address the allocation of every replica of da in such space is
  // logged, and with force the log forced past it (the change goes to
  // another node's log).  A map that logs every allocation at once has
  // nothing to do.
  [[nodiscard]] virtual Errno commitNewSpace(const fsDiskAddr &da, bool force) { return E_OK; }
  // Whether a replica of da still lies in such space (a check of the test
  // builds once a change naming da is logged).
  virtual bool namesNewSpace(const fsDiskAddr &da) { return false; }
  // Whether any space is taken so now: a commit that may not wait for
  // the maps' locks is refused meanwhile.
  virtual bool holdsNewSpace() const { return false; }
};

#endif
