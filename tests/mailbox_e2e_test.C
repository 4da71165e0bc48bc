// The kernel side of the mailboxes against a minimal daemon side: records
// taken from a class, queued to the daemon's worker, answered into the same
// record, freed; and the answers when the mailboxes stop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/MbDaemonTest.h"

namespace {

class MailboxTest : public MbDaemonTest
{
 protected:
  MailboxTest() : MbDaemonTest("mb") {}
};

TEST_F(MailboxTest, NoDaemonNoMailbox)
{
  EXPECT_TRUE(hook("mbsend 1 5").find("rc 307") != std::string::npos);
  EXPECT_TRUE(hook("mbget 1 0").find("rc 307") != std::string::npos);
}

TEST_F(MailboxTest, RequestsAreAnsweredInTheirRecord)
{
  startDaemon(2, 3);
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
  daemon.join();
  EXPECT_NE(daemonOut.find("terminate=0"), std::string::npos) << daemonOut;
  // Once the daemon has stopped the mailboxes, requests answer 307.
  EXPECT_TRUE(hook("mbsend 1 5").find("rc 307") != std::string::npos);
}

TEST_F(MailboxTest, AFullClassMakesNonWaitersFailAndWaitersWait)
{
  startDaemon(1, 3);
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

}  // namespace
