// Block allocation end to end on one node with fs1 mounted through FUSE:
// the node's allocations draw every region of the pool from the
// allocation manager it runs itself (service 8 by local delivery), until
// writes find no space; freed, the same space is allocated again; and
// after kill -9 of the daemon in the middle of allocating, the new
// daemon's manager recovers its regions and allocation goes on.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

// qxcrfs's default geometry: blocks of 256 KiB.
const long long kBlockKB = 256;

class AllocFillTest : public FuseMountedTest
{
 protected:
  // Two 48 MiB disks: a few hundred blocks, filled in seconds.
  AllocFillTest() : FuseMountedTest("allocfill", 48LL << 20) {}

  void SetUp() override
  {
    FuseMountedTest::SetUp();
    if (HasFatalFailure())
      return;
    // Writes files of 1 MiB under DIR (files f<i>, block k of file i of
    // bytes that depend on i and k), each synced, until a write or a sync
    // fails; prints the blocks of the synced files and the error's name.
    // "check DIR" prints the files whose bytes are not theirs; "hold DIR
    // N" stops after N files, writes half of the next one without a sync,
    // writes its process id to /var/brix/tmp/held and waits (the daemon
    // allocating for it).
    node->writeVar("fill.py", "import errno, os, random, signal, sys\n"
                              "def chunk(i, k):\n"
                              "    return random.Random(i * 4 + k).randbytes(262144)\n"
                              "if sys.argv[1] == 'check':\n"
                              "    d = sys.argv[2]\n"
                              "    bad = []\n"
                              "    for n in os.listdir(d):\n"
                              "        i = int(n[1:])\n"
                              "        data = open('%s/%s' % (d, n), 'rb').read()\n"
                              "        want = b''.join(chunk(i, k) for k in range(len(data) // 262144))\n"
                              "        if data[:len(want)] != want:\n"
                              "            bad.append(n)\n"
                              "    print('bad', sorted(bad))\n"
                              "    sys.exit(0)\n"
                              "hold = sys.argv[1] == 'hold'\n"
                              "d = sys.argv[2] if hold else sys.argv[1]\n"
                              "os.makedirs(d, exist_ok=True)\n"
                              "blocks, i, err = 0, 0, 'none'\n"
                              "while True:\n"
                              "    if hold and i == int(sys.argv[3]):\n"
                              "        fd = os.open('%s/f%d' % (d, i), os.O_WRONLY | os.O_CREAT, 0o644)\n"
                              "        os.write(fd, chunk(i, 0))\n"
                              "        os.write(fd, chunk(i, 1))\n"
                              "        open('/var/brix/tmp/held', 'w').write(str(os.getpid()))\n"
                              "        while True:\n"
                              "            signal.pause()\n"
                              "    fd = os.open('%s/f%d' % (d, i), os.O_WRONLY | os.O_CREAT, 0o644)\n"
                              "    try:\n"
                              "        for k in range(4):\n"
                              "            os.write(fd, chunk(i, k))\n"
                              "        os.fsync(fd)\n"
                              "    except OSError as e:\n"
                              "        err = errno.errorcode.get(e.errno, str(e.errno))\n"
                              "        os.close(fd)\n"
                              "        break\n"
                              "    os.close(fd)\n"
                              "    blocks += 4\n"
                              "    i += 1\n"
                              "print(blocks, err)\n");
  }
  RunResult dump(const std::string &what)
  {
    return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump \"" + what + "\"");
  }
  // Fills DIR: the blocks of the synced files, and the error that ended.
  std::string fill(const std::string &dir)
  {
    return node->exec("/usr/bin/python3 /var/brix/fill.py /brix/fs1/" + dir + " 2>&1").out;
  }
  // The line of pool 0's region counts in the manager's dump.
  std::string poolRegions()
  {
    const std::string d = dump("allocmgr").out;
    size_t at = d.find("----- Storage pool 0 ");
    at = at == std::string::npos ? at : d.find("  Regions: total ", at);
    return at == std::string::npos ? "" : d.substr(at, d.find('\n', at) - at);
  }
  long long statfsFree() { return space("%f"); }
  // qxdf, which collects the manager's figures, counts no free KB in
  // whole blocks in the pool.
  bool noWholeBlockFree()
  {
    const std::string q = run("timeout 60 " + TestNode::bin("qxdf") + " fs1").out;
    const size_t at = q.find("(pool total)");
    long long totalKB = -1, fullKB = -1;
    return at != std::string::npos && sscanf(q.c_str() + at, "(pool total) %lld %lld", &totalKB, &fullKB) == 2 &&
           fullKB == 0;
  }
};

