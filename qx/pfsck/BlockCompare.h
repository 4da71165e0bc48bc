// The replica comparer of the check: for one block of a replicated file it
// reads each replica, checks what it holds, and compares it with the first
// replica that read and checked well (the block's reference); a differing
// replica can then be overwritten with the reference.  Each scan thread
// owns one; it is never shared.
//
// Per inode: newInode; per block: newBlock, compare for each replica in
// replica order, then setToReference for the replicas to be repaired.
#ifndef QX_PFSCK_BLOCKCOMPARE_H
#define QX_PFSCK_BLOCKCOMPARE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/DirLayout.h"

class Buffer;
class Inode;
class StripeGroup;

class BlockCompare
{
 public:
  // The header word of an indirect block that writers keep at the "not
  // checksummed" value: set so in the buffer before comparing and writing.
  static const int IndChecksumOffset = 20;
  static const uint32_t IndNoChecksum = 0x42;

  // What the check's memory budget counts for one comparer: a full block.
  static int64_t maxCacheSize(const StripeGroup *sgP);

  // Takes the two full-block buffers from the page pool; E_NOMEM when
  // either cannot be had.
  BlockCompare(StripeGroup *sgP, Errno *errP);
  ~BlockCompare();
  BlockCompare(const BlockCompare &) = delete;
  BlockCompare &operator=(const BlockCompare &) = delete;

  // The inode's values (an image of sgDesc.inodeSize bytes read from
  // disk), then newBlock.
  void newInode(uint32_t inodeNum, int32_t snapId, const Inode *inodeP);
  // No reference, no mismatch.
  void newBlock();
  // 1 when the replica became the reference or equals it; else 0 with
  // *errP the read or validation error (E_VALIDATE for a header or
  // segment that is not what this block must hold), or 0 for a plain
  // difference.  After a failure later replicas of the block fail at once.
  int compare(const DiskAddr96 &da, int nSubblocks, int level, int64_t blockNum, int repIdx, Errno *errP);
  // Writes the reference over the replica at da.
  [[nodiscard]] Errno setToReference(const DiskAddr96 &da, int nSubblocks, int level, int64_t blockNum,
                                     int repIdx);

  int getRefReplica() const { return refIdx; }
  bool getMismatch() const { return mismatch; }
  int32_t getSegmentsPerBlock() const { return segsPerBlock; }

 private:
  Errno readReplica(const DiskAddr96 &da, int nSubblocks, Buffer *bufP, int *bytesP);
  Errno validate(const char *dataP, int bytes, int level, int64_t blockNum) const;
  Errno validateAllocSegments(const char *dataP, int nSegs) const;
  int64_t compareLength(int level, int64_t blockNum) const;
  int segmentsInBlock(int64_t blockNum) const;
  bool sameAsReference(const char *refP, const char *cmpP, int bytes, int level, int64_t blockNum,
                       Errno *errP) const;
  void setAllocMapValues(uint32_t inodeNum);

  StripeGroup *sgP;
  Buffer *refBufP = nullptr;
  Buffer *cmpBufP = nullptr;
  int fullBlockSize = 0;
  int sectorSize = 512;
  int sectorsPerSubblock = 0;
  int subblockSize = 0;

  uint32_t inodeNum = 0;
  int32_t snapId = 0;
  int64_t fileSize = 0;
  uint32_t generation = 0;
  int blockSizeCode = 0;
  int fileBlockSize = 0;  // 0: the inode names a block larger than the file system's
  bool isDir = false;
  // A directory's block layout, from the descriptor and the directory's
  // block size: the check compares before the file system is open.
  DirLayout dirLayout{};
  bool isAllocMap = false;
  int32_t segSize = 0;
  int64_t nSegments = 0;
  int32_t segsPerBlock = -1;

  int refIdx = -1;
  bool mismatch = false;
};

#endif
