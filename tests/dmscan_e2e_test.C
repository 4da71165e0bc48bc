// The DMAPI calls that walk many objects or many extents with a cookie
// the caller keeps, on fs1 made with DMAPI and mounted on three nodes,
// `dmtest serve` on node 2 answering the mount events: allocation
// information (data and hole runs of files written through the mount),
// the bulk scans of the whole file system and the directory scan, their
// refusals of bad input, and the calls of a file in data-shipping mode
// carried out by its metanode.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

class DmScanTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    dir = TestNode::runDir() + "/dmscan-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = "dms";
    pagePool = "64M";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 3, std::string("dmapiEnable\n") + kFastLeases + extraCfg));
    for (int i = 1; i <= 3; i++)
      listFs1(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" -z yes 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1);
    r = run(2, "setsid " + TestNode::bin("dmtest") + " serve hsm-b continue > /var/brix/tmp/serve.log 2>&1 < /dev/null & echo $!");
    server = atoi(r.out.c_str());
    ASSERT_TRUE(eventually([&] {
      return nodes[1]->readVar("tmp/serve.log").find("serve: session 0x") != std::string::npos;
    })) << nodes[1]->readVar("tmp/serve.log") << err(2);
    for (int i = 1; i <= 3; i++)
    {
      r = run(i, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
      ASSERT_EQ(r.rc, 0) << i << "\n" << r.out << err(i);
    }
    for (int i : {1, 2, 3})
    {
      const RunResult s = dmtest(i, "session create scan-" + std::to_string(i));
      const size_t at = s.out.find("dm_create_session: 0x");
      ASSERT_NE(at, std::string::npos) << s.out << err(i);
      sids[i] = s.out.substr(at + 19, s.out.find('\n', at) - at - 19);
    }
    std::smatch m;
    const std::string d = nodes[0]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
    ASSERT_TRUE(std::regex_search(d, m, std::regex("\"fs1\" id ([0-9A-F]{8}:[0-9A-F]{8}) "))) << d;
    fsId = m[1].str();
    B = atoll(run(1, "stat -f -c %S /brix/fs1").out.c_str());
    ASSERT_GT(B, 1024);
  }
  void TearDown() override
  {
    if (server > 0)
      nodes[1]->signalProcess(server, SIGKILL);
    for (size_t i = 0; i < nodes.size(); i++)
      nodes[i]->exec("umount -l /brix/fs1");
    ClusterTest::TearDown();
    (void)system(("rm -rf " + dir).c_str());
  }
  RunResult run(int i, const std::string &line) { return nodes[i - 1]->execArgv({"sh", "-c", line}); }
  RunResult dmtest(int i, const std::string &args)
  {
    return nodes[i - 1]->exec("timeout 120 " + TestNode::bin("dmtest") + " " + args);
  }
  // dd of `count` blocks of random bytes at block `seek` of the file.
  void writeBlocks(const std::string &path, int64_t seek, int64_t count, int i = 1)
  {
    const RunResult r = run(i, "dd if=/dev/urandom of=" + path + " bs=" + std::to_string(B) + " seek=" +
                                   std::to_string(seek) + " count=" + std::to_string(count) + " conv=notrunc 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  // The extents line of a data or hole run.
  static std::string ext(const char *kind, int64_t start, int64_t len)
  {
    return std::string("  ") + kind + " " + std::to_string(start) + " " + std::to_string(len) + "\n";
  }
  static std::string head(int r, int64_t offset, int count)
  {
    return "dm_get_allocinfo: " + std::to_string(r) + " offset " + std::to_string(offset) + " count " +
           std::to_string(count) + "\n";
  }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  void expectAllAlive()
  {
    for (int i = 1; i <= 3; i++)
    {
      EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
      EXPECT_EQ(err(i).find("ssert"), std::string::npos) << i << "\n" << err(i);
    }
  }

  std::string dir, fsId, extraCfg;
  std::map<int, std::string> sids;
  int server = 0;
  int64_t B = 0;
};

// Data and hole runs as the block map holds them once the file's dirty
// data was written: the runs from an offset inside a block, a walk that
// stops when the room is full and goes on from the offset it gave, holes
// over blocks no indirect block maps, and the refusals.
TEST_F(DmScanTest, AllocationInformationGivesTheFilesDataAndHoleRuns)
{
  const std::string f = "/brix/fs1/a";
  // Data in blocks 0 and 1, a hole in block 2: the size is 3 blocks.
  ASSERT_NO_FATAL_FAILURE(writeBlocks(f, 0, 2));
  ASSERT_EQ(run(1, "truncate -s " + std::to_string(3 * B) + " " + f).rc, 0);
  RunResult r = dmtest(1, "allocinfo " + f);
  EXPECT_EQ(r.out, head(0, 0, 2) + ext("data", 0, 2 * B) + ext("hole", 2 * B, B)) << r.out << err(1);
  r = dmtest(1, "allocinfo " + f + " 100 8");
  EXPECT_EQ(r.out, head(0, 0, 2) + ext("data", 100, 2 * B - 100) + ext("hole", 2 * B, B)) << r.out;
  // Three runs, room for one at a time: each call goes on where the last
  // extent ended, the last one says there is no more.
  const std::string g = "/brix/fs1/g";
  ASSERT_NO_FATAL_FAILURE(writeBlocks(g, 0, 1));
  ASSERT_NO_FATAL_FAILURE(writeBlocks(g, 4, 1));
  EXPECT_EQ(dmtest(1, "allocinfo " + g + " 0 1").out, head(1, B, 1) + ext("data", 0, B));
  EXPECT_EQ(dmtest(1, "allocinfo " + g + " " + std::to_string(B) + " 1").out, head(1, 4 * B, 1) + ext("hole", B, 3 * B));
  EXPECT_EQ(dmtest(1, "allocinfo " + g + " " + std::to_string(4 * B) + " 1").out, head(0, 0, 1) + ext("data", 4 * B, B));
  // From inside a hole block: the hole ends at the end of the last hole
  // block.
  r = dmtest(1, "allocinfo " + g + " " + std::to_string(B + 5) + " 8");
  EXPECT_EQ(r.out, head(0, 0, 2) + ext("hole", B + 5, 3 * B - 5) + ext("data", 4 * B, B)) << r.out;
  // A short last block: the data ends at the size.
  const std::string s = "/brix/fs1/s";
  ASSERT_EQ(run(1, "head -c 1000 /dev/urandom > " + s).rc, 0);
  EXPECT_EQ(dmtest(1, "allocinfo " + s).out, head(0, 0, 1) + ext("data", 0, 1000));
  // An empty file, and an offset at or past the size: nothing.
  ASSERT_EQ(run(1, ": > /brix/fs1/e").rc, 0);
  EXPECT_EQ(dmtest(1, "allocinfo /brix/fs1/e").out, head(0, 0, 0));
  EXPECT_EQ(dmtest(1, "allocinfo " + s + " 1000 4").out, head(0, 0, 0));
  // Data far out: the blocks between lie under indirect blocks that were
  // never made.
  const std::string far = "/brix/fs1/far";
  ASSERT_NO_FATAL_FAILURE(writeBlocks(far, 0, 1));
  const int64_t farBlock = 20000;
  ASSERT_NO_FATAL_FAILURE(writeBlocks(far, farBlock, 1));
  r = dmtest(1, "allocinfo " + far);
  EXPECT_EQ(r.out, head(0, 0, 3) + ext("data", 0, B) + ext("hole", B, (farBlock - 1) * B) +
                       ext("data", farBlock * B, B))
      << r.out;
  // Another node sees what node 1 wrote: its walk follows a flush there.
  EXPECT_EQ(dmtest(3, "allocinfo " + g).out,
            head(0, 0, 3) + ext("data", 0, B) + ext("hole", B, 3 * B) + ext("data", 4 * B, B));

  // Refusals: no room, room that overflows, a negative offset, a
  // directory.
  const struct
  {
    std::string args, want;
  } bad[] = {
      {g + " 0 0", "dm_get_allocinfo: error 22 "},
      {g + " 0 89478486", "dm_get_allocinfo: error 22 "},
      {g + " -1 4", "dm_get_allocinfo: error 22 "},
      {"/brix/fs1 0 4", "dm_get_allocinfo: error 22 "},
  };
  for (const auto &c : bad)
  {
    r = dmtest(1, "allocinfo " + c.args);
    EXPECT_TRUE(r.contains(c.want)) << c.args << "\n" << r.out;
  }
  expectAllAlive();
}

}  // namespace
