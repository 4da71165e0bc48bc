// The file system descriptor: the root record of one file system, kept on
// a quorum of its disks and sent to mounting nodes as the same image.  One
// encoding: the 512-byte header SGDescHeader (SGDescHeader.h), then from
// byte 0x200 the variable sections in this order, with nothing between
// them:
//   1. the file system name (header 0x02C bytes, zero-terminated)
//   2. inode0Addr: header 0x190 addresses of diskAddrSize bytes
//   3. nDiskDataItems per-disk records (SGDescRecords.h)
//   4. header 0x1AC log records
//   5. nSGSnapItems snapshot records (format versions below 1000)
//   6. the latest-snapshot name (0x1F6 bytes), the snapshot directory
//      name (0x1F4 bytes; 0 stands for ".snapshots")
//   7. maxSGPoolItems pool records (format version 901 on)
//   8. zero bytes up to the total size at 0x008
// The checksum at 0x00C is CalcChecksum over the total size (0x42: none).
#ifndef QX_STRIPE_STRIPEGROUPDESC_H
#define QX_STRIPE_STRIPEGROUPDESC_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/stripe/SGDescHeader.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/tasking/synch.h"

class Buffer;
class Disk;

class Bitmap;
class ParsedDiskDescEntryList;
class StripeGroup;

// Bounds on the tables a descriptor may claim: pool ids and local
// snapshot ids carry a 16-bit index.
// The message catalog set of the stripe group's and its descriptor's messages.
const int SGMsgSet = 28;
const int MaxSGPoolItems = 65536;
const int MaxSGSnapItems = 65536;

// Flags of the descriptor writer (writeSGDesc): every disk at once, in
// parallel and without a quorum; keep both replica sets (otherwise the
// previous set becomes the current one first); write every replica disk.
const int SGDescWriteAll = 0x01;
const int SGDescKeepBothSets = 0x02;
const int SGDescWriteReplicas = 0x04;

// The inode map layout.
struct SGInodeMapLayout
{
  int32_t imType;  // 0 scatter, 1 cluster
  int32_t nRegions;
  int32_t nBitsPerSegment;
  int32_t nBitsPerSubsegment;
  int32_t nBitsInAllSegments;       // derived
  int32_t nSubsegBitsPerRow;        // derived
};

// Called when a storage pool has been created in a stripe group's
// descriptor, so that the layers above see the new pool (set by the
// placement policy, which resolves pool names again; null: nothing).
extern void (*sgPoolCreatedHookP)(StripeGroup *sgP);

// The health flag of a state every user file is in.
const int32_t FilesStateAll = 2;
// The storage pool of metadata.
const int SystemPool = 0;

