// The records with which the module answers the daemon's questions about
// its mount catalog: the mounted file systems (command 64) and one mount's
// information (command 65).  Built into the module and into the daemon's
// kernel calls: nothing here may need the C library.
//
//   CatalogMounts (132)          MountInfoRecord (2068)
//   +0  count                    +0    read-only flag
//   +4  mount ids[32]            +4    local stripe-group id
//                                +8    cluster id, low and high words
//                                +16   mount point[1025]
//                                +1041 options[1027]
#ifndef QX_KERNEXT_CATALOGRECORDS_H
#define QX_KERNEXT_CATALOGRECORDS_H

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

#endif
