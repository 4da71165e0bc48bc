// A file system panic on one node told to the others: three nodes mount
// fs1 (node 1 manages it); node 2 writes and fsyncs a file, keeps it open
// and then its file system panics (the test command `sgpanic`, as an
// error it cannot recover from would).  Node 2's kept descriptor answers
// ESTALE; the manager prints that node 2 unmounted, replays node 2's log
// and gives up its tokens, so node 3 reads and rewrites node 2's file;
// node 3 counts the panic against node 2 and runs its remote-failure
// handling; the other nodes go on, and node 2 mounts again.  With
// enablenfscluster the panic first runs the pre-unmount command.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountPanic : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    namePrefix = "mmpanic";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  std::string dump(int i, const std::string &what)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump " + what).out;
  }
  // Node i counted node 2's panic once and its remote-failure handling
  // has run (nothing of that kind left pending).
  bool countedNode2(int i)
  {
    const std::string d = dump(i, "stripe");
    return d.find("Panic counts by node: 1 nodes (nodeIndex:panicCount ...):\n   " + node2Index + ":1\n") !=
               std::string::npos &&
           d.find("RemoteFailure 0/0") != std::string::npos;
  }
  // Node 2 is the second entry of the node list.
  std::string node2Index = "1";
};

TEST_F(MultiMountPanic, APanicOnOneNodeIsToldToTheManagerAndTheOtherNodes)
{
  RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w2 bs=1M count=4 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  const std::string want = sha(2, "/brix/fs1/w2");
  // Node 2 keeps the file open across its panic and reads once told.
  const std::string fifo = "/var/brix/panic-go";
  ASSERT_EQ(run(2, "rm -f " + fifo + " && mkfifo " + fifo).rc, 0);
  ASSERT_EQ(run(2, "(exec 3< /brix/fs1/w2; cat " + fifo + " > /dev/null; cat <&3 > /dev/null 2> /var/brix/kept.err; "
                   "echo \"rc $?\" >> /var/brix/kept.err) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return run(2, "ls -l /proc/*/fd/3 2>/dev/null | grep -c /brix/fs1/w2").out != "0\n"; }));
  ASSERT_TRUE(countedNode2(1) == false && countedNode2(3) == false);

  r = run(2, "timeout 60 " + TestNode::bin("msgtool") + " debug test sgpanic fs1 5 2>&1");
  if (r.contains("Unrecognized command"))
    GTEST_SKIP() << "no test commands in this build";
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);

  // The manager prints it, and node 2's log group is replayed and free.
  EXPECT_TRUE(eventually([&] { return out(1).find("File system fs1 unmounted by node 10.202.7.2 (m2)\n") !=
                                      std::string::npos; }))
      << logs(1) << logs(2);
  std::string mgr;
  EXPECT_TRUE(eventually([&] {
    mgr = dump(1, "fsmgr");
    return logLinesOf(mgr, "10.202.7.2").empty() && mgr.find("status recovered") != std::string::npos;
  })) << mgr << logs(1);
  // Every other mounting node, the manager too, counts node 2's panic.
  for (int i : {1, 3})
    EXPECT_TRUE(eventually([&] { return countedNode2(i); })) << i << "\n" << dump(i, "stripe") << logs(i);
  EXPECT_FALSE(countedNode2(2)) << dump(2, "stripe");

  // Node 2's kept descriptor is stale.
  ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
  EXPECT_TRUE(eventually([&] { return run(2, "grep -c '^rc ' /var/brix/kept.err").out == "1\n"; })) << logs(2);
  const std::string kept = run(2, "cat /var/brix/kept.err").out;
  EXPECT_NE(kept.find("Stale file handle"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("rc 0"), std::string::npos) << kept;

  // Node 2's tokens are given up: node 3 reads what node 2 wrote and
  // rewrites it; the other nodes write and read on.
  EXPECT_EQ(sha(3, "/brix/fs1/w2"), want) << logs(3) << logs(1);
  r = run(3, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w2 bs=1M count=2 conv=fsync,notrunc 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(3);
  r = run(1, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w1 bs=1M count=4 conv=fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  const std::string w1 = sha(1, "/brix/fs1/w1"), w2 = sha(3, "/brix/fs1/w2");
  EXPECT_EQ(sha(3, "/brix/fs1/w1"), w1) << logs(3);
  EXPECT_EQ(sha(1, "/brix/fs1/w2"), w2) << logs(1);
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);

  // Node 2 mounts again and sees the others' writes.
  (void)run(2, "umount -l /brix/fs1; true");
  EXPECT_TRUE(eventually([&] {
    r = mount(2);
    return r.rc == 0;
  })) << r.out << logs(2) << logs(1);
  EXPECT_EQ(sha(2, "/brix/fs1/w1"), w1) << logs(2);
  EXPECT_EQ(sha(2, "/brix/fs1/w2"), w2) << logs(2);
}

// With enablenfscluster the panic runs the NFS cluster's pre-unmount
// command first ("bxcommon preunmount all SGPanic", here a script that
// records its arguments), and the rest of the panic goes on as without.
class MultiMountPanicNfsCluster : public MultiMountPanic
{
 protected:
  void SetUp() override
  {
    extraCfg = "enablenfscluster yes\n";
    ASSERT_NO_FATAL_FAILURE(MultiMountPanic::SetUp());
    // Node 2's administration command records a pre-unmount and answers
    // the rest as before.
    ASSERT_EQ(run(2, "mv /opt/brix/bin/bxcommon /opt/brix/bin/bxcommon.real").rc, 0);
    nodes[1]->writeVar("bxcommon.tmp",
                       "#!/bin/sh\n[ \"$1\" = preunmount ] && { echo \"$@\" >>/var/brix/preunmount.args; exit 0; }\n"
                       "exec /opt/brix/bin/bxcommon.real \"$@\"\n",
                       true);
    ASSERT_EQ(run(2, "mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon").rc, 0);
  }
};

TEST_F(MultiMountPanicNfsCluster, APanicRunsThePreUnmountCommandAndIsToldToTheManager)
{
  RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w2 bs=1M count=2 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  const std::string want = sha(2, "/brix/fs1/w2");
  EXPECT_EQ(nodes[1]->readVar("preunmount.args"), "");
  r = run(2, "timeout 60 " + TestNode::bin("msgtool") + " debug test sgpanic fs1 5 2>&1");
  if (r.contains("Unrecognized command"))
    GTEST_SKIP() << "no test commands in this build";
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_TRUE(eventually([&] { return nodes[1]->readVar("preunmount.args") == "preunmount all SGPanic\n"; }))
      << nodes[1]->readVar("preunmount.args") << logs(2);
  EXPECT_TRUE(eventually([&] { return out(1).find("File system fs1 unmounted by node 10.202.7.2 (m2)\n") !=
                                      std::string::npos; }))
      << logs(1) << logs(2);
  for (int i : {1, 3})
    EXPECT_TRUE(eventually([&] { return countedNode2(i); })) << i << "\n" << dump(i, "stripe") << logs(i);
  EXPECT_EQ(sha(3, "/brix/fs1/w2"), want) << logs(3) << logs(1);
  EXPECT_EQ(nodes[1]->readVar("preunmount.args"), "preunmount all SGPanic\n");
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);
}

// A panic on the manager's own node: node 1 gives up the role first, the
// cluster appoints node 3 (a manager node too; the disks are attached to
// every node), whose takeover finds node 1 panicked and recovers it; node
// 1 never handles its own report.  Node 2's mount goes on, and node 1
// mounts again.
class MultiMountManagerPanic : public MultiMountPanic
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    moreManagerNodes = {3};
    ASSERT_NO_FATAL_FAILURE(MultiMountPanic::SetUp());
  }
  bool manages(int i)
  {
    return dump(i, "fsmgr").find("\"fs1\": sgmgr 10.202.7." + std::to_string(i) + " ") != std::string::npos;
  }
};

TEST_F(MultiMountManagerPanic, TheManagerResignsBeforeItReportsItsPanic)
{
  ASSERT_TRUE(manages(1)) << dump(1, "fsmgr") << logs(1);
  RunResult r = run(1, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w1 bs=1M count=2 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  const std::string want = sha(1, "/brix/fs1/w1");
  r = run(1, "timeout 60 " + TestNode::bin("msgtool") + " debug test sgpanic fs1 5 2>&1");
  if (r.contains("Unrecognized command"))
    GTEST_SKIP() << "no test commands in this build";
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);

  // Node 3 manages fs1; its takeover query found node 1 panicked (the
  // report itself then finds node 1 no longer mounting there, 248, which
  // ends the panic as well), and node 1's log is replayed and free.
  EXPECT_TRUE(eventually([&] { return manages(3); })) << dump(3, "fsmgr") << logs(3) << logs(1);
  std::string mgr;
  EXPECT_TRUE(eventually([&] {
    mgr = dump(3, "fsmgr");
    return logLinesOf(mgr, "10.202.7.1").empty() && mgr.find("status recovered") != std::string::npos &&
           mgr.find("panics: 10.202.7.1(0x1)") != std::string::npos;
  })) << mgr << logs(3);
  // Node 1 resigned before it reported: the report never found node 1
  // itself the manager (which it refuses with 22, "could not be
  // reported"); its panic ended, and it knows node 3 as the manager.
  EXPECT_EQ(out(1).find("File system fs1 unmounted by node 10.202.7.1"), std::string::npos) << out(1);
  EXPECT_EQ(out(1).find("could not be reported"), std::string::npos) << out(1);
  EXPECT_TRUE(eventually([&] {
    const std::string d = dump(1, "stripe");
    return d.find("use count 0,") != std::string::npos &&
           d.find("Stripe group manager is 10.202.7.3,") != std::string::npos;
  })) << dump(1, "stripe");
  EXPECT_FALSE(manages(1)) << dump(1, "fsmgr");

  // The others go on with node 1's data.
  EXPECT_EQ(sha(2, "/brix/fs1/w1"), want) << logs(2);
  r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w2 bs=1M count=2 conv=fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_EQ(sha(3, "/brix/fs1/w2"), sha(2, "/brix/fs1/w2")) << logs(3);
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);

  (void)run(1, "umount -l /brix/fs1; true");
  EXPECT_TRUE(eventually([&] { return (r = mount(1)).rc == 0; })) << r.out << logs(1) << logs(3);
  EXPECT_EQ(sha(1, "/brix/fs1/w2"), sha(2, "/brix/fs1/w2")) << logs(1);
}

}  // namespace
