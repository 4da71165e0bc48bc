// The receive pool with real worker threads: messages handed over as a
// receiver thread does, handlers of a service of this test that wait until
// the test lets them go.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "qx/classes/qxcomm/ActiveSocket.h"
#include "qx/classes/qxcomm/RcvPool.h"
#include "qx/classes/qxcomm/TcpConn.h"
#include "qx/classes/qxcomm/TcpConnReceiver.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"

namespace {

const int PSVC = 9;

size_t handled_count();
std::atomic<int> running{0};
std::atomic<int> handled{0};
std::atomic<bool> go{false};

[[nodiscard]] Errno hold(RpcContext *, char *)
{
  running++;
  while (!go)
    Thread::delayFor(HiResTime(0, 1000000), 0, "test handler waits");
  running--;
  handled++;
  return E_NO_REPLY;
}

// Type 2 is never held back as early (and heard from a node not up), as
// the group messages are.
const QxcMsgDesc table[3] = {{hold, "P_A", 0}, {hold, "P_B", 0}, {hold, "P_C", QXC_NEVER_HOLD | QXC_FROM_FAILED_NODE}};

// The data of every message of service 10 handled, in order.
const int RSVC = 10;
std::mutex seenMutex;
std::vector<std::string> seen;

[[nodiscard]] Errno record(RpcContext *rctxP, char *dataP)
{
  std::lock_guard<std::mutex> lock(seenMutex);
  seen.emplace_back(dataP != nullptr ? std::string(dataP, rctxP->msgP->msg_len) : std::string());
  return E_NO_REPLY;
}

const QxcMsgDesc recordTable[1] = {{record, "R_A", 0}};

class RcvPoolTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(qxcRegisterService(PSVC, 1, 3, table), E_OK);
      ASSERT_EQ(qxcRegisterService(RSVC, 1, 1, recordTable), E_OK);
    }
    registered = true;
    running = 0;
    handled = 0;
    go = false;
    Errno e;
    rcv = new TcpConnReceiver(&e);
    ASSERT_EQ(e, E_OK);
    conn = new TcpConn(cc, A);
    conn->connstatus = TcpConn::connected;
  }
  void TearDown() override
  {
    cc->groupSeq = 0;
    cc->gpdStatus = gpdNoQuorum;
    cc->gpdPhase = 0;
    cc->SetNodeStatus(A, NodeInfo::nodeUp);
    QxcTest::TearDown();
  }
  // A message of type `type` of the test's service from A, sent in A's
  // group generation `seq`, handed over.
  void submit(RcvPool *pool, int type, uint32_t seq = 0)
  {
    auto *m = new RcvMsg;
    m->connP = conn;
    m->inc.init(cc, A);
    m->hdr = {};
    m->hdr.magic = QXCOMM_MAGIC;
    m->hdr.service = PSVC;
    m->hdr.version = 1;
    m->hdr.sender = A;
    m->hdr.msg_type = uint8_t(type);
    m->hdr.groupSeq = seq;
    m->msgClass = qxcClassify(&m->hdr);
    rcv->lockRcv();
    pool->service_message(m, rcv);
    rcv->unlockRcv();
  }

  // A pool of at most one worker whose handlers run at once.
  RcvPool *runningPool()
  {
    Errno e;
    auto *pool = new RcvPool(0, 1, &e);
    EXPECT_EQ(e, E_OK);
    go = true;
    return pool;
  }
  // This node's join of generation 5 is pending (phase 0).
  void joinPending()
  {
    cc->groupSeq = 4;
    cc->gpdStatus = gpdJoin;
    cc->gpdPhase = 0;
  }

  // Workers never end and may still look at them: kept for the process.
  TcpConnReceiver *rcv = nullptr;
  TcpConn *conn = nullptr;
};

// With room for one worker, a second class with waiting work still gets a
// worker of its own; once the work is done the extra one retires.
TEST_F(RcvPoolTest, EveryClassWithWorkGetsAWorkerAndTheExtraOneRetires)
{
  Errno e;
  auto *pool = new RcvPool(0, 1, &e);
  ASSERT_EQ(e, E_OK);
  submit(pool, 0);
  submit(pool, 0);
  submit(pool, 1);
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  EXPECT_EQ(pool->workers(), 2);
  go = true;
  ASSERT_TRUE(eventually([&] { return handled == 3; }));
  EXPECT_TRUE(eventually([&] { return pool->workers() == 1; }));
  EXPECT_EQ(conn->handlerCount, 0);
  EXPECT_EQ(conn->nRecvd, 3u);
}

// Messages of a connection that is not connected, or of a node that is
// not up, are dropped without running.
TEST_F(RcvPoolTest, MessagesOfBrokenConnectionsAndDownNodesAreDropped)
{
  Errno e;
  auto *pool = new RcvPool(0, 1, &e);
  go = true;
  conn->connstatus = TcpConn::broken;
  submit(pool, 0);
  conn->connstatus = TcpConn::connected;
  cc->SetNodeStatus(A, NodeInfo::nodeDown);
  submit(pool, 0);
  EXPECT_EQ(pool->workers(), 0);
  cc->SetNodeStatus(A, NodeInfo::nodeUp);
  submit(pool, 1);
  EXPECT_TRUE(eventually([&] { return handled == 1; }));
  EXPECT_EQ(conn->nRecvd, 1u);
}

