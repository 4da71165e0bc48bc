// The daemon's side of the mailboxes as the daemon runs it: every
// subsystem's registrations, the two phases, workers on daemon threads that
// grow on demand, replies, the daemon's own I/O records and the stop.  The
// module's half is played here by the same steps the module takes (take a
// record, queue it, wake the first idle worker, wait for the reply, free it)
// on the same locks.  The state and the records come from the heap pools of
// a segment laid out in plain memory (FakeSegment).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/MBELogParms.h"
#include "qx/tasking/Mailbox.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/sanFrame.h"
#include "qx/tasking/xvfsFrame.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

const uint32_t kEventWordsK = 0xC2000000u;
const uint32_t kTestType = 0;  // no subsystem registers type 0
// Nor type 16: the tests' request of class 5 (98 there stops the daemon).
const uint32_t kTestType5 = 16;

template <class T>
T *at(uint32_t w)
{
  return static_cast<T *>(synchPtr(w));
}

// What the fake module was asked.
struct KernelLog
{
  int eventWords = -1;
  int terminated = 0;
  int ioEnabled = -1;
  int allocEventWordsRc = 0;
} klog;

int fakeAllocEventWords(int count, uint32_t *arrayKP)
{
  klog.eventWords = count;
  *arrayKP = kEventWordsK;
  return klog.allocEventWordsRc;
}
int fakeInitKernelMailboxes()
{
  __atomic_store_n(&Mailbox::stateP->kernelMailboxesActive, 1, __ATOMIC_RELEASE);
  return 0;
}
int fakeTerminateMailboxes()
{
  klog.terminated++;
  return 0;
}
int fakeEnableIO(int enable)
{
  klog.ioEnabled = enable;
  return 0;
}

// ---- The module's steps, on the daemon's locks

MailboxState *st()
{
  return Mailbox::stateP;
}

KernelMailbox *kGetFree(int cls, uint32_t msgType, int32_t context = 0x1234)
{
  ThMutex &m = st()->freeListMutex[cls];
  m.acquire();
  MailboxList &l = st()->freeList[cls];
  auto *mbP = at<KernelMailbox>(l.head);
  if (mbP != nullptr)
  {
    l.head = mbP->next;
    if (l.head == 0)
      l.tail = 0;
    l.count--;
    mbP->next = 0;
    mbP->msgType = msgType;
    mbP->context = context;
  }
  m.release();
  return mbP;
}

void kFree(KernelMailbox *mbP)
{
  ThMutex &m = st()->freeListMutex[mbP->allocType];
  m.acquire();
  MailboxList &l = st()->freeList[mbP->allocType];
  mbP->next = 0;
  if (l.tail != 0)
    at<MailboxHeader>(l.tail)->next = synchForm(mbP);
  else
    l.head = synchForm(mbP);
  l.tail = synchForm(mbP);
  l.count++;
  st()->freeRecordCond[mbP->allocType].signal();
  m.release();
}

// Queues the record and wakes the first idle worker; the queue mutex is
// held.
void kQueueLocked(MailboxHeader *mbP)
{
  int cls = mbP->allocType;
  MailboxList &q = st()->queue[cls];
  mbP->next = 0;
  if (q.tail != 0)
    at<MailboxHeader>(q.tail)->next = synchForm(mbP);
  else
    q.head = synchForm(mbP);
  q.tail = synchForm(mbP);
  q.count++;
  for (auto *w = at<MsgWorkerWaitElement>(st()->waitingWorkers[cls]); w != nullptr;
       w = at<MsgWorkerWaitElement>(w->next))
    if (w->waiting)
    {
      w->waiting = 0;
      w->cond.broadcast(E_OK);
      break;
    }
}

void kSend(MailboxHeader *mbP)
{
  ThMutex &q = st()->queueMutex[mbP->allocType];
  q.acquire();
  kQueueLocked(mbP);
  q.release();
}

// The wait's result, as the module's send returns it: 0, or the error the
// daemon refused the record with.
Errno kSendWithReply(KernelMailbox *mbP)
{
  int cls = mbP->allocType;
  ThMutex &q = st()->queueMutex[cls];
  q.acquire();
  kQueueLocked(mbP);
  mbP->nextWaitingP = st()->awaitingReply[cls];
  mbP->prevWaitingP = 0;
  if (mbP->nextWaitingP != 0)
    at<MailboxHeader>(mbP->nextWaitingP)->prevWaitingP = synchForm(mbP);
  st()->awaitingReply[cls] = synchForm(mbP);
  mbP->replyPending = 1;
  Errno err = E_OK;
  while (mbP->replyPending && err == E_OK)
    err = mbP->mbReplyCond.wait(0, "test: waiting for mailbox reply");
  q.release();
  return err;
}

// One request with reply: its record's reply word (the first parameter
// word after `parm`) comes back; -1 when nobody wrote it.
int32_t roundTrip(int cls, uint32_t msgType, int32_t parm = 0, int32_t context = 0x1234)
{
  KernelMailbox *mbP = kGetFree(cls, msgType, context);
  EXPECT_NE(mbP, nullptr);
  auto *w = reinterpret_cast<int32_t *>(mbP->parms());
  w[0] = parm;
  w[1] = -1;
  EXPECT_EQ(kSendWithReply(mbP), E_OK);
  int32_t reply = w[1];
  kFree(mbP);
  return reply;
}

// ---- Test handlers of type 0

std::function<void(MailboxHeader *)> testHandlerFn;
void testHandler(MailboxHeader *mbP)
{
  testHandlerFn(mbP);
}

class MailboxTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fs.create();
    initSegmentPoolTriggers(fs.seg());
    // The root record's word of the state is in kernel form, which needs
    // the real window (SharedSegment_test): the pools serve without it.
    SharedSegmentValid = 0;
    klog = KernelLog();
    Mailbox::kernelCalls = {fakeAllocEventWords, fakeInitKernelMailboxes, fakeTerminateMailboxes, fakeEnableIO};
    savedWorkers = MaxWorkerThreads;
    savedDmWorkers = MaxDmEventBoxThreads;
    poolOneBefore = TH.currentPoolSizeP[ThPoolNonCritical];
    testHandlerFn = [](MailboxHeader *mbP) {
      auto *w = reinterpret_cast<int32_t *>(reinterpret_cast<char *>(mbP) + MB_PARMS_OFFSET);
      w[1] = w[0] + 1;
    };
  }
  void TearDown() override
  {
    if (started)
    {
      Mailbox::terminateAll();
      // The workers end their jobs.
      EXPECT_TRUE(eventually([] { return TH.currentPoolSizeP[ThPoolMBHandler] == 0; }));
      EXPECT_TRUE(eventually([this] { return TH.currentPoolSizeP[ThPoolNonCritical] == poolOneBefore; }));
    }
    MaxWorkerThreads = savedWorkers;
    MaxDmEventBoxThreads = savedDmWorkers;
    fs.destroy();
  }

  // Phase 1, every registration plus the test type, phase 2.
  void init()
  {
    ASSERT_EQ(Mailbox::initializePhase1(), E_OK);
    registerStartupMailboxHandlers();
    Mailbox::registerHandler(kTestType, MBKernelWorker, testHandler, 64, TestThreadName, sendReply);
    Mailbox::registerHandler(kTestType5, MBKernelDaemonToDie, testHandler, 64, TestThreadName, sendReply);
    ASSERT_EQ(Mailbox::initializePhase2(), E_OK);
  }
  void start()
  {
    init();
    Mailbox::startThreads();
    started = true;
    ASSERT_TRUE(eventually([] {
      for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++)
        if (Mailbox::nWaitingMsgWorkerThreadsP[c] != 1)
          return false;
      return true;
    }));
  }
  static int idle(int cls) { return __atomic_load_n(&Mailbox::nWaitingMsgWorkerThreadsP[cls], __ATOMIC_SEQ_CST); }
  static int workers(int cls) { return __atomic_load_n(&Mailbox::nMsgWorkerThreadsP[cls], __ATOMIC_SEQ_CST); }

  FakeSegment fs;
  bool started = false;
  int savedWorkers = 0, savedDmWorkers = 0, poolOneBefore = 0;
};

