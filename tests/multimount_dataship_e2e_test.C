// A data-shipping run of one file on three nodes mounting fs1
// (tests/support/MultiMountTest.h), driven through the control-device
// test client: start directives from two nodes join one run, which
// begins on both; their stop directives end it, after which the file
// reads the same everywhere and a new run can start.  A start that waits
// for more instances is interrupted and the run it set up is aborted.  A
// run whose holder dies ends on the survivors.  A client that dies
// before its stop stops its instance by its close.  A node joins a run
// another node set up and waits in.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/DataShipTest.h"

namespace {

class MultiMountDataShip : public DataShipTest
{
 protected:
  void SetUp() override
  {
    MultiMountTest::SetUp();
    if (!HasFatalFailure())
      mountAll();
  }
  // Clients of file on nodes a and b (doing ioA and ioB, or nothing),
  // started in that order with count, begin one run: both starts answer 0.
  void beginRun(int a, int b, const std::string &count, const std::string &file, const std::string &ioA = "",
                const std::string &ioB = "")
  {
    ASSERT_NO_FATAL_FAILURE(startClientAs(a, "", count, file, ioA));
    ASSERT_NO_FATAL_FAILURE(startClientAs(b, "", count, file, ioB));
    ASSERT_TRUE(shows(a, "start=0")) << out(a) << out(b) << logs(a);
    ASSERT_TRUE(shows(b, "start=0")) << out(b) << logs(b);
  }
  // Node 1 writes blocks of 64 KiB of random bytes to file.
  void writeRandom(const std::string &file, int blocks)
  {
    ASSERT_EQ(run(1, "timeout 120 dd if=/dev/urandom of=/brix/fs1/" + file + " bs=64k count=" + std::to_string(blocks) +
                         " >/dev/null 2>&1 && echo ok")
                  .out,
              "ok\n")
        << logs(1);
  }
  // Node 1 writes n random bytes to /var/brix/bytes-src and copies them
  // to file.
  void copyRandom(const std::string &n, const std::string &file)
  {
    ASSERT_EQ(run(1, "head -c " + n + " /dev/urandom > /var/brix/bytes-src && cp /var/brix/bytes-src /brix/fs1/" +
                         file + " && echo ok")
                  .out,
              "ok\n");
  }
  // Every node reads the bytes of sha256 written in file.
  void everyNodeReads(const std::string &file, const std::string &written)
  {
    for (int i = 1; i <= kNodes; i++)
      EXPECT_EQ(sha(i, "/brix/fs1/" + file), written) << i;
  }
  // Node i's file leaves the run (its state showing also as well), its
  // instances stale and its agent instance closed; its client's stop then
  // shows stop.
  void leavesTheRunStale(int i, const std::string &also, const std::string &stop)
  {
    EXPECT_TRUE(eventually([&] {
      const std::string d = fileState(i);
      return d.find("dsMode 'inDS'") == std::string::npos && d.find(also) != std::string::npos &&
             d.find("dsStale 1") != std::string::npos;
    })) << fileState(i) << logs(i);
    EXPECT_EQ(fileState(i).find("dsAgentOiP"), std::string::npos) << fileState(i);
    ASSERT_NO_FATAL_FAILURE(go(i));
    EXPECT_TRUE(shows(i, stop)) << out(i) << logs(i);
  }
  // Node i's client does its reads or writes: all bytes of them move.
  void ioMovesAll(int i, const std::string &bytes)
  {
    ASSERT_EQ(run(i, "touch /var/brix/dsclient-io").rc, 0);
    EXPECT_TRUE(shows(i, "io=")) << out(i) << waiters(1) << waiters(2) << waiters(3);
    EXPECT_NE(out(i).find("io=0 bytes=" + bytes), std::string::npos) << out(i) << fileState(i) << logs(i);
  }
};

TEST_F(MultiMountDataShip, StartOnTwoNodesBeginsTheRunAndStopEndsIt)
{
  ASSERT_NO_FATAL_FAILURE(writeRandom("f", 16));
  const std::string written = sha(1, "/brix/fs1/f");
  ASSERT_EQ(written.size(), 64u) << written;
  EXPECT_EQ(sha(3, "/brix/fs1/f"), written);
  for (int round = 0; round < 2; round++)
  {
    ASSERT_NO_FATAL_FAILURE(startClient(1, 2));
    ASSERT_NO_FATAL_FAILURE(startClient(2, 2));
    EXPECT_TRUE(shows(1, "start=")) << out(1) << logs(1);
    EXPECT_TRUE(shows(2, "start=")) << out(2) << logs(2);
    EXPECT_NE(out(1).find("start=0"), std::string::npos) << round << out(1) << logs(1);
    EXPECT_NE(out(2).find("start=0"), std::string::npos) << round << out(2) << logs(2);
    // The first stop waits for the second: the run ends with the last.
    ASSERT_EQ(run(1, "touch /var/brix/dsclient-go").rc, 0);
    ASSERT_EQ(run(2, "touch /var/brix/dsclient-go").rc, 0);
    EXPECT_TRUE(shows(1, "stop=")) << out(1) << logs(1);
    EXPECT_TRUE(shows(2, "stop=")) << out(2) << logs(2);
    EXPECT_NE(out(1).find("stop=0"), std::string::npos) << round << out(1) << fileState(1) << logs(1);
    EXPECT_NE(out(2).find("stop=0"), std::string::npos) << round << out(2) << fileState(2) << logs(2);
    // A second stop finds its instance in no run.
    EXPECT_TRUE(shows(1, "stop2=22")) << out(1);
    EXPECT_TRUE(shows(2, "stop2=22")) << out(2);
  }
  everyNodeReads("f", written);
}

// A start for three instances from one node waits for the other two;
// interrupted, it fails with 4 and its abort ends the run it set up, so
// that a run of two starts afresh.
TEST_F(MultiMountDataShip, AnInterruptedStartAbortsTheRun)
{
  ASSERT_NO_FATAL_FAILURE(writeRandom("f", 4));
  ASSERT_NO_FATAL_FAILURE(startClient(1, 3));
  // The start waits in the module for the hints still to come.
  ASSERT_TRUE(eventually([&] { return fileState(1).find("dsMode 'enteringP1'") != std::string::npos; })) << logs(1);
  EXPECT_EQ(out(1), "");
  ASSERT_EQ(run(1, "kill -USR1 $(cat /var/brix/dsclient-pid) && echo sent").out, "sent\n");
  EXPECT_TRUE(shows(1, "start=4")) << out(1) << logs(1);
  ASSERT_EQ(run(1, "touch /var/brix/dsclient-go").rc, 0);
  EXPECT_TRUE(shows(1, "stop=22")) << out(1);
  ASSERT_NO_FATAL_FAILURE(aRunBeginsAndEnds(1, 3, "f"));
}

// A client killed (kill -9) while its run is shipping, before its stop:
// the close of its file stops its instance, so that the other client's
// stop ends the run on every node, and a new run starts.
TEST_F(MultiMountDataShip, TheCloseOfAKilledClientStopsItsInstance)
{
  ASSERT_NO_FATAL_FAILURE(writeRandom("f", 8));
  const std::string written = sha(1, "/brix/fs1/f");
  ASSERT_EQ(written.size(), 64u) << written;
  ASSERT_NO_FATAL_FAILURE(beginRun(1, 2, "2", "f"));
  ASSERT_NO_FATAL_FAILURE(killClient(2));
  ASSERT_EQ(run(1, "touch /var/brix/dsclient-go").rc, 0);
  ASSERT_TRUE(shows(1, "stop=")) << out(1) << fileState(1) << logs(1);
  EXPECT_NE(out(1).find("stop=0"), std::string::npos) << out(1) << fileState(1) << logs(1);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(eventually([&] { return fileState(i).find("dsMode 'inDS'") == std::string::npos; }))
        << i << fileState(i);
  ASSERT_NO_FATAL_FAILURE(aRunBeginsAndEnds(2, 3, "f"));
  everyNodeReads("f", written);
}

// Node 2 sets the run up and waits for the second instance; node 1
// joins only once node 2's start waits, and both begin.
TEST_F(MultiMountDataShip, ALateJoinerBeginsTheRunSetUpElsewhere)
{
  ASSERT_NO_FATAL_FAILURE(writeRandom("h", 8));
  const std::string written = sha(1, "/brix/fs1/h");
  ASSERT_EQ(written.size(), 64u) << written;
  ASSERT_NO_FATAL_FAILURE(startClient(2, 2, "h"));
  ASSERT_TRUE(eventually([&] { return fileState(2).find("dsMode 'enteringP1'") != std::string::npos; }))
      << fileState(2) << logs(2);
  EXPECT_EQ(out(2), "");
  ASSERT_NO_FATAL_FAILURE(startClient(1, 2, "h"));
  EXPECT_TRUE(shows(1, "start=0")) << out(1) << fileState(1) << logs(1);
  EXPECT_TRUE(shows(2, "start=0")) << out(2) << fileState(2) << logs(2);
  ASSERT_NO_FATAL_FAILURE(bothStop(1, 2));
  everyNodeReads("h", written);
}

// The node holding a run dies (kill -9 of its daemon): the survivor's
// file leaves the run, its agent instance is closed and its instances are
// stale, so its stop finds no run.  The run's nodes are 2 and 3, so that
// the file system's manager and disk server stays.
TEST_F(MultiMountDataShip, TheRunEndsWhenItsHolderDies)
{
  ASSERT_NO_FATAL_FAILURE(writeRandom("g", 4));
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, "2", "g"));
  const bool twoHolds = fileState(2).find("Data shipping metanode state") != std::string::npos;
  const int holder = twoHolds ? 2 : 3, survivor = twoHolds ? 3 : 2;
  ASSERT_NE(fileState(holder).find("Data shipping metanode state"), std::string::npos) << fileState(holder);
  EXPECT_NE(fileState(survivor).find("dsAgentOiP"), std::string::npos) << fileState(survivor);
  killDaemon(holder);
  ASSERT_NO_FATAL_FAILURE(leavesTheRunStale(survivor, "", "stop=116"));
}

