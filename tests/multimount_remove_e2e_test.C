// A file written on node 2 and then truncated, cleared and removed from
// node 3, three nodes mounting fs1 (tests/support/MultiMountTest.h): every
// node sees each change, the cleared and removed blocks come back to the
// free space, and the remove leaves the free space as it was before the
// file.  The file's metanode is node 2, which made and wrote it, or node
// 1, which made it before node 2 wrote it.  A file that a data-shipping
// run keeps on its metanode is truncated and removed there for node 3.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountRemove : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    MultiMountTest::SetUp();
    if (HasFatalFailure())
      return;
    for (int i = 1; i <= kNodes; i++)
      ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  }
  // qxdf's free counts on node 1, the manager: its disk and inode lines
  // without the time they were taken.
  std::string df() { return run(1, "timeout 120 " + TestNode::bin("qxdf") + " fs1 2>&1 | grep -v 'as of'").out; }
  // df() read until two reads running agree: frees and the regions'
  // reports to the manager may still be on their way.
  std::string settledDf()
  {
    std::string last, now;
    eventually([&] {
      last = now;
      now = df();
      return now == last;
    });
    return now;
  }
  // Size and 512-byte blocks of the file as node i sees it.
  std::string sizeAndBlocks(int i, const std::string &f) { return run(i, "stat -c '%s %b' " + f + " 2>&1").out; }
  long blocks(int i, const std::string &f)
  {
    const std::string s = sizeAndBlocks(i, f);
    return atol(s.c_str() + s.find(' ') + 1);
  }
  // The metanode line of node i's cached file f ("metanode ADDR (this
  // node)" or "(other node)"), from its dump of files.
  std::string metanodeSeenBy(int i, const std::string &f)
  {
    const std::string ino = run(i, "stat -c %i " + f).out;
    const std::string dump = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump files 2>&1").out;
    const size_t at = dump.find("  inode " + ino.substr(0, ino.find('\n')) + " snap 0 ");
    const size_t m = at == std::string::npos ? at : dump.find("  metanode ", at);
    return m == std::string::npos ? "inode " + ino + " not in the dump"
                                  : dump.substr(m + 2, dump.find(" takeovers", m) - m - 2);
  }
  // Runs a shell line on node i that must succeed.
  void must(int i, const std::string &line)
  {
    RunResult r = run(i, "timeout -k 5 120 sh -c '" + line + "' 2>&1");
    ASSERT_EQ(r.rc, 0) << i << ": " << line << "\n" << r.out << logs(i) << logs(2);
  }
  void changedOnNode3(const std::string &f);
  // The test-build command "dsrun fs1 INO WHAT" on node i, its outcome
  // from the daemon's output.
  std::string dsrun(int i, const std::string &ino, const std::string &what)
  {
    const std::string line = "dsrun: fs1 ino " + ino + " " + what + ": err ";
    run(i, "timeout 60 " + TestNode::bin("msgtool") + " debug test dsrun fs1 " + ino + " " + what + " 2>&1");
    std::string got;
    eventually([&] {
      const std::string o = out(i);
      const size_t at = o.rfind(line);
      got = at == std::string::npos ? "" : o.substr(at + line.size(), o.find('\n', at) - at - line.size());
      return !got.empty();
    });
    return got;
  }
};

// The reference copy on node 2 is made the way node 3 changes the file;
// after each change every node reads the reference's bytes and size.
void MultiMountRemove::changedOnNode3(const std::string &f)
{
  const std::string ref = "/var/brix/tmp/ref";
  const std::string full = sizeAndBlocks(2, f);
  ASSERT_EQ(full.rfind(std::to_string(8 << 20) + " ", 0), 0u) << full;
  // Cut inside a block, so that the new last block keeps a tail.
  const long cut = (5 << 20) + 12345;
  ASSERT_NO_FATAL_FAILURE(must(3, "truncate -s " + std::to_string(cut) + " " + f));
  ASSERT_NO_FATAL_FAILURE(must(2, "truncate -s " + std::to_string(cut) + " " + ref));
  const std::string want = sha(2, ref);
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(sizeAndBlocks(i, f).rfind(std::to_string(cut) + " ", 0), 0u)
        << i << ": " << sizeAndBlocks(i, f) << logs(i);
    EXPECT_EQ(sha(i, f), want) << i << logs(i);
  }
  // A hole punched over whole blocks and into part of one: the whole
  // blocks go back to the free space, the partial one is zeroed.
  const long before = blocks(3, f);
  ASSERT_NO_FATAL_FAILURE(must(3, "fallocate -p -o 1048576 -l 2200000 " + f));
  ASSERT_NO_FATAL_FAILURE(must(2, "fallocate -p -o 1048576 -l 2200000 " + ref));
  const std::string cleared = sha(2, ref);
  ASSERT_NE(cleared, want);
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(sha(i, f), cleared) << i << logs(i);
    EXPECT_EQ(sizeAndBlocks(i, f).rfind(std::to_string(cut) + " ", 0), 0u) << i << ": " << sizeAndBlocks(i, f);
    EXPECT_LT(blocks(i, f), before - 2 * 1024) << i << ": " << sizeAndBlocks(i, f);
  }
}

class MultiMountRemoveBy : public MultiMountRemove, public ::testing::WithParamInterface<int>
{
};

