// A node killed while it writes: the file system's manager (node 1)
// fences it, replays its log and gives up the tokens it held, while the
// other nodes go on.  Node 3 writes a file in 1 MiB pieces, each fsynced
// before its number is recorded outside the file system; its daemon and
// its host are then killed with SIGKILL.  Every piece it recorded reads
// back on a survivor, a survivor's write that needs node 3's tokens
// completes once the recovery is done, and node 3 mounts again once it is
// started anew.  The same when node 3's link goes down instead: it loses
// the cluster, its own mount goes stale, and it mounts again once back.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class NodeRecovery : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    // Every node's recovery hook records its arguments; on node 2 the
    // first name is not executable, and the second is run.
    const std::string hook = "#!/bin/sh\necho \"$@\" >>/var/brix/recover.args\n";
    for (int i = 1; i <= kNodes; i++)
      nodes[i - 1]->writeVar("etc/kovarecover", i == 2 ? "#!/bin/sh\necho wrong >>/var/brix/recover.args\n" : hook,
                             i != 2);
    nodes[1]->writeVar("etc/kovarecover.scr", hook, true);
    for (int i = 1; i <= kNodes; i++)
    {
      RunResult r = mount(i);
      ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i) << logs(1);
    }
  }
};

TEST_F(NodeRecovery, WhatAKilledNodeFsyncedReadsBackAndTheOthersGoOn)
{
  ASSERT_NO_FATAL_FAILURE(startWriter(3, "/brix/fs1/w3"));
  ASSERT_TRUE(eventually([&] { return piecesDone(3) >= 3; })) << logs(3);
  ASSERT_NO_FATAL_FAILURE(killNode(3));
  const int reported = piecesDone(3);

  // Node 2 writes the file node 3 was writing: it needs node 3's tokens,
  // which it gets after the recovery.
  RunResult r = run(2, "timeout -k 5 180 dd if=/dev/urandom of=/brix/fs1/w3 bs=1M seek=1000 count=4 "
                       "conv=notrunc,fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  ASSERT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << logs(1);
  EXPECT_NE(out(1).find("Recovery: fs1, delay "), std::string::npos) << out(1);
  EXPECT_NE(out(1).find(" sec. for safe recovery.\n"), std::string::npos) << out(1);
  for (int i : {1, 2})
    EXPECT_EQ(nodes[i - 1]->readVar("recover.args"), "fs1 0 3\n") << i;

  EXPECT_EQ(badPieces(2, 3, "/brix/fs1/w3"), "") << reported << " pieces\n" << logs(2) << logs(1);
  EXPECT_EQ(badPieces(1, 3, "/brix/fs1/w3"), "") << logs(1);
  r = run(1, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w1 bs=1M count=4 conv=fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_EQ(sha(2, "/brix/fs1/w1"), sha(1, "/brix/fs1/w1")) << logs(2);

  // Node 3 comes back and mounts again.
  ASSERT_TRUE(nodes[2]->startHost());
  ASSERT_NO_FATAL_FAILURE(startDaemon(3));
  ASSERT_TRUE(ready(3)) << logs(3);
  r = run(3, "umount -l /brix/fs1; true");
  r = mount(3);
  ASSERT_EQ(r.rc, 0) << r.out << logs(3) << logs(1);
  EXPECT_EQ(badPieces(3, 3, "/brix/fs1/w3"), "") << logs(3);
}

// The disk files attached to every node, so that node 3 writes them
// itself and no request of its own waits for a node that no longer
// hears it.
class NodeCutOff : public MultiMountTest
{
 public:
  using MultiMountTest::alive;
  using MultiMountTest::badPieces;
  using MultiMountTest::linkDown;
  using MultiMountTest::linkUp;
  using MultiMountTest::logs;
  using MultiMountTest::mount;
  using MultiMountTest::nodes;
  using MultiMountTest::out;
  using MultiMountTest::err;
  using MultiMountTest::piecesDone;
  using MultiMountTest::run;
  using MultiMountTest::sha;
  using MultiMountTest::startWriter;
  using MultiMountTest::trigger;

 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    namePrefix = "nrcutoff";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }

 public:
  std::string waiters(int i)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out;
  }
  std::string stripeDump(int i)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe 2>&1").out;
  }
  std::string threads(int i)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump threads 2>&1").out;
  }
};

