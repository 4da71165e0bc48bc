// The SAN state a file's metanode keeps while SAN clients hold the file's
// block map through one or more controller nodes (`FluxarMNodeState`,
// reached through `OpenFile::sanMNOFStateP`, daemon memory): how many
// controller nodes are counted, until when the latest lease runs, the SAN
// call being served, the open instance that keeps the file open here and
// the file's instance in the controller's metanode instance list
// (qx/stripe/sanMdcConfig.h).
//
// Locks, in the order they are taken:
// - the file lock of the caller's operation;
// - the state's command mutex (`cmdMutex`), which guards the command mark
//   (`sanMNCmdInProgress`): a command waits on `cmdCond` while another one
//   holds the mark, sets it, and clears it in its clean-up; it serialises
//   the metanode's SAN commands on the file (and the repair's);
// - the state lock: the open file's mutex plus `sanMNStateLocked`, with
//   waiters on the open file's "Fluxar OF State condvar"; held for short
//   steps only, and given up around every step that may block (making or
//   deleting an open instance).  It protects every field but
//   `sanMNCmdInProgress`;
// - the controller's configuration lock, taken under the state lock only
//   by sanUpdateMnodeState while the state has no metanode instance yet.
//   The controller's cleanup takes a state lock under the configuration
//   lock, but only for a file whose metanode instance it removes, which is
//   then neither pinned nor in a command: the two orders never meet on
//   one state.
// The command mutex is never taken under the file's mutex.
#ifndef QX_FS_FLUXARMNODESTATE_H
#define QX_FS_FLUXARMNODESTATE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/synch.h"

class FSOperation;
class OpenFile;
class OpenInstance;
struct FluxarInstance;

// The SAN calls a metanode command serves (`sanMNCall`).
enum : int32_t
{
  SAN_FS_NONE = 0,
  SAN_FS_GETCOOKIES = 1,
  SAN_FS_GETLOCKEDMAP = 2,
  SAN_FS_GETMAXLEASES = 3,
  SAN_FS_GETVERSION = 4,
  SAN_FS_GETVOLBYCOOKIE = 5,
  SAN_FS_GETVOLCOOKIE = 6,
  SAN_FS_INIT = 7,
  SAN_FS_SETFILESIZES = 8,
  SAN_FS_UNLOCKMAP = 9,
};
// "none", "SAN_FS_GETCOOKIES" to "SAN_FS_UNLOCKMAP", "??" otherwise.
const char *sanCallName(int call);

// The file's SAN state is being changed by another request (317).
const Errno E_SAN_STATE_MOVING = 317;
// A conflicting command (the repair) waits for the file's lease to end:
// grants and releases are refused (EPERM).
const Errno E_SAN_CMD_CONFLICT = 1;

class FluxarMNodeState
{
 public:
  ThMutex cmdMutex;  // "Fluxar Metanode command mutex"
  ThCond cmdCond;    // "Fluxar Metanode Cmd condvar", on cmdMutex
  int32_t sanMNCmdInProgress = 0;  // under cmdMutex
  int32_t sanMNStateLocked = 0;
  // A conflicting command (the repair) waits for the lease to end: new
  // grants and releases are refused with 1 meanwhile.
  int32_t sanMNConflictCmdWaiting = 0;
  // How many callers work on the state (a metanode command, or the call
  // that set it up): while above 0 it is not cleared, and its metanode
  // instance is not removed by the cleanup.  Each pin is undone once.
  int32_t sanMNStatePin = 0;
  int32_t sanMNState = 0;  // the values of sanMdcConfig.h
  FluxarInstance *sanMNInstP = nullptr;
  int32_t nMDC = 0;  // controller nodes whose hold is counted here
  OpenInstance *sanMNOpenInstP = nullptr;
  int32_t sanMNCall = SAN_FS_NONE;
  HiResTime latestExpirationTime = *HiResTime::neverP;  // never: no lease outstanding

