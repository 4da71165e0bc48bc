// Sending calls and tracking their replies, over local delivery and the
// network double.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <memory>
#include <vector>

#include "qx/classes/qxcomm/PendMsgTab.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

using R = QxcReply;

std::string text(const QxcReply &r)
{
  return r.reply_data != nullptr ? std::string(r.reply_data, static_cast<size_t>(r.reply_len)) : "";
}

class QxcSendTest : public QxcTest
{
 protected:
  // A synchronous echo of "ping" to the given destinations.
  int echo(std::vector<NodeAddr> dests, QxcReply *replies, HiResTime *timeoutP = nullptr, int type = T_ECHO)
  {
    return qxcSendVa(cc, QXC_SVC(TSVC, 1), type, static_cast<int>(dests.size()), dests.data(), replies, timeoutP,
                     4, "ping", QXC_PL_END);
  }
};

// What a synchronous call returns for the destinations' outcomes.
TEST_F(QxcSendTest, FailureCountsOfSynchronousCalls)
{
  link.peer(A).mode = FakeLink::FAIL;
  link.peer(A).failWith = E_NODE_FAILED;
  link.peer(D).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    const int32_t code = 17;
    data->assign(reinterpret_cast<const char *>(&code), sizeof code);
  };
  struct Case
  {
    std::vector<NodeAddr> dests;
    int result;
    std::vector<int> status;
    std::vector<Errno> err;
  } cases[] = {
    // This node and B succeed, A has failed.
    {{self, A, B}, 1, {R::success, R::node_failed, R::success}, {0, E_NODE_FAILED, 0}},
    {{D}, 0x10000, {R::handler_error}, {17}},
    {{B, D, A}, 0x10001, {R::success, R::handler_error, R::node_failed}, {0, 17, E_NODE_FAILED}},
    {{NODE_NONE, self}, 0, {R::success, R::success}, {0, 0}},  // no node: nothing to send
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::PrintToString(c.result));
    std::vector<QxcReply> replies(c.dests.size());
    EXPECT_EQ(echo(c.dests, replies.data()), c.result);
    for (size_t i = 0; i < c.dests.size(); i++)
    {
      EXPECT_EQ(replies[i].status, c.status[i]) << i;
      EXPECT_EQ(replies[i].err, c.err[i]) << i;
      if (replies[i].status == R::success && c.dests[i] != NODE_NONE)
      {
        EXPECT_EQ(text(replies[i]), "ping");
        EXPECT_EQ(replies[i].peer != nullptr, true);
      }
    }
    qxcFreeReplyData(static_cast<int>(replies.size()), replies.data());
  }
  // The request as the link layer got it.
  std::vector<SentMsg> toB = link.sentTo(B);
  ASSERT_FALSE(toB.empty());
  const QxcMsgHeader &h = toB[0].hdr;
  EXPECT_EQ(h.magic, QXCOMM_MAGIC);
  EXPECT_EQ(h.service, TSVC);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.sender, self);
  EXPECT_EQ(h.msg_type, T_ECHO);
  EXPECT_EQ(h.replyBufFlag, 0);
  EXPECT_EQ(h.msg_len, 4u);
  EXPECT_EQ(toB[0].data, "ping");
  EXPECT_EQ(toB[0].lowVersion, QXC_LOWEST_VERSION);
  EXPECT_EQ(toB[0].versionLimit, QXC_VERSION_LIMIT);
  EXPECT_FALSE(toB[0].timed);
  // Nothing went to the network for this node.
  EXPECT_TRUE(link.sentTo(self).empty());
}

