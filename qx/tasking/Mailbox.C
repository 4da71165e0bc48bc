#include "qx/tasking/Mailbox.h"

#include <initializer_list>
#include <new>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/mbTables.h"

uint32_t mbBadRecords;
MailboxHandlerEntry Mailbox::handlerP[N_MAILBOX_MSG_TYPES];
int32_t Mailbox::nMsgWorkerThreadsP[MB_NCLASSES];
int32_t Mailbox::nWaitingMsgWorkerThreadsP[MB_NCLASSES];
MailboxState *Mailbox::stateP = nullptr;
MailboxKernelCalls Mailbox::kernelCalls = {kxAllocEventWords, kxInitKernelMailboxes,
                                           kxTerminateMailboxes, kxEnableIO};
unsigned (*Mailbox::sleepSecP)(unsigned seconds) = sleep;

// A failed check with the system's text and two values.
#define MB_ASSERT(expr, retCode, reasonCode, text)                                           \
  do                                                                                       \
  {                                                                                        \
    if (!(expr))                                                                           \
      logAssertFailed(2, __FILE__, __LINE__, (int)(retCode), (int)(reasonCode), 0, nullptr, text); \
  } while (0)

namespace {

const unsigned kHookPhase1 = 0x30805001;
const unsigned kHookPhase2 = 0x30805002;
const unsigned kHookWorkerEnd = 0x30805003;
const unsigned kHookWorkerGrow = 0x30805004;
const unsigned kHookTerminate = 0x30805005;
const unsigned kHookWaitIOs = 0x30805006;
const unsigned kHookRequest = 0x30805007;
const unsigned kHookBadRecord = 0x30871101;

// The dispatcher's checks of a record.
enum BadRecordCheck
{
  badMsgType = 101,    // type out of range
  badAllocType = 102,  // the record names another class than its queue's
  badNoHandler = 103,  // nobody registered the type
};

const MutexName FreeMailboxMutexName = 63;     // "Free mailbox"
const MutexName MailboxQueueMutexName = 72;    // "Mailbox queue"
const CondvarName WaitElementCondName = 91;
const CondvarName FreeMailboxCondName = 92;
const CondvarName MailboxReplyCondName = 93;
const int MaxSyncThreads = 3;
const int kTerminationNoticeSeconds = 30;

// The workers of the kernel classes: the name they bear while idle.
const ThreadName IdleMBMsgWorker = 97;
const ThreadName TellDaemonToDie = 178;
const ThreadName IdleSyncMsgWorker = 99;
const ThreadName IdleDmapiEventboxWorker = 139;

const char *const ClassNames[MB_NCLASSES] = {
  "MBDaemonIO", "MBDaemonDiskIO", "MBDaemonErrIO", "MBDaemonErrDiskIO",
  "MBKernelWorker", "MBKernelDaemonToDie", "MBKernelSync", "MBKernelDmEventBox",
};

// The word that heads the disk-I/O list while no segment is mapped.
uint32_t privateDiskIOList = 0;

bool isKernelClass(int cls)
{
  return cls >= MBKernelWorker && cls <= MBKernelDmEventBox;
}

ThreadName idleName(int cls)
{
  switch (cls)
  {
    case MBKernelWorker: return IdleMBMsgWorker;
    case MBKernelDaemonToDie: return TellDaemonToDie;
    case MBKernelSync: return IdleSyncMsgWorker;
    case MBKernelDmEventBox: return IdleDmapiEventboxWorker;
    default: return 0;
  }
}


template <class T>
T *at(uint32_t word)
{
  return static_cast<T *>(synchPtr(word));
}

bool running(const MailboxState *st)
{
  return __atomic_load_n(&st->kernelMailboxesActive, __ATOMIC_ACQUIRE) != 0;
}

void listAppend(MailboxList &l, MailboxHeader *mbP)
{
  mbListAppend(l, mbP, at<MailboxHeader>, [](const void *p) { return synchForm(p); });
}

MailboxHeader *listTakeHead(MailboxList &l)
{
  return mbListTakeHead(l, at<MailboxHeader>);
}

// Adds delta to a worker count with a compare-and-swap loop; returns the
// value before.
int32_t casAdd(int32_t *p, int32_t delta)
{
  int32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(p, &old, old + delta, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
  {
  }
  return old;
}

// The mailboxes of a class, in array order (which is the order of the free
// list right after phase 2).
MailboxHeader *classMailbox(char *first, int cls, int i)
{
  return reinterpret_cast<MailboxHeader *>(first + static_cast<size_t>(i) * Mailbox::stateP->mailboxMaxSize[cls]);
}
char *classFirst[MB_NCLASSES];

void setThreadWord(int word, uintptr_t v)
{
  if (Thread *thP = Thread::currentThP())
    thP->setThGbl(word, v);
}
uintptr_t threadWord(int word)
{
  Thread *thP = Thread::currentThP();
  return thP != nullptr ? thP->getThGbl(word) : 0;
}

// Idle wait elements: pushed at the head of the class's list, unlinked from
// anywhere in it.
void pushIdle(MailboxState *st, int cls, MsgWorkerWaitElement *weP)
{
  weP->prev = 0;
  weP->next = st->waitingWorkers[cls];
  if (weP->next != 0)
    at<MsgWorkerWaitElement>(weP->next)->prev = synchForm(weP);
  st->waitingWorkers[cls] = synchForm(weP);
}

void unlinkIdle(MailboxState *st, int cls, MsgWorkerWaitElement *weP)
{
  if (weP->prev != 0)
    at<MsgWorkerWaitElement>(weP->prev)->next = weP->next;
  else
    st->waitingWorkers[cls] = weP->next;
  if (weP->next != 0)
    at<MsgWorkerWaitElement>(weP->next)->prev = weP->prev;
  weP->next = weP->prev = 0;
}

}  // namespace

const char *allocClass2Str(int allocType)
{
  return allocType >= 0 && allocType < MB_NCLASSES ? ClassNames[allocType] : "Unknown";
}

Mailbox *MailboxXPtr::operator->() const
{
  LOGASSERT_TEXT(w != 0, "p != 0");
  return get();
}

uint32_t *Mailbox::diskIOListP()
{
  if (SharedSegmentValid && SharedSegmentBase != nullptr)
    return reinterpret_cast<uint32_t *>(&shSeg()->diskIOMailboxes);
  return &privateDiskIOList;
}

// ---- Registration and start-up

void Mailbox::registerHandler(uint32_t msgType, int allocType, MailboxHandler rtnP, int parmSize,
                              ThreadName threadName, MailboxMsgDisposition disposition)
{
  LOGASSERT_TEXT(stateP != nullptr, "stateP != __null");
  MB_ASSERT(static_cast<int>(msgType) >= 0 && static_cast<int>(msgType) < N_MAILBOX_MSG_TYPES, msgType,
            allocType, "msgType >= 0 && msgType < N_MAILBOX_MSG_TYPES");
  MailboxHandlerEntry *hP = &handlerP[msgType];
  LOGASSERT_TEXT(hP->rtnP == rtnP || hP->rtnP == nullptr, "hP->rtnP == rtnP || hP->rtnP == NULL");
  LOGASSERT_TEXT(hP->threadName == threadName || hP->threadName == 0,
                 "hP->threadName == threadName || hP->threadName == UnknownThread");
  LOGASSERT_TEXT(allocType >= 0 && allocType < LAST_ALLOC_TYPE,
                 "allocType >= 0 && allocType < LAST_ALLOC_TYPE");
  LOGASSERT_TEXT(stateP->wasInitialized == false, "stateP->wasInitialized == false");
  LOGASSERT_TEXT(disposition != conditionalSendReply || allocType == MBKernelDmEventBox,
                 "(disposition != conditionalSendReply) || (allocType == MBKernelDmEventBox)");
  LOGASSERT_TEXT(allocType != MBKernelDmEventBox || msgType == MBdmDataEventSync ||
                   msgType == MBdmNamespEventSync || msgType == MBdmMountEvent ||
                   msgType == MBdmUserEventSync,
                 "(allocType != MBKernelDmEventBox) || (msgType == MBdmDataEventSync) || "
                 "(msgType == MBdmNamespEventSync) || (msgType == MBdmMountEvent) || "
                 "(msgType == MBdmUserEventSync)");
  hP->rtnP = rtnP;
  hP->threadName = threadName;
  hP->disposition = disposition;
  if (parmSize > stateP->mailboxMaxSize[allocType])
    stateP->mailboxMaxSize[allocType] = parmSize;
}

Errno Mailbox::initializePhase1()
{
  for (MailboxHandlerEntry &h : handlerP)
  {
    h.rtnP = nullptr;
    h.threadName = 0;
    h.count = 0;
  }
  Errno err = E_OK;
  auto *st = static_cast<MailboxState *>(
    shSeg()->unpinnedMallocPool.shAlloc(sizeof(MailboxState), mdPermanent, muGeneral, &err, "MailboxState"));
  if (st == nullptr)
    return E_NOMEM;
  TRACE_S(TRACE_mb, 1, kHookPhase1, 1, 250, synchForm(st));
  if (SharedSegmentValid)
    shSeg()->mailboxState = st;
  memset(static_cast<void *>(st), 0, sizeof(MailboxState));
  st->wasInitialized = 0;
  st->daemonPid = getpid();
  for (int c = 0; c < MB_NCLASSES; c++)
  {
    new (&st->freeListMutex[c]) ThMutex(FreeMailboxMutexName);
    new (&st->freeRecordCond[c]) ThCond(&st->freeListMutex[c], FreeMailboxCondName);
    new (&st->queueMutex[c]) ThMutex(MailboxQueueMutexName);
    nMsgWorkerThreadsP[c] = 0;
    nWaitingMsgWorkerThreadsP[c] = 0;
    classFirst[c] = nullptr;
  }
  stateP = st;
  return E_OK;
}

Errno Mailbox::initializePhase2()
{
  MailboxState *st = stateP;
  LOGASSERT_TEXT(st != nullptr, "stateP != __null");
  const int counts[MB_NCLASSES] = {512, 1024, 8, 8, MaxWorkerThreads, 1, MaxSyncThreads,
                                   MaxDmEventBoxThreads};
  for (int c = 0; c < MB_NCLASSES; c++)
  {
    st->nMailboxes[c] = counts[c];
    // A class nobody registered still gets records that hold the header.
    int size = st->mailboxMaxSize[c] > MB_PARMS_OFFSET ? st->mailboxMaxSize[c] : MB_PARMS_OFFSET;
    st->mailboxMaxSize[c] = (size + 7) & ~7;
  }

  for (int c = 0; c < MB_NCLASSES; c++)
  {
    Errno err = E_OK;
    int bytes = st->mailboxMaxSize[c] * st->nMailboxes[c] + 16;
    char *arr = static_cast<char *>(
      shSeg()->unpinnedMallocPool.shAlloc(bytes, mdPermanent, muGeneral, &err, "Mailbox array"));
    if (arr == nullptr)
      return E_NOMEM;
    memset(arr, 0, bytes);
    char *first = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(arr) + 15) & ~uintptr_t(15));
    classFirst[c] = first;
    for (int i = 0; i < st->nMailboxes[c]; i++)
    {
      MailboxHeader *mbP = classMailbox(first, c, i);
      mbP->allocType = c;
      listAppend(st->freeList[c], mbP);
    }
  }

  uint32_t wordsK = 0;
  int nWords = st->nMailboxes[MBDaemonIO] + st->nMailboxes[MBDaemonErrIO];
  int rc = kernelCalls.allocEventWords(nWords, &wordsK);
  if (rc != 0)
    return rc;
  int w = 0;
  for (int c : {MBDaemonIO, MBDaemonErrIO})
    for (auto *mbP = at<MailboxHeader>(st->freeList[c].head); mbP != nullptr; mbP = at<MailboxHeader>(mbP->next))
    {
      auto *words = reinterpret_cast<uint32_t *>(mbP);
      words[MB_IO_EVENT_WORD_OFFSET / 4] = wordsK + 16 * w++;
      for (int k = 0; k < 3; k++)
        words[MB_IO_WORDS_OFFSET / 4 + k] = 0;
    }

  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++)
    for (int i = 0; i < st->nMailboxes[c]; i++)
      new (&classMailbox(classFirst[c], c, i)->mbReplyCond) ThCond(&st->queueMutex[c], MailboxReplyCondName);

  uint32_t *diskList = diskIOListP();
  *diskList = 0;
  for (int c : {MBDaemonDiskIO, MBDaemonErrDiskIO})
    for (int i = 0; i < st->nMailboxes[c]; i++)
    {
      MailboxHeader *mbP = classMailbox(classFirst[c], c, i);
      mbP->nextWaitingP = *diskList;
      *diskList = synchForm(mbP);
    }

  for (int c = 0; c < MB_NCLASSES; c++)
  {
    st->spareWaitElements[c] = 0;
    st->waitingWorkers[c] = 0;
  }
  Errno err = E_OK;
  auto *elems = static_cast<MsgWorkerWaitElement *>(shSeg()->unpinnedMallocPool.shAlloc(
    MB_WAIT_ELEMENTS * sizeof(MsgWorkerWaitElement), mdPermanent, muGeneral, &err,
    "MsgWorkerWaitElement array"));
  if (elems == nullptr)
    return E_NOMEM;
  // The module walks the elements: with a segment they must lie in its
  // window.
  if (SharedSegmentValid)
    LOGASSERT_TEXT(reinterpret_cast<char *>(elems) >= reinterpret_cast<char *>(SharedSegmentSwizzledBase) &&
                     reinterpret_cast<char *>(elems) <= reinterpret_cast<char *>(SharedSegmentSwizzledMax),
                   "(waitElementArray >= SharedSegmentSwizzledBase) && "
                   "(waitElementArray <= SharedSegmentSwizzledMax)");
  st->waitElementArray = synchForm(elems);
  int next = 0;
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++)
    for (int i = 0; i < st->nMailboxes[c]; i++)
    {
      LOGASSERT_RC(next < MB_WAIT_ELEMENTS, next, c);
      MsgWorkerWaitElement *weP = &elems[next++];
      new (&weP->cond) ThCond(&st->queueMutex[c], WaitElementCondName);
      weP->prev = 0;
      weP->waiting = 0;
      weP->next = st->spareWaitElements[c];
      st->spareWaitElements[c] = synchForm(weP);
    }

  rc = kernelCalls.initKernelMailboxes();
  TRACE_S(TRACE_mb, 1, kHookPhase2, 2, 250, synchForm(st), rc);
  if (rc == 0)
    st->wasInitialized = 1;
  return rc;
}

