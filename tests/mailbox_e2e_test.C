// The kernel side of the mailboxes against the daemon's side (mbtestd):
// records taken from a class, queued to the daemon's workers, answered into
// the same record, freed; and the answers when the mailboxes stop.
#include <gtest/gtest.h>

#include "qx/tasking/SharedSeg.h"
#include "tests/support/MbDaemonTest.h"

namespace {

struct MailboxCase
{
  const char *args;
  const char *expect;
};

class MailboxTest : public MbDaemonTest
{
 protected:
  MailboxTest() : MbDaemonTest("mb") {}
};

// With the daemon's own start-up, which makes its segment.
class MailboxDaemonTest : public MbDaemonTest
{
 protected:
  MailboxDaemonTest() : MbDaemonTest("mbr", false) {}
  unsigned long stateK() { return strtoul(field(hook("mb"), "state").c_str(), nullptr, 0); }
};

TEST_F(MailboxTest, NoDaemonNoMailbox)
{
  EXPECT_TRUE(hook("mbsend 1 5").find("rc 307") != std::string::npos);
  EXPECT_TRUE(hook("mbget 1 0").find("rc 307") != std::string::npos);
}

TEST_F(MailboxDaemonTest, RequestsAreAnsweredInTheirRecord)
{
  startMbTestd("-w 2");
  EXPECT_TRUE(hook("mbsend 1 41").find("rc 0 reply 0x2a") != std::string::npos);
  // Many senders on two records: everyone gets its answer.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; i++)
    ids.push_back(node->hookBg("mbsend 50 " + std::to_string(100 * i)));
  for (size_t i = 0; i < ids.size(); i++)
  {
    std::string r = node->waitHook(ids[i]);
    char want[32];
    snprintf(want, sizeof(want), "rc 0 reply 0x%x", static_cast<unsigned>(100 * i + 1));
    EXPECT_NE(r.find(want), std::string::npos) << r;
  }
  stopMbTestd();
  EXPECT_NE(daemonOut.find("kx 9 rc=0\n"), std::string::npos) << daemonOut;
  // Once the daemon has stopped the mailboxes, requests answer 307.
  EXPECT_TRUE(hook("mbsend 1 5").find("rc 307") != std::string::npos);
}

// A sender's wait for its answer ends on the record's reply word, without
// the class's queue mutex: eight kernel senders against two workers, with
// refused requests among them.  Every answer is read only once its worker
// wrote it (none is the unwritten word or another request's), a refusal
// ends its sender's wait with its code, and no wait is left behind (a lost
// wake-up would keep a sender waiting for good).
TEST_F(MailboxDaemonTest, ManySendersEachGetTheirOwnAnswerOrTheirRefusal)
{
  startMbTestd("-w 2");
  const int kSenders = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kSenders; i++)
    ids.push_back(node->hookBg("mbsend 3000 " + std::to_string(i << 24)));
  // Type 127 lies beyond the handler table: the daemon refuses it with 22.
  for (int i = 0; i < 20; i++)
    EXPECT_NE(hook("mbsend 1 5 127").find("rc 22 "), std::string::npos);
  for (const std::string &id : ids)
  {
    std::string r = node->waitHook(id);
    EXPECT_NE(r.find("rc 0 "), std::string::npos) << r;
    EXPECT_NE(r.find(" wrong 0 "), std::string::npos) << r;
  }
}

// With no event words to hand out, every kernel sleeper shares the
// overflow word and any wake-up on it wakes them all: senders then look at
// their reply words while another sender's reply is still on its way.  A
// sender that saw its word clear must leave nothing a later reply could
// take for a sleeper of its own (the daemon would fail its check of the
// wait count).  Every sender still gets its own answer, and the daemon
// still answers afterwards.
TEST_F(MailboxDaemonTest, SendersSharingTheOverflowWordEachGetTheirOwnAnswer)
{
  startMbTestd("-w 3");
  ASSERT_EQ(hook("eventwords fail"), "ok eventwords 0\n");
  const int kSenders = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kSenders; i++)
    ids.push_back(node->hookBg("mbsend 1500 " + std::to_string((i + 1) << 24)));
  for (const std::string &id : ids)
  {
    std::string r = node->waitHook(id);
    EXPECT_NE(r.find("rc 0 "), std::string::npos) << r;
    EXPECT_NE(r.find(" wrong 0 "), std::string::npos) << r;
  }
  hook("eventwords ok");
  EXPECT_NE(hook("mbsend 1 41").find("rc 0 reply 0x2a"), std::string::npos);
}