TEST_F(QxcSendTest, TimeoutBoundsTheWholeWait)
{
  link.peer(C).mode = FakeLink::SILENT;
  QxcReply r[2];
  HiResTime timeout(1, 0);
  HiResTime start = HiResTime::now();
  EXPECT_EQ(echo({B, C}, r, &timeout), 0x10000);
  HiResTime waited = HiResTime::now() - start;
  EXPECT_GE(static_cast<double>(waited), 0.9);
  EXPECT_EQ(r[0].status, R::success);
  EXPECT_EQ(r[1].status, R::send_failed);
  EXPECT_EQ(r[1].err, E_TIMEDOUT);
  EXPECT_TRUE(link.sentTo(C)[0].timed);
  // The late reply, and the reply that came twice, are dropped.
  EXPECT_EQ(link.reply(link.sentTo(C)[0], MSGT_REPLY, "late"), E_NOENT);
  EXPECT_EQ(link.reply(link.sentTo(B)[0], MSGT_REPLY, "again"), E_NOENT);
  qxcFreeReplyData(2, r);
}

TEST_F(QxcSendTest, ResendGoesOnlyToVersionMismatches)
{
  link.peer(B).mode = FakeLink::FAIL;
  link.peer(B).failWith = E_VERSION_RANGE;
  link.peer(C).mode = FakeLink::FAIL;
  link.peer(C).failWith = E_NODE_FAILED;
  QxcReply r[3];
  std::vector<NodeAddr> dests = {A, B, C};
  EXPECT_EQ(echo(dests, r), 0x10001);
  EXPECT_EQ(r[1].status, R::ver_mismatch);
  EXPECT_EQ(r[1].err, E_VERSION_RANGE);

  size_t before = link.count();
  link.peer(B).mode = FakeLink::ANSWER;
  EXPECT_EQ(qxcResendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 3, dests.data(), r, 3, "old", QXC_PL_VERSION_LIMIT, 902,
                        QXC_PL_END),
            1);
  ASSERT_EQ(link.count(), before + 1);
  std::vector<SentMsg> toB = link.sentTo(B);
  EXPECT_EQ(toB.back().data, "old");
  EXPECT_EQ(toB.back().versionLimit, 902);
  EXPECT_EQ(r[0].status, R::success);
  EXPECT_EQ(text(r[0]), "ping");  // kept from the first send
  EXPECT_EQ(r[1].status, R::success);
  EXPECT_EQ(text(r[1]), "old");
  EXPECT_EQ(r[2].status, R::node_failed);
  // No mismatch left: the count as it stands, nothing sent.
  EXPECT_EQ(qxcResendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 3, dests.data(), r, QXC_PL_END), 1);
  EXPECT_EQ(link.count(), before + 1);
  qxcFreeReplyData(3, r);
}

TEST_F(QxcSendTest, VersionWindowWithoutThisDaemonSkipsTheLocalHandler)
{
  QxcReply r[2];
  NodeAddr dests[2] = {self, B};
  EXPECT_EQ(qxcSendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 2, dests, r, nullptr, QXC_PL_VERSION_LIMIT, 902, 2, "hi",
                      QXC_PL_END),
            0x10000);
  EXPECT_EQ(r[0].status, R::ver_mismatch);
  EXPECT_EQ(r[0].err, E_VERSION_RANGE);
  EXPECT_EQ(tsvc.calls, 0);
  EXPECT_EQ(r[1].status, R::success);  // the window travels with it to B
  EXPECT_EQ(link.sentTo(B)[0].versionLimit, 902);
  qxcFreeReplyData(2, r);

  EXPECT_EQ(qxcSendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, dests, r, nullptr, QXC_PL_MIN_VERSION, 903, QXC_PL_END),
            0x10000);
  EXPECT_EQ(r[0].status, R::ver_mismatch);
  EXPECT_EQ(qxcSendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, dests, r, nullptr, QXC_PL_MIN_VERSION, 902,
                      QXC_PL_VERSION_LIMIT, 903, 2, "ok", QXC_PL_END),
            0);
  EXPECT_EQ(text(r[0]), "ok");
  qxcFreeReplyData(1, r);
}

