// File system sync: one sync of one file system (syncFS, its passes over
// the cached files and the file system's metadata, its recovery log force
// and tail move), the cycle over every file system (SyncAllFileSystems)
// that the kernel's sync requests and the sync watchdog run, the smoothed
// interval between requests that paces the buffer cleaner, and the
// forced unmount of every file system at daemon stop.
//
// Syncs of one file system run one at a time in the order they arrived
// (tickets under the file system's mutex); syncs of different file
// systems overlap.  The request and pacing state lives in GlobalFS under
// its global mutex.
#ifndef QX_FS_SYNCFS_H
#define QX_FS_SYNCFS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"

class CacheObj;
class LkObj;
class OpenFile;
class StripeGroup;
class TriggerPoint;
struct RevokeParms;

// Bits of a sync's flags that only the sync reads (the others are flush
// options handed on to the per-file flush).
const int SYNC_SKIP_NEW_FILES = 0x40000;
const int SYNC_FLUSH_MAPPED = 0x100000;
// The light cycle of the kernel's periodic flush and the watchdog.
const int SYNC_LIGHT_FLAGS = 0x60004;

// One sync of one file system; the stripe group must have its FileSystem.
// The counts (either may be null) are raised by every file flush.  The
// first error met, or 666 when the file system panicked meanwhile.
[[nodiscard]] Errno syncFS(StripeGroup *sgP, int flags, int *writtenP, int *skippedP);
// The sync of one named file system if it is open here and can take
// writes; 0 when nothing was done.
[[nodiscard]] Errno syncFSWait(StripeGroup *sgP, int flags);
// The kernel unmount of a file system mounted here (`PVXUnmountFS`), which
// the shut-down asks for each; set by the mount's library (PVXMount.C).
extern Errno (*unmountFSHookP)(StripeGroup *sgP, unsigned forced);
// One cycle over all file systems, entered and left with the GlobalFS
// mutex held (released while it syncs).  The last non-zero error.
[[nodiscard]] Errno SyncAllFileSystems(HiResTime now, unsigned full);
// With the GlobalFS mutex held, for every sync request.
void UpdateSmoothedSyncInterval(HiResTime now);
// The sync of all file systems the kernel asks for.
[[nodiscard]] Errno PVXSyncFS(unsigned userRequest);
// The "Sync watchdog" thread.
void PVXSyncWatchdogMain(void *parm);
// The "Expand Inode files worker": grows the inode file of the stripe
// group it is given, then ends the use of it it was handed.
void ExpandInodeFilesThread(void *parm);
// At daemon stop: no cycle starts any more; every file system mounted
// here is unmounted by force.
void PVXShutdownFS();

// Where the log tail goes after a sync (pass 8): nowhere, a wrap without
// a target (the descriptor was last written more than 120 s ago), or the
// position the previous sync forced.
enum SyncTailMove
{
  SyncTailStays = 0,
  SyncTailTimeout = 1,
  SyncTailToLastSync = 2,
};
SyncTailMove syncTailMove(HiResTime lastUpdate, HiResTime now, uint64_t lastSyncLSN, int64_t tail,
                          int64_t logSize);

// The watchdog's cycles, with the GlobalFS mutex held (released while the
// compacted files are trimmed).
class GlobalFS;
void syncWatchdogCycles(GlobalFS *g);

// 1 while a watchdog thread runs (under the GlobalFS mutex).
extern int SyncWatchdogStarted;

// The trigger points of the sync.
extern TriggerPoint disableSyncTrigger;

// The per-file flush a sync pass calls, in place of the file's own (null:
// the file's own; the tests of the passes count them).
extern Errno (*syncFileFlushP)(OpenFile *ofP, int options, int *writtenP, int *skippedP);
// The inode token revoke of an idle file, in place of the file's own
// (null: the file's own).
extern Errno (*syncIdleRevokeP)(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP,
                               uint8_t *relinquishFlagsP);

#endif
