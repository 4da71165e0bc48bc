// The file system check's log list on one node: the descriptor's list of
// recovery logs of the unmounted fs1 damaged on its disk files (an entry
// naming a free inode, two entries naming one log) is named by
// `qxfsck fs1 -n` without a byte written, repaired by `-y` with the list
// topped up by new logs, and clean on a second `-n`; fs1 then mounts, takes
// writes and keeps its files' sums.  A recovery that fails is answered
// with new logs offline, and ends an online check with status 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/support/FsDamage.h"
#include "tests/support/FsckCmdTest.h"
#include "tests/support/FuseFsTest.h"

namespace {

class FsckLogTest : public FsckCmdTest
{
 protected:
  FsckLogTest() : FsckCmdTest("fscklog") {}

  // An inode that held a file and is free now.
  uint32_t freeInode()
  {
    EXPECT_EQ(mount("fs1").rc, 0) << console();
    EXPECT_EQ(run("echo x > /brix/fs1/gone").rc, 0);
    const uint32_t ino = inodeOf("/brix/fs1/gone");
    EXPECT_EQ(run("rm /brix/fs1/gone").rc, 0);
    EXPECT_EQ(unmount(), "");
    return ino;
  }
  // The log inodes the descriptor lists now (with their generations).
  std::vector<int32_t> logInodes(std::vector<uint32_t> *gensP = nullptr)
  {
    FsDamage dmg(paths());
    std::string why;
    EXPECT_TRUE(dmg.open(&why)) << why;
    std::vector<int32_t> out;
    for (int i = 0; i < dmg.logItems(); i++)
    {
      int32_t ino = -1;
      uint32_t gen = 0;
      EXPECT_TRUE(dmg.logItem(i, &ino, &gen));
      out.push_back(ino);
      if (gensP != nullptr)
        gensP->push_back(gen);
    }
    return out;
  }
  // After the repair: the list topped up to its target (with one metadata
  // replica over two failure groups, two logs), each log named once, the
  // damaged entry (inode gone with generation goneGen) not among them (a
  // new log may reuse that inode, with a generation of its own); fs1
  // mounts, is written and keeps its sums.
  void listSoundAfterwards(int32_t gone, uint32_t goneGen, const std::string &sums)
  {
    std::vector<uint32_t> gens;
    const std::vector<int32_t> now = logInodes(&gens);
    EXPECT_EQ(now.size(), 2u);
    EXPECT_EQ(std::set<int32_t>(now.begin(), now.end()).size(), now.size());
    for (size_t i = 0; i < now.size() && i < gens.size(); i++)
      EXPECT_FALSE(now[i] == gone && gens[i] == goneGen) << gone;
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    EXPECT_EQ(fileSums(), sums);
    EXPECT_EQ(run("head -c 3000000 /dev/urandom > /var/brix/after && cp /var/brix/after /brix/fs1/after && sync && "
                  "cmp /var/brix/after /brix/fs1/after")
                  .rc,
              0);
  }
};

// The first log entry made to name a free inode: removed, and a new log
// brings the list back to its length; the log file no entry names any more
// is deleted.
TEST_F(FsckLogTest, AnEntryNamingAFreeInodeIsRemovedAndANewLogTakesItsPlace)
{
  const std::string sums = makeFiles();
  const uint32_t freeIno = freeInode();
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_EQ(dmg.logItems(), 1);
  int32_t log0 = -1;
  uint32_t gen0 = 0;
  ASSERT_TRUE(dmg.logItem(0, &log0, &gen0));
  ASSERT_TRUE(dmg.setLogItem(0, static_cast<int32_t>(freeIno), gen0, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Log inode " + std::to_string(freeIno) +
           " is not allocated or has a fatal error, yet is referenced in the file system descriptor.\n",
       "Delete log file entry? no\n",
       "Log inode " + std::to_string(log0) + " is not referenced in the file system descriptor.\n"},
      {"Delete log file entry? yes\n", "Delete log? yes\n"}));
  ASSERT_NO_FATAL_FAILURE(listSoundAfterwards(static_cast<int32_t>(freeIno), gen0, sums));
}