TEST_F(MailboxTest, AllRegistrationsFixTheClassesAndPhaseTwoLaysThemOut)
{
  init();
  MailboxState *s = st();
  const int sizes[MB_NCLASSES] = {144, 192, 144, 192, 1088, 1600, 56, 264};
  const int counts[MB_NCLASSES] = {512, 1024, 8, 8, 48, 1, 3, 12};
  for (int c = 0; c < MB_NCLASSES; c++)
  {
    EXPECT_EQ(s->mailboxMaxSize[c], sizes[c]) << allocClass2Str(c);
    EXPECT_EQ(s->nMailboxes[c], counts[c]) << allocClass2Str(c);
    EXPECT_EQ(s->freeList[c].count, counts[c]);
  }
  EXPECT_EQ(s->wasInitialized, 1);
  EXPECT_EQ(s->kernelMailboxesActive, 1);
  EXPECT_EQ(s->daemonPid, getpid());
  EXPECT_STREQ(allocClass2Str(5), "MBKernelDaemonToDie");
  EXPECT_STREQ(allocClass2Str(8), "Unknown");
  EXPECT_STREQ(allocClass2Str(-1), "Unknown");

  // Records follow each other at the class size from a 16-byte boundary,
  // each knowing its class.
  for (int c = 0; c < MB_NCLASSES; c++)
  {
    auto *first = at<MailboxHeader>(s->freeList[c].head);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
    int i = 0;
    for (auto *mbP = first; mbP != nullptr; mbP = at<MailboxHeader>(mbP->next), i++)
    {
      ASSERT_EQ(reinterpret_cast<char *>(mbP), reinterpret_cast<char *>(first) + i * sizes[c]);
      ASSERT_EQ(mbP->allocType, c);
    }
  }

  // 520 event words, 16 bytes apart: class 0 in free-list order, then
  // class 2; the three words after each are clear.
  EXPECT_EQ(klog.eventWords, 520);
  uint32_t expect = kEventWordsK;
  for (int c : {MBDaemonIO, MBDaemonErrIO})
    for (auto *mbP = at<MailboxHeader>(s->freeList[c].head); mbP != nullptr; mbP = at<MailboxHeader>(mbP->next))
    {
      auto *w = reinterpret_cast<uint32_t *>(mbP);
      ASSERT_EQ(w[MB_IO_EVENT_WORD_OFFSET / 4], expect);
      ASSERT_EQ(w[19] | w[20] | w[21], 0u);
      expect += 16;
    }
  EXPECT_EQ(expect, kEventWordsK + 520 * 16);

  // The disk-I/O list: class 1 then class 3 pushed, so class 3's last
  // record comes first; linked through word 4.
  std::vector<MailboxHeader *> diskList;
  for (auto *mbP = at<MailboxHeader>(*Mailbox::diskIOListP()); mbP != nullptr; mbP = at<MailboxHeader>(mbP->nextWaitingP))
    diskList.push_back(mbP);
  ASSERT_EQ(diskList.size(), 1032u);
  auto classOrder = [&](int from, int to, int cls) {
    for (int i = from; i < to; i++)
      if (diskList[i]->allocType != cls || (i > from && diskList[i] >= diskList[i - 1]))
        return false;
    return true;
  };
  EXPECT_TRUE(classOrder(0, 8, MBDaemonErrDiskIO));
  EXPECT_TRUE(classOrder(8, 1032, MBDaemonDiskIO));

  // One spare wait element per record of the kernel classes; none idle.
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++)
  {
    int n = 0;
    for (auto *w = at<MsgWorkerWaitElement>(s->spareWaitElements[c]); w != nullptr; w = at<MsgWorkerWaitElement>(w->next))
    {
      EXPECT_EQ(w->cond.boundMutex(), &s->queueMutex[c]);
      n++;
    }
    EXPECT_EQ(n, counts[c]);
    EXPECT_EQ(s->waitingWorkers[c], 0u);
  }

  // A record pointer in stored form and back.
  auto *firstIO = at<MailboxHeader>(s->freeList[MBDaemonIO].head);
  MailboxXPtr x(firstIO);
  EXPECT_EQ(x.word(), s->freeList[MBDaemonIO].head);
  EXPECT_EQ(static_cast<MailboxHeader *>(x.get()), firstIO);
  EXPECT_EQ(x->allocType, MBDaemonIO);
  EXPECT_TRUE(MailboxXPtr(nullptr).isNull());

  // The registry, as the tables and the error log made it.
  EXPECT_EQ(Mailbox::handlerP[10].rtnP, HandleELogGenMB);
  EXPECT_EQ(Mailbox::handlerP[10].threadName, 107);
  EXPECT_EQ(Mailbox::handlerP[19].rtnP, HandleELogSpecMB);
  EXPECT_EQ(Mailbox::handlerP[108].rtnP, HandleMBMalloc);
  EXPECT_EQ(Mailbox::handlerP[108].threadName, 214);
  EXPECT_EQ(Mailbox::handlerP[35].disposition, freeMailbox);
  EXPECT_EQ(Mailbox::handlerP[35].threadName, 202);
  EXPECT_EQ(Mailbox::handlerP[67].disposition, conditionalSendReply);
  EXPECT_EQ(Mailbox::handlerP[23].disposition, freeMailbox);
  EXPECT_EQ(Mailbox::handlerP[24].rtnP, nullptr);
  for (int t : {59, 125})
    EXPECT_EQ(Mailbox::handlerP[t].rtnP, nullptr) << t;
}

TEST_F(MailboxTest, ConfiguredWorkerCountsSizeTheirClasses)
{
  MaxWorkerThreads = 5;
  MaxDmEventBoxThreads = 2;
  init();
  EXPECT_EQ(st()->nMailboxes[MBKernelWorker], 5);
  EXPECT_EQ(st()->nMailboxes[MBKernelDmEventBox], 2);
}

TEST_F(MailboxTest, PhasesFailWithoutMemoryOrEventWords)
{
  TriggerPoint::arm("nomemError.2", 1);  // every allocation of the pool
  EXPECT_EQ(Mailbox::initializePhase1(), E_NOMEM);
  TriggerPoint::arm("nomemError.2", 3);  // the state and one array
  ASSERT_EQ(Mailbox::initializePhase1(), E_OK);
  registerStartupMailboxHandlers();
  EXPECT_EQ(Mailbox::initializePhase2(), E_NOMEM);
  TriggerPoint::arm("nomemError.2", -1);

  ASSERT_EQ(Mailbox::initializePhase1(), E_OK);
  registerStartupMailboxHandlers();
  klog.allocEventWordsRc = E_NOMEM;
  EXPECT_EQ(Mailbox::initializePhase2(), E_NOMEM);
  EXPECT_EQ(st()->wasInitialized, 0);
}

using MailboxDeathTest = MailboxTest;

