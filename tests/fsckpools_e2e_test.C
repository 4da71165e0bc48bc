// The file system check of fs1 with a second storage pool: the pool's
// block allocation map is read (and repaired) through the map file the
// file system already holds open, and the daemon stays up.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/FsDamage.h"
#include "tests/support/FsckCmdTest.h"
#include "tests/support/FuseFsTest.h"

namespace {

class FsckPoolsTest : public FsckCmdTest
{
 protected:
  FsckPoolsTest() : FsckCmdTest("fsckpools") { diskFiles = {"d1", "d2", "d3", "d4", "d5"}; }

  RunResult tool(const std::string &line) { return run("timeout 300 " + TestNode::bin(line) + " 2>&1"); }
  // Files in both pools (a policy sends the names starting with "p1" to
  // p1), of known sums; fs1 unmounted.
  std::string filesInTwoPools()
  {
    EXPECT_EQ(mount("fs1").rc, 0) << console();
    RunResult r = tool("qxadddisk fs1 -d \"d3:file::1:1:0;d4:file::4:0:1:p1;d5:file::5:0:1:p1\"");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    node->writeVar("p.txt", "RULE 'p1' SET POOL 'p1' WHERE NAME LIKE 'p1%'\nRULE 'rest' SET POOL 'system'\n");
    r = tool("qxchpolicy fs1 /var/brix/p.txt");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_EQ(run("cd /brix/fs1 && head -c 3145728 /dev/urandom > p1big && echo x > p1small && "
                  "head -c 1048576 /dev/urandom > sys && sync && echo ok")
                  .out,
              "ok\n");
    const std::string sums = sumsOfPoolFiles();
    EXPECT_EQ(unmount(), "");
    return sums;
  }
  std::string sumsOfPoolFiles() { return run("cd /brix/fs1 && sha256sum p1big p1small sys 2>&1").out; }
  // Whether the daemon of the start is still the one running.
  bool daemonAlive() { return kill(daemon, 0) == 0 && countOf(node->readVar("brixd.out"), "brixd ready") == 1; }
};

// A read-only check of both pools' maps is clean and writes nothing; the
// daemon survives it (a second open file of p1's map file shared the
// first one's indirect-block descriptors and stopped the daemon on an
// assertion); blocks leaked in p1 are found and given back there.
TEST_F(FsckPoolsTest, BothPoolsAreCheckedAndLostBlocksInTheSecondAreRepaired)
{
  const std::string sums = filesInTwoPools();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> before = images();
  RunResult r = check("-n");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_EQ(changes(before), "");
  ASSERT_TRUE(daemonAlive()) << console() << node->readVar("brixd.err");
  r = check("-y");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_EQ(changes(before), "");

  // Disk 4 is d4, in p1.
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    std::vector<uint64_t> sectors;
    ASSERT_TRUE(dmg.leakBlocks(4, 3, &sectors, &why)) << why;
  }
  namedAndRepaired({"Lost blocks were found.\n", "Correct the allocation map? no\n"},
                   {"Correct the allocation map? yes\n"});
  ASSERT_TRUE(daemonAlive()) << console() << node->readVar("brixd.err");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(sumsOfPoolFiles(), sums);
  EXPECT_EQ(run("cd /brix/fs1 && head -c 1048576 /dev/urandom > p1more && sync && echo ok").out, "ok\n");
}

}  // namespace
