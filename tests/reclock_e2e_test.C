// Record locks and flock across nodes: fs1 mounted on the three nodes of
// the multi-mount fixture; a lock program in a node (tests/support/
// lockprog.C) takes fcntl locks and reports each result.  A lock held on
// one node blocks, fails or is reported on another, and a waiter on
// another node is let go when the lock goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/LockProgramTest.h"
#include "tests/support/MultiMountTest.h"

namespace {

class RecLock : public LockProgramTest<MultiMountTest>
{
 protected:
  void SetUp() override
  {
    MultiMountTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_NO_FATAL_FAILURE(mountFirst(mounting));
    ASSERT_EQ(run(1, "echo > /brix/fs1/l && sync").rc, 0);
  }
  // Starts lock program `name` on node i, its file opened.
  void start(int i, const std::string &name) { startWith(i, name, "/brix/fs1/l"); }
  bool sleeperQueued(int i) { return sleepers(i) > 0; }
  // The sleepers of other nodes queued on node i.
  int sleepers(int i)
  {
    const std::string d = reclockDump(i);
    size_t at = d.find("Waiting requests of other nodes:\n");
    int n = 0;
    while (at != std::string::npos && (at = d.find("\n  sleeper ", at + 1)) != std::string::npos)
      n++;
    return n;
  }

  // Program a on node 1 holds a write lock on [0, 99]; program b on node 2
  // waits for [50, 60] (its command number in *waitNP), queued on node 1.
  void waitBehindNode1(int *waitNP)
  {
    ASSERT_NO_FATAL_FAILURE(start(1, "a"));
    ASSERT_NO_FATAL_FAILURE(start(2, "b"));
    ASSERT_EQ(ask("a", "set w 0 0 100"), "ok");
    send("b", "wait w 0 50 11");
    *waitNP = sent["b"];
    ASSERT_TRUE(eventually([&] { return sleeperQueued(1); })) << reclockDump(1) << logs(1);
  }
  // The requests waiting in node i's lock lists.
  int waiting(int i) { return mountsField(i, " waiting "); }
  // The locks held in node i's lock lists.
  int locks(int i) { return mountsField(i, " locks "); }
  int mountsField(int i, const std::string &name)
  {
    const std::string m = nodes[i - 1]->admin("mounts").out;
    const size_t at = m.find(name);
    return at == std::string::npos ? -1 : atoi(m.c_str() + at + name.size());
  }

