#include "qx/kernext/mbKernel.h"

#include <errno.h>

#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/linux/kx-plat.h"

cxiWaitEvent_t *Mailbox::eventWordArrayP = nullptr;
uint32_t Mailbox::eventWordCount = 0;

namespace {

const char kMbKernelSrc[] = "qx/kernext/mbKernel";
const Errno E_WOULDBLOCK_MB = 54;
const Errno E_DMAPI_TIMEOUT = 678;

bool daemonGone()
{
  return DaemonPID == -2;
}

void listAppend(MailboxList &l, MailboxHeader *mbP)
{
  mbListAppend(l, mbP, kPtr<MailboxHeader>, [](const void *p) { return kAddr(p); });
}

MailboxHeader *listTakeHead(MailboxList &l)
{
  return mbListTakeHead(l, kPtr<MailboxHeader>);
}

// Chooses the most recently idle worker of the class and clears its
// waiting flag; the queue mutex is held.  Its condition variable, or null
// when no worker waits.
ThCond *chooseWorker(MailboxState *st, int cls)
{
  for (auto *w = kPtr<MsgWorkerWaitElement>(st->waitingWorkers[cls]); w != nullptr;
       w = kPtr<MsgWorkerWaitElement>(w->next))
    if (w->waiting)
    {
      w->waiting = 0;
      return &w->cond;
    }
  return nullptr;
}

// Wakes the most recently idle worker of the class; the queue mutex is held.
void wakeWorker(MailboxState *st, int cls)
{
  if (ThCond *c = chooseWorker(st, cls))
    c->broadcast(E_OK);
}

// Records available for a request of msgType in class cls.
int available(MailboxState *st, int cls, uint32_t msgType)
{
  int n = st->freeList[cls].count;
  int idx = cls == MBKernelDmEventBox ? mbEventBoxIndex(msgType) : -1;
  if (idx >= 0)
  {
    // Each of the other synchronous event types keeps one box for itself.
    for (int other = 0; other < 4; other++)
      if (other != idx && st->eventBoxesInUse[other] == 0)
        n--;
  }
  return n;
}

}  // namespace

MailboxState *mailboxState()
{
  SharedSeg *segP = kSharedSeg();
  return segP != nullptr ? segP->mailboxState.get() : nullptr;
}

Errno KernelMailbox::getFree(KernelOperation *opP, int typeNeeded, bool waitAllowed,
                             KernelMailbox **mbPP, uint32_t msgType)
{
  *mbPP = nullptr;
  if (typeNeeded < MBKernelWorker || typeNeeded > MBKernelDmEventBox)
    kAssertFailed(kMbKernelSrc, __LINE__, "typeNeeded >= (int)MBKernelWorker && typeNeeded <= (int)MBKernelDmEventBox");
  MailboxState *st = mailboxState();
  if (st == nullptr || BRIXSessionId == -1 || BRIXSessionId == -2)
    return E_DAEMON_DEATH;
  ThMutex &m = st->freeListMutex[typeNeeded];
  Errno err = m.kAcquire();
  if (err != E_OK)
    return err;
  for (;;)
  {
    if (!st->kernelMailboxesActive || daemonGone())
    {
      m.release();
      return E_DAEMON_DEATH;
    }
    if (available(st, typeNeeded, msgType) > 0)
    {
      auto *mbP = static_cast<KernelMailbox *>(listTakeHead(st->freeList[typeNeeded]));
      st->allocSuccesses[typeNeeded]++;
      mbP->msgType = msgType;
      mbP->context = opP != nullptr ? opP->getOpContext() : 0;
      int idx = typeNeeded == MBKernelDmEventBox ? mbEventBoxIndex(msgType) : -1;
      if (idx >= 0)
        st->eventBoxesInUse[idx]++;
      m.release();
      *mbPP = mbP;
      return E_OK;
    }
    if (!waitAllowed)
    {
      m.release();
      return E_WOULDBLOCK_MB;
    }
    st->allocFailures[typeNeeded]++;
    err = st->freeRecordCond[typeNeeded].kWait(0x5001, "wait for mailbox");
    if (err == E_DAEMON_DEATH)
      return E_DAEMON_DEATH;  // the wait gave the mutex up
    if (!st->kernelMailboxesActive || daemonGone())
    {
      m.release();
      return E_DAEMON_DEATH;
    }
    if (typeNeeded == MBKernelDmEventBox && err == E_DMAPI_TIMEOUT)
    {
      m.release();
      return E_DMAPI_TIMEOUT;
    }
  }
}