// The figures the remove comes back to are taken once the manager (node
// 1) has made the pool's summary file: it takes its block at the
// manager's first sync period after the first mount, which this test runs
// past while the remove's frees wait for node 3's own sync.
TEST_P(MultiMountRemoveBy, AFileChangedAndRemovedOnAThirdNodeGivesItsSpaceBack)
{
  const int metanode = GetParam();
  const std::string f = "/brix/fs1/f";
  ASSERT_TRUE(nodes[0]->summaryFileMade()) << logs(1);
  const std::string before = settledDf();
  ASSERT_NE(before.find("Inode Information"), std::string::npos) << before << logs(1);
  if (metanode != 2)
  {
    ASSERT_NO_FATAL_FAILURE(must(metanode, ": > " + f));
  }
  ASSERT_NO_FATAL_FAILURE(must(2,
                               "dd if=/dev/urandom of=/var/brix/tmp/ref bs=1M count=8 2>/dev/null && "
                               "dd if=/var/brix/tmp/ref of=" +
                                   f + " bs=1M conv=notrunc,fsync 2>/dev/null"));
  EXPECT_NE(settledDf(), before);
  const std::string mine = "metanode 10.202.7." + std::to_string(metanode);
  EXPECT_EQ(metanodeSeenBy(metanode, f), mine + " (this node)");
  EXPECT_EQ(metanodeSeenBy(metanode == 2 ? 1 : 2, f), mine + " (other node)");
  ASSERT_NO_FATAL_FAILURE(changedOnNode3(f));
  RunResult r = run(3, "timeout -k 5 60 rm " + f + " 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3) << logs(2) << logs(1);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "test -e " + f + " && echo there || echo gone").out, "gone\n") << i << logs(i);
  // Frees to a region another node owns may wait for node 3's sync, once
  // a minute, which a test build's daemon runs when asked.
  std::string now;
  EXPECT_TRUE(eventually(
      [&] {
        now = df();
        if (now == before)
          return true;
        (void)nodes[2]->endAllocPeriod(false);
        return false;
      },
      std::chrono::milliseconds(kEventuallyLimit.count() + 60000)))
      << "before:\n"
      << before << "now:\n"
      << now << logs(1);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// A file in a data-shipping run on its metanode, node 2 (only the run's
// state: the test-build command "dsrun"): node 3 may not lock it, so an
// ordinary instance there cannot truncate it, a live client instance of
// the run sends the truncate to the metanode, and a remove is sent there
// whole; every node sees each result.
TEST_F(MultiMountRemove, AFileInARunOnItsMetanodeIsTruncatedAndRemovedThere)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  const std::string f = "/brix/fs1/f";
  const std::string before = settledDf();
  ASSERT_NO_FATAL_FAILURE(must(2, "dd if=/dev/urandom of=" + f + " bs=1M count=2 conv=fsync 2>/dev/null"));
  std::string ino = run(2, "stat -c %i " + f).out;
  ino = ino.substr(0, ino.find('\n'));
  // Node 3's client: the file opened before the run (a write open of a
  // file in a run is refused), truncated once its instance is the run's
  // client.
  ASSERT_EQ(run(3, "mkfifo /var/brix/tmp/gate && echo ok").out, "ok\n");
  nodes[2]->writeVar("tmp/client.py",
                     "import os\n"
                     "fd = os.open('" +
                         f +
                         "', os.O_RDWR)\n"
                         "print('opened', flush=True)\n"
                         "gate = os.fdopen(os.open('/var/brix/tmp/gate', os.O_RDWR))\n"
                         "gate.readline()\n"
                         "try:\n"
                         "  os.ftruncate(fd, 4096)\n"
                         "  print('truncated', flush=True)\n"
                         "except OSError as e:\n"
                         "  print('errno', e.errno, flush=True)\n");
  run(3, "setsid python3 /var/brix/tmp/client.py > /var/brix/tmp/client.out 2>&1 < /dev/null &");
  std::string got;
  ASSERT_TRUE(eventually([&] {
    got = nodes[2]->readVar("tmp/client.out");
    return got.find('\n') != std::string::npos;
  })) << got;
  ASSERT_EQ(got, "opened\n");
  ASSERT_EQ(dsrun(2, ino, "on"), "0") << logs(2);
  const std::string two = std::to_string(2 << 20) + "\n";
  RunResult r = run(3, "timeout -k 5 60 truncate -s 0 " + f + " 2>&1");
  EXPECT_NE(r.rc, 0) << r.out;
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "stat -c %s " + f).out, two) << i << logs(i);

  ASSERT_EQ(dsrun(3, ino, "client"), "0") << logs(3);
  ASSERT_EQ(run(3, "timeout 60 sh -c 'echo go > /var/brix/tmp/gate' && echo ok").out, "ok\n");
  EXPECT_TRUE(eventually([&] {
    got = nodes[2]->readVar("tmp/client.out");
    return got.size() > 7 && got.back() == '\n';
  })) << got;
  EXPECT_EQ(got, "opened\ntruncated\n") << logs(3) << logs(2);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "stat -c %s " + f).out, "4096\n") << i << logs(i);

  r = run(3, "timeout -k 5 60 rm " + f + " 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3) << logs(2);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "test -e " + f + " && echo there || echo gone").out, "gone\n") << i << logs(i);
  std::string now;
  EXPECT_TRUE(eventually([&] {
    now = df();
    return now == before;
  })) << "before:\n"
      << before << "now:\n"
      << now << logs(1);
}

INSTANTIATE_TEST_SUITE_P(Metanode, MultiMountRemoveBy, ::testing::Values(2, 1),
                         [](const ::testing::TestParamInfo<int> &p) { return "OnNode" + std::to_string(p.param); });

}  // namespace