// In a run of nodes 2 and 3 (block-sized partitions dealt to both), a
// client on node 2 writes 1,500,000 bytes in pieces that straddle
// blocks over a file node 1 wrote (whose tokens node 1 holds) and a
// client on node 3 reads them back in other pieces: the bytes are the
// ones written and went through the agents: node 3's daemon agent served
// node 2's writes of its partitions, node 2's module wrote its own
// partitions through its agent instance (its daemon's agent served no
// write), and node 2's agent served node 3's reads.  After the run every
// node reads the same file.
TEST_F(MultiMountDataShip, WritesOnOneNodeReadBackOnAnotherThroughTheAgents)
{
  ASSERT_NO_FATAL_FAILURE(writeRandom("s", 9));
  ASSERT_EQ(run(2, "head -c 1500000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  const std::string written = sha(2, "/var/brix/bytes-src");
  ASSERT_EQ(written.size(), 64u) << written;
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, "2", "s", "write /var/brix/bytes-src", "read /var/brix/bytes-dst"));
  const auto before2 = served(2), before3 = served(3);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(2, "1500000"));
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(3, "1500000"));
  EXPECT_EQ(sha(3, "/var/brix/bytes-dst"), written);
  const auto after2 = served(2), after3 = served(3);
  EXPECT_EQ(after2.second, before2.second) << fileState(2);
  EXPECT_GT(after3.second, before3.second) << fileState(3);
  // Node 3 reads its own partitions itself: only node 2 serves reads.
  EXPECT_GT(after2.first, before2.first) << fileState(2);
  EXPECT_EQ(after3.first, before3.first) << fileState(3);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  everyNodeReads("s", written);
}

