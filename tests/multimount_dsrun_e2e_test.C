// The protocol of a data-shipping run between three nodes mounting fs1
// (tests/support/DataShipTest.h), where a node's part of it does not go
// the usual way: a piece that reaches its agent before the agent's Begin,
// a vote reaching a node that does not have the run or whose client was
// interrupted, a writer outside the run, the abort of a start once the
// vote has begun, an agent instance left from an ended run at the next
// node failure; and service-4 messages of a run the receiving node does
// not have, from a raw peer.  The test-build command "dsrun" and the
// trigger point "holdDSBegin" set the scenes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/DataShipTest.h"

namespace {

class MultiMountDSRun : public DataShipTest
{
 protected:
  void SetUp() override
  {
#ifndef KOVA_TEST_HOOKS
    GTEST_SKIP() << "needs the test-build command dsrun and trigger points";
#endif
    MultiMountTest::SetUp();
    if (!HasFatalFailure())
      mountAll();
  }
  // Node i holds the run state of the file.
  bool holds(int i) { return fileState(i).find("Data shipping metanode state") != std::string::npos; }
  // No file of node i is in any mode of a run.
  bool inNoRun(int i)
  {
    const std::string d = fileState(i);
    return d.find("dsMode 'enteringP") == std::string::npos && d.find("dsMode 'inDS'") == std::string::npos &&
           d.find("dsMode 'exiting'") == std::string::npos;
  }
  // Two instances of a three-instance run over file started, node 2's
  // holding the run and node 3's waiting for the last hint.
  void twoOfThreeStarted(const std::string &file)
  {
    ASSERT_NO_FATAL_FAILURE(startClientAs(2, "", "3", file));
    ASSERT_TRUE(eventually([&] { return holds(2); })) << out(2) << fileState(2) << logs(2);
    ASSERT_NO_FATAL_FAILURE(startClientAs(3, "", "3", file));
    ASSERT_TRUE(eventually([&] { return fileState(2).find("nHintsRemaining 1 ") != std::string::npos; }))
        << fileState(2) << out(3) << logs(3);
  }
  // Node 2's last instance (tag "b") comes to the aborted run: both of
  // node 2's starts fail with start (e.g. "start=4"), and no node is left
  // in a mode of the run.
  void node2sStartsFailWith(const std::string &start, const std::string &file)
  {
    ASSERT_NO_FATAL_FAILURE(startClientAs(2, "b", "3", file));
    EXPECT_TRUE(shows(2, start)) << out(2) << fileState(2) << logs(2);
    EXPECT_TRUE(shows(2, start, "b")) << out(2, "b") << fileState(2) << logs(2);
    EXPECT_TRUE(eventually([&] { return !holds(2) && inNoRun(2) && inNoRun(3); })) << fileState(2) << fileState(3);
  }
  // The three clients of the aborted run stop.
  void abortedClientsStop()
  {
    for (const char *tag : {"", "b"})
      ASSERT_NO_FATAL_FAILURE(go(2, tag));
    ASSERT_NO_FATAL_FAILURE(go(3));
    for (int i : {2, 3})
      EXPECT_TRUE(shows(i, "stop=")) << out(i);
  }
};

// The second participant holds its Begin (trigger point) while the first
// has begun and reads: the pieces of the second's partitions wait there
// for the Begin, without the inode lock, and are done once it came; the
// bytes are the file's.
TEST_F(MultiMountDSRun, APieceBeforeItsAgentsBeginWaitsForIt)
{
  ASSERT_EQ(run(1, "head -c 2500000 /dev/urandom > /var/brix/bytes-src && cp /var/brix/bytes-src /brix/fs1/q && "
                   "echo ok")
                .out,
            "ok\n");
  const std::string written = sha(1, "/var/brix/bytes-src");
  ASSERT_NO_FATAL_FAILURE(startClient(2, 2, "q", "read /var/brix/bytes-dst"));
  ASSERT_TRUE(eventually([&] { return holds(2); })) << out(2) << fileState(2) << logs(2);
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdDSBegin 1"));
  ASSERT_NO_FATAL_FAILURE(startClient(3, 2, "q"));
  ASSERT_TRUE(shows(2, "start=0")) << out(2) << logs(2);
  EXPECT_EQ(out(3), "") << logs(3);
  // Partitions of one block, dealt to 2 then 3: the second block is node 3's.
  ASSERT_EQ(run(2, "touch /var/brix/dsclient-io").rc, 0);
  EXPECT_TRUE(eventually([&] { return waiters(3).find("DS agent waiting for begin msg") != std::string::npos; }))
      << waiters(3) << waiters(2) << fileState(3);
  EXPECT_EQ(out(2).find("io="), std::string::npos) << out(2);
  ASSERT_NO_FATAL_FAILURE(trigger(3, "holdDSBegin -1"));
  EXPECT_TRUE(shows(3, "start=0")) << out(3) << logs(3);
  EXPECT_TRUE(shows(2, "io=")) << out(2) << waiters(2) << waiters(3);
  EXPECT_NE(out(2).find("io=0 bytes=2500000"), std::string::npos) << out(2) << logs(2);
  EXPECT_EQ(sha(2, "/var/brix/bytes-dst"), written);
  EXPECT_GT(served(3).first, 0u) << fileState(3);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
}

// A run of three instances, two of them from node 2 and one from node 3,
// whose node 3 left the run before the vote (test command "leave"): node
// 3 answers the vote 52, which aborts the run; node 2's clients fail with
// 52 (ESTALE), no node is left in a mode of the run, and a new run begins.
TEST_F(MultiMountDSRun, AVoteAtANodeWithoutTheRunAbortsItWith52)
{
  ASSERT_EQ(run(1, "timeout 120 dd if=/dev/urandom of=/brix/fs1/v bs=64k count=8 >/dev/null 2>&1 && echo ok").out,
            "ok\n");
  const std::string ino = inodeOf(1, "/brix/fs1/v");
  ASSERT_NO_FATAL_FAILURE(twoOfThreeStarted("v"));
  ASSERT_EQ(dsrun(3, ino, "leave"), "0") << logs(3);
  // 52 is ESTALE to the process.
  EXPECT_TRUE(shows(3, "start=116")) << out(3) << logs(3);
  ASSERT_NO_FATAL_FAILURE(node2sStartsFailWith("start=116", "v"));
  EXPECT_EQ(fileState(3).find("dsAgentOiP"), std::string::npos) << fileState(3);
  ASSERT_NO_FATAL_FAILURE(abortedClientsStop());
  ASSERT_NO_FATAL_FAILURE(aRunBeginsAndEnds(2, 3, "v"));
}

// A run of three instances, two of them from node 2 and one from node 3,
// whose node 3 client is interrupted while it waits for the other hints:
// node 3 answers the vote 4, which aborts the run with 4 (EINTR) for
// node 2's clients too; afterwards a new run begins.
TEST_F(MultiMountDSRun, AParticipantInterruptedBeforeTheVoteAbortsItWith4)
{
  ASSERT_EQ(run(1, "timeout 120 dd if=/dev/urandom of=/brix/fs1/n bs=64k count=8 >/dev/null 2>&1 && echo ok").out,
            "ok\n");
  ASSERT_NO_FATAL_FAILURE(twoOfThreeStarted("n"));
  ASSERT_TRUE(eventually([&] { return run(3, "test -s /var/brix/dsclient-pid").rc == 0; }));
  ASSERT_EQ(run(3, "kill -USR1 $(cat /var/brix/dsclient-pid) && echo sent").out, "sent\n");
  EXPECT_TRUE(shows(3, "start=4")) << out(3) << logs(3);
  EXPECT_NE(fileState(3).find("dsInterrupted 1"), std::string::npos) << fileState(3);
  EXPECT_TRUE(holds(2)) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(node2sStartsFailWith("start=4", "n"));
  ASSERT_NO_FATAL_FAILURE(abortedClientsStop());
  ASSERT_NO_FATAL_FAILURE(aRunBeginsAndEnds(2, 3, "n"));
}

// Node 1 has the file open for writing outside the run: the writers'
// query finds it, and the run of nodes 2 and 3 is aborted with 1.  Once
// the writer closed, the run begins.
TEST_F(MultiMountDSRun, AWriterOutsideTheRunAbortsItWith1)
{
  ASSERT_EQ(run(1, "timeout 120 dd if=/dev/urandom of=/brix/fs1/o bs=64k count=4 >/dev/null 2>&1 && echo ok").out,
            "ok\n");
  ASSERT_EQ(run(1, "rm -f /var/brix/writer-pid && cd /brix/fs1 && (timeout -k 5 300 sh -c 'exec 3>>o && "
                   "echo $$ > /var/brix/writer-pid && exec sleep 300' &) > /dev/null 2>&1 < /dev/null")
                .rc,
            0);
  ASSERT_TRUE(eventually([&] { return run(1, "test -s /var/brix/writer-pid").rc == 0; }));
  ASSERT_NO_FATAL_FAILURE(startClient(2, 2, "o"));
  ASSERT_NO_FATAL_FAILURE(startClient(3, 2, "o"));
  EXPECT_TRUE(shows(2, "start=")) << out(2) << logs(2);
  EXPECT_TRUE(shows(3, "start=")) << out(3) << logs(3);
  EXPECT_NE(out(2).find("start=1\n"), std::string::npos) << out(2) << fileState(1) << logs(2);
  EXPECT_NE(out(3).find("start=1\n"), std::string::npos) << out(3) << fileState(1) << logs(3);
  EXPECT_TRUE(eventually([&] { return !holds(2) && !holds(3) && inNoRun(2) && inNoRun(3); }))
      << fileState(2) << fileState(3);
  ASSERT_NO_FATAL_FAILURE(go(2));
  ASSERT_NO_FATAL_FAILURE(go(3));
  ASSERT_EQ(run(1, "kill $(cat /var/brix/writer-pid) && echo killed").out, "killed\n");
  ASSERT_TRUE(eventually([&] { return run(1, "kill -0 $(cat /var/brix/writer-pid) 2>/dev/null").rc != 0; }));
  for (int i : {2, 3})
    EXPECT_TRUE(shows(i, "stop=")) << out(i);
  ASSERT_NO_FATAL_FAILURE(aRunBeginsAndEnds(2, 3, "o"));
}

// The abort of a start (the module's request 93, through the test
// command) ends a run that still collects its hints, with 4 for its
// waiting client; once the vote has begun it changes nothing: the run
// ships on and its stops end it.
TEST_F(MultiMountDSRun, AnAbortOfAStartEndsOnlyARunCollectingItsHints)
{
  ASSERT_EQ(run(1, "timeout 120 dd if=/dev/urandom of=/brix/fs1/e bs=64k count=8 >/dev/null 2>&1 && echo ok").out,
            "ok\n");
  const std::string written = sha(1, "/brix/fs1/e");
  const std::string ino = inodeOf(1, "/brix/fs1/e");
  ASSERT_NO_FATAL_FAILURE(startClient(2, 2, "e"));
  ASSERT_TRUE(eventually([&] { return holds(2); })) << out(2) << fileState(2) << logs(2);
  ASSERT_EQ(dsrun(2, ino, "abort"), "0") << logs(2);
  EXPECT_TRUE(shows(2, "start=4")) << out(2) << fileState(2) << logs(2);
  EXPECT_TRUE(eventually([&] { return !holds(2) && inNoRun(2); })) << fileState(2);
  ASSERT_NO_FATAL_FAILURE(go(2));
  EXPECT_TRUE(shows(2, "stop=")) << out(2);

  ASSERT_NO_FATAL_FAILURE(startClient(2, 2, "e"));
  ASSERT_TRUE(eventually([&] { return holds(2); })) << out(2) << fileState(2) << logs(2);
  ASSERT_NO_FATAL_FAILURE(startClient(3, 2, "e"));
  ASSERT_TRUE(shows(2, "start=0")) << out(2) << logs(2);
  ASSERT_TRUE(shows(3, "start=0")) << out(3) << logs(3);
  ASSERT_EQ(dsrun(2, ino, "abort"), "0") << logs(2);
  EXPECT_TRUE(holds(2)) << fileState(2);
  for (int i : {2, 3})
    EXPECT_NE(fileState(i).find("dsMode 'inDS'"), std::string::npos) << i << fileState(i);
  ASSERT_NO_FATAL_FAILURE(bothStop(2, 3));
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(sha(i, "/brix/fs1/e"), written) << i;
}

// Node 3's file leaves a run as a fetched inode of an ended run takes it
// (test command "leftover"), which leaves its agent instance with the
// file; the next node failure (kill -9 of node 2, the run's holder) has
// node 3 close it.
TEST_F(MultiMountDSRun, AnAgentLeftFromAnEndedRunIsClosedAtTheNextFailure)
{
  ASSERT_EQ(run(1, "timeout 120 dd if=/dev/urandom of=/brix/fs1/l bs=64k count=8 >/dev/null 2>&1 && echo ok").out,
            "ok\n");
  const std::string ino = inodeOf(1, "/brix/fs1/l");
  ASSERT_NO_FATAL_FAILURE(startClient(2, 2, "l"));
  ASSERT_TRUE(eventually([&] { return holds(2); })) << out(2) << fileState(2) << logs(2);
  ASSERT_NO_FATAL_FAILURE(startClient(3, 2, "l"));
  ASSERT_TRUE(shows(2, "start=0")) << out(2) << logs(2);
  ASSERT_TRUE(shows(3, "start=0")) << out(3) << logs(3);
  ASSERT_NE(fileState(3).find("dsAgentOiP"), std::string::npos) << fileState(3);
  ASSERT_EQ(dsrun(3, ino, "leftover"), "0") << logs(3);
  EXPECT_TRUE(inNoRun(3)) << fileState(3);
  EXPECT_NE(fileState(3).find("dsAgentOiP"), std::string::npos) << fileState(3);
  ASSERT_NO_FATAL_FAILURE(killDaemon(2));
  EXPECT_TRUE(eventually([&] { return fileState(3).find("dsAgentOiP") == std::string::npos; })) << fileState(3)
                                                                                              << logs(3);
  EXPECT_TRUE(inNoRun(3)) << fileState(3);
}

// Service-4 messages from a raw peer speaking as node 3 (which does not
// mount) to node 2.  Before node 2 mounts fs1, an abort is done, a mode
// update not answered and a vote refused with 19.  Naming a run node 2
// does not have: the vote, begin,
// flush and end are refused with 52, the abort answered as done, the
// mode update (not marked stale) not answered, a read piece refused with
// 250 and a prefetch request dropped; nothing of the file changes.  With
// node 2's file in a run (test command "on"), its Begin twice is
// answered and changes nothing, and a piece or a prefetch naming another
// run is refused or dropped alike.
class MultiMountDSRunPeer : public DataShipTest
{
 protected:
  void SetUp() override
  {
#ifndef KOVA_TEST_HOOKS
    GTEST_SKIP() << "needs the test-build command dsrun";
#endif
    MultiMountTest::SetUp();
  }
};

TEST_F(MultiMountDSRunPeer, MessagesOfARunTheNodeDoesNotHaveChangeNothing)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(1));
  std::string d;
  const std::string uid = fs1Uid(1, &d);
  ASSERT_EQ(uid.size(), 16u) << d;
  // File i's id in the messages (its generation from node i's dump).
  auto fileId = [&](int i, const std::string &path, std::string *inoP) {
    *inoP = inodeOf(i, path);
    std::smatch m;
    const std::string files = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump files 2>&1").out;
    if (!std::regex_search(files, m, std::regex("inode " + *inoP + " snap 0 nlink \\d+ genNum 0x([0-9A-F]+)")))
      return std::string();
    const uint32_t gen = static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    return uid + hexWordsLE({static_cast<uint32_t>(std::stoul(*inoP)), 0, gen, 0, 0, 0});
  };
  const std::string other = hexWordsLE({0x11112222u, 0x33334444u});
  auto change = [&](const std::string &fid, const std::string &runId, uint32_t mode, uint32_t slots) {
    return fid + runId + hexWordsLE({mode, 0, 0, slots != 0 ? 262144u : 0u, slots, 0}) +
           (slots != 0 ? hexWordsLE({1}) : "");
  };
  struct Case
  {
    uint32_t type;
    std::string body;
    const char *answer;
  };
  auto send = [&](const std::vector<Case> &table, uint32_t firstId) {
    std::vector<std::string> msgs;
    for (size_t k = 0; k < table.size(); k++)
      msgs.push_back(rawHeader(3, 4, table[k].type, firstId + uint32_t(k), table[k].body.size() / 2) + table[k].body);
    std::string raws;
    std::map<uint32_t, std::string> got = rawCalls(3, 2, msgs, &raws);
    for (size_t k = 0; k < table.size(); k++)
      EXPECT_EQ(got[firstId + uint32_t(k)], table[k].answer) << "type " << table[k].type << "\n" << raws;
  };
  // Node 2 does not mount fs1: an abort is done, an update is not
  // answered, a vote refused with 19.
  ASSERT_EQ(run(1, "touch /brix/fs1/k1 && echo ok").out, "ok\n");
  std::string ino1;
  const std::string fid1 = fileId(1, "/brix/fs1/k1", &ino1);
  ASSERT_FALSE(fid1.empty()) << logs(1);
  send({{8, change(fid1, other, 0, 0), "255"},
        {10, change(fid1, other, 0, 0), ""},
        {4, change(fid1, other, 2, 0) + hexWordsLE({0x2}), "253 19"}},
       500);

  RunResult r = mount(2);
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  ASSERT_EQ(run(2, "timeout 120 dd if=/dev/urandom of=/brix/fs1/k bs=64k count=4 >/dev/null 2>&1 && echo ok").out,
            "ok\n");
  std::string ino;
  const std::string fid = fileId(2, "/brix/fs1/k", &ino);
  ASSERT_FALSE(fid.empty()) << logs(2);
  const std::string own = hexWordsLE({0x44535255u, static_cast<uint32_t>(std::stoul(ino))});  // dsrun's run id
  const std::string vote = change(fid, other, 2, 0) + hexWordsLE({0x2});
  const std::string piece = fid + other + hexWordsLE({0, 0, 0, 0, 16, 0, 0, 0}) + body(40);
  const std::string prefetch = fid + other + hexWordsLE({1, 0});
  // The node's counters show with a file in a run: a second file's.
  ASSERT_EQ(run(2, "touch /brix/fs1/k2 && echo ok").out, "ok\n");
  ASSERT_EQ(dsrun(2, inodeOf(2, "/brix/fs1/k2"), "on"), "0") << logs(2);
  const unsigned long long dropped = prefetches(2).dropped;
  send({{4, vote, "253 52"},
        {5, change(fid, other, 3, 1), "253 52"},
        {7, change(fid, other, 4, 0), "253 52"},
        {6, change(fid, other, 0, 0), "253 52"},
        {8, change(fid, other, 0, 0), "255"},
        {10, change(fid, other, 0, 0), ""},
        {0, piece, "253 250"},
        {11, prefetch, ""}},
       600);
  EXPECT_TRUE(eventually([&] { return prefetches(2).dropped == dropped + 1; })) << fileState(2);
  std::string state = fileOf(2, ino);
  EXPECT_NE(state.find("dsMode 'notDS'"), std::string::npos) << state;
  EXPECT_EQ(state.find("dsMode 'enteringP"), std::string::npos) << state;
  EXPECT_EQ(state.find("dsMode 'inDS'"), std::string::npos) << state;
  EXPECT_EQ(state.find("dsAgentOiP"), std::string::npos) << state;

  ASSERT_EQ(dsrun(2, ino, "on"), "0") << logs(2);
  send({{5, change(fid, own, 3, 1), "255"}, {0, piece, "253 250"}, {11, prefetch, ""}}, 700);
  send({{5, change(fid, own, 3, 1), "255"}}, 710);
  EXPECT_TRUE(eventually([&] { return prefetches(2).dropped == dropped + 2; })) << fileState(2);
  state = fileOf(2, ino);
  EXPECT_NE(state.find("dsMode 'inDS'"), std::string::npos) << state;
  EXPECT_EQ(state.find("dsAgentOiP"), std::string::npos) << state;
  EXPECT_EQ(state.find("dsAgentMapP"), std::string::npos) << state;
  ASSERT_EQ(dsrun(2, ino, "off"), "0") << logs(2);
  for (int i = 1; i <= kNodes; i++)
    ASSERT_TRUE(alive(i)) << i << logs(i);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  EXPECT_EQ(run(2, "echo still > /brix/fs1/peer && cat /brix/fs1/peer").out, "still\n") << logs(2);
}

}  // namespace