// Node 3's link taken down while it writes: the others expel and recover
// it as if it had been killed, and node 2 gets what node 3 held.  Node 3
// loses the cluster, so its file system panics with 668 and its mount
// goes stale; once its link is back it joins again and mounts again, and
// every piece it had reported reads back there.
// Node 2's two recovery hook scripts are both there but neither is
// executable: its recovery runs neither, reports nothing, and goes on.
void cutOffWhileWriting(NodeCutOff &t)
{
  const std::string hook = "#!/bin/sh\necho \"$@\" >>/var/brix/recover.args\n";
  ASSERT_TRUE(t.nodes[1]->writeVar("etc/kovarecover", hook, false));
  ASSERT_TRUE(t.nodes[1]->writeVar("etc/kovarecover.scr", hook, false));
  ASSERT_NO_FATAL_FAILURE(t.startWriter(3, "/brix/fs1/w3"));
  ASSERT_TRUE(eventually([&] { return t.piecesDone(3) >= 3; })) << t.logs(3);
  // Node 3's last close of fs1 held before its log goes, so that its
  // stripe group is there for the dump below.
  ASSERT_NO_FATAL_FAILURE(t.trigger(3, "holdLogClose 1"));
  t.linkDown(3);
  RunResult r = t.run(2, "timeout -k 5 180 dd if=/dev/urandom of=/brix/fs1/w3 bs=1M seek=1000 count=4 "
                         "conv=notrunc,fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << t.logs(2) << t.logs(1);
  ASSERT_TRUE(eventually([&] { return t.out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << t.logs(1);
  EXPECT_EQ(t.nodes[1]->readVar("recover.args"), "");
  EXPECT_EQ(t.err(2).find("could not be run"), std::string::npos) << t.err(2);

  // Node 3 alone has no quorum: its file system panics (668) and the
  // mount answers no more.  Its panic finds no manager to report to and
  // completes, so that node 3 can look for the cluster again.
  EXPECT_TRUE(eventually([&] { return t.err(3).find("Lost membership in cluster ") != std::string::npos; }))
      << t.logs(3);
  // Node 3 manages nothing: it knows no manager any more (-2), and its fs1
  // panicked for the lost quorum (668).
  const bool held = eventually([&] { return t.threads(3).find("holdLogClose trigger") != std::string::npos; });
  const std::string heldDump = t.stripeDump(3);
  ASSERT_NO_FATAL_FAILURE(t.trigger(3, "holdLogClose -1"));
  EXPECT_TRUE(held) << t.threads(3);
  EXPECT_NE(heldDump.find("Stripe group manager is <255:-2>"), std::string::npos) << heldDump;
  EXPECT_NE(heldDump.find("State is panicked, reason 668"), std::string::npos) << heldDump;
  EXPECT_TRUE(eventually([&] { return t.run(3, "timeout -k 5 60 ls /brix/fs1 2>&1").rc != 0; })) << t.logs(3);
  // The link stopped the writer; what it reported is on the disks.
  const int reported = t.piecesDone(3);
  EXPECT_EQ(t.badPieces(2, 3, "/brix/fs1/w3"), "") << reported << " pieces\n" << t.logs(2) << t.logs(1);

  // Back on the network, node 3 joins again and mounts again.
  t.linkUp(3);
  (void)t.run(3, "umount -l /brix/fs1; true");
  EXPECT_TRUE(eventually([&] { return t.mount(3).rc == 0; }, std::chrono::seconds(180)))
      << t.logs(3) << t.logs(1) << t.waiters(3);
  EXPECT_EQ(t.badPieces(3, 3, "/brix/fs1/w3"), "") << t.logs(3);
  EXPECT_EQ(t.sha(3, "/brix/fs1/w3"), t.sha(2, "/brix/fs1/w3"));
  EXPECT_TRUE(t.alive(1) && t.alive(2) && t.alive(3)) << t.logs(3);
}

TEST_F(NodeCutOff, WhileItWritesItIsRecoveredAndMountsAgainOnceBack) { cutOffWhileWriting(*this); }

// The same with the disks served by node 1: node 3's writes travel to
// node 1 as NSD requests, and those in flight when the link went down
// must end, so that node 3's panic completes and it rejoins without a
// restart.
class NodeCutOffNsd : public NodeCutOff
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = false;
    namePrefix = "nrcnode";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
};

TEST_F(NodeCutOffNsd, WhileItWritesThroughAServerItIsRecoveredAndMountsAgainOnceBack) { cutOffWhileWriting(*this); }

// Node 2 fills one folder with 600 empty files, so that its directory
// blocks split again and again, each split moving the block to a new
// place, and is killed -9; node 1 replays its log.  The old places were
// freed in the split's own record, not left in node 2's memory: the
// check after the unmount finds no lost subblock.
class NodeRecoveryFolder : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    sharedFileDisks = true;
    namePrefix = "nrfolder";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  }
};

TEST_F(NodeRecoveryFolder, AFolderAKilledNodeGrewLosesNoSpaceInTheReplay)
{
  RunResult r = run(2, "mkdir /brix/fs1/d && cd /brix/fs1/d && for k in $(seq 1 600); do : > f$k; done && "
                       "sync . && ls | wc -l");
  ASSERT_EQ(r.out, "600\n") << r.out << logs(2);
  ASSERT_NO_FATAL_FAILURE(killNode(2));
  ASSERT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << logs(1);
  EXPECT_EQ(run(1, "ls /brix/fs1/d | wc -l").out, "600\n") << logs(1);
  const std::string done = "Command: err 0: unmount fs1";
  const int before = count(out(1), done);
  ASSERT_EQ(run(1, "umount /brix/fs1; echo $?").out, "0\n") << logs(1);
  ASSERT_TRUE(eventually([&] { return !fuseMounted(1) && count(out(1), done) > before; })) << logs(1);
  RunResult c;
  (void)eventually([&] {
    c = run(1, "timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
    return c.out.find("is mounted on") == std::string::npos && c.out.find("in use on") == std::string::npos;
  });
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 3000) << logs(1);
  EXPECT_NE(c.out.find("File system is clean.\n"), std::string::npos) << c.out.substr(0, 3000);
}

// Node 2 writes files and owns the regions of their blocks; node 1
// removes them, so their frees go to node 2 (at once: node 1 queues
// none), and node 2 is killed right after it applied the first frees
// handed to it, before it answers.  Node 1 forgets frees it sent to an
// owner that failed meanwhile (they may have been applied); node 2 had
// their record on disk before it could answer, so node 1's replay of
// node 2's log frees them and the check after the unmount finds no lost
// subblock.
TEST_F(NodeRecoveryFolder, FreesAppliedByAnOwnerKilledBeforeItsAnswerAreNotLost)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  RunResult r = run(2, "mkdir /brix/fs1/w && cd /brix/fs1/w && for k in $(seq 1 12); do "
                       "head -c $((k * 100000)) /dev/urandom > f$k; done && sync f* && echo ok");
  ASSERT_EQ(r.out, "ok\n") << r.out << logs(2);
  RunResult t = nodes[1]->armTrigger("remoteFreesAppliedKill 0");
  if (t.out.find("Unrecognized command") != std::string::npos)
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  trigger(1, "noDeallocQueue 0");
  r = run(1, "timeout 300 rm -r /brix/fs1/w 2>&1");
  ASSERT_TRUE(eventually([&] { return !alive(2); })) << r.out << logs(2) << logs(1);
  EXPECT_NE(err(2).find("Trigger point remoteFreesAppliedKill reached"), std::string::npos) << logs(2);
  ASSERT_NO_FATAL_FAILURE(killNode(2));
  ASSERT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << logs(1);
  trigger(1, "noDeallocQueue -1");
  // What the kill kept from the remove, removed again.
  EXPECT_EQ(run(1, "timeout 300 rm -rf /brix/fs1/w; test -e /brix/fs1/w && echo there || echo gone").out, "gone\n")
    << r.out << logs(1);
  const std::string done = "Command: err 0: unmount fs1";
  const int before = count(out(1), done);
  ASSERT_EQ(run(1, "umount /brix/fs1; echo $?").out, "0\n") << logs(1);
  ASSERT_TRUE(eventually([&] { return !fuseMounted(1) && count(out(1), done) > before; })) << logs(1);
  RunResult c;
  (void)eventually([&] {
    c = run(1, "timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
    return c.out.find("is mounted on") == std::string::npos && c.out.find("in use on") == std::string::npos;
  });
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 3000) << logs(1);
  EXPECT_NE(c.out.find("File system is clean.\n"), std::string::npos) << c.out.substr(0, 3000);
}

