// The file system manager's node killed while another node writes: the
// disks are attached to every node and nodes 1 and 3 may manage, so the
// cluster appoints node 3, whose takeover asks the survivors what they
// hold, replays node 1's log and makes the token domain anew.  Node 2
// writes 1 MiB pieces, each fsynced before its number is recorded outside
// the file system, and keeps a descriptor open; its daemon goes on, its
// descriptor still reads, its writes resume, every piece it recorded
// reads back on node 3, and node 1, started again, mounts again.
// qxlsmgr asked on a survivor while node 1 (the cluster manager too) is
// dead still answers, and once the takeover is done names node 3.  A
// file's metanode killed before another node's fsync loses none of the
// other node's changes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class MgrTakeover : public MultiMountTest
{
 protected:
  static constexpr int kPieces = 96;
  void SetUp() override
  {
    sharedFileDisks = true;
    moreManagerNodes = {3};
    namePrefix = "takeover";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  // Node i manages fs1.
  bool manages(int i)
  {
    return fsmgrDump(i).find("\"fs1\": sgmgr 10.202.7." + std::to_string(i) + " ") != std::string::npos;
  }
  std::string fsmgrDump(int i)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump fsmgr").out;
  }
  // Node 1 opens file and keeps it open (until it is killed), so that it
  // is the file's metanode.
  void node1KeepsOpen(const std::string &file)
  {
    const std::string fifo = "/var/brix/metanode-hold";
    ASSERT_EQ(run(1, "rm -f " + fifo + " && mkfifo " + fifo).rc, 0);
    ASSERT_EQ(run(1, "(exec 3<>" + file + "; timeout 600 cat " + fifo + " > /dev/null) > /dev/null 2>&1 &").rc, 0);
    ASSERT_TRUE(eventually([&] { return run(1, "ls -l /proc/*/fd/3 2>/dev/null | grep -c " + file).out != "0\n"; }));
  }
  // The metanode line of the file's entry in node i's dump of its files
  // ("" when the node has no entry for it).
  std::string metanodeLine(int i, const std::string &path)
  {
    std::string ino = run(i, "stat -c %i " + path).out;
    ino.erase(std::find(ino.begin(), ino.end(), '\n'), ino.end());
    const std::string d = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump files 2>&1").out;
    size_t at = d.find("  inode " + ino + " snap 0 ");
    at = at == std::string::npos ? at : d.find("  metanode ", at);
    return at == std::string::npos ? "" : d.substr(at, d.find('\n', at) - at);
  }
  // Node 1, killed before, starts again and mounts fs1.
  void node1MountsAgain()
  {
    ASSERT_TRUE(nodes[0]->startHost());
    ASSERT_NO_FATAL_FAILURE(startDaemon(1));
    ASSERT_TRUE(ready(1)) << logs(1);
    (void)run(1, "umount -l /brix/fs1; true");
    RunResult r = mount(1);
    ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(3);
  }
};

