// Finishing the deletions and creations that a node failure or a
// metadata move interrupted: every inode the inode allocation map still
// marks ToBeDeleted or BeingCreated is confirmed in use, destroyed, freed
// or left for a later recovery.
#ifndef QX_FS_DEFERREDDELETIONS_H
#define QX_FS_DEFERREDDELETIONS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;
class StripeGroupDesc;

// Counts in *countP the descriptor's log data items that name inodeNum
// (under descMutex); always 0.
[[nodiscard]] Errno CheckLogFile(StripeGroup *sgP, int inodeNum, int *countP);

// What becomes of one marked inode whose file could be opened.
enum DeferredOutcome : int32_t
{
  DeferredConfirm = 0,  // in use: finishAllocation
  DeferredDestroy = 1,  // destroyOnLastClose set: the last close frees it
  DeferredFree = 2,     // already deleted: freed in the map
};
const char *DeferredOutcomeName(int outcome);

// The decision for a file of inode status `status` (low three bits of the
// on-disk status byte) with *nlinkP links; logItems: the log data items
// naming it; allocSum: an allocation summary file.  *nlinkP is updated
// where the link count changes.  22 for a log file named more than once
// (the descriptor is damaged).
[[nodiscard]] Errno decideDeferredDeletion(const StripeGroupDesc &desc, int32_t inodeNum, int status,
                                           int logItems, bool allocSum, uint32_t *nlinkP,
                                           DeferredOutcome *outcomeP);

// The file layer's side of the scan: opening the marked file exclusively
// (xw) through an open instance of the scan's operation, its inode's
// status and link count, setting them, and the release of the file lock
// with the instance's deletion (which destroys a file marked for it when
// it was the file's last use).  The daemon's own is fileLayerAccess.
class FSOperation;
struct DeferredFileAccess
{
  // 0 with the file open and locked for *opP and *handleP set.
  Errno (*open)(FSOperation *opP, StripeGroup *sgP, int32_t inodeNum, void **handleP);
  Errno (*getInode)(void *handle, int *statusP, uint32_t *nlinkP);
  void (*setNlink)(void *handle, uint32_t nlink);
  void (*setDestroyOnLastClose)(void *handle);
  // Releases the file lock and deletes the instance.
  void (*close)(FSOperation *opP, void *handle);
  // 0 when the creation is no longer in transit, 16 while it is.
  Errno (*checkIntransit)(StripeGroup *sgP, int32_t inodeNum);
};
// What the scan uses (the file layer's), which a test may replace with its
// own files; resetDeferredFileAccess puts the file layer's back.
extern DeferredFileAccess deferredFileAccess;
void resetDeferredFileAccess();

// The scan over every marked inode (the stripe group's FileSystem must
// exist; without one nothing is done).
void PVXDoDeferredDeletions(StripeGroup *sgP);
// Whether the inode allocation map marks any inode for the scan above
// (true also when it cannot be asked).
bool PVXDeferredDeletionsLeft(StripeGroup *sgP);
// The manager's recovery runs the scan through this layer.  The daemon's
// start-up registers it too: nothing else of the daemon refers to this
// object, which an archive link would then leave out.
void registerDeferredDeletionCalls();

#endif
