// The main-process message queue and the clean-up, on daemon threads, over
// an in-memory queue and a recording stand-in for the module.  The root
// record is plain memory: nothing here needs the segment's window.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdRecords.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kxWindow.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tasking/tests/fakeMsgQueue.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "tests/support/ThreadState.h"

namespace {

// A generation whose top bit is set, as a daemon with a process id above
// 32767 has: the queue's message type must still be positive.
const uint32_t kGeneration = 0x9ABC1234u;
const int kQueueId = 7;
const int kReplyQueue = 9;

// A command request: the header, the reply queue, the tool's socket
// address and process id, and the routing word.
struct Request
{
  char bytes[MSG_MAX_LEN + 8] = {};
  MessageHeader *hdr() { return reinterpret_cast<MessageHeader *>(bytes); }
  Request(uint8_t kind, uint32_t generation, int32_t replyQueue = kReplyQueue)
  {
    hdr()->kind = kind;
    // Code 0 has no handler: the dispatcher answers it here with 22.
    hdr()->code = 0;
    hdr()->senderPid = 0x4321;
    hdr()->generation = generation;
    memcpy(bytes + 8, &replyQueue, 4);
    int32_t toolPid = 777;
    memcpy(bytes + 28, &toolPid, 4);
    strcpy(bytes + 32, "fs1");
  }
  void toolAt(const sockaddr_in &addr) { memcpy(bytes + 12, &addr, sizeof addr); }
};

// The next control record on a connection; kind 255 when none comes.
CmdControlRecord readRecord(int c)
{
  CmdControlRecord r = {};
  r.kind = 255;
  if (recv(c, &r, sizeof r, MSG_WAITALL) != static_cast<ssize_t>(sizeof r))
    r.kind = 255;
  return r;
}

// The tool's answer to kind 8: argument count, strings and the pid.
void sendArgs(int c, int32_t pid, const std::string &args, int argc)
{
  CmdArgsHead h;
  h.code.set(5);
  h.argc.set(argc);
  h.length.set(static_cast<uint32_t>(args.size()));
  h.pid.set(pid);
  ASSERT_EQ(send(c, &h, sizeof h, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof h));
  ASSERT_EQ(send(c, args.data(), args.size(), MSG_NOSIGNAL), static_cast<ssize_t>(args.size()));
}

class MsgQueueTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    useFakeQueuesAndCleanup();
    fakeTransport.reset();
    registerCommandMsgHandlers();
    savedStats = ThreadStats::statsP;
    segP = static_cast<SharedSeg *>(calloc(1, sizeof(SharedSeg)));
    SharedSegmentBase = reinterpret_cast<char *>(segP);
    SharedSegmentValid = 1;
    segP->magic = SHSEG_MAGIC;
    segP->version = SHSEG_VERSION;
    segP->daemonGeneration = kGeneration;
    segP->daemonPid = getpid();
    segP->daemonPgid = getpgrp();
    segP->processToEnd = -1;
    segP->acceptingNewSessions = 1;
    strcpy(segP->programName, "brixd");
    ASSERT_EQ(CreateMsgQueue(), 0);
    ASSERT_EQ(segP->msgQueueId, kQueueId);
    fakeQueues.queues[kReplyQueue];
    installWakeupHandler();
  }
  void TearDown() override
  {
    kxCloseKova();
    fakeTransport.reset();
    SharedSegmentBase = nullptr;
    SharedSegmentValid = 0;
    free(segP);
    TraceFlagsP = PrivateTraceFlagsArray;
    ThreadStats::statsP = savedStats;
    // PutThreadsToSleep blocked it in this thread.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    for (int *flag : {&DaemonShuttingDown, &DaemonPrecleaning, &HaveEnteredShutdownHandler,
                      &ShutdownOrderedByMaster, &ShutdownOrderedByNonMaster})
      *flag = 0;
  }

  std::deque<FakeMsgQueues::Msg> &queue(int id) { return fakeQueues.queues[id]; }

  // The module's commands as events ("kx N" and the first argument of the
  // ones that take one), beside the stand-ins' events, in one order.
  void recordCommands(std::vector<int> mapCounts)
  {
    ASSERT_GE(kxOpenKova(), 0);
    fakeTransport.handler = [mapCounts](const FakeCall &c) mutable {
      int32_t a0 = static_cast<int32_t>(c.block ? c.w[0] : c.arg);
      std::string e = "kx " + std::to_string(c.cmd);
      if (c.cmd == 1 || c.cmd == 3 || c.cmd == 13 || c.cmd == 15 || c.cmd == 32 || c.cmd == 62)
        e += " " + std::to_string(a0);
      int answer = 0;
      if (c.cmd == 35 && !mapCounts.empty())
      {
        answer = mapCounts.front();
        mapCounts.erase(mapCounts.begin());
      }
      // Only the commands of the clean-up; other threads' calls are not
      // part of its order.
      for (unsigned cmd : {1u, 3u, 13u, 14u, 15u, 31u, 32u, 35u, 48u, 60u, 62u, 73u, 109u, 116u})
        if (c.cmd == cmd)
          fakeQueues.events.push_back(e);
      return answer;
    };
  }

  SharedSeg *segP = nullptr;
  uint64_t *savedStats = nullptr;
};