TEST_F(MailboxDaemonTest, AFullClassMakesNonWaitersFailAndWaitersWait)
{
  startMbTestd("-w 1");
  // A kernel thread keeps the only record until gate 1 opens.
  std::string holder = node->hookBg("mbget 1 g1");
  // Then a request that may not wait gets 54.
  EXPECT_TRUE(eventually([&] { return hook("mbget 0 0") == "ok rc 54\n"; }));
  // One that may wait gets the record once it is freed.
  std::string waiter = node->hookBg("mbget 1 0");
  EXPECT_NE(node->hookResult(waiter).find("running"), std::string::npos);
  hook("gate 1 open");
  EXPECT_NE(node->waitHook(waiter).find("done 0 rc 0"), std::string::npos);
  EXPECT_NE(node->waitHook(holder).find("done 0 rc 0"), std::string::npos);
}

TEST_F(MailboxTest, EventWordsAndStorageCommands)
{
  EXPECT_TRUE(node->kxclient("--as-nobody block 6 4 0").contains("result=1 "));
  // No mailbox state yet: nothing to activate.
  EXPECT_TRUE(node->kxclient("call 7").contains("result=22"));
  EXPECT_TRUE(node->kxclient("call 31").contains("result=0"));
  EXPECT_TRUE(node->kxclient("call 31").contains("result=0"));
  EXPECT_TRUE(node->kxclient("--as-nobody call 9").contains("result=1 "));
}

TEST_F(MailboxDaemonTest, DeadManTimers)
{
  const MailboxCase cases[] = {
    {"block 109 32 10", "result=22"},
    {"block 109 0 3600001", "result=22"},
    {"--as-nobody block 109 0 10", "result=1 "},
    {"block 109 40 0", "result=22"},
    {"block 109 3 0", "result=0"},   // stopping an idle timer
    {"block 109 3 10", "result=22"}, // no daemon mailboxes yet
  };
  for (const MailboxCase &c : cases)
    EXPECT_TRUE(node->kxclient(c.args).contains(c.expect)) << c.args;

  // The slots last a minute, far longer than any step takes on a loaded
  // machine; the host's test clock makes them run out.
  startMbTestd();
  // Runs out with no I/O in progress: nothing happens.
  EXPECT_TRUE(node->kxclient("block 109 3 60").contains("result=0"));
  EXPECT_EQ(node->admin("dms advance 61").rc, 0);
  EXPECT_TRUE(node->hostAnswers());
  // Stopped in time: nothing happens either.
  char poke[64];
  snprintf(poke, sizeof poke, "poke 0x%lx 1", stateK() + offsetof(MailboxState, nIOsInProgress[5]));
  hook(poke);
  EXPECT_TRUE(node->kxclient("block 109 5 60").contains("result=0"));
  EXPECT_TRUE(node->kxclient("block 109 5 0").contains("result=0"));
  EXPECT_EQ(node->admin("dms advance 3600").rc, 0);
  EXPECT_TRUE(node->hostAnswers());
  // Runs out with I/O in progress: the host panics, ending the node's I/O.
  EXPECT_TRUE(node->kxclient("block 109 5 60").contains("result=0"));
  node->admin("dms advance 61");
  EXPECT_TRUE(eventually([&] { return !node->hostAnswers(); }));
  EXPECT_NE(node->hostLog().find("ran out with 1 I/O(s) in progress"), std::string::npos);
}

}  // namespace