TEST_F(MgrTakeover, AnotherNodeTakesOverWhenTheManagerNodeIsKilled)
{
  ASSERT_TRUE(manages(1)) << fsmgrDump(1) << logs(1);
  RunResult r = run(2, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/kept bs=1M count=4 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  const std::string want = sha(2, "/brix/fs1/kept");
  // Node 2 keeps the file open across the takeover and reads it once told.
  const std::string fifo = "/var/brix/takeover-go";
  ASSERT_EQ(run(2, "rm -f " + fifo + " && mkfifo " + fifo).rc, 0);
  ASSERT_EQ(run(2, "(exec 3< /brix/fs1/kept; cat " + fifo + " > /dev/null; sha256sum <&3 > /var/brix/kept.sum "
                   "2> /var/brix/kept.err; echo done >> /var/brix/kept.sum) > /dev/null 2>&1 &")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return run(2, "ls -l /proc/*/fd/3 2>/dev/null | grep -c /brix/fs1/kept").out != "0\n"; }));

  // The pieces fit the two disks of 128 MiB with room to spare.
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w2", kPieces, 3));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 3; })) << logs(2);
  ASSERT_NO_FATAL_FAILURE(killNode(1));
  const int reported = piecesDone(2);
  ASSERT_NO_FATAL_FAILURE(releaseWriter(2));
  // Asked while the cluster recovers, node 2 forwards the request to the
  // dead node (the cluster manager), then to its successor, which answers.
  const RunResult early = run(2, "timeout -k 5 100 " + TestNode::bin("qxlsmgr") + " fs1 2>&1");
  EXPECT_EQ(early.rc, 0) << early.out << logs(2) << logs(3);
  EXPECT_NE(early.out.find("file system      manager node"), std::string::npos) << early.out;

  // Node 3 is appointed, asks the survivors what they hold and replays
  // node 1's log.
  EXPECT_TRUE(eventually([&] { return manages(3); })) << fsmgrDump(3) << logs(3) << logs(2);
  // Nothing fences the file disks attached to every node: node 1's log is
  // replayed only after the safe delay.
  EXPECT_TRUE(eventually([&] { return out(3).find("Recovery: fs1, delay ") != std::string::npos; })) << out(3);
  // The cluster manager (node 2 or 3) learns that the takeover is done,
  // once node 3 has waited the delay and replayed the log.
  EXPECT_TRUE(eventually([&] {
    return (out(2) + out(3)).find("Node 10.202.7.3 (m3) completed take over for fs1.") != std::string::npos;
  })) << out(2) << out(3);
  // Asked on either survivor, the cluster manager names node 3.
  for (int i : {2, 3})
  {
    const RunResult ls = run(i, "timeout -k 5 60 " + TestNode::bin("qxlsmgr") + " fs1 2>&1");
    EXPECT_EQ(ls.rc, 0) << i << ": " << ls.out << logs(2) << logs(3);
    EXPECT_NE(ls.out.find("fs1              10.202.7.3 (m3)"), std::string::npos) << i << ": " << ls.out;
  }
  // Node 2's writes resume and end.
  EXPECT_LT(reported, kPieces) << "the writer ended before the manager was killed";
  EXPECT_TRUE(eventually([&] { return piecesDone(2) == kPieces; }))
      << reported << " before\n" << logs(2) << logs(3);
  std::string dump;
  EXPECT_TRUE(eventually([&] {
    dump = fsmgrDump(3);
    return dump.find("takeover 0 ") != std::string::npos && dump.find("status recovered") != std::string::npos;
  })) << dump << logs(3);
  // The survivors' groups are theirs again, node 1's is replayed and free.
  for (const char *user : {"10.202.7.2", "10.202.7.3"})
    EXPECT_NE(logLinesOf(dump, user).find("status in use"), std::string::npos) << user << "\n" << dump;
  EXPECT_EQ(logLinesOf(dump, "10.202.7.1"), "") << dump;
  EXPECT_EQ(dump.find("status state unknown"), std::string::npos) << dump;

  // The mounts on nodes 2 and 3 survive: a kept descriptor still reads,
  // names are listed, the writes go on.
  ASSERT_EQ(run(2, "timeout -k 5 60 sh -c \"echo go > " + fifo + "\"").rc, 0);
  EXPECT_TRUE(eventually([&] { return run(2, "grep -c done /var/brix/kept.sum").out == "1\n"; })) << logs(2);
  const std::string got = run(2, "head -1 /var/brix/kept.sum").out;
  EXPECT_EQ(got.substr(0, got.find(' ')), want) << run(2, "cat /var/brix/kept.err").out << logs(2);
  for (int i : {2, 3})
    EXPECT_NE(run(i, "timeout -k 5 60 ls /brix/fs1").out.find("w2"), std::string::npos) << i << logs(i);
  r = run(3, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w3 bs=1M count=4 conv=fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(3);
  EXPECT_EQ(sha(2, "/brix/fs1/w3"), sha(3, "/brix/fs1/w3")) << logs(2);

  // Every piece node 2 recorded reads back on node 3.
  EXPECT_EQ(badPieces(3, 2, "/brix/fs1/w2"), "") << piecesDone(2) << " pieces\n" << logs(3) << logs(2);
  EXPECT_TRUE(alive(2) && alive(3)) << logs(2) << logs(3);

  // The old manager comes back and mounts again.
  ASSERT_NO_FATAL_FAILURE(node1MountsAgain());
  EXPECT_EQ(sha(1, "/brix/fs1/w3"), sha(3, "/brix/fs1/w3")) << logs(1);
  EXPECT_EQ(badPieces(1, 2, "/brix/fs1/w2"), "") << logs(1);
}