TEST_F(QxcSendTest, RepliesIntoTheCallersBuffer)
{
  // A reply that fits is read straight into the buffer; a larger one is
  // refused with 27, from the network and from this node alike.
  for (NodeAddr dest : {B, self})
  {
    SCOPED_TRACE(dest.value());
    for (int len : {100, 4096, 5000})
    {
      SCOPED_TRACE(len);
      tsvc.bigLen = len;
      link.peer(B).answer = [len](const SentMsg &, int *, std::string *data) { data->assign(len, 'x'); };
      std::vector<char> buf(4096, 0);
      QxcReply r;
      r.reply_len = 4096;
      r.reply_data = buf.data();
      int rc = qxcSendWithReplyBuf(cc, QXC_SVC(TSVC, 1), T_BIG, 1, &dest, &r, nullptr, 0, QXC_PL_END);
      if (len <= 4096)
      {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r.status, R::success);
        EXPECT_EQ(r.reply_len, len);
        EXPECT_EQ(r.reply_data, buf.data());
        EXPECT_EQ(buf[len - 1], 'x');
      }
      else
      {
        EXPECT_EQ(rc, 0x10000);
        EXPECT_EQ(r.status, R::recv_failed);
        EXPECT_EQ(r.err, E_FBIG);
      }
    }
  }
  EXPECT_EQ(link.sentTo(B)[0].hdr.replyBufFlag, QXC_REPLY_BUF_FLAG);

  // Straight into the buffer, or not, as the reply's length decides.
  link.peer(C).mode = FakeLink::SILENT;
  for (int len : {100, 5000})
  {
    std::vector<char> buf(4096, 0);
    QxcReply r;
    r.reply_len = 4096;
    r.reply_data = buf.data();
    Job j([&] {
      qxcSendWithReplyBuf(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, &C, &r, nullptr, 0, QXC_PL_END);
    });
    size_t before = link.sentTo(C).size();
    ASSERT_NE(j.start(), nullptr);
    ASSERT_TRUE(eventually([&] { return link.sentTo(C).size() > before; }));
    bool straight = false;
    EXPECT_EQ(link.reply(link.sentTo(C).back(), MSGT_REPLY, std::string(len, 'y'), nullptr, &straight), E_OK);
    j.done.wait();
    EXPECT_EQ(straight, len <= 4096);
    EXPECT_EQ(r.status, len <= 4096 ? R::success : R::recv_failed);
  }
}