void KernelMailbox::kFree()
{
  if (allocType < MBKernelWorker || allocType > MBKernelDmEventBox)
    kAssertFailed(kMbKernelSrc, __LINE__, "allocType >= (int)MBKernelWorker && allocType <= (int)MBKernelDmEventBox");
  MailboxState *st = mailboxState();
  if (st == nullptr)
    return;
  ThMutex &m = st->freeListMutex[allocType];
  if (m.kAcquire() != E_OK)
    return;
  listAppend(st->freeList[allocType], this);
  int idx = allocType == MBKernelDmEventBox ? mbEventBoxIndex(msgType) : -1;
  if (idx >= 0 && st->eventBoxesInUse[idx] > 0)
    st->eventBoxesInUse[idx]--;
  st->freeRecordCond[allocType].signal();
  m.release();
}

// Takes the class's queue mutex and queues the record; E_OK with the mutex
// held, or the error with it released.
[[nodiscard]] static Errno queueLocked(MailboxState *st, MailboxHeader *mbP)
{
  ThMutex &q = st->queueMutex[mbP->allocType];
  Errno err = q.kAcquire();
  if (err != E_OK)
    return err;
  if (!st->kernelMailboxesActive || daemonGone())
  {
    q.release();
    return E_DAEMON_DEATH;
  }
  listAppend(st->queue[mbP->allocType], mbP);
  return E_OK;
}

Errno Mailbox::sendToDaemon(MailboxHeader *mbP)
{
  MailboxState *st = mailboxState();
  if (st == nullptr)
    return E_DAEMON_DEATH;
  Errno err = queueLocked(st, mbP);
  if (err != E_OK)
    return err;
  wakeWorker(st, mbP->allocType);
  st->queueMutex[mbP->allocType].release();
  return E_OK;
}

Errno KernelMailbox::sendToDaemonWithReply()
{
  if (allocType < MBKernelWorker || allocType > MBKernelDmEventBox)
    kAssertFailed(kMbKernelSrc, __LINE__, "allocType >= (int)MBKernelWorker && allocType <= (int)MBKernelDmEventBox");
  if (cxiGetPid() == -1)
    kAssertFailed(kMbKernelSrc, __LINE__, "getpid() != -1");
  MailboxState *st = mailboxState();
  if (st == nullptr)
    return E_DAEMON_DEATH;
  int cls = allocType;
  Errno err = queueLocked(st, this);
  if (err != E_OK)
    return err;
  if (nextWaitingP != 0)
    kAssertFailed(kMbKernelSrc, __LINE__, "nextWaitingP == NULL");
  if (prevWaitingP != 0)
    kAssertFailed(kMbKernelSrc, __LINE__, "prevWaitingP == NULL");
  if (mbReplyCond.waitCount != 0)
    kAssertFailed(kMbKernelSrc, __LINE__, "!mbReplyCond.hasWaiters()");
  nextWaitingP = st->awaitingReply[cls];
  prevWaitingP = 0;
  if (nextWaitingP != 0)
    kPtr<MailboxHeader>(nextWaitingP)->prevWaitingP = kAddr(this);
  st->awaitingReply[cls] = kAddr(this);
  // The worker is chosen here and woken once the queue mutex is free, so
  // that it does not wake to find the mutex still held.
  ThCond *workerP = chooseWorker(st, cls);
  replyPending = 1;
  // The daemon clears replyPending under the queue mutex before it
  // broadcasts the reply condition and keeps the mutex until the broadcast
  // is done, and the record is queued again only under that mutex; the
  // sender looks at the word under the sleep state's lock and leaves
  // without taking the queue mutex back, which would only make it queue
  // behind the other senders and workers.
  //
  // Why nothing the daemon does after the clear reaches a record the
  // sender has freed or reused:
  // - After the clear the daemon touches only mbReplyCond (its count and
  //   event word), and reads them under the sleep state's lock.  The
  //   sender drops its count and gives the event word up (even the shared
  //   overflow word) under that lock before it leaves, so the broadcast
  //   finds either the sender still asleep or no word at all, never a word
  //   someone else has since been handed.  A wake-up the daemon keeps for
  //   its mutex's release names only the word; at worst it is a spurious
  //   wake-up of that word's next owner, whose wait loops on its sequence.
  // - The freed record goes to the free list under the free-list mutex,
  //   not the queue mutex, so a new sender may take it and fill in its
  //   parameters while the daemon still broadcasts; but it touches
  //   mbReplyCond, the waiting links and the queue only in this function,
  //   under the queue mutex, which the daemon holds until its broadcast
  //   is done.
  // - A refusal posts its code under the sleep state's lock before it
  //   clears the word: a sender that looks at the word after the post
  //   ends its wait on the code it carries (the post moved the event on
  //   past what the sender saw when it went to sleep).
  // - The chosen worker is woken after the queue mutex is free, so it may
  //   already be gone (woken by something else on the overflow word, its
  //   flag seen clear): its wait element lives as long as the mailboxes,
  //   is bound to this same mutex and bucket, and is looked at under the
  //   same lock; a late wake-up is spurious for whoever sleeps on it next,
  //   and a worker asleep there again sees its flag set and sleeps on.
  return mbReplyCond.kWaitUntilClear(&replyPending, workerP, 0x5002, "waiting for mailbox reply");
}