  int mounting = 2;
  // The record-lock dumps of every node, for a failure's message.
  std::string reclockDumps()
  {
    std::string o;
    for (int i = 1; i <= mounting; i++)
      o += "node " + std::to_string(i) + ":\n" + reclockDump(i);
    return o;
  }
};

// fs1 mounted on all three nodes.
class RecLock3 : public RecLock
{
 protected:
  RecLock3() { mounting = 3; }
};

// Waiters of nodes 2 and 3 for overlapping ranges both queue behind node
// 1's lock; its unlock grants one of them, and the other then waits
// behind the winner's node until the winner unlocks.  Node 1's test finds
// the lock held wherever it is, also when a node holding part of the
// range without a lock is asked first.
TEST_F(RecLock3, WaitersOfTwoNodesAreGrantedInTurnAndEveryHolderIsTested)
{
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_NO_FATAL_FAILURE(start(2, "b"));
  ASSERT_NO_FATAL_FAILURE(start(3, "c"));
  ASSERT_EQ(ask("a", "set w 0 0 100"), "ok");
  send("b", "wait w 0 50 11");
  const int bN = sent["b"];
  send("c", "wait w 0 55 2");
  const int cN = sent["c"];
  ASSERT_TRUE(eventually([&] { return sleepers(1) == 2; })) << reclockDump(1) << logs(1);
  ASSERT_EQ(ask("a", "set u 0 0 100"), "ok");
  std::string ab, ac;
  ASSERT_TRUE(eventually([&] { return !(ab = answer("b", bN)).empty() || !(ac = answer("c", cN)).empty(); }))
      << logs(1) << logs(2) << logs(3);
  const bool bWon = !ab.empty();
  const std::string winner = bWon ? "b" : "c", loser = bWon ? "c" : "b";
  const int w = bWon ? 2 : 3, loserN = bWon ? cN : bN;
  EXPECT_EQ(bWon ? ab : ac, "ok");
  EXPECT_TRUE(eventually([&] { return sleeperQueued(w); })) << reclockDump(w) << logs(w);
  EXPECT_EQ(answer(loser, loserN), "");
  EXPECT_EQ(ask("a", "get w 0 0 100"), "lock w " + std::string(bWon ? "50 11 " : "55 2 ") + pid(winner));
  ASSERT_EQ(ask(winner, "set u 0 0 0"), "ok");
  std::string a;
  EXPECT_TRUE(eventually([&] { return !(a = answer(loser, loserN)).empty(); })) << logs(w) << logs(5 - w);
  EXPECT_EQ(a, "ok");
  EXPECT_EQ(ask("a", "get w 0 0 100"), "lock w " + std::string(bWon ? "55 2 " : "50 11 ") + pid(loser))
      << reclockDumps();
}

// A node keeps at most maxFcntlRangesPerFile (20 here) fcntl token
// ranges of a file.  Past the limit the ranges no lock of the node uses
// go back to the server, and the lock that needed room is granted; ranges
// under a lock stay, so the other node is still refused each locked byte.
// When every range is in use, the lock past the limit is refused
// (ENOLCK).
class RecLockFewRanges : public RecLock
{
 protected:
  void SetUp() override
  {
    extraCfg = "maxfcntlrangesperfile 20\n";
    RecLock::SetUp();
  }
};

TEST_F(RecLockFewRanges, RangesNoLockUsesGoBackAndLockedOnesStay)
{
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_NO_FATAL_FAILURE(start(2, "b"));
  // 15 ranges, 5 of them locked.
  ASSERT_EQ(ask("a", "many w 0 15 2"), "ok") << logs(1);
  ASSERT_EQ(ask("a", "many u 0 10 2"), "ok") << logs(1);
  // 10 more: the sixth finds 20 ranges held.
  EXPECT_EQ(ask("a", "many w 100 10 2"), "ok") << logs(1);
  for (int at : {20, 28, 100, 118})
    EXPECT_EQ(ask("b", "set w 0 " + std::to_string(at) + " 1"), "err 11") << at << logs(2);
  EXPECT_EQ(ask("b", "set w 0 0 1"), "ok") << logs(2);
  EXPECT_EQ(ask("b", "set u 0 0 1"), "ok") << logs(2);
  // 15 locked now: 5 more fill the limit with ranges in use, and the
  // next has no room.
  EXPECT_EQ(ask("a", "many w 200 5 2"), "ok") << logs(1);
  EXPECT_EQ(ask("a", "many w 300 1 2"), "err 37 at 300") << logs(1);
  EXPECT_EQ(ask("b", "get w 0 300 1"), "unlock") << logs(2);
}

// A revoke can overtake the grant it is about: node 2's grant of the
// fcntl token is held (test trigger) after the server made it and before
// node 2 records it, while node 1 asks for the same range.  Node 2's
// revoke waits for the grant to be recorded before it looks at the lock
// list, so the range goes to node 1 once, and node 2's process then finds
// node 1's lock: one lock, not two.
TEST_F(RecLock, ARevokeWaitsForTheGrantItOvertook)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the daemon's test triggers";
#endif
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_NO_FATAL_FAILURE(start(2, "b"));
  auto trigger = [&](int i, const std::string &point) {
    RunResult r = nodes[i - 1]->armTrigger(point + " 0");
    ASSERT_EQ(r.rc, 0) << r.out;
  };
  ASSERT_NO_FATAL_FAILURE(trigger(2, "FcntlGrantHold"));
  send("b", "set w 0 0 10");
  const int bN = sent["b"];
  ASSERT_TRUE(eventually([&] { return out(2).find("FcntlGrantHold trigger at") != std::string::npos; }))
      << answer("b", bN) << logs(2);
  send("a", "set w 0 0 10");
  const int aN = sent["a"];
  // Node 2's revoke worker waits for the held grant.
  EXPECT_TRUE(eventually([&] { return reclockDump(2).find("state processing") != std::string::npos; }))
      << reclockDump(2) << logs(2);
  EXPECT_EQ(answer("a", aN), "");
  ASSERT_NO_FATAL_FAILURE(trigger(2, "FcntlGrantGo"));
  std::string a, b;
  EXPECT_TRUE(eventually([&] { return !(a = answer("a", aN)).empty() && !(b = answer("b", bN)).empty(); }))
      << logs(1) << logs(2);
  EXPECT_EQ(a, "ok") << logs(1);
  EXPECT_EQ(b, "err 11") << logs(2);
  EXPECT_EQ(ask("b", "get w 0 0 10"), "lock w 0 10 " + pid("a")) << logs(2);
}