TEST_F(MailboxDeathTest, RegistrationChecks)
{
  struct Case
  {
    const char *what;
    std::function<void()> call;
    const char *text;
  };
  auto other = [](MailboxHeader *) {};
  const Case cases[] = {
    {"type 127", [] { Mailbox::registerHandler(127, 4, testHandler, 64, 113, sendReply); },
     "msgType >= 0 && msgType < N_MAILBOX_MSG_TYPES"},
    {"type -1", [] { Mailbox::registerHandler(static_cast<uint32_t>(-1), 4, testHandler, 64, 113, sendReply); },
     "msgType >= 0 && msgType < N_MAILBOX_MSG_TYPES"},
    {"other routine", [other] { Mailbox::registerHandler(10, 4, other, 560, 107, sendReply); },
     "hP->rtnP == rtnP"},
    {"other thread name", [] { Mailbox::registerHandler(10, 4, HandleELogGenMB, 560, 108, sendReply); },
     "hP->threadName == threadName"},
    {"class 8", [] { Mailbox::registerHandler(kTestType, 8, testHandler, 64, 113, sendReply); },
     "allocType >= 0 && allocType < LAST_ALLOC_TYPE"},
    {"class -1", [] { Mailbox::registerHandler(kTestType, -1, testHandler, 64, 113, sendReply); },
     "allocType >= 0 && allocType < LAST_ALLOC_TYPE"},
    {"class 7 for type 0", [] { Mailbox::registerHandler(kTestType, 7, testHandler, 64, 113, conditionalSendReply); },
     "allocType != MBKernelDmEventBox"},
    {"conditional reply in class 4",
     [] { Mailbox::registerHandler(kTestType, 4, testHandler, 64, 113, conditionalSendReply); },
     "disposition != conditionalSendReply"},
    {"after phase 2",
     [] {
       ASSERT_EQ(Mailbox::initializePhase2(), E_OK);
       Mailbox::registerHandler(kTestType, 4, testHandler, 64, 113, sendReply);
     },
     "stateP->wasInitialized == false"},
  };
  for (const Case &c : cases)
    EXPECT_DEATH(
      {
        ASSERT_EQ(Mailbox::initializePhase1(), E_OK);
        registerStartupMailboxHandlers();
        c.call();
      },
      c.text)
      << c.what;
}

TEST_F(MailboxTest, RegisteringATypeAgainMayRaiseAnotherClass)
{
  ASSERT_EQ(Mailbox::initializePhase1(), E_OK);
  Mailbox::registerHandler(kTestType, MBKernelWorker, testHandler, 64, TestThreadName, sendReply);
  Mailbox::registerHandler(kTestType, MBKernelSync, testHandler, 200, TestThreadName, sendReply);
  EXPECT_EQ(st()->mailboxMaxSize[MBKernelWorker], 64);
  EXPECT_EQ(st()->mailboxMaxSize[MBKernelSync], 200);
  Mailbox::registerHandler(kTestType, MBKernelSync, testHandler, 100, TestThreadName, sendReply);
  EXPECT_EQ(st()->mailboxMaxSize[MBKernelSync], 200);
}

// A DMAPI request while the daemon is not serving is answered 52 without
// reaching its operation; once it serves, the request goes on (to "not
// supported" while the operation is not built).
TEST_F(MailboxTest, DmapiRequestsWhileTheDaemonIsNotServingAnswer52)
{
  init();
  struct Case
  {
    uint32_t code;
    size_t resultOffset;
  } cases[] = {
      {kDmCreateSession, offsetof(MBdmCreateSessionParm, result)},
      {kDmDestroySession, offsetof(MBdmDestroySessionParm, result)},
      {kDmSetDisp, offsetof(MBdmSetDispParm, result)},
      {kDmGetAllSessions, offsetof(MBdmGetAllSessionsParm, result)},
      {kDmRespondEvent, offsetof(MBdmRespondEventParm, result)},
      {kDmGetEvents, offsetof(MBdmGetEventsParm, result)},
      {kDmMoveEvent, offsetof(MBdmMoveEventParm, result)},
      {kDmGetMountinfo, offsetof(MBdmGetMountinfoParm, result)},
      {kDmGetSessLocAndInfo, offsetof(MBdmGetSessLocAndInfoParm, result)},
      {kDmSetFileattr, offsetof(MBdmSetFileattrParm, result)},
  };
  alignas(8) char rec[512];
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.code);
    ASSERT_NE(Mailbox::handlerP[c.code].rtnP, nullptr);
    int32_t result;
    for (int serving : {0, 1})
    {
      shSeg()->daemonServing = serving;
      memset(rec, 0, sizeof rec);
      reinterpret_cast<MailboxHeader *>(rec)->msgType = c.code;
      const int32_t preset = -1;
      memcpy(rec + c.resultOffset, &preset, sizeof preset);
      const uint32_t before = mbNotSupportedCount(c.code);
      Mailbox::handlerP[c.code].rtnP(reinterpret_cast<MailboxHeader *>(rec));
      memcpy(&result, rec + c.resultOffset, sizeof result);
      EXPECT_EQ(result, serving == 0 ? DM_RESULT_NOT_SERVING : preset) << serving;
      EXPECT_EQ(mbNotSupportedCount(c.code), before + (serving == 0 ? 0u : 1u)) << serving;
    }
  }
  // Request 83 also hands back no locators.
  shSeg()->daemonServing = 0;
  memset(rec, 0, sizeof rec);
  auto *p83 = reinterpret_cast<MBdmGetAllDispForMountParm *>(rec);
  p83->hdr.msgType = kDmGetAllDispForMount;
  p83->locatorsP = 0x1234;
  p83->nlocators = 7;
  Mailbox::handlerP[kDmGetAllDispForMount].rtnP(&p83->hdr);
  EXPECT_EQ(p83->result, DM_RESULT_NOT_SERVING);
  EXPECT_EQ(p83->locatorsP, 0u);
  EXPECT_EQ(p83->nlocators, 0u);
}

// The lock manager's kernel requests keep their rows here and reach the
// handlers it sets; while it has set none, each answers "not supported".
TEST_F(MailboxTest, LockManagerRequestsReachTheCallsItSetOrAreNotSupported)
{
  init();
  static std::vector<std::pair<char, uint32_t>> calls;
  static const LockMgrMailboxCalls recording = {
      [](MailboxHeader *mbP) { calls.emplace_back('l', mbP->msgType); },
      [](MailboxHeader *mbP) { calls.emplace_back('r', mbP->msgType); },
      [](MailboxHeader *mbP) { calls.emplace_back('f', mbP->msgType); },
      [](MailboxHeader *mbP) { calls.emplace_back('a', mbP->msgType); },
  };
  const std::pair<uint32_t, char> rows[] = {{20, 'l'}, {35, 'r'}, {18, 'f'}, {106, 'f'}, {21, 'a'}, {120, 'a'}};
  alignas(8) char rec[160];
  auto send = [&rec](uint32_t code) {
    memset(rec, 0, sizeof rec);
    reinterpret_cast<MailboxHeader *>(rec)->msgType = code;
    Mailbox::handlerP[code].rtnP(reinterpret_cast<MailboxHeader *>(rec));
  };
  setLockMgrMailboxCalls(nullptr);
  for (const auto &[code, which] : rows)
  {
    SCOPED_TRACE(code);
    ASSERT_NE(Mailbox::handlerP[code].rtnP, nullptr);
    const uint32_t before = mbNotSupportedCount(code);
    send(code);
    EXPECT_EQ(mbNotSupportedCount(code), before + 1);
  }
  setLockMgrMailboxCalls(&recording);
  for (const auto &[code, which] : rows)
  {
    SCOPED_TRACE(code);
    calls.clear();
    const uint32_t before = mbNotSupportedCount(code);
    send(code);
    EXPECT_EQ(calls, (std::vector<std::pair<char, uint32_t>>{{which, code}}));
    EXPECT_EQ(mbNotSupportedCount(code), before);
  }
  setLockMgrMailboxCalls(nullptr);
  // The disk layer's records size their classes without handlers.
  for (uint32_t code : {24u, 25u, 26u, 27u, 28u})
    EXPECT_EQ(Mailbox::handlerP[code].rtnP, nullptr) << code;
  EXPECT_GE(Mailbox::stateP->mailboxMaxSize[MBDaemonIO], MB_IO_PARMS_SIZE);
  EXPECT_GE(Mailbox::stateP->mailboxMaxSize[MBDaemonErrDiskIO], MB_DO_DISK_IO_PARMS_SIZE);
}