// The second entry made to name the first one's log: the second reference
// is "more than one link", one entry for that log is left, a new log
// takes the removed entry's place and the log nobody names is deleted.
TEST_F(FsckLogTest, TwoEntriesNamingOneLogLeaveOneAndANewLog)
{
  const std::string sums = makeFiles();
  std::string why;
  {
    // A file system of one node lists one log: a first repair (an entry
    // naming a free inode) tops the list up to two.
    const uint32_t freeIno = freeInode();
    FsDamage first(paths());
    ASSERT_TRUE(first.open(&why)) << why;
    int32_t ino = -1;
    uint32_t gen = 0;
    ASSERT_TRUE(first.logItem(0, &ino, &gen));
    ASSERT_TRUE(first.setLogItem(0, static_cast<int32_t>(freeIno), gen, &why)) << why;
    RunResult r = check("-y");
    ASSERT_EQ(r.rc, 4) << r.out;
  }
  FsDamage dmg(paths());
  ASSERT_TRUE(dmg.open(&why)) << why;
  const int n = dmg.logItems();
  ASSERT_EQ(n, 2);
  int32_t log0 = -1, log1 = -1;
  uint32_t gen0 = 0, gen1 = 0;
  ASSERT_TRUE(dmg.logItem(0, &log0, &gen0));
  ASSERT_TRUE(dmg.logItem(1, &log1, &gen1));
  ASSERT_TRUE(dmg.setLogItem(1, log0, gen0, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Log inode " + std::to_string(log0) + " has more than one link.\n", "Delete log file entry? no\n",
       "Log inode " + std::to_string(log1) + " is not referenced in the file system descriptor.\n"},
      {"Delete log file entry? yes\n", "Delete log? yes\n"}));
  const std::vector<int32_t> now = logInodes();
  EXPECT_EQ(std::count(now.begin(), now.end(), log0), 1);
  ASSERT_NO_FATAL_FAILURE(listSoundAfterwards(log1, gen1, sums));
}

// A recovery that fails before the check (a trigger point of the recovery
// of a daemon started after fs1's was killed while mounted): with consent
// the logs of failed groups are dropped and new logs made once the check
// opens the file system, and fs1 mounts with its files afterwards.
TEST_F(FsckLogTest, AFailedRecoveryIsAnsweredWithNewLogs)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  const std::string sums = makeFiles();
  const std::vector<int32_t> before = logInodes();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo unsynced > /brix/fs1/late").rc, 0);
  node->signalProcess(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  const std::string cfg = node->readVar("etc/brix.cfg");
  node->writeVar("etc/brix.cfg", cfg + "trigger RecoveryFailure 1\n");
  ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
  RunResult r = check("-y");
  EXPECT_EQ(r.rc, 4) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Log recovery failed.  In order to continue, the old logs\nmust be removed and new logs must "
                         "be created.\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Create new logs? yes\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Unable to create new logs.")) << r.out;
  EXPECT_TRUE(has(r.out, "File system has been repaired.\n")) << r.out;
  node->writeVar("etc/brix.cfg", cfg);
  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  // The trigger fails the recovery as a whole, no log group in it: the
  // groups marked failed (none) are dropped, and new logs top the list up
  // to two.
  const std::vector<int32_t> now = logInodes();
  EXPECT_EQ(now.size(), 2u);
  int made = 0;
  for (int32_t ino : now)
    made += std::count(before.begin(), before.end(), ino) == 0 ? 1 : 0;
  EXPECT_EQ(made, 1);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(fileSums(), sums);
  EXPECT_EQ(run("echo after > /brix/fs1/after && cat /brix/fs1/after").out, "after\n");
}

// The same failed recovery met by an online check: it ends with status 8
// and says nothing more, and its end leaves the recovery to the next
// user: fs1 mounts afterwards, its log replayed, with its files.
TEST_F(FsckLogTest, AnOnlineCheckWhoseRecoveryFailsEndsWith8AndSaysNothing)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  const std::string sums = makeFiles();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo unsynced > /brix/fs1/late").rc, 0);
  node->signalProcess(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  const std::string cfg = node->readVar("etc/brix.cfg");
  node->writeVar("etc/brix.cfg", cfg + "trigger RecoveryFailure 1\n");
  ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
  RunResult r = check("-o -n");
  EXPECT_EQ(r.rc, 8) << r.out << console() << node->readVar("brixd.err");
  EXPECT_EQ(r.out, "") << console();
  node->writeVar("etc/brix.cfg", cfg);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(fileSums(), sums);
}

}  // namespace
