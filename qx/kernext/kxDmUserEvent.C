// The DMAPI user event (kxDmUserEvent.h), and the two calls that hand
// events to sessions: dm_send_msg, which raises one, and dm_move_event,
// which passes an outstanding event from one session of this node to
// another.
#include "qx/kernext/kxDmUserEvent.h"

#include <errno.h>

#include "qx/fs/GlobalFS.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmMountEvent.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/kxDmapi.h"
#include "qx/kernext/kxDmTokenRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/dmEventBoxStatus.h"

namespace {

constexpr dmPassList kMovePass = dmPass(EPERM, ENOENT, ESRCH, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kSendPass = dmPass(EPERM, EINTR, E2BIG, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);

// How often a synchronous message is posted again while a repost may
// cure its posting.
const int kMaxUserReposts = 2;

void fillUserBox(MBdmUserEventbox *boxP, const dmSessionLocator &loc, const dmToken &token,
             uint32_t len, uint32_t msgK, uint32_t repost)
{
  dmEventBoxHead &h = boxP->head;
  __builtin_memset(reinterpret_cast<char *>(boxP) + MB_PARMS_OFFSET, 0, sizeof(*boxP) - MB_PARMS_OFFSET);
  h.status = dmEbInTransit;
  h.timeoutCount = -1;
  h.recoveryCount = -1;
  h.orphanTimeoutCount = -1;
  h.eventToken = token;
  h.eventType = DM_EVENT_USER;
  h.sessLoc = loc;
  h.repost = repost;
  boxP->element.base.type = DM_EVENT_USER;
  boxP->element.base.token = token;
  boxP->element.base.sequence = token;
  const SharedSeg *segP = kSharedSeg();
  boxP->element.base.nodeid = segP != nullptr ? static_cast<uint32_t>(segP->dmNodeNumber) : 0xFFFFFFFF;
  boxP->element.msgLen = len;
  boxP->msgP = len > 0 ? msgK : 0;
}

// The outcome of one posting of a synchronous message: 0 or 251 with the
// answer's code, 1 to post it again, or the event's failure.
Errno syncOutcome(const MBdmUserEventbox *boxP, int reposts, int32_t *dmrcP)
{
  const int32_t status = __atomic_load_n(&boxP->head.status, __ATOMIC_ACQUIRE);
  switch (status)
  {
    case dmEbReplyReceived:
      if (dmrcP != nullptr)
        *dmrcP = boxP->head.dmrc;
      if (boxP->head.response == DM_RESP_CONTINUE)
        return E_OK;
      if (boxP->head.response == DM_RESP_ABORT)
        return E_DM_ABORT;
      // Any other answer lets the message go no further: a refusal
      // without a code of its own.
      if (dmrcP != nullptr)
        *dmrcP = 0;
      return E_DM_ABORT;
    case dmEbBusyRetry:
    case dmEbFailedRepost:
      if (reposts < kMaxUserReposts)
        return 1;
      return status == dmEbBusyRetry ? E_DM_POST_FAILED : E_DM_FAILED;
    case dmEbFailedQuit: return E_DM_FAILED;
    default: return E_DM_POST_FAILED;
  }
}

// One of the mailbox state's event counters moved by `delta`.
void countEvent(int32_t MailboxState::*counter, int32_t delta)
{
  if (MailboxState *st = mailboxState())
    __atomic_fetch_add(&(st->*counter), delta, __ATOMIC_SEQ_CST);
}

// A synchronous message through a class-7 box: posted, then the thread
// waits for the answer (the box comes back only with it).
Errno sendSync(KernelOperation *kopP, const dmSessionLocator &loc, const dmToken &token, uint32_t len,
               uint32_t msgK, int32_t *dmrcP)
{
  KernelMailbox *mbP = nullptr;
  Errno err;
  // A box whose wait for a free one timed out is asked for again.
  while ((err = KernelMailbox::getFree(kopP, MBKernelDmEventBox, true, &mbP, kDmUserEventSync)) == E_DM_TIMEOUT)
    ;
  if (err != E_OK)
    return err;
  auto *boxP = reinterpret_cast<MBdmUserEventbox *>(static_cast<MailboxHeader *>(mbP));
  dmSessionLocator cur = loc;
  countEvent(&MailboxState::numSyncEvents, 1);
  for (int reposts = 0;; reposts++)
  {
    fillUserBox(boxP, cur, token, len, msgK, reposts > 0 ? 1 : 0);
    err = mbP->sendToDaemonWithReply();
    if (err == E_OK)
      err = syncOutcome(boxP, reposts, dmrcP);
    if (err != 1)
      break;
    // The session may have moved (taken over on another node after its
    // node failed): the repost goes where it lives now.
    if (dmLocateSession(kopP, loc.sid.get(), &cur) != E_OK)
    {
      err = E_DM_FAILED;
      break;
    }
    dmKxCountEventRetry();
  }
  mbP->kFree();
  // An abort is the session's answer, not a failure of the event.
  if (err != E_OK && err != E_DM_ABORT)
    countEvent(&MailboxState::numFailedEvents, 1);
  return err;
}

// An asynchronous message through a worker's box, replied to once posted.
Errno sendAsync(KernelOperation *kopP, const dmSessionLocator &loc, const dmToken &token, uint32_t len, uint32_t msgK)
{
  KernelMailbox *mbP = nullptr;
  Errno err = KernelMailbox::getFree(kopP, MBKernelWorker, true, &mbP, kDmUserEventASync);
  if (err != E_OK)
    return err;
  auto *boxP = reinterpret_cast<MBdmUserEventbox *>(static_cast<MailboxHeader *>(mbP));
  fillUserBox(boxP, loc, token, len, msgK, 0);
  countEvent(&MailboxState::numAsyncEvents, 1);
  countEvent(&MailboxState::curNumAsyncEvents, 1);
  err = mbP->sendToDaemonWithReply();
  countEvent(&MailboxState::curNumAsyncEvents, -1);
  if (err == E_OK)
    err = __atomic_load_n(&boxP->head.status, __ATOMIC_ACQUIRE) == dmEbEventPosted ? E_OK : E_DM_POST_FAILED;
  mbP->kFree();
  if (err != E_OK)
    countEvent(&MailboxState::numFailedEvents, 1);
  return err;
}

// A synchronous message's result: the answer's return code as the
// caller's error; an abort that gives none fails with EIO.
int syncResult(Errno err, int32_t dmrc)
{
  if (err == E_OK && dmrc == 0)
    return 0;
  if ((err == E_OK || err == E_DM_ABORT) && dmrc > 0 && dmrc < 4096)
    return -dmrc;
  return -EIO;
}

}  // namespace

// Where the session `sid` lives: this node for a session of its registry
// (one in state recover taken over again first), else the node the
// session list names; E_INVAL when neither knows it.
Errno dmLocateSession(KernelOperation *opP, uint64_t sid, dmSessionLocator *locP)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_NOTREADY;
  Errno err = gP->dmSessionMutex.kAcquire();
  if (err != E_OK)
    return err;
  int32_t state = dmSessUnknown;
  err = dmLocalSessionState(gP, sid, nullptr, &state);
  bool local = err == E_OK && (state == dmSessValid || state == dmSessRecover);
  dmSessionLocatorAndInfo remote = {};
  if (!local)
    err = dmRemoteSessLocAndInfo(gP->dmCachedTokensList.get(), gP->dmSessList.get(), gP->dmNumSess, sid, &remote);
  gP->dmSessionMutex.release();
  if (local && state == dmSessRecover && dmResumeSession(opP, sid) != E_OK)
    return E_INVAL;
  if (!local && err != E_OK)
    return E_INVAL;
  locP->sid.set(sid);
  locP->node = local ? static_cast<uint32_t>(myNodeAddr.value()) : remote.node;
  locP->pad = 0;
  return E_OK;
}

