// The disk commands while three nodes mount fs1: each runs from node 2
// (the manager, node 1, does the work) while node 3 writes.  A deleted
// disk's data moves off it on every node's behalf, and afterwards every
// node reads every file the same and reports the same free space; a new
// pool's disk added (also additions stopped part way) and deleted again
// panics no node.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class DiskCmdsNodes : public MultiMountTest
{
 protected:
  DiskCmdsNodes()
  {
    sharedFileDisks = true;
    sharedDisks = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1;d2:file::2";
  }
  // Arms (count 0) or disarms (-1) a trigger point on every node.
  bool trigger(const std::string &point, int count)
  {
    for (int i = 1; i <= kNodes; i++)
    {
      RunResult t = run(i, "timeout 60 " + TestNode::bin("msgtool") + " debug test trigger " + point + " " +
                               std::to_string(count) + " 2>&1");
      if (t.rc != 0 || t.out.find("Unrecognized command") != std::string::npos)
        return false;
    }
    return true;
  }
  RunResult tool(int i, const std::string &line) { return run(i, "timeout 300 " + TestNode::bin(line) + " 2>&1"); }
  // Node i's administration side names only d1 for fs1 from now on.
  void stanzaWithoutD2(int i)
  {
    TestNode &n = *nodes[i - 1];
    n.writeVar("program.tmp",
               "#!/bin/sh\ncase \"$1\" in\n"
               "getNodeList) cat /var/brix/nodelist ;;\n"
               "getFSNames) echo /dev/fs1 ;;\n"
               "getQuotaEnabledFS) : ;;\n"
               "getEFOptions) [ \"$2\" = fs1 ] || exit 19; printf 'rw,disks=d1:file\\n/brix/fs1\\n' ;;\n"
               "esac\nexit 0\n",
               true);
    n.exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
  }
  // qxdf's lines of its disks and totals (the inode lines vary with
  // each node's own unreported counts).
  std::string diskLines(int i)
  {
    const std::string df = tool(i, "qxdf fs1").out;
    return df.substr(0, df.find("Inode Information"));
  }
};

TEST_F(DiskCmdsNodes, ADeletionFromAnotherNodeWhileAThirdWritesLeavesEveryNodeAgreeing)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  std::string sums[kNodes + 1];
  for (int i = 1; i <= kNodes; i++)
  {
    const std::string f = "/brix/fs1/f" + std::to_string(i);
    RunResult r = run(i, "timeout -k 5 120 dd if=/dev/urandom of=" + f + " bs=1M count=4 conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i);
    sums[i] = sha(i, f);
  }
  for (int i = 1; i <= kNodes; i++)
    stanzaWithoutD2(i);
  const int pieces = 16;
  ASSERT_NO_FATAL_FAILURE(startWriter(3, "/brix/fs1/w", pieces, 4));
  ASSERT_TRUE(eventually([&] { return piecesDone(3) >= 4; })) << logs(3);
  ASSERT_NO_FATAL_FAILURE(releaseWriter(3));
  RunResult r = tool(2, "qxdeldisk fs1 -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
  EXPECT_NE(r.out.find("qxdeldisk completed.\n"), std::string::npos) << r.out;
  ASSERT_TRUE(eventually([&] { return piecesDone(3) == pieces; })) << logs(3);
  for (int j = 1; j <= kNodes; j++)
  {
    EXPECT_EQ(tool(j, "qxlsdisk fs1").out.find("\nd2 "), std::string::npos) << "node " << j;
    for (int i = 1; i <= kNodes; i++)
      EXPECT_EQ(sha(j, "/brix/fs1/f" + std::to_string(i)), sums[i]) << "node " << j << " reads f" << i;
    EXPECT_EQ(badPieces(j, 3, "/brix/fs1/w"), "") << "node " << j;
    EXPECT_EQ(out(j).find("unmounted by the system"), std::string::npos) << logs(j);
  }
  // Once every node's frees settled, every node reports the same disks.
  std::string first;
  EXPECT_TRUE(eventually([&] {
    first = diskLines(1);
    return first.find("\nd1 ") != std::string::npos && diskLines(2) == first && diskLines(3) == first;
  })) << first << diskLines(2) << diskLines(3);
  EXPECT_EQ(first.find("\nd2 "), std::string::npos) << first;
}

// A new pool's disk added from node 2 while node 3 writes: first four
// additions that each stop at one of the command's steps (the command's
// exit takes the half-added disk and its pool out again), then one that
// completes, then the disk's deletion, which deletes the pool's map.  The
// other nodes learn of every change to the pool's record through the
// descriptor's broadcast, and none of them panics over it; every file
// reads the same on every node.
TEST_F(DiskCmdsNodes, APoolAddedAndDeletedFromAnotherNodeWhileAThirdWritesPanicsNoNode)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the command's stop points are test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const std::string f = "/brix/fs1/f";
  RunResult w = run(1, "timeout -k 5 120 dd if=/dev/urandom of=" + f + " bs=1M count=4 conv=fsync 2>&1");
  ASSERT_EQ(w.rc, 0) << w.out << logs(1);
  const std::string sum = sha(1, f);
  const int pieces = 48;
  ASSERT_NO_FATAL_FAILURE(startWriter(3, "/brix/fs1/w", pieces));
  auto noPanic = [&](const std::string &what, const RunResult &r) {
    for (int j = 1; j <= kNodes; j++)
      ASSERT_EQ(out(j).find("unmounted by the system"), std::string::npos)
          << what << ": node " << j << "\n" << r.out << logs(1) << logs(2) << logs(3);
  };
  const std::string add = "qxadddisk fs1 -d \"d3:file::3:0:1:p1\"";
  for (const char *point : {"afterAddDiskBeingFormatted", "afterAddDiskAddSegment", "afterAddDiskAddedToAllocMap",
                            "afterAddDiskInitAllocMap"})
  {
    SCOPED_TRACE(point);
    ASSERT_TRUE(trigger(point, 0));
    RunResult r = tool(2, add);
    EXPECT_TRUE(trigger(point, -1));
    EXPECT_EQ(r.rc, 4) << r.out << logs(1) << logs(2);
    ASSERT_NO_FATAL_FAILURE(noPanic(point, r));
  }
  RunResult r = tool(2, add);
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
  ASSERT_NO_FATAL_FAILURE(noPanic("the addition", r));
  for (int j = 1; j <= kNodes; j++)
    EXPECT_NE(tool(j, "qxlsdisk fs1").out.find("\nd3 "), std::string::npos) << "node " << j;
  r = tool(2, "qxdeldisk fs1 -d d3");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
  ASSERT_NO_FATAL_FAILURE(noPanic("the deletion", r));
  ASSERT_TRUE(eventually([&] { return piecesDone(3) == pieces; })) << logs(3);
  for (int j = 1; j <= kNodes; j++)
  {
    EXPECT_EQ(tool(j, "qxlsdisk fs1").out.find("\nd3 "), std::string::npos) << "node " << j;
    EXPECT_EQ(sha(j, f), sum) << "node " << j;
    EXPECT_EQ(badPieces(j, 3, "/brix/fs1/w"), "") << "node " << j;
  }
  ASSERT_NO_FATAL_FAILURE(noPanic("the end", r));
}

}  // namespace
