// The kernel side of the mailboxes against the daemon's side (mbtestd):
// records taken from a class, queued to the daemon's workers, answered into
// the same record, freed; and the answers when the mailboxes stop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qx/tasking/SharedSeg.h"
#include "tests/support/MbDaemonTest.h"

namespace {

struct Case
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
    ids.push_back(node->admin("hookbg mbsend 50 " + std::to_string(100 * i)).out.substr(3));
  for (size_t i = 0; i < ids.size(); i++)
  {
    std::string r;
    for (int k = 0; k < 250; k++)
    {
      r = node->admin("hookresult " + ids[i].substr(0, ids[i].find('\n'))).out;
      if (r.find("done") != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    char want[32];
    snprintf(want, sizeof(want), "rc 0 reply 0x%x", static_cast<unsigned>(100 * i + 1));
    EXPECT_NE(r.find(want), std::string::npos) << r;
  }
  stopMbTestd();
  EXPECT_NE(daemonOut.find("kx 9 rc=0\n"), std::string::npos) << daemonOut;
  // Once the daemon has stopped the mailboxes, requests answer 307.
  EXPECT_TRUE(hook("mbsend 1 5").find("rc 307") != std::string::npos);
}

TEST_F(MailboxDaemonTest, AFullClassMakesNonWaitersFailAndWaitersWait)
{
  startMbTestd("-w 1");
  std::string holder = node->admin("hookbg mbget 1 800").out.substr(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The only record is taken: a request that may not wait gets 54.
  EXPECT_EQ(hook("mbget 0 0"), "ok rc 54\n");
  // One that may wait gets the record once it is freed.
  EXPECT_EQ(hook("mbget 1 0"), "ok rc 0\n");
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
  const Case cases[] = {
    {"block 109 32 10", "result=22"},
    {"block 109 0 3600001", "result=22"},
    {"--as-nobody block 109 0 10", "result=1 "},
    {"block 109 40 0", "result=22"},
    {"block 109 3 0", "result=0"},   // stopping an idle timer
    {"block 109 3 10", "result=22"}, // no daemon mailboxes yet
  };
  for (const Case &c : cases)
    EXPECT_TRUE(node->kxclient(c.args).contains(c.expect)) << c.args;

  startMbTestd();
  // Runs out with no I/O in progress: nothing happens.
  EXPECT_TRUE(node->kxclient("block 109 3 1").contains("result=0"));
  // Stopped in time: nothing happens either.
  char poke[64];
  snprintf(poke, sizeof poke, "poke 0x%lx 1", stateK() + offsetof(MailboxState, nIOsInProgress[5]));
  hook(poke);
  EXPECT_TRUE(node->kxclient("block 109 5 1").contains("result=0"));
  EXPECT_TRUE(node->kxclient("block 109 5 0").contains("result=0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(node->admin("status").rc, 0);
  // Runs out with I/O in progress: the host panics, ending the node's I/O.
  EXPECT_TRUE(node->kxclient("block 109 5 1").contains("result=0"));
  for (int i = 0; i < 100 && node->admin("status").rc == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(node->admin("status").rc, 0);
  EXPECT_NE(node->hostLog().find("ran out with 1 I/O(s) in progress"), std::string::npos);
}

}  // namespace