// ---- Creation

TEST_F(MsgQueueTest, AQueueUnderTheKeyIsOpenedAgainOnlyWhenAnEarlierDaemonLeftIt)
{
  uid_t me = geteuid();
  const struct
  {
    const char *what;
    uid_t owner, creator;
    unsigned short mode;
    bool replaced;
  } cases[] = {
    {"an earlier daemon's", me, me, 0200, false},
    {"another user's", me + 1000, me + 1000, 0200, true},
    {"given to this user by another", me, me + 1000, 0200, true},
    {"writable by others", me, me, 0622, true},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    fakeQueues.gets.clear();
    fakeQueues.removed.clear();
    fakeQueues.ownerUid = c.owner;
    fakeQueues.creatorUid = c.creator;
    fakeQueues.mode = c.mode;
    queue(kQueueId).push_back({MSG_TYPE_TAG | 2, "left"});
    EXPECT_EQ(CreateMsgQueue(), 0);
    EXPECT_EQ(segP->msgQueueId, kQueueId);
    if (!c.replaced)
    {
      EXPECT_EQ(fakeQueues.gets.size(), 1u);
      EXPECT_TRUE(fakeQueues.removed.empty());
      EXPECT_EQ(queue(kQueueId).size(), 1u);
      queue(kQueueId).clear();
      continue;
    }
    EXPECT_EQ(fakeQueues.removed, std::vector<int>{kQueueId});
    ASSERT_EQ(fakeQueues.gets.size(), 2u);
    EXPECT_EQ(fakeQueues.gets[1].second, IPC_CREAT | IPC_EXCL | 0200);
    EXPECT_TRUE(queue(kQueueId).empty());
  }
}

TEST_F(MsgQueueTest, AQueueThatCannotBeMadeEndsTheStartWith106)
{
  fakeQueues.getErrno = ENOSPC;
  EXPECT_EXIT(CreateMsgQueue(), ::testing::ExitedWithCode(106),
              "Could not create message queue for main process: No space left on device");
}

// ---- Sending and receiving

TEST_F(MsgQueueTest, SendMessageStampsTheMessageAndKeepsItsLayoutOnTheQueue)
{
  Request r(MSG_KIND_COMMAND, 0);
  ASSERT_EQ(SendMessage(r.hdr(), 40), 0);
  EXPECT_EQ(r.hdr()->senderPid, static_cast<uint16_t>(getpid()));
  EXPECT_EQ(r.hdr()->generation, kGeneration);

  ASSERT_EQ(queue(kQueueId).size(), 1u);
  const FakeMsgQueues::Msg &m = queue(kQueueId).front();
  // The first word is the message type, positive; the text is the rest of
  // the message, the generation first.
  uint32_t first = 3u | (0u << 8) | (static_cast<uint32_t>(getpid() & 0xFFFF) << 16);
  EXPECT_GT(m.type, 0);
  EXPECT_EQ(static_cast<uint32_t>(m.type), first);
  ASSERT_EQ(m.text.size(), 36u);
  EXPECT_EQ(m.text, std::string(r.bytes + 4, 36));
}

TEST_F(MsgQueueTest, SendMessageWithoutAQueueAnswers2)
{
  segP->msgQueueId = -1;
  MessageHeader m = {MSG_KIND_SHUTDOWN, 0, 0, 0};
  EXPECT_EQ(SendMessage(&m, 8), 2);
}

TEST_F(MsgQueueTest, SendMessageLengthsOutsideEightTo264AreAssertions)
{
  for (int length : {7, 265, 0, -1})
  {
    SCOPED_TRACE(length);
    Request r(MSG_KIND_COMMAND, 0);
    EXPECT_DEATH(SendMessage(r.hdr(), length), quoted("msgLen-sizeof(MessageHeader) <= 256"));
  }
}