// The same when the node that grows the folder is not its metanode: node
// 2 makes the folder (and some files in it) and keeps it open, so it
// stays the folder's metanode; node 3 adds files, each split committed by
// node 2 for it.  Node 2 is killed -9 and node 1 replays its log: the old
// places node 2 owns were freed in node 2's record of each split; those
// in node 3's regions were handed to node 3 at once, not left in node 2's
// deallocation queue.
class NodeRecoveryFolderElsewhere : public NodeRecoveryFolder
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(NodeRecoveryFolder::SetUp());
    RunResult r = mount(3);
    ASSERT_EQ(r.rc, 0) << r.out << logs(3) << logs(1);
    ASSERT_TRUE(fuseMounted(3));
  }
  void TearDown() override
  {
    if (holder > 0)
      (void)nodes[1]->signalProcess(holder, SIGKILL);
    NodeRecoveryFolder::TearDown();
  }
  // Node 2 makes folder d with files f1 to f<first>, node 3 adds the rest
  // up to f<all> through node 2 and node 2 (given more) adds f<all+1> to
  // f<all+more> itself; node 2 is killed, and the check after node 1's
  // replay finds nothing lost.
  void growThroughKilledMetanode(int first, int all, int more = 0)
  {
    const std::string n1 = std::to_string(first), n = std::to_string(all);
    RunResult r = run(2, "mkdir /brix/fs1/d && cd /brix/fs1/d && for k in $(seq 1 " + n1 +
                           "); do : > f$k; done && sync . && ls | wc -l");
    ASSERT_EQ(r.out, n1 + "\n") << r.out << logs(2);
    nodes[1]->writeVar("tmp/hold.py", "import os, time\n"
                                      "fd = os.open('/brix/fs1/d', os.O_RDONLY)\n"
                                      "print('open', os.getpid(), flush=True)\n"
                                      "time.sleep(100000)\n");
    run(2, "setsid python3 /var/brix/tmp/hold.py > /var/brix/tmp/hold.out 2>&1 < /dev/null &");
    std::string got;
    ASSERT_TRUE(eventually([&] {
      got = nodes[1]->readVar("tmp/hold.out");
      return got.rfind("open ", 0) == 0 && got.back() == '\n';
    })) << got << logs(2);
    holder = atoi(got.c_str() + 5);
    r = run(3, "cd /brix/fs1/d && for k in $(seq " + std::to_string(first + 1) + " " + n +
                 "); do : > f$k; done && sync . && ls | wc -l");
    ASSERT_EQ(r.out, n + "\n") << r.out << logs(3);
    if (more > 0)
    {
      const std::string last = std::to_string(all + more);
      r = run(2, "cd /brix/fs1/d && for k in $(seq " + std::to_string(all + 1) + " " + last +
                   "); do : > f$k; done && sync . && ls | wc -l");
      ASSERT_EQ(r.out, last + "\n") << r.out << logs(2);
    }
    const std::string total = std::to_string(all + more);
    ASSERT_NO_FATAL_FAILURE(killNode(2));
    (void)nodes[1]->signalProcess(holder, SIGKILL);
    holder = -1;
    ASSERT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << logs(1);
    EXPECT_EQ(run(1, "ls /brix/fs1/d | wc -l").out, total + "\n") << logs(1);
    const std::string done = "Command: err 0: unmount fs1";
    for (int i : {3, 1})
    {
      const int before = count(out(i), done);
      ASSERT_EQ(run(i, "umount /brix/fs1; echo $?").out, "0\n") << logs(i);
      ASSERT_TRUE(eventually([&] { return !fuseMounted(i) && count(out(i), done) > before; })) << logs(i);
    }
    RunResult c;
    (void)eventually([&] {
      c = run(1, "timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
      return c.out.find("is mounted on") == std::string::npos && c.out.find("in use on") == std::string::npos;
    });
    EXPECT_EQ(c.rc, 0) << c.out.substr(0, 3000) << logs(1);
    EXPECT_NE(c.out.find("File system is clean.\n"), std::string::npos) << c.out.substr(0, 3000);
  }
  int holder = -1;
};

// Most blocks that split are node 2's own.
TEST_F(NodeRecoveryFolderElsewhere, AFolderGrownThroughAKilledMetanodeLosesNoSpaceInTheReplay)
{
  growThroughKilledMetanode(400, 600);
}

// Nearly every block that splits was placed by node 3 itself.
TEST_F(NodeRecoveryFolderElsewhere, AFolderGrownThroughAKilledMetanodeFromEmptyLosesNoSpace)
{
  growThroughKilledMetanode(1, 800);
}

// Node 2 then splits blocks node 3 placed: their old places lie in node
// 3's regions, which node 2's own record cannot free.
TEST_F(NodeRecoveryFolderElsewhere, AMetanodesSplitsOfAnotherNodesBlocksLoseNoSpace)
{
  growThroughKilledMetanode(1, 500, 400);
}

}  // namespace