int Mailbox::startThreads()
{
  Thread::changeThreadPoolSize(ThPoolMBHandler, MaxDmEventBoxThreads + MaxWorkerThreads + MaxSyncThreads);
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++)
  {
    ThMutex &m = stateP->freeListMutex[c];
    Errno err = m.kAcquire();
    Thread *thP = newThread(idleName(c), msgHandlerBody, reinterpret_cast<void *>(static_cast<uintptr_t>(c << 16)));
    if (thP != nullptr)
      nMsgWorkerThreadsP[c] = 1;
    if (err == E_OK)
      m.release();
    if (thP == nullptr)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, idleName(c), 0);
  }
  return 0;
}

// ---- Workers

void Mailbox::msgHandlerBody(void *arg)
{
  int cls = static_cast<int>(reinterpret_cast<uintptr_t>(arg) >> 16);
  LOGASSERT_RC(isKernelClass(cls), cls, 0);
  ThreadName idle = idleName(cls);
  MailboxState *st = stateP;
  // The class's limit: worker1Threads, 1, MaxSyncThreads, dmapiWorkerThreads,
  // which are also its numbers of records and of wait elements.
  int limit = st->nMailboxes[cls];
  Thread *thP = Thread::currentThP();
  setThreadWord(MBW_WORKER_CLASS, cls);
  Mailbox *doneMbP = nullptr;
  MailboxMsgDisposition disposition = noDisposition;
  for (;;)
  {
    Thread::changeName(idle);
    if (thP != nullptr)
      thP->status = Thread::statIdle;
    casAdd(&nWaitingMsgWorkerThreadsP[cls], 1);
    Mailbox *mbP = nullptr;
    Errno rc = getOneMailboxMessage(cls, doneMbP, disposition, &mbP);
    int32_t idleBefore = casAdd(&nWaitingMsgWorkerThreadsP[cls], -1);
    if (thP != nullptr)
      thP->status = Thread::statRunning;
    if (rc != E_OK)
    {
      LOGASSERT_RC(rc == E_DAEMON_DEATH, rc, cls);
      TRACE_S(TRACE_mb, 1, kHookWorkerEnd, 2, 250, cls, rc);
      return;
    }

    // The last idle worker took this request: one more starts, so that
    // the next request finds someone waiting.
    if (idleBefore == 1 && __atomic_load_n(&nMsgWorkerThreadsP[cls], __ATOMIC_RELAXED) < limit)
    {
      ThMutex &m = st->freeListMutex[cls];
      if (m.kAcquire() == E_OK)
      {
        int started = nMsgWorkerThreadsP[cls];
        if (started < limit)
        {
          uintptr_t parm = (static_cast<uintptr_t>(cls) << 16) | static_cast<uintptr_t>(started);
          if (newThread(idle, msgHandlerBody, reinterpret_cast<void *>(parm)) != nullptr)
            nMsgWorkerThreadsP[cls] = started + 1;
          TRACE_S(TRACE_mb, 2, kHookWorkerGrow, 2, 250, cls, nMsgWorkerThreadsP[cls]);
        }
        m.release();
      }
    }

    // The record comes from the module: a malformed one is refused, never
    // obeyed and never the end of the daemon.
    int bad = 0;
    if (mbP->msgType >= static_cast<uint32_t>(N_MAILBOX_MSG_TYPES))
      bad = badMsgType;
    else if (mbP->allocType != cls)
      bad = badAllocType;
    else if (handlerP[mbP->msgType].rtnP == nullptr)
      bad = badNoHandler;
    if (bad != 0)
    {
      refuseRecord(cls, mbP, bad);
      doneMbP = nullptr;
      disposition = noDisposition;
      continue;
    }
    MailboxHandlerEntry *hP = &handlerP[mbP->msgType];
    __atomic_add_fetch(&hP->count, 1, __ATOMIC_RELAXED);
    Thread::changeName(hP->threadName);
    setThreadWord(MBW_CURRENT_MAILBOX, reinterpret_cast<uintptr_t>(mbP));
    setThreadWord(MBW_QUOTA_FLAGS, MB_QUOTA_FLAGS_KERNEL);
    setThreadWord(MBW_CALLER_CONTEXT, static_cast<uint32_t>(mbP->context));
    setThreadWord(MBW_REPLY_SENT, 0);
    TRACE_S(TRACE_mb, 3, kHookRequest, 3, 250, cls, mbP->msgType, synchForm(mbP));

    hP->rtnP(mbP);

    if (threadWord(MBW_REPLY_SENT) & MB_REPLY_SENT)
    {
      doneMbP = nullptr;
      disposition = noDisposition;
    }
    else
    {
      doneMbP = mbP;
      disposition = hP->disposition;
    }
  }
}