Errno dmGenerateUserEvent(KernelOperation *kopP, uint32_t msgFlags, const dmSessionLocator &loc, void *msgP,
                          uint32_t len, dmToken *tokenP, int32_t *dmrcP)
{
  const bool async = (msgFlags & DM_USER_EVENT_ASYNC) != 0;
  if (tokenP != nullptr)
    *tokenP = dmInvalidToken;
  if (dmrcP != nullptr)
    *dmrcP = 0;
  if (len > DM_USER_MSG_MAX)
    return E_2BIG;
  if ((len > 0 && msgP == nullptr) || loc.sid.get() == 0 || loc.node == 0xFFFFFFFF)
    return E_INVAL;
  // The low bit of the number tells the session whether an answer is
  // awaited: clear for a synchronous message.
  dmToken token = dmInvalidToken;
  Errno err = dmKxNewUserEventToken(kSharedSeg(), static_cast<uint32_t>(myNodeAddr.value()), async, token);
  if (err != E_OK)
    return err;
  if (tokenP != nullptr)
    *tokenP = token;
  const uint32_t msgK = len > 0 ? kAddr(msgP) : 0;
  err = async ? sendAsync(kopP, loc, token, len, msgK) : sendSync(kopP, loc, token, len, msgK, dmrcP);
  if (err != E_OK && err != E_DM_ABORT && tokenP != nullptr)
    *tokenP = dmInvalidToken;
  return err;
}