// The metanode of a file killed while another node's changes to it wait
// to reach it: node 1 (the manager too) opens the file first and keeps it
// open, so it is the file's metanode; node 2 writes into it without an
// fsync, so its size and block changes are queued for node 1.  Then node
// 1 is killed, and node 2's fsync must still bring every byte to the
// disks: node 2 takes the metanode's part and applies its own changes
// once.  The file reads the written bytes on node 2, on node 3 and, once
// started again, on node 1.
// The fsync asks the file's other token holders to write it back too:
// node 1's failure is no failure of the fsync (it answered EHOSTDOWN
// when it met node 1's failure, though every byte reached the disks).
TEST_F(MgrTakeover, AMetanodeKilledBeforeAnotherNodesFsyncLosesNoneOfItsChanges)
{
  ASSERT_TRUE(manages(1)) << fsmgrDump(1) << logs(1);
  ASSERT_NO_FATAL_FAILURE(node1KeepsOpen("/brix/fs1/mn"));
  ASSERT_EQ(run(2, "head -c 6291456 /dev/urandom > /var/brix/mn.data").rc, 0);
  const std::string want = run(2, "sha256sum < /var/brix/mn.data").out.substr(0, 64);
  // Written through node 2's cache: nothing forced to the disks yet.
  RunResult r = run(2, "timeout -k 5 120 dd if=/var/brix/mn.data of=/brix/fs1/mn bs=1M conv=notrunc 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  ASSERT_NO_FATAL_FAILURE(killNode(1));

  r = run(2, "timeout -k 5 180 python3 -c \"import os; fd = os.open('/brix/fs1/mn', os.O_WRONLY); "
             "os.fsync(fd); os.close(fd)\" 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2) << logs(3);
  // Node 1's failure sent node 2 elsewhere (235): node 2 took the file's
  // metanode part over itself (and may have handed it on since).
  const std::string mn = metanodeLine(2, "/brix/fs1/mn");
  EXPECT_TRUE(std::regex_search(mn, std::regex("^  metanode .* takeovers [1-9]"))) << mn;
  EXPECT_TRUE(eventually([&] { return manages(3); })) << fsmgrDump(3) << logs(3);
  EXPECT_EQ(sha(2, "/brix/fs1/mn"), want) << logs(2);
  EXPECT_EQ(sha(3, "/brix/fs1/mn"), want) << logs(3);
  EXPECT_TRUE(alive(2) && alive(3)) << logs(2) << logs(3);

  // Node 1 comes back and reads what node 2 wrote.
  ASSERT_NO_FATAL_FAILURE(node1MountsAgain());
  EXPECT_EQ(sha(1, "/brix/fs1/mn"), want) << logs(1);
}

// The same while node 2's changes to the file travel: node 2 writes
// pieces of node 1's file, each fsynced before its number is recorded, and
// node 1 is killed while node 2 is mid-way; node 2's writer goes on, and
// every piece it recorded reads back on every node.
TEST_F(MgrTakeover, AMetanodeKilledWhileAnotherNodeWritesItsFileKeepsEveryPiece)
{
  ASSERT_TRUE(manages(1)) << fsmgrDump(1) << logs(1);
  ASSERT_NO_FATAL_FAILURE(node1KeepsOpen("/brix/fs1/mw"));
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/mw", 24, 3));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 3; })) << logs(2);
  ASSERT_NO_FATAL_FAILURE(killNode(1));
  ASSERT_NO_FATAL_FAILURE(releaseWriter(2));
  EXPECT_TRUE(eventually([&] { return piecesDone(2) == 24; }, std::chrono::seconds(180))) << logs(2) << logs(3);
  EXPECT_TRUE(eventually([&] { return manages(3); })) << fsmgrDump(3) << logs(3);
  EXPECT_EQ(badPieces(2, 2, "/brix/fs1/mw"), "") << logs(2);
  EXPECT_EQ(badPieces(3, 2, "/brix/fs1/mw"), "") << logs(3);
  EXPECT_TRUE(alive(2) && alive(3)) << logs(2) << logs(3);

  ASSERT_NO_FATAL_FAILURE(node1MountsAgain());
  EXPECT_EQ(badPieces(1, 2, "/brix/fs1/mw"), "") << logs(1);
  EXPECT_EQ(sha(1, "/brix/fs1/mw"), sha(2, "/brix/fs1/mw"));
}

}  // namespace

namespace {

// qxchmgr moves fs1 from its live manager, node 1, to node 3 while node 2
// writes: node 1 quiesces and resigns, node 3 takes over in its takeover
// thread (asking the survivors what they hold), the writes go on, and
// every piece node 2 recorded reads back on node 3.
TEST_F(MgrTakeover, AManagerMovedWhileANodeWritesTakesOverWithTheDataIntact)
{
  ASSERT_TRUE(manages(1)) << fsmgrDump(1) << logs(1);
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w2", kPieces));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 3; })) << logs(2);
  RunResult r = run(2, "timeout -k 5 200 " + TestNode::bin("qxchmgr") + " fs1 m3 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1) << logs(3);
  EXPECT_NE(r.out.find("Sending migrate request to current manager node 10.202.7.1 (m1)."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Node 10.202.7.3 (m3) appointed as manager for fs1."), std::string::npos) << r.out;
  EXPECT_TRUE(eventually([&] { return manages(3); })) << fsmgrDump(3) << logs(3);
  std::string dump;
  EXPECT_TRUE(eventually([&] {
    dump = fsmgrDump(3);
    return dump.find("takeover 0 ") != std::string::npos && dump.find("status recovered") != std::string::npos;
  })) << dump << logs(3);
  for (int i : {1, 2, 3})
  {
    const RunResult ls = run(i, "timeout -k 5 60 " + TestNode::bin("qxlsmgr") + " fs1 2>&1");
    EXPECT_NE(ls.out.find("fs1              10.202.7.3 (m3)"), std::string::npos) << i << ": " << ls.out;
  }
  EXPECT_TRUE(eventually([&] { return piecesDone(2) == kPieces; })) << logs(2) << logs(3);
  EXPECT_EQ(badPieces(3, 2, "/brix/fs1/w2"), "") << logs(3);
  r = run(1, "timeout -k 5 120 dd if=/dev/urandom of=/brix/fs1/w1 bs=1M count=4 conv=fsync 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  EXPECT_EQ(sha(1, "/brix/fs1/w1"), sha(3, "/brix/fs1/w1")) << logs(3);
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);
}

}  // namespace

namespace {

// The role moved away from node 1 and back while node 2 writes: both
// moves complete (node 1 manages fs1 again and every node's qxlsmgr names
// it), and node 2's writes go on to the end.  Each resignation stops the
// node's allocation managers, so that node 3's no longer answers node 2's
// requests for regions once it resigned, and node 1, the manager again,
// starts a new one whose recovery names it to every node (kept from its
// first time, it recovered nothing, and node 2 asked node 3 for ever).
// The failure message names the pieces done, a probe write's end and
// each node's waiters.
TEST_F(MgrTakeover, AManagerMovedAwayAndBackWhileANodeWritesKeepsTheWritesGoing)
{
  ASSERT_TRUE(manages(1)) << fsmgrDump(1) << logs(1);
  // However fast the writer, the last half of its pieces (more than the
  // regions node 2 holds) waits for the move back.
  ASSERT_NO_FATAL_FAILURE(startWriter(2, "/brix/fs1/w2", kPieces, kPieces / 2));
  ASSERT_TRUE(eventually([&] { return piecesDone(2) >= 3; })) << logs(2);
  for (int to : {3, 1})
  {
    SCOPED_TRACE(to);
    const std::string m = "10.202.7." + std::to_string(to) + " (m" + std::to_string(to) + ")";
    const RunResult r = run(2, "timeout -k 5 200 " + TestNode::bin("qxchmgr") + " fs1 m" + std::to_string(to) + " 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out << logs(1) << logs(3);
    EXPECT_NE(r.out.find("Node " + m + " appointed as manager for fs1."), std::string::npos) << r.out;
    EXPECT_TRUE(eventually([&] { return manages(to); })) << fsmgrDump(to) << logs(to);
    for (int i : {1, 2, 3})
      EXPECT_NE(run(i, "timeout -k 5 60 " + TestNode::bin("qxlsmgr") + " fs1 2>&1").out.find("fs1              " + m),
                std::string::npos)
          << i;
  }
  ASSERT_NO_FATAL_FAILURE(releaseWriter(2)) << piecesDone(2) << " pieces\n" << logs(2);
  EXPECT_TRUE(eventually([&] { return piecesDone(2) == kPieces; })) << [&] {
    std::string o = "pieces " + std::to_string(piecesDone(2)) + "\n";
    o += run(2, "timeout -k 5 30 dd if=/dev/zero of=/brix/fs1/probe bs=1M count=1 conv=fsync 2>&1; echo rc $?").out;
    for (int i : {1, 2, 3})
      o += "node " + std::to_string(i) + " waiters:\n" +
           nodes[i - 1]->exec("timeout 30 " + TestNode::bin("debugcmdtool") + " dump waiters").out + fsmgrDump(i);
    return o + logs(1) + logs(2) + logs(3);
  }();
  EXPECT_EQ(badPieces(1, 2, "/brix/fs1/w2"), "") << logs(1);
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);
}

}  // namespace

#ifdef KOVA_TEST_HOOKS
namespace {

// fs1 mounted with quotas on three nodes: only its manager's node holds
// a quota manager; an entry it changed is in user.quota after its next
// sync (read on another node through its own mount), and once qxchmgr
// moved fs1 to node 3 the new manager has loaded the same entry and the
// old one holds none; moved back, node 1 loads what node 3 wrote.
class QuotaMgrMove : public MgrTakeover
{
 protected:
  void SetUp() override
  {
    fs1Options = "rw,quota=userquota;groupquota;filesetquota,";
    // The daemon's periodic sync, which syncs the quota manager, every
    // second: the kernel passes no file system sync to a FUSE mount.
    extraCfg = "syncinterval 1\n";
    ASSERT_NO_FATAL_FAILURE(MgrTakeover::SetUp());
  }
  std::string dumpQuota(int i)
  {
    return run(i, "timeout 120 " + TestNode::bin("debugcmdtool") + " dump quota").out;
  }
  // The 4 bytes of record n of user.quota that hold its id, read on
  // node i, as od's hex.
  std::string idOf(int i, int n)
  {
    return run(i, "od -A n -v -t x1 -j " + std::to_string(n * 512) +
                      " -N 4 /brix/fs1/user.quota | tr -s \" \\n\" \" \"")
        .out;
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
};

TEST_F(QuotaMgrMove, OnlyTheManagerHoldsTheQuotaManagerAndTheNextOneLoadsItsEntries)
{
  ASSERT_TRUE(manages(1)) << fsmgrDump(1) << logs(1);
  EXPECT_TRUE(has(dumpQuota(1), "\nDump Quota Manager for SG fs1\n")) << dumpQuota(1) << logs(1);
  for (int i : {2, 3})
    EXPECT_FALSE(has(dumpQuota(i), "Dump Quota Manager")) << i << ": " << dumpQuota(i);
  EXPECT_TRUE(has(run(2, "ls -la /brix/fs1").out, "---------- ")) << run(2, "ls -la /brix/fs1").out;

  const RunResult set =
      run(1, "timeout 60 " + TestNode::bin("msgtool") + " debug test quota fs1 0 500 1000 3 0 2>&1");
  ASSERT_EQ(set.rc, 0) << set.out;
  EXPECT_TRUE(eventually([&] { return idOf(2, 1) == " 00 00 01 f4 "; })) << idOf(2, 1) << dumpQuota(1);

  const RunResult r = run(2, "timeout -k 5 200 " + TestNode::bin("qxchmgr") + " fs1 m3 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(3);
  ASSERT_TRUE(eventually([&] { return manages(3); })) << fsmgrDump(3) << logs(3);
  std::string d;
  EXPECT_TRUE(eventually([&] {
    d = dumpQuota(3);
    return has(d, " id 500: filePos 1, flags 0x0,");
  })) << d << logs(3);
  EXPECT_TRUE(has(d, "       blocks   HL 0; SL 0; U 1000; NA 0; D 0; G 0\n")) << d;
  EXPECT_TRUE(eventually([&] { return !has(dumpQuota(1), "Dump Quota Manager"); })) << dumpQuota(1);

  // Back to node 1: it loads what node 3 wrote, not what it held before.
  ASSERT_EQ(run(3, "timeout 60 " + TestNode::bin("msgtool") + " debug test quota fs1 0 600 2000 4 0 2>&1").rc, 0);
  EXPECT_TRUE(eventually([&] { return idOf(2, 2) == " 00 00 02 58 "; })) << idOf(2, 2) << dumpQuota(3);
  const RunResult back = run(2, "timeout -k 5 200 " + TestNode::bin("qxchmgr") + " fs1 m1 2>&1");
  ASSERT_EQ(back.rc, 0) << back.out << logs(1) << logs(3);
  ASSERT_TRUE(eventually([&] { return manages(1); })) << fsmgrDump(1) << logs(1);
  EXPECT_TRUE(eventually([&] {
    d = dumpQuota(1);
    return has(d, " id 600: filePos 2, flags 0x0,") && has(d, " id 500: filePos 1, flags 0x0,");
  })) << d << logs(1);
  EXPECT_TRUE(eventually([&] { return !has(dumpQuota(3), "Dump Quota Manager"); })) << dumpQuota(3);
  EXPECT_TRUE(alive(1) && alive(2) && alive(3)) << logs(1) << logs(2) << logs(3);
}

}  // namespace
#endif
