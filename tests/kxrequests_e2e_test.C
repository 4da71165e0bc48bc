// The module's requests to the daemon end to end: a kernel thread of the
// host sends the real mount, unmount and sync requests (and attaches
// credentials) through the test hooks, and the real daemon brixd serves
// them with its handlers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

namespace {

class KxRequestsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("kxreq");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
  }
  void TearDown() override
  {
    if (node)
      node->signalProcess(brixdPid, SIGKILL);
    node.reset();
  }
  void startBrixd()
  {
    node->exec("mkdir -p /var/brix/etc /var/brix/gen");
    node->writeVar("etc/brix.cfg", "clustertype single\npagepool 16M\n");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    brixdPid = atoi(r.out.c_str());
    ASSERT_GT(brixdPid, 0);
    eventually([&] { return console().find("brixd ready") != std::string::npos || kill(brixdPid, 0) != 0; });
    ASSERT_NE(console().find("brixd ready"), std::string::npos) << console() << node->readVar("brixd.err");
  }
  std::string console() { return node->readVar("brixd.out"); }
  std::string hook(const std::string &args) { return node->admin("hook " + args).out; }
  // The free count of mailbox class cls as the module sees it.
  std::string freeRecords(int cls)
  {
    std::string f = field(hook("mb"), "free");
    for (int i = 0; i < cls; i++)
      f = f.substr(f.find(',') + 1);
    return f.substr(0, f.find(','));
  }

  std::unique_ptr<TestNode> node;
  int brixdPid = -1;
};

// Credentials travel in the record while their groups fit its area and in
// a segment buffer of exactly their size otherwise; the request frees what
// it allocated.  Needs no daemon worker: the record is never sent.
TEST_F(KxRequestsTest, CredentialsGoInlineUpTo32GroupsAndInABufferBeyond)
{
  startBrixd();
  struct
  {
    const char *groups, *expect;
  } cases[] = {
      {"0", "ok inline 1 same 1 allocs 0 frees 0 rc 0\n"},
      {"32", "ok inline 1 same 1 allocs 0 frees 0 rc 0\n"},
      {"33", "ok inline 0 same 1 allocs 1 frees 1 rc 0\n"},
      {"64", "ok inline 0 same 1 allocs 1 frees 1 rc 0\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hook(std::string("kreq cred ") + c.groups), c.expect) << c.groups;
}

// Mount, unmount and sync reach the daemon's handlers and come back with
// their answers; bad names never leave the module; without a daemon every
// request gives 307.
TEST_F(KxRequestsTest, MountUnmountAndSyncAreServedByTheDaemon)
{
  startBrixd();
  std::string workers = freeRecords(4);
  // An unknown file system: the daemon's handler refuses it with an answer
  // of its own, which replaces the error so far and the preset.  A device
  // name that does not fit a page never leaves the module.
  for (const char *args : {"kreq mount nosuchfs rw,ldev=x -1 0 0", "kreq mount nosuchfs - -1 0 1",
                           "kreq mount x - -1 0 0 4095"})
  {
    long rc = strtol(field(hook(args), "rc").c_str(), nullptr, 10);
    EXPECT_TRUE(rc != 0 && rc != 22 && rc != 52 && rc != 307) << args << ": " << rc;
  }
  struct
  {
    const char *args, *expect;
  } cases[] = {
      {"kreq mount x - -1 0 0 4096", "ok rc 22\n"},
      // Mount id 0 is refused; an id nobody mounts is unmounted already.
      {"kreq unmount 0 0", "ok rc 22\n"},
      {"kreq unmount 77 1", "ok rc 0\n"},
      {"kreq sync 1 -1", "ok rc 0\n"},
      {"kreq sync 0 77", "ok rc 0\n"},
      // The daemon's refresh refuses a file the open-file cache does not
      // hold (the hook's stand-in file); the mutex is held again.
      {"kreq mtime", "ok rc 22 held 1\n"},
      // The changed-range read naming no file system is refused.
      {"kreq ireadx", "ok rc 22\n"},
      // A per-file request naming no file is refused by the daemon.
      {"kreq diskaddr", "ok rc 22\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hook(c.args), c.expect) << c.args;
  // No free sync record: 54 at once.  The daemon frees the records of the
  // syncs above after its answer, so all three are back only in a while.
  ASSERT_TRUE(eventually([&] { return freeRecords(6) == "3"; })) << hook("mb");
  EXPECT_EQ(hook("kreq syncfull"), "ok taken 3 rc 54\n");
  // Every record is back: the replied ones freed by the module, the sync
  // ones by the daemon.
  EXPECT_TRUE(eventually([&] { return freeRecords(6) == "3"; })) << hook("mb");
  EXPECT_EQ(freeRecords(4), workers);

  ASSERT_EQ(kill(brixdPid, SIGKILL), 0);
  brixdPid = -1;
  ASSERT_TRUE(eventually([&] { return field(hook("daemon"), "pid") == "-2"; }));
  for (const char *args : {"kreq mount nosuchfs - -1 0 0", "kreq unmount 77 0", "kreq sync 1 -1"})
    EXPECT_EQ(hook(args), "ok rc 307\n") << args;
  // No record without a daemon: the mutex is not taken back.
  EXPECT_EQ(hook("kreq mtime"), "ok rc 307 held 0\n");
}

}  // namespace