TEST_F(MsgQueueTest, GetMessageReturnsWhatWasSentWithItsLength)
{
  for (int length : {8, 36, 264})
  {
    SCOPED_TRACE(length);
    Request r(MSG_KIND_COMMAND, 0);
    memset(r.bytes + 36, 'y', sizeof r.bytes - 36);
    ASSERT_EQ(SendMessage(r.hdr(), length), 0);
    char buf[MSG_MAX_LEN] = {};
    int got = 0;
    ASSERT_EQ(GetMessage(reinterpret_cast<MessageHeader *>(buf), sizeof buf, 0, &got), E_OK);
    EXPECT_EQ(got, length);
    EXPECT_EQ(memcmp(buf, r.bytes, length), 0);
  }
}

TEST_F(MsgQueueTest, GetMessageDropsAMessageLongerThanItsBuffer)
{
  // 262 bytes of text: a 266-byte message, which no sender may make.
  queue(kQueueId).push_back({MSG_TYPE_TAG | 3, std::string(262, 'z')});
  Request r(MSG_KIND_SHUTDOWN, 0);
  ASSERT_EQ(SendMessage(r.hdr(), 8), 0);
  char buf[MSG_MAX_LEN] = {};
  int got = -1;
  ASSERT_EQ(GetMessage(reinterpret_cast<MessageHeader *>(buf), sizeof buf, 0, &got), E_OK);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(reinterpret_cast<MessageHeader *>(buf)->kind, MSG_KIND_SHUTDOWN);

  // Nothing but an oversized message: dropped, then the queue is empty.
  queue(kQueueId).push_back({MSG_TYPE_TAG | 3, std::string(300, 'z')});
  EXPECT_NE(GetMessage(reinterpret_cast<MessageHeader *>(buf), sizeof buf, 0, &got), E_OK);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(queue(kQueueId).empty());
}

TEST_F(MsgQueueTest, OnlyTheDaemonsProcessGroupReadsTheQueue)
{
  segP->daemonPgid = getpgrp() + 1;
  char buf[MSG_MAX_LEN];
  int got;
  EXPECT_DEATH((void)GetMessage(reinterpret_cast<MessageHeader *>(buf), sizeof buf, 0, &got),
               quoted("getpgrp() == (*(SharedSeg*)(UIntPtr(SharedSegmentBase))).processP.pgid"));
}

// ---- Handling

TEST_F(MsgQueueTest, MessagesThatAreNotActedOn)
{
  const struct
  {
    const char *what;
    uint8_t kind;
    uint32_t generation;
    int length;
    int noCortn;  // CmdNoCortn calls expected
  } cases[] = {
    {"command of an earlier daemon", MSG_KIND_COMMAND, kGeneration ^ 1, 36, 1},
    {"shut-down of an earlier daemon", MSG_KIND_SHUTDOWN, kGeneration ^ 1, 8, 0},
    {"kind 7", 7, kGeneration, 36, 0},
    {"shorter than the header", MSG_KIND_COMMAND, kGeneration, 7, 0},
    {"longer than 264", MSG_KIND_COMMAND, kGeneration, 265, 0},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    int ran = relayedCommands;
    queue(kReplyQueue).clear();
    Request r(c.kind, c.generation);
    HandleMessage(r.hdr(), c.length);
    EXPECT_EQ(relayedCommands, ran);
    EXPECT_FALSE(daemonShuttingDown());
    if (c.noCortn == 0)
    {
      EXPECT_TRUE(queue(kReplyQueue).empty());
      continue;
    }
    // The tool hears at once that no command runs: status 12.
    ASSERT_EQ(queue(kReplyQueue).size(), 1u);
    const FakeMsgQueues::Msg &m = queue(kReplyQueue).front();
    int32_t w[4];
    ASSERT_EQ(m.text.size(), sizeof w);
    memcpy(w, m.text.data(), sizeof w);
    EXPECT_EQ(static_cast<uint32_t>(m.type), 3u | (0u << 8) | (0x4321u << 16));
    EXPECT_EQ(w[0], -1);
    EXPECT_EQ(w[1], 12);
    EXPECT_EQ(w[2], 777);
  }
}