TEST_F(RecLock, AWriteLockOnOneNodeBlocksAndIsReportedOnAnother)
{
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_NO_FATAL_FAILURE(start(2, "b"));
  ASSERT_EQ(ask("a", "set w 0 0 100"), "ok");
  EXPECT_EQ(ask("b", "set w 0 50 11"), "err 11") << logs(2) << logs(1);
  EXPECT_EQ(ask("b", "get w 0 50 11"), "lock w 0 100 " + pid("a")) << logs(2);
  // A read lock elsewhere in the file is no conflict.
  EXPECT_EQ(ask("b", "set r 0 200 10"), "ok") << logs(2);
  send("b", "wait w 0 50 11");
  const int waitN = sent["b"];
  EXPECT_TRUE(eventually([&] { return sleeperQueued(1); })) << reclockDump(1) << logs(1);
  EXPECT_EQ(answer("b", waitN), "");
  ASSERT_EQ(ask("a", "set u 0 0 100"), "ok");
  std::string a;
  EXPECT_TRUE(eventually([&] { return !(a = answer("b", waitN)).empty(); })) << logs(2) << logs(1);
  EXPECT_EQ(a, "ok");
  // Now node 2 holds it: node 1 is refused.
  EXPECT_EQ(ask("a", "get w 0 0 100"), "lock w 50 11 " + pid("b")) << logs(1);
  EXPECT_EQ(ask("a", "set w 0 55 1"), "err 11") << logs(1);
  EXPECT_TRUE(eventually([&] { return !sleeperQueued(1); })) << reclockDump(1);
}

TEST_F(RecLock, ASignalEndsAWaitOnAnotherNodesLock)
{
  int waitN = 0;
  ASSERT_NO_FATAL_FAILURE(waitBehindNode1(&waitN));
  run(2, "kill -USR1 " + pid("b"));
  std::string a;
  EXPECT_TRUE(eventually([&] { return !(a = answer("b", waitN)).empty(); })) << logs(2);
  EXPECT_EQ(a, "err 4");
  // Nothing of it stays queued behind node 1's lock, in the daemon or in
  // the file's lock list.
  EXPECT_TRUE(eventually([&] { return !sleeperQueued(1) && waiting(1) == 0; }))
      << reclockDump(1) << nodes[0]->admin("mounts").out << logs(1);
  // The unlock grants the gone waiter nothing: another process of node 1
  // takes the range.
  ASSERT_EQ(ask("a", "set u 0 0 100"), "ok");
  ASSERT_NO_FATAL_FAILURE(start(1, "c"));
  EXPECT_EQ(ask("c", "set w 0 50 11"), "ok") << logs(1);
  EXPECT_EQ(ask("b", "get w 0 50 11"), "lock w 50 11 " + pid("c")) << logs(2);
}

TEST_F(RecLock, ACloseOfAnyDescriptorFreesTheLocksForTheOtherNode)
{
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_NO_FATAL_FAILURE(start(2, "b"));
  ASSERT_EQ(ask("a", "set w 0 0 100"), "ok");
  ASSERT_EQ(ask("b", "set w 0 10 1"), "err 11");
  ASSERT_EQ(ask("a", "dupclose"), "ok");
  EXPECT_EQ(ask("b", "set w 0 10 1"), "ok") << logs(2) << logs(1);
}

// Length 0 reaches the end of the file whatever its size, and a negative
// length locks the bytes before the start.
TEST_F(RecLock, RangesOfZeroAndNegativeLength)
{
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_NO_FATAL_FAILURE(start(2, "b"));
  ASSERT_EQ(ask("a", "set w 0 1000 0"), "ok");
  ASSERT_EQ(ask("a", "set w 0 100 -50"), "ok");
  EXPECT_EQ(ask("b", "get w 0 1000000000 1"), "lock w 1000 0 " + pid("a")) << logs(2);
  EXPECT_EQ(ask("b", "get w 0 60 1"), "lock w 50 50 " + pid("a")) << logs(2);
  EXPECT_EQ(ask("b", "get w 0 100 900"), "unlock") << logs(2);
  EXPECT_EQ(ask("b", "set w 0 49 1"), "ok") << logs(2);
  // A negative start is refused.
  EXPECT_EQ(ask("b", "set w 0 10 -20"), "err 22");
}

