// The DMAPI unmount events (kxDmUnmountEvent.h).
#include "qx/kernext/kxDmUnmountEvent.h"

#include <errno.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmEventSend.h"
#include "qx/kernext/kxDmMountEvent.h"
#include "qx/kernext/kxDmapi.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/dmEventBoxStatus.h"
#ifdef KOVA_TEST_HOOKS
#include "qx/kernext/kxTestHooks.h"
#endif

namespace {

const uint32_t kRootInode = 3;
// Bits of the element's mode: the session lives on this node; the
// unmount is forced.
const uint32_t kModeForced = 0x2;
const uint32_t kModeHere = 0x4;
// The flags of a mount's state: only a mount of its own, active and
// neither being mounted nor unmounted, raises the events.
const uint32_t kStateFlags = VFS_OWN_SGID | VFS_FORCED_UNMOUNT | VFS_ACTIVE | VFS_UNMOUNTING | VFS_MOUNTING;

#ifdef KOVA_TEST_HOOKS
// Phase-1 states still to be refused for want of memory (a test's).
int nomemLeft = 0;
#endif

uint32_t bitOf(uint32_t type)
{
  return 1u << (type - 1);
}

struct UnmountEvent
{
  uint32_t type;
  StripeGroup *sgP;        // PREUNMOUNT only
  uint32_t eventList;      // UNMOUNT: the list saved at phase 1
  dmSessionLocator loc;    // UNMOUNT: the session saved at phase 1
  bool force;
  DiskUID fsId;
  dmHandleRec root;        // PREUNMOUNT's second handle
  int32_t retcode;
  MailboxHeader *lastBoxP = nullptr;
};

Errno decideUnmount(void *ctxP, dmKxAttempt *aP)
{
  UnmountEvent &e = *static_cast<UnmountEvent *>(ctxP);
  // UNMOUNT goes to the session saved at phase 1: one that failed for
  // good is not found by posting it again to the same place.
  if (e.type == DM_EVENT_UNMOUNT && e.lastBoxP != nullptr &&
      __atomic_load_n(&reinterpret_cast<dmEventBoxHead *>(e.lastBoxP)->status, __ATOMIC_ACQUIRE) == dmEbFailedRepost)
    return E_DM_FAILED;
  if (e.type == DM_EVENT_UNMOUNT)
  {
    aP->enabled = (e.eventList & bitOf(e.type)) != 0;
    aP->loc = e.loc;
    return E_OK;
  }
  aP->enabled = (e.sgP->sgDesc.dmSGEventList & bitOf(e.type)) != 0;
  if (!aP->enabled)
    return E_OK;
  // Every posting asks afresh who holds the disposition.
  return dmKxDispForEvent(e.sgP, e.type, &aP->loc);
}

void fillUnmount(void *ctxP, MailboxHeader *mbP, const dmToken &token)
{
  UnmountEvent &e = *static_cast<UnmountEvent *>(ctxP);
  e.lastBoxP = mbP;
  auto *boxP = reinterpret_cast<MBdmNamespEventbox *>(mbP);
  dmNamespEventImage &n = boxP->element;
  n.base.type = e.type;
  n.base.token = token;
  n.base.sequence = token;
  n.base.nodeid = static_cast<uint32_t>(kSharedSeg()->dmNodeNumber);
  const bool here = boxP->head.sessLoc.node == static_cast<uint32_t>(myNodeAddr.value());
  n.mode = (here ? kModeHere : 0) | (e.force ? kModeForced : 0);
  n.handle1 = {};
  n.handle1.fsId = e.fsId;
  n.handle1.inode.set(0);
  n.handle1.generation = 0xFFFFFFFF;
  n.handle2 = e.type == DM_EVENT_PREUNMOUNT ? e.root : dmAbsentHandle();
  n.retcode = e.type == DM_EVENT_UNMOUNT ? e.retcode : 0;
  n.name1Len = 0;
  n.name2Len = 0;
  boxP->namesP = 0;
}

bool supported(uint32_t type)
{
  return type == DM_EVENT_PREUNMOUNT || type == DM_EVENT_UNMOUNT;
}

// The phase-1 state behind the layer's pointers, each only where a
// pointer is given; false, with nothing kept, without memory for it.
bool saveState(const DiskUID &fsId, uint32_t eventList, const dmSessionLocator &loc, DiskUID **sgUidPP,
               uint32_t **eventListPP, dmSessionLocator **sessLocPP)
{
  bool refuse = false;
#ifdef KOVA_TEST_HOOKS
  if (__atomic_load_n(&nomemLeft, __ATOMIC_SEQ_CST) > 0 && __atomic_sub_fetch(&nomemLeft, 1, __ATOMIC_SEQ_CST) >= 0)
    refuse = true;
#endif
  DiskUID *idP = refuse || sgUidPP == nullptr ? nullptr : static_cast<DiskUID *>(cxiMallocPinned(sizeof(DiskUID)));
  auto *listP =
    refuse || eventListPP == nullptr ? nullptr : static_cast<uint32_t *>(cxiMallocPinned(sizeof(uint32_t)));
  auto *locP = refuse || sessLocPP == nullptr
                 ? nullptr
                 : static_cast<dmSessionLocator *>(cxiMallocPinned(sizeof(dmSessionLocator)));
  if (refuse || (sgUidPP != nullptr && idP == nullptr) || (eventListPP != nullptr && listP == nullptr) ||
      (sessLocPP != nullptr && locP == nullptr))
  {
    if (idP != nullptr)
      cxiFreePinned(idP);
    if (listP != nullptr)
      cxiFreePinned(listP);
    if (locP != nullptr)
      cxiFreePinned(locP);
    return false;
  }
  if (idP != nullptr)
    *(*sgUidPP = idP) = fsId;
  if (listP != nullptr)
    *(*eventListPP = listP) = eventList;
  if (locP != nullptr)
    *(*sessLocPP = locP) = loc;
  return true;
}

void freeState(DiskUID **sgUidPP, uint32_t **eventListPP, dmSessionLocator **sessLocPP)
{
  if (sgUidPP != nullptr && *sgUidPP != nullptr)
    cxiFreePinned(*sgUidPP);
  if (eventListPP != nullptr && *eventListPP != nullptr)
    cxiFreePinned(*eventListPP);
  if (sessLocPP != nullptr && *sessLocPP != nullptr)
    cxiFreePinned(*sessLocPP);
  if (sgUidPP != nullptr)
    *sgUidPP = nullptr;
  if (eventListPP != nullptr)
    *eventListPP = nullptr;
  if (sessLocPP != nullptr)
    *sessLocPP = nullptr;
}

// What refuses an unforced unmount after a refused PREUNMOUNT: the
// application's code when it is a host errno of its own, else 251's.
int refusal(Errno err, int32_t dmrc)
{
  if (err == E_DM_ABORT && dmrc > 0 && PelixToVorixErrno(dmrc) == dmrc)
    return dmrc;
  return PelixToVorixErrno(err);
}

// Phase 1 with the operation begun on the mount and the root at hand.
int phase1(KernelOperation *kopP, int force, kovaNode_t *rootP, int *doEventP, DiskUID **sgUidPP,
           uint32_t **eventListPP, dmSessionLocator **sessLocPP)
{
  StripeGroup *sgP = kopP->getSGP();
  const DiskUID fsId = sgP->sgUid;
  dmSessionLocator preLoc = {};
  Errno err = dmKxDispForEvent(sgP, DM_EVENT_PREUNMOUNT, &preLoc);
  if (err != E_OK)
  {
    *doEventP = 0;
    return 0;
  }
  if (!saveState(fsId, sgP->sgDesc.dmSGEventList, preLoc, sgUidPP, eventListPP, sessLocPP))
  {
    // An unforced unmount waits for memory rather than go without the
    // events an application asked for; a forced one goes on without.
    *doEventP = 0;
    return force ? 0 : ENOMEM;
  }
  int32_t dmrc = 0;
  err = dmGenerateUnmountEvent(DM_EVENT_PREUNMOUNT, kopP, 0, 0, sgP, preLoc, force != 0, fsId, rootP, &dmrc, 0);
  // UNMOUNT goes to the session that holds its own disposition, which
  // need not be the one that took PREUNMOUNT; a refused unmount tells it
  // too.
  dmSessionLocator unmountLoc = {};
  const Errno dispErr = dmKxDispForEvent(sgP, DM_EVENT_UNMOUNT, &unmountLoc);
  if (dispErr == E_OK && sessLocPP != nullptr && *sessLocPP != nullptr)
    **sessLocPP = unmountLoc;
  if (err != E_OK && !force)
    return refusal(err, dmrc);
  if (dispErr != E_OK)
  {
    *doEventP = 0;
    return 0;
  }
  const uint32_t list = sgP->sgDesc.dmSGEventList;
  if (eventListPP != nullptr && *eventListPP != nullptr)
    **eventListPP = list;
  if ((list & bitOf(DM_EVENT_UNMOUNT)) != 0 && !force && !dmKxNamesSession(unmountLoc))
  {
    *doEventP = 0;
    return PelixToVorixErrno(E_DM_NO_UNMOUNT_DISP);
  }
  return 0;
}

int phase2(int force, int *doEventP, DiskUID **sgUidPP, uint32_t **eventListPP, dmSessionLocator **sessLocPP,
           int unmountRc)
{
  if (sgUidPP == nullptr || *sgUidPP == nullptr || eventListPP == nullptr || *eventListPP == nullptr ||
      sessLocPP == nullptr || *sessLocPP == nullptr)
    return 0;
  // The mount may be gone: the operation holds only the segment.
  KernelOperation kop;
  if (kop.holdDaemonSeg(nullptr, 1) == E_OK)
  {
    int32_t dmrc = 0;
    (void)dmGenerateUnmountEvent(DM_EVENT_UNMOUNT, &kop, 0, **eventListPP, nullptr, **sessLocPP, force != 0,
                                 **sgUidPP, nullptr, &dmrc, unmountRc);
  }
  *doEventP = 0;
  return 0;
}

}  // namespace