class StripeGroupDesc
{
 public:
  // Format.
  int32_t origFmtVersion;
  uint32_t origFmtSysFlags;
  int32_t curFmtVersion;
  int32_t curSGMgrVersion;
  int32_t curHelperVersion;
  int32_t curMNodeVersion;
  // Identity.
  DiskUID uid;  // as stored
  char *sgdNameP;
  int32_t configVersion;
  // Quorums.
  int16_t readQuorum[2];
  int16_t writeQuorum[2];
  int16_t catQuorumWeight[2];
  int32_t descMigratePending;
  // State.
  int32_t sgState;
  int32_t sgDescAreaSize;  // bytes of the descriptor area on each disk
  int32_t SMBCIFSSemantic;
  int32_t prefetchBuffers;
  // Geometry.
  int32_t sectorSize;
  int32_t metadataAtomicSectorSize;
  int32_t subblockSize;
  int32_t subblocksPerFullBlock;
  int32_t inodeSize;
  int32_t indirectBlockSize;
  int32_t logFileSize;
  int32_t stripeMethod;
  HiResTime longIOWarnLen;  // 0 never warns
  int32_t clearedWord;
  // Replication and sizing.
  int32_t defaultMetadataReplicas;
  int32_t defaultMaxMetadataReplicas;
  int32_t defaultDataReplicas;
  int32_t defaultMaxDataReplicas;
  int32_t nNodes;
  int32_t avgFileSize;
  int32_t ioParallelism;
  int32_t qxchfsVersion;
  int32_t nReservedInodes;
  int32_t nAddReservedInodes;
  int32_t addReservedInodeNum;
  // Allocation and inode maps.
  int32_t bytesPerAllocSegment;
  int32_t nAllocRegions;
  int32_t blockMapType;
  int32_t nSegmentsPerRegion;
  int32_t nInodes;
  int32_t maxInodes;
  int32_t surplusInodes;
  SGInodeMapLayout imapLayout;
  int32_t nSegmentsPerIRegion;
  int32_t subblocksPerInodeBlock;
  int32_t subblocksPerAllocMapBlock;
  int32_t subblocksPerIAllocMapBlock;
  int32_t subblocksPerDirBlock;
  int32_t dirAlignmentShift;
  int32_t AllocBlockTime;
  // Health flags: 0 none, 1 some, 2 all (FilesStateAll).
  int32_t userFilesUnbalanced;
  int32_t metaFilesUnbalanced;
  int32_t userFilesIllReplicated;
  int32_t metaFilesIllReplicated;
  int32_t userFilesExposed;
  int32_t metaFilesExposed;
  // Limits and DMAPI.
  int32_t maxAllowedReplicas;
  uint32_t dmSGEventList;
  int32_t EnableDmapi;
  int32_t tokenPrefetchLevel;
  int32_t diskAddrSize;  // 6 or 12
  // Derived geometry (calcStripeGroupParms1).
  int32_t fullBlockSize;
  int32_t sectorsPerSubblock;
  int32_t sectorsPerFullBlock;
  int32_t sectorsPerInode;
  int32_t sectorsPerIndBlock;
  int32_t subblocksPerIndBlock;
  int32_t inodesPerBlock;
  int32_t imapSegmentPages;
  int32_t activeInodesPerISegment;
  int32_t subblockShift;
  int32_t diskAddrsPerInode;
  int32_t diskAddrsPerIndBlock;
  int32_t dataBytesPerFullBlock;
  RepDiskAddr inode0Addr;
  // Disks.
  int32_t nDiskDataItems;
  int32_t diskDataVersion;
  // One record per disk index; disk number n is index n - 1.
  SGDiskData *diskDataPP[MAX_DISKS_PER_SG];
  // Logs.
  int32_t maxLogGroupNum;
  int32_t nLogDataItems;
  int32_t logDataVersion;
  SGLogData *logDataP;
  // Special files (-1: none).
  int32_t userQFInode;
  int32_t groupQFInode;
  int32_t filesetQFInode;
  int32_t xAttrFileInode;
  int32_t sumFileInode;
  int32_t policyInode;
  // Snapshots.
  int32_t snapDataVersion;
  int32_t nSGSnapItems;
  int32_t maxSGSnapItems;
  int32_t maxSGSnapId;
  SGSnapData *snapDataP;
  uint8_t resIdVersion[4];   // as stored
  uint8_t resIdSnapId[8];    // as stored
  DiskUID resIdStripeId;     // as stored
  uint8_t resIdTime[8];      // as stored
  uint32_t resIdFlags;
  char *snapDirLatestP;      // shared segment
  char *snaplinkNameP;       // shared segment
  int32_t snaplinkMTime;
  int32_t snaplinkAllDirs;
  int32_t snaplinkEnabled;
  // Pools.
  int32_t maxSGPoolItems;
  SGPoolData *poolDataP;
  // Further settings.
  int32_t diskConfigVersion;
  int32_t EnableFluxar;
  int32_t AclSupport;
  int32_t filesetMetadataFileInode;
  int32_t sgnameChgInProgress;
  // Derived (calcStripeGroupParms2) and quorum-read bookkeeping.
  int32_t nFailureGroups;
  int32_t nDataFailureGroups;
  int32_t nMetadataFailureGroups;
  Bitmap *failureGroupBitmapP[MAX_DISKS_PER_SG];
  Bitmap *dataDisksBitmapP;
  Bitmap *metadataDisksBitmapP;
  int32_t nDisksInUse;
  int64_t nFullBlocks;
  int64_t nMFullBlocks;
  int32_t quorumReadWord;
  int32_t reportedStateFlags[6];
  // The configVersion last written (or read) by quorum.
  int32_t configVersionOnDisk;