// The fill draws every region with free blocks from this node's own
// manager; when writes find no space, neither the manager's figures nor
// statfs show a free block.  Freed, the same number of blocks is written
// again.
TEST_F(AllocFillTest, AFullPoolIsFreedAndFilledAgainToTheSameCount)
{
  const std::string first = fill("a");
  const long long blocks = atoll(first.c_str());
  ASSERT_EQ(first, std::to_string(blocks) + " ENOSPC\n") << console() << node->readVar("brixd.err");
  EXPECT_GT(blocks, 200) << "two 48 MiB disks hold some 330 blocks of files";
  // Every region is assigned to this node or full, or has no whole block
  // left (the fill asks for whole blocks).
  EXPECT_EQ(statfsFree(), 0);
  EXPECT_TRUE(noWholeBlockFree()) << run("timeout 60 " + TestNode::bin("qxdf") + " fs1").out;
  const std::string regions = poolRegions();
  int total = -1, avail = -1, unavail = -1, assigned = -1, full = -1;
  ASSERT_EQ(sscanf(regions.c_str(), "  Regions: total %d avail %d unavail %d assign %d full %d", &total, &avail,
                   &unavail, &assigned, &full),
            5)
      << regions;
  EXPECT_EQ(assigned + full + avail + unavail, total) << regions;
  EXPECT_GT(assigned, total / 2) << regions;
  // What no region was handed out for holds no whole free block either.
  const std::string mgr = dump("allocmgr").out;
  EXPECT_TRUE(has(mgr, "\n  totals data 0 meta ")) << mgr;
  EXPECT_EQ(run("python3 /var/brix/fill.py check /brix/fs1/a").out, "bad []\n");

  ASSERT_EQ(run("rm -f /brix/fs1/a/* && echo ok").out, "ok\n");
  EXPECT_EQ(fill("a"), first) << "the freed blocks are allocated again";
  EXPECT_EQ(statfsFree(), 0);
  EXPECT_TRUE(noWholeBlockFree()) << run("timeout 60 " + TestNode::bin("qxdf") + " fs1").out;
  EXPECT_EQ(run("python3 /var/brix/fill.py check /brix/fs1/a").out, "bad []\n");
}

// kill -9 of the daemon while it allocates: the next daemon replays the
// log, its manager recovers the pool's regions on the first request (the
// summary file read, recovery complete) and allocation goes on until the
// pool is full, without handing out a block a synced file holds.
TEST_F(AllocFillTest, AllocationGoesOnAfterTheDaemonIsKilledMidway)
{
  run("rm -f /var/brix/tmp/held; setsid python3 /var/brix/fill.py hold /brix/fs1/a 20 > /var/brix/tmp/fill.out "
      "2>&1 < /dev/null &");
  ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/tmp/held && echo y").out == "y\n"; }))
      << run("ls /brix/fs1/a | wc -l").out << node->readVar("tmp/fill.out");
  ASSERT_TRUE(node->signalProcess(daemon, SIGKILL)) << console();
  // The writer goes too: its open file would keep the mount.
  ASSERT_TRUE(node->signalProcess(atoi(node->readVar("tmp/held").c_str()), SIGKILL));
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console();
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();

  const long long kept = atoll(run("du -sk /brix/fs1/a | cut -f1").out.c_str()) / kBlockKB;
  EXPECT_GE(kept, 20 * 4) << "the synced files survive";
  // The file being written when the daemon died holds what the replay
  // kept of it; the synced ones are checked.
  ASSERT_EQ(run("rm -f /brix/fs1/a/f20 && echo ok").out, "ok\n");
  const std::string second = fill("b");
  const long long blocks = atoll(second.c_str());
  ASSERT_EQ(second, std::to_string(blocks) + " ENOSPC\n") << console() << node->readVar("brixd.err");
  EXPECT_GT(blocks, 0);
  const std::string mgr = dump("allocmgr").out;
  EXPECT_TRUE(has(mgr, "  Summary File recovery Complete at ")) << mgr;
  EXPECT_TRUE(has(mgr, "\n  RecoveryComplete at ") || has(mgr, "\n  RecoveryPhaseTwo at ")) << mgr;
  EXPECT_TRUE(has(mgr, "  recoveries full 1 ")) << mgr;
  // No block of a synced file was handed out again.
  EXPECT_EQ(run("python3 /var/brix/fill.py check /brix/fs1/a").out, "bad []\n");
  EXPECT_EQ(run("python3 /var/brix/fill.py check /brix/fs1/b").out, "bad []\n");
}

}  // namespace