Errno dmGenerateUnmountEvent(uint32_t type, KernelOperation *kopP, uint32_t, uint32_t eventList, StripeGroup *sgP,
                             const dmSessionLocator &loc, bool force, const DiskUID &fsId, kovaNode_t *rootP,
                             int32_t *dmrcP, int32_t unmountRc)
{
  if (!supported(type))
    kAssertFailed("qx/kernext/kxDmUnmountEvent", __LINE__, "Invalid event type");
  if (dmrcP == nullptr)
    kAssertFailed("qx/kernext/kxDmUnmountEvent", __LINE__, "dmrcP != NULL");
  *dmrcP = 0;
  if (type == DM_EVENT_PREUNMOUNT && (sgP == nullptr || rootP == nullptr))
    return E_INVAL;
  UnmountEvent e{type, sgP, eventList, loc, force, fsId, {}, unmountRc};
  if (rootP != nullptr)
  {
    e.root.fsId = fsId;
    e.root.inode.set(static_cast<uint64_t>(rootP->fileId.inodeNum));
    e.root.generation = HostToBe32(rootP->fileId.gen.get());
  }
  dmKxEvent ev;
  ev.kopP = kopP;
  ev.type = type;
  ev.mode = dmKxSync;
  ev.code = kDmNamespEventSync;
  ev.boxSize = sizeof(MBdmNamespEventbox);
  ev.dmrcP = dmrcP;
  ev.noSession = E_DM_NO_UNMOUNT_DISP;
  ev.decide = decideUnmount;
  ev.fill = fillUnmount;
  ev.ctxP = &e;
  ev.sgIdP = &e.fsId;
  return dmKxSendEvent(ev);
}