  // Empty: every field zero, every pointer null.
  StripeGroupDesc() { memset(static_cast<void *>(this), 0, sizeof(*this)); }
  StripeGroupDesc(const StripeGroupDesc &) = delete;
  StripeGroupDesc &operator=(const StripeGroupDesc &) = delete;

  // Frees everything the descriptor owns and makes it empty.
  void recycle();
  // Bytes of the encoding (a multiple of 4); omitLogData leaves the log
  // records out.
  int calcSize(unsigned omitLogData) const;
  // Encodes into buf as an image of size bytes (below 1: calcSize(0))
  // after clearing clearLen bytes: 0, or 7 when it does not fit; 22 for a
  // descriptor no reader could take back (format version below 5,
  // snapshots below 700, an address size other than 6 or 12).  Refreshes
  // every disk record's size words.
  [[nodiscard]] Errno writeToBuf(char *buf, int size, int clearLen, unsigned omitLogData) const;
  // Decodes the image in bufLen bytes into this empty descriptor; messages
  // go to msgDest (-1: none).  0, 48, 236, 22, 7, 12 or an error of the
  // derived parameters.  *consumed: the end of the last decoded section.
  [[nodiscard]] Errno readFromBuf(char *buf, int bufLen, int *consumed, int msgDest, StripeGroup *sg);
  // Equal in every compared field; each difference is traced.
  bool operator==(const StripeGroupDesc &other) const;
  // The whole descriptor as text on debug-output channel `ch` (dcprintf),
  // flushed at the end.
  void dump(int ch) const;

  // Derived parameters: geometry and its checks (0, 22 or 323), disk
  // sets, failure groups and pool counts (0 or 12; a non-zero flag marks
  // empty pools BeingDeleted), and the active inodes per inode-map segment.
  [[nodiscard]] Errno calcStripeGroupParms1(int msgDest);
  [[nodiscard]] Errno calcStripeGroupParms2(unsigned flag);
  void calcActiveInodesPerISegment();

  // Descriptor replica quorums: a replica set over the disks as they are
  // now, without changing the descriptor (one weight per disk slot); 0, 12,
  // or 218 when no disk can hold a replica.  The second form stores the set
  // as both the previous and the current one.
  [[nodiscard]] Errno assignQuorums(short *readQP, short *writeQP, short *extraWeightP, short *weights) const;
  [[nodiscard]] Errno assignQuorums();

