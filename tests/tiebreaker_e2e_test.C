// Two quorum nodes and one tiebreaker disk: a 64 MiB disk file attached to
// both nodes, declared as NSD "tb1" and named by "tiebreakerdisks", with
// the NSD descriptor and the eight fresh sectors of its election area as
// the disk preparation tool writes them.  The disks elect exactly one
// leader, who keeps quorum alone; when it is killed the other node
// challenges it, gets no answer and leads; the killed node joins again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "qx/cfgmgr/PaxosSector.h"
#include "tests/support/NsdClusterTest.h"

namespace {

const long kPaxosByte = 4090L * 512;

class TiebreakerTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    namePrefix = prefix;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    disk = std::string(cwd) + "/tiebreaker-disk-" + std::to_string(getpid());
    int fd = open(disk.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    const uint8_t id[8] = {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, 0x55};
    ASSERT_TRUE(writeNsdDesc(fd, id, 4090));
    // Slots in node list order: nodes 1 and 2, then free ones.
    for (int slot = 0; slot < PAXOS_VOTERS; slot++)
    {
      uint8_t sector[PAXOS_SECTOR_SIZE];
      encodePaxosSectorForTest(slot < 2 ? slot + 1 : -1, sector);
      ASSERT_EQ(pwrite(fd, sector, sizeof sector, kPaxosByte + slot * PAXOS_SECTOR_SIZE), PAXOS_SECTOR_SIZE);
    }
    close(fd);
    startArgs[1] = startArgs[2] = "--disk " + disk;
    makeNodes(nodeCount, 2, std::string(kFastLeases) + "tiebreakerdisks tb1\n");
    std::string dev = "/dev/" + disk.substr(disk.rfind('/') + 1);
    for (int i = 1; i <= 2; i++)
    {
      TestNode &n = *nodes[i - 1];
      n.writeVar("nsddata", "tb1:0A0B0C0D11223355:file::\n");
      n.writeVar("program.tmp",
                 "#!/bin/sh\n[ \"$1\" = getNsdData ] && { cat /var/brix/nsddata; exit 0; }\n"
                 "[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\nexit 0\n",
                 true);
      n.exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
      n.writeVar("disc.tmp", "#!/bin/sh\necho " + dev + " file\n", true);
      n.exec("mv /var/brix/disc.tmp /opt/brix/bin/bxdevdiscover");
    }
  }
  void TearDown() override
  {
    ClusterTest::TearDown();
    unlink(disk.c_str());
  }
  // A fresh sector of voter nn (-1 free) in disk form.
  static void encodePaxosSectorForTest(int32_t nn, uint8_t *out)
  {
    PaxosSectorRec r;
    memset(static_cast<void *>(&r), 0, sizeof r);
    r.magic.set(PAXOS_MAGIC);
    r.nn.set(static_cast<uint32_t>(nn));
    for (PaxosDBlockRec *b : {&r.pending, &r.committed})
    {
      b->vote.set(0xFFFFFFFFu);
      b->seq.set(0xFFFFFFFFu);
      b->mbalNode.set(0xFFFFFFFFu);
      b->mbalSeq.set(0);
      b->balNode.set(0xFFFFFFFFu);
      b->balSeq.set(0);
    }
    r.challengeResponse.set(0xFFFFFFFFu);
    r.challengeNode.set(0xFFFFFFFFu);
    r.response.set(0xFFFFFFFFu);
    memcpy(out, &r, sizeof r);
  }
  // The node node i names as group leader; 0 when none.  Inside a wait
  // for the state the dump is given a few seconds; a check of its own
  // (patient) waits for the dump as long as a busy machine takes.
  int leaderOf(int i, bool patient = false)
  {
    std::smatch m;
    std::string d = patient ? dumpCfg(i) : dumpNow(i);
    return std::regex_search(d, m, std::regex("Groupleader 10\\.202\\.7\\.(\\d+) ")) ? atoi(m[1].str().c_str()) : 0;
  }
  bool quorumAchieved(int i, bool patient = false)
  {
    size_t before = out(i).size();
    nodes[i - 1]->exec("timeout 20 " + TestNode::bin("msgtool") + " debug test clusternodeinfo");
    return eventually([&] { return out(i).find("Quorum = 1*, Quorum achieved", before) != std::string::npos; },
                      patient ? kEventuallyLimit : std::chrono::milliseconds(3000));
  }
  // The committed vote in the sector of slot `slot` on the disk file.
  int32_t committedVote(int slot)
  {
    uint8_t b[4] = {};
    int fd = open(disk.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b, 4, kPaxosByte + slot * PAXOS_SECTOR_SIZE + 32), 4);
    close(fd);
    return static_cast<int32_t>(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  }
  bool leadsAlone(int i, bool patient = false) { return leaderOf(i, patient) == i && quorumAchieved(i, patient); }
  // Both daemons up, one leading both: the leader.
  int startBoth()
  {
    startDaemon(1);
    startDaemon(2);
    EXPECT_TRUE(ready(1)) << out(1) << err(1);
    EXPECT_TRUE(ready(2)) << out(2) << err(2);
    int leader = 0;
    EXPECT_TRUE(eventually([&] {
      leader = leaderOf(1);
      return leader != 0 && leaderOf(2) == leader && quorumAchieved(1) && quorumAchieved(2);
    }, std::chrono::seconds(120))) << out(1) << out(2);
    return leader;
  }
  // The routes of partition(i, j) go.
  void heal(int i, int j)
  {
    nodes[i - 1]->exec("ip route del unreachable " + addr(j) + "/32");
    nodes[j - 1]->exec("ip route del unreachable " + addr(i) + "/32");
  }
  static size_t count(const std::string &s, const std::string &what)
  {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
      n++;
    return n;
  }

