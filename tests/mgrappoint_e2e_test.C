// File system managers appointed by the cluster manager, end to end: three
// nodes on one private network share two file disks (a fourth lends its
// namespace to a raw peer); node 2 is the only
// manager node and every node's administration program lists fs1.  Node 2
// makes and mounts fs1 and the cluster manager (node 1) appoints it; the
// manager list and change commands show and move the role; the cluster
// manager's kill -9 leaves the appointment in place on its successor; the
// role outlives an unmount, is taken away and given to another node; the
// cluster manager killed while a move's takeover waits for its answer, or
// has its answers, or between a move's resignation and its appointment,
// loses no file and no node's membership;
// short manager messages from the wire get error replies when a member
// sends them, are not acted on from a node that is not up, and every
// daemon goes on.  (The resignation itself, which a quiesce, a panic or
// the end of a file system no longer kept brings, is the unit tests'.)
#include <gtest/gtest.h>
#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/support/Fs1ClusterTest.h"

namespace {

class MgrAppointTest : public Fs1ClusterTest
{
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeFs1Cluster("mgrappoint")); }
  void startAll()
  {
    for (int i = 1; i <= 3; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  }
  // A relay tool on node i, its output and error output together.
  RunResult tool(int i, const std::string &line)
  {
    return nodes[i - 1]->exec("sh -c 'timeout 120 " + TestNode::bin(line.substr(0, line.find(' '))) +
                              line.substr(line.find(' ') == std::string::npos ? line.size() : line.find(' ')) +
                              " 2>&1'");
  }
  RunResult run(int i, const std::string &line) { return nodes[i - 1]->execArgv({"sh", "-c", line}); }
  static size_t count(const std::string &s, const std::string &what)
  {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
      n++;
    return n;
  }
  void takeoverMeetsTheClusterManagersFailure(int held, const std::string &point);
  void moveMeetsTheClusterManagersFailure(bool back, const std::string &point);
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  // The node among `candidates` whose daemon is the cluster manager; 0.
  int clusterManager(std::initializer_list<int> candidates)
  {
    for (int i : candidates)
      if (dumpNow(i).find("(this node); pendingOps") != std::string::npos)
        return i;
    return 0;
  }
};

const char *kAppointed2 = "Node 10.202.7.2 (m2) appointed as manager for fs1.\n";
// 75 zero bytes: one byte short of both records of type 11.
const char *kZeros75 =
    "000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000";
// Manager messages shorter than their minimum: type, data (hex), length.
const struct
{
  uint32_t type;
  const char *body;
  size_t len;
} kShorts[] = {
    {1, "01000000", 4},          // flag, no name
    {1, "0100000066", 5},        // a name without its NUL
    {2, "0100000000000000", 8},  // flag and reason, no name
    {6, "", 0},                  // no name
    {7, "0102030405060708", 8},  // an id, no name
    {11, kZeros75, 75},          // one byte short of both records
};

const char *kResigned2 = "Node 10.202.7.2 (m2) resigned as manager for fs1.\n";
const char *kHeader = "file system      manager node       [from ";

