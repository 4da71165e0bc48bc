// The locks a kernel file operation takes on the file it works on: the
// file's open file found and held, the DMAPI lock the operation needs, and
// the inode lock in the operation's mode, asking the daemon for the token
// (and the inode) when the local token does not allow the mode.  What was
// taken is kept in a WhatLocked and handed back to unlockFile.
//
// The file mutex is held across the DMAPI and inode lock steps and given
// up before every daemon request; after it the state is looked at again.
// Lock order within a file: DMAPI before inode, released in reverse.
#ifndef QX_KERNEXT_KXFILELOCK_H
#define QX_KERNEXT_KXFILELOCK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/brixnode.h"

class KernelOperation;
class OpenFile;
class StripeGroup;

// What an operation holds on one file; kept by the caller.
struct WhatLocked
{
  uint8_t fileHeld;       // 1: the open file has the lookup's hold
  uint8_t dmLockMode;     // mode on the DMAPI lock object, 0 none
  uint8_t inodeLockMode;  // mode on the inode lock object, 0 none
  uint8_t rsvd3;

  bool isClean() const { return fileHeld == 0 && inodeLockMode == 0; }
  void reset() { fileHeld = dmLockMode = inodeLockMode = rsvd3 = 0; }
};
static_assert(sizeof(WhatLocked) == 4);

// The kind of operation a lock is for; it selects the DMAPI mode.
enum OperationLockMode : int
{
  opLockInternal = 0,  // lookup, close, internal use: no DMAPI lock
  opLockRead = 1,      // reads the file or its attributes
  opLockWrite = 2,     // changes the file
};
const char *OperationLockModeName(int m);

// Lock flags (passed on to the lock objects and the lookup).
enum : int
{
  LF_NOWAIT = 0x2,       // 54 instead of waiting
  LF_NO_DAEMON = 0x4,    // never ask the daemon: 201 where it would be asked
  LF_READDIR = 0x1000000,  // the kernel's readdir; only passed on
};

// The result of upgradeFileLock when the lock was dropped in between:
// what was read under the old mode must be read again.
const Errno E_LOCK_DROPPED = E_AGAIN;
// A write-type mode asked of a file of a snapshot: from lockFileHeldM,
// and (read-only file system) from lockFileHeldNoFetch.
const Errno E_SNAP_WRITE = 314;
const Errno E_READ_ONLY_FS = 30;

// Whether a lock mode lets its holder change the file.
inline bool lmIsWriteType(int lm)
{
  return (lm & 0x38) != 0;
}

// The DMAPI mode the operation needs: nl when its file system has no
// DMAPI; -1 for a caller context and kind that never go together.
int dmOpLockMode(KernelOperation *opP, int opLockMode);

// Whether the file's inode must still be copied into the newest snapshot
// before it may change.
bool inodeNeedsSnapCopy(const OpenFile *ofP, StripeGroup *sgP);

// Finds the file fileId names (held), takes the DMAPI lock opLockMode
// needs and the inode lock in lm (nl: none).  *ofPP is the open file
// whenever it was found, *wlP what is held; every failure gives back what
// was taken and leaves *wlP clean.  On return the file mutex is not held.
[[nodiscard]] Errno lockFile(KernelOperation *opP, int opLockMode, const FileUID &fileId, int lm, OpenFile **ofPP,
                             WhatLocked *wlP, int lockFlags);

// lockFile for the module's reader of extended attributes: the file
// system's (or a snapshot's) attribute file, which the daemon gives no
// other caller, in inode mode lm; no DMAPI lock.
[[nodiscard]] Errno lockAttrFile(KernelOperation *opP, const FileUID &fileId, int lm, OpenFile **ofPP,
                                 WhatLocked *wlP);

// lockFile with two inode modes: the preferred one is tried first without
// waiting when the token already covers it (and the file is not shipping
// data), falling back on 54 to the required one.  A file already held in
// *wlP (*ofPP given) is reused; then no inode mode may be held yet.
[[nodiscard]] Errno lockFile2(KernelOperation *opP, int opLockMode, const FileUID &fileId, int preferredLm,
                              int requiredLm, OpenFile **ofPP, WhatLocked *wlP, int lockFlags);

// The inode lock in lm on a held file, the daemon asked when the token
// does not allow it.  lockFileHeld takes the file mutex itself;
// lockFileHeldM runs with it held and holds it on return, except after
// 307.  2 for another generation or an inode not in use; 314 a write-type
// mode on a snapshot's file.
[[nodiscard]] Errno lockFileHeld(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, int lm, int lockFlags);
[[nodiscard]] Errno lockFileHeldM(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, int lm,
                                  int lockFlags);
// The inode lock in lm without ever asking the daemon (file mutex held):
// 201 when the token does not allow it, the file is not valid in the
// kernel, or a write-type mode needs a snapshot copy first; 30 a
// write-type mode on a snapshot's file.
[[nodiscard]] Errno lockFileHeldNoFetch(KernelOperation *opP, OpenFile *ofP, int lm);
// Gives back an inode mode taken by one of the above (file mutex held).
void unlockFileHeld(OpenFile *ofP, int lm);

// The DMAPI lock opLockMode needs on a held file (file mutex held, held
// again on return except after 307); *dmModeP the mode taken, nl on
// failure or when none is needed.
[[nodiscard]] Errno dmLockFileHeld(KernelOperation *opP, OpenFile *ofP, int opLockMode, int *dmModeP);
// Gives it back (file mutex held).
void dmUnlockFileHeld(OpenFile *ofP, int dmMode);

// Changes the held inode mode *heldLmP to wantLm.  When that would wait,
// the held mode is given up first and wantLm taken afresh: 11
// (E_LOCK_DROPPED) with wantLm held, or the failure with nl held.  Other
// failures leave the old mode held.  File mutex not held.
[[nodiscard]] Errno upgradeFileLock(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, int *heldLmP,
                                    int wantLm, int lockFlags);

// Gives back what wl says is held.  Without the file mutex (the daemon is
// gone) nothing is given back.
void unlockFile(OpenFile *ofP, WhatLocked wl);

// Inode lock requests of these routines (statistics).
struct FileLockStats
{
  uint32_t inodeLockRequests;
  uint32_t inodeFetches;
  uint32_t dmFetches;
};
extern FileLockStats fileLockStats;

#endif
