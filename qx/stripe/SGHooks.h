// What the layers under the stripe group library (the disk scheduler, the
// lock manager, the file system's error log, the defaults of the
// descriptor services) ask of a stripe group.  They reach it through these
// hooks, which the stripe group library sets before main in every program
// that has its stripe groups (StripeGroup.C, StripeGroupTable.C): the
// hooks live in the run-time library so that the layers under the stripe
// group link without it.
#ifndef QX_STRIPE_SGHOOKS_H
#define QX_STRIPE_SGHOOKS_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"

class ClusterConfiguration;
class FileSystem;
class StripeGroup;
class TokenClass;

// `StripeGroup::getFullName`, the volume name of error log entries and
// dumps.  Set whenever a stripe group exists.
extern const char *(*sgFullNameHookP)(const StripeGroup *sgP);

// `StripeGroup::SGPanic`.  Set whenever a stripe group exists.
extern void (*sgPanicHookP)(StripeGroup *sgP, const char *file, int line, Errno err, int reason, int msg);

// `StripeGroup::isPanicked`, `StripeGroup::getDiskIndex` and
// `StripeGroup::SGDiskFailed`, and the stripe group's fenceIncomplete mark:
// what the disk layer's I/O and fencing ask and set.  Set whenever a
// stripe group exists.
extern bool (*sgIsPanickedHookP)(const StripeGroup *sgP);
extern int (*sgDiskIndexHookP)(const StripeGroup *sgP, const char *diskName);
extern Errno (*sgDiskFailedHookP)(StripeGroup *sgP, int count, const int *diskIndices, const Errno *errs);
extern void (*sgSetFenceIncompleteHookP)(StripeGroup *sgP, int32_t incomplete);

// What the disk layer's open reads of a stripe group: its home cluster,
// its NSD server use, its disk address size (8 or 12), the bytes of the
// descriptor area on each disk, and whether the descriptor's slot `slot`
// (a disk's index + 1) holds a disk in use, with that disk's label and
// size in sectors.  Set whenever a stripe group exists.
extern ClusterConfiguration *(*sgHomeClusterHookP)(const StripeGroup *sgP);
extern int (*sgUseNsdServerHookP)(const StripeGroup *sgP);
extern int (*sgDiskAddrSizeHookP)(const StripeGroup *sgP);
extern int (*sgDescAreaSizeHookP)(const StripeGroup *sgP);
extern bool (*sgDiskInUseHookP)(const StripeGroup *sgP, int slot, DiskUID *uidP, int64_t *nSectorsP);

// What the lock manager and the token client read of a cached object's
// stripe group: `StripeGroup::tokenDomainP` (null before the group has a
// token domain), `StripeGroup::useCount` and
// `StripeGroup::cleanupInProgress` (a last release gives tokens back only
// while the group is in use and not being cleaned up) and
// `StripeGroup::mountId` (the module's flock wait is told it).  The token
// domain of a stripe group is made with `StripeGroup::sgUid` and its
// descriptor's token prefetch level.  Set whenever a stripe group exists.
extern TokenClass *(*sgTokenDomainHookP)(const StripeGroup *sgP);
extern int (*sgUseCountHookP)(const StripeGroup *sgP);
extern bool (*sgCleanupInProgressHookP)(const StripeGroup *sgP);
extern int32_t (*sgMountIdHookP)(const StripeGroup *sgP);
extern DiskUID (*sgUidHookP)(const StripeGroup *sgP);
extern int (*sgTokenPrefetchLevelHookP)(const StripeGroup *sgP);

// What the disk scheduler's I/O reads and marks of a stripe group:
// whether its disk `diskIndex` is unavailable, whether the caller holds
// `StripeGroup::descMutex`, `StripeGroup::fullBlockSectors`, the
// descriptor's long I/O warning length (0: never warns), whether a
// rediscovery of local disk access runs, and the mark of the first switch
// of a disk to remote access (`StripeGroup::lastLclAccessDiscovery`, set
// only when none is kept yet).  Set whenever a stripe group exists.
extern bool (*sgDiskUnavailableHookP)(const StripeGroup *sgP, int diskIndex);
extern bool (*sgDescMutexHeldHookP)(const StripeGroup *sgP);
extern int (*sgFullBlockSectorsHookP)(const StripeGroup *sgP);
extern HiResTime (*sgLongIOWarnLenHookP)(const StripeGroup *sgP);
extern bool (*sgRediscoveryRunningHookP)(const StripeGroup *sgP);
extern void (*sgNoteLclAccessLostHookP)(StripeGroup *sgP);

// What a command's error messages read of the file system an error is
// about (qx/cfgmgr/Clem.C): the first error its recovery met here, kept by
// its manager (E_OK when it has no manager data or none was met; the step's
// text into *stepTextP, null when none is known), the reason of its panic
// (0: none), whether that reason was printed already, whether it is mounted
// here; and the mark that the reason was printed.  Set whenever a stripe
// group exists.
extern Errno (*sgRecoveryErrHookP)(const StripeGroup *sgP, const char **stepTextP);
extern Errno (*sgPanicReasonHookP)(const StripeGroup *sgP);
extern bool (*sgPanicMsgPrintedHookP)(const StripeGroup *sgP);
extern void (*sgSetPanicMsgPrintedHookP)(StripeGroup *sgP);
extern bool (*sgMountedHereHookP)(const StripeGroup *sgP);

// Whether the calling thread holds the stripe group table's mutex
// (SGTableLock.C, in the run-time library with these hooks): the lock
// manager checks it before it may block.
bool StripeGroupTableMutexHeld();
// The stripe group table's mutex and condition variable
// ("StripeGroupTable", SGTableLock.C), which the cluster configuration's
// remote clusters share.
class ThMutex;
class ThCond;
ThMutex &SGTableMutex();
ThCond &SGTableCond();

// `StripeGroupCfg::getStripeGroup` by the stripe group's id.  Unset, there
// is no stripe group table and no stripe group is found.
extern StripeGroup *(*sgLookupByUidHookP)(const DiskUID &uid);

// The file system mounted here on the stripe group `uid` (the stripe group
// held by a use during the lookup), or null; and a file system's stripe
// group id and block size.  The page pool's prefetch share asks them.
// The stripe group table sets the first, the file layer's open (FSOpen.C)
// the second.  Unset, no file system is found.
extern FileSystem *(*sgMountedFSHookP)(const DiskUID &uid);
extern void (*fsInfoHookP)(FileSystem *fsP, DiskUID *uidP, int *blockSizeP);
// `FileSystem::getDesiredBuffersForPrefetch` and
// `FileSystem::setBuffsForPrefetch`, the page pool's questions to a mounted
// file system about its prefetch buffers; the file-system layer sets them
// when it builds its global state.  Unset, a file system wants none and is
// told nothing.
extern int (*fsDesiredBuffersHookP)(FileSystem *fsP);
extern void (*fsSetBuffsForPrefetchHookP)(FileSystem *fsP, int n);

#endif