TEST_F(MailboxTest, RequestsAreAnsweredDisposedAndCounted)
{
  start();
  shSeg()->daemonActive = 1;
  EXPECT_EQ(roundTrip(MBKernelWorker, kTestType, 41), 42);

  // Type 1 is answered: the sender wakes, its record off the in-progress
  // list; the stub left the reply word as the sender preset it.
  uint32_t before = mbNotSupportedCount(1);
  EXPECT_EQ(roundTrip(MBKernelWorker, 1), -1);
  EXPECT_EQ(mbNotSupportedCount(1), before + 1);
  EXPECT_EQ(st()->awaitingReply[MBKernelWorker], 0u);

  // Type 105 is not answered: the daemon puts the record back on the free
  // list when its worker asks for the next request.
  int nFree = st()->freeList[MBKernelWorker].count;
  uint32_t released = mbNotSupportedCount(105);
  KernelMailbox *mbP = kGetFree(MBKernelWorker, 105);
  kSend(mbP);
  EXPECT_TRUE(eventually([&] { return st()->freeList[MBKernelWorker].count == nFree; }));
  EXPECT_EQ(mbNotSupportedCount(105), released + 1);
  EXPECT_EQ(mbP->replyPending, 0);

  // Class 6 (sync, no reply) and class 5 are served by their own workers.
  nFree = st()->freeList[MBKernelSync].count;
  kSend(kGetFree(MBKernelSync, 23));
  EXPECT_TRUE(eventually([&] { return st()->freeList[MBKernelSync].count == nFree; }));
  EXPECT_EQ(roundTrip(MBKernelDaemonToDie, kTestType5, 41), 42);

  // Message 108 through the registry: room was made.
  KernelMailbox *m108 = kGetFree(MBKernelWorker, MB_MSG_MALLOC);
  auto *parms = reinterpret_cast<MBMallocParms *>(m108->parms());
  *parms = MBMallocParms{4000, mdLong, -1};
  kSendWithReply(m108);
  EXPECT_EQ(parms->reply, 0);
  kFree(m108);

  EXPECT_EQ(Mailbox::handlerP[kTestType].count, 1u);
  EXPECT_EQ(Mailbox::handlerP[1].count, 1u);
  EXPECT_EQ(Mailbox::handlerP[105].count, 1u);
  EXPECT_EQ(Mailbox::handlerP[108].count, 1u);
  std::string dump = capturedOutput([] { Mailbox::dumpState(); });
  EXPECT_NE(dump.find("  Mailbox counts and sizes:\n    class MBDaemonIO: nMailboxes 512 mailboxMaxSize 144\n"),
            std::string::npos)
    << dump;
  EXPECT_NE(dump.find("  nIOsInProgress 0 ()\n"), std::string::npos);
  EXPECT_NE(dump.find("  Number of mailboxes queued to daemon from kernel:\n    class MBKernelWorker: 0\n"),
            std::string::npos);
  EXPECT_NE(dump.find("\nCount of mailbox message handler invocations\n"
                      "         1  type   0  Test thread\n"
                      "         1  type   1  Open handler\n"),
            std::string::npos)
    << dump;
  Mailbox::resetStats();
  EXPECT_EQ(Mailbox::handlerP[1].count, 0u);
  EXPECT_EQ(st()->allocSuccesses[MBKernelWorker], 0);
}

TEST_F(MailboxTest, AHandlerRunsWithItsNameAndTheRequestsWords)
{
  start();
  uintptr_t words[9] = {};
  ThreadName name = -1;
  MailboxHeader *seen = nullptr;
  testHandlerFn = [&](MailboxHeader *mbP) {
    Thread *thP = Thread::currentThP();
    for (int i = 0; i < 9; i++)
      words[i] = thP->getThGbl(i);
    name = thP->name;
    seen = mbP;
  };
  roundTrip(MBKernelWorker, kTestType, 0, 0x5150);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->msgType, kTestType);
  EXPECT_EQ(words[MBW_CURRENT_MAILBOX], reinterpret_cast<uintptr_t>(seen));
  EXPECT_EQ(words[MBW_QUOTA_FLAGS], 7u);
  EXPECT_EQ(words[MBW_CALLER_CONTEXT], 0x5150u);
  EXPECT_EQ(words[MBW_REPLY_SENT], 0u);
  EXPECT_EQ(words[MBW_WORKER_CLASS], static_cast<uintptr_t>(MBKernelWorker));
  EXPECT_EQ(name, TestThreadName);
  // Idle again, under the idle name.
  EXPECT_TRUE(eventually([] { return idle(MBKernelWorker) >= 1; }));
}

TEST_F(MailboxTest, AnEarlyReplyWithTheHandOffFlagIsNotRepliedAgain)
{
  start();
  std::atomic<int> rc{-1};
  std::atomic<uintptr_t> current{1};
  std::atomic<int> finished{0};
  testHandlerFn = [&](MailboxHeader *mbP) {
    auto *w = reinterpret_cast<int32_t *>(reinterpret_cast<char *>(mbP) + MB_PARMS_OFFSET);
    w[1] = 7;
    rc = Mailbox::sendMsgReply(static_cast<Mailbox *>(mbP));
    Thread *thP = Thread::currentThP();
    current = thP->getThGbl(MBW_CURRENT_MAILBOX);
    thP->setThGbl(MBW_REPLY_SENT, thP->getThGbl(MBW_REPLY_SENT) | MB_REPLY_SENT);
    finished++;
  };
  // A second reply would fail the reply's own checks (no waiter, nothing
  // pending) and end the process.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(roundTrip(MBKernelWorker, kTestType), 7);
  // The sender has its answer before the handler has returned: let the
  // handler finish before it is replaced.
  ASSERT_TRUE(eventually([&] { return finished.load() == 3; }));
  EXPECT_EQ(rc.load(), E_OK);
  EXPECT_EQ(current.load(), 0u);
  testHandlerFn = [](MailboxHeader *mbP) { reinterpret_cast<int32_t *>(mbP)[12] = 9; };
  EXPECT_EQ(roundTrip(MBKernelWorker, kTestType), 9);
}

TEST_F(MailboxTest, TheLastIdleWorkerTakingARequestStartsAnother)
{
  MaxWorkerThreads = 4;
  start();
  Latch release;
  std::atomic<int> running{0};
  std::vector<Thread *> ranOn;
  ThMutex ranMutex(TestMutexName);
  testHandlerFn = [&](MailboxHeader *mbP) {
    ranMutex.acquire();
    ranOn.push_back(Thread::currentThP());
    ranMutex.release();
    if (reinterpret_cast<int32_t *>(mbP)[11] == 1)  // a blocking request
    {
      running++;
      release.wait();
      running--;
    }
    reinterpret_cast<int32_t *>(mbP)[12] = 1;
  };
  auto send = [](int32_t blocking) {
    auto *j = new Job([blocking] { roundTrip(MBKernelWorker, kTestType, blocking); });
    j->start();
    return j;
  };

  // The only idle worker takes a blocking request: a second one starts.
  EXPECT_EQ(workers(MBKernelWorker), 1);
  Job *a = send(1);
  ASSERT_TRUE(eventually([&] { return running == 1 && workers(MBKernelWorker) == 2 && idle(MBKernelWorker) == 1; }));
  release.open();
  a->done.wait();
  ASSERT_TRUE(eventually([] { return idle(MBKernelWorker) == 2; }));

  // Two idle: taking one starts none, and the most recently idle worker
  // (the one that served the blocking request) is woken.
  Job *b = send(0);
  b->done.wait();
  EXPECT_EQ(workers(MBKernelWorker), 2);
  ASSERT_EQ(ranOn.size(), 2u);
  EXPECT_EQ(ranOn[1], ranOn[0]);

  // Blocking requests one by one, as many as the class has records: the
  // pool grows to worker1Threads and no further.
  Latch release2;
  testHandlerFn = [&](MailboxHeader *mbP) {
    running++;
    release2.wait();
    running--;
    reinterpret_cast<int32_t *>(mbP)[12] = 1;
  };
  std::vector<Job *> jobs;
  for (int i = 0; i < 4; i++)
  {
    jobs.push_back(send(1));
    ASSERT_TRUE(eventually([&] { return running == i + 1 && idle(MBKernelWorker) == (i < 3 ? 1 : 0); })) << i;
  }
  EXPECT_EQ(workers(MBKernelWorker), 4);
  release2.open();
  for (Job *j : jobs)
    j->done.wait();
  EXPECT_EQ(running, 0);
  EXPECT_TRUE(eventually([] { return idle(MBKernelWorker) == 4; }));
  EXPECT_EQ(workers(MBKernelWorker), 4);

  // Class 5 never grows past its one worker.
  for (int i = 0; i < 3; i++)
    roundTrip(MBKernelDaemonToDie, kTestType5);
  EXPECT_EQ(workers(MBKernelDaemonToDie), 1);
  EXPECT_TRUE(eventually([] { return idle(MBKernelDaemonToDie) == 1; }));
  // The jobs stay: their threads may still be leaving their latches.
}