  // A copy of the election area on the disk file.
  std::string diskSectors()
  {
    std::string area(PAXOS_DATA_SIZE, '\0');
    int fd = open(disk.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, area.data(), area.size(), kPaxosByte), static_cast<ssize_t>(area.size()));
    close(fd);
    return area;
  }

  std::string prefix = "tiebreak";  // of the nodes; set in a derived constructor
  int nodeCount = 2;  // quorum nodes 1 and 2, then clients whose daemons never run
  std::string disk;
};

TEST_F(TiebreakerTest, OneLeadsAndTheSurvivorOfItsKillTakesOver)
{
  int leader = startBoth();
  ASSERT_NE(leader, 0);
  int other = 3 - leader;
  std::string d = dumpCfg(leader);
  EXPECT_NE(d.find("minQ: nQuorumDisks: 2 files + 1 disks = 3, minQuorumNodes 1\n"), std::string::npos) << d;
  EXPECT_EQ(committedVote(leader - 1), leader);
  EXPECT_EQ(nodes[leader - 1]->exec("stat -c %s /var/brix/gen/BallotFile").out, "4096\n");

  killDaemon(leader);
  ASSERT_TRUE(eventually([&] { return leadsAlone(other); }, std::chrono::seconds(120))) << out(other);
  EXPECT_NE(out(other).find("Waiting for challenge to be responded during disk election"), std::string::npos);
  EXPECT_EQ(committedVote(other - 1), other);

  startDaemon(leader);
  ASSERT_TRUE(ready(leader)) << out(leader) << err(leader);
  EXPECT_TRUE(eventually([&] { return leaderOf(leader) == other && quorumAchieved(leader); },
                         std::chrono::seconds(120)))
      << out(leader) << out(other);
  EXPECT_EQ(leaderOf(other, true), other);
}

// The member dies: the leader keeps quorum through the disks and expels
// it.
TEST_F(TiebreakerTest, TheLeaderKeepsQuorumWhenTheMemberIsKilled)
{
  int leader = startBoth();
  ASSERT_NE(leader, 0);
  int other = 3 - leader;
  killDaemon(other);
  // Node j's line of a cfgmgr dump.
  auto nodeLine = [](const std::string &dump, int j) {
    std::smatch m;
    std::regex line("\\n( +" + std::to_string(j) + " +[0-9]+ +m" + std::to_string(j) + " [^\\n]*)");
    return std::regex_search(dump, m, line) ? m[1].str() : std::string();
  };
  EXPECT_TRUE(eventually([&] { return nodeLine(dumpNow(leader), other).find(" down ") != std::string::npos; },
                         std::chrono::seconds(60)))
      << dumpNow(leader);
  EXPECT_NE(nodeLine(dumpCfg(leader), leader).find(" J     up "), std::string::npos) << dumpNow(leader);
  EXPECT_TRUE(leadsAlone(leader, true)) << out(leader);
}