  // Replica I/O and maintenance (SGDescIO.C).  The encoded descriptor to
  // the descriptor area of one disk: 208 when it is not open, 48 when it is
  // not formatted, 28 when the area is too small or would reach the disk's
  // inode-0 sector.
  [[nodiscard]] Errno writeToOneDisk(Disk *diskP, Buffer *bufP, int len);
  // To the stripe group's disks of the listed entries, in list order; the
  // first failure is reported to the requester and returned.
  [[nodiscard]] Errno writeToSomeDisks(StripeGroup *sgP, ParsedDiskDescEntryList *listP, int requester);
  // To the replica disks until the write quorum of both sets is met: 0,
  // 218, or the first hard error of a replica.
  [[nodiscard]] Errno writeSome(StripeGroup *sgP, int flags);
  // Commits and writes: 666 when the file system is panicked.
  [[nodiscard]] Errno writeSGDesc(StripeGroup *sgP, int flags);
  // One seed of a quorum read: a disk named in the mount options.
  struct SeedDiskInfo
  {
    const char *name;        // null entries are skipped
    const char *driverType;  // a driver type name
    int sectorSize;
  };
  // Reads and decodes the replica on one open disk into this empty
  // descriptor (under DescIoMutex): 22 for an area too small for the
  // header or for what the header claims (or larger than the I/O buffer),
  // 48 for no descriptor or another file system's, 236 for a foreign
  // version, or the read's or the decoder's error.
  [[nodiscard]] Errno readFromOneDisk(Disk *diskP, int requester, StripeGroup *sgP);
  // The quorum read: fills this descriptor from the newest replica that a
  // read quorum confirms.  *statusP (may be null): 4 not every replica
  // read, 1 fewer than a write quorum hold the newest version, 2 a replica
  // of that version differs.  0, 218 (unavailable disks explain the
  // failure), 215, 323, or the last error of a replica (5 when none).
  [[nodiscard]] Errno readSGDesc(int nSeeds, const SeedDiskInfo *seeds, StripeGroup *sgP, unsigned readAll,
                                 int flags, int *statusP, int requester);
  // The same seeded with every disk of the stripe group not excluded.
  [[nodiscard]] Errno rereadSGDesc(StripeGroup *sgP, unsigned readAll, int flags, int *statusP, int requester);
  // Moves the counted replicas to a better set when the disks or failure
  // groups changed, then propagates.
  [[nodiscard]] Errno migrate(StripeGroup *sgP);
  // Completes a migration: the descriptor to every other available disk.
  [[nodiscard]] Errno propagateSGDesc(StripeGroup *sgP);
  // Rewrites the descriptor on every Recovering disk; takes the stripe
  // group's mutex.
  [[nodiscard]] Errno repairSGDesc(StripeGroup *sgP);
  // Reads the disk descriptor sector after an I/O error (errIoBufferP), or
  // through the descriptor buffer; the contents are not examined.
  [[nodiscard]] static Errno ReadDiskDescForEio(Disk *diskP);
  [[nodiscard]] static Errno ReadDiskDesc(Disk *diskP);

  // Merges a newer descriptor of the same file system (SGDescMerge.C);
  // the caller holds the stripe group's mutex.  0 when this descriptor now
  // equals it; 236 for a format version outside 5..903 or a resized pool
  // table, 22 for a newer descriptor that is not whole, 214 when it differs
  // where a merge takes nothing (or, with an equal configVersion, at all),
  // 12, or the error of a Disk object.  A failure keeps configVersion, so that the next newer
  // descriptor is merged from the start.
  [[nodiscard]] Errno update(const StripeGroupDesc &newDesc);

  // Storage pools.
  [[nodiscard]] Errno allocPoolDataItems();
  [[nodiscard]] Errno initStoragePools(int nSlots);
  // A new pool goes to sgPoolCreatedHookP with sg (when both are set).
  [[nodiscard]] Errno createStoragePool(StripeGroup *sg, const char *name, int *poolIdP);
  [[nodiscard]] Errno deleteStoragePool(int poolId);
  int getStoragePoolId(const char *name) const;
  // The pools in use whose record (found again by the pool's id) is
  // valid; 1 for formats without a pool table.
  int getNSGPoolItems() const;

  // The formatting-system flags of new descriptors: IA32, Linux,
  // little-endian.
  static uint32_t getSysFlags() { return 0x01000101; }
  // Fileset file systems (format 902 on) and the second fileset format
  // (1000 on), which carries no snapshot records.
  int isFilesetsFS() const { return curFmtVersion > 901 ? 1 : 0; }
  int isFilesetsV2FS() const { return curFmtVersion > 999 ? 1 : 0; }

  // Names and the snapshot table in the shared segment.  With a string,
  // a copy of it (len is ignored); without, len uninitialised bytes.  Null
  // when the pool is exhausted.
  static char *allocSharedName(const char *s, int len);
  static void freeSharedName(char *p);
  // Uninitialised room for n snapshot records; null when the pool is
  // exhausted (or n is out of range).
  static SGSnapData *allocSnapData(int n);
  static void freeSnapData(SGSnapData *p);

