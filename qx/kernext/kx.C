// Daemon registration and the small control commands of the module.
#include <errno.h>

#include "qx/classes/basic/InodeTimeValue.h"
#include "qx/classes/basic/buildStamp.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxPager.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/kxStructSizes.h"
#include "qx/kernext/kxQuiesce.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/cxi/traceRecord.h"
#include "qx/tasking/synch.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kxRecLock.h"
#include "qx/kernext/kxSGHold.h"

int32_t DaemonPID = -2;
int32_t BRIXSessionId = -1;
int32_t multiNode = 1;
int32_t clusterType = 1;
int32_t enableUIDremap = 0;
void *AVP = nullptr;
// The daemon's session holds a use of the module.
static int32_t sessionUseHeld = 0;

namespace {

// The daemon's file id that command 69 names.
const int FILE_UID_BYTES = 16;
// The flush request of command 68.
const int MMAP_FLUSH_BYTES = 48;

}  // namespace

bool kxDaemonOrSuperUser()
{
  return cxiIsSuperUser() || (DaemonPID > 0 && cxiGetPid() == DaemonPID);
}

int kxRegisterBRIXDaemon(kxWord arg)
{
  if (!cxiIsSuperUser())
    return 1;
  int32_t pid = static_cast<int32_t>(arg);
  if (pid > 0 && DaemonPID >= 1)
    return 16;
  DaemonPID = pid;
  if (pid > 0)
    cxiRegisterCleanup();
  else
  {
    BaseMutexClass::disableMutexWaits();
    markAllDaemonUnmounted();
    // The pager pool is the daemon's: it ends with it, also when no
    // clean-up of its own stopped it (kill -9), so that the next daemon
    // can start it; what was queued is cancelled.
    pagerPoolEnd();
  }
  return 0;
}

int kxRegisterBRIXSessionId(kxWord arg)
{
  if (!cxiIsSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  int32_t id = static_cast<int32_t>(arg);
  BRIXSessionId = id;
  // The daemon holds one use of the module while it has a session: a
  // session id set twice takes no second use, and -1 without a session
  // gives back none (it would be a mount's).  The flag is exchanged, not
  // tested and then set: the host's clean-up of a dead daemon and a tool's
  // clean-up may both end the session at once, and only one of them may
  // give the use back.
  if (id == -1)
  {
    if (__atomic_exchange_n(&sessionUseHeld, 0, __ATOMIC_SEQ_CST) != 0)
      cxiIncModuleCounter(0);
  }
  else if (id != -2 && __atomic_exchange_n(&sessionUseHeld, 1, __ATOMIC_SEQ_CST) == 0)
    cxiIncModuleCounter(1);
  cxiSetErrno(0);
  return 0;
}

int kxSetTraceLevel(kxWord cls, kxWord level)
{
  if (!kxDaemonOrSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  long l = static_cast<long>(level);
  if (l < 0)
    l = 0;
  if (l > TRACE_LEVEL_MAX)
    l = TRACE_LEVEL_MAX;
  long c = static_cast<long>(cls);
  if (c >= 0 && c < TRACE_CLASS_COUNT)
    TraceFlagsP[c] = static_cast<signed char>(l);
  bool allOff = true;
  for (int i = 0; i < TRACE_CLASS_COUNT; i++)
    allOff = allOff && TraceFlagsP[i] == 0;
  if (allOff)
    trc_fsync();
  cxiSetErrno(0);
  return 0;
}

void VFSStats_reset()
{
  for (auto &item : vfsStats.items)
    item = VFSStatItem{0, 0, 0};
  if (vfsStats.enabled)
    cxiGetTOD(&vfsStats.startTime);
  else
  {
    vfsStats.startTime = cxiTimeStruc_t{0, 0};
    vfsStats.stopTime = cxiTimeStruc_t{0, 0};
  }
}

void VFSStats_enable()
{
  if (!vfsStats.enabled)
  {
    vfsStats.enabled = 1;
    vfsStats.stopTime = cxiTimeStruc_t{0, 0};
    VFSStats_reset();
  }
}

void VFSStats_disable()
{
  if (vfsStats.enabled)
  {
    vfsStats.enabled = 0;
    cxiGetTOD(&vfsStats.stopTime);
  }
}

void VFSStats_clearEnabled()
{
  vfsStats.enabled = 0;
}

int kxVFSStatCtl(kxWord flags, kxWord bufP, kxWord len)
{
  if ((flags & 1) && (flags & 2))
    return 22;
  if (flags & 1)
    VFSStats_enable();
  if (flags & 2)
    VFSStats_disable();
  if (flags & 8)
  {
    if (len < sizeof(vfsStats))
      return 7;
    int rc = cxiCopyOut(&vfsStats, reinterpret_cast<void *>(bufP), sizeof(vfsStats));
    if (rc != 0)
      return rc;
  }
  if (flags & 4)
    VFSStats_reset();
  if (flags != 0 && flags < 16)
    return 0;
  return kDebugHook(static_cast<int>(flags >> 4));
}

int kDebugHook(int)
{
  return 0;
}

int kxSetCommState(kxWord state)
{
  if (!cxiIsSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  RecLocModuleReset(static_cast<int>(state));
  if (state == 0)
    kxQuiesceCleanup();
  cxiSetErrno(0);
  return 0;
}

int kxRegisterNodeAddr(kxWord addrP)
{
  if (!cxiIsSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  int32_t v;
  int rc = cxiCopyIn(reinterpret_cast<const void *>(addrP), &v, sizeof(v));
  if (rc != 0)
  {
    cxiSetErrno(rc);
    return -1;
  }
  myNodeAddr = NodeAddr(v);
  cxiSetErrno(0);
  return 0;
}

int kxSetMultiNode(kxWord multi, kxWord type)
{
  if (!cxiIsSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  multiNode = static_cast<int32_t>(multi);
  clusterType = static_cast<int32_t>(type);
  cxiSetErrno(0);
  return 0;
}

int kxGetStructSize(kxWord index)
{
  if (index >= static_cast<kxWord>(KX_STRUCT_SIZES))
  {
    cxiSetErrno(EINVAL);
    return -1;
  }
  return kxStructSizes[index];
}

int kxGetSimpleLock(kxWord value, kxWord resultP)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  uint32_t v = static_cast<uint32_t>(value);
  return cxiCopyOut(&v, reinterpret_cast<void *>(resultP), sizeof(v));
}

int kxAtomvarInit(kxWord lockP)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  AVP = reinterpret_cast<void *>(lockP);
  return 0;
}

int kxGetMaxspin()
{
  return ArchInfo.spinLimit;
}

int kxSetMaxspin(int n)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  ArchInfo.spinLimit = n;
  return 0;
}

int kxUIDRemapInit(int flag)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  enableUIDremap = flag;
  return 0;
}

int kxOplockInit()
{
  if (!kxDaemonOrSuperUser())
    return 1;
  return KovaErrno(cxiInitBreakQ());
}

int kxOplockTerm()
{
  if (!kxDaemonOrSuperUser())
    return 1;
  return KovaErrno(cxiTermBreakQ());
}

int kxOplockNotify(kxWord recordP)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  return KovaErrno(cxiSendBreakMsg(reinterpret_cast<void *>(recordP)));
}