Errno mbBadRecord(const MailboxHeader *mbP, int what)
{
  __atomic_add_fetch(&mbBadRecords, 1, __ATOMIC_RELAXED);
  TRACE_S(TRACE_mb, 0, kHookBadRecord, 2, 250, mbP->msgType, what);
  return E_INVAL;
}

void Mailbox::refuseRecord(int cls, Mailbox *mbP, int what)
{
  Errno err = mbBadRecord(mbP, what);
  MailboxState *st = stateP;
  // The record came through the queue of `cls`: its sender waits, if at
  // all, on that class's list, and it goes back to that class's free list.
  ThMutex &q = st->queueMutex[cls];
  if (q.kAcquire() != E_OK)
    return;
  bool waited = mbP->replyPending != 0;
  if (waited)
  {
    if (mbP->prevWaitingP != 0)
      at<MailboxHeader>(mbP->prevWaitingP)->nextWaitingP = mbP->nextWaitingP;
    else if (st->awaitingReply[cls] == synchForm(mbP))
      st->awaitingReply[cls] = mbP->nextWaitingP;
    if (mbP->nextWaitingP != 0)
      at<MailboxHeader>(mbP->nextWaitingP)->prevWaitingP = mbP->prevWaitingP;
    mbP->nextWaitingP = mbP->prevWaitingP = 0;
    // The sender's wait ends with the refusal: the code is posted before
    // the flag clears, since the sender may look at the flag without the
    // queue mutex and would take a cleared flag alone for an answer.
    if (mbP->mbReplyCond.waitCount != 0)
      mbP->mbReplyCond.broadcast(err);
    __atomic_store_n(&mbP->replyPending, 0, __ATOMIC_RELEASE);
  }
  q.release();
  if (!waited)
  {
    ThMutex &f = st->freeListMutex[cls];
    if (f.kAcquire() == E_OK)
    {
      mbP->allocType = cls;
      listAppend(st->freeList[cls], mbP);
      st->freeRecordCond[cls].signal();
      f.release();
    }
  }
}

