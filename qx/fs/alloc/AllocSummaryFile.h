// A storage pool's allocation summary file: the free space of every
// region of the pool and the file system's free-inode count, so that a new
// allocation manager rebuilds its picture from one file instead of every
// allocation segment.  The manager owns one object per pool; it writes
// the file on its sync, reads it when it recovers and destroys it when the
// pool goes or the file is unusable.
//
// Every block of the file (the descriptor's dataBytesPerFullBlock bytes),
// big-endian throughout:
//    0 u32 magic 0xA0509013   4 u32 block number   8 u32 writer's IPv4
//   12 u32 write time (s)    16 i64 inode summary  24 u32 region count
//   28 u32 checksum (CalcChecksum without this word; 0x42: none)
//   32 region records of 24 bytes (AllocSumFileRecord), (size - 32) / 24
//      of them; record i of block b is region b * n + i; records past the
//      pool's last region stay zero.
#ifndef QX_FS_ALLOC_ALLOCSUMMARYFILE_H
#define QX_FS_ALLOC_ALLOCSUMMARYFILE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"

class AllocManager;
class StripeGroup;

const uint32_t AllocSumMagic = 0xA0509013;
const int AllocSumHeaderLen = 32;
const int AllocSumRecordLen = 24;
const uint32_t AllocSumNoChecksum = 0x42;

// The header of a summary block as values.
struct AllocSumBlockHeader
{
  uint32_t magic;
  uint32_t blockNum;
  uint32_t writerIp;  // as it lies in memory: network order
  uint32_t time;
  int64_t inodeSummary;
  uint32_t nRegions;
  uint32_t checksum;
};
// The header as it lies on disk (layout above).
struct AllocSumBlockDisk
{
  Be32 magic;
  Be32 blockNum;
  uint8_t writerIp[4];  // network order
  Be32 time;
  Be64U inodeSummary;
  Be32 nRegions;
  Be32 checksum;
};
static_assert(sizeof(AllocSumBlockDisk) == AllocSumHeaderLen);
static_assert(offsetof(AllocSumBlockDisk, blockNum) == 4);
static_assert(offsetof(AllocSumBlockDisk, writerIp) == 8);
static_assert(offsetof(AllocSumBlockDisk, time) == 12);
static_assert(offsetof(AllocSumBlockDisk, inodeSummary) == 16);
static_assert(offsetof(AllocSumBlockDisk, nRegions) == 24);
static_assert(offsetof(AllocSumBlockDisk, checksum) == 28);

void encodeAllocSumHeader(const AllocSumBlockHeader &h, char *blockP);
void decodeAllocSumHeader(const char *blockP, AllocSumBlockHeader *hP);
// Whether a block of len bytes read as block blockNum of a file of a pool
// of nRegions regions is sound: magic, block number, region count and
// checksum (or 0x42).  0 or 22.
[[nodiscard]] Errno checkAllocSumBlock(const char *blockP, int len, uint32_t blockNum, uint32_t nRegions);
// Sets the checksum word of a block of len bytes: the one place computing it.
void sealAllocSumBlock(char *blockP, int len);

// What a summary block is checked against: its length, its number and the
// pool's region count.
struct AllocSumCheckArgs
{
  int len;
  uint32_t blockNum;
  uint32_t nRegions;
};
// The read check of summary blocks (an AllocSumCheckArgs the argument):
// checkAllocSumBlock, and no region record with a free count below zero,
// which is no count the manager writes.  0 or 22.
[[nodiscard]] Errno allocSumBlockReadCheck(const char *blockP, void *argsP);
// Their write check: sealed, then held to the read check.
[[nodiscard]] Errno allocSumBlockBeforeWrite(char *blockP, void *argsP);
// Registers the summary blocks' checks with the block checks.
void allocSumClassInit();