// A node that is only a client of a run (the map names another agent)
// writes its data through that agent: the agent's buffer cache holds the
// blocks, the client's holds none of the file, and every node reads the
// bytes written.
TEST_F(MultiMountDataShip, AClientsWritesGoOnlyThroughTheAgentsBuffers)
{
  ASSERT_EQ(run(1, "touch /brix/fs1/w && echo ok").out, "ok\n");
  const unsigned ino = static_cast<unsigned>(atol(run(1, "stat -c %i /brix/fs1/w").out.c_str()));
  ASSERT_GT(ino, 0u);
  ASSERT_EQ(run(2, "head -c 1200000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  const std::string written = sha(2, "/var/brix/bytes-src");
  ASSERT_EQ(written.size(), 64u) << written;
  const std::string count = "2+2003:24:262144,1,3";
  ASSERT_NO_FATAL_FAILURE(beginRun(3, 2, count, "w", "", "write /var/brix/bytes-src"));
  EXPECT_EQ(fileState(2).find("dsAgentOiP"), std::string::npos) << fileState(2);
  const auto served3 = served(3);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(2, "1200000"));
  EXPECT_GT(served(3).second, served3.second) << fileState(3);
  // The agent holds the written blocks; the client none at all.
  EXPECT_GE(buffersOf(3, ino), 4);
  EXPECT_EQ(buffersOf(2, ino), 0);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  everyNodeReads("w", written);
}

// A reader on the node serving the partitions it reads has them from its
// own agent instance in the module: no piece goes to the daemon's transfer
// request and the daemon's agent serves none, yet the agent's buffers
// hold the blocks and the bytes are the file's.  A reader on another node
// has them shipped from that agent.
TEST_F(MultiMountDataShip, AReaderOnTheAgentsNodeReadsItsPartitionsThere)
{
  ASSERT_NO_FATAL_FAILURE(copyRandom("1500000", "lr"));
  const std::string written = sha(1, "/var/brix/bytes-src");
  ASSERT_EQ(written.size(), 64u) << written;
  const unsigned ino = static_cast<unsigned>(atol(run(1, "stat -c %i /brix/fs1/lr").out.c_str()));
  ASSERT_GT(ino, 0u);
  // One agent, node 2.
  const std::string count = "2+2003:24:262144,1,2";
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, count, "lr", "read /var/brix/bytes-dst", "read /var/brix/bytes-dst"));
  EXPECT_NE(fileState(2).find("dsAgentOiP"), std::string::npos) << fileState(2);
  const unsigned long long sent2 = piecesSent(2), sent3 = piecesSent(3);
  ASSERT_NE(sent2, ~0ull) << fileState(2);
  const auto served2 = served(2);
  const long refnum2 = agentRefnum(2);
  ASSERT_GE(refnum2, 0) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(2, "1500000"));
  EXPECT_EQ(sha(2, "/var/brix/bytes-dst"), written);
  EXPECT_EQ(piecesSent(2), sent2) << fileState(2);
  EXPECT_EQ(served(2).first, served2.first) << fileState(2);
  // The agent's window was told of every piece, at least one per block,
  // and the reader's and the agent's words of block changes say that
  // every access was local (the top bit alone).
  EXPECT_GE(agentRefnum(2), refnum2 + 6) << fileState(2);
  int localOnly = 0;
  for (unsigned long h : accessHistories(2))
    localOnly += h == 0x80000000ul;
  EXPECT_EQ(localOnly, 2) << fileState(2);
  EXPECT_GE(buffersOf(2, ino), 1);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(3, "1500000"));
  EXPECT_EQ(sha(3, "/var/brix/bytes-dst"), written);
  EXPECT_GT(piecesSent(3), sent3) << fileState(3);
  EXPECT_GT(served(2).first, served2.first) << fileState(2);
  // Node 3's reader shipped every piece: its word has the lowest bit.
  int shipped = 0;
  for (unsigned long h : accessHistories(3))
    shipped += (h & 0x80000001ul) == 0x80000001ul;
  EXPECT_EQ(shipped, 1) << fileState(3);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
}

// A writer on the node serving the partitions it writes writes them
// there, through its agent instance in the module, over a small file:
// no piece goes to the daemon's transfer request and the daemon's agent
// serves no write, yet
// the agent's buffers hold the blocks, a reader on another node has the
// bytes shipped from them, and after the run every node reads them.
TEST_F(MultiMountDataShip, AWriterOnTheAgentsNodeWritesItsPartitionsThere)
{
  ASSERT_EQ(run(1, "head -c 5000 /dev/urandom > /brix/fs1/lw && echo ok").out, "ok\n");
  const unsigned ino = static_cast<unsigned>(atol(run(1, "stat -c %i /brix/fs1/lw").out.c_str()));
  ASSERT_GT(ino, 0u);
  ASSERT_EQ(run(2, "head -c 1200000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  const std::string written = sha(2, "/var/brix/bytes-src");
  ASSERT_EQ(written.size(), 64u) << written;
  // One agent, node 2.
  const std::string count = "2+2003:24:262144,1,2";
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, count, "lw", "write /var/brix/bytes-src", "read /var/brix/bytes-dst"));
  EXPECT_NE(fileState(2).find("dsAgentOiP"), std::string::npos) << fileState(2);
  const unsigned long long sent2 = piecesSent(2);
  ASSERT_NE(sent2, ~0ull) << fileState(2);
  const auto served2 = served(2);
  const long refnum2 = agentRefnum(2);
  ASSERT_GE(refnum2, 0) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(2, "1200000"));
  EXPECT_EQ(piecesSent(2), sent2) << fileState(2);
  EXPECT_EQ(served(2).second, served2.second) << fileState(2);
  // The agent's window was told of every piece, and the writer's and the
  // agent's words of block changes say every access was local.
  EXPECT_GE(agentRefnum(2), refnum2 + 5) << fileState(2);
  int localOnly = 0;
  for (unsigned long h : accessHistories(2))
    localOnly += h == 0x80000000ul;
  EXPECT_EQ(localOnly, 2) << fileState(2);
  EXPECT_GE(buffersOf(2, ino), 4);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(3, "1200000"));
  EXPECT_EQ(sha(3, "/var/brix/bytes-dst"), written);
  EXPECT_GT(served(2).first, served2.first) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  everyNodeReads("lw", written);
}

