// The mount catalog: one record per file system mounted through the module,
// with the daemon's identity of the mount and its 32 mount versions.
#ifndef QX_KERNEXT_CATALOG_H
#define QX_KERNEXT_CATALOG_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class kovaNode_t;
class StripeGroup;

enum : uint32_t
{
  VFS_READONLY = 0x01,
  VFS_OWN_SGID = 0x02,
  VFS_COPIED_SGID = 0x04,
  VFS_FORCED_UNMOUNT = 0x08,
  VFS_ACTIVE = 0x10,
  VFS_UNMOUNTING = 0x20,
  VFS_MOUNTING = 0x40,
};

const int MOUNT_VERSIONS = 32;

struct cxiDevId_t
{
  uint32_t low;
  uint32_t high;
};

struct kovaVfsData_t
{
  kovaVfsData_t *next;
  void *osFileSysP;
  kovaNode_t *gnRootP;
  uint32_t flags;
  cxiDevId_t devId;
  uint64_t sgUid;  // DiskUID, 8 bytes
  int32_t sgLocalId;
  uint32_t mountId;
  StripeGroup *sgP;
  uint64_t clusterId;
  uint32_t mountVersion[MOUNT_VERSIONS];
  uint8_t options;
  int32_t pagesPerOp;
  int32_t mountWord;
  int32_t syncPending;
  char *mountPointP;
  char *optionsP;
  // Directory read calls of this file system on this node (the monitor's
  // "_dir_" of the file system), added to without a lock.
  uint64_t readdirCalls;
};

extern kovaVfsData_t *brix_mount_list;
extern uint32_t MountIdCounter;
extern uint32_t LocalSGIdCounter;

[[nodiscard]] Errno getVfsByMountid(uint32_t mountId, kovaVfsData_t **vfsPP, int *reasonP);
[[nodiscard]] Errno getVfsBySgUid(uint64_t sgUid, kovaVfsData_t **vfsPP, int *reasonP);
void incrAllMountVersions(kovaVfsData_t *vfsP);
// Sets the daemon's identity of a mount and, with a stripe group, finds
// its root and makes it active (unless it is still mounting).  Every path
// raises all mount versions.  bsInfoP: two page counts, or null.
[[nodiscard]] Errno setMountInfo(kovaVfsData_t *vfsP, cxiDevId_t devId, uint64_t sgUid, int32_t sgLocalId,
                                 StripeGroup *sgP, int32_t mountWord, const int32_t *bsInfoP, int32_t flags);
void markAllDaemonUnmounted();

// Atomically takes the next value of a counter; the old value.
uint32_t takeCounter(uint32_t *counterP);

#endif