int kovaDmUnmountEvent(int preUnmount, int force, kovaVfsData_t *vfsP, kovaNode_t *rootP, int *doEventP,
                       DiskUID **sgUidPP, uint32_t **eventListPP, dmSessionLocator **sessLocPP, int unmountRc)
{
  if (doEventP == nullptr)
    kAssertFailed("qx/kernext/kxDmUnmountEvent", __LINE__, "dmDoUnmountEventP != __null");
  if (!preUnmount)
  {
    const int rc = *doEventP != 0 ? phase2(force, doEventP, sgUidPP, eventListPP, sessLocPP, unmountRc) : 0;
    freeState(sgUidPP, eventListPP, sessLocPP);
    return rc;
  }
  *doEventP = 0;
  // The layer hands in no state of an earlier unmount.
  if ((sgUidPP != nullptr && *sgUidPP != nullptr) || (eventListPP != nullptr && *eventListPP != nullptr) ||
      (sessLocPP != nullptr && *sessLocPP != nullptr))
    return EINVAL;
  if (vfsP == nullptr)
    return 0;
  // The hold passes the quiesce gate: an unmount of a quiesced file
  // system does not wait for its resume.
  KernelOperation kop;
  if (kop.holdDaemonSeg(vfsP, 0) != E_OK || kop.getSGP() == nullptr ||
      (vfsP->flags & kStateFlags) != (VFS_OWN_SGID | VFS_ACTIVE) || !dmKxEventsOn(&kop))
    return 0;
  *doEventP = 1;
  void *osNodeP = nullptr;
  kovaNode_t *foundP = nullptr;
  if (rootP == nullptr)
  {
    const FileUID rootId = {kRootInode, Be32(1), 0, 0};
    if (kovaNode_t::findOrCreateWithAttrs(&kop, vfsP, rootId, &osNodeP, &foundP, nullptr) != E_OK)
    {
      *doEventP = 0;
      return 0;
    }
    rootP = foundP;
  }
  const int rc = phase1(&kop, force, rootP, doEventP, sgUidPP, eventListPP, sessLocPP);
  if (foundP != nullptr)
    (void)kovaNode_t::rele(&kop, vfsP, osNodeP, 0);
  if (*doEventP == 0)
    freeState(sgUidPP, eventListPP, sessLocPP);
  return rc;
}

#ifdef KOVA_TEST_HOOKS
int kxDmUnmountTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 3 && kxHookIs(argv[0], "dmunmount") && kxHookIs(argv[1], "nomem"))
  {
    const long n = kxHookNum(argv[2]);
    if (n < 0 || n > 1000)
      return EINVAL;
    __atomic_store_n(&nomemLeft, static_cast<int>(n), __ATOMIC_SEQ_CST);
    kxHookPutSigned(out, outLen, "nomem ", n);
    return 0;
  }
  return kxHookNoMatch;
}
#endif
