// The daemon's side of the mailboxes against the module: mbtestd inside a
// node starts as the daemon does up to its mailboxes, and the module's test
// hooks send requests from kernel threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <sstream>
#include <vector>

#include "qx/tasking/SharedSeg.h"
#include "tests/support/MbDaemonTest.h"

namespace {

class MbDaemonE2ETest : public MbDaemonTest
{
 protected:
  MbDaemonE2ETest() : MbDaemonTest("mbd", false) {}
  unsigned long segWord(size_t offset)
  {
    unsigned long base = strtoul(field(hook("seg"), "base").c_str(), nullptr, 0);
    char a[32];
    snprintf(a, sizeof a, "0x%lx", base + offset);
    return strtoul(hook(std::string("peek ") + a).substr(3).c_str(), nullptr, 0);
  }
};

TEST_F(MbDaemonE2ETest, StartUpLaysOutTheMailboxesTheModuleServes)
{
  startMbTestd();
  std::string out = mbtestdOutput().out;
  size_t banner = out.find(": mbtestd initializing. {Version: ");
  size_t words = out.find("kx 6 count=520 rc=0\n");
  size_t init = out.find("kx 7 rc=0\n");
  ASSERT_NE(banner, std::string::npos) << out;
  ASSERT_NE(words, std::string::npos) << out;
  ASSERT_NE(init, std::string::npos) << out;
  EXPECT_LT(banner, words);
  EXPECT_LT(words, init);

  // The module's view: the state at its word of the root record, running, the classes
  // as the registrations sized them, 512 + 8 event words.
  std::string mb = hook("mb");
  EXPECT_EQ(strtoul(field(mb, "state").c_str(), nullptr, 0), segWord(offsetof(SharedSeg, mailboxState))) << mb;
  EXPECT_GE(segWord(offsetof(SharedSeg, mailboxState)), 0xC0000000ul);
  EXPECT_EQ(field(mb, "active"), "1") << mb;
  EXPECT_EQ(field(mb, "sizes"), "144,192,144,192,1088,1600,56,264");
  EXPECT_EQ(field(mb, "counts"), "512,1024,8,8,48,1,3,12");
  EXPECT_EQ(field(mb, "free"), "512,1024,8,8,48,1,3,12");
  EXPECT_EQ(field(mb, "eventwords"), "520");

  // Requests from kernel threads are answered in their records.
  EXPECT_NE(hook("mbsend 1 41").find("rc 0 reply 0x2a"), std::string::npos);
  EXPECT_NE(hook("mbsend 200 7").find("rc 0 reply 0x8"), std::string::npos);
  EXPECT_EQ(hook("elog spec 0x12345678 %s x"), "ok rc 0\n");
  EXPECT_EQ(hook("mbget 0 0"), "ok rc 0\n");

  stopMbTestd();
  out = daemonOut;
  EXPECT_NE(out.find("syslog: Error=BRIX_UNKNOWN, ID=0x12345678, Tag=0:   Error: Unknown error ID\n"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("kx 9 rc=0\n"), std::string::npos);
  // Once the daemon has stopped its mailboxes, the module answers 307.
  EXPECT_NE(hook("mbsend 1 5").find("rc 307"), std::string::npos);
  EXPECT_EQ(field(hook("mb"), "active"), "0");
}

TEST_F(MbDaemonE2ETest, SixtyFourKernelThreadsLogThroughMessageTen)
{
  startMbTestd();
  unsigned long written = segWord(offsetof(SharedSeg, errLogWritten));
  std::vector<std::string> ids;
  for (int i = 0; i < 64; i++)
  {
    ids.push_back(node->hookBg("elog gen qx/kernext/burst.C " + std::to_string(i) + " 0 0 0 - - 100"));
    ASSERT_NE(ids.back(), "");
  }
  for (const std::string &id : ids)
  {
    std::string r = node->waitHook(id);
    EXPECT_NE(r.find("rc 0 sent 100"), std::string::npos) << r;
  }
  // 6,400 entries in the daemon's error log, none refused; every record
  // back on the free list.
  EXPECT_EQ(segWord(offsetof(SharedSeg, errLogWritten)) - written, 6400ul);
  EXPECT_EQ(segWord(offsetof(SharedSeg, errLogRefused)), 0ul);
  std::string mb = hook("mb");
  EXPECT_EQ(field(mb, "free"), "512,1024,8,8,48,1,3,12") << mb;

  stopMbTestd();
  std::string out = daemonOut;
  // The class-4 pool grew beyond its first worker.
  size_t w = out.find("workers 4=");
  ASSERT_NE(w, std::string::npos) << out;
  int workers = atoi(out.c_str() + w + 10);
  EXPECT_GT(workers, 1) << out.substr(w, 40);
  EXPECT_LE(workers, 48);
  std::istringstream in(out);
  int lines = 0;
  for (std::string l; std::getline(in, l);)
    if (l.find("syslog: Generic error in qx/kernext/burst.C line ") == 0)
      lines++;
  EXPECT_EQ(lines, 6400);
}

// The daemon's threads sleep and wake on the segment's words themselves; a
// daemon killed while kernel threads wait for its replies and its own
// threads sleep on shared conditions leaves no kernel thread asleep.
TEST_F(MbDaemonE2ETest, KilledDaemonWakesEveryWaitingSenderWith307)
{
  startMbTestd("-w 64");
  node->writeVar("condwait", "");
  ASSERT_TRUE(node->varShows("mbtestd.out", "condwaiters 8\n")) << mbtestdOutput().out;
  // 64 requests the daemon keeps unanswered: their senders wait for
  // replies.
  std::vector<std::string> ids;
  for (int i = 0; i < 64; i++)
  {
    ids.push_back(node->hookBg("mbsend 1 0x4b454550"));
    ASSERT_NE(ids.back(), "");
  }
  ASSERT_TRUE(node->varShows("mbtestd.out", "kept 64\n")) << mbtestdOutput().out;
  for (const std::string &id : ids)
    EXPECT_NE(node->hookResult(id).find("running"), std::string::npos);

  ASSERT_EQ(kill(mbtestdPid, SIGKILL), 0);
  mbtestdPid = -1;
  for (const std::string &id : ids)
  {
    std::string r = node->waitHook(id);
    EXPECT_NE(r.find("rc 307"), std::string::npos) << r;
  }
  EXPECT_EQ(node->status("cleanups"), "1");
  EXPECT_EQ(node->status("useCount"), "0");

  // The module unloads, loads again, and a new daemon serves.
  RunResult u = node->admin("unload");
  ASSERT_EQ(u.rc, 0) << u.out;
  RunResult l = node->admin("load " + TestNode::lib("libbrix.so"));
  ASSERT_EQ(l.rc, 0) << l.out;
  startMbTestd();
  EXPECT_NE(hook("mbsend 1 41").find("rc 0 reply 0x2a"), std::string::npos);
  stopMbTestd();
}

}  // namespace
