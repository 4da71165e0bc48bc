// Filesets on three nodes mounting fs1 (tests/support/MultiMountTest.h;
// node 1 manages it): an unlink quiesces every mounting node and asks it
// for open files of the fileset; a file held open on node 2 refuses the
// unlink as busy, -f closes it and takes the unlink through, and the
// other nodes see the junction come and go.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class FilesetNodes : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  RunResult tool(int i, const std::string &line) { return run(i, "timeout 120 " + TestNode::bin("") + line + " 2>&1"); }
  std::string sh(int i, const std::string &line) { return run(i, "timeout -k 5 60 sh -c '" + line + "' 2>&1").out; }
};

TEST_F(FilesetNodes, AFileOpenOnAnotherNodeHoldsOffTheUnlinkUnlessForced)
{
  ASSERT_EQ(tool(1, "qxcrfileset fs1 f1").rc, 0);
  RunResult ln = tool(1, "qxlinkfileset fs1 f1 -J /brix/fs1/f1");
  ASSERT_EQ(ln.rc, 0) << ln.out << logs(1);
  ASSERT_EQ(sh(2, "echo held > /brix/fs1/f1/a && echo ok"), "ok\n") << logs(2);
  EXPECT_EQ(sh(3, "cat /brix/fs1/f1/a"), "held\n");
  // Node 2 keeps one file open for reading and one it wrote while the
  // unlinks run.
  run(2, "setsid sh -c 'exec 3</brix/fs1/f1/a 4>/brix/fs1/f1/b; echo written >&4; touch /var/brix/held; sleep 120' "
         ">/dev/null 2>&1 </dev/null &");
  ASSERT_TRUE(eventually([&] { return sh(2, "test -e /var/brix/held && echo y") == "y\n"; }));
  RunResult busy = tool(1, "qxunlinkfileset fs1 f1");
  EXPECT_EQ(busy.rc, EBUSY) << busy.out << logs(1);
  EXPECT_TRUE(busy.contains("Fileset f1 has open files.")) << busy.out;
  EXPECT_EQ(sh(3, "ls /brix/fs1"), "f1\n");
  EXPECT_EQ(sh(3, "cat /brix/fs1/f1/a"), "held\n");
  RunResult forced = tool(1, "qxunlinkfileset fs1 f1 -f");
  EXPECT_EQ(forced.rc, 0) << forced.out << logs(1) << logs(2);
  EXPECT_TRUE(forced.contains("Fileset 'f1' unlinked.")) << forced.out;
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(eventually([&] { return sh(i, "ls /brix/fs1") == ""; })) << i << ": " << sh(i, "ls /brix/fs1");
  // The forced unlink closed node 2's open instances of the held files;
  // the holder's own closes later name nothing the daemon still has.
  const std::string dump = "timeout 60 " + TestNode::bin("debugcmdtool") + " dump instances 2>&1";
  RunResult instances = run(2, dump);
  EXPECT_TRUE(instances.contains("Open instances in stripe group fs1:")) << instances.out;
  EXPECT_FALSE(instances.contains("OpenInstance at 0x")) << instances.out;
  run(2, "pkill -f \"sleep 120\"");
  // A list asked on node 2 runs on the manager (every fileset command
  // does) and shows each change made there.
  RunResult ls2 = tool(2, "qxlsfileset fs1 f1");
  EXPECT_TRUE(ls2.contains("f1                       Unlinked")) << ls2.out << logs(2);
  ASSERT_EQ(tool(1, "qxchfileset fs1 f1 -j f2").rc, 0);
  RunResult renamed = tool(2, "qxlsfileset fs1");
  EXPECT_TRUE(renamed.contains("\nf2 ")) << renamed.out;
  EXPECT_FALSE(renamed.contains("\nf1 ")) << renamed.out;
  ASSERT_EQ(tool(1, "qxchfileset fs1 f2 -j f1").rc, 0);
  // Linked again, every node reads the file.
  ASSERT_EQ(tool(1, "qxlinkfileset fs1 f1 -J /brix/fs1/g").rc, 0);
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(eventually([&] { return sh(i, "cat /brix/fs1/g/a /brix/fs1/g/b") == "held\nwritten\n"; }))
        << i << ": " << sh(i, "cat /brix/fs1/g/a /brix/fs1/g/b");
}