TEST_F(MailboxTest, TheDaemonsOwnRecordsAndTheStop)
{
  start();
  DaemonMailbox *mbP = nullptr;
  ASSERT_EQ(DaemonMailbox::getFree(MBDaemonIO, &mbP), E_OK);
  EXPECT_EQ(mbP->allocType, MBDaemonIO);
  EXPECT_EQ(st()->freeList[MBDaemonIO].count, 511);
  mbP->dFree();
  EXPECT_EQ(st()->freeList[MBDaemonIO].count, 512);

  MailboxQueue q;
  ASSERT_EQ(DaemonMailbox::getNFree(MBDaemonDiskIO, 3, &q), E_OK);
  EXPECT_EQ(q.count, 3);
  int n = 0;
  for (auto *m = at<MailboxHeader>(q.head); m != nullptr; m = at<MailboxHeader>(m->next), n++)
  {
    if (m->next == 0)
    {
      EXPECT_EQ(synchForm(m), q.tail);
    }
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(st()->freeList[MBDaemonDiskIO].count, 1021);

  // Class 2 exhausted: a taker waits until a record comes back.
  std::vector<DaemonMailbox *> all;
  for (int i = 0; i < 8; i++)
  {
    ASSERT_EQ(DaemonMailbox::getFree(MBDaemonErrIO, &mbP), E_OK);
    all.push_back(mbP);
  }
  std::atomic<int> got{-1};
  Job &waiter = *new Job([&] {
    DaemonMailbox *m;
    got = DaemonMailbox::getFree(MBDaemonErrIO, &m);
  });
  waiter.start();
  ASSERT_TRUE(eventually([&] { return st()->allocFailures[MBDaemonErrIO] >= 1; }));
  EXPECT_EQ(got.load(), -1);
  all.back()->dFree();
  waiter.done.wait();
  EXPECT_EQ(got.load(), E_OK);

  // Another waits for n at once; the stop answers it 307.
  std::atomic<int> gotN{-1};
  Job &nWaiter = *new Job([&] {
    MailboxQueue mq;
    gotN = DaemonMailbox::getNFree(MBDaemonErrIO, 2, &mq);
  });
  nWaiter.start();
  ASSERT_TRUE(eventually([&] { return st()->allocFailures[MBDaemonErrIO] >= 2; }));
  Mailbox::terminateAll();
  nWaiter.done.wait();
  EXPECT_EQ(gotN.load(), E_DAEMON_DEATH);
  EXPECT_EQ(klog.terminated, 1);
  EXPECT_EQ(klog.ioEnabled, 0);
  EXPECT_EQ(st()->kernelMailboxesActive, 0);

  // After the stop everything answers 307 at once, and the idle workers
  // have ended their jobs.
  int freeBefore = st()->freeList[MBDaemonIO].count;
  EXPECT_EQ(DaemonMailbox::getFree(MBDaemonIO, &mbP), E_DAEMON_DEATH);
  EXPECT_EQ(mbP, nullptr);
  EXPECT_EQ(st()->freeList[MBDaemonIO].count, freeBefore);
  EXPECT_EQ(DaemonMailbox::getNFree(MBDaemonIO, 1, &q), E_DAEMON_DEATH);
  Mailbox *next = nullptr;
  EXPECT_EQ(Mailbox::getOneMailboxMessage(MBKernelWorker, nullptr, noDisposition, &next), E_DAEMON_DEATH);
  EXPECT_TRUE(eventually([] { return TH.currentPoolSizeP[ThPoolMBHandler] == 0; }));
  EXPECT_EQ(Mailbox::sendMsgReply(static_cast<Mailbox *>(at<MailboxHeader>(st()->freeList[MBKernelWorker].head))),
            E_DAEMON_DEATH);
}

TEST_F(MailboxTest, WaitForTerminationWaitsForTheIOsAndSaysSoEveryThirtySeconds)
{
  init();
  Mailbox::terminateAll();
  static int sleeps;
  sleeps = 0;
  Mailbox::stateP->nIOsInProgress[3] = 2;
  Mailbox::stateP->nIOsInProgress[32] = 1;
  auto saved = Mailbox::sleepSecP;
  Mailbox::sleepSecP = [](unsigned s) -> unsigned {
    sleeps += static_cast<int>(s);
    if (sleeps == 65)
    {
      Mailbox::stateP->nIOsInProgress[3] = 0;
      Mailbox::stateP->nIOsInProgress[32] = 0;
    }
    return 0;
  };
  testing::internal::CaptureStderr();
  Mailbox::waitForTermination();
  std::string err = testing::internal::GetCapturedStderr();
  Mailbox::sleepSecP = saved;
  EXPECT_EQ(sleeps, 65);
  size_t first = err.find("Waiting for resources to be reclaimed before exiting.\n");
  ASSERT_NE(first, std::string::npos) << err;
  size_t second = err.find("Waiting for resources to be reclaimed before exiting.\n", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(err.find("Waiting for resources", second + 1), std::string::npos);

  // No I/O: at once.
  sleeps = 0;
  Mailbox::sleepSecP = [](unsigned) -> unsigned { return ++sleeps; };
  Mailbox::waitForTermination();
  Mailbox::sleepSecP = saved;
  EXPECT_EQ(sleeps, 0);
}

TEST_F(MailboxDeathTest, BadRequestsAndCountsFailTheirChecks)
{
  EXPECT_DEATH(MailboxXPtr()->allocType++, "p != 0");
  EXPECT_DEATH(
    {
      init();
      Mailbox::stateP->nIOsInProgress[0] = -1;
      Mailbox::waitForTermination();
    },
    "nIOs > 0");
}

// A malformed record of the module (a type out of range or without a
// handler, a record that names another class than the queue it came
// through) is refused with 22 when its sender waits, freed when nobody
// does, counted in mbBadRecords; the workers go on serving.
TEST_F(MailboxTest, MalformedRecordsAreRefusedCountedAndTheWorkersGoOn)
{
  start();
  uint32_t unregistered = 0;
  while (unregistered < N_MAILBOX_MSG_TYPES && Mailbox::handlerP[unregistered].rtnP != nullptr)
    unregistered++;
  ASSERT_LT(unregistered, static_cast<uint32_t>(N_MAILBOX_MSG_TYPES));
  uint32_t before = mbBadRecords;
  int freeBefore = st()->freeList[MBKernelWorker].count;
  struct Case
  {
    uint32_t msgType;
    int32_t allocType;
  } cases[] = {{127, MBKernelWorker}, {0xFFFFFFFFu, MBKernelWorker}, {unregistered, MBKernelWorker},
               {kTestType, MBKernelSync}};
  int n = 0;
  for (const Case &c : cases)
  {
    // Waited for: the wait ends with 22, nothing answered in the record.
    KernelMailbox *mbP = kGetFree(MBKernelWorker, kTestType);
    ASSERT_NE(mbP, nullptr);
    auto *w = reinterpret_cast<int32_t *>(mbP->parms());
    w[0] = 5;
    w[1] = -1;
    mbP->msgType = c.msgType;
    ThMutex &q = st()->queueMutex[MBKernelWorker];
    q.acquire();
    kQueueLocked(mbP);
    mbP->allocType = c.allocType;  // after queueing to class 4
    mbP->nextWaitingP = st()->awaitingReply[MBKernelWorker];
    mbP->prevWaitingP = 0;
    if (mbP->nextWaitingP != 0)
      at<MailboxHeader>(mbP->nextWaitingP)->prevWaitingP = synchForm(mbP);
    st()->awaitingReply[MBKernelWorker] = synchForm(mbP);
    mbP->replyPending = 1;
    Errno err = E_OK;
    while (mbP->replyPending && err == E_OK)
      err = mbP->mbReplyCond.wait(0, "test: waiting for mailbox reply");
    q.release();
    EXPECT_EQ(err, E_INVAL) << c.msgType;
    EXPECT_EQ(mbP->replyPending, 0);
    EXPECT_EQ(w[1], -1);
    EXPECT_EQ(st()->awaitingReply[MBKernelWorker], 0u);
    mbP->allocType = MBKernelWorker;
    kFree(mbP);
    EXPECT_EQ(mbBadRecords - before, static_cast<uint32_t>(++n));

    // Not waited for: the record goes back to the free list of class 4.
    mbP = kGetFree(MBKernelWorker, kTestType);
    ASSERT_NE(mbP, nullptr);
    mbP->msgType = c.msgType;
    q.acquire();
    kQueueLocked(mbP);
    mbP->allocType = c.allocType;
    q.release();
    ASSERT_TRUE(eventually([&] { return mbBadRecords - before == static_cast<uint32_t>(n + 1); }));
    n++;
    ASSERT_TRUE(eventually([&] {
      st()->freeListMutex[MBKernelWorker].acquire();
      int count = st()->freeList[MBKernelWorker].count;
      st()->freeListMutex[MBKernelWorker].release();
      return count == freeBefore;
    })) << c.msgType;
    EXPECT_EQ(mbP->allocType, MBKernelWorker);
  }
  // The workers still answer.
  EXPECT_EQ(roundTrip(MBKernelWorker, kTestType, 41), 42);
}

using HandleMBMallocTest = MailboxTest;

// Message 108: the pool the duration names grows as the allocation needs,
// and the block goes back at once.
TEST_F(HandleMBMallocTest, GrowsThePoolTheDurationNamesAndAnswers)
{
  alignas(16) unsigned char rec[56] = {};
  auto *mbP = reinterpret_cast<MailboxHeader *>(rec);
  auto *p = reinterpret_cast<MBMallocParms *>(rec + MB_PARMS_OFFSET);
  struct
  {
    int32_t duration;
    MemoryPool &pool;
    bool grows;
  } cases[] = {{mdTemp, fs.ephemeral(), true}, {mdPermanent, fs.unpinned(), true},
               {mdShort, fs.unpinned(), false}};  // the block just freed serves
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.duration);
    int committed = c.pool.bytesCommitted, inUse = c.pool.bytesInUse;
    *p = MBMallocParms{2000000, c.duration, -1};
    HandleMBMalloc(mbP);
    EXPECT_EQ(p->reply, E_OK);
    if (c.grows)
    {
      EXPECT_GT(c.pool.bytesCommitted, committed + 2000000);
      inUse += 32;  // the new region's sentinels
    }
    else
      EXPECT_EQ(c.pool.bytesCommitted, committed);
    EXPECT_EQ(c.pool.bytesInUse, inUse);
  }

  // No region to be had: 12.  A size or duration no pool takes: 22.
  fs.refuseChunks = true;
  const int committed = fs.unpinned().bytesCommitted, inUse = fs.unpinned().bytesInUse;
  *p = MBMallocParms{4000000, mdLong, -1};
  HandleMBMalloc(mbP);
  EXPECT_EQ(p->reply, E_NOMEM);
  EXPECT_EQ(fs.unpinned().bytesCommitted, committed) << "the pool as it was";
  EXPECT_EQ(fs.unpinned().bytesInUse, inUse);
  for (MBMallocParms bad : {MBMallocParms{-1, mdLong, -1}, MBMallocParms{64, 4, -1}, MBMallocParms{64, -1, -1}})
  {
    *p = bad;
    HandleMBMalloc(mbP);
    EXPECT_EQ(p->reply, E_INVAL);
  }
}