// The command thread acknowledges on the reply queue, connects back with
// the hello, asks for the arguments and ends with the final status, which
// it writes before it closes.
TEST_F(MsgQueueTest, ACommandOfThisDaemonRunsOnAThreadOfItsOwn)
{
  struct Case
  {
    const char *what;
    int32_t answerPid;
    Errno status;
  } cases[] = {
    {"no handler", 777, E_INVAL},
    {"arguments answered for another process", 778, E_CONNRESET},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    queue(kReplyQueue).clear();
    CmdToolListener tool;
    Request r(MSG_KIND_COMMAND, kGeneration);
    r.toolAt(tool.addr);
    HandleMessage(r.hdr(), 36);
    int conn = tool.accept();
    ASSERT_GE(conn, 0);
    unsigned char hello[16];
    ASSERT_EQ(recv(conn, hello, sizeof hello, MSG_WAITALL), 16);
    const unsigned char want[16] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x09};
    EXPECT_EQ(memcmp(hello, want, 16), 0);
    CmdControlRecord ask = readRecord(conn);
    EXPECT_EQ(ask.kind, CMD_GETPARAMS);
    EXPECT_EQ(ask.wordB.get(), 777u);
    sendArgs(conn, c.answerPid, std::string("qxlsfs\0fs1\0", 11), 2);
    CmdControlRecord status = readRecord(conn);
    EXPECT_EQ(status.kind, CMD_STATUS);
    EXPECT_EQ(static_cast<Errno>(status.wordA.get()), c.status);
    EXPECT_EQ(status.wordB.get(), 777u);
    close(conn);
    ASSERT_TRUE(eventually([&] { return !queue(kReplyQueue).empty(); }));
    int32_t w[3];
    ASSERT_EQ(queue(kReplyQueue).front().text.size(), sizeof w);
    memcpy(w, queue(kReplyQueue).front().text.data(), sizeof w);
    EXPECT_EQ(w[0], -1);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[2], 777);
  }
}

// What a command run here (no routing word) answers a tool: the first
// record's kind and, when that is a print, the printed bytes up to the final
// status, which comes last (the daemon then waits for the tool to close),
// and that status.
struct ToolAnswer
{
  uint8_t firstKind = 255;
  std::string bytes;
  Errno status = E_OK;
};

void runCommandHere(uint8_t code, ToolAnswer *answerP)
{
  CmdToolListener tool;
  Request r(MSG_KIND_COMMAND, kGeneration, -1);
  r.hdr()->code = code;
  r.bytes[32] = '\0';  // no routing word: run here
  r.toolAt(tool.addr);
  HandleMessage(r.hdr(), 36);
  int conn = tool.accept();
  ASSERT_GE(conn, 0);
  unsigned char hello[16];
  ASSERT_EQ(recv(conn, hello, sizeof hello, MSG_WAITALL), 16);
  CmdControlRecord first = readRecord(conn);
  answerP->firstKind = first.kind;
  if (first.kind == CMD_STDERR)
  {
    answerP->bytes.assign(reinterpret_cast<const char *>(&first), sizeof first);
    CmdControlRecord last = {};
    while (last.kind != CMD_STATUS || last.wordB.get() != 777u)
    {
      char buf[512];
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << answerP->bytes.size();
      answerP->bytes.append(buf, n);
      memcpy(&last, answerP->bytes.data() + answerP->bytes.size() - sizeof last, sizeof last);
    }
    answerP->status = static_cast<Errno>(last.wordA.get());
  }
  close(conn);
}

// Before the daemon accepts commands only the debug and control commands
// run (they ask for their arguments); any other gets the not-ready message
// (no cluster configuration: the quorum form) and ends with 11.
TEST_F(MsgQueueTest, BeforeReadyOnlyTheDebugAndControlCommandsRun)
{
  segP->acceptingNewSessions = 0;
  struct Case
  {
    uint8_t code;
    uint8_t firstKind;
  } cases[] = {{5, CMD_STDERR}, {1, CMD_STDERR}, {0, CMD_STDERR}, {14, CMD_GETPARAMS}, {26, CMD_GETPARAMS}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.code);
    ToolAnswer a;
    ASSERT_NO_FATAL_FAILURE(runCommandHere(c.code, &a));
    EXPECT_EQ(a.firstKind, c.firstKind);
    if (c.firstKind == CMD_STDERR)
    {
      EXPECT_NE(a.bytes.find("not ready to handle commands yet. Waiting for quorum."), std::string::npos);
      EXPECT_EQ(a.status, E_AGAIN);
    }
  }
  segP->acceptingNewSessions = 1;
}

// This node as the one quorum node of a configuration whose records come
// from the heap, as before a segment exists (the fixture's root record has
// no pools): made and freed with the root record out of sight.
class HeapQuorumNode
{
 public:
  HeapQuorumNode()
  {
    RootOutOfSight u;
    t = new TestCluster;
    selfP = t->addSelf();
    selfP->quorumNode = 1;
    t->cc->nodeTableMutex.acquire();
    t->cc->updateCounts();
    t->cc->nodeTableMutex.release();
  }
  ~HeapQuorumNode()
  {
    RootOutOfSight u;
    delete t;
  }
  HeapQuorumNode(const HeapQuorumNode &) = delete;
  HeapQuorumNode &operator=(const HeapQuorumNode &) = delete;
  TestCluster *t;
  NodeInfo *selfP;

 private:
  struct RootOutOfSight
  {
    char *saved = SharedSegmentBase;
    RootOutOfSight() { SharedSegmentBase = nullptr; }
    ~RootOutOfSight() { SharedSegmentBase = saved; }
  };
};

