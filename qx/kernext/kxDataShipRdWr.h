// The module's read and write path of a file whose data is shipped: while
// the file is in a data-shipping run every piece of a caller's read or
// write (at most one block, inside one partition) is done by the agent
// serving its partition, never through the client instance's own
// buffers: sent through the daemon's transfer request, or, for a read of
// a partition this node serves, read here through this node's agent
// instance.
#ifndef QX_KERNEXT_KXDATASHIPRDWR_H
#define QX_KERNEXT_KXDATASHIPRDWR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/fs/FileUID.h"

class KernelOperation;
class OpenFile;
class OpenInstance;
class kovaNode_t;
struct BRIXVInfo;
struct ext_cred_t;

// The caller runs its normal path again: the file left the run, or the
// agent refused the piece of a run it no longer ships.
const Errno E_DS_RESTART = 11;
// Restarts of one call before it gives up with 52: an agent that keeps
// refusing pieces of a run this node still ships in.
const int kDSMaxRestarts = 10000;

// Whether a caller's read or write of the file goes the data-shipping way
// (the file in mode 3, a caller's operation rather than the system's).
bool dsShipsCall(const KernelOperation *kopP, const OpenFile *ofP);

// Which step of dsRdWr failed, for the caller's trace.
enum DSRdWrDiag : int
{
  dsDiagNone = 0,
  dsDiagLock = 1,            // taking or re-taking the file lock
  dsDiagSend = 2,            // sending the transfer request
  dsDiagBytes = 3,           // shipping bytes, the buffer or a mailbox
  dsDiagCopyIn = 6,          // copying a write's data from the caller
  dsDiagCopyOut = 7,         // copying a read's data to the caller
  dsDiagRefusedRead = 22,    // a read refused (stale, append bit)
  dsDiagRefusedWrite = 26,   // a write refused (NFS open, stale, append bit)
  dsDiagAgent = 31,          // an error from the agent
  dsDiagPrefetchMutex = 77,  // taking the "Prefetch list" mutex
  dsDiagBufCache = 92,       // the local agent's window of blocks
};

// The trace of a shipped call that failed: the result, the diagnostic
// code and the direction.
void dsTraceRdWrFailure(Errno err, int diag, bool isRead);

// Moves the request through the run's agents.  *lockModeP is the inode
// mode the caller holds, given up around each remote piece and taken
// again (ro) after it, raised to ro or rf for a local one; on return the
// mode held (0 none).  rwflag: the
// call's open flags (0x400 append); nodeP the kernel node refreshed when
// a local write changes the size, credP the caller's credential (its
// quota flags for the blocks a local write allocates).  11 to run the normal path again
// (the request as it was); 52 for a stale instance; 22 when the append
// bit of the call and of the instance disagree; 26 a write through an NFS
// open; 27 (and the signal 25) a write at the largest file size; an
// agent's error as it comes.  *diagP: which step failed (DSRdWrDiag),
// 0 on success and on 11.
[[nodiscard]] Errno dsRdWr(KernelOperation *kopP, BRIXVInfo *vinfoP, OpenFile *ofP, OpenInstance *oiP, int rwflag,
                           cxiUio_t *uioP, const FileUID &fileId, int *lockModeP, bool isRead, kovaNode_t *nodeP,
                           const ext_cred_t *credP, int *diagP);

// The caller's inode mode lm held again on the file after a shipped pass
// left *heldP (ro or none) held; *heldP the mode held on return.
[[nodiscard]] Errno dsRetakeCallerLock(KernelOperation *kopP, OpenFile *ofP, const FileUID &fileId, int lm,
                                       int *heldP);

#endif