// A range from the end of the file starts at the size node 2 last wrote,
// though node 1 had the file open (and its size known) before.  The
// kernel resolves the end against the size it caches, so node 1 reads the
// file's attributes first (README).
TEST_F(RecLock, ARangeFromTheEndStartsAtTheSizeAnotherNodeWrote)
{
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_NO_FATAL_FAILURE(start(2, "b"));
  EXPECT_EQ(ask("a", "get w 0 0 0"), "unlock");
  ASSERT_EQ(ask("b", "write 1000"), "ok") << logs(2);
  ASSERT_EQ(run(1, "stat -c %s /brix/fs1/l").out, "1001\n");
  ASSERT_EQ(ask("a", "set w 2 -10 10"), "ok") << logs(1);
  EXPECT_EQ(ask("b", "get w 0 0 0"), "lock w 991 10 " + pid("a")) << logs(2);
  ASSERT_EQ(ask("b", "write 99"), "ok") << logs(2);
  ASSERT_EQ(run(1, "stat -c %s /brix/fs1/l").out, "1100\n");
  EXPECT_EQ(ask("a", "set r 2 0 0"), "ok") << logs(1);
  EXPECT_EQ(ask("b", "get w 0 1050 1"), "unlock") << logs(2);
  EXPECT_EQ(ask("b", "get w 0 1100 1"), "lock r 1100 0 " + pid("a")) << logs(2);
}

// Two processes of one node keep POSIX semantics: an unlock in the middle
// splits a lock, and a wait that would close a cycle is refused.
TEST_F(RecLock, TwoProcessesOfOneNodeSplitAndFindADeadlock)
{
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_NO_FATAL_FAILURE(start(1, "b"));
  ASSERT_EQ(ask("a", "set w 0 0 100"), "ok");
  ASSERT_EQ(ask("a", "set u 0 40 20"), "ok");
  EXPECT_EQ(ask("b", "set w 0 45 5"), "ok");
  EXPECT_EQ(ask("b", "get w 0 30 40"), "lock w 0 40 " + pid("a"));
  send("b", "wait w 0 0 10");
  const int waitN = sent["b"];
  // b waits for a; a waiting for b would close the cycle.
  ASSERT_TRUE(eventually([&] { return waiting(1) == 1; })) << nodes[0]->admin("mounts").out;
  EXPECT_EQ(ask("a", "wait w 0 45 5"), "err 35");
  ASSERT_EQ(ask("a", "set u 0 0 0"), "ok");
  std::string a;
  EXPECT_TRUE(eventually([&] { return !(a = answer("b", waitN)).empty(); }));
  EXPECT_EQ(a, "ok");
}

// flock -x held on node 1: flock -n -x on node 2 fails at once (1), and a
// waiting flock -x on node 2 gets the lock once node 1's ends.
TEST_F(RecLock, AFlockOnOneNodeBlocksTheOthers)
{
  const std::string held = "/var/brix/held", go = "/var/brix/go";
  ASSERT_EQ(run(1, "rm -f " + held + " " + go + " && mkfifo " + go).rc, 0);
  run(1, "setsid flock -x /brix/fs1/l sh -c 'echo yes > " + held + "; cat " + go +
             " >/dev/null' </dev/null >/dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return nodes[0]->readVar("held") == "yes\n"; })) << logs(1);
  RunResult r = run(2, "timeout 60 flock -n -x /brix/fs1/l true; echo $?");
  EXPECT_EQ(r.out, "1\n") << logs(2);
  run(2, "rm -f /var/brix/got; setsid sh -c 'timeout 120 flock -x /brix/fs1/l true && echo yes > /var/brix/got' "
         "</dev/null >/dev/null 2>&1 &");
  EXPECT_TRUE(eventually([&] { return sleeperQueued(1); })) << reclockDump(1) << logs(1);
  EXPECT_EQ(nodes[1]->readVar("got"), "");
  run(1, "echo done > " + go);
  EXPECT_TRUE(eventually([&] { return nodes[1]->readVar("got") == "yes\n"; })) << logs(2) << logs(1);
}

// A flock goes with the last close of its open even while another
// process of the node keeps the file open (so the file's last close on
// the node is still to come), and even when the kernel's release comes
// after flock(1) has ended: node 2's flock then gets the lock at once.
TEST_F(RecLock, AFlockGoesWithItsOpenAfterItsProgramEnded)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the host's test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_EQ(nodes[0]->admin("fault releaseHold 1").rc, 0);
  RunResult r = run(1, "timeout 60 flock -x /brix/fs1/l sh -c 'echo x >> /brix/fs1/l'; echo $?");
  ASSERT_EQ(nodes[0]->admin("fault releaseHold 0").rc, 0);
  ASSERT_EQ(r.out, "0\n") << logs(1);
  EXPECT_TRUE(eventually([&] { return locks(1) == 0; })) << nodes[0]->admin("mounts").out;
  r = run(2, "timeout 60 flock -n -x /brix/fs1/l true; echo $?");
  EXPECT_EQ(r.out, "0\n") << reclockDump(1) << logs(2);
}