// With a configuration, the not-ready message waits for quorum until the
// joined local quorum nodes make one (here this node alone); either way the
// status is 11, the tool's exit code.
TEST_F(MsgQueueTest, BeforeReadyTheMessageSaysWhetherAQuorumHasJoined)
{
  segP->acceptingNewSessions = 0;
  for (bool joined : {false, true})
  {
    SCOPED_TRACE(joined);
    // The command reads the configuration before its final status, the
    // last thing read here: the configuration may go after that.
    HeapQuorumNode self;
    self.selfP->gpnStatus = joined ? gpsJoined : gpsNone;
    ToolAnswer a;
    ASSERT_NO_FATAL_FAILURE(runCommandHere(1, &a));
    EXPECT_EQ(a.firstKind, CMD_STDERR);
    EXPECT_NE(a.bytes.find("The brixd daemon is not ready to handle commands yet."), std::string::npos);
    EXPECT_EQ(a.bytes.find("Waiting for quorum.") != std::string::npos, !joined);
    EXPECT_EQ(a.status, E_AGAIN);
  }
  segP->acceptingNewSessions = 1;
}

// A request of the longest routing word, and one whose routing word fills
// the message without its NUL: both run.
TEST_F(MsgQueueTest, ARoutingWordWithoutItsNulEndsWithTheMessage)
{
  for (int length : {MSG_MAX_LEN - 1, MSG_MAX_LEN})
  {
    CmdToolListener tool;
    int ran = relayedCommands;
    Request r(MSG_KIND_COMMAND, kGeneration, -1);
    r.toolAt(tool.addr);
    memset(r.bytes + 32, 'x', length - 32);
    HandleMessage(r.hdr(), length);
    int conn = tool.accept();
    ASSERT_GE(conn, 0);
    close(conn);
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&relayedCommands, __ATOMIC_SEQ_CST) == ran + 1; }));
  }
}

TEST_F(MsgQueueTest, TheQueueThreadHandsOnWhatItReceives)
{
  // A command and an oversized message, then the queue is removed: the
  // thread handles the first, drops the second and ends.
  CmdToolListener tool;
  int ran = __atomic_load_n(&relayedCommands, __ATOMIC_SEQ_CST);
  Request r(MSG_KIND_COMMAND, 0, -1);
  r.toolAt(tool.addr);
  ASSERT_EQ(SendMessage(r.hdr(), 36), 0);
  queue(kQueueId).push_back({MSG_TYPE_TAG | 3, std::string(261, 'z')});
  Job j([] { Thread::processMsgQBody(nullptr); });
  ASSERT_NE(j.start(), nullptr);
  int conn = tool.accept();
  EXPECT_GE(conn, 0);
  close(conn);
  j.done.wait();
  EXPECT_TRUE(queue(kQueueId).empty());
  // The command runs on a thread of its own, still reading the segment
  // after the connection: it must be over before the segment goes.
  EXPECT_TRUE(eventually([&] { return __atomic_load_n(&relayedCommands, __ATOMIC_SEQ_CST) == ran + 1; }));
}

TEST_F(MsgQueueTest, AShutdownMessageOfThisDaemonEndsItInOrder)
{
  EXPECT_EXIT(
    {
      EstablishSignals();
      Request r(MSG_KIND_SHUTDOWN, kGeneration);
      HandleMessage(r.hdr(), 8);
      // The shut-down thread ends the process; this thread is parked.
      for (;;)
        pause();
    },
    ::testing::ExitedWithCode(0), "brixd is shutting down.\n.*Reason for shutdown: Normal shutdown\n");
}

TEST_F(MsgQueueTest, WithoutRoomForTheShutdownThreadTheReceivingThreadShutsDownItself)
{
  EXPECT_EXIT(
    {
      EstablishSignals();
      static pthread_t caller;
      caller = pthread_self();
      nsdTermP = [] {
        fprintf(stderr, "nsdTerm as %d on the caller %d\n", Thread::currentThP()->name,
                pthread_equal(pthread_self(), caller) ? 1 : 0);
      };
      // The pool of "Daemon shutdown" is full.
      int room = TH.maxPoolSizeP[ThPoolNonCritical] - TH.currentPoolSizeP[ThPoolNonCritical];
      Thread::changeThreadPoolSize(ThPoolReceivers, TH.maxPoolSizeP[ThPoolReceivers] + room);
      Request r(MSG_KIND_SHUTDOWN, kGeneration);
      HandleMessage(r.hdr(), 8);
    },
    ::testing::ExitedWithCode(0), "nsdTerm as 56 on the caller 1\n(.|\n)*Reason for shutdown: Normal shutdown");
}