// With a snapshot of the file system taken before the run, a writer on
// the node serving the partitions it writes has its pieces written by the
// daemon's agent (which copies the blocks into the snapshot first), not
// by the module: the snapshot keeps the bytes the file had, and the file
// has the new ones, on every node.
TEST_F(MultiMountDataShip, UnderASnapshotTheAgentsNodeShipsItsWritesToItsDaemon)
{
  ASSERT_EQ(run(1, "head -c 600000 /dev/urandom > /brix/fs1/sw && echo ok").out, "ok\n");
  const std::string old = sha(1, "/brix/fs1/sw");
  ASSERT_EQ(old.size(), 64u) << old;
  const RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 s1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  ASSERT_EQ(run(2, "head -c 600000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  const std::string written = sha(2, "/var/brix/bytes-src");
  // One agent, node 2.
  const std::string count = "2+2003:24:262144,1,2";
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, count, "sw", "write /var/brix/bytes-src"));
  const unsigned long long sent2 = piecesSent(2);
  ASSERT_NE(sent2, ~0ull) << fileState(2);
  const auto served2 = served(2);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(2, "600000"));
  EXPECT_GT(piecesSent(2), sent2) << fileState(2);
  EXPECT_GT(served(2).second, served2.second) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(sha(i, "/brix/fs1/sw"), written) << i;
    EXPECT_EQ(sha(i, "/brix/fs1/.snapshots/s1/sw"), old) << i << logs(i);
  }
}

// Appending clients on the node holding an appending run (its only agent)
// and on another over a small file: the holder's
// appends are placed by its module through the agent instance (none goes
// to the daemon's transfer request), the other node's by the daemon's
// agent, and each lands whole after the bytes the file had, none lost or
// overwritten.
TEST_F(MultiMountDataShip, AnAppenderOnTheAgentsNodePlacesItsWritesThere)
{
  ASSERT_EQ(run(1, "head -c 3000 /dev/urandom > /var/brix/prefix && cp /var/brix/prefix /brix/fs1/apl && echo ok")
                .out,
            "ok\n");
  const std::string prefix = sha(1, "/var/brix/prefix");
  ASSERT_EQ(prefix.size(), 64u) << prefix;
  for (int i : {2, 3})
    ASSERT_EQ(run(i, "head -c 600000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(startClientAs(2, "", "2", "apl", "write /var/brix/bytes-src", "a"));
  ASSERT_TRUE(eventually([&] { return fileState(2).find("Data shipping metanode state") != std::string::npos; }))
      << out(2) << fileState(2) << logs(2);
  ASSERT_NO_FATAL_FAILURE(startClientAs(3, "", "2", "apl", "write /var/brix/bytes-src", "a"));
  ASSERT_TRUE(shows(2, "start=0")) << out(2) << logs(2);
  ASSERT_TRUE(shows(3, "start=0")) << out(3) << logs(3);
  EXPECT_NE(fileState(2).find("dsAgentOiP"), std::string::npos) << fileState(2);
  const unsigned long long sent2 = piecesSent(2);
  ASSERT_NE(sent2, ~0ull) << fileState(2);
  const auto served2 = served(2);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(2, "600000"));
  EXPECT_EQ(piecesSent(2), sent2) << fileState(2);
  EXPECT_EQ(served(2).second, served2.second) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(3, "600000"));
  EXPECT_GT(served(2).second, served2.second) << fileState(2);
  for (int i : {2, 3})
    ASSERT_EQ(run(i, "touch /var/brix/dsclient-go").rc, 0);
  for (int i : {2, 3})
    EXPECT_TRUE(shows(i, "stop=0")) << out(i) << logs(i);
  for (int i : {2, 3})
    ASSERT_EQ(run(i, "cp /var/brix/bytes-src /brix/fs1/srcl" + std::to_string(i) + " && echo ok").out, "ok\n");
  // The file is the prefix, then the twelve 100000-byte writes in some order.
  const std::string chunks =
      "for f in apl srcl2 srcl3; do n=5; s=0; [ $f = apl ] && n=11 && s=3000; for k in $(seq 0 $n); do "
      "dd if=/brix/fs1/$f bs=100000 iflag=skip_bytes skip=$((s + k * 100000)) count=1 2>/dev/null | sha256sum | "
      "cut -c1-64; done > /var/brix/chunks-$f; done; "
      "sort /var/brix/chunks-apl > /var/brix/sorted-apl; cat /var/brix/chunks-srcl2 /var/brix/chunks-srcl3 | sort > "
      "/var/brix/sorted-srcl; stat -c %s /brix/fs1/apl; head -c 3000 /brix/fs1/apl | sha256sum | cut -c1-64; "
      "cmp -s /var/brix/sorted-apl /var/brix/sorted-srcl && echo same";
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "cd /brix/fs1 && " + chunks).out, "1203000\n" + prefix + "\nsame\n") << i;
}