Errno Mailbox::getOneMailboxMessage(int allocType, Mailbox *doneMbP, MailboxMsgDisposition disposition,
                                    Mailbox **mbPP)
{
  MailboxState *st = stateP;
  *mbPP = nullptr;
  ThMutex &q = st->queueMutex[allocType];
  if (q.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  if (!running(st))
  {
    q.release();
    return E_DAEMON_DEATH;
  }

  if (doneMbP != nullptr)
  {
    switch (disposition)
    {
      case sendReply:
        static_cast<KernelMailbox *>(doneMbP)->reply();
        break;
      case conditionalSendReply:
        LOGASSERT_RC(doneMbP->allocType == MBKernelDmEventBox, doneMbP->allocType, doneMbP->msgType);
        static_cast<dmEventBox *>(doneMbP)->conditionalReply();
        break;
      case freeMailbox:
      {
        LOGASSERT_TEXT(doneMbP->allocType == allocType && isKernelClass(allocType),
                       "doneMbP->allocType == allocType");
        ThMutex &f = st->freeListMutex[allocType];
        if (f.kAcquire() == E_OK)
        {
          listAppend(st->freeList[allocType], doneMbP);
          st->freeRecordCond[allocType].signal();
          f.release();
        }
        break;
      }
      case noDisposition:
        break;
      default:
        MB_ASSERT(false, disposition, doneMbP->msgType, "disposition == freeMailbox");
    }
  }

  for (;;)
  {
    if (auto *mbP = static_cast<Mailbox *>(listTakeHead(st->queue[allocType])))
    {
      q.release();
      *mbPP = mbP;
      return E_OK;
    }
    auto *weP = at<MsgWorkerWaitElement>(st->spareWaitElements[allocType]);
    LOGASSERT_TEXT(weP != nullptr, "weP != __null");
    st->spareWaitElements[allocType] = weP->next;
    pushIdle(st, allocType, weP);
    weP->waiting = 1;
    while (weP->waiting && running(st))
      weP->cond.wait(WaitMBWork, "MB handler waiting for work");
    unlinkIdle(st, allocType, weP);
    weP->waiting = 0;
    weP->next = st->spareWaitElements[allocType];
    st->spareWaitElements[allocType] = synchForm(weP);
    // Woken by the stop of the mailboxes: the job ends.
    if (!running(st))
    {
      q.release();
      return E_DAEMON_DEATH;
    }
  }
}

void KernelMailbox::reply()
{
  LOGASSERT_RC(isKernelClass(allocType), allocType, msgType);
  MailboxState *st = stateP;
  if (prevWaitingP != 0)
    at<MailboxHeader>(prevWaitingP)->nextWaitingP = nextWaitingP;
  else
    st->awaitingReply[allocType] = nextWaitingP;
  if (nextWaitingP != 0)
    at<MailboxHeader>(nextWaitingP)->prevWaitingP = prevWaitingP;
  nextWaitingP = prevWaitingP = 0;
  LOGASSERT_TEXT(mbReplyCond.waitCount != 0, "mbReplyCond.hasWaiters()");
  LOGASSERT_TEXT(replyPending, "replyPending");
  // The sender reads the answer once it sees the flag clear, which it may
  // do without the queue mutex: everything the handler wrote comes first.
  __atomic_store_n(&replyPending, 0, __ATOMIC_RELEASE);
  mbReplyCond.broadcast(E_OK);
}

void KernelMailbox::endWaitWith(Errno code)
{
  LOGASSERT_RC(isKernelClass(allocType), allocType, msgType);
  MailboxState *st = stateP;
  if (prevWaitingP != 0)
    at<MailboxHeader>(prevWaitingP)->nextWaitingP = nextWaitingP;
  else
    st->awaitingReply[allocType] = nextWaitingP;
  if (nextWaitingP != 0)
    at<MailboxHeader>(nextWaitingP)->prevWaitingP = prevWaitingP;
  nextWaitingP = prevWaitingP = 0;
  LOGASSERT_TEXT(replyPending, "replyPending");
  // The code is posted before the flag clears, as a refusal's is: a
  // sender that sees the flag clear without it would take it for a reply.
  if (mbReplyCond.waitCount != 0)
    mbReplyCond.broadcast(code);
  __atomic_store_n(&replyPending, 0, __ATOMIC_RELEASE);
}

void KernelMailbox::freeKept()
{
  LOGASSERT_RC(isKernelClass(allocType), allocType, msgType);
  MailboxState *st = stateP;
  ThMutex &f = st->freeListMutex[allocType];
  if (f.kAcquire() != E_OK)
    return;
  const int idx = allocType == MBKernelDmEventBox ? mbEventBoxIndex(msgType) : -1;
  listAppend(st->freeList[allocType], this);
  if (idx >= 0 && st->eventBoxesInUse[idx] > 0)
    st->eventBoxesInUse[idx]--;
  st->freeRecordCond[allocType].signal();
  f.release();
}

Errno Mailbox::sendMsgReply(Mailbox *doneMbP)
{
  LOGASSERT_TEXT(doneMbP != nullptr, "doneMbP != __null");
  MailboxState *st = stateP;
  ThMutex &q = st->queueMutex[doneMbP->allocType];
  if (q.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  Errno rc = E_DAEMON_DEATH;
  if (running(st))
  {
    static_cast<KernelMailbox *>(doneMbP)->reply();
    setThreadWord(MBW_CURRENT_MAILBOX, 0);
    rc = E_OK;
  }
  q.release();
  return rc;
}

// ---- The daemon's own I/O records

Errno DaemonMailbox::getFree(int allocType, DaemonMailbox **mbPP)
{
  LOGASSERT_RC(allocType >= MBDaemonIO && allocType <= MBDaemonErrDiskIO, allocType, 0);
  *mbPP = nullptr;
  MailboxState *st = stateP;
  ThMutex &m = st->freeListMutex[allocType];
  if (m.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  for (;;)
  {
    if (!running(st))
    {
      m.release();
      return E_DAEMON_DEATH;
    }
    if (auto *mbP = static_cast<DaemonMailbox *>(listTakeHead(st->freeList[allocType])))
    {
      st->allocSuccesses[allocType]++;
      m.release();
      *mbPP = mbP;
      return E_OK;
    }
    st->allocFailures[allocType]++;
    st->freeRecordCond[allocType].wait(WaitMBGetFree, "DaemonMailbox::getFree wait for free mailbox");
  }
}

Errno DaemonMailbox::getNFree(int allocType, int n, MailboxQueue *queueP)
{
  LOGASSERT_RC(allocType >= MBDaemonIO && allocType <= MBDaemonErrDiskIO, allocType, n);
  MailboxState *st = stateP;
  // More than the class holds could never be served.
  LOGASSERT_RC(n >= 1 && n <= st->nMailboxes[allocType], n, allocType);
  *queueP = MailboxQueue{0, 0, 0};
  ThMutex &m = st->freeListMutex[allocType];
  if (m.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  MailboxList &fl = st->freeList[allocType];
  for (;;)
  {
    if (!running(st))
    {
      m.release();
      return E_DAEMON_DEATH;
    }
    if (fl.count >= n)
      break;
    st->allocFailures[allocType]++;
    st->freeRecordCond[allocType].wait(WaitMBGetNFree, "DaemonMailbox::getNFree wait for n free mailboxes");
  }
  uint32_t head = fl.head;
  auto *tailP = at<MailboxHeader>(head);
  for (int i = 1; i < n; i++)
    tailP = at<MailboxHeader>(tailP->next);
  fl.head = tailP->next;
  if (fl.head == 0)
    fl.tail = 0;
  fl.count -= n;
  tailP->next = 0;
  st->allocSuccesses[allocType]++;
  m.release();
  *queueP = MailboxQueue{head, synchForm(tailP), n};
  return E_OK;
}

void DaemonMailbox::dFree()
{
  LOGASSERT_RC(allocType >= MBDaemonIO && allocType <= MBDaemonErrDiskIO, allocType, msgType);
  MailboxState *st = stateP;
  ThMutex &m = st->freeListMutex[allocType];
  if (m.kAcquire() != E_OK)
    return;
  listAppend(st->freeList[allocType], this);
  st->freeRecordCond[allocType].broadcast(E_OK);
  m.release();
}

// ---- Shut-down

void Mailbox::terminateAll()
{
  MailboxState *st = stateP;
  if (st == nullptr || !st->wasInitialized)
    return;
  TRACE_S(TRACE_mb, 1, kHookTerminate, 1, 250, synchForm(st));
  __atomic_store_n(&st->kernelMailboxesActive, 0, __ATOMIC_RELEASE);
  kernelCalls.terminateMailboxes();
  kernelCalls.enableIO(0);
  // Whoever still waits in a class learns that the mailboxes stopped: idle
  // workers end their jobs, takers of I/O records get 307.
  for (int c = 0; c < MB_NCLASSES; c++)
  {
    ThMutex &m = isKernelClass(c) ? st->queueMutex[c] : st->freeListMutex[c];
    if (m.kAcquire() != E_OK)
      continue;
    if (isKernelClass(c))
    {
      for (auto *weP = at<MsgWorkerWaitElement>(st->waitingWorkers[c]); weP != nullptr;
           weP = at<MsgWorkerWaitElement>(weP->next))
        if (weP->waiting)
        {
          weP->waiting = 0;
          weP->cond.broadcast(E_OK);
        }
    }
    else
      st->freeRecordCond[c].broadcast(E_OK);
    m.release();
  }
}

void Mailbox::waitForTermination()
{
  MailboxState *st = stateP;
  if (st == nullptr || !st->wasInitialized)
    return;
  for (int waited = 0;;)
  {
    int64_t nIOs = 0;
    for (int32_t &n : st->nIOsInProgress)
      nIOs += __atomic_load_n(&n, __ATOMIC_ACQUIRE);
    TRACE_S(TRACE_mb, 1, kHookWaitIOs, 1, 250, static_cast<int>(nIOs));
    if (nIOs == 0)
      return;
    LOGASSERT_RC(nIOs > 0, static_cast<int>(nIOs), 0);
    sleepSecP(1);
    if (++waited % kTerminationNoticeSeconds == 0)
      consprintf(stderr, "%s", CatGets(18, 22, "Waiting for resources to be reclaimed before exiting.\n"));
  }
}

// ---- Dumps

void Mailbox::dumpState()
{
  MailboxState *st = stateP;
  dprintf("Dump of mailbox message system: stateP at 0x%lX\n", reinterpret_cast<unsigned long>(st));
  if (st == nullptr || !st->wasInitialized)
  {
    dprintf("  Mailbox system not initialized\n");
    return;
  }
  dprintf("  Mailbox counts and sizes:\n");
  for (int c = 0; c < MB_NCLASSES; c++)
    dprintf("    class %s: nMailboxes %d mailboxMaxSize %d\n", allocClass2Str(c), st->nMailboxes[c],
            st->mailboxMaxSize[c]);
  int sum = 0, last = -1;
  for (int i = 0; i < 33; i++)
  {
    int n = __atomic_load_n(&st->nIOsInProgress[i], __ATOMIC_RELAXED);
    sum += n;
    if (n != 0)
      last = i;
  }
  dprintf("  nIOsInProgress %d (", sum);
  for (int i = 0; i <= last; i++)
    dprintf(" %d", __atomic_load_n(&st->nIOsInProgress[i], __ATOMIC_RELAXED));
  dprintf(")\n");
  dprintf("  Mailbox allocation successes/failures:\n");
  for (int c = 0; c < MB_NCLASSES; c++)
    dprintf("    class %s: %d/%d\n", allocClass2Str(c), st->allocSuccesses[c], st->allocFailures[c]);
  dprintf("  Size of free mailbox lists:\n");
  for (int c = 0; c < MB_NCLASSES; c++)
    dprintf("    class %s: %d\n", allocClass2Str(c), st->freeList[c].count);
  dprintf("  Number of mailboxes queued to daemon from kernel:\n");
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++)
    dprintf("    class %s: %d\n", allocClass2Str(c), st->queue[c].count);
  dprintf("\nCount of mailbox message handler invocations\n");
  for (int t = 0; t < N_MAILBOX_MSG_TYPES; t++)
    if (handlerP[t].count != 0)
    {
      char buf[ThreadNameBufLen];
      dprintf("  %8u  type %3d  %s\n", handlerP[t].count, t, ThreadName2String(handlerP[t].threadName, buf));
    }
}

void Mailbox::resetStats()
{
  if (MailboxState *st = stateP)
    for (int c = 0; c < MB_NCLASSES; c++)
      st->allocSuccesses[c] = st->allocFailures[c] = 0;
  for (MailboxHandlerEntry &h : handlerP)
    h.count = 0;
}

// ---- Message 108

// The module cannot add regions to the shared pools: it asks the daemon to
// allocate the size in the pool the duration names, which adds a region
// when one is needed, and gives the block back at once.
void HandleMBMalloc(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBMallocParms *>(reinterpret_cast<char *>(mbP) + MB_PARMS_OFFSET);
  int32_t size = p->size;
  int32_t duration = p->duration;
  // The record is the module's: a size or duration no pool takes is
  // refused, not a failed check of the daemon's.
  if (size < 0 || duration < mdTemp || duration > mdPermanent)
  {
    p->reply = E_INVAL;
    return;
  }
  SharedSeg *segP = shSeg();
  MemoryPool &pool = duration == mdTemp ? segP->ephemeralMallocPool : segP->unpinnedMallocPool;
  Errno err = E_OK;
  void *blockP = pool.shAlloc(size, static_cast<MallocDuration>(duration), muGeneral, &err, "kMalloc");
  if (blockP != nullptr)
    pool.shFree(blockP, muGeneral);
  p->reply = blockP != nullptr ? E_OK : E_NOMEM;
}
