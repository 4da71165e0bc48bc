// The kernel's mount and unmount of a file system on this node
// (`PVXMountFS`, `PVXUnmountFS`), and the mount command of the mount
// helper with its pending mount (`runQXMount`, `PendingVfsMount`).
//
// A mount opens the file system for its purpose, applies the options,
// takes the root directory and hands the module the mount information
// (ioctl 30); it then holds one use of the stripe group until the unmount
// clears the module's information (ioctl 46), drops that use and leaves
// the file system through its manager.  The mount mutex of the stripe
// group serialises both.
#ifndef QX_FS_PVXMOUNT_H
#define QX_FS_PVXMOUNT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/synch.h"

class StripeGroup;

// mountId the kernel's; readOnly its read-only flag; traceArg only traced;
// helperPid the mount helper's process id (-1: none); msgDest the command
// connection for messages.
[[nodiscard]] Errno PVXMountFS(StripeGroup *sgP, unsigned mountId, unsigned readOnly, int traceArg,
                               const char *optionsP, int helperPid, int msgDest);
[[nodiscard]] Errno PVXUnmountFS(StripeGroup *sgP, unsigned forced);

// The root directory's inode and generation as the inode stores it.
const int RootDirInode = 3;
const uint32_t RootDirGen = 1;

// The root directory's lock for the mount's duration of the module call:
// taken in mode (lm_rs or lm_rf) with its inode read; tests replace it.
struct MountRootCalls
{
  // 0 and *holdP set, or the error (nothing held).
  Errno (*lock)(StripeGroup *sgP, int mode, void **holdP);
  void (*release)(void *hold);
};
extern MountRootCalls mountRootCalls;
void resetMountRootCalls();

// The unmount's one sync of the file system (`syncFS` with 1); tests
// replace it.
extern Errno (*unmountSyncP)(StripeGroup *sgP);

// ---- The mount command (code 16) and its pending mount.

// A pending mount lives on the daemon heap while the mount command waits
// for the kernel's mount request; every field and the stripe group's
// pointer to it are guarded by SGTableMutex.  Its end is waited for on
// SGTableCond: a condition variable of the object would lie in the shared
// segment, bound to a daemon-private mutex, which no kernel wait serves.
class PendingVfsMount
{
 public:
  StripeGroup *sgP;
  int socket;
  int mountHelperPid;
  int refCount;
  int running;
  int mbMountMsg;
  Errno err;

  PendingVfsMount(StripeGroup *sgArgP, int sock, int helperPid);
  PendingVfsMount(const PendingVfsMount &) = delete;
  PendingVfsMount &operator=(const PendingVfsMount &) = delete;

  [[nodiscard]] Errno run();
  void beginUse();
  void endUse();
  void doneInternal(Errno e);
  void dump() const;

  // The registered running pending mount's connection, marked found; -1.
  static int getMsgSock(StripeGroup *sgP, int helperPid);
  // Non-zero when no running pending mount is left for the helper.
  static int killed(StripeGroup *sgP, int helperPid);
  static void done(StripeGroup *sgP, int helperPid, Errno e);
  static void SocketWatcherThread(void *argP);

  static void classInit();
};

// The command connection's check and the watcher's pause between two
// checks; tests replace them (test builds only).
struct PendingMountCalls
{
  Errno (*checkClient)(int sock);
  void (*pause)(HiResTime duration, int reason, const char *text);
};
extern PendingMountCalls pendingMountCalls;
void resetPendingMountCalls();

// How many checks a pending mount waits for the kernel's request, and its
// result then.
const int PendingMountChecks = 60;
const Errno E_PENDING_MOUNT_TIMEOUT = 32;

// argv: "mount", the file system, the helper's process id in decimal.
[[nodiscard]] Errno runQXMount(int sock, int argc, char **argv);
// Sets the dispatcher's handler of code 16.
void registerMountCommand();

#endif
