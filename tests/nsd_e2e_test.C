// Network shared disks end to end: three daemons of one cluster, a 64 MiB
// disk file attached only to node 1 and declared as NSD "nsd1" served by
// node 1.  Node 2 finds it through the NSD table, opens it through node 1's
// server, writes and reads it; bad requests from the wire are refused and
// node 1 keeps serving; a killed server ends node 2's request with an
// error, never a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/MonClient.h"
#include "tests/support/NsdClusterTest.h"

namespace {

class NsdTest : public NsdClusterTest
{
};

// Node 2 (no local access) opens nsd1 through node 1: the data it writes at
// sector 1000 lies at byte 512000 of the disk file, and reading it back
// gives the same bytes; node 1's dump shows its server.
TEST_F(NsdTest, RemoteWriteLandsInTheServersFileAndReadsBack)
{
  makeCluster();
  startAll();
  std::string w = nsd(2, "write nsd1 1000 8 0xA5", "nsd write rc=");
  EXPECT_NE(w.find("nsd open rc=0 devSubT=N fileHandle=0\n"), std::string::npos) << w << out(1);
  EXPECT_NE(w.find("nsd write rc=0\n"), std::string::npos) << w << out(1);
  EXPECT_TRUE(fileBytes(512000, 4096) == std::string(4096, '\xA5'));
  EXPECT_TRUE(fileBytes(512000 - 512, 512) == std::string(512, '\0'));
  EXPECT_TRUE(fileBytes(512000 + 4096, 512) == std::string(512, '\0'));
  std::string r = nsd(2, "read nsd1 1000 8", "nsd read rc=");
  EXPECT_NE(r.find("nsd read rc=0 first=0xA5 same=1\n"), std::string::npos) << r;
  // Node 3 reads what node 2 wrote.
  r = nsd(3, "read nsd1 1000 8", "nsd read rc=");
  EXPECT_NE(r.find("nsd read rc=0 first=0xA5 same=1\n"), std::string::npos) << r;
  // Beyond the disk's end: refused, the file is untouched.
  w = nsd(2, "write nsd1 131070 8 0x5A", "nsd write rc=");
  EXPECT_EQ(w.find("nsd write rc=0\n"), std::string::npos) << w;

  std::string d = nodes[0]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump nsd").out;
  EXPECT_NE(d.find("\nNSD configuration:\n"), std::string::npos) << d;
  EXPECT_NE(d.find("Worker threads: running 8, started 8, desired 8"), std::string::npos) << d;
  EXPECT_NE(d.find("  nsd1        0A0B0C0D:11223344  active"), std::string::npos) << d;
}

// The control command rereads the NSD table: an NSD added to the
// administration data appears in the node's table, one dropped from it
// goes; a failing program leaves the table as it was and is the command's
// result.
TEST_F(NsdTest, ControlCommandRereadsTheTable)
{
  makeCluster();
  startAll();
  TestNode &n2 = *nodes[1];
  auto table = [&] { return n2.exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump nsd").out; };
  auto qxctl = [&](const std::string &args) {
    return n2.exec("sh -c 'timeout 60 " + TestNode::bin("qxctl") + " " + args + " 2>&1'");
  };
  std::string before = table();
  ASSERT_NE(before.find("  nsd1        0A0B0C0D:11223344"), std::string::npos) << before;
  ASSERT_EQ(before.find("  nsd2 "), std::string::npos) << before;
  n2.writeVar("nsddata", "nsd2:0A0B0C0D11223355:file::10.202.7.1\n");
  RunResult r = qxctl("rereadnsd");
  EXPECT_EQ(r.rc, 0) << r.out << out(2);
  std::string after = table();
  EXPECT_NE(after.find("  nsd2        0A0B0C0D:11223355"), std::string::npos) << after;
  EXPECT_EQ(after.find("  nsd1 "), std::string::npos) << after;
  // The program fails: nothing changes.
  n2.writeVar("program.tmp", "#!/bin/sh\n[ \"$1\" = getNsdData ] && { echo nsd3:0A0B0C0D11223366:file::; exit 5; }\n"
                             "[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\nexit 0\n", true);
  n2.exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
  r = qxctl("rereadnsd");
  EXPECT_EQ(r.rc, 5) << r.out;
  std::string failed = table();
  EXPECT_NE(failed.find("  nsd2        0A0B0C0D:11223355"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("  nsd3 "), std::string::npos) << failed;
  EXPECT_TRUE(alive(2));
}

// Bad requests from the wire, sent from node 3's host: a read of 0 bytes,
// one above the largest block, one that is no whole number of sectors and
// one for an unknown NSD are each answered with an error, and node 1 goes
// on serving node 2.
TEST_F(NsdTest, BadRequestsAreRefusedAndTheServerGoesOn)
{
  makeCluster();
  startAll();
  ASSERT_NE(nsd(2, "write nsd1 8 1 0x11", "nsd write rc=").find("nsd write rc=0\n"), std::string::npos);
  auto hello = [](uint32_t sender, uint32_t receiver) {
    return hexWords({0xF3689038u, sender, receiver, 902, 901, 72, 0}) +
           hexWords({2, 0, 0, 0, 0x02000020u, 0, 0, 4660, 0, 0, 54321, 0, 0, 0, 0, 0, 0, 0});
  };
  // An NSD read of nBytes at sector 8 with message id `id`.
  auto read = [](uint32_t id, uint32_t nBytes, const char *nsdIdHex) {
    return hexWordsLE({0xF3689038u, 16u | 1u << 16, 3, id, 1u << 16, 40, 0, 0}) + nsdIdHex +
           hexWordsLE({8, 0, nBytes, 0xFFFFFFFFu, 6, 0xFFFFFFFFu, 0, 0});
  };
  const char *good = "0A0B0C0D11223344";
  const char *unknown = "FFFFFFFFFFFFFFFF";
  RunResult r = nodes[2]->exec("timeout 90 " + TestNode::bin("rawpeer") + " 10.202.7.1 1191 @5 " +
                               hello(0x0ACA0703u, 0x0ACA0701u) + " + " + read(101, 0, good) + " " +
                               read(102, 0x10000000u, good) + " " + read(103, 700, good) + " " +
                               read(104, 4096, unknown));
  // Four error replies (type 253), one per message id, carrying 22, 22,
  // 22 and 19.
  const std::string flat = gotWords(r.out);
  const struct
  {
    const char *id;
    const char *err;
  } answers[] = {{"65000000", "16000000"}, {"66000000", "16000000"}, {"67000000", "16000000"}, {"68000000", "13000000"}};
  for (const auto &a : answers)
    EXPECT_NE(flat.find(std::string(a.id) + "00FD0000040000000000000000000000" + a.err), std::string::npos)
        << a.id << "\n" << r.out;
  EXPECT_TRUE(alive(1)) << err(1);
  std::string rd = nsd(2, "read nsd1 8 1", "nsd read rc=");
  EXPECT_NE(rd.find("nsd read rc=0 first=0x11 same=1\n"), std::string::npos) << rd;
}

// nsd1 served by node 1 with node 2 as backup, the disk file in both.
// Node 2 takes over when node 1's daemon dies; when node 1 joins again,
// node 2 hands the active role back to it at that join, node 1 serves
// again, and node 3 goes on reading through whichever is active.
TEST_F(NsdTest, ARejoiningPrimaryGetsItsDiskBackFromTheBackup)
{
  makeCluster("10.202.7.1:10.202.7.2", 2);
  startAll();
  ASSERT_TRUE(eventually([&] { return serves(1, "active") && serves(2, "ready"); }));
  ASSERT_NE(nsd(3, "write nsd1 24 1 0x33", "nsd write rc=").find("nsd write rc=0\n"), std::string::npos);
  killDaemon(1);
  EXPECT_TRUE(eventually([&] { return serves(2, "active"); })) << out(2);
  auto readsBack = [&] {
    return nsd(3, "read nsd1 24 1", "nsd read rc=").find("nsd read rc=0 first=0x33 same=1\n") != std::string::npos;
  };
  EXPECT_TRUE(eventually(readsBack)) << out(3);
  // Node 1 joins again, after the others.
  startDaemon(1);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  EXPECT_TRUE(eventually([&] { return serves(1, "active") && serves(2, "ready"); })) << out(2);
  EXPECT_TRUE(eventually(readsBack)) << out(3);
  ASSERT_NE(nsd(3, "write nsd1 32 1 0x44", "nsd write rc=").find("nsd write rc=0\n"), std::string::npos);
  EXPECT_TRUE(fileBytes(32 * 512, 512) == std::string(512, '\x44'));
}

// Node 1's daemon killed: node 2's next request ends with an error once
// node 1 is known to be down, without hanging.
TEST_F(NsdTest, AKilledServerEndsTheRequestWithAnError)
{
  makeCluster();
  startAll();
  ASSERT_NE(nsd(2, "write nsd1 16 1 0x22", "nsd write rc=").find("nsd write rc=0\n"), std::string::npos);
  killDaemon(1);
  std::string r = nsd(2, "read nsd1 16 1", "nsd ");
  EXPECT_TRUE(eventually([&] {
    std::string o = out(2);
    return o.find("nsd open rc=19") != std::string::npos || o.find("nsd read rc=19") != std::string::npos ||
           o.find("nsd open rc=233") != std::string::npos;
  }, std::chrono::milliseconds(120000))) << out(2);
  EXPECT_TRUE(alive(2));
}

// The NSD layer's dump on node 1, read through the dump command before any
// client has used nsd1: the table, then the server's threads, requests,
// buffers and state, its disk, and the disk's own display.
TEST_F(NsdTest, DumpShowsTheTableAndTheServer)
{
  makeCluster();
  startAll();
  ASSERT_TRUE(eventually([&] { return serves(1, "active"); }));
  std::string d = nodes[0]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump nsd").out;
  std::string dev = "/dev/" + disk.substr(disk.rfind('/') + 1);
  char line[256];
  snprintf(line, sizeof line, "  %-11s %-18s %2d  %-11s %s\n", "nsd1", "0A0B0C0D:11223344", 0, dev.c_str(),
           "10.202.7.1");
  std::string expected = std::string("\nNSD configuration:\n\n"
                                     "  Disk name   NsdId              Cl  Local dev   Servers\n"
                                     "  ----------  -----------------  --  ----------  --------------------------------\n") +
                         line +
                         "\nWorker threads: running 8, started 8, desired 8, active 0, highest 0\n"
                         "Requests: pending 0, highest pending 0, total processed 0\n"
                         "Buffer use: current 4194304, highest 4194304\n"
                         "Server state: suspendCount 0, killRequested 0, activeLocalIO 0\n"
                         "  reOpenRequested 0, reOpenInProgress 0, nsdJoinComplete 1, osdRequests 0x0\n"
                         "\nServer disks:\n\n"
                         "  Disk name   NsdId              Status    Hold I/O\n"
                         "  ----------  -----------------  --------  ---- ---\n"
                         "  nsd1        0A0B0C0D:11223344  active    0    0  \n"
                         "\nNSD nsd1:\nState of Disk " + dev + " (devId ";
  size_t at = d.find("\nNSD configuration:\n");
  ASSERT_NE(at, std::string::npos) << d;
  EXPECT_EQ(d.substr(at, expected.size()), expected) << d;
  // The disk's display ends the server dump.
  EXPECT_NE(d.find("  dtype 'file' relAcctime ", at), std::string::npos) << d;
}

// nsd1 served by node 1 with node 2 as backup, the disk file in both.  Node
// 1's transfers on the disk start failing with I/O errors: node 2 reads the
// failing range, takes the active role, and node 3's requests go on through
// node 2; node 1 keeps the disk in the error state.
TEST_F(NsdTest, AnIOErrorOnThePrimaryMovesTheClientsToTheBackup)
{
  makeCluster("10.202.7.1:10.202.7.2", 2);
  startAll();
  ASSERT_TRUE(eventually([&] { return serves(1, "active") && serves(2, "ready"); }));
  ASSERT_NE(nsd(3, "write nsd1 40 1 0x66", "nsd write rc=").find("nsd write rc=0\n"), std::string::npos);
  // The I/O-error fault point of node 1's served disk carries the disk's
  // sequence number in its daemon: every candidate is tried.
  std::string point = "diskError./dev/" + disk.substr(disk.rfind('/') + 1) + ".";
  nodes[0]->exec("sh -c 'for i in $(seq 1 20); do timeout 60 " + TestNode::bin("msgtool") + " debug test trigger " +
                 point + "$i 0; done'");
  ASSERT_TRUE(eventually([&] { return out(1).find("Enabling trigger point " + point) != std::string::npos; }))
      << out(1);
  std::string r = nsd(3, "read nsd1 40 1", "nsd read rc=");
  EXPECT_NE(r.find("nsd read rc=0 first=0x66 same=1\n"), std::string::npos) << r << out(1) << out(2);
  EXPECT_TRUE(serves(1, "error"));
  EXPECT_TRUE(serves(2, "active"));
  std::string w = nsd(3, "write nsd1 48 1 0x77", "nsd write rc=");
  EXPECT_NE(w.find("nsd write rc=0\n"), std::string::npos) << w;
  EXPECT_TRUE(fileBytes(48 * 512, 512) == std::string(512, '\x77'));
  EXPECT_TRUE(alive(1));
}

// Node 1's server stopped: node 2's opens of nsd1 fail with 19 (the
// server answers as one not started), never hang, and the monitor's line
// for nsd1 says "unknown"; a reread of the NSD table on node 1 starts the
// server again, which opens its disk, and node 2 reads what it wrote
// before.  The monitor's line shows the served disk before and after.
TEST_F(NsdTest, AStoppedServerFailsTheOpensUntilARereadStartsIt)
{
  makeCluster();
  startAll();
  ASSERT_NE(nsd(2, "write nsd1 56 1 0x5C", "nsd write rc=").find("nsd write rc=0\n"), std::string::npos);
  MonClient mon(nodes[0]->varPath("bxpmon/bxpmonSocket"));
  ASSERT_TRUE(mon.ok());
  auto monLine = [&] {
    std::vector<std::string> r = mon.ask("get nsddisk nsd1");
    return r.size() == 1 ? r[0] : std::string("(") + std::to_string(r.size()) + " lines)";
  };
  const std::string served = "_nsddisk_ _name_ nsd1 _dstatus_ active _iocnt_ 0 _size_ 64 _addrpri_ 10.202.7.1 "
                             "_addrbak_ <255:-1>";
  EXPECT_EQ(monLine(), served);

  // The stop is a test command: a daemon built without them says so.
  size_t at = out(1).size();
  nodes[0]->exec("timeout 60 " + TestNode::bin("msgtool") + " debug test nsd server stop");
  ASSERT_TRUE(eventually([&] {
    return out(1).find("nsd server stopped\n", at) != std::string::npos ||
           out(1).find("Unrecognized command", at) != std::string::npos;
  })) << out(1);
  if (out(1).find("Unrecognized command", at) != std::string::npos)
    GTEST_SKIP() << "the daemon has no test commands";
  std::string r = nsd(2, "read nsd1 56 1", "nsd open rc=");
  EXPECT_NE(r.find("nsd open rc=19 "), std::string::npos) << r << out(1);
  EXPECT_EQ(monLine(), "_nsddisk_ _name_ nsd1 _dstatus_ unknown _iocnt_ 0 _size_ 0 _addrpri_ <255:-1> "
                       "_addrbak_ <255:-1>");
  std::string d = nodes[0]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump nsd").out;
  EXPECT_EQ(d.find("\nServer disks:\n"), std::string::npos) << d;
  EXPECT_TRUE(alive(1));

  RunResult rr = nodes[0]->exec("sh -c 'timeout 60 " + TestNode::bin("qxctl") + " rereadnsd 2>&1'");
  EXPECT_EQ(rr.rc, 0) << rr.out << out(1);
  ASSERT_TRUE(eventually([&] { return serves(1, "active"); })) << out(1);
  r = nsd(2, "read nsd1 56 1", "nsd read rc=");
  EXPECT_NE(r.find("nsd read rc=0 first=0x5C same=1\n"), std::string::npos) << r << out(1);
  EXPECT_EQ(monLine(), served);
  d = nodes[0]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump nsd").out;
  size_t line = d.find("  nsd1        0A0B0C0D:11223344  active");
  ASSERT_NE(line, std::string::npos) << d;
  EXPECT_EQ(d.find("  nsd1        0A0B0C0D:11223344", line + 1), std::string::npos) << d;
}

}  // namespace