// Whether every other thread of the process sleeps in a futex wait: then
// none is inside the allocator, whose lock a thread parked there would keep
// from the recording stand-ins of the clean-up.  The timeout watcher of a
// fresh process may start its first wait (and allocate its event word)
// late on a busy machine.
bool otherThreadsAsleep()
{
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr)
    return false;
  bool asleep = true;
  while (dirent *e = readdir(d))
  {
    pid_t tid = static_cast<pid_t>(atoi(e->d_name));
    if (tid > 0 && tid != gettid() && !asleepIn(tid, {SYS_futex}))
      asleep = false;
  }
  closedir(d);
  return asleep;
}

// Only the cluster manager stops the group leader's change thread; a
// shut-down before start-up made the configuration ends in order too.
TEST_F(MsgQueueTest, OnlyTheClusterManagerStopsTheGroupLeader)
{
  struct Case
  {
    int self, manager;  // node addresses; 0: no configuration yet
    const char *expected;
  };
  for (Case c : {Case{3, 3, "stopChgThread 1\n"}, Case{3, 4, "stopChgThread 0\n"},
                 Case{0, 0, "stopChgThread 0\n"}})
  {
    SCOPED_TRACE(c.self * 10 + c.manager);
    EXPECT_EXIT(
      {
        if (c.self != 0)
        {
          // The segment's stored pointers reach the object through the
          // window, which here is the object's own space.
          alignas(ClusterConfiguration) static unsigned char space[sizeof(ClusterConfiguration)];
          SharedSegmentSwizzledBase = addr32(space);
          SharedSegmentSwizzledMax = SharedSegmentSwizzledBase + sizeof space - 1;
          SharedSegmentOffset = SharedSegmentSwizzledBase - kxSegmentKernelOrigin;
          auto *cfgP = new (space) ClusterConfiguration(0, 1);
          cfgP->myAddr = NodeAddr(c.self);
          cfgP->cfgMgrAddr = NodeAddr(c.manager);
          segP->clusterCfg = cfgP;
        }
        EstablishSignals();
        static int stopped;
        stopChgThreadHookP = [] { stopped++; };
        nsdTermP = [] { fprintf(stderr, "stopChgThread %d\n", stopped); };
        Request r(MSG_KIND_SHUTDOWN, kGeneration);
        if (!eventually(otherThreadsAsleep))
          _exit(3);
        HandleMessage(r.hdr(), 8);
        for (;;)
          pause();
      },
      ::testing::ExitedWithCode(0), c.expected);
  }
}

// ---- The shut-down signal

TEST_F(MsgQueueTest, AShutdownSignalQueuesTheShutdownMessage)
{
  ShutdownHandler(SIGTERM);
  EXPECT_EQ(HaveEnteredShutdownHandler, 1);
  EXPECT_EQ(segP->acceptingNewSessions, 0);
  ASSERT_EQ(queue(kQueueId).size(), 1u);
  const FakeMsgQueues::Msg &m = queue(kQueueId).front();
  EXPECT_EQ(static_cast<uint32_t>(m.type), 2u | (static_cast<uint32_t>(getpid() & 0xFFFF) << 16));
  EXPECT_EQ(m.text, std::string(reinterpret_cast<const char *>(&kGeneration), 4));

  // A second one ends the process after a clean-up.
  EXPECT_EXIT(ShutdownHandler(SIGTERM), ::testing::ExitedWithCode(108),
              "Reason for shutdown: Shutdown signal handler entered again");
}

TEST_F(MsgQueueTest, AShutdownSignalWithoutAQueueEndsWith123)
{
  segP->msgQueueId = -1;
  EXPECT_EXIT(ShutdownHandler(SIGTERM), ::testing::ExitedWithCode(123),
              "Reason for shutdown: Error in shutdown");
}

// ---- PreClean and the clean-up

TEST_F(MsgQueueTest, PreCleanRunsOnce)
{
  recordCommands({});
  PreClean(0);
  PreClean(1);
  EXPECT_EQ(DaemonPrecleaning, 1);
  EXPECT_EQ(DaemonShuttingDown, 1);
  EXPECT_EQ(fakeQueues.events, (std::vector<std::string>{"kx 1 -2", "kx 62 2"}));
}