TEST_F(MgrAppointTest, TheClusterManagerAppointsListsAndMovesTheManager)
{
  ASSERT_NO_FATAL_FAILURE(startAll());
  // Node 2 makes fs1 and mounts it: the cluster manager, node 1, appoints
  // node 2, the only manager node.
  RunResult r = tool(2, "qxcrfs fs1 -d \"d1:file;d2:file\"");
  ASSERT_EQ(r.rc, 0) << r.out << out(1) << err(1) << out(2) << err(2);
  r = run(2, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out << out(1) << err(2) << nodes[1]->hostLog();
  EXPECT_TRUE(eventually([&] { return count(out(1), kAppointed2) >= 1; })) << out(1);
  // The file system made stays managed: the mount needs no second
  // appointment.
  EXPECT_EQ(count(out(1), kAppointed2), 1u) << out(1);
  ASSERT_EQ(run(2, "ls -a /brix/fs1 | head -2 | tr \"\\n\" \" \"").out, ". .. ") << err(2);
  // Files written on a node of a cluster of several nodes: their flush
  // makes this node the files' metanode, which counts a use of the
  // metanode token it must have been granted.
  // The copy to compare with stays in the node's own directory: the
  // host's /tmp is shared with every other test running.
  r = run(2, "echo hello > /brix/fs1/a && dd if=/dev/urandom of=/brix/fs1/b bs=64k count=16 2>/dev/null && "
             "cp /brix/fs1/b /var/brix/tmp/b-copy && sync && cat /brix/fs1/a && "
             "cmp /brix/fs1/b /var/brix/tmp/b-copy");
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_TRUE(alive(2)) << err(2);
  // The list on node 3, which asks the cluster manager.
  r = tool(3, "qxlsmgr");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find(kHeader), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fs1              10.202.7.2 (m2)"), std::string::npos) << r.out;
  // The change command: the best node manages already; bad command lines.
  r = tool(3, "qxchmgr fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Best choice node 10.202.7.2 (m2) already manager for fs1."), std::string::npos) << r.out;
  r = tool(3, "qxchmgr fs1 m3 extra");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.out.find("Too many arguments specified."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Usage: qxchmgr Device [NodeName]"), std::string::npos) << r.out;
  r = tool(3, "qxchmgr");
  EXPECT_NE(r.out.find("Device argument is missing."), std::string::npos) << r.out;
  r = tool(3, "qxchmgr fs1 nosuchnode");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.out.find("Node name or number 'nosuchnode' is not valid."), std::string::npos) << r.out;
  // A move away from the live manager: it quiesces and resigns, node 3
  // takes over, and the move back gives the role to node 2 again (node 3,
  // which does not mount fs1, closes it at the end of the role).
  for (const char *to : {"3 (m3)", "2 (m2)"})
  {
    const std::string node = std::string("m") + to[0];
    r = tool(3, "qxchmgr fs1 " + node);
    EXPECT_EQ(r.rc, 0) << r.out << out(2) << out(3);
    EXPECT_NE(r.out.find("Sending migrate request to current manager node 10.202.7."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("Node 10.202.7.") + to + " appointed as manager for fs1."), std::string::npos)
        << r.out;
    EXPECT_NE(tool(3, "qxlsmgr fs1").out.find(std::string("fs1              10.202.7.") + to), std::string::npos);
    EXPECT_EQ(run(2, "cat /brix/fs1/a").out, "hello\n") << out(2);
  }

  // The cluster manager's daemon goes: nodes 2 and 3 stay in the group,
  // its successor's takeover query finds node 2 managing fs1, and the
  // mount goes on with the files still in node 2's cache (`sync` does not
  // reach the mount).
  ASSERT_NO_FATAL_FAILURE(killDaemon(1));
  int cm = 0;
  EXPECT_TRUE(eventually([&] { return (cm = clusterManager({2, 3})) != 0; })) << dumpNow(2) << dumpNow(3);
  EXPECT_TRUE(eventually([&] { return tool(3, "qxlsmgr").out.find("fs1              10.202.7.2 (m2)") !=
                                      std::string::npos; }))
      << tool(3, "qxlsmgr").out << out(2) << err(2) << out(3) << err(3);
  EXPECT_EQ(run(2, "ls -a /brix/fs1 | head -2 | tr \"\\n\" \" \"").out, ". .. ");
  ASSERT_NE(cm, 0);
  r = run(2, "cat /brix/fs1/a && cmp /brix/fs1/b /var/brix/tmp/b-copy");
  EXPECT_EQ(r.rc, 0) << r.out << err(2);
  EXPECT_EQ(r.out, "hello\n") << err(2) << err(3);
  for (int i = 2; i <= 3; i++)
    EXPECT_EQ(err(i).find("Lost membership"), std::string::npos) << i << "\n" << err(i);

  // The unmount gives the files' metanode role back: node 2's daemon
  // stays up, and mounted again it reads the files back.  The manager
  // role outlives the unmount (the file system stays kept on its manager
  // node): no resignation, and the mount again needs no appointment.
  const size_t cmOut = out(cm).size();
  r = run(2, "timeout 120 umount /brix/fs1 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << err(2);
  EXPECT_TRUE(alive(2)) << err(2);
  EXPECT_EQ(err(2).find("Assert"), std::string::npos) << err(2);
  EXPECT_NE(tool(3, "qxlsmgr").out.find("fs1              10.202.7.2 (m2)"), std::string::npos)
      << tool(3, "qxlsmgr").out;
  r = run(2, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out << err(2) << nodes[1]->hostLog();
  r = run(2, "cat /brix/fs1/a && cmp /brix/fs1/b /var/brix/tmp/b-copy && rm -f /var/brix/tmp/b-copy");
  EXPECT_EQ(r.rc, 0) << r.out << err(2);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_TRUE(eventually([&] { return tool(3, "qxlsmgr").out.find("fs1              10.202.7.2 (m2)") !=
                                      std::string::npos; }))
      << tool(3, "qxlsmgr").out;
  EXPECT_EQ(count(err(cm), kResigned2), 0u) << err(cm);
  EXPECT_EQ(count(out(cm).substr(cmOut), " appointed as manager for fs1."), 0u) << out(cm);

  // "-r" takes the role away: every node hears that fs1 has no manager
  // (node 2's mount ends with it), and the list says so.
  r = tool(3, "qxchmgr fs1 -r");
  EXPECT_EQ(r.rc, 0) << r.out << err(cm);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(eventually([&] { return tool(3, "qxlsmgr").out.find("fs1              (none appointed)") !=
                                      std::string::npos; }))
      << tool(3, "qxlsmgr").out;
  // Without a manager: -r is silent; a node whose daemon is down is no
  // manager; node 3 becomes one at once.
  r = tool(3, "qxchmgr fs1 -r");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "");
  r = tool(3, "qxchmgr fs1 m1");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.out.find("Failed to appoint node 10.202.7.1 (m1) as manager for fs1."), std::string::npos) << r.out;
  r = tool(3, "qxchmgr fs1 m3");
  EXPECT_EQ(r.rc, 0) << r.out << err(3);
  EXPECT_NE(r.out.find("Node 10.202.7.3 (m3) appointed as manager for fs1."), std::string::npos) << r.out;
  EXPECT_NE(tool(3, "qxlsmgr").out.find("fs1              10.202.7.3 (m3)"), std::string::npos)
      << tool(3, "qxlsmgr").out;

  // Short manager messages from the wire, from node 4's namespace: its
  // daemon is not up, so the cluster manager acts on none of them (their
  // error replies to a member are the next test's), and the daemons go
  // on.
  for (const auto &s : kShorts)
  {
    SCOPED_TRACE(s.type);
    EXPECT_EQ(rawMsg(4, cm, 1, s.type, s.body, s.len), "");
  }
  for (int i = 2; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
  EXPECT_NE(tool(3, "qxlsmgr").out.find("fs1              10.202.7.3 (m3)"), std::string::npos)
      << tool(3, "qxlsmgr").out;
}

// The move back to node 2 meets the cluster manager's failure: node
// `held` is held at `point` (node 1 before its answer to node 2's takeover
// query, or node 2 once the answers are in) while node 1's daemon is
// killed, so the takeover and the recovery from node 1's failure overlap
// on node 2 while its files are written there.  They read back whole
// afterwards, also after a remount.
void MgrAppointTest::takeoverMeetsTheClusterManagersFailure(int held, const std::string &point)
{
  ASSERT_NO_FATAL_FAILURE(startAll());
  RunResult r = tool(2, "qxcrfs fs1 -d \"d1:file;d2:file\"");
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  r = run(2, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out << err(2) << nodes[1]->hostLog();
  ASSERT_TRUE(eventually([&] { return count(out(1), kAppointed2) >= 1; })) << out(1);
  r = run(2, "echo hello > /brix/fs1/a && dd if=/dev/urandom of=/brix/fs1/b bs=64k count=16 2>/dev/null && "
             "cp /brix/fs1/b /var/brix/tmp/b-copy && sync && cat /brix/fs1/a");
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  ASSERT_EQ(r.out, "hello\n");
  r = tool(3, "qxchmgr fs1 m3");
  ASSERT_EQ(r.rc, 0) << r.out << out(2) << out(3);
  ASSERT_NE(r.out.find("Node 10.202.7.3 (m3) appointed as manager for fs1."), std::string::npos) << r.out;
  EXPECT_EQ(run(2, "cat /brix/fs1/a").out, "hello\n") << out(2);
  // Node 3's takeover is over: the held query is node 2's.
  ASSERT_TRUE(eventually([&] { return (out(1) + err(1)).find("Node 10.202.7.3 (m3) completed take over for fs1.") !=
                                      std::string::npos; }))
      << out(1) << err(1);
  const std::string trigger = "timeout 60 " + TestNode::bin("msgtool") + " debug test trigger " + point + " ";
  ASSERT_EQ(run(held, trigger + "1").rc, 0) << out(held);
  ASSERT_TRUE(eventually([&] { return out(held).find("Enabling trigger point " + point) != std::string::npos; }))
      << out(held);
  run(3, "timeout 120 " + TestNode::bin("qxchmgr") + " fs1 m2 > /var/brix/chmgr.out 2>&1 &");
  ASSERT_TRUE(eventually([&] {
    return run(held, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters").out.find(point + " trigger") !=
           std::string::npos;
  })) << out(held) << out(2) << nodes[2]->readVar("chmgr.out");
  ASSERT_NO_FATAL_FAILURE(killDaemon(1));
  if (held != 1)
  {
    EXPECT_EQ(run(held, trigger + "-1").rc, 0) << out(held);
  }
  EXPECT_TRUE(eventually([&] { return clusterManager({2, 3}) != 0; })) << dumpNow(2) << dumpNow(3);
  EXPECT_TRUE(eventually([&] { return tool(3, "qxlsmgr").out.find("fs1              10.202.7.2 (m2)") !=
                                      std::string::npos; }))
      << tool(3, "qxlsmgr").out << nodes[2]->readVar("chmgr.out") << out(2) << err(2) << out(3) << err(3);
  r = run(2, "cat /brix/fs1/a && cmp /brix/fs1/b /var/brix/tmp/b-copy");
  EXPECT_EQ(r.rc, 0) << r.out << err(2);
  EXPECT_EQ(r.out, "hello\n") << out(2) << err(2);
  r = run(2, "timeout 120 umount /brix/fs1 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << err(2);
  r = run(2, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  r = run(2, "cat /brix/fs1/a && cmp /brix/fs1/b /var/brix/tmp/b-copy && rm -f /var/brix/tmp/b-copy");
  EXPECT_EQ(r.rc, 0) << r.out << err(2);
  EXPECT_EQ(r.out, "hello\n") << out(2) << err(2);
  for (int i = 2; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("Lost membership"), std::string::npos) << i << "\n" << err(i);
  }
}

TEST_F(MgrAppointTest, ATakeoverWaitingForTheAnswerOfAFailingNodeKeepsTheFiles)
{
  takeoverMeetsTheClusterManagersFailure(1, "holdTakeoverAnswer");
}

TEST_F(MgrAppointTest, ANodeFailingAfterTheTakeoverAnswersKeepsTheFiles)
{
  takeoverMeetsTheClusterManagersFailure(2, "holdTakeoverAfterAnswers");
}

// The cluster manager's daemon is killed in the middle of a move while it
// is held at `point`: on the move to node 3, or (`back`) on the move back
// to node 2 after that.  It is held once the manager moved from has
// resigned and before its successor is appointed, or before its answer to
// the new manager's takeover query.  Nodes 2 and 3 stay in the group,
// whichever node the cluster manager's successor finds or appoints
// manages fs1 afterwards, every daemon goes on, and node 2's files (still
// in its cache: `sync` does not reach the mount) read back whole, also
// after a remount.
void MgrAppointTest::moveMeetsTheClusterManagersFailure(bool back, const std::string &point)
{
  ASSERT_NO_FATAL_FAILURE(startAll());
  RunResult r = tool(2, "qxcrfs fs1 -d \"d1:file;d2:file\"");
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  r = run(2, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out << err(2) << nodes[1]->hostLog();
  ASSERT_TRUE(eventually([&] { return count(out(1), kAppointed2) >= 1; })) << out(1);
  r = run(2, "echo hello > /brix/fs1/a && dd if=/dev/urandom of=/brix/fs1/b bs=64k count=16 2>/dev/null && "
             "cp /brix/fs1/b /var/brix/tmp/b-copy && sync && cat /brix/fs1/a");
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  ASSERT_EQ(r.out, "hello\n");
  if (back)
  {
    r = tool(3, "qxchmgr fs1 m3");
    ASSERT_EQ(r.rc, 0) << r.out << out(2) << out(3);
    ASSERT_NE(r.out.find("Node 10.202.7.3 (m3) appointed as manager for fs1."), std::string::npos) << r.out;
    ASSERT_TRUE(eventually([&] {
      return (out(1) + err(1)).find("Node 10.202.7.3 (m3) completed take over for fs1.") != std::string::npos;
    })) << out(1) << err(1);
    EXPECT_EQ(run(2, "cat /brix/fs1/a").out, "hello\n") << out(2);
  }
  ASSERT_EQ(run(1, "timeout 60 " + TestNode::bin("msgtool") + " debug test trigger " + point + " 1").rc, 0) << out(1);
  ASSERT_TRUE(eventually([&] { return out(1).find("Enabling trigger point " + point) != std::string::npos; }))
      << out(1);
  run(3, "(timeout 120 " + TestNode::bin("qxchmgr") + (back ? " fs1 m2" : " fs1 m3") +
             "; echo \"exit $?\") > /var/brix/chmgr.out 2>&1 &");
  ASSERT_TRUE(eventually([&] {
    return run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters").out.find(point + " trigger") !=
           std::string::npos;
  })) << out(1) << out(2) << nodes[2]->readVar("chmgr.out");
  // What node 2 holds of `a` as the cluster manager goes.
  const std::string before = run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump files").out +
                             run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump tokens").out;
  ASSERT_NO_FATAL_FAILURE(killDaemon(1));
  EXPECT_TRUE(eventually([&] { return clusterManager({2, 3}) != 0; })) << dumpNow(2) << dumpNow(3);
  // Held after the resignation, the move still runs on the cluster
  // manager, whose daemon drives the tool: the tool says it lost that
  // daemon and ends with the connection-reset code, neither with a
  // success nor by its own waiting limit.  (Held at the takeover answer,
  // the move has already been reported as done.)
  if (point == "holdMoveAfterResign")
  {
    std::string chmgr;
    EXPECT_TRUE(eventually([&] {
      chmgr = nodes[2]->readVar("chmgr.out");
      return chmgr.find("exit ") != std::string::npos;
    })) << chmgr;
    EXPECT_NE(chmgr.find("Sending migrate request to current manager node"), std::string::npos) << chmgr;
    EXPECT_NE(chmgr.find("Lost connection to file system daemon.\n"), std::string::npos) << chmgr;
    EXPECT_NE(chmgr.find("exit " + std::to_string(ECONNRESET) + "\n"), std::string::npos) << chmgr;
  }
  std::string list;
  EXPECT_TRUE(eventually([&] {
    list = tool(3, "qxlsmgr").out;
    return list.find("fs1              10.202.7.2 (m2)") != std::string::npos ||
           list.find("fs1              10.202.7.3 (m3)") != std::string::npos;
  })) << list << nodes[2]->readVar("chmgr.out") << out(2) << err(2) << out(3) << err(3);
  r = run(2, "cat /brix/fs1/a && cmp /brix/fs1/b /var/brix/tmp/b-copy");
  EXPECT_EQ(r.rc, 0) << r.out << err(2);
  EXPECT_EQ(r.out, "hello\n") << before << out(2) << err(2) << out(3) << err(3);
  r = run(2, "timeout 120 umount /brix/fs1 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << err(2);
  r = run(2, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  r = run(2, "cat /brix/fs1/a && cmp /brix/fs1/b /var/brix/tmp/b-copy && rm -f /var/brix/tmp/b-copy");
  EXPECT_EQ(r.rc, 0) << r.out << err(2);
  EXPECT_EQ(r.out, "hello\n") << before << out(2) << err(2) << out(3) << err(3);
  for (int i = 2; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("Lost membership"), std::string::npos) << i << "\n" << err(i);
  }
}

TEST_F(MgrAppointTest, TheClusterManagerFailingBetweenAMovesResignationAndAppointmentLosesNoFile)
{
  moveMeetsTheClusterManagersFailure(false, "holdMoveAfterResign");
}

TEST_F(MgrAppointTest, TheClusterManagerFailingBetweenTheMoveBacksResignationAndAppointmentLosesNoFile)
{
  moveMeetsTheClusterManagersFailure(true, "holdMoveAfterResign");
}

TEST_F(MgrAppointTest, TheClusterManagerFailingWhileTheFirstMovesTakeoverWaitsForItKeepsTheFiles)
{
  moveMeetsTheClusterManagersFailure(false, "holdTakeoverAnswer");
}

// A raw peer in node 3's namespace, as node 3, sends the cluster manager
// (node 1) manager messages shorter than their minimum, a 75-byte type 11
// among them: each gets an error reply naming a malformed message (120),
// and every daemon keeps running.  Node 3's own connection gives way to
// the peer's (another daemon incarnation of that node), so node 3 may
// lose its membership; nodes 1 and 2 keep the quorum and the cluster
// manager goes on answering.
TEST_F(MgrAppointTest, ShortManagerMessagesFromAMemberGetErrorReplies)
{
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_EQ(clusterManager({1}), 1);
  std::string msgs;
  for (const auto &s : kShorts)
    msgs += std::string(" ") + rawHeader(3, 1, s.type, uint32_t(&s - kShorts) + 101, s.len) + s.body;
  RunResult r = raw(3, 1, "@1 " + rawHello(3, 1) + " +" + msgs);
  const std::string got = gotWords(r.out);
  for (const auto &s : kShorts)
  {
    SCOPED_TRACE(s.type);
    const uint32_t id = uint32_t(&s - kShorts) + 101;
    EXPECT_NE(got.find(hexWordsLE({id}) + "00FD0000" + hexWordsLE({4, 0, 0, 120})), std::string::npos) << r.out;
  }
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
  EXPECT_TRUE(eventually([&] { return tool(2, "qxlsmgr").out.find(kHeader) != std::string::npos; }))
      << tool(2, "qxlsmgr").out << err(1);
}

}  // namespace