// Two clients that opened the file to append start a run: it appends
// (one agent, the node holding the run), and each write of either lands
// whole at the end the agent chose, none lost or overwritten.
TEST_F(MultiMountDataShip, AppendingClientsEachPlaceTheirWritesWhole)
{
  ASSERT_EQ(run(1, "touch /brix/fs1/ap && echo ok").out, "ok\n");
  for (int i : {2, 3})
    ASSERT_EQ(run(i, "head -c 600000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(startClientAs(2, "", "2", "ap", "write /var/brix/bytes-src", "a"));
  ASSERT_TRUE(eventually([&] { return fileState(2).find("Data shipping metanode state") != std::string::npos; }))
      << out(2) << fileState(2) << logs(2);
  ASSERT_NO_FATAL_FAILURE(startClientAs(3, "", "2", "ap", "write /var/brix/bytes-src", "a"));
  ASSERT_TRUE(shows(2, "start=0")) << out(2) << logs(2);
  ASSERT_TRUE(shows(3, "start=0")) << out(3) << logs(3);
  // The appending run has one slot: the node holding it.
  EXPECT_NE(fileState(2).find("dsAgentOiP"), std::string::npos) << fileState(2);
  EXPECT_EQ(fileState(3).find("dsAgentOiP"), std::string::npos) << fileState(3);
  for (int i : {2, 3})
    ASSERT_EQ(run(i, "touch /var/brix/dsclient-io").rc, 0);
  for (int i : {2, 3})
  {
    EXPECT_TRUE(shows(i, "io=")) << out(i) << waiters(2) << waiters(3);
    EXPECT_NE(out(i).find("io=0 bytes=600000"), std::string::npos) << out(i) << logs(i);
  }
  for (int i : {2, 3})
    ASSERT_EQ(run(i, "touch /var/brix/dsclient-go").rc, 0);
  for (int i : {2, 3})
    EXPECT_TRUE(shows(i, "stop=0")) << out(i) << logs(i);
  // The file is the twelve 100000-byte writes in some order.
  for (int i : {2, 3})
    ASSERT_EQ(run(i, "cp /var/brix/bytes-src /brix/fs1/src" + std::to_string(i) + " && echo ok").out, "ok\n");
  const std::string chunks =
      "for f in ap src2 src3; do n=5; [ $f = ap ] && n=11; for k in $(seq 0 $n); do "
      "dd if=/brix/fs1/$f bs=100000 skip=$k count=1 2>/dev/null | sha256sum | cut -c1-64; done > /var/brix/chunks-$f; "
      "done; "
      "sort /var/brix/chunks-ap > /var/brix/sorted-ap; cat /var/brix/chunks-src2 /var/brix/chunks-src3 | sort > "
      "/var/brix/sorted-src; stat -c %s /brix/fs1/ap; cmp -s /var/brix/sorted-ap /var/brix/sorted-src && echo same";
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(run(i, "cd /brix/fs1 && " + chunks).out, "1200000\nsame\n") << i;
}

// A client reading a file in a run from its start names the blocks it
// will read next with each piece; the agents serving them read them ahead
// (one agent queues those of its own partitions and asks the other for
// the rest), and the bytes read are the file's.
TEST_F(MultiMountDataShip, ASequentialReaderHasTheAgentsReadAhead)
{
  ASSERT_NO_FATAL_FAILURE(copyRandom("2000000", "r"));
  const std::string written = sha(1, "/var/brix/bytes-src");
  ASSERT_EQ(written.size(), 64u) << written;
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, "2", "r", "read /var/brix/bytes-dst"));
  const Prefetches before2 = prefetches(2), before3 = prefetches(3);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(2, "2000000"));
  EXPECT_EQ(sha(2, "/var/brix/bytes-dst"), written);
  const Prefetches after2 = prefetches(2), after3 = prefetches(3);
  EXPECT_GT(after2.queued + after3.queued, before2.queued + before3.queued) << fileState(2) << fileState(3);
  // Blocks of the other agent's partitions went there as requests.
  EXPECT_GT(after2.sent + after3.sent, before2.sent + before3.sent) << fileState(2) << fileState(3);
  EXPECT_GT(after2.received + after3.received, before2.received + before3.received) << fileState(2)
                                                                                      << fileState(3);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  everyNodeReads("r", written);
}

// The read-ahead goes on with the reader: a sequential client reading 31
// blocks in pieces of 70000 bytes queues the next blocks again at the end
// of each block, so the two agents queue about one block in two between
// them rather than only what the first call named.
TEST_F(MultiMountDataShip, ASequentialReaderQueuesMoreAtTheEndOfEachBlock)
{
  ASSERT_NO_FATAL_FAILURE(copyRandom("8000000", "r"));
  const std::string written = sha(1, "/var/brix/bytes-src");
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, "2", "r", "read /var/brix/bytes-dst"));
  const Prefetches before2 = prefetches(2), before3 = prefetches(3);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(2, "8000000"));
  EXPECT_EQ(sha(2, "/var/brix/bytes-dst"), written);
  const Prefetches after2 = prefetches(2), after3 = prefetches(3);
  EXPECT_GE(after2.queued + after3.queued - before2.queued - before3.queued, 20ull) << fileState(2) << fileState(3);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
}

// A file of n random bytes written from node 1, its sha256 on node 1's
// copy; the run of clients on nodes 2 (reading with reader) and 3, begun.
// The blocks of 256 KiB are dealt to the two agents in turn, or with
// count "2+MAP" as the map record says.
class MultiMountDataShipReaders : public MultiMountDataShip
{
 protected:
  void beginReading(const std::string &n, const std::string &reader, const std::string &count = "2")
  {
    ASSERT_NO_FATAL_FAILURE(copyRandom(n, "r"));
    ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, count, "r", reader + " /var/brix/bytes-dst"));
    before2 = prefetches(2);
    before3 = prefetches(3);
  }
  // Node 2's reader done with the bytes it should have read, which are
  // the output of extract (a shell pipeline over node 1's copy).
  void readerReads(const std::string &bytes, const std::string &extract)
  {
    ASSERT_EQ(run(2, "touch /var/brix/dsclient-io").rc, 0);
    EXPECT_TRUE(shows(2, "io=")) << out(2) << waiters(1) << waiters(2) << waiters(3);
    EXPECT_NE(out(2).find("io=0 bytes=" + bytes + "\n"), std::string::npos) << out(2) << fileState(2) << logs(2);
    const std::string want = run(1, "cd /var/brix && (" + extract + ") | sha256sum").out.substr(0, 64);
    EXPECT_EQ(sha(2, "/var/brix/bytes-dst"), want);
    after2 = prefetches(2);
    after3 = prefetches(3);
  }
  unsigned long long queued() const { return after2.queued + after3.queued - before2.queued - before3.queued; }
  unsigned long long sent() const { return after2.sent + after3.sent - before2.sent - before3.sent; }
  std::string counts() { return fileState(2) + fileState(3); }

  Prefetches before2, before3, after2, after3;
};