// How the summary file reaches its reserved metadata file: its creation,
// the opens and closes of the file layer, block I/O by record number and
// its deletion.  A handle stands for one open instance.
class AllocSumFileIO
{
 public:
  virtual ~AllocSumFileIO() = default;
  // A new reserved file of nBlocks zeroed blocks of blockBytes; its inode
  // is not yet named anywhere.  *lsnP: the log record of the inode's
  // allocation, for finishAllocation.
  [[nodiscard]] virtual Errno create(StripeGroup *sgP, int nBlocks, int blockBytes, int32_t *inodeP,
                                     int64_t *lsnP) = 0;
  // Completes the new inode's allocation in the inode map.
  [[nodiscard]] virtual Errno finishAllocation(StripeGroup *sgP, int32_t inode, int64_t lsn) = 0;
  // A new file that is not to be: link count 0, marked for deletion.
  virtual void discard(StripeGroup *sgP, int32_t inode) = 0;
  // mode 1 read, 2 write, 3 exclusive (to destroy it).
  [[nodiscard]] virtual Errno open(StripeGroup *sgP, int32_t inode, int mode, int recSize, void **handleP) = 0;
  virtual void close(void *handle) = 0;
  // The inode's nFullBlocks and currentDataReplicas.
  [[nodiscard]] virtual Errno fileBlocks(void *handle, int64_t *nFullBlocksP, int *replicasP) = 0;
  // checkP: the block read is held to allocSumBlockReadCheck as it comes
  // off the disk (null: read as it is).
  [[nodiscard]] virtual Errno readBlock(void *handle, int blockNum, char *bufP, int len,
                                        const AllocSumCheckArgs *checkP) = 0;
  [[nodiscard]] virtual Errno writeBlock(void *handle, int blockNum, const char *bufP, int len) = 0;
  [[nodiscard]] virtual Errno setTimes(void *handle) = 0;
  // The inode marked to be deleted in the inode map (file open exclusive).
  [[nodiscard]] virtual Errno markToBeDeleted(void *handle) = 0;
  // Link count 0: the file goes on its last close.
  virtual void unlink(void *handle) = 0;
};
// The file layer's access: the file is one of the file system's reserved
// metadata files, read and written by block below the open-file cache
// (AllocSumFileAccess.C).
AllocSumFileIO *allocSumFileIO();
// The access to use instead (null: the file layer's; the tests keep the
// file in memory).
extern AllocSumFileIO *allocSumFileIOP;

enum AllocSumStatus : int32_t
{
  ASumIdle = 0,
  ASumReading = 1,
  ASumWriting = 2,
  ASumDestroying = 3,
};
// "Idle", "Reading", "Writing", "Destroying"; "Invalid" otherwise.
const char *AllocSumStatusName(int status);

class AllocSummaryFile
{
 public:
  AllocManager *amP;
  int32_t poolId;
  int32_t inodeNum = -1;
  int32_t nRegions = 0;
  int32_t nBlocks = 0;
  int32_t size = 0;
  int32_t subsPerBlk = 0;
  int32_t regsPerBlk = 0;
  int32_t status = ASumIdle;
  struct ReadStats
  {
    int64_t start = 0, data = 0, meta = 0, inodes = 0;
  } lastRead;
  struct WriteStats
  {
    int64_t start = 0, data = 0, meta = 0, inodes = 0;
    int32_t nRegs = 0, nBlks = 0;
  } lastWrite;

  AllocSummaryFile(AllocManager *amP, int32_t poolId) : amP(amP), poolId(poolId) {}

  // The geometry afresh from the descriptor, the statistics zero.
  void resetAllocSumFile();
  // Whether the descriptor names a file of this pool.
  bool hasFile() const { return inodeNum != -1; }
  // Every block into the manager's region records: the first error of the
  // open or of a block (22 for a block that fails its checks; the others
  // still apply).  The manager mutex held; given up during the I/O.
  [[nodiscard]] Errno readAllocSumFile();
  [[nodiscard]] Errno readAllocSumBlock(void *handle, int blockNum);
  // The manager's records to the file, created (and written whole) when
  // there is none, destroyed and made again when its size is wrong.  The
  // manager mutex not held.
  [[nodiscard]] Errno writeAllocSumFile();
  [[nodiscard]] Errno writeAllocSumBlock(void *handle, int blockNum, int force);
  [[nodiscard]] Errno createAllocSumFile();
  // Deletes the file and clears its inode in the descriptor; waits for a
  // read or write to end; 0 at once when another destroy runs.  The
  // manager mutex held; given up during the I/O.
  [[nodiscard]] Errno destroyAllocSumFile();
  // The state for the dump command.
  void display(int isStale) const;

  // The names the manager calls by.
  void reset() { resetAllocSumFile(); }
  [[nodiscard]] Errno readAllocSumFile(AllocManager *) { return readAllocSumFile(); }
  [[nodiscard]] Errno deleteAllocSumFile() { return destroyAllocSumFile(); }

 private:
  StripeGroup *sg() const;
  // The inode the descriptor names for this pool now (-1: none).
  int32_t descInode() const;
  // The pool's region count in the descriptor (0: no map).
  int32_t descRegions() const;
  // Reads or writes blocks 0 .. nBlocks - 1, on workers when there are
  // several.
  [[nodiscard]] Errno allBlocks(void *handle, int write, int force);
  // The descriptor names inode for the pool (under the descriptor mutex)
  // and is written and sent.
  [[nodiscard]] Errno setDescInode(int32_t inode);
};

// Summary file reads begun, all pools together.
extern int32_t allocSumFileReads;
// Told of every summary read as it begins (null: nobody; the tests give
// the read something to feed).
extern void (*allocSumFileReadWatchP)(AllocManager *amP, int32_t poolId);

#endif
