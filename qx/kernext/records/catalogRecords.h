// The records with which the module answers the daemon's questions about
// its mount catalog: the mounted file systems (command 64) and one mount's
// information (command 65); and the records of the daemon's mount
// information for a mount (command 30).  Built into the module and into the daemon's
// kernel calls: nothing here may need the C library.
//
//   CatalogMounts (132)          MountInfoRecord (2068)
//   +0  count                    +0    read-only flag
//   +4  mount ids[32]            +4    local stripe-group id
//                                +8    cluster id, low and high words
//                                +16   mount point[1025]
//                                +1041 options[1027]
#ifndef QX_KERNEXT_RECORDS_CATALOGRECORDS_H
#define QX_KERNEXT_RECORDS_CATALOGRECORDS_H

#include <stddef.h>
#include <stdint.h>

const int CATALOG_MAX_MOUNTS = 32;

struct CatalogMounts
{
  int32_t count;
  uint32_t mountIds[CATALOG_MAX_MOUNTS];
};
static_assert(sizeof(CatalogMounts) == 132);

struct MountInfoRecord
{
  int32_t readOnly;
  int32_t sgLocalId;
  uint32_t clusterIdLow;
  uint32_t clusterIdHigh;
  char mountPoint[1025];
  char options[1027];
};
static_assert(sizeof(MountInfoRecord) == 2068);
static_assert(offsetof(MountInfoRecord, mountPoint) == 16);
static_assert(offsetof(MountInfoRecord, options) == 1041);

// Command 30: the daemon's identity of a mount and the block sizes whose
// pages a kernel operation on it declares.
//   SetMountInfoRecord (16)      MountBlockSizes (8)
//   +0  local stripe-group id    +0  first page count
//   +4  flags (2: mount event)   +4  second page count
//   +8  the layer's mount word
//   +12 StripeGroup (kernel address in the segment)
struct SetMountInfoRecord
{
  int32_t sgLocalId;
  int32_t flags;
  int32_t mountWord;
  uint32_t sgAddr;
};
static_assert(sizeof(SetMountInfoRecord) == 16);
static_assert(offsetof(SetMountInfoRecord, sgAddr) == 12);

struct MountBlockSizes
{
  int32_t pages[2];
};
static_assert(sizeof(MountBlockSizes) == 8);

// Flag of SetMountInfoRecord: raise the DMAPI mount event.
const int32_t SETMOUNT_MOUNT_EVENT = 0x2;

#endif
