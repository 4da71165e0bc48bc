// A SAN client's data on a cluster of three nodes that share fs1's disk
// files: the locked map santest asks for and the bytes it reads from the
// disks through it, a file it writes directly on the disks and sizes
// through the set-sizes call (seen by stat and read on the other nodes),
// the hold that keeps a file from being removed elsewhere while its lease
// runs, the flush the metanode sends to the other holders of the file's
// token, and the repair (code 42, sent by the relay client) of a file a client
// left hyper-allocated when it was killed before it gave its map back.
#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class SanData : public MultiMountTest
{
 protected:
  SanData()
  {
    sharedFileDisks = true;
    // Short leases: a client that stops renewing loses its hold quickly.
    extraCfg = "fluxarlease 2\nfluxarleaselong 5\ntrace fluxar 3\n";
  }
  void TearDown() override
  {
    for (const auto &[node, pid] : background)
      nodes[node - 1]->signalProcess(pid, SIGKILL);
    MultiMountTest::TearDown();
  }
  RunResult san(int i, const std::string &args)
  {
    return run(i, "timeout 120 " + TestNode::bin("santest") + " " + args + " 2>&1");
  }
  // A santest run in the background on node i whose output goes to
  // /var/brix/tmp/NAME; its pid.
  int sanBg(int i, const std::string &args, const std::string &name)
  {
    RunResult r = run(i, "setsid " + TestNode::bin("santest") + " " + args + " > /var/brix/tmp/" + name +
                             " 2>&1 < /dev/null & echo $!");
    const int pid = atoi(r.out.c_str());
    if (pid > 0)
      background.emplace_back(i, pid);
    return pid;
  }
  std::string bgOut(int i, const std::string &name) { return nodes[i - 1]->readVar("tmp/" + name); }
  std::string sha(int i, const std::string &path)
  {
    // The 64 hex digits sha256sum prints first.
    const std::string s = run(i, "sha256sum < " + path).out;
    return s.substr(0, std::min<size_t>(s.size(), 64));
  }
  long long size(int i, const std::string &path) { return atoll(run(i, "stat -c %s " + path).out.c_str()); }
  // The file system's full block size, from a map's first extent.
  long long blockSizeOf(const std::string &mapOut)
  {
    std::smatch m;
    return std::regex_search(mapOut, m, std::regex("extent 0 addr [0-9]+ len ([0-9]+)")) ? std::stoll(m[1]) : 0;
  }
  std::string relay(int i, const std::string &args)
  {
    // The relay client under the name that sends code 42.
    return run(i, "timeout 300 bash -c 'exec -a qxsanrepairfs " + TestNode::bin("qxrelay") + " fs1 " + args +
                      "' 2>&1; echo rc $?")
        .out;
  }
  // The SAN service's trace lines of node i, for a failure's message.
  std::string sanTrace(int i)
  {
    std::string t;
    for (const std::string &l :
         nodes[i - 1]->traceTexts({"CollectFSMapInfo: ", "SetSanFileSizes: ", "UnlockSanFileMap: ", "mhSanMN",
                                   "sanTellMetanodeHold: ", "sanSendToHolders: ", "sanFlushFile: ", "sanMH type ", "repairSanFile: ",
                                   "sanTruncFile ", "doSanClearMNState: ", "sanUpdateMnodeState: "}))
      t += l + "\n";
    return "trace of node " + std::to_string(i) + ":\n" + t;
  }
  std::string inode(int i, const std::string &path)
  {
    std::string s = run(i, "stat -c %i " + path).out;
    return s.substr(0, s.find('\n'));
  }
  // The repair (code 42) with `args` started on node i in the background,
  // its output and "rc N" going to /var/brix/tmp/NAME.
  void relayBg(int i, const std::string &args, const std::string &name)
  {
    RunResult r = run(i, "setsid bash -c '(exec -a qxsanrepairfs " + TestNode::bin("qxrelay") + " fs1 " + args +
                             "); echo rc $?' > /var/brix/tmp/" + name + " 2>&1 < /dev/null & echo $!");
    if (atoi(r.out.c_str()) > 0)
      background.emplace_back(i, atoi(r.out.c_str()));
  }
  std::string waiters(int i) { return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters").out; }
  std::string fileDump(int i, const std::string &ino)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
  }
  std::vector<std::pair<int, int>> background;
};