// This node's join of generation 5 is pending (phase 0) while A, which
// committed it already, sends: A's message waits, neither dropped (A is
// not up here yet) nor run, until the join commits; a message of a type
// that is never held runs at once.  Once committed, the held message runs.
TEST_F(RcvPoolTest, EarlyMessagesWaitUntilThisNodesJoinCommits)
{
  RcvPool *pool = runningPool();
  joinPending();
  cc->SetNodeStatus(A, NodeInfo::nodeDown);
  submit(pool, 0, 5);
  submit(pool, 2, 5);
  EXPECT_TRUE(eventually([&] { return handled == 1; }));
  EXPECT_EQ(pool->held(), 1);
  // Looked at again while the join is still pending: held again.
  pool->service_again(rcv);
  EXPECT_EQ(pool->held(), 1);
  EXPECT_EQ(handled, 1);

  // The join commits (what JoinFinal does to these fields).
  cc->SetNodeStatus(A, NodeInfo::nodeUp);
  cc->groupSeq = 5;
  cc->gpdStatus = gpdIdle;
  pool->service_again(rcv);
  EXPECT_EQ(pool->held(), 0);
  EXPECT_TRUE(eventually([&] { return handled == 2; }));
  EXPECT_EQ(conn->nRecvd, 2u);
}

// The same sequence difference outside join phase 0 is no reason to wait:
// the message runs (or, from a node that is not up, is dropped) at once.
// Held messages of a connection that breaks are dropped with it.
TEST_F(RcvPoolTest, OnlyAPendingJoinHoldsAndABrokenConnectionDropsWhatWasHeld)
{
  RcvPool *pool = runningPool();
  cc->groupSeq = 4;
  struct Case
  {
    int status;
    int phase;
  } cases[] = {{gpdIdle, 0}, {gpdJoin, 1}, {gpdNoQuorum, 0}};
  for (const Case &c : cases)
  {
    cc->gpdStatus = c.status;
    cc->gpdPhase = c.phase;
    int before = handled;
    submit(pool, 1, 9);
    EXPECT_TRUE(eventually([&] { return handled == before + 1; })) << c.status << " " << c.phase;
    EXPECT_EQ(pool->held(), 0);
  }
  joinPending();
  submit(pool, 0, 5);
  submit(pool, 1, 5);
  EXPECT_EQ(pool->held(), 2);
  pool->purgeQueuedMessages(conn);
  EXPECT_EQ(pool->held(), 0);
  cc->gpdStatus = gpdIdle;
  pool->service_again(rcv);
  EXPECT_EQ(handled, 3);
}

}  // namespace

namespace {

// A node message of service 10 with `data`, as a peer of this byte order
// sends it (the receiver sets the sender from the connection).
std::string wireMsg(const std::string &data)
{
  QxcMsgHeader h = {};
  h.magic = QXCOMM_MAGIC;
  h.service = RSVC;
  h.version = 1;
  h.msg_type = 0;
  h.msg_len = uint32_t(data.size());
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + data;
}

TEST_F(RcvPoolTest, MessagesReadAheadTogetherAreDeliveredWhole)
{
  seen.clear();
  RcvPool *saved = theRcvPool;
  theRcvPool = runningPool();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int big = 3 * ActiveSocket::STAGE_SIZE + 5;
  auto *a = new ActiveSocket(sv[0], IpAddr(), conn, false);
  // One write: a short message, one without data, one larger than the
  // read-ahead buffer, and the first 10 bytes of a fourth.
  std::string data3(size_t(big), 'c');
  for (int i = 0; i < big; i += 97)
    data3[size_t(i)] = char('0' + i % 10);
  std::string fourth = wireMsg("dddd");
  std::string bytes = wireMsg("12345678") + wireMsg("") + wireMsg(data3) + fourth.substr(0, 10);
  ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  auto pass = [&] {
    a->drained = false;  // as the receiver does when the socket is ready
    rcv->lockRcv();
    Errno r;
    int delivered = 0;
    while ((r = a->receiveMsg(rcv)) == E_PROGRESS)
      delivered++;
    rcv->unlockRcv();
    EXPECT_EQ(r, E_OK);
    return delivered;
  };
  EXPECT_EQ(pass(), 3);
  ASSERT_TRUE(eventually([&] { return handled_count() == 3; }));
  // The rest of the fourth comes later; nothing is read before the socket
  // is ready again.
  ASSERT_EQ(write(sv[1], fourth.data() + 10, fourth.size() - 10), ssize_t(fourth.size() - 10));
  rcv->lockRcv();
  EXPECT_EQ(a->receiveMsg(rcv), E_OK);
  rcv->unlockRcv();
  EXPECT_EQ(pass(), 1);
  ASSERT_TRUE(eventually([&] { return handled_count() == 4; }));
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "12345678");
    EXPECT_EQ(seen[1], "");
    EXPECT_EQ(seen[2], data3);
    EXPECT_EQ(seen[3], "dddd");
  }
  close(sv[1]);
  delete a;  // closes nothing: the test closes its end
  close(sv[0]);
  theRcvPool = saved;
}

}  // namespace

namespace {

size_t handled_count()
{
  std::lock_guard<std::mutex> lock(seenMutex);
  return seen.size();
}

}  // namespace