TEST_F(QxcSendTest, ErrorRepliesAndTheirCodes)
{
  struct Case
  {
    int type;
    std::string data;
    int status;
    Errno err;
  } cases[] = {
    {MSGT_HANDLER_ERROR, std::string("\x05\0\0\0", 4), R::handler_error, 5},
    {MSGT_INTERNAL_ERROR, std::string("\x40\0\0\0", 4), R::internal_error, 64},
    {MSGT_HANDLER_ERROR, std::string("\x05\0", 2), R::internal_error, E_BADMSG},  // no room for a code
    {MSGT_INTERNAL_ERROR, "", R::internal_error, E_BADMSG},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.type);
    link.peer(B).answer = [&c](const SentMsg &, int *type, std::string *data) {
      *type = c.type;
      *data = c.data;
    };
    QxcReply r;
    EXPECT_EQ(echo({B}, &r), 0x10000);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(QxcSendTest, LocalDispatchFailuresAndHandlerErrors)
{
  QxcReply r;
  // An unknown type and an unknown version of a known service.
  EXPECT_EQ(qxcSendVa(cc, QXC_SVC(TSVC, 1), T_NTYPES, 1, &self, &r, nullptr, QXC_PL_END), 0x10000);
  EXPECT_EQ(r.status, R::internal_error);
  EXPECT_EQ(r.err, E_BAD_MSG_TYPE);
  EXPECT_EQ(qxcSendVa(cc, QXC_SVC(TSVC, 2), T_ECHO, 1, &self, &r, nullptr, QXC_PL_END), 0x10000);
  EXPECT_EQ(r.err, E_BAD_SERVICE);
  tsvc.failCode = 9;
  EXPECT_EQ(echo({self}, &r, nullptr, T_FAIL), 0x10000);
  EXPECT_EQ(r.status, R::handler_error);
  EXPECT_EQ(r.err, 9);
  // Replying and then failing breaks the contract.
  EXPECT_DEATH(echo({self}, &r, nullptr, T_REPLY_FAIL), "\\(e == E_OK && err == E_OK\\) == rctx.replied");
}

TEST_F(QxcSendTest, BrokenConnectionStaysPendingUntilTheNodeFails)
{
  // 304 without flag 0x2: pending until the failure is decided.
  link.peer(D).mode = FakeLink::FAIL;
  link.peer(D).failWith = E_CONN_BROKEN;
  QxcReply r;
  Job j([&] { EXPECT_EQ(echo({D}, &r), 1); });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return pendingDump().find("n_pending 1") != std::string::npos; }));
  qxcNodeFailed(cc, D);
  j.done.wait();
  EXPECT_EQ(r.status, R::node_failed);
  EXPECT_EQ(r.err, E_NODE_FAILED);
  ASSERT_FALSE(link.errorsSet.empty());
  EXPECT_EQ(link.errorsSet[0].first, D);
  EXPECT_EQ(link.errorsSet[0].second, E_NODE_FAILED);
  qxcNodeRecovered(cc, D);
  EXPECT_EQ(link.errorsSet.back().second, E_OK);

  // With flag 0x2 it fails at once, with the link layer's code.
  EXPECT_EQ(echo({D}, &r, nullptr, T_FAILED_OK), 1);
  EXPECT_EQ(r.status, R::node_failed);
  EXPECT_EQ(r.err, E_CONN_BROKEN);
}

TEST_F(QxcSendTest, ReplyFromAFailedIncarnationIsIgnored)
{
  link.peer(B).mode = FakeLink::SILENT;
  for (int type : {T_ECHO, T_FAILED_OK})
  {
    SCOPED_TRACE(type);
    QxcReply r;
    Job j([&] { echo({B}, &r, nullptr, type); });
    size_t before = link.sentTo(B).size();
    ASSERT_NE(j.start(), nullptr);
    ASSERT_TRUE(eventually([&] { return link.sentTo(B).size() > before; }));
    NodeIncarnation old;
    old.init(cc, B);
    cc->failureCounts[B.getNodePart()]++;  // B failed after the reply came
    Errno applied = link.reply(link.sentTo(B).back(), MSGT_REPLY, "stale", &old);
    if (type == T_ECHO)
    {
      EXPECT_EQ(applied, E_STALE_INCARNATION);
      qxcNodeFailed(cc, B);  // the failure completes the destination
    }
    else
      EXPECT_EQ(applied, E_OK);
    j.done.wait();
    EXPECT_EQ(r.status, type == T_ECHO ? R::node_failed : R::success);
    qxcFreeReplyData(1, &r);
  }
}