// ---- The kernel requests of the file layer: their records, registrations
// and the frame's first steps

ThreadName threadNamed(const char *text)
{
  for (const mbtables::ThreadNameRow &r : mbtables::threadNameRows)
    if (strcmp(r.text, text) == 0)
      return r.number;
  return -1;
}

class KernelRecordsTest : public MailboxTest
{
 protected:
  // A record as the module fills it, every word preset to -1, the request
  // fields zero.
  template <class T>
  T *record(uint32_t msgType)
  {
    memset(buf, 0, sizeof buf);
    auto *p = reinterpret_cast<T *>(buf);
    p->hdr.msgType = msgType;
    p->hdr.allocType = MBKernelWorker;
    return p;
  }
  void run(uint32_t msgType)
  {
    Mailbox::handlerP[msgType].rtnP(reinterpret_cast<MailboxHeader *>(buf));
  }
  alignas(16) char buf[1600];
};

TEST_F(KernelRecordsTest, EveryRowRegistersItsRecordClassThreadAndDisposition)
{
  init();
  struct Row
  {
    uint32_t code;
    int cls;
    int size;  // the record's own size
    const char *thread;
    MailboxMsgDisposition disposition;
  };
  const Row rows[] = {
    {8, 4, sizeof(MBGetInodeBlockParms), "GetInodeBlockThread", sendReply},
    {9, 4, sizeof(MBFreeInodeBlockParms), "FreeInodeBlockThread", sendReply},
    {1, 4, sizeof(MBOpenFileParms), "Open handler", sendReply},
    {104, 4, sizeof(MBInodeDeleteParms), "InodeDeleteThread", sendReply},
    {105, 4, sizeof(MBInodeDeleteParms), "InodeDeleteThread", freeMailbox},
    {2, 4, sizeof(MBCloseFileParms), "Close handler", sendReply},
    {3, 4, sizeof(MBCreateFileParms), "Create handler", sendReply},
    {11, 4, sizeof(MBCreateMixParms), "Create Mix handler", sendReply},
    {12, 4, sizeof(MBNoOpParms), "Test thread", sendReply},
    {29, 4, sizeof(MBLinkFileParms), "Link handler", sendReply},
    {30, 4, sizeof(MBMkdirParms), "Mkdir handler", sendReply},
    {31, 4, sizeof(MBRmdirParms), "Rmdir handler", sendReply},
    {32, 4, sizeof(MBRenameParms), "Rename handler", sendReply},
    {33, 4, sizeof(MBRemoveFileParms), "Remove handler", sendReply},
    {4, 4, sizeof(MBFClearFileParms), "Fclear handler", sendReply},
    {43, 4, sizeof(MBFPreAllocParms), "FpreAlloc handler", sendReply},
    {5, 4, sizeof(MBFSyncFileParms), "Fsync handler", sendReply},
    {6, 4, sizeof(MBFTruncFileParms), "Ftrunc handler", sendReply},
    {34, 4, sizeof(MBSymlinkParms), "Symlink handler", sendReply},
    {13, 4, sizeof(MBSetBuffgFileParms), "Set buffering handler", sendReply},
    {17, 4, sizeof(MBSetQXfattrFileParms), "Set replication handler", sendReply},
    {45, 4, sizeof(MBChownParms), "chown handler", sendReply},
    {23, 6, sizeof(MBSyncParms), "Sync handler", freeMailbox},
    {102, 4, sizeof(MBSyncOneParms), "Sync handler", sendReply},
    {14, 4, sizeof(MBMountParms), "Mount handler", sendReply},
    {22, 4, sizeof(MBUnmountParms), "Unmount handler", sendReply},
    {44, 4, sizeof(MBByteRangeParms), "Byte range lock handler", sendReply},
    {124, 4, sizeof(MBByteRangeParms), "Byte range lock handler", freeMailbox},
    {38, 4, sizeof(MBAcquireBRTParms), "BRT handler", sendReply},
    {86, 4, sizeof(MBReleaseBRTParms), "BRT handler release", sendReply},
    {41, 4, sizeof(MBExpandLastBlockParms), "Expand last block handler", sendReply},
    {37, 4, 56, "fcntl remote retry send", sendReply},
    {7, 4, sizeof(MBNullParms), "Null handler", sendReply},
    {39, 4, sizeof(MBPutACLParms), "Put ACL handler", sendReply},
    {42, 4, sizeof(MBUpdateMtimeParms), "update Mtime", sendReply},
    {52, 4, sizeof(MBSetXAttrParms), "SetXAttr handler", sendReply},
    {96, 4, sizeof(MBIsFileMappedParms), "IsFileMapped handler", sendReply},
    {98, 5, sizeof(MBDaemonToDieParms), "Tell Daemon To Die", sendReply},
    {99, 4, sizeof(MBReduceStorageUseParms), "ReduceStorageUseHandlerThread", sendReply},
    {40, 4, sizeof(MBDioParms), "Direct I/O handler", sendReply},
    {36, 4, sizeof(MBTossBuffersParms), "Toss buffers handler", sendReply},
    {107, 4, sizeof(MBGetSnapDirMinSnapIdParms), "qxlssnapshot handler", sendReply},
    {108, 4, sizeof(MailboxHeader) + sizeof(MBMallocParms), "Daemon UMALLOC handler", sendReply},
    {103, 4, sizeof(MBCopyDataOnWriteParms), "Snapshot CopyOnWrite handler", sendReply},
    {110, 4, sizeof(MBIReadXParms), "Create Mix handler", sendReply},
    {121, 4, sizeof(MBRetrieveDiskAddrParms), "Retrieve DiskAddr Thread", sendReply},
    {122, 4, sizeof(MBRemapCredentialsParms), "UID Remapping worker", sendReply},
    {123, 4, sizeof(MBRemapStatIDPairParms), "UID Remapping worker", sendReply},
    {109, 4, 84, "Find Fileset Worker Thread", sendReply},
    {126, 4, 208, "Quotactl Thread", sendReply},
  };
  static_assert(sizeof(rows) / sizeof(rows[0]) == 50);
  int largest[MB_NCLASSES] = {};
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.code);
    const MailboxHandlerEntry &h = Mailbox::handlerP[r.code];
    EXPECT_NE(h.rtnP, nullptr);
    ASSERT_NE(threadNamed(r.thread), -1) << r.thread;
    EXPECT_EQ(h.threadName, threadNamed(r.thread)) << r.thread;
    EXPECT_EQ(h.disposition, r.disposition);
    largest[r.cls] = std::max(largest[r.cls], r.size);
  }
  // The records fix the sizes of their classes (class 4 also serves
  // larger records of other subsystems).
  EXPECT_EQ(largest[MBKernelWorker], 776);
  EXPECT_EQ(largest[MBKernelDaemonToDie], 1600);
  EXPECT_EQ(largest[MBKernelSync], 52);
  EXPECT_GE(st()->mailboxMaxSize[MBKernelWorker], 776);
  EXPECT_EQ(st()->mailboxMaxSize[MBKernelDaemonToDie], 1600);
  EXPECT_GE(st()->mailboxMaxSize[MBKernelSync], 52);
  // Two codes share one handler each; both inode-delete rows and both
  // byte-range rows differ only by their disposition.
  EXPECT_EQ(Mailbox::handlerP[104].rtnP, Mailbox::handlerP[105].rtnP);
  EXPECT_EQ(Mailbox::handlerP[44].rtnP, Mailbox::handlerP[124].rtnP);
}