int kovaReady()
{
  // A registered daemon whose segment is registered (handed over and not
  // taken back) and says so.  A daemon that died leaves its ready word set;
  // it is not ready for that.
  // The ready word is 1 while the daemon accepts file-system requests, 0
  // before start-up has finished and again from shut-down on.
  const SharedSeg *segP = kSharedSeg();
  if (DaemonPID > 0 && CanMapSharedSeg != 0 && segP != nullptr && segP->magic == SHSEG_MAGIC &&
      segP->ready == 1)
    return 0;
  return 1;
}

int UIDremapOn()
{
  const SharedSeg *segP = kSharedSeg();
  return segP != nullptr ? segP->enableUIDremap : 0;
}

// The dead-man timer hook: the I/Os in progress of the timer's slot.
int kGetNIOsInProgress(int index)
{
  MailboxState *stateP = mailboxState();
  if (stateP == nullptr)
    kAssertFailed("qx/kernext/kx", __LINE__, "stateP != __null");
  return stateP->nIOsInProgress[index];
}

int kxStartDMS(kxWord slot, kxWord delay)
{
  if (!cxiIsSuperUser())
    return 1;
  if (slot >= CXI_DMS_SLOTS || delay > 3600000)
    return 22;
  // Without the daemon's mailbox state the timer's hook could only halt the
  // node when it runs out.
  if (mailboxState() == nullptr)
    return 22;
  cxiStartDMS(static_cast<int>(slot), static_cast<int>(delay), kGetNIOsInProgress);
  return 0;
}

int kxStopDMS(kxWord slot)
{
  if (slot >= CXI_DMS_SLOTS)
    return 22;
  cxiStopDMS(static_cast<int>(slot));
  return 0;
}

int kxNoOp(kxWord, kxWord)
{
  return 0;
}