// The two nodes no longer reach each other but both reach the disk: the
// leader answers every challenge and keeps quorum, the other never leads;
// once the link is back it joins again.
TEST_F(TiebreakerTest, SplitNodesKeepOneLeaderThroughTheDisk)
{
  int leader = startBoth();
  ASSERT_NE(leader, 0);
  int other = 3 - leader;
  partition(1, 2);
  const std::string challenge = "Waiting for challenge to be responded during disk election";
  EXPECT_TRUE(eventually([&] { return count(out(other), challenge) >= 2; }, std::chrono::seconds(120)))
      << out(other);
  EXPECT_TRUE(leadsAlone(leader, true)) << out(leader);
  EXPECT_NE(leaderOf(other), other) << out(other);
  heal(1, 2);
  EXPECT_TRUE(eventually([&] { return leaderOf(other) == leader && quorumAchieved(other); },
                         std::chrono::seconds(120)))
      << out(other) << out(leader);
}

// The leader stopped past the challenge wait: the other node wins the
// next instance and leads.  Continued, the old leader sees the later
// decision, its challenge thread ends and its lease with it: it runs the
// quorum loss exit and never leads beside the new leader.
TEST_F(TiebreakerTest, AStoppedLeaderIsReplacedAndStepsDownWhenContinued)
{
  int leader = startBoth();
  ASSERT_NE(leader, 0);
  int other = 3 - leader;
  signalDaemon(leader, SIGSTOP);
  bool took = eventually([&] { return leadsAlone(other); }, std::chrono::seconds(120));
  signalDaemon(leader, SIGCONT);
  ASSERT_TRUE(took) << out(other);
  EXPECT_TRUE(eventually([&] { return nodes[leader - 1]->readVar("qlexit.args") != ""; },
                         std::chrono::seconds(60)))
      << out(leader);
  EXPECT_TRUE(leadsAlone(other, true)) << out(other);
  EXPECT_TRUE(eventually([&] { return leaderOf(leader) == other && quorumAchieved(leader); },
                         std::chrono::seconds(120)))
      << out(leader) << out(other);
}

// More quorum disks than 11 in all (2 quorum nodes and 10 tiebreakers):
// the election refuses them with a message and no node leads.
TEST_F(TiebreakerTest, MoreThanElevenQuorumDisksAreRefused)
{
  std::string list = "tb1";
  for (int i = 2; i <= 10; i++)
    list += ";tb" + std::to_string(i);
  for (int i = 1; i <= 2; i++)
  {
    std::string cfg = nodes[i - 1]->readVar("etc/brix.cfg");
    cfg.replace(cfg.find("tiebreakerdisks tb1\n"), strlen("tiebreakerdisks tb1\n"), "tiebreakerdisks " + list + "\n");
    nodes[i - 1]->writeVar("etc/brix.cfg", cfg);
  }
  startDaemon(1);
  EXPECT_TRUE(eventually([&] {
    return err(1).find("Too many quorum disks: 2 quorum nodes and 10 tiebreaker disks, at most 11 in all.\n") !=
           std::string::npos;
  })) << out(1) << err(1);
  EXPECT_EQ(leaderOf(1), 0) << out(1);
}