TEST_F(KernelRecordsTest, ARegistrationOfCodeOneWithAnotherHandlerStopsTheDaemon)
{
  EXPECT_DEATH(
    {
      ASSERT_EQ(Mailbox::initializePhase1(), E_OK);
      registerStartupMailboxHandlers();
      Mailbox::registerHandler(1, MBKernelWorker, testHandler, sizeof(MBOpenFileParms), threadNamed("Open handler"),
                               sendReply);
    },
    "hP->rtnP == rtnP");
}

// While the daemon does not serve requests, every handler that checks
// answers 52 in its own result word and reaches no operation; the null
// request and the service requests answer as always.
TEST_F(KernelRecordsTest, BeforeTheDaemonIsActiveFileRequestsAnswerStale)
{
  init();
  struct Case
  {
    uint32_t code;
    size_t resultAt;
    int32_t inactive;  // the answer while inactive; -1: left as preset
    int32_t active;    // the answer once active; -1: left as preset
  };
  const Case cases[] = {
    {1, offsetof(MBOpenFileParms, result), 52, -1},
    {104, offsetof(MBInodeDeleteParms, result), 52, -1},
    {3, offsetof(MBCreateFileParms, result), 52, -1},
    {31, offsetof(MBRmdirParms, result), 52, -1},
    {32, offsetof(MBRenameParms, result), 52, -1},
    {5, offsetof(MBFSyncFileParms, result), 52, -1},
    {44, offsetof(MBByteRangeParms, result2), 52, -1},
    {44, offsetof(MBByteRangeParms, result), -1, -1},
    {122, offsetof(MBRemapCredentialsParms, reply), 52, -1},
    {7, offsetof(MBNullParms, result), 0, 0},
    {12, offsetof(MBNoOpParms, result), 52, 0},
    {99, offsetof(MBReduceStorageUseParms, result), 0, 0},
    {8, offsetof(MBGetInodeBlockParms, result), -1, -1},
  };
  for (int active : {0, 1})
  {
    shSeg()->daemonActive = active;
    for (const Case &c : cases)
    {
      SCOPED_TRACE(testing::Message() << "code " << c.code << " at " << c.resultAt << " active " << active);
      memset(buf, 0xFF, sizeof buf);
      auto *h = reinterpret_cast<MailboxHeader *>(buf);
      h->msgType = c.code;
      h->allocType = MBKernelWorker;
      memset(buf + MB_PARMS_OFFSET, 0, 4);  // the leading pointer: none
      uint32_t notSupported = mbNotSupportedCount(c.code);
      run(c.code);
      int32_t answer;
      memcpy(&answer, buf + c.resultAt, 4);
      EXPECT_EQ(answer, active ? c.active : c.inactive);
      // Stale answers reach no operation.
      if (!active && c.inactive == 52)
      {
        EXPECT_EQ(mbNotSupportedCount(c.code), notSupported);
      }
    }
  }
}

TEST_F(KernelRecordsTest, InodeDeleteIsAnsweredOnlyAsCode104)
{
  start();
  int nFree = st()->freeList[MBKernelWorker].count;
  KernelMailbox *m104 = kGetFree(MBKernelWorker, 104);
  auto *p104 = reinterpret_cast<MBInodeDeleteParms *>(m104);
  p104->sgP = nullptr;
  p104->result = 0;
  EXPECT_EQ(kSendWithReply(m104), E_OK);
  EXPECT_EQ(p104->result, 52);
  kFree(m104);

  KernelMailbox *m105 = kGetFree(MBKernelWorker, 105);
  reinterpret_cast<MBInodeDeleteParms *>(m105)->sgP = nullptr;
  kSend(m105);
  EXPECT_TRUE(eventually([&] { return st()->freeList[MBKernelWorker].count == nFree; }));
  EXPECT_EQ(m105->replyPending, 0);
}