// The quiesce asks for the open files of every fileset linked below the
// one unlinked: a file of a fileset two junctions down held open on node
// 2 holds off the unlink of the outer one, and -f closes it.  Only the
// outer junction goes; the inner fileset stays linked inside it.
TEST_F(FilesetNodes, AFileOpenInAFilesetLinkedBelowHoldsOffTheUnlinkUnlessForced)
{
  ASSERT_EQ(tool(1, "qxcrfileset fs1 f1").rc, 0);
  ASSERT_EQ(tool(1, "qxlinkfileset fs1 f1 -J /brix/fs1/f1").rc, 0);
  ASSERT_EQ(tool(1, "qxcrfileset fs1 g").rc, 0);
  ASSERT_EQ(sh(1, "mkdir /brix/fs1/f1/d && echo ok"), "ok\n");
  RunResult ln = tool(1, "qxlinkfileset fs1 g -J /brix/fs1/f1/d/g");
  ASSERT_EQ(ln.rc, 0) << ln.out << logs(1);
  ASSERT_EQ(sh(2, "echo deep > /brix/fs1/f1/d/g/a && echo ok"), "ok\n") << logs(2);
  run(2, "setsid sh -c 'exec 3</brix/fs1/f1/d/g/a; touch /var/brix/held; sleep 120' >/dev/null 2>&1 </dev/null &");
  ASSERT_TRUE(eventually([&] { return sh(2, "test -e /var/brix/held && echo y") == "y\n"; }));
  RunResult busy = tool(1, "qxunlinkfileset fs1 f1");
  EXPECT_EQ(busy.rc, EBUSY) << busy.out << logs(1);
  EXPECT_TRUE(busy.contains("Fileset f1 has open files.")) << busy.out;
  EXPECT_EQ(sh(3, "cat /brix/fs1/f1/d/g/a"), "deep\n");
  RunResult forced = tool(1, "qxunlinkfileset fs1 f1 -f");
  EXPECT_EQ(forced.rc, 0) << forced.out << logs(1) << logs(2);
  const std::string dump = "timeout 60 " + TestNode::bin("debugcmdtool") + " dump instances 2>&1";
  RunResult instances = run(2, dump);
  EXPECT_TRUE(instances.contains("Open instances in stripe group fs1:")) << instances.out;
  EXPECT_FALSE(instances.contains("OpenInstance at 0x")) << instances.out;
  run(2, "pkill -f \"sleep 120\"");
  RunResult ls = tool(1, "qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("f1                       Unlinked  --")) << ls.out;
  EXPECT_TRUE(ls.contains("g                        Linked ")) << ls.out;
  ASSERT_EQ(tool(1, "qxlinkfileset fs1 f1 -J /brix/fs1/back").rc, 0);
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(eventually([&] { return sh(i, "cat /brix/fs1/back/d/g/a") == "deep\n"; }))
        << i << ": " << sh(i, "cat /brix/fs1/back/d/g/a");
  // Unlinked and deleted with its files while every node mounts: the
  // records go, and every node sees the junction's directory empty.
  ASSERT_EQ(tool(1, "qxunlinkfileset fs1 g").rc, 0);
  RunResult del = tool(1, "qxdelfileset fs1 g -f");
  EXPECT_EQ(del.rc, 0) << del.out << logs(1);
  EXPECT_TRUE(del.contains("Fileset 'g' deleted.")) << del.out;
  RunResult after = tool(1, "qxlsfileset fs1");
  EXPECT_EQ(after.rc, 0) << after.out << logs(1);
  EXPECT_FALSE(after.contains("\ng ")) << after.out;
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(eventually([&] { return sh(i, "ls -a /brix/fs1/back/d") == ".\n..\n"; }))
        << i << ": " << sh(i, "ls -a /brix/fs1/back/d");
}

// Node 2 reads a fileset's record under its token and keeps it: when the
// manager unlinks the fileset, the revoke drops node 2's copy, so from a
// working directory inside it node 2 finds nothing more; linked again,
// node 2 reads the record afresh and finds the files.
TEST_F(FilesetNodes, AnotherNodeSeesEachChangeOfTheRecordItHolds)
{
  ASSERT_EQ(tool(1, "qxcrfileset fs1 f1").rc, 0);
  ASSERT_EQ(tool(1, "qxlinkfileset fs1 f1 -J /brix/fs1/f1").rc, 0);
  ASSERT_EQ(sh(2, "echo kept > /brix/fs1/f1/a && echo ok"), "ok\n") << logs(2);
  run(2, "setsid sh -c 'cd /brix/fs1/f1 && cat a > /var/brix/r1 2>&1; touch /var/brix/ready; "
         "while [ ! -e /var/brix/go ]; do sleep 0.1; done; cat a > /var/brix/r2 2>&1; ls -d nosuch >> /var/brix/r2 "
         "2>&1; touch /var/brix/done' >/dev/null 2>&1 </dev/null &");
  ASSERT_TRUE(eventually([&] { return sh(2, "test -e /var/brix/ready && echo y") == "y\n"; }));
  EXPECT_EQ(sh(2, "cat /var/brix/r1"), "kept\n");
  RunResult un = tool(1, "qxunlinkfileset fs1 f1");
  ASSERT_EQ(un.rc, 0) << un.out << logs(1);
  ASSERT_EQ(sh(2, "touch /var/brix/go && echo ok"), "ok\n");
  ASSERT_TRUE(eventually([&] { return sh(2, "test -e /var/brix/done && echo y") == "y\n"; })) << logs(2);
  EXPECT_EQ(sh(2, "cat /var/brix/r2"), "cat: a: Stale file handle\nls: cannot access 'nosuch': Stale file handle\n")
      << logs(2);
  ASSERT_EQ(tool(1, "qxlinkfileset fs1 f1 -J /brix/fs1/f1").rc, 0);
  EXPECT_TRUE(eventually([&] { return sh(2, "cat /brix/fs1/f1/a") == "kept\n"; })) << sh(2, "cat /brix/fs1/f1/a");
}

}  // namespace
