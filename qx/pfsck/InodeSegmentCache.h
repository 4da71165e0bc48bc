// The check's cache of one inode allocation segment: one block of the
// inode allocation map file, read below the normal file path, written
// back on flush when it was changed (never by a read-only cache).  Owned
// by one thread at a time.
#ifndef QX_PFSCK_INODESEGMENTCACHE_H
#define QX_PFSCK_INODESEGMENTCACHE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class Buffer;
class LLOpenFile;
class StripeGroup;

class InodeSegmentCache
{
 public:
  // What the check's memory budget counts for it: a full block.
  static int64_t maxCacheSize(const StripeGroup *sgP);

  // The map file is the open file system's; when it is not open an online
  // check fails with E_NOENT and an offline one opens its own through
  // inodeFileP.  E_NOMEM without a buffer.  A map file whose inode cannot
  // be used (its image damaged) does not stop the check, whose reserved
  // file check names it: every segment read then answers that error.
  InodeSegmentCache(StripeGroup *sgP, LLOpenFile *inodeFileP, unsigned online, unsigned readOnly, Errno *errP);
  ~InodeSegmentCache();
  InodeSegmentCache(const InodeSegmentCache &) = delete;
  InodeSegmentCache &operator=(const InodeSegmentCache &) = delete;

  // Segment segNum, valid until the next call: null on a read error (in
  // *errP); with a validation error (E_VALIDATE) the data is returned all
  // the same, so that the caller can repair it.  A dirty segment is
  // flushed before another is read.
  char *getSegment(int segNum, Errno *errP);
  // The caller changed the cached segment.
  void markDirty() { dirty = segNum >= 0; }
  bool isDirty() const { return dirty; }
  // Writes a changed segment back, its header rebuilt when it is not an
  // inode allocation header and its checksum recomputed.
  [[nodiscard]] Errno flushCache();
  // Forgets the held segment and its changes (a new step of a check).
  void reinit()
  {
    segNum = -1;
    dirty = false;
  }
  // The bytes of the cached segment's state words; segNum must be cached.
  int getBytesInMap(int segNum) const;
  int getMaxInodesPerSegment() const { return maxInodesPerSegment; }

 private:
  void rebuildHeaderIfBad(char *dataP) const;

  StripeGroup *sgP;
  Buffer *bufP = nullptr;
  int bufBytes = 0;
  bool readOnly;
  bool dirty = false;
  LLOpenFile *mapFileP = nullptr;
  bool ownsMapFile = false;
  Errno mapFileErr = E_OK;  // why the map file could not be opened
  int segNum = -1;
  int maxInodesPerSegment = 0;
};

#endif