// A third node, listed as a client, whose daemon never runs: it and node
// 2 (whose daemon never runs either) pose as peers of node 1 with a raw
// connection.
class TiebreakerRawPeerTest : public TiebreakerTest
{
 protected:
  TiebreakerRawPeerTest()
  {
    prefix = "tbdisk";
    nodeCount = 3;
  }
  // The body of a ballot write (type 4): the writer's number as the
  // little-endian sender sends it, then a fresh sector of voter `nn`.
  static std::string ballotWrite(uint32_t writer, int32_t nn)
  {
    uint8_t sector[PAXOS_SECTOR_SIZE];
    encodePaxosSectorForTest(nn, sector);
    std::string hex = hexWordsLE({writer});
    char b[3];
    for (uint8_t c : sector)
    {
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    return hex;
  }
};

// Only node 1 runs and leads.  A ballot write sent as node 2 naming node
// 1's number, and one sent from the client node 3 for its own number and
// for node 1's, get error replies; no ballot sector changes, on node 1's
// ballot file or on the disk, and the daemon keeps running.
TEST_F(TiebreakerRawPeerTest, BallotWritesOfAnotherNodeOrANonQuorumNodeAreRefused)
{
  startDaemon(1);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  ASSERT_TRUE(eventually([&] { return leadsAlone(1); }, std::chrono::seconds(120))) << out(1);
  const std::string ballot = "od -A d -t x1 -v /var/brix/gen/BallotFile";
  ASSERT_EQ(nodes[0]->exec("stat -c %s /var/brix/gen/BallotFile").out, "4096\n");
  std::string file1 = nodes[0]->exec(ballot).out;
  std::string file2 = nodes[1]->exec(ballot).out;
  std::string onDisk = diskSectors();
  struct Case
  {
    int from;
    uint32_t writer;
    const char *reply;
  } cases[] = {
      {2, 1, "253 22"},   // a quorum node writing another voter's sector
      {3, 3, "253 215"},  // not a quorum node, its own number
      {3, 1, "253 215"},  // not a quorum node, a voter's number
  };
  for (const Case &c : cases)
    EXPECT_EQ(rawMsg(c.from, 1, 18, 4, ballotWrite(c.writer, static_cast<int32_t>(c.writer)), 4 + PAXOS_SECTOR_SIZE),
              c.reply)
        << c.from << " as " << c.writer << "\n" << out(1) << err(1);
  // Compared whole, told apart briefly: the dumps are 4 KiB each.
  EXPECT_TRUE(nodes[0]->exec(ballot).out == file1) << "node 1's ballot file changed";
  EXPECT_TRUE(nodes[1]->exec(ballot).out == file2) << "node 2's ballot file changed";
  EXPECT_TRUE(diskSectors() == onDisk) << "the disk's ballot sectors changed";
  EXPECT_TRUE(leadsAlone(1, true)) << out(1) << err(1);
}

}  // namespace

// The tiebreaker disk prepared by the disk preparation tool on node 1,
// as an administrator does: a new NSD id, which the NSD data then names,
// and the election sectors of nodes 1 and 2.  The election reads and
// writes them as it does those of the fixture.
class PreparedTiebreakerTest : public TiebreakerTest
{
 protected:
  PreparedTiebreakerTest() { prefix = "tbprep"; }
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(TiebreakerTest::SetUp());
    int fd = open(disk.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string zero(PAXOS_DATA_SIZE, '\0');
    ASSERT_EQ(pwrite(fd, zero.data(), 4096, 0), 4096);
    ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), kPaxosByte), static_cast<ssize_t>(zero.size()));
    close(fd);
    std::string dev = "/dev/" + disk.substr(disk.rfind('/') + 1);
    const std::string tool = TestNode::bin("qxpreparedisk");
    RunResult r = nodes[0]->exec(tool + " -n " + dev + " -t file");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("qxpreparedisk:0:([0-9A-F]{16}):" + dev + ":new:")))
        << r.out;
    id = m[1].str();
    r = nodes[0]->exec(tool + " -p " + id + " -t file -q 1,2");
    ASSERT_EQ(r.rc, 0) << r.out;
    for (int i = 1; i <= 2; i++)
      nodes[i - 1]->writeVar("nsddata", "tb1:" + id + ":file::\n");
  }
  std::string id;
};

TEST_F(PreparedTiebreakerTest, OneLeadsThroughTheSectorsTheToolLaidOut)
{
  std::string prepared = diskSectors();
  int leader = startBoth();
  ASSERT_NE(leader, 0);
  std::string d = dumpCfg(leader);
  EXPECT_NE(d.find("minQ: nQuorumDisks: 2 files + 1 disks = 3, minQuorumNodes 1\n"), std::string::npos) << d;
  // The leader's vote is in its own slot of the tool's area.
  EXPECT_EQ(committedVote(leader - 1), leader);
  EXPECT_NE(diskSectors(), prepared);
}