  // Usable full blocks of a disk with s sectors per full block.
  static int64_t usableFullBlocks(const SGDiskData *dP, int s);

  // The record of a disk number, or null when the number names no disk of
  // this file system.
  const SGDiskData *getDiskData(int diskNum) const
  {
    if (diskNum < 1 || diskNum > nDiskDataItems)
      return nullptr;
    return diskDataPP[diskNum - 1];
  }
  // Whether an address read from disk names nSectors sectors (at least
  // one) that a disk of this file system in use holds: its disk number
  // names such a disk and the run ends within the disk's size.
  bool diskHoldsRun(const DiskAddr96 &a, int64_t nSectors) const
  {
    const SGDiskData *dP = getDiskData(a.getDiskNum());
    if (dP == nullptr || dP->status == NotInUse || nSectors <= 0 || dP->nSectors <= 0)
      return false;
    const uint64_t size = static_cast<uint64_t>(dP->nSectors);
    const uint64_t sector = a.getSector();
    return sector < size && static_cast<uint64_t>(nSectors) <= size - sector;
  }
  // The storage pool of a disk: its own before format 901, all of them in
  // pool 0 until then.
  int32_t diskPoolId(const SGDiskData *dP) const { return curFmtVersion > 900 ? dP->storagePoolId : 0; }
  // Whether ino is the block allocation map of a storage pool in use.
  bool isAllocMapInode(int32_t ino) const
  {
    for (int i = 0; poolDataP != nullptr && i < maxSGPoolItems; i++)
      if (poolDataP[i].poolStatus != PoolNotInUse && poolDataP[i].allocMapInode == ino)
        return true;
    return false;
  }
  // Address entries of an inode (after its header) and of an indirect
  // block (after its 44-byte header).
  int getDiskAddrsPerInode() const
  {
    return (inodeSize - Inode::getHeaderLen(this)) / diskAddrSize;
  }
  int getDiskAddrsPerIndBlock() const
  {
    return (indirectBlockSize - IndirectBlock::headerLen) / diskAddrSize;
  }
  int getSectorsPerSubblock() const { return sectorsPerSubblock; }
  int getSectorsPerFullBlock() const { return sectorsPerFullBlock; }
  int getSectorsPerInode() const { return sectorsPerInode; }
  int getSectorsPerIndBlock() const { return indirectBlockSize / sectorSizeOrDefault(sectorSize); }

  // The descriptor I/O mutex and buffer (the daemon's start-up): E_NOMEM
  // when the page pool cannot give either buffer.
  [[nodiscard]] static Errno init();
  // Every descriptor read and write runs under DescIoMutex in
  // DescIoBufferP (maxSGDescIOBufSize bytes, type "sgDesc"); a disk is
  // tested after an I/O error under errIoMutex in errIoBufferP (one
  // 4096-byte "diskDesc" buffer).
  static StaticThMutex DescIoMutex;
  static Buffer *DescIoBufferP;
  static StaticThMutex errIoMutex;
  static Buffer *errIoBufferP;

 private:
  [[nodiscard]] Errno mergeSnapshots(StripeGroup *sgP, const StripeGroupDesc &newDesc);
  [[nodiscard]] Errno mergeDisks(StripeGroup *sgP, const StripeGroupDesc &newDesc);
  // With diskDataVersion unchanged: the map and summary file inodes of
  // the pools being added or deleted.
  void takePoolFiles(const StripeGroupDesc &newDesc);
  // Encodes into bufP in whole sectors; *lenP gets the bytes.
  [[nodiscard]] Errno encodeForIO(Buffer *bufP, int *lenP) const;
  // Rejects a header whose counts cannot describe a file system or do not
  // fit in the bytes present (22).
  [[nodiscard]] Errno checkCounts(const SGDescHeader *h, int bufLen, int msgDest) const;
};

// The name of a stripe method ("??" for an unknown one).
const char *StripeMethodName(int method);

// Traces one difference found by operator==.
void TraceSGDescDiff(const char *name, int width, const void *mine, const void *other);

#endif
