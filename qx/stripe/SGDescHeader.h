// The on-disk layout of the file system descriptor's 512-byte header, at
// byte 0 of every descriptor image (the variable sections that follow it
// are listed in StripeGroupDesc.h, their records in SGDescRecords.h).
// The in-memory descriptor (StripeGroupDesc) decodes from and encodes to
// this layout.
#ifndef QX_STRIPE_SGDESCHEADER_H
#define QX_STRIPE_SGDESCHEADER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"

const uint32_t SGDescMagic = 0x59A2B96F;
const int SGDescMinVersion = 5;
const int SGDescMaxVersion = 903;  // the highest disk format version written
const uint32_t SGDescNoChecksum = 0x42;
const int SGDescHeaderSize = 512;
// Errors of a descriptor that is not one, or one of a foreign version.
const Errno E_SGDESC_NOTFMT = 48;
const Errno E_SGDESC_VERSION = 236;

// The header, big-endian.  "as stored" fields are plain bytes.
struct SGDescHeader
{
  Be32 magic;                       // 0x000
  Be32 curFmtVersion;
  Be32 totalSize;
  Be32 checksum;
  Be32 configVersion;               // 0x010
  Be32 writeTime;
  uint8_t uid[8];                   // as stored
  Be16 readQuorum[2];               // 0x020
  Be16 writeQuorum[2];
  Be32 sgState;
  Be32 nameLen;                     // with its zero; 0: none
  Be32 sgDescAreaSize;              // 0x030
  uint8_t snaplinkEnabled;
  uint8_t SMBCIFSSemantic;
  uint8_t descMigratePending;       // 2 pending, 1 not (0 read as pending)
  uint8_t snaplinkAllDirs;
  Be32 prefetchBuffers;
  Be32 snaplinkMTime;
  Be32 AclSupport;                  // 0x040
  Be32 sgnameChgInProgress;
  Be32 maxSGPoolItems;
  uint8_t reserved04C[4];
  Be32 filesetMetadataFileInode;    // 0x050
  uint8_t reserved054[48];
  Be32 sectorSize;                  // 0x084
  Be32 subblockSize;
  Be32 subblocksPerFullBlock;
  Be32 inodeSize;                   // 0x090
  Be32 indirectBlockSize;
  Be32 reserved098;                 // must be zero
  Be32 always2;
  Be32 stripeMethod;                // 0x0A0
  Be32 longIOWarnMs;
  uint8_t reserved0A8[4];
  Be32 defaultMetadataReplicas;
  Be32 defaultMaxMetadataReplicas;  // 0x0B0
  Be32 defaultDataReplicas;
  Be32 defaultMaxDataReplicas;
  Be32 nNodes;
  Be32 avgFileSize;                 // 0x0C0
  uint8_t reserved0C4[4];
  Be32 AllocBlockTime;
  Be32 ioParallelism;
  Be32 metadataAtomicSectorSize;    // 0x0D0
  Be16 subblocksPerDirBlock;
  Be16 dirAlignmentShift;
  Be16 subblocksPerInodeBlock;
  Be16 subblocksPerAllocMapBlock;
  Be16 subblocksPerIAllocMapBlock;
  uint8_t reserved0DE[6];
  Be32 logFileSize;                 // 0x0E4
  Be32 origFmtVersion;
  Be32 origFmtSysFlags;
  Be32 diskAddrSize;                // 0x0F0
  Be32 curSGMgrVersion;
  Be32 curHelperVersion;
  Be32 curMNodeVersion;
  uint8_t reserved100[24];          // 0x100
  Be32 qxchfsVersion;               // 0x118
  Be32 nReservedInodes;
  Be32 bytesPerAllocSegment;        // 0x120
  Be32 nAllocRegions;
  Be32 nSegmentsPerRegion;
  Be32 nInodes;
  Be16 healthFlags[6];              // 0x130
  Be16 catQuorumWeight[2];          // 0x13C
  Be32 maxInodes;                   // 0x140
  Be32 surplusInodes;
  Be32 imapNBitsPerSegment;
  Be32 nSegmentsPerIRegion;
  Be32 dmSGEventList;               // 0x150
  Be32 EnableDmapi;
  Be32 tokenPrefetchLevel;
  Be32 maxAllowedReplicas;
  Be32 imapNRegions;                // 0x160
  uint8_t reserved164[4];
  Be32 EnableFluxar;
  Be16 imType;
  Be16 blockMapType;
  Be32 imapNBitsPerSubsegment;      // 0x170
  Be32 nAddReservedInodes;
  Be32 addReservedInodeNum;
  uint8_t reserved17C[16];
  Be32 policyInode;                 // 0x18C
  Be32 nInode0Addrs;                // 0x190
  Be32 diskDataVersion;
  Be32 always80;
  Be32 nDiskDataItems;
  Be32 maxLogGroupNum;              // 0x1A0
  Be32 logDataVersion;
  Be32 always28;
  Be32 nLogDataItems;
  Be32 userQFInode;                 // 0x1B0
  Be32 groupQFInode;
  Be32 xAttrFileInode;
  Be32 sumFileInode;
  Be32 snapDataVersion;             // 0x1C0
  Be32 nSGSnapItems;
  Be32 maxSGSnapItems;
  Be32 always68;
  Be32 maxSGSnapId;                 // 0x1D0
  uint8_t resIdVersion[4];
  uint8_t resIdSnapId[8];
  uint8_t resIdStripeId[8];         // 0x1E0
  uint8_t resIdTime[8];
  Be32 resIdFlags;                  // 0x1F0
  Be16 snaplinkNameLen;             // i16, with its zero; 0: ".snapshots"
  Be16 snapDirLatestLen;            // i16, with its zero; 0: none
  Be32 diskConfigVersion;           // 0x1F8
  Be32 filesetQFInode;