// The file system is unmounted on the node holding a lock while its
// holder still has the file open (an unmount of another node, which
// leaves node 2's mount stale): the locks of node 2 go with the mount in a
// way that lets node 1's waiter go on, and it gets the lock.
TEST_F(RecLock, AnUnmountLetsTheWaitersOfItsLocksGo)
{
  ASSERT_NO_FATAL_FAILURE(start(2, "a"));
  ASSERT_NO_FATAL_FAILURE(start(1, "b"));
  ASSERT_EQ(ask("a", "set w 0 0 100"), "ok");
  send("b", "wait w 0 50 11");
  const int waitN = sent["b"];
  ASSERT_TRUE(eventually([&] { return sleeperQueued(2); })) << reclockDump(2) << logs(2);
  RunResult r = run(1, "timeout 120 " + TestNode::bin("qxunmount") + " fs1 -n 10.202.7.2 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
  std::string a;
  EXPECT_TRUE(eventually([&] { return !(a = answer("b", waitN)).empty(); })) << logs(1) << logs(2);
  EXPECT_EQ(a, "ok");
  EXPECT_TRUE(eventually([&] { return !sleeperQueued(2); })) << reclockDump(2);
}

// The daemon of a waiting process's node is killed: once it comes back,
// the waiter learns the file system went stale (ESTALE) and nothing of it
// is left.
TEST_F(RecLock, AWaiterWhoseDaemonDiesGetsEstale)
{
  int waitN = 0;
  ASSERT_NO_FATAL_FAILURE(waitBehindNode1(&waitN));
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  std::string a;
  EXPECT_TRUE(eventually([&] { return !(a = answer("b", waitN)).empty(); })) << logs(2);
  EXPECT_EQ(a, "err 116");
}

// Three processes of node 2 hold locks when its daemon is killed: the
// restarted daemon removes the locks of every owner from node 2's lock
// lists, and node 1 then gets the whole range.
TEST_F(RecLock, ARestartedDaemonRemovesTheLocksOfEveryOwner)
{
  const char *names[] = {"a", "b", "c"};
  for (int k = 0; k < 3; k++)
  {
    ASSERT_NO_FATAL_FAILURE(start(2, names[k]));
    ASSERT_EQ(ask(names[k], "set w 0 " + std::to_string(k * 20) + " 10"), "ok");
  }
  ASSERT_EQ(locks(2), 3) << nodes[1]->admin("mounts").out;
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  EXPECT_TRUE(eventually([&] { return locks(2) == 0; })) << nodes[1]->admin("mounts").out << logs(2);
  ASSERT_NO_FATAL_FAILURE(start(1, "d"));
  std::string a;
  EXPECT_TRUE(eventually([&] { return (a = ask("d", "set w 0 0 100")) == "ok"; })) << a << logs(1) << logs(2);
}

// With NFS cluster support, a lock request of an NFS server (the host's
// test hook marks them) is refused with EINPROGRESS while the grace time
// after a node failure runs; other requests and unlocks go on.
class RecLockNfs : public RecLock
{
 protected:
  void SetUp() override
  {
    extraCfg = "enablenfscluster yes\n";
    RecLock::SetUp();
  }
  void mark(int i, bool on)
  {
    RunResult r = nodes[i - 1]->admin(std::string("fault nfsLockRequest ") + (on ? "1" : "0"));
    ASSERT_NE(r.out.find("fault nfsLockRequest"), std::string::npos) << r.out;
  }
};

TEST_F(RecLockNfs, AnNfsLockRequestWaitsOutTheGraceTime)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the host's test hooks";
#endif
  ASSERT_NO_FATAL_FAILURE(start(1, "a"));
  ASSERT_NO_FATAL_FAILURE(mark(1, true));
  // No node failed yet: no grace time.
  ASSERT_EQ(ask("a", "set w 0 20 10"), "ok");
  ASSERT_NO_FATAL_FAILURE(killDaemon(3));
  ASSERT_TRUE(eventually([&] { return out(1).find("Recovering nodes: 10.202.7.3") != std::string::npos; }))
      << logs(1);
  EXPECT_EQ(ask("a", "set w 0 0 10"), "err 115") << logs(1);
  EXPECT_EQ(ask("a", "get w 0 0 10"), "err 115") << logs(1);
  EXPECT_EQ(ask("a", "set u 0 20 10"), "ok") << logs(1);
  ASSERT_NO_FATAL_FAILURE(mark(1, false));
  EXPECT_EQ(ask("a", "set w 0 0 10"), "ok") << logs(1);
}

}  // namespace