  FluxarMNodeState();
  FluxarMNodeState(const FluxarMNodeState &) = delete;
  FluxarMNodeState &operator=(const FluxarMNodeState &) = delete;

  // Whether the latest lease has run out (or none is outstanding) at now.
  bool expired(HiResTime now) const;
  // The open-file dump's lines.
  void dump() const;
};

// The metanode's operations on a file's state (the open file's methods
// lockSanMNodeState, unlockSanMNodeState and doSanClearMNState are
// declared with the open file).
//
// Creates the state of a file that has none: locked, pinned, entering the
// active map, no holder; the open file's `sanState` becomes 1.  0 or 12.
// The caller unpins it when its command is done.
[[nodiscard]] Errno sanSetupMnodeState(OpenFile *ofP);
// The set-up's pin undone (the caller that set the state up is done
// with it); then, with clearEntering, a state still entering the active
// map and no longer pinned is cleared (a failed call that made it).
void sanUnpinMnodeState(OpenFile *ofP, bool clearEntering);
// Records a controller node's grant or renewal until `lease` (counting
// one more holder with add), or with lease never the end of one.  0, 317
// while the state is being updated or left, 12 or the open's error.
[[nodiscard]] Errno sanUpdateMnodeState(OpenFile *ofP, HiResTime lease, int add);
// Ends the SAN hold of the file when its lease has run out or no holder
// is counted any more (lowering the count first with decrement): the
// blocks beyond the size freed, the file truncated to its size, the
// hyper-allocated flag cleared when the blocks fit.  *mayClearP 1 when
// the hold ended and the state may be cleared.  0, 2 when the file has no
// state, or the error of the truncation that kept the hold.  The caller
// holds the file lock, this node the file's active metanode.
[[nodiscard]] Errno sanUnlockMnodeState(OpenFile *ofP, int *mayClearP, FSOperation *opP, int decrement);

// On the file's active metanode: a last block that holds more subblocks
// than the size needs (a fragment made a full block for a SAN client)
// marks the file hyper-allocated, so that no shrink of the block (a
// writer's close, a defragmentation) hands its subblocks to other files
// while a client may write them.  The end of the last hold clears the
// mark once the blocks fit the size.  The caller holds the file lock.
void sanMarkSpacePastSize(OpenFile *ofP);

// Whether the file has a state, its latest lease end in *expiryP (never
// when none); the open file's mutex held by the caller.
bool sanMNStateLease(const OpenFile *ofP, HiResTime *expiryP);

// The file leaves the cache: its SAN state here freed, and the instances
// that name it (the controller's and the metanode's) no longer do.
void sanForgetOpenFile(OpenFile *ofP);

// The command protocol every metanode SAN handler runs on the state
// (service 7 types 14 to 16): the state made when the file has none
// (*createdP), pinned, the command mutex taken after every command before
// it has finished ("waiting for conflicting fluxar command to finish"),
// marked in progress with `call`.  *statePP the state whatever the result
// (a state this call made keeps the set-up's pin as the command's);
// 1 while a conflicting command waits (the command then does not run),
// 12 without memory (*statePP null, nothing to end).
[[nodiscard]] Errno sanMNBeginCommand(OpenFile *ofP, int call, FluxarMNodeState **statePP, bool *createdP);
// The clean-up, whatever happened: the command's pin undone, the command
// mark cleared, waiters woken, the command mutex released; then, with
// clearEntering, a state still entering the active map and no longer
// pinned is cleared (a failed request that made it).
void sanMNEndCommand(OpenFile *ofP, FluxarMNodeState *stateP, bool clearEntering);

// The metanode's part of a set-sizes call, with the file locked in xw and
// the state pinned: a larger file size set, blocks allocated ahead of it
// up to allocSize (hyper-allocation), the file written back.  Sizes -1
// are not given; size3 is carried, not applied.  34 for a size beyond the
// allocated size.
[[nodiscard]] Errno sanSetMnodeSizes(FSOperation *opP, OpenFile *ofP, int64_t newSize, int64_t allocSize,
                                     int64_t size3);

#endif