// A callback runs once, after every destination completed: in the sending
// thread when that was during the send, else where the last one completed.
TEST_F(QxcSendTest, CallbacksRunOnce)
{
  struct Seen
  {
    std::atomic<int> runs{0};
    ThreadName thread = -1;
    int n = 0;
    NodeAddr *dests = nullptr;
    int status = -1;
    Errno err = 0;
    void *arg = nullptr;
    Latch done;
  };
  static Seen *seenP;
  QxcCallback cb = [](void *arg, ClusterConfiguration *, int n, NodeAddr *dests, QxcReply *replies) {
    Thread *thP = Thread::currentThP();
    seenP->thread = thP != nullptr ? thP->name : -1;
    seenP->n = n;
    seenP->dests = dests;
    seenP->status = replies[n - 1].status;
    seenP->err = replies[n - 1].err;
    seenP->arg = arg;
    seenP->runs++;
    seenP->done.open();
  };

  // To this node: done during the send, run by the sender.
  {
    Seen seen;
    seenP = &seen;
    QxcReply r;
    EXPECT_EQ(qxcSendWithCallback(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, &self, &r, cb, &seen, 2, "cb", QXC_PL_END), 0);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.thread, Thread::currentThP()->name);
    EXPECT_EQ(seen.dests, &self);  // what the caller gave
    EXPECT_EQ(seen.status, R::success);
    EXPECT_EQ(seen.arg, &seen);
    qxcFreeReplyData(1, &r);
  }
  // To a node that then fails: on "QxcCallbackThread".
  {
    Seen seen;
    seenP = &seen;
    link.peer(C).mode = FakeLink::SILENT;
    QxcReply r[2];
    NodeAddr dests[2] = {B, C};
    EXPECT_EQ(qxcSendWithCallback(cc, QXC_SVC(TSVC, 1), T_ECHO, 2, dests, r, cb, nullptr, QXC_PL_END), 0);
    EXPECT_EQ(seen.runs, 0);
    EXPECT_EQ(r[1].status, R::pending);
    qxcNodeFailed(cc, C);
    seen.done.wait();
    EXPECT_EQ(seen.runs, 1);
    char name[ThreadNameBufLen];
    EXPECT_STREQ(ThreadName2String(seen.thread, name), "QxcCallbackThread");
    EXPECT_EQ(seen.status, R::node_failed);
    EXPECT_EQ(seen.err, E_NODE_FAILED);
    EXPECT_EQ(r[0].status, R::success);
    qxcFreeReplyData(1, r);
  }
  // The last reply completes it: on the thread that applied it.
  {
    Seen seen;
    seenP = &seen;
    QxcReply r;
    EXPECT_EQ(qxcSendWithCallback(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, &C, &r, cb, nullptr, QXC_PL_END), 0);
    Job j([&] { EXPECT_EQ(link.reply(link.sentTo(C).back(), MSGT_REPLY, "late"), E_OK); });
    ASSERT_NE(j.start(), nullptr);
    j.done.wait();
    seen.done.wait();
    EXPECT_EQ(seen.thread, TestThreadName);  // the job that applied the reply
    EXPECT_EQ(seen.runs, 1);
    qxcFreeReplyData(1, &r);
  }
}

TEST_F(QxcSendTest, FreeListKeepsTwentyOneRecords)
{
  const int n = 22;
  link.peer(C).mode = FakeLink::SILENT;
  static std::atomic<int> runs;
  runs = 0;
  std::vector<QxcReply> r(n);
  for (int i = 0; i < n; i++)
    ASSERT_EQ(qxcSendWithCallback(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, &C, &r[i],
                                  [](void *, ClusterConfiguration *, int, NodeAddr *, QxcReply *) { runs++; },
                                  nullptr, QXC_PL_END),
              0);
  std::string d = pendingDump();
  EXPECT_NE(d.find("msg_type  0 'T_ECHO', n_dest 1, n_pending 1\n"), std::string::npos) << d;
  EXPECT_NE(d.find("    dest 10.0.0.4        status pending   , err 0, reply len 0\n"), std::string::npos) << d;
  qxcNodeFailed(cc, C);  // all 22 finish at once
  ASSERT_TRUE(eventually([] { return runs == n; }));
  ASSERT_TRUE(eventually([] { return pendingDump().find("free list: 21 entry(ies)") != std::string::npos; }));
  EXPECT_NE(pendingDump().find("  (none)\n\n  message record free list: 21 entry(ies)\n"), std::string::npos);
}

