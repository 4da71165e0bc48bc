// The DMAPI mount event (kxDmMountEvent.h).
#include "qx/kernext/kxDmMountEvent.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmGlue.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/kxDmapi.h"
#include "qx/kernext/kxFattr.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/MailboxState.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/dmEventBoxStatus.h"

namespace {

// The longest mount point and device name together, without their NULs.
const uint32_t kMaxNames = 2 * 1024;
// The most of a file system's name the device name carries.
const int kFsNameBytes = 256;
// How often one session's event is posted again, and how many more
// passes over the sessions a recovery outcome may ask for.
const int kMaxReposts = 2;
const int kMaxExtraPasses = 2;

// The names of the event (mount point, then device name, each with its
// NUL) in a buffer of the segment's ephemeral pool.
struct MountNames
{
  char *bufP = nullptr;
  uint32_t len1 = 0;
  uint32_t len2 = 0;
};

Errno buildNames(kovaVfsData_t *vfsP, StripeGroup *sgP, MountNames *nP)
{
  const char *mp = vfsP->mountPointP != nullptr ? vfsP->mountPointP : "";
  char dev[5 + kFsNameBytes] = "/dev/";
  if (copySegmentName(sgP->nameP.get(), dev + 5, kFsNameBytes) < 0)
    return E_INVAL;
  const size_t l1 = strlen(mp), l2 = strlen(dev);
  if (l1 + l2 > kMaxNames)
    return E_INVAL;
  MemoryPool *poolP = kEphemeralPool();
  Errno err = E_NOMEM;
  nP->len1 = static_cast<uint32_t>(l1 + 1);
  nP->len2 = static_cast<uint32_t>(l2 + 1);
  nP->bufP = poolP != nullptr ? static_cast<char *>(poolP->shAlloc(static_cast<int>(nP->len1 + nP->len2), mdTemp,
                                                                   muGeneral, &err, "dmGenerateMountEvent buffer"))
                              : nullptr;
  if (nP->bufP == nullptr)
    return E_NOMEM;
  memcpy(nP->bufP, mp, nP->len1);
  memcpy(nP->bufP + nP->len1, dev, nP->len2);
  return E_OK;
}

void freeToPool(void *p)
{
  MemoryPool *poolP = kEphemeralPool();
  if (p != nullptr && poolP != nullptr)
    poolP->shFree(p, muGeneral);
}

// The event's element, the same for every session but its token and the
// bit that tells the session's node whether it is this one.
struct MountElement
{
  dmMountEventImage img = {};
};

void buildElement(kovaVfsData_t *vfsP, kovaNode_t *rootP, const MountNames &names, MountElement *eP)
{
  dmMountEventImage &m = eP->img;
  m.base.type = DM_EVENT_MOUNT;
  m.base.nodeid = static_cast<uint32_t>(kSharedSeg()->dmNodeNumber);
  m.mode = (vfsP->flags & VFS_READONLY) != 0 ? 0x1 : 0;
  memcpy(&m.handle1.fsId, &vfsP->sgUid, sizeof(m.handle1.fsId));
  m.handle1.inode.set(0);
  m.handle1.generation = 0xFFFFFFFF;
  m.handle2 = dmCoveredDirHandle(vfsP);
  m.rootHandle = m.handle1;
  m.rootHandle.inode.set(static_cast<uint64_t>(rootP->fileId.inodeNum));
  m.rootHandle.generation = HostToBe32(rootP->fileId.gen.get());  // as dm_get_mountinfo gives it
  m.name1Len = names.len1;
  m.name2Len = names.len2;
}

// Fills the box for one session and one posting of it; the header of the
// record stays as the mailboxes keep it.
void fillBox(MBdmMountEventbox *boxP, const MountElement &e, const dmSessionLocator &loc, const dmToken &token,
             const DiskUID &sgId, uint32_t repost, uint32_t namesK)
{
  dmEventBoxHead &h = boxP->head;
  memset(reinterpret_cast<char *>(boxP) + MB_PARMS_OFFSET, 0, sizeof(*boxP) - MB_PARMS_OFFSET);
  h.status = dmEbInTransit;
  h.timeoutCount = -1;
  h.recoveryCount = -1;
  h.orphanTimeoutCount = -1;
  h.eventToken = token;
  h.eventType = DM_EVENT_MOUNT;
  h.sessLoc = loc;
  h.sgId = sgId;
  h.repost = repost;
  boxP->element = e.img;
  boxP->element.base.token = token;
  boxP->element.base.sequence = token;
  const bool here = loc.node == static_cast<uint32_t>(myNodeAddr.value());
  boxP->element.mode = (boxP->element.mode & ~0xCu) | (here ? 0x4u : 0x8u);
  boxP->namesP = namesK;
}

// What one pass over the sessions came to.
struct PassState
{
  bool failed = false;
  bool quit = false;
  bool anotherPass = false;
  bool sent = false;  // the event went to a session
};

// One session's event, posted again while its posting may cure: 0 when
// the mount goes on at once, 251 when it is refused, 1 when the next
// session is asked, or an error of the exchange.
MBdmMountEventbox *boxOf(KernelMailbox *mbP)
{
  return reinterpret_cast<MBdmMountEventbox *>(static_cast<MailboxHeader *>(mbP));
}

Errno askSession(KernelMailbox *mbP, const MountElement &e, const dmSessionLocator &loc, const DiskUID &sgId,
                 uint32_t namesK, PassState *psP)
{
  MBdmMountEventbox *boxP = boxOf(mbP);
  dmToken token = dmNoToken;
  Errno err = dmKxNewEventToken(kSharedSeg(), static_cast<uint32_t>(myNodeAddr.value()), token);
  if (err != E_OK)
    return err;
  for (int reposts = 0;; reposts++)
  {
    fillBox(boxP, e, loc, token, sgId, reposts > 0 ? 1 : 0, namesK);
    psP->sent = true;
    err = mbP->sendToDaemonWithReply();
    if (err != E_OK)
      return err;
    switch (__atomic_load_n(&boxP->head.status, __ATOMIC_ACQUIRE))
    {
      case dmEbReplyReceived:
        if (boxP->head.response == DM_RESP_ABORT)
          return E_DM_ABORT;
        if (boxP->head.response == DM_RESP_CONTINUE && boxP->head.dmrc == 0)
          return E_OK;
        if (boxP->head.response != DM_RESP_CONTINUE && boxP->head.response != DM_RESP_DONTCARE)
          psP->failed = true;
        return 1;
      case dmEbBusyRetry:
        if (reposts < kMaxReposts)
        {
          dmKxCountEventRetry();
          continue;
        }
        psP->failed = true;
        return 1;
      case dmEbFailedRepost:
        psP->anotherPass = true;
        [[fallthrough]];
      case dmEbFailedQuit:
        psP->quit = true;
        psP->failed = true;
        return 1;
      default:
        psP->failed = true;
        return 1;
    }
  }
}

// The passes over the sessions that hold the mount disposition.
Errno askSessions(KernelOperation *kopP, KernelMailbox *mbP, const MountElement &e, const DiskUID &sgId,
                  uint32_t namesK, bool *sentP)
{
  for (int extra = 0;; extra++)
  {
    dmSessionLocator *locsP = nullptr;
    uint32_t n = 0;
    Errno err = dmGetMountDispositions(kopP, &locsP, &n);
    if (err != E_OK)
      return err;
    PassState ps;
    Errno result = 1;
    for (uint32_t i = 0; i < n && result == 1; i++)
    {
      if (locsP[i].sid.get() == 0 || locsP[i].node == 0xFFFFFFFF)
      {
        ps.failed = true;
        continue;
      }
      result = askSession(mbP, e, locsP[i], sgId, namesK, &ps);
    }
    freeToPool(locsP);
    *sentP = *sentP || ps.sent;
    if (result != 1)
      return result;
    if (ps.anotherPass && extra < kMaxExtraPasses)
    {
      dmKxCountEventRetry();
      continue;
    }
    if (n == 0)
      return E_DM_NO_MOUNT_DISP;
    return ps.quit ? E_DM_FAILED : ps.failed ? E_DM_POST_FAILED : E_OK;
  }
}

// The mount event in the mailbox state's counters once it went to a
// session; a refusal is an answer, not a failure.
void countSent(bool sent, Errno err)
{
  MailboxState *st = mailboxState();
  if (!sent || st == nullptr)
    return;
  __atomic_fetch_add(&st->numSyncEvents, 1, __ATOMIC_SEQ_CST);
  if (err != E_OK && err != E_DM_ABORT)
    __atomic_fetch_add(&st->numFailedEvents, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

void dmKxCountEventRetry()
{
  if (SharedSeg *segP = kSharedSeg())
    __atomic_fetch_add(&segP->dmNumEventRetries, 1, __ATOMIC_SEQ_CST);
}

Errno dmGetMountDispositions(KernelOperation *kopP, dmSessionLocator **locsPP, uint32_t *nP)
{
  *locsPP = nullptr;
  *nP = 0;
  uint32_t locsK = 0, n = 0;
  StripeGroup *sgP = kopP->getSGP();
  Errno err = kPVXdmGetAllDispForMount(kopP, sgP != nullptr ? kAddr(sgP) : 0, &locsK, &n);
  if (err != E_OK)
    return err;
  if (n == 0)
  {
    freeToPool(locsK != 0 && kInSegment(locsK, 1) ? kPtr<void>(locsK) : nullptr);
    return E_OK;
  }
  // The array is the daemon's answer: it must lie in the segment.
  if (n > (1u << 20) || !kInSegment(locsK, n * sizeof(dmSessionLocator)))
    return E_INVAL;
  *locsPP = kPtr<dmSessionLocator>(locsK);
  *nP = n;
  return E_OK;
}

Errno dmGenerateMountEvent(KernelOperation *kopP, uint32_t, kovaVfsData_t *vfsP, kovaNode_t *rootP)
{
  StripeGroup *sgP = kopP->getSGP();
  if (vfsP == nullptr || sgP == nullptr || rootP == nullptr)
    return E_INVAL;
  MountNames names;
  Errno err = buildNames(vfsP, sgP, &names);
  if (err != E_OK)
    return err;
  MountElement e;
  buildElement(vfsP, rootP, names, &e);
  DiskUID sgId;
  memcpy(&sgId, &vfsP->sgUid, sizeof sgId);
  KernelMailbox *mbP = nullptr;
  err = KernelMailbox::getFree(kopP, MBKernelDmEventBox, true, &mbP, MBdmMountEvent);
  if (err == E_OK)
  {
    // The thread may wait for an application for long: it declares no
    // page-pool pages meanwhile.
    const int32_t pages = kopP->resetPageUsage();
    bool sent = false;
    err = askSessions(kopP, mbP, e, sgId, kAddr(names.bufP), &sent);
    mbP->kFree();
    countSent(sent, err);
    Errno again = kopP->reDeclarePageUsage(pages);
    if (err == E_OK)
      err = again;
  }
  freeToPool(names.bufP);
  return err;
}