TEST_F(KernelRecordsTest, APointerOutsideTheSegmentStopsTheDaemon)
{
  init();
  auto *p = record<MBOpenFileParms>(1);
  memset(&p->sgP, 0, 4);
  buf[offsetof(MBOpenFileParms, sgP) + 1] = 0x10;  // 0x00001000
  EXPECT_DEATH(run(1), "\\(p >= \\(void \\*\\)0xC0000000\\) \\|\\| \\(p == 0\\)");
}

TEST_F(KernelRecordsTest, TheKernelsRequestToDieEndsTheDaemonWithItsDetail)
{
  init();
  auto *p = record<MBDaemonToDieParms>(98);
  p->threadId = 4711;
  strcpy(p->file, "kx.c");
  p->line = 12;
  p->retCode = 5;
  p->reasonCode = 6;
  strcpy(p->data, "some data");
  strcpy(p->expression, "x > 0");
  EXPECT_DEATH(run(98),
               "kernel requested to die.*threadId 4711 Failure at line 12 in file kx.c rc 5 reason 6 data some data\n"
               "\\(x > 0\\)");
  // A text without its NUL is cut inside its field.
  memset(p->expression, 'x', sizeof p->expression);
  EXPECT_DEATH(run(98), "kernel requested to die.*xxxx");
}

TEST_F(KernelRecordsTest, QuotaFlagsComeFromTheCallersIds)
{
  struct Case
  {
    uint32_t uid, gid, flags;
  } cases[] = {{0, 5, 1}, {5, 0, 2}, {0, 0, 3}, {7, 7, 0}};
  for (const Case &c : cases)
  {
    ext_cred_t cred{};
    cred.uid = c.uid;
    cred.gid = c.gid;
    EXPECT_EQ(quotaFlagsOfCred(&cred), c.flags) << c.uid << " " << c.gid;
  }
  char name[MB_NAME_BYTES];
  memset(name, 'a', sizeof name);
  EXPECT_FALSE(mbNameTerminated(name, MB_NAME_BYTES));
  name[255] = '\0';
  EXPECT_TRUE(mbNameTerminated(name, MB_NAME_BYTES));
}

}  // namespace

namespace {

// The SAN requests' frame: 52 while the daemon does not serve; "not
// supported" while the service has set no operation; the credentials and
// the buffer taken into the daemon's mapping, a word outside the segment
// refused with 22, and the caller's quota exemption set around the
// operation and put back.
class SanFrameTest : public KernelRecordsTest
{
 protected:
  // The fake segment keeps plain addresses; the frame checks words
  // against the daemon's window, which is laid over it here.
  void SetUp() override
  {
    KernelRecordsTest::SetUp();
    savedBase = SharedSegmentSwizzledBase;
    savedMax = SharedSegmentSwizzledMax;
    SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
    SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kBase) + (256u << 20) - 1;
  }
  void TearDown() override
  {
    SharedSegmentSwizzledBase = savedBase;
    SharedSegmentSwizzledMax = savedMax;
    for (SanRequestOp &op : sanRequestOps)
      op = nullptr;
    shSeg()->daemonServing = 0;
    KernelRecordsTest::TearDown();
  }
  uint32_t savedBase = 0, savedMax = 0;
  static inline SanFrameArgs seen;
  static inline uint32_t seenQuota;
  static Errno recordingOp(MailboxHeader *, const SanFrameArgs &args)
  {
    seen = args;
    seenQuota = currentQuotaFlags();
    return 238;
  }
};

TEST_F(SanFrameTest, RequestsRunTheirFrame)
{
  init();
  Errno err = E_OK;
  char *segRec = static_cast<char *>(fs.ephemeral().shAlloc(512, mdTemp, muGeneral, &err, "santest"));
  ASSERT_NE(segRec, nullptr);
  for (uint32_t type = MB_SAN_GETCOOKIES; type <= MB_SAN_UNLOCKMAP; type++)
  {
    SCOPED_TRACE(type);
    memset(segRec, 0, 512);
    auto *hdrP = reinterpret_cast<MailboxHeader *>(segRec);
    hdrP->msgType = type;
    int32_t *resultP = sanResultField(hdrP);
    ASSERT_NE(resultP, nullptr);
    *resultP = -1;
    shSeg()->daemonServing = 0;
    Mailbox::handlerP[type].rtnP(hdrP);
    EXPECT_EQ(*resultP, 52);
    *resultP = -1;
    shSeg()->daemonServing = 1;
    const uint32_t before = mbNotSupportedCount(type);
    Mailbox::handlerP[type].rtnP(hdrP);
    const bool hasCred = type == MB_SAN_GETLOCKEDMAP || type == MB_SAN_SETFILESIZES || type == MB_SAN_UNLOCKMAP;
    // Without credentials the map, size and unlock requests are refused
    // before anything else.
    EXPECT_EQ(*resultP, hasCred ? 22 : -1);
    EXPECT_EQ(mbNotSupportedCount(type), before + (hasCred ? 0u : 1u));
    sanRequestOps[type - MB_SAN_GETCOOKIES] = recordingOp;
    ext_cred_t *credP = nullptr;
    if (type == MB_SAN_GETLOCKEDMAP)
      credP = &reinterpret_cast<MBSanGetLockedMapParm *>(segRec)->credArea;
    else if (type == MB_SAN_SETFILESIZES)
      credP = &reinterpret_cast<MBSanSetFileSizesParm *>(segRec)->credArea;
    else if (type == MB_SAN_UNLOCKMAP)
      credP = &reinterpret_cast<MBSanUnlockMapParm *>(segRec)->credArea;
    if (credP != nullptr)
    {
      credP->uid = 0;
      credP->gid = 5;
      KPtr<ext_cred_t> *wordP = reinterpret_cast<KPtr<ext_cred_t> *>(segRec + 216);
      *wordP = credP;
    }
    if (type == MB_SAN_GETVOLBYCOOKIE)
    {
      auto *p = reinterpret_cast<MBSanGetVolByCookieParm *>(segRec);
      KPtr<char> b;
      b = segRec + 256;
      p->bufP = b.kernelForm();
      p->bufLen = 200;
    }
    setQuotaFlags(0);
    seen = SanFrameArgs{};
    Mailbox::handlerP[type].rtnP(hdrP);
    EXPECT_EQ(*resultP, 238);
    EXPECT_EQ(seen.credP, credP);
    EXPECT_EQ(seenQuota, credP != nullptr ? 1u : 0u);
    EXPECT_EQ(currentQuotaFlags(), 0u);
    EXPECT_EQ(seen.bufP, type == MB_SAN_GETVOLBYCOOKIE ? segRec + 256 : nullptr);
    // A word that names no memory of the segment is refused, the
    // operation not run.
    if (type == MB_SAN_GETVOLBYCOOKIE)
    {
      auto *p = reinterpret_cast<MBSanGetVolByCookieParm *>(segRec);
      p->bufP = 0x1000;
      *resultP = -1;
      Mailbox::handlerP[type].rtnP(hdrP);
      EXPECT_EQ(*resultP, 22);
      KPtr<char> b;
      b = segRec + 256;
      p->bufP = b.kernelForm();
      p->bufLen = 0x7FFFFFFF;
      Mailbox::handlerP[type].rtnP(hdrP);
      EXPECT_EQ(*resultP, 22);
    }
    if (credP != nullptr)
    {
      *reinterpret_cast<uint32_t *>(segRec + 216) = 0x2000;
      *resultP = -1;
      Mailbox::handlerP[type].rtnP(hdrP);
      EXPECT_EQ(*resultP, 22);
    }
  }
  fs.ephemeral().shFree(segRec, muGeneral);
}

}  // namespace