void Mailbox::initModule() {}

void Mailbox::termModule()
{
  cxiWaitEvent_t *old = __atomic_exchange_n(&eventWordArrayP, nullptr, __ATOMIC_SEQ_CST);
  __atomic_store_n(&eventWordCount, 0u, __ATOMIC_SEQ_CST);
  cxiFreePinned(old);
}

int kxAllocEventWords(kxWord count, kxWord resultP)
{
  if (!cxiIsSuperUser())
    return 1;
  cxiWaitEvent_t *old = __atomic_exchange_n(&Mailbox::eventWordArrayP, nullptr, __ATOMIC_SEQ_CST);
  __atomic_store_n(&Mailbox::eventWordCount, 0u, __ATOMIC_SEQ_CST);
  cxiFreePinned(old);
  if (count == 0 || count > (1u << 20))
    return 22;
  auto *words = static_cast<cxiWaitEvent_t *>(cxiMallocPinned(count * sizeof(cxiWaitEvent_t)));
  if (words == nullptr)
    return 12;
  for (kxWord i = 0; i < count; i++)
    cxiWaitEventInit(&words[i]);
  __atomic_store_n(&Mailbox::eventWordArrayP, words, __ATOMIC_SEQ_CST);
  __atomic_store_n(&Mailbox::eventWordCount, count, __ATOMIC_SEQ_CST);
  uint32_t a = kAddr(words);
  return KovaErrno(cxiCopyOut(&a, reinterpret_cast<void *>(resultP), sizeof(a)));
}

int kxInitKernelMailboxes(kxWord)
{
  if (!cxiIsSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  MailboxState *st = mailboxState();
  if (st == nullptr)
    return 22;
  st->kernelMailboxesActive = 1;
  return 0;
}

int kxTerminateMailboxes(kxWord)
{
  if (!cxiIsSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  MailboxState *st = mailboxState();
  if (st == nullptr)
    return 0;
  for (int cls = 0; cls < MB_NCLASSES; cls++)
  {
    bool q = st->queueMutex[cls].tryAcquire();
    bool f = st->freeListMutex[cls].tryAcquire();
    st->awaitingReply[cls] = 0;
    if (cls == MBKernelDmEventBox)
      kSharedSeg()->dmapiRecovery = 0;  // the list of pending event boxes
    if (f)
      st->freeListMutex[cls].release();
    if (q)
      st->queueMutex[cls].release();
  }
  return 0;
}

int kxFreeMailboxStorage(kxWord)
{
  if (!cxiIsSuperUser())
    return 1;
  Mailbox::termModule();
  return 0;
}