TEST_F(QxcSendTest, PayloadListsAndCopiedPieces)
{
  // Pieces, a counted piece list and empty pieces make one message.
  QxcPieceList list = {2, {{"cd", 2}, {"", 0}}};
  list.piece[1] = {"ef", 2};
  QxcReply r;
  EXPECT_EQ(qxcSendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, &B, &r, nullptr, 2, "ab", 0, "zz", QXC_PL_PIECE_LIST, &list,
                      1, "g", QXC_PL_END),
            0);
  EXPECT_EQ(link.sentTo(B).back().data, "abcdefg");
  EXPECT_EQ(text(r), "abcdefg");
  qxcFreeReplyData(1, &r);

  // Pieces above the kernel boundary are copied before they are sent: the
  // copy area first, then one heap buffer for the rest.
  std::string p1(500, '1'), p2(600, '2'), p3(10, '3');
  uint32_t saved = KernelBoundary;
  KernelBoundary = 1;
  for (NodeAddr dest : {B, self})
  {
    EXPECT_EQ(qxcSendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, &dest, &r, nullptr, 500, p1.data(), 600, p2.data(), 10,
                        p3.data(), QXC_PL_END),
              0);
    EXPECT_EQ(text(r), p1 + p2 + p3);
    qxcFreeReplyData(1, &r);
  }
  KernelBoundary = saved;
  EXPECT_EQ(link.sentTo(B).back().data, p1 + p2 + p3);

  // Eleven pieces are one too many.
  EXPECT_DEATH(qxcSendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 1, &B, &r, nullptr, 1, "a", 1, "b", 1, "c", 1, "d", 1, "e",
                         1, "f", 1, "g", 1, "h", 1, "i", 1, "j", 1, "k", QXC_PL_END),
               "iovCount < \\(1 \\+ 10\\)");
}

TEST_F(QxcSendTest, NoRepliesTracked)
{
  NodeAddr dests[2] = {self, B};
  EXPECT_EQ(qxcSendVa(cc, QXC_SVC(TSVC, 1), T_ECHO, 2, dests, nullptr, nullptr, 1, "x", QXC_PL_END), 0);
  EXPECT_EQ(tsvc.calls, 1);  // the local handler ran; its reply found nothing
  EXPECT_EQ(link.sentTo(B).size(), 1u);
}

TEST(QxcStatusNames, EveryStatus)
{
  const char *names[] = {"prepared", "pending", "send_failed", "recv_failed", "internal_error",
                         "handler_error", "success", "node_failed", "ver_mismatch"};
  for (int i = 0; i < 9; i++)
    EXPECT_STREQ(qxcStatus2Name(i), names[i]);
  EXPECT_STREQ(qxcStatus2Name(9), "???");
  EXPECT_STREQ(qxcStatus2Name(-1), "???");
}

}  // namespace

namespace {

// Many threads calling at once, to this node and to a node that answers
// from the sending thread: records are taken, completed and freed under
// contention (the release's try-lock path) without a lost reply.
TEST_F(QxcSendTest, ManyCallersAtOnce)
{
  const int threads = 8, calls = 300;
  std::atomic<int> bad{0};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < threads; i++)
  {
    jobs.push_back(std::make_unique<Job>([&, i] {
      for (int k = 0; k < calls; k++)
      {
        char buf[16];
        QxcReply r[2];
        NodeAddr dests[2] = {self, i % 2 ? B : C};
        for (QxcReply &x : r)
        {
          x.reply_len = sizeof buf;
          x.reply_data = buf;
        }
        if (qxcSendWithReplyBuf(cc, QXC_SVC(TSVC, 1), T_ECHO, 2, dests, r, nullptr, 0, 3, "abc", QXC_PL_END) != 0)
          bad++;
      }
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(tsvc.calls, threads * calls);
  std::string out = capturedOutput([] { qxcDump(); });
  EXPECT_NE(out.find("\nPending messages:\n  (none)\n\n  message record free list: "), std::string::npos) << out;
}

// A dump taken before node messaging started (a fault early in the start)
// says so instead of following the missing table.
TEST(QxcDumpTest, BeforeStartSaysSo)
{
  PendMsgTab *saved = pending;
  pending = nullptr;
  std::string out = capturedOutput([] { qxcDump(); });
  pending = saved;
  EXPECT_EQ(out, "\nNode messaging not started.\n");
}

}  // namespace