  static const int checksumOffset = 12;

  // The one place that checks and computes a descriptor image's checksum,
  // over its first `size` bytes (the total size): checksumOK of an image
  // read, seal of an image to write (SGDescHeader.C).
  static bool checksumOK(const char *imageP, int size);
  static void seal(char *imageP, int size);
};
static_assert(sizeof(SGDescHeader) == SGDescHeaderSize);
static_assert(offsetof(SGDescHeader, checksum) == SGDescHeader::checksumOffset);
static_assert(offsetof(SGDescHeader, uid) == 0x018);
static_assert(offsetof(SGDescHeader, readQuorum) == 0x020);
static_assert(offsetof(SGDescHeader, nameLen) == 0x02C);
static_assert(offsetof(SGDescHeader, snaplinkEnabled) == 0x034);
static_assert(offsetof(SGDescHeader, maxSGPoolItems) == 0x048);
static_assert(offsetof(SGDescHeader, filesetMetadataFileInode) == 0x050);
static_assert(offsetof(SGDescHeader, sectorSize) == 0x084);
static_assert(offsetof(SGDescHeader, reserved098) == 0x098);
static_assert(offsetof(SGDescHeader, longIOWarnMs) == 0x0A4);
static_assert(offsetof(SGDescHeader, defaultMetadataReplicas) == 0x0AC);
static_assert(offsetof(SGDescHeader, AllocBlockTime) == 0x0C8);
static_assert(offsetof(SGDescHeader, subblocksPerDirBlock) == 0x0D4);
static_assert(offsetof(SGDescHeader, logFileSize) == 0x0E4);
static_assert(offsetof(SGDescHeader, diskAddrSize) == 0x0F0);
static_assert(offsetof(SGDescHeader, qxchfsVersion) == 0x118);
static_assert(offsetof(SGDescHeader, healthFlags) == 0x130);
static_assert(offsetof(SGDescHeader, catQuorumWeight) == 0x13C);
static_assert(offsetof(SGDescHeader, maxInodes) == 0x140);
static_assert(offsetof(SGDescHeader, dmSGEventList) == 0x150);
static_assert(offsetof(SGDescHeader, imapNRegions) == 0x160);
static_assert(offsetof(SGDescHeader, EnableFluxar) == 0x168);
static_assert(offsetof(SGDescHeader, imType) == 0x16C);
static_assert(offsetof(SGDescHeader, imapNBitsPerSubsegment) == 0x170);
static_assert(offsetof(SGDescHeader, policyInode) == 0x18C);
static_assert(offsetof(SGDescHeader, nInode0Addrs) == 0x190);
static_assert(offsetof(SGDescHeader, nDiskDataItems) == 0x19C);
static_assert(offsetof(SGDescHeader, maxLogGroupNum) == 0x1A0);
static_assert(offsetof(SGDescHeader, nLogDataItems) == 0x1AC);
static_assert(offsetof(SGDescHeader, userQFInode) == 0x1B0);
static_assert(offsetof(SGDescHeader, snapDataVersion) == 0x1C0);
static_assert(offsetof(SGDescHeader, maxSGSnapId) == 0x1D0);
static_assert(offsetof(SGDescHeader, resIdSnapId) == 0x1D8);
static_assert(offsetof(SGDescHeader, resIdFlags) == 0x1F0);
static_assert(offsetof(SGDescHeader, snaplinkNameLen) == 0x1F4);
static_assert(offsetof(SGDescHeader, diskConfigVersion) == 0x1F8);
static_assert(offsetof(SGDescHeader, filesetQFInode) == 0x1FC);

#endif