// ---- The daemon's requests on kernel nodes and the NFS open cache.  The
// checks and copies are these commands' own; the work behind them is the
// kernel nodes' and the cache's.

int kxInvalidateOSNode(kxWord sgW, kxWord fileUidAddr, kxWord what)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  unsigned char fileUid[FILE_UID_BYTES];
  int rc = cxiCopyIn(reinterpret_cast<const void *>(fileUidAddr), fileUid, sizeof fileUid);
  if (rc != 0)
    return rc;
  return kovaNode_t::invalidateOSNodeByUID(sgW, fileUid, what);
}

// Ioctl 62: only the daemon or root controls the pagers.
int kxMmapControl(kxWord op, kxWord value, kxWord)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  return pagerControl(static_cast<long>(op), static_cast<long>(value));
}

// Ioctl 63: selector 0 for anyone, 1 (a node's mappings) the daemon's or
// root's.
int kxMmapInfo(kxWord selector, kxWord nodeAddr, kxWord length, kxWord bufAddr)
{
  return pagerInfo(static_cast<long>(selector), static_cast<uintptr_t>(nodeAddr), static_cast<long>(length),
                   reinterpret_cast<void *>(bufAddr));
}

int kxMmapFlush(kxWord requestAddr)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  unsigned char request[MMAP_FLUSH_BYTES];
  int rc = cxiCopyIn(reinterpret_cast<const void *>(requestAddr), request, sizeof request);
  if (rc != 0)
    return rc;
  return kovaNode_t::mmapFlush(request);
}

int kxUpdateOSNode(kxWord openFileW, kxWord flags)
{
  // The one command here that answers -1 without an errno.
  if (!kxDaemonOrSuperUser())
    return -1;
  return kovaNode_t::updateOSNode(openFileW, flags);
}

int kxInvalidateVolatileOSNodes(kxWord sgW, kxWord flags)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  return kovaNode_t::invalidateVolatileOSNodes(sgW, flags);
}

int kxCleanupStaleNFS(kxWord)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  return cleanupStaleNFS();
}

[[nodiscard]] Errno kVfsUseTransition(kovaVfsData_t *vfsP)
{
  return stripeGroupUseTransition(vfsP);
}

int kxVfsUseTransition(uint32_t mountId)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  kovaVfsData_t *vfsP = nullptr;
  int reason = 0;
  Errno err = getVfsByMountid(mountId, &vfsP, &reason);
  if (err != E_OK)
    return err;
  return kVfsUseTransition(vfsP);
}

int kxSockDequeMultiple(int count, void *resultP)
{
  if (!kxDaemonOrSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  const int kMaxDequeue = 32;
  int limit = count < kMaxDequeue ? count : kMaxDequeue;
  int32_t done[kMaxDequeue];
  int stored = 0, taken = 0;
  while (stored < limit)
  {
    int32_t op = socket_aio_dequeue();
    done[stored++] = op;
    if (op == -1)
      break;
    taken++;
  }
  int rc = stored > 0 ? cxiCopyOut(done, resultP, static_cast<unsigned long>(stored) * sizeof(int32_t)) : 0;
  if (rc != 0)
  {
    cxiSetErrno(rc);
    return -1;
  }
  return taken;
}

void InodeTimeValue::now()
{
  cxiTimeStruc_t t;
  cxiGetTOD(&t);
  seconds.set(t.tv_sec);
  nanoseconds.set(t.tv_nsec);
}

static int copyInStamp(kxWord userAddr, char (&buf)[64])
{
  // At most 63 characters and the terminator.
  __builtin_memset(buf, 0, sizeof(buf));
  unsigned long len = 0;
  return cxiCopyInstr(reinterpret_cast<const void *>(userAddr), buf, sizeof(buf), &len);
}

int kxCheckBuildTime(kxWord dateP, kxWord timeP)
{
  char date[64], time[64];
  int rc = copyInStamp(dateP, date);
  if (rc == 0)
    rc = copyInStamp(timeP, time);
  if (rc != 0)
    return rc;
  if (__builtin_strcmp(date, kovaBuildDate) != 0 || __builtin_strcmp(time, kovaBuildTime) != 0)
    return 22;
  return 0;
}

int kovaCleanup()
{
  if (DaemonPID > 0)
  {
    kxSetCommState(0);
    if (SharedSeg *segP = kSharedSeg())
      segP->daemonPid = -3;
    DaemonPID = -2;
    // The wake of the communication state came before the daemon was
    // marked gone: an operation it woke at the quiesce gate may have found
    // the daemon still there and parked again.  Woken now, it finds the
    // daemon gone and ends.
    kxQuiesceCleanup();
  }
  return 0;
}