TEST_F(MsgQueueTest, PreCleanParksTheOtherThreadsForGood)
{
  EXPECT_EXIT(
    {
      EstablishSignals();
      int ticks = 0;
      std::atomic<pid_t> tid{0};
      // Busy, with pauses in poll: the park's naps are the only other
      // sleeps it can be found in.
      Job j([&ticks, &tid] {
        tid = gettid();
        for (;;)
        {
          __atomic_add_fetch(&ticks, 1, __ATOMIC_SEQ_CST);
          poll(nullptr, 0, 1);
        }
      });
      j.start();
      eventually([&] { return __atomic_load_n(&ticks, __ATOMIC_SEQ_CST) > 0; });
      PreClean(0);
      auto napping = [&] { return asleepIn(tid, {SYS_nanosleep, SYS_clock_nanosleep}); };
      bool parked = eventually([&] { return j.thP->sigContextP != nullptr && napping(); });
      // It would have to leave the park to tick again.
      int seen = __atomic_load_n(&ticks, __ATOMIC_SEQ_CST);
      bool still = eventually(napping) && __atomic_load_n(&ticks, __ATOMIC_SEQ_CST) == seen;
      fprintf(stderr, "parked %d still %d\n", parked, still);
      exit(0);
    },
    ::testing::ExitedWithCode(0), "parked 1 still 1");
}

// A parked thread may hold any lock at all, the allocator's included; the
// ending must need none of them, and still not lose what was written.
pthread_mutex_t heldByParked = PTHREAD_MUTEX_INITIALIZER;

void endWithALockHeldByAParkedThread()
{
  // Stands for the allocator's lock, which exit handlers and destructors
  // take.
  atexit([] { pthread_mutex_lock(&heldByParked); });
  EstablishSignals();
  std::atomic<bool> locked{false};
  Job j([&locked] {
    pthread_mutex_lock(&heldByParked);
    locked = true;
    for (;;)
      poll(nullptr, 0, 1);
  });
  j.start();
  eventually([&] { return locked.load(); });
  PreClean(0);
  eventually([&] { return j.thP->sigContextP != nullptr; });
  setvbuf(stderr, nullptr, _IOFBF, 4096);
  fprintf(stderr, "buffered before the end");
  exitAfterCleanup(7);
}

TEST_F(MsgQueueTest, TheEndingAfterParkingNeedsNoLockAParkedThreadHolds)
{
  EXPECT_EXIT(endWithALockHeldByAParkedThread(), ::testing::ExitedWithCode(7),
              "buffered before the end");
}

// The clean-up starts its programs after the other threads were parked;
// one of them may hold the list lock of the stdio streams (or the
// allocator's) for good.  Here a thread keeps the list lock: it flushes
// every stream, and one stream's writer never returns.
const CleanupPlatform hostCleanup = cleanupPlatform;
std::atomic<bool> writerEntered{false};

void startAProgramWhileTheStreamListIsHeld()
{
  cookie_io_functions_t io = {};
  io.write = [](void *, const char *, size_t) -> ssize_t {
    writerEntered = true;
    for (;;)
      pause();
  };
  FILE *stuck = fopencookie(nullptr, "w", io);
  if (stuck == nullptr)
    _exit(8);
  fputs("never written", stuck);
  Job holder([] { fflush(nullptr); });
  holder.start();
  eventually([] { return writerEntered.load(); });
  static std::atomic<pid_t> started{0};
  Job starter([] {
    char sh[] = "/bin/sh", c[] = "-c", script[] = "exit 0";
    char *argv[] = {sh, c, script, nullptr};
    started = hostCleanup.startProgram(argv, true);
  });
  starter.start();
  bool done = eventually([] { return started.load() != 0; });
  fprintf(stderr, "entered %d started %d\n", writerEntered.load(), done && started.load() > 0);
  fflush(stderr);
  _exit(0);
}

TEST_F(MsgQueueTest, TheCleanupStartsProgramsWithoutTheLocksAParkedThreadMayHold)
{
  EXPECT_EXIT(startAProgramWhileTheStreamListIsHeld(), ::testing::ExitedWithCode(0), "entered 1 started 1");
}

// What a thread still running at the ending uses: destroyed at the
// ending, it would be destroyed under that thread.
struct UsedByARunningThread
{
  std::atomic<int> uses{0};
  ~UsedByARunningThread()
  {
    fputs("destroyed under a running thread\n", stderr);
    _exit(9);
  }
};

void endWhileAnotherThreadRuns(const char *path)
{
  static UsedByARunningThread used;
  FILE *f = fopen(path, "w");
  if (f == nullptr)
    _exit(8);
  fputs("kept", f);
  Job j([] {
    for (;;)
    {
      used.uses++;
      poll(nullptr, 0, 1);
    }
  });
  j.start();
  eventually([] { return used.uses.load() > 0; });
  setvbuf(stderr, nullptr, _IOFBF, 4096);
  fprintf(stderr, "buffered before the end");
  exitAfterCleanup(5);
}