// The map of a file of three blocks on node 1, the bytes read through it
// from the disk files, and the map's refusals.
TEST_F(SanData, TheMapsExtentsHoldTheFilesBytes)
{
  mountAll();
  ASSERT_EQ(run(1, "head -c 786432 /dev/urandom > /brix/fs1/f && sync").rc, 0);
  RunResult m = san(1, "map /brix/fs1/f");
  ASSERT_EQ(m.rc, 0) << m.out << logs(1);
  const long long B = blockSizeOf(m.out);
  ASSERT_GT(B, 0) << m.out;
  ASSERT_EQ(run(1, "truncate -s " + std::to_string(3 * B) + " /brix/fs1/f && head -c " + std::to_string(3 * B) +
                       " /dev/urandom > /brix/fs1/f && sync")
                .rc,
            0);
  const std::string b = std::to_string(B), b3 = std::to_string(3 * B);
  m = san(1, "map /brix/fs1/f buf=192 once");
  EXPECT_NE(m.out.find("map size " + b3 + " alloc " + b3 + " len 160 result 0 count 3 form 3 offset 0 bytes " + b3 +
                       "\n"),
            std::string::npos)
      << m.out;
  for (int k = 0; k < 3; k++)
    EXPECT_TRUE(std::regex_search(m.out, std::regex("extent " + std::to_string(k * B) + " addr [0-9]+ len " + b +
                                                   " disk [0-9]+ kind 0\n")))
        << k << "\n" << m.out;
  // One extent fits: the map is cut (SAN 1) and the client goes on from
  // the next block.
  m = san(1, "map /brix/fs1/f buf=128");
  EXPECT_NE(m.out.find("count 1 form 3 offset 0 bytes " + b + "\nextent 0 "), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("SAN error 1: continue at " + b + "\n"), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("offset " + std::to_string(2 * B) + " bytes " + b + "\n"), std::string::npos) << m.out;
  EXPECT_EQ(m.rc, 0) << m.out;
  // Beyond the allocated size: SAN 9 (34).
  EXPECT_EQ(san(1, "map /brix/fs1/f off=" + std::to_string(4 * B) + " once").out, "SAN error 9\n");
  // The bytes through the map equal the file's through the mount, here
  // and on another node.
  for (int i : {1, 3})
  {
    SCOPED_TRACE(i);
    RunResult r = san(i, "read /brix/fs1/f /var/brix/tmp/f.read");
    ASSERT_EQ(r.rc, 0) << r.out << logs(i);
    EXPECT_EQ(r.out, "read " + b3 + " bytes\n");
    EXPECT_EQ(sha(i, "/var/brix/tmp/f.read"), sha(2, "/brix/fs1/f"));
  }
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// A file of many blocks on both disks, with a hole: the client moves it
// in several transfers of adjacent blocks each, taken in the file's order
// from the two disks at once, and what it reads and writes through its
// maps is what the mount reads on another node.
TEST_F(SanData, AFileOfManyTransfersOnBothDisksReadsAndWritesAsTheMountDoes)
{
  mountAll();
  // 24 MiB with a hole at [10, 14) MiB, made on node 2.
  ASSERT_EQ(run(2, "head -c 10M /dev/urandom > /brix/fs1/runs && dd if=/dev/urandom of=/brix/fs1/runs bs=1M "
                   "seek=14 count=10 conv=notrunc 2>/dev/null && sync")
                .rc,
            0);
  RunResult m = san(1, "map /brix/fs1/runs");
  ASSERT_EQ(m.rc, 0) << m.out << sanTrace(1);
  EXPECT_NE(m.out.find(" disk 0 kind 0\n"), std::string::npos) << m.out;
  EXPECT_NE(m.out.find(" disk 1 kind 0\n"), std::string::npos) << m.out;
  EXPECT_NE(m.out.find(" kind 1\n"), std::string::npos) << m.out;
  RunResult r = san(1, "read /brix/fs1/runs /var/brix/tmp/runs.read");
  ASSERT_EQ(r.rc, 0) << r.out << sanTrace(1);
  EXPECT_EQ(r.out, "read " + std::to_string(20 << 20) + " bytes\n");
  EXPECT_EQ(sha(1, "/var/brix/tmp/runs.read"), sha(3, "/brix/fs1/runs"));
  // 20 MiB written through the map, read through the mount on node 3.
  r = san(1, "write /brix/fs1/wruns 20M seed=7 copy=/var/brix/tmp/wruns.bin");
  ASSERT_EQ(r.rc, 0) << r.out << sanTrace(1);
  EXPECT_EQ(r.out, "wrote " + std::to_string(20 << 20) + " bytes\n");
  EXPECT_TRUE(eventually([&] { return size(3, "/brix/fs1/wruns") == 20 << 20; })) << size(3, "/brix/fs1/wruns");
  EXPECT_EQ(sha(3, "/brix/fs1/wruns"), sha(1, "/var/brix/tmp/wruns.bin"));
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// A file written by the client directly on the disks: node 1 the
// controller, node 2 the file's metanode (it made the file and keeps it
// open), node 3 a reader.
TEST_F(SanData, BytesWrittenOnTheDisksAndTheirSizeAreSeenOnEveryNode)
{
  mountAll();
  // Made empty on node 2 (a file a process holds open elsewhere might be
  // mapped there, and is refused to SAN clients); node 3 has its size
  // cached.
  ASSERT_EQ(run(2, "touch /brix/fs1/new").rc, 0);
  ASSERT_EQ(size(3, "/brix/fs1/new"), 0);
  RunResult r = san(1, "write /brix/fs1/new 1M copy=/var/brix/tmp/w.bin");
  ASSERT_EQ(r.rc, 0) << r.out << sanTrace(1) << sanTrace(2);
  EXPECT_EQ(r.out, "wrote 1048576 bytes\n");
  const std::string want = sha(1, "/var/brix/tmp/w.bin");
  for (int i : {2, 3})
  {
    SCOPED_TRACE(i);
    EXPECT_TRUE(eventually([&] { return size(i, "/brix/fs1/new") == 1048576; })) << size(i, "/brix/fs1/new");
    EXPECT_EQ(sha(i, "/brix/fs1/new"), want);
  }
  // Under a new hold, a smaller size leaves the size; one beyond the
  // allocated size is 34.
  ASSERT_EQ(san(1, "map /brix/fs1/new keep").rc, 0);
  EXPECT_EQ(san(1, "sizes /brix/fs1/new 4096 -1 -1").out, "");
  EXPECT_EQ(size(3, "/brix/fs1/new"), 1048576);
  EXPECT_EQ(san(1, "sizes /brix/fs1/new 1073741824 -1 -1").out, "SAN error 9\n");
  EXPECT_EQ(size(3, "/brix/fs1/new"), 1048576);
  EXPECT_EQ(san(1, "unlock /brix/fs1/new").out, "");
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// Before it hands out a map the metanode writes the file back and has
// every other holder of its token do so: a client reads from the disks
// the bytes the metanode's node has just written through its mount.
// Node 2 maps first (it becomes the metanode and keeps its hold), node 3
// maps too (three holders), then node 1 reads.
class SanDataHolders : public SanData, public ::testing::WithParamInterface<int>
{
};

TEST_P(SanDataHolders, TheOtherHoldersWriteBackBeforeAClientReads)
{
  const int holders = GetParam();
  mountAll();
  ASSERT_EQ(run(2, "head -c 1048576 /dev/zero > /brix/fs1/shared && sync").rc, 0);
  RunResult r = san(2, "map /brix/fs1/shared keep");
  ASSERT_EQ(r.rc, 0) << r.out << sanTrace(2);
  if (holders == 3)
  {
    r = san(3, "map /brix/fs1/shared keep");
    ASSERT_EQ(r.rc, 0) << r.out << sanTrace(3) << sanTrace(2);
  }
  ASSERT_EQ(run(2, "head -c 65536 /dev/urandom | dd of=/brix/fs1/shared bs=64k seek=3 conv=notrunc 2>/dev/null").rc, 0);
  const std::string want = sha(2, "/brix/fs1/shared");
  r = san(1, "read /brix/fs1/shared /var/brix/tmp/shared.read");
  ASSERT_EQ(r.rc, 0) << r.out << sanTrace(1) << sanTrace(2);
  EXPECT_EQ(sha(1, "/var/brix/tmp/shared.read"), want);
  // One other holder is sent to as well as two: it may cache what the
  // client is about to read.
  bool sent = false;
  for (const std::string &t : nodes[1]->traceTexts({"sanSendToHolders: "}))
    sent = sent || (t.find(" type 2 flags 1 to " + std::to_string(holders - 1) + " node(s)") != std::string::npos);
  EXPECT_TRUE(sent) << "no flush sent to every other holder\n" << sanTrace(2);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// Three holders (the metanode and two others), or two.
INSTANTIATE_TEST_SUITE_P(Holders, SanDataHolders, ::testing::Values(3, 2));

// While the client holds the map under its lease (renewing it past
// several leases), a remove on another node leaves the file; once the
// client is gone and its lease ran out without renewal, the remove takes
// it.
TEST_F(SanData, AHeldFileIsRemovedElsewhereOnlyOnceItsLeaseRanOut)
{
  mountAll();
  ASSERT_EQ(run(1, "head -c 1048576 /dev/urandom > /brix/fs1/held && sync").rc, 0);
  const int pid = sanBg(1, "hold /brix/fs1/held 600 renew keep", "hold.out");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return bgOut(1, "hold.out").find("held\n") != std::string::npos; }))
      << bgOut(1, "hold.out") << logs(1);
  // Renewals keep it: after several leases the remove still fails.
  ASSERT_TRUE(eventually([&] { return bgOut(1, "hold.out").find("renew 3 result 0\n") != std::string::npos; }))
      << bgOut(1, "hold.out");
  run(3, "rm -f /brix/fs1/held");
  EXPECT_EQ(run(1, "test -e /brix/fs1/held").rc, 0) << sanTrace(1) << sanTrace(3);
  EXPECT_EQ(run(3, "test -e /brix/fs1/held").rc, 0);
  ASSERT_TRUE(nodes[0]->signalProcess(pid, SIGKILL));
  EXPECT_TRUE(eventually([&] { return run(3, "rm -f /brix/fs1/held && ! test -e /brix/fs1/held").rc == 0; }))
      << logs(3) << logs(1);
  EXPECT_TRUE(eventually([&] { return run(1, "test -e /brix/fs1/held").rc != 0; }));
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// A client that stops renewing: once its lease has run out a size change
// is refused (716, SAN 300); renewals (set sizes -1, -1, -1) keep it.
TEST_F(SanData, ALapsedHoldCannotChangeSizesButARenewedOneCan)
{
  mountAll();
  ASSERT_EQ(run(1, "head -c 1048576 /dev/zero > /brix/fs1/lease && sync").rc, 0);
  RunResult r = san(1, "map /brix/fs1/lease keep");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  // Renewed back to back for longer than the long lease and a cleanup
  // period, the hold still takes a size.
  const auto renewFrom = std::chrono::steady_clock::now();
  for (int k = 0; std::chrono::steady_clock::now() - renewFrom < std::chrono::seconds(8); k++)
    ASSERT_EQ(san(1, "sizes /brix/fs1/lease -1 -1 -1").out, "") << k << logs(1);
  EXPECT_EQ(san(1, "sizes /brix/fs1/lease 4096 -1 -1").out, "");
  // Left alone, the hold lapses: the cleanup removes its instance.
  const std::string dump = "timeout 60 " + TestNode::bin("debugcmdtool") + " dump fluxar";
  EXPECT_TRUE(eventually([&] {
    return run(1, dump).out.find("No Fluxar instance is currently defined for 'fs1'") != std::string::npos;
  })) << run(1, dump).out;
  EXPECT_EQ(san(1, "sizes /brix/fs1/lease 4096 -1 -1").out, "SAN error 300\n");
  EXPECT_TRUE(alive(1)) << logs(1);
}

// The repair's options and a run over a file system no client wrote.
TEST_F(SanData, TheRepairChecksItsOptionsAndReportsACleanFileSystem)
{
  mountAll();
  ASSERT_EQ(run(1, "echo data > /brix/fs1/plain && sync").rc, 0);
  struct Case
  {
    const char *args;
    std::vector<std::string> says;
    const char *rc;
  } cases[] = {
    {"-i 4", {"Usage: qxsanrepairfs Device [-n|-f]\n"}, "rc 22"},
    {"-i", {"Usage: "}, "rc 22"},
    {"-i x", {"Usage: "}, "rc 22"},
    {"-n -n", {"Option '-n' specified more than once.", "Usage: "}, "rc 22"},
    {"-x", {"Usage: "}, "rc 22"},
    {"-n extra", {"'extra'", "Usage: "}, "rc 22"},
    {"-i 2147483000", {"     Error in repairing inode 2147483000, error 2\n"}, "rc 2"},
    {"-n", {"Scanning user file metadata...\n", " inodes:\n            0 Fluxar hyper allocated\n            0 inconsistent\n"},
     "rc 0"},
    {"", {" inodes:\n            0 Fluxar hyper allocated\n            0 inconsistent\n            0 repaired\n"
          "            0 force unlocked\n"},
     "rc 0"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.args);
    const std::string out = relay(1, c.args);
    for (const std::string &s : c.says)
      EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    EXPECT_NE(out.find(std::string("\n") + c.rc + "\n"), std::string::npos) << out;
    // Nothing repaired: no wait for the cleanup.
    EXPECT_EQ(out.find("Waiting "), std::string::npos) << out;
  }
  EXPECT_TRUE(alive(1)) << logs(1);
  EXPECT_EQ(err(1).find("Assert"), std::string::npos) << err(1);
}

// The repair of a file a client left hyper-allocated: it was killed
// before it gave its map back.
TEST_F(SanData, TheRepairNamesAndRepairsAFileLeftHyperAllocated)
{
  mountAll();
  ASSERT_EQ(run(1, "truncate -s 512K /brix/fs1/left").rc, 0);
  RunResult r = san(1, "write /brix/fs1/left 1M keep");
  ASSERT_EQ(r.rc, 0) << r.out << sanTrace(1);
  const std::string ino = run(1, "stat -c %i /brix/fs1/left").out.substr(0, run(1, "stat -c %i /brix/fs1/left").out.find('\n'));
  // Blocks ahead of the size, then the client goes.
  r = san(1, "sizes /brix/fs1/left -1 4194304 -1");
  ASSERT_EQ(r.out, "") << logs(1);
  // Options refused before anything runs.
  std::string out = relay(1, "-i 4");
  EXPECT_NE(out.find("Usage: "), std::string::npos) << out;
  EXPECT_NE(out.find("rc 22"), std::string::npos) << out;
  out = relay(1, "-n -n");
  EXPECT_NE(out.find("Option '-n' specified more than once."), std::string::npos) << out;
  out = relay(1, "-n");
  EXPECT_NE(out.find("  Fluxar hyper allocated inode " + ino + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Fluxar hyper allocated\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("repaired"), std::string::npos) << out;
  EXPECT_EQ(relay(1, "-n -f"), out);
  out = relay(1, "-i 2147483000");
  EXPECT_NE(out.find("     Error in repairing inode 2147483000, error 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("rc 2"), std::string::npos) << out;
  out = relay(1, "");
  EXPECT_NE(out.find("  Repairing hyper allocated inode " + ino + "...repaired\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Waiting 2 seconds for Fluxar data structure cleanup.\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" force unlocked\n"), std::string::npos) << out;
  EXPECT_NE(out.find("rc 0"), std::string::npos) << out;
  // The flag is gone: a check run names nothing.
  out = relay(1, "-n");
  EXPECT_EQ(out.find("hyper allocated inode"), std::string::npos) << out;
  EXPECT_EQ(size(2, "/brix/fs1/left"), 1048576);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// The end of a file's SAN holds (the repair's -f) tells every other
// holder of the file's tokens.  A holder that no longer mounts the file
// system when the message reaches it (node 3 read the file, then
// unmounted while the message was held on its way) answers 19, which
// counts as done: the holds end.
TEST_F(SanData, AHolderThatNoLongerMountsTheFileSystemCountsAsDone)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test build's trigger points";
#endif
  mountAll();
  ASSERT_EQ(run(1, "head -c 1048576 /dev/urandom > /brix/fs1/held && sync").rc, 0);
  const std::string ino = inode(1, "/brix/fs1/held");
  ASSERT_GT(sanBg(1, "hold /brix/fs1/held 600 renew keep", "hold.out"), 0);
  ASSERT_TRUE(eventually([&] { return bgOut(1, "hold.out").find("held\n") != std::string::npos; }))
      << bgOut(1, "hold.out") << sanTrace(1);
  ASSERT_EQ(run(3, "cat /brix/fs1/held > /dev/null").rc, 0);
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdSanHolderSend 1"));
  relayBg(1, "-f -i " + ino, "repair.out");
  const bool held = eventually([&] { return waiters(1).find("holdSanHolderSend trigger") != std::string::npos; });
  RunResult um;
  if (held)
    um = run(3, "timeout 120 umount /brix/fs1 2>&1");
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdSanHolderSend -1"));
  ASSERT_TRUE(held) << waiters(1) << bgOut(1, "repair.out") << sanTrace(1);
  EXPECT_EQ(um.rc, 0) << um.out << logs(3);
  ASSERT_TRUE(eventually([&] { return bgOut(1, "repair.out").find("\nrc ") != std::string::npos; }))
      << bgOut(1, "repair.out");
  const std::string out = bgOut(1, "repair.out");
  EXPECT_NE(out.find("  Revoked Fluxar lease for inode " + ino + "\n"), std::string::npos) << out << sanTrace(1);
  EXPECT_NE(out.find("          1 force unlocked\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nrc 0\n"), std::string::npos) << out;
  bool answered19 = false;
  for (const std::string &t : nodes[2]->traceTexts({"sanMH type 1 "}))
    answered19 = answered19 || (t.find("inode " + ino + " from node ") != std::string::npos &&
                                    t.find("prologue err 19") != std::string::npos);
  EXPECT_TRUE(answered19) << sanTrace(3) << sanTrace(1);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// An unlock that reaches a node whose map of the file is being entered
// (registered there, not yet told to the metanode) is refused with 16:
// the repair's end of the holds fails and the metanode (node 2, which
// holds the file for a client of its own) keeps its state; the map goes
// on once it is let go and is counted there.
TEST_F(SanData, AnUnlockReachingAMapBeingEnteredIsRefusedAndTheMetanodeKeepsItsState)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test build's trigger points";
#endif
  mountAll();
  ASSERT_EQ(run(2, "head -c 1048576 /dev/urandom > /brix/fs1/entering && sync").rc, 0);
  const std::string ino = inode(2, "/brix/fs1/entering");
  ASSERT_GT(sanBg(2, "hold /brix/fs1/entering 600 renew keep", "hold.out"), 0);
  ASSERT_TRUE(eventually([&] { return bgOut(2, "hold.out").find("held\n") != std::string::npos; }))
      << bgOut(2, "hold.out") << sanTrace(2);
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdSanMapEntering 1"));
  ASSERT_GT(sanBg(1, "map /brix/fs1/entering keep", "map.out"), 0);
  const bool held = eventually([&] { return waiters(1).find("holdSanMapEntering trigger") != std::string::npos; });
  std::string out;
  if (held)
    out = relay(3, "-f -i " + ino);
  const std::string during = fileDump(2, ino);
  ASSERT_NO_FATAL_FAILURE(trigger(1, "holdSanMapEntering -1"));
  ASSERT_TRUE(held) << waiters(1) << sanTrace(1);
  EXPECT_EQ(out.find("Revoked Fluxar lease"), std::string::npos) << out;
  EXPECT_NE(out.find("          0 force unlocked\n"), std::string::npos) << out;
  bool refused = false;
  for (const std::string &t : nodes[1]->traceTexts({"sanSendToHolders: inode " + ino + " type 1 node "}))
    refused = refused || t.find(" err 16") != std::string::npos;
  EXPECT_TRUE(refused) << sanTrace(2) << sanTrace(1);
  EXPECT_NE(during.find("sanMNState 'inFluxarActiveMapState', nMDC 1,"), std::string::npos) << during;
  // Let go, the map is handed out and counted at the metanode.
  ASSERT_TRUE(eventually([&] { return bgOut(1, "map.out").find("map size 1048576 ") != std::string::npos; }))
      << bgOut(1, "map.out") << sanTrace(1);
  EXPECT_TRUE(eventually([&] { return fileDump(2, ino).find("sanMNState 'inFluxarActiveMapState', nMDC 2,") != std::string::npos; }))
      << fileDump(2, ino);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// A file of 5 bytes, its last block a fragment of one subblock whose
// block other files' fragments share: the map shows the block made
// whole for the client (its extent, its bytes and the allocated size
// agree), the client writes into that block past the old fragment and
// sets the size there, and another node reads the client's bytes after
// the file's own 5; the other files keep theirs, and the offline check
// finds the file system clean.
TEST_F(SanData, AFragmentMappedIsAWholeBlockTheClientMayWriteAndSize)
{
  mountAll();
  ASSERT_EQ(run(2, "cd /brix/fs1 && for i in 1 2 3 4 5 6; do printf 'other %s' $i > o$i; done && "
                   "printf hello > small && sync")
                .rc,
            0);
  const std::string others = run(3, "cd /brix/fs1 && sha256sum o*").out;
  RunResult r = san(1, "map /brix/fs1/small keep");
  std::smatch m;
  const std::regex mapped("^map size [56] alloc ([0-9]+) len 96 result 0 count 1 form 3 offset 0 "
                          "bytes ([0-9]+)\nextent 0 addr ([0-9]+) len ([0-9]+) disk ([0-9]+) kind 0\n");
  ASSERT_TRUE(std::regex_search(r.out, m, mapped)) << r.out << sanTrace(1) << sanTrace(2);
  const long long B = std::stoll(m[1]);
  EXPECT_GT(B, 8192) << r.out;
  EXPECT_EQ(std::stoll(m[2]), B) << r.out;
  EXPECT_EQ(std::stoll(m[4]), B) << r.out;
  const std::string where = m[3].str() + " disk " + m[5].str();
  // A writer's close on the metanode while the client holds the map
  // leaves the whole block where the client was told it is.
  ASSERT_EQ(run(1, "printf '!' >> /brix/fs1/small").rc, 0);
  r = san(1, "map /brix/fs1/small keep");
  ASSERT_TRUE(std::regex_search(r.out, m, mapped)) << r.out << sanTrace(1);
  EXPECT_EQ(m[3].str() + " disk " + m[5].str(), where) << r.out;
  // Past the old fragment, inside the block: written on the disks, the
  // size set there.
  const long long size = B / 2 + 1000;
  r = san(1, "write /brix/fs1/small " + std::to_string(size) + " from=8192 copy=/var/brix/tmp/small.bin");
  ASSERT_EQ(r.rc, 0) << r.out << sanTrace(1) << sanTrace(2);
  EXPECT_EQ(r.out, "wrote " + std::to_string(size - 8192) + " bytes\n");
  ASSERT_EQ(run(1, "printf 'hello!' | dd of=/var/brix/tmp/small.bin conv=notrunc 2>/dev/null").rc, 0);
  const std::string want = sha(1, "/var/brix/tmp/small.bin");
  EXPECT_TRUE(eventually([&] { return this->size(3, "/brix/fs1/small") == size; })) << this->size(3, "/brix/fs1/small");
  EXPECT_EQ(sha(3, "/brix/fs1/small"), want);
  EXPECT_EQ(run(3, "cd /brix/fs1 && sha256sum o*").out, others);
  for (int i = 1; i <= kNodes; i++)
    ASSERT_EQ(run(i, "umount /brix/fs1 2>&1").rc, 0) << i << logs(i);
  RunResult c;
  (void)eventually([&] {
    c = run(1, "timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
    return c.out.find("is mounted on") == std::string::npos && c.out.find("in use on") == std::string::npos;
  });
  EXPECT_EQ(c.rc, 0) << c.out.substr(0, 2000);
  EXPECT_NE(c.out.find("File system is clean.\n"), std::string::npos) << c.out.substr(0, 2000);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// A file a client holds the map of while a node writes its first bytes
// (a fragment, in the cache of the metanode or on another node): the
// client's size past the fragment and inside its block is set, and the
// bytes between read as zeroes on a third node.
TEST_F(SanData, ASizePastAFragmentWrittenDuringAHoldIsSet)
{
  mountAll();
  const std::string want =
      run(2, "(printf hello; head -c 99995 /dev/zero) | sha256sum").out.substr(0, 64);
  for (int writer : {1, 3})
  {
    SCOPED_TRACE(writer);
    const std::string path = "/brix/fs1/e" + std::to_string(writer);
    ASSERT_EQ(run(1, "touch " + path).rc, 0);
    RunResult r = san(1, "map " + path + " keep");
    ASSERT_EQ(r.rc, 0) << r.out << sanTrace(1);
    ASSERT_EQ(run(writer, "printf hello >> " + path).rc, 0) << logs(writer);
    EXPECT_EQ(san(1, "sizes " + path + " 100000 -1 -1").out, "") << sanTrace(1);
    EXPECT_TRUE(eventually([&] { return size(2, path) == 100000; })) << size(2, path);
    EXPECT_EQ(sha(2, path), want);
    EXPECT_EQ(san(1, "unlock " + path).out, "");
  }
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// A fragment the metanode's node wrote while its own client holds the
// map (node 2), mapped from another controller (node 1): the block is
// made whole for node 1's client, and a writer's close on the metanode
// then leaves it where the client was told it is.
TEST_F(SanData, AFragmentMappedFromAnotherControllerStaysWholeWhileHeld)
{
  mountAll();
  ASSERT_EQ(run(2, "touch /brix/fs1/f").rc, 0);
  RunResult r = san(2, "map /brix/fs1/f keep");
  ASSERT_EQ(r.rc, 0) << r.out << sanTrace(2);
  ASSERT_EQ(run(2, "printf hello >> /brix/fs1/f").rc, 0);
  const std::regex mapped("^map size ([0-9]+) alloc ([0-9]+) len 96 result 0 count 1 form 3 offset 0 "
                          "bytes ([0-9]+)\nextent 0 addr ([0-9]+) len ([0-9]+) disk ([0-9]+) kind 0\n");
  std::smatch m;
  r = san(1, "map /brix/fs1/f keep");
  ASSERT_TRUE(std::regex_search(r.out, m, mapped)) << r.out << sanTrace(1) << sanTrace(2);
  EXPECT_EQ(m[1].str(), "5") << r.out;
  EXPECT_EQ(m[2].str(), m[3].str()) << r.out;
  EXPECT_EQ(m[3].str(), m[5].str()) << r.out;
  const std::string where = m[4].str() + " disk " + m[6].str();
  ASSERT_EQ(run(2, "printf '!' >> /brix/fs1/f").rc, 0);
  r = san(1, "map /brix/fs1/f keep");
  ASSERT_TRUE(std::regex_search(r.out, m, mapped)) << r.out << sanTrace(1) << sanTrace(2);
  EXPECT_EQ(m[4].str() + " disk " + m[6].str(), where) << r.out;
  EXPECT_EQ(run(3, "cat /brix/fs1/f").out, "hello!");
  for (int i : {1, 2})
    EXPECT_EQ(san(i, "unlock /brix/fs1/f").out, "") << i;
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
}

// A second repair while one runs is refused.  Leases of 10 s keep
// the first run busy (its wait for the client's lease, then for the
// cleanup) while the second starts.
class SanDataLongLease : public SanData
{
 protected:
  SanDataLongLease() { extraCfg = "fluxarlease 10\nfluxarleaselong 10\ntrace fluxar 3\n"; }
};

TEST_F(SanDataLongLease, ASecondRepairWhileOneRunsIsRefused)
{
  mountAll();
  ASSERT_EQ(run(1, "truncate -s 512K /brix/fs1/busy").rc, 0);
  ASSERT_EQ(san(1, "write /brix/fs1/busy 1M keep").rc, 0) << sanTrace(1);
  ASSERT_EQ(san(1, "sizes /brix/fs1/busy -1 4194304 -1").out, "") << sanTrace(1);
  RunResult r = run(1, "setsid bash -c 'exec -a qxsanrepairfs " + TestNode::bin("qxrelay") +
                           " fs1' > /var/brix/tmp/first.out 2>&1 < /dev/null & echo $!");
  ASSERT_GT(atoi(r.out.c_str()), 0);
  background.emplace_back(1, atoi(r.out.c_str()));
  ASSERT_TRUE(eventually([&] { return bgOut(1, "first.out").find("  Repairing hyper allocated inode ") != std::string::npos; }))
      << bgOut(1, "first.out");
  // From another node too: the run holds the file system's permission to
  // run, which no second repair is given (the registration's 56 stays
  // behind it).
  const std::string out = relay(2, "-n");
  EXPECT_NE(out.find("Terminating because conflicting program qxsanrepairfs is running.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\nrc 16\n"), std::string::npos) << out;
  EXPECT_TRUE(eventually([&] { return bgOut(1, "first.out").find(" force unlocked\n") != std::string::npos; }))
      << bgOut(1, "first.out");
  EXPECT_NE(bgOut(1, "first.out").find("repaired\n"), std::string::npos) << bgOut(1, "first.out");
}

}  // namespace
