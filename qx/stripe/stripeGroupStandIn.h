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
};

class StripeGroupDesc
{
 public:
  int32_t sectorSize = -1;          // -1: 512
  int32_t inodeSize = 512;
  int32_t indirectBlockSize = 16384;
  int32_t diskAddrSize = 12;        // 6 or 12
  int32_t nDiskDataItems = 0;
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

class StripeGroup
{
 public:
  StripeGroupDesc sgDesc;

  int getDiskAddrSize() const { return sgDesc.diskAddrSize; }
  const StripeGroupDesc *getSGDescP() const { return &sgDesc; }
};

#endif
