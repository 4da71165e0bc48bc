// A disk deleted while three nodes mount fs1: the command runs from node
// 2 (the manager, node 1, does the work) while node 3 writes; the data
// moves off the disk on every node's behalf, and afterwards every node
// reads every file the same and reports the same free space.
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
    diskDescs = "d1:file::1;d2:file::2";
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

}  // namespace