// Node 3 the only agent: every piece of node 2's reader is shipped and
// carries the blocks it wants next.
const char *const kAgentNode3 = "2+2003:24:262144,1,3";

// A strided reader (64 KiB every two blocks) asks for the next access at
// the end of each: the agent queues about one block per access rather
// than only the one named when the stride was first seen.
TEST_F(MultiMountDataShipReaders, AStridedReaderQueuesTheNextAccessAtTheEndOfEachOne)
{
  ASSERT_NO_FATAL_FAILURE(beginReading("8000000", "strided", kAgentNode3));
  ASSERT_NO_FATAL_FAILURE(readerReads(
      "1048576", "for k in $(seq 0 15); do dd if=bytes-src bs=65536 skip=$((k * 8)) count=1 2>/dev/null; done"));
  EXPECT_GE(queued(), 8ull) << counts();
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
}

// A reader through the NFS server's open (which reads ahead loosely: the
// fuzzy pattern) reading the file in pieces of 64 KiB moves its window
// on at the end of each block and asks for one more block each time:
// the agents queue about one block per block read, rather than the two
// named each time the pattern is seen afresh.
TEST_F(MultiMountDataShipReaders, AnNFSReaderMovesItsWindowOnAtTheEndOfEachBlock)
{
  ASSERT_NO_FATAL_FAILURE(beginReading("8000000", "nfsread", kAgentNode3));
  ASSERT_NO_FATAL_FAILURE(readerReads("8000000", "cat bytes-src"));
  EXPECT_GE(queued(), 26ull) << counts();
  // One pattern all along (no restart of it every three blocks): its
  // version is still the one of the first read.
  EXPECT_NE(fileState(2).find("accVersion 2 allowFuzzy 1"), std::string::npos) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
}

// A reader on an agent's node reads that agent's partitions itself, so
// no agent sees those pieces and the blocks they name: its module asks
// its daemon (46) to send the ones of the other agent's partitions there.
// Node 3 reads nothing and ships nothing to node 2, so every request node
// 2 sends is one of these.
TEST_F(MultiMountDataShipReaders, AReaderOfItsOwnPartitionsAsksTheOtherAgentToReadAhead)
{
  ASSERT_NO_FATAL_FAILURE(beginReading("4000000", "read"));
  ASSERT_NO_FATAL_FAILURE(readerReads("4000000", "cat bytes-src"));
  EXPECT_GT(after2.sent, before2.sent) << counts();
  EXPECT_GT(after3.received, before3.received) << counts();
  EXPECT_GT(after3.queued, before3.queued) << counts();
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
}

// Four reads of 16 blocks each, none following from the ones before
// (large random reads through the NFS server's open), are each read
// ahead to their end: every piece done asks for more, so that each
// access names 15 blocks, not only the 8 its start may have in flight.
// 11 of them each time go to the other agent (the first pieces carry
// blocks of both agents, the later ones one block seven ahead).
TEST_F(MultiMountDataShipReaders, ALargeRandomReadIsReadAheadToItsEnd)
{
  ASSERT_NO_FATAL_FAILURE(beginReading("16777216", "nfslarge"));
  ASSERT_NO_FATAL_FAILURE(readerReads(
      "16777216", "for q in 2 0 3 1; do dd if=bytes-src bs=4194304 skip=$q count=1 2>/dev/null; done"));
  EXPECT_GE(sent(), 36ull) << counts();
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
}