// (source session id address, token address, target session id address,
// new token address)
int brix_dm_move_event(const dmCallRow &row, const uint64_t *a)
{
  uint64_t srcSid = 0, targetSid = 0;
  dmToken token;
  if (int rc = dmCopyInSid(a[0], &srcSid))
    return -rc;
  if (int rc = dmCopyInSid(a[2], &targetSid))
    return -rc;
  if (int rc = dmCopyInToken(a[1], &token))
    return -rc;
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  if (err == E_OK && (token == dmNoToken || token == dmInvalidToken))
    err = E_INVAL;
  bool known = false;
  if (err == E_OK)
    err = dmCheckSession(&op, srcSid, false, &known);
  if (err == E_OK)
    err = dmCheckSession(&op, targetSid, false, &known);
  if (err == E_OK && srcSid == targetSid)
    return 0;
  dmToken moved = dmInvalidToken;
  if (err == E_OK)
    err = kPVXdmMoveEvent(&op, srcSid, token, targetSid, &moved);
  if (err == E_OK && (err = dmCopyOut(&moved, a[3], sizeof(moved))) != E_OK)
  {
    // The caller cannot learn where the event went: it goes back.
    dmToken back = dmInvalidToken;
    (void)kPVXdmMoveEvent(&op, targetSid, moved, srcSid, &back);
  }
  return dmCallResult(err, kMovePass);
}

// (session id address, message type, message length, message address)
int brix_dm_send_msg(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  const uint32_t msgType = static_cast<uint32_t>(a[1]);
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  if (err == E_OK && a[2] > DM_USER_MSG_MAX)
    err = E_2BIG;
  if (err == E_OK && msgType != 1 && msgType != 2)
    err = E_INVAL;
  // A length without a buffer is a bad argument, not a bad address.
  if (err == E_OK && a[2] > 0 && a[3] == 0)
    err = E_INVAL;
  const uint32_t len = err == E_OK ? static_cast<uint32_t>(a[2]) : 0;
  MemoryPool *poolP = kEphemeralPool();
  void *msgP = nullptr;
  if (len > 0)
  {
    msgP = poolP != nullptr ? poolP->shAlloc(static_cast<int>(len), mdTemp, muGeneral, &err, "dmGenerateUserEvent buffer")
                            : nullptr;
    err = msgP == nullptr ? E_NOMEM : dmCopyIn(a[3], msgP, len);
  }
  dmSessionLocator loc = {};
  if (err == E_OK)
    err = dmLocateSession(&op, sid, &loc);
  int32_t dmrc = 0;
  if (err == E_OK)
    err = dmGenerateUserEvent(&op, msgType == 2 ? DM_USER_EVENT_ASYNC : 0, loc, msgP, len, nullptr, &dmrc);
  if (msgP != nullptr)
    poolP->shFree(msgP, muGeneral);
  if (msgType == 1 && (err == E_OK || err == E_DM_ABORT))
    return syncResult(err, dmrc);
  if (err == E_DM_FAILED || err == E_DM_POST_FAILED)
    err = E_INTR;
  return dmCallResult(err, kSendPass);
}
