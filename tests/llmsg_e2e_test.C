// The metadata-file message service end to end: three nodes on one private
// network share two file disks (a fourth, whose daemon never runs, lends
// its namespace to a raw peer); node 2, the only manager node, makes and
// mounts fs1 and manages it.  A raw peer in node 3's namespace, speaking
// as node 3, sends service-5 messages that a member may not send: a record
// whose count of address updates exceeds its data, records shorter or
// longer than they are, a lock of a file that is never locked, a lock
// request of a node that is not the manager, a snapshot request to a node
// that is not the manager, a lock-state query for a file system nobody
// has.  Each gets its error reply, the mount keeps serving its files and
// no daemon stops.  The same messages from node 4, whose daemon is not up,
// are acted on by nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/Fs1ClusterTest.h"

namespace {

class LLMsgTest : public Fs1ClusterTest
{
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeFs1Cluster("llmsg")); }
  std::map<uint32_t, std::string> send(int from, int to, const std::vector<std::string> &msgs, std::string *rawP)
  {
    return rawCalls(from, to, msgs, rawP);
  }
  std::string allReplies;
};

// A service-5 message of `type` with id `id` and data `body` (hex bytes),
// from node `from`.
std::string msg(int from, uint32_t type, uint32_t id, const std::string &body)
{
  return hexWordsLE({0xF3689038u, 5u | 1u << 16, uint32_t(from), id, type << 8,
                     static_cast<uint32_t>(body.size() / 2), 0, 0}) +
         body;
}

TEST_F(LLMsgTest, BadMessagesOfAMemberGetErrorRepliesAndTheMountGoesOn)
{
  for (int i = 1; i <= 3; i++)
    ASSERT_NO_FATAL_FAILURE(startDaemon(i));
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  RunResult r = nodes[1]->exec("sh -c 'timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" 2>&1'");
  ASSERT_EQ(r.rc, 0) << r.out << out(2) << err(2);
  r = run(2, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out << err(2) << nodes[1]->hostLog();
  ASSERT_EQ(run(2, "echo hello > /brix/fs1/a && sync && cat /brix/fs1/a").out, "hello\n") << err(2);

  // fs1's id as its manager's stripe dump shows it.
  std::string d;
  const std::string uid = fs1Uid(2, &d);
  ASSERT_EQ(uid.size(), 16u) << d;
  // The manager's arbitration between node recovery and range locks.
  EXPECT_TRUE(std::regex_search(d, std::regex("uid [0-9A-F:]+, local id[\\s\\S]*Stripe group manager is 10.202.7.2 "
                                              "\\(this node\\)[^\n]*\n  llLockSync: recovery none, ll lock none, "
                                              "recovery count \\d+\n")))
      << d;
  const std::string prefix = uid + hexWordsLE({0, 0, 0, 0});  // snapshot 0, padding, inode 0 (the inode file)
  const std::string entry = hexWordsLE({0}) + std::string(56, '0');

  const struct
  {
    const char *what;
    int to;
    uint32_t type;
    std::string body;
    std::string answer;
  } cases[] = {
      {"an address update whose nUpdates exceeds the data", 2, 0,
       prefix + hexWordsLE({1, 0, 1, 1, 0, 0, 3}) + entry, "253 22"},
      {"an address update shorter than its prefix", 2, 0, uid + hexWordsLE({0, 0}), "253 22"},
      {"an inode stat update longer than its record", 2, 1, prefix + hexWordsLE({1, 0x00010001u, 0}), "253 22"},
      {"a failure update with an inode image of 8 bytes", 2, 2,
       prefix + hexWordsLE({0, 0, 0, 8, 0, 0, 0}), "253 22"},
      {"a lock of inode 3 (the root directory), which is never locked", 2, 3,
       uid + hexWordsLE({3, 0, 0, 0x00000002u, 0, 0xFFFFFFFFu, 0, 0, 100, 250}), "253 22"},
      {"a lock request from a node that is not the manager", 2, 3,
       uid + hexWordsLE({0, 0, 0, 3, 0, 0xFFFFFFFFu, 0, 0, 100, 250}), "253 117"},
      {"a lock whose set count exceeds its records", 2, 3,
       uid + hexWordsLE({0, 0, 0, 1, 0, 5, 0, 0, 7}), "253 22"},
      {"a copy-on-write request to a node that is not the manager", 1, 5,
       prefix + hexWordsLE({7, 0, 0xFFFFFFFFu}), "253 231"},
      {"an inode address check at a node that is not the manager", 1, 6, prefix + hexWordsLE({7, 0, 0}),
       "253 231"},
      {"a lock-state query for a file system nobody has", 2, 4, std::string(16, '0') + hexWordsLE({0, 0, 0}),
       "253 19"},
  };
  // Node 3's host as node 3, each node's messages on one connection.
  std::map<int, std::vector<std::string>> byNode;
  for (const auto &c : cases)
    byNode[c.to].push_back(msg(3, c.type, static_cast<uint32_t>(&c - cases) + 501, c.body));
  // The peer's connection takes the place of node 3's daemon's, so that
  // the receiver soon takes that daemon for a failed one and no longer
  // hears node 3: both nodes are sent to at once.
  std::map<uint32_t, std::string> got, got1;
  std::string out1;
  std::thread toNode1([&] { got1 = send(3, 1, byNode[1], &out1); });
  got = send(3, 2, byNode[2], &allReplies);
  toNode1.join();
  allReplies += out1;
  got.insert(got1.begin(), got1.end());
  for (const auto &c : cases)
  {
    const uint32_t id = static_cast<uint32_t>(&c - cases) + 501;
    EXPECT_EQ(got[id].rfind(c.answer, 0), 0u) << c.what << ": " << got[id] << "\n" << allReplies;
  }
  EXPECT_TRUE(eventually([&] {
    return out(2).find("Metadata-file message llMsgIndBlockUpdate from 10.202.7.3 refused: its address updates do "
                       "not fit the message\n") != std::string::npos;
  })) << out(2);
  EXPECT_NE(out(2).find("Metadata-file message llMsgLockRangeOrSet from 10.202.7.3 refused: its file may not be "
                        "locked\n"),
            std::string::npos)
      << out(2);

  // Node 4's daemon is not up: node messaging hears nothing it sends (or
  // answers it with 248), and no handler runs.
  size_t before = out(2).size();
  std::map<uint32_t, std::string> fromDown =
      send(4, 2, {msg(4, 0, 601, cases[0].body), msg(4, 3, 602, cases[5].body)}, &allReplies);
  for (uint32_t id : {601u, 602u})
    EXPECT_TRUE(fromDown[id] == "" || fromDown[id] == "253 248") << id << ": " << fromDown[id] << "\n" << allReplies;
  EXPECT_EQ(out(2).find("Metadata-file message", before), std::string::npos) << out(2).substr(before);

  // The mount serves its file, no daemon stopped or asserted.
  EXPECT_EQ(run(2, "cat /brix/fs1/a").out, "hello\n") << err(2);
  EXPECT_EQ(run(2, "echo more > /brix/fs1/b && sync && cat /brix/fs1/b").out, "more\n") << err(2);
  EXPECT_EQ(out(2).find("unmounted by the system"), std::string::npos) << out(2);
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }
}

}  // namespace
