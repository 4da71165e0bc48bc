// Replicas given back to the files of a file system on one node: fs1 with
// data and metadata on two failure groups (d1, d2) and a descriptor-only
// disk in a third (d3, so that one of the others down leaves a quorum of
// descriptors); files written, d2 stopped while more are written and
// overwritten, d2 started again, a restripe, then d1 stopped: every file
// reads back from d2's replicas alone.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

class ReplicaRepairTest : public FuseMountedTest
{
 protected:
  ReplicaRepairTest() : FuseMountedTest("h138b-replicas")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:1:1;d3:file::3:0:0";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
  RunResult tool(const std::string &name, const std::string &args)
  {
    return run("timeout 300 " + TestNode::bin(name) + " fs1 " + args + " 2>&1");
  }
  // Writes name with count blocks of 64 KiB of random bytes (count 0: an
  // empty file) through the mount and keeps its sha256.
  void write(const std::string &name, int count)
  {
    const std::string f = "/brix/fs1/" + name;
    RunResult r = run("dd if=/dev/urandom of=" + f + " bs=64k count=" + std::to_string(count) +
                      " conv=fsync status=none 2>&1 && sha256sum < " + f);
    ASSERT_EQ(r.rc, 0) << name << ": " << r.out;
    sums[name] = r.out;
  }
  // The files whose sha256 is not what was written, with what was read.
  std::string wrongSums()
  {
    std::string wrong;
    for (const auto &[name, sum] : sums)
    {
      RunResult r = run("sha256sum < /brix/fs1/" + name + " 2>&1");
      if (r.out != sum)
        wrong += name + ": " + r.out;
    }
    return wrong;
  }
  // The descriptor's state of the user files' replication, as the dump
  // of the stripe group prints it.
  std::string dumpLine(const std::string &field)
  {
    RunResult dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe");
    std::smatch m;
    if (!std::regex_search(dump.out, m, std::regex(field + ": (\\w+)")))
      return "no " + field + " in:\n" + dump.out;
    return m[1].str();
  }
  std::map<std::string, std::string> sums;
};

TEST_F(ReplicaRepairTest, AStoppedDiskGetsItsReplicasBackAndHoldsEveryFileAlone)
{
  ASSERT_EQ(run("mkdir -p /brix/fs1/dir/sub").rc, 0);
  const std::vector<std::pair<std::string, int>> first = {
    {"empty", 0}, {"small", 1}, {"dir/mid", 16}, {"dir/sub/big", 64}, {"dir/sub/over", 8}};
  for (const auto &[name, count] : first)
    write(name, count);
  if (HasFatalFailure())
    return;

  RunResult r = tool("qxchdisk", "stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // Written and overwritten while d2 is down: one replica each.
  write("late", 20);
  write("dir/sub/over", 12);
  write("small", 3);
  if (HasFatalFailure())
    return;
  EXPECT_EQ(wrongSums(), "") << console();

  r = tool("qxchdisk", "start -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  RunResult ls = tool("qxlsdisk", "");
  EXPECT_TRUE(std::regex_search(ls.out, std::regex("\\nd2 [^\\n]* up"))) << ls.out;
  EXPECT_EQ(wrongSums(), "") << console();

  r = tool("qxrestripefs", "-r");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Scanning file system metadata, phase 1 ... \n")) << r.out;
  EXPECT_TRUE(has(r.out, "Scanning user file metadata ...\nScan completed successfully.\n")) << r.out;
  // A complete pass leaves only the files whose own flags say so.
  EXPECT_EQ(dumpLine("improper replication of user files"), "some") << r.out;
  RunResult df = tool("qxdf", "");
  std::cout << df.out << "\n" << ls.out;

  // Every file from d2's replicas alone, nothing of it cached.
  r = tool("qxchdisk", "stop -d d1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(wrongSums(), "") << console();
}

}  // namespace
