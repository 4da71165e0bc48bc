// STAND-IN until the stripe group object and its descriptor exist: the few
// members that disk addresses, the inode and indirect-block views and the
// metadata validators read of them.  `StripeGroupDesc` holds the geometry
// and the per-disk records (`SGDiskData`, status and failure group only);
// `StripeGroup` embeds its descriptor.  Header only: the module builds the
// code that reads it.  The real classes replace this file and keep these
// member names.
#ifndef QX_STRIPE_STRIPEGROUPSTANDIN_H
#define QX_STRIPE_STRIPEGROUPSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/IndirectBlock.h"
#include "qx/fs/Inode.h"

// The configuration status of a disk in its file system.
enum DiskConfigStatus : int32_t
{
  NotInUse = 1,
  InUse = 2,
  Suspended = 3,
  BeingFormatted = 4,
  BeingAdded = 5,
  BeingEmptied = 6,
  BeingDeleted = 7,
  BeingDeletedP = 8,  // "BeingDeleted-p"
  ReferencesBeingRemoved = 9,
  Replacement = 11,
};

// A file system has at most this many disks.
const int MAX_DISKS_PER_SG = 2048;

// The descriptor's record of one disk.
struct SGDiskData
{
  DiskConfigStatus status = NotInUse;
  int32_t failureGroupId = -1;
  int32_t availability = 1;  // 1 available, 2 Unavailable
};

// A disk's availability in its file system.
const int32_t DiskAvailable = 1;
const int32_t DiskUnavailable = 2;

class StripeGroupDesc
{
 public:
  int32_t sectorSize = -1;          // -1: 512
  int32_t inodeSize = 512;
  int32_t indirectBlockSize = 16384;
  int32_t diskAddrSize = 12;        // 6 or 12
  int32_t nDiskDataItems = 0;
  int32_t sgDescAreaSize = 0;       // bytes of the descriptor area on each disk
  uint32_t uniqueIds[MAX_DISKS_PER_SG][2] = {};  // DiskUID of each disk index
  uint32_t longIOWarnLen[2] = {0, 0};  // seconds, nanoseconds; 0 never warns
  // One record per disk index; disk number n is index n - 1.
  SGDiskData *diskDataPP[MAX_DISKS_PER_SG] = {};

  // The record of a disk number, or null when the number names no disk of
  // this file system.
  const SGDiskData *getDiskData(int diskNum) const
  {
    if (diskNum < 1 || diskNum > nDiskDataItems)
      return nullptr;
    return diskDataPP[diskNum - 1];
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

  // The descriptor I/O mutex and buffer (the daemon's start-up).
  static Errno init();
};

class StripeGroup;
class TokenClass;

// What the disk layer reports to the file system manager and its panic,
// through a table that tests replace with fakes.  By default a failed disk
// becomes Unavailable and a panic marks the stripe group.
struct StripeGroupDiskOps
{
  Errno (*SGDiskFailed)(StripeGroup *sgP, int diskIndex, Errno err);
  void (*SGPanic)(StripeGroup *sgP, Errno err);
  // The local-access rediscovery thread (started with 0).
  void (*reDiscoverLocalAccessThread)(StripeGroup *sgP, int arg);
};

class StripeGroup
{
 public:
  StripeGroupDesc sgDesc;
  // Disk access settings of the mount and the node (disk layer).
  int32_t panicked = 0;
  int32_t useNsdServer = 2;           // never 0, always 1, asneeded 2, asfound 3
  uint32_t lastLclAccessDiscovery = 0xFFFFFFFFu;  // coarse seconds; all ones: never
  int32_t fullBlockSectors = 0;       // a full block in sectors
  int32_t homeClusterDmsIndex = 0;    // in-flight counter slot of the home cluster
  int32_t homeClusterUsesDiskLease = 0;
  Errno (*checkLeaseForIO)(StripeGroup *sgP, int wait) = nullptr;
  char fullName[64] = "";
  // What the lock manager reads besides: the use count, the closing word
  // (the last use's teardown runs) and the token domain (null while there
  // is none).
  int32_t useCount = 1;
  int32_t closing = 0;
  TokenClass *tokenDomainP = nullptr;

  bool isPanicked() const { return panicked != 0; }
  const char *getFullName() const { return fullName; }
  int32_t getDiskAvailability(int diskIndex) const
  {
    const SGDiskData *d = sgDesc.getDiskData(diskIndex + 1);
    return d == nullptr ? DiskAvailable : d->availability;
  }
  Errno SGDiskFailed(int diskIndex, Errno err) { return diskOps.SGDiskFailed(this, diskIndex, err); }
  void SGPanic(Errno err) { diskOps.SGPanic(this, err); }

  static Errno defaultDiskFailed(StripeGroup *sgP, int diskIndex, Errno)
  {
    SGDiskData *d = diskIndex >= 0 && diskIndex < sgP->sgDesc.nDiskDataItems
                      ? sgP->sgDesc.diskDataPP[diskIndex]
                      : nullptr;
    if (d != nullptr)
      d->availability = DiskUnavailable;
    return E_OK;
  }
  static void defaultPanic(StripeGroup *sgP, Errno) { sgP->panicked = 1; }
  static void defaultRediscover(StripeGroup *, int) {}
  static inline StripeGroupDiskOps diskOps = {defaultDiskFailed, defaultPanic, defaultRediscover};

  int getDiskAddrSize() const { return sgDesc.diskAddrSize; }
  const StripeGroupDesc *getSGDescP() const { return &sgDesc; }
};

// `StripeGroupCfg::SGTableMutex` held by the calling thread.
inline bool StripeGroupTableMutexHeld()
{
  return false;
}

#endif