TEST_F(MsgQueueTest, TheEndingWithoutParkingDestroysNothingUnderRunningThreads)
{
  // The ending runs in a child that runs this test again: the file carries
  // the test process's id in both.
  pid_t owner = testing::internal::InDeathTestChild() ? getppid() : getpid();
  std::string path = testing::TempDir() + "kova-ending-" + std::to_string(owner);
  EXPECT_EXIT(endWhileAnotherThreadRuns(path.c_str()), ::testing::ExitedWithCode(5),
              "buffered before the end");
  // Streams other than the standard ones are flushed too.
  FILE *f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char text[8] = {};
  EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 4u);
  EXPECT_STREQ(text, "kept");
  fclose(f);
  unlink(path.c_str());
}

TEST_F(MsgQueueTest, CleanupRunsItsStepsInOrder)
{
  // Run by a tool, outside the daemon's process group: the daemon named in
  // the segment is killed.  The segment names a process to end, and one
  // other process still maps it for a while.
  segP->daemonPgid = getpgrp() + 1;
  segP->daemonPid = 4242;
  segP->processToEnd = 5555;
  segP->traceLevels[TRACE_cleanup] = 3;
  recordCommands({1, 0, 0});
  testing::internal::CaptureStderr();
  EXPECT_EQ(CleanupState("test reason"), 0);
  std::string err = testing::internal::GetCapturedStderr();

  std::vector<std::string> want = {"kx 1 -2", "kx 13 -2", "kx 14", "kill 4242 9", "kx 3 1"};
  want.insert(want.end(), 32, "kx 109");
  for (const char *e : {"kx 116", "kx 32 0", "start /opt/brix/bin/bxcommon brixdown", "rmid 7", "kx 15 0",
                        "kx 62 1", "sleep 1", "kx 35", "sleep 1", "kx 35", "sleep 1", "kx 35", "kx 48",
                        "kx 3 2", "kx 60", "kx 31", "kx 73", "kill 5555 15", "kx 13 -1"})
    want.push_back(e);
  EXPECT_EQ(fakeQueues.events, want);

  EXPECT_NE(err.find("brixd is shutting down.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Reason for shutdown: test reason\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Waiting for 1 user(s) of shared segment to release it.\n") != std::string::npos, true)
    << err;
  EXPECT_EQ(segP->magic, SHSEG_DELETED_MAGIC);
  EXPECT_EQ(segP->daemonPid, -3);
  EXPECT_EQ(segP->msgQueueId, -1);
  EXPECT_EQ(segP->acceptingNewSessions, 0);
  EXPECT_EQ(SharedSegmentValid, 0);
  EXPECT_EQ(DaemonShuttingDown, 1);
  // The trace levels came back from the segment into the private array.
  EXPECT_EQ(TraceFlagsP, PrivateTraceFlagsArray);
  EXPECT_EQ(PrivateTraceFlagsArray[TRACE_cleanup], 3);
  PrivateTraceFlagsArray[TRACE_cleanup] = 0;
  EXPECT_EQ(ThreadStats::statsP, DummyThreadStats);
}

TEST_F(MsgQueueTest, CleanupWithTheNfsClusterRunsThePreunmountScriptFirst)
{
  segP->enableNFSCluster = 1;
  recordCommands({});
  testing::internal::CaptureStderr();
  CleanupState("why");
  testing::internal::GetCapturedStderr();
  ASSERT_GE(fakeQueues.events.size(), 2u);
  EXPECT_EQ(fakeQueues.events[0], "run /opt/brix/bin/bxcommon preunmount all why");
  EXPECT_EQ(fakeQueues.events[1], "kx 1 -2");
  // Record locks are left to the NFS cluster.
  for (const std::string &e : fakeQueues.events)
    EXPECT_NE(e, "kx 14");
}

TEST_F(MsgQueueTest, CleanupOfASegmentOfAnotherLayoutOnlyUnregisters)
{
  segP->version = 6;
  segP->processToEnd = 5555;
  recordCommands({});
  CleanupState("old layout");
  // Nothing of the segment is touched, no process is ended.
  EXPECT_EQ(fakeQueues.events, (std::vector<std::string>{"kx 1 -2", "kx 13 -1"}));
  EXPECT_EQ(segP->magic, SHSEG_MAGIC);
  EXPECT_EQ(segP->msgQueueId, kQueueId);
  EXPECT_EQ(TraceFlagsP, PrivateTraceFlagsArray);
}

TEST_F(MsgQueueTest, CleanupWithoutASegmentOnlySetsTheFlag)
{
  SharedSegmentValid = 0;
  recordCommands({});
  CleanupState("no segment");
  EXPECT_TRUE(fakeQueues.events.empty());
  EXPECT_EQ(DaemonShuttingDown, 1);
}

}  // namespace