// An agent that dies (kill -9 of its daemon) during a run ends the run on
// the node holding it with 233: its file leaves the run and its client's
// instance is stale with that result.
TEST_F(MultiMountDataShip, TheDeathOfAnAgentAbortsTheRunWith233)
{
  ASSERT_NO_FATAL_FAILURE(writeRandom("a", 8));
  ASSERT_EQ(run(2, "head -c 600000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, "2", "a", "write /var/brix/bytes-src"));
  ASSERT_EQ(run(2, "touch /var/brix/dsclient-io").rc, 0);
  ASSERT_TRUE(shows(2, "io=")) << out(2) << waiters(1) << waiters(2) << waiters(3);
  EXPECT_NE(out(2).find("io=0 bytes=600000"), std::string::npos) << out(2) << logs(2);
  const bool twoHolds = fileState(2).find("Data shipping metanode state") != std::string::npos;
  const int holder = twoHolds ? 2 : 3, agent = twoHolds ? 3 : 2;
  ASSERT_NE(fileState(agent).find("dsAgentOiP"), std::string::npos) << fileState(agent);
  killDaemon(agent);
  ASSERT_NO_FATAL_FAILURE(leavesTheRunStale(holder, "dsResultRC 233", "stop="));
}

// A node of clients only (no agent of the run's map) that holds two of
// the run's three instances dies (kill -9 of its daemon): the node
// holding the run takes its instances off the count, the run goes on
// with the one left, and that one's stop ends it.
TEST_F(MultiMountDataShip, TheDeathOfANodeOfClientsOnlyTakesItsInstancesOff)
{
  ASSERT_NO_FATAL_FAILURE(writeRandom("c", 8));
  // Node 2 the map's one agent, for partitions of one block.
  const std::string count = "3+2003:24:262144,1,2";
  ASSERT_NO_FATAL_FAILURE(startClientAs(2, "", count, "c"));
  ASSERT_TRUE(eventually([&] { return fileState(2).find("Data shipping metanode state") != std::string::npos; }))
      << out(2) << fileState(2) << logs(2);
  ASSERT_NO_FATAL_FAILURE(startClientAs(3, "", count, "c"));
  ASSERT_NO_FATAL_FAILURE(startClientAs(3, "b", count, "c"));
  ASSERT_TRUE(shows(2, "start=0")) << out(2) << fileState(2) << logs(2);
  ASSERT_TRUE(shows(3, "start=0")) << out(3) << logs(3);
  ASSERT_TRUE(shows(3, "start=0", "b")) << out(3, "b") << logs(3);
  EXPECT_NE(fileState(2).find("totalHints 3"), std::string::npos) << fileState(2);
  EXPECT_EQ(fileState(3).find("dsAgentOiP"), std::string::npos) << fileState(3);
  killDaemon(3);
  EXPECT_TRUE(eventually([&] { return fileState(2).find("totalHints 1") != std::string::npos; })) << fileState(2)
                                                                                                 << logs(2);
  EXPECT_NE(fileState(2).find("dsMode 'inDS'"), std::string::npos) << fileState(2);
  ASSERT_EQ(run(2, "touch /var/brix/dsclient-go").rc, 0);
  EXPECT_TRUE(shows(2, "stop=0")) << out(2) << fileState(2) << logs(2);
  EXPECT_TRUE(eventually([&] { return fileState(2).find("dsMode 'inDS'") == std::string::npos; })) << fileState(2);
  EXPECT_EQ(fileState(2).find("Data shipping metanode state"), std::string::npos) << fileState(2);
}

// With a transfer budget below one block plus the record's 120 bytes,
// every shipped piece moves the budget less 120 bytes, and the bytes
// still arrive whole.
class MultiMountDataShipSmallPool : public MultiMountDataShip
{
 protected:
  void SetUp() override
  {
    extraCfg = "maxDataShipPoolSize 32768\n";
    MultiMountDataShip::SetUp();
  }
};

TEST_F(MultiMountDataShipSmallPool, PiecesAreCutToTheBudget)
{
  ASSERT_EQ(run(1, "touch /brix/fs1/p && echo ok").out, "ok\n");
  ASSERT_EQ(run(3, "head -c 400000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  const std::string written = sha(3, "/var/brix/bytes-src");
  // Node 2 the only agent (its client moves nothing): node 3's writer and
  // reader have every piece shipped.
  const std::string count = "3+2003:24:262144,1,2";
  ASSERT_NO_FATAL_FAILURE(startClientAs(2, "", count, "p"));
  ASSERT_NO_FATAL_FAILURE(startClientAs(3, "", count, "p", "write /var/brix/bytes-src"));
  ASSERT_NO_FATAL_FAILURE(startClientAs(3, "b", count, "p", "read /var/brix/bytes-dst"));
  ASSERT_TRUE(shows(2, "start=0")) << out(2) << logs(2);
  ASSERT_TRUE(shows(3, "start=0")) << out(3) << logs(3);
  ASSERT_TRUE(shows(3, "start=0", "b")) << out(3, "b") << logs(3);
  ASSERT_EQ(run(3, "touch /var/brix/dsclient-io").rc, 0);
  EXPECT_TRUE(shows(3, "io=")) << out(3) << logs(3);
  EXPECT_NE(out(3).find("io=0 bytes=400000"), std::string::npos) << out(3) << logs(3);
  ASSERT_EQ(run(3, "touch /var/brix/dsclientb-io").rc, 0);
  EXPECT_TRUE(shows(3, "io=", "b")) << out(3, "b") << logs(3);
  EXPECT_NE(out(3, "b").find("io=0 bytes=400000"), std::string::npos) << out(3, "b") << logs(3);
  EXPECT_EQ(sha(3, "/var/brix/bytes-dst"), written);
  // 400000 bytes in pieces of at most 32768 - 120: no fewer than 13 each
  // way (pieces also end at block ends and at the writer's 100000-byte
  // calls).
  const auto s2 = served(2);
  EXPECT_GE(s2.second, 13u) << fileState(2) << fileState(3);
  EXPECT_GE(s2.first, 13u) << fileState(2) << fileState(3);
  // The configured budget, every byte of it back once the pieces are done.
  for (int i : {2, 3})
    EXPECT_NE(fileState(i).find("dsBufferQ: total 32768 available 32768 "), std::string::npos) << fileState(i);
  ASSERT_NO_FATAL_FAILURE(go(3, "b"));
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  EXPECT_TRUE(shows(3, "stop=0", "b")) << out(3, "b") << logs(3);
  everyNodeReads("p", written);
}

}  // namespace

namespace {

// Service-4 messages from a raw peer speaking as node 3 (which does not
// mount; the peer takes over its connections) to node 2: records shorter
// than their types take, counts that do not fit the message, a write
// without its data.  Each gets an error reply (the mode update and the
// prefetch request none), and no daemon stops.
class MultiMountDataShipPeer : public DataShipTest
{
};

TEST_F(MultiMountDataShipPeer, BadRecordsGetErrorsAndStopNoDaemon)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  struct Case
  {
    uint32_t type;
    std::string body;
    const char *answer;
  };
  const Case table[] = {
      {0, "", "253 22"},
      {0, body(111), "253 22"},
      {0, body(112), "253 22"},                       // no bytes asked for
      {0, body(112, {{40, 7}, {56, 16}}), "253 22"},  // an opType beyond append
      {1, body(112, {{40, 1}, {56, 16}}), "253 22"},  // the data announced missing
      {1, body(128, {{40, 1}, {48, 0xFFFFFFF8u}, {52, 0x7FFFFFFF}, {56, 16}}), "253 22"},  // the offset wraps
      {2, body(47), "253 22"},
      {2, body(48, {{32, 1}, {44, 0x7FFFFFFF}}), "253 22"},  // a list that does not fit
      {2, body(48, {{32, 1}, {44, 0xFFFFFFFFu}}), "253 22"},
      {3, body(39), "253 22"},
      {4, body(67), "253 22"},
      {5, body(63), "253 22"},
      {5, body(64, {{56, 1000}}), "253 22"},
      {6, body(63), "253 22"},
      {7, body(63), "253 22"},
      {8, body(63), "253 22"},
      {9, body(63), "253 22"},
      {10, body(63), ""},
      {10, body(64, {{44, 1}, {56, 0x40000000}}), "253 22"},  // marked stale: answered
      {11, body(47), ""},
      {11, body(48, {{40, 0xFFFFFFFFu}, {44, 0xFFFFFFFFu}}), ""},
  };
  std::vector<std::string> msgs;
  for (const Case &c : table)
    msgs.push_back(rawHeader(3, 4, c.type, 800 + uint32_t(&c - table), c.body.size() / 2) + c.body);
  std::string raws;
  std::map<uint32_t, std::string> got = rawCalls(3, 2, msgs, &raws);
  for (const Case &c : table)
    EXPECT_EQ(got[800 + uint32_t(&c - table)], c.answer) << "type " << c.type << " '" << c.body << "'\n" << raws;
  for (int i = 1; i <= kNodes; i++)
    ASSERT_TRUE(alive(i)) << i << logs(i);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  EXPECT_EQ(run(2, "echo still > /brix/fs1/peer && cat /brix/fs1/peer").out, "still\n") << logs(2);
}

// With user quotas, root's writes in a run done on the agent's node carry
// root's quota flags: they go past the hard limit of the file's owner,
// whose own write is then refused.
class MultiMountDataShipQuota : public MultiMountDataShip
{
 protected:
  void SetUp() override
  {
    fs1Options = "rw,quota=userquota,";
    MultiMountDataShip::SetUp();
  }
  // User 1000's hard block limit set on node i with qxedquota.
  void setHardLimit(int i, const std::string &limit)
  {
    ASSERT_EQ(run(i, "printf '#!/bin/sh\\nsed -i \"/^fs1: blocks/s/hard = [0-9]*K)/hard = " + limit +
                         ")/\" \"$1\"\\n' > /var/brix/sethard && chmod +x /var/brix/sethard && echo ok")
                  .out,
              "ok\n");
    RunResult r = run(i, "EDITOR=/var/brix/sethard timeout 120 " + TestNode::bin("qxedquota") + " -u 1000 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(i) << logs(1);
  }
};

TEST_F(MultiMountDataShipQuota, RootsWritesOnTheAgentsNodeGoPastTheOwnersLimit)
{
  ASSERT_EQ(run(1, "touch /brix/fs1/q && chown 1000:1000 /brix/fs1/q && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(setHardLimit(2, "1M"));
  ASSERT_EQ(run(2, "head -c 1500000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  const std::string written = sha(2, "/var/brix/bytes-src");
  ASSERT_EQ(written.size(), 64u) << written;
  // One agent, node 2.
  const std::string count = "2+2003:24:262144,1,2";
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, count, "q", "write /var/brix/bytes-src"));
  const unsigned long long sent2 = piecesSent(2);
  ASSERT_NE(sent2, ~0ull) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(2, "1500000"));
  EXPECT_EQ(piecesSent(2), sent2) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  everyNodeReads("q", written);
  // The owner is over its limit now.
  const RunResult r = run(2, "setpriv --reuid=1000 --regid=1000 --clear-groups dd if=/dev/zero of=/brix/fs1/q bs=256k "
                             "count=1 seek=8 conv=notrunc,fsync 2>&1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Disk quota exceeded"), std::string::npos) << r.out << logs(2);
}

// A user's writes shipped from a client node to the agent are charged to
// the file's owner at the agent and held to its hard limit there: the
// writer gets EDQUOT, and the usage stays within the limit.  A piece that
// carried no quota flags of its writer would run under the agent thread's
// own and write all 1,500,000 bytes past the 1 MiB limit.
TEST_F(MultiMountDataShipQuota, AUsersShippedWritesAreHeldToItsLimitAtTheAgent)
{
  ASSERT_EQ(run(1, "touch /brix/fs1/q && chown 1000:1000 /brix/fs1/q && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(setHardLimit(2, "1M"));
  ASSERT_EQ(run(3, "head -c 1500000 /dev/urandom > /var/brix/bytes-src && chmod 644 /var/brix/bytes-src && echo ok")
                .out,
            "ok\n");
  // One agent, node 2; the writer on node 3 ships every piece to it.
  const std::string count = "2+2003:24:262144,1,2";
  ASSERT_NO_FATAL_FAILURE(startClientAs(2, "", count, "q"));
  ASSERT_NO_FATAL_FAILURE(startClientAs(3, "", count, "q", "write /var/brix/bytes-src", "rw", "1000"));
  ASSERT_TRUE(shows(2, "start=0")) << out(2) << logs(2);
  ASSERT_TRUE(shows(3, "start=0")) << out(3) << logs(3);
  const auto served2 = served(2);
  ASSERT_EQ(run(3, "touch /var/brix/dsclient-io").rc, 0);
  EXPECT_TRUE(shows(3, "io=")) << out(3) << waiters(3);
  EXPECT_NE(out(3).find("io=122 bytes="), std::string::npos) << out(3) << fileState(3) << logs(2) << logs(3);
  EXPECT_GT(served(2).second, served2.second) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  const long long size = atoll(run(1, "stat -c %s /brix/fs1/q").out.c_str());
  EXPECT_LE(size, 1LL << 20) << out(3);
}

// Root's writes shipped from a client node carry root's exemption to the
// agent, as on a local write: all of them go past the owner's limit.
TEST_F(MultiMountDataShipQuota, RootsShippedWritesGoPastTheOwnersLimitAtTheAgent)
{
  ASSERT_EQ(run(1, "touch /brix/fs1/q && chown 1000:1000 /brix/fs1/q && echo ok").out, "ok\n");
  ASSERT_NO_FATAL_FAILURE(setHardLimit(2, "1M"));
  ASSERT_EQ(run(3, "head -c 1500000 /dev/urandom > /var/brix/bytes-src && echo ok").out, "ok\n");
  const std::string written = sha(3, "/var/brix/bytes-src");
  ASSERT_EQ(written.size(), 64u) << written;
  // One agent, node 2; the writer on node 3 ships every piece to it.
  const std::string count = "2+2003:24:262144,1,2";
  ASSERT_NO_FATAL_FAILURE(beginRun(2, 3, count, "q", "", "write /var/brix/bytes-src"));
  const auto served2 = served(2);
  ASSERT_NO_FATAL_FAILURE(ioMovesAll(3, "1500000"));
  EXPECT_GT(served(2).second, served2.second) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  everyNodeReads("q", written);
}

}  // namespace
