// DMAPI between daemons, end to end: three nodes, DMAPI enabled on nodes 2
// and 3 only.  The dump's header says which; node 1 answers the DMAPI
// messages as an unknown service (62); node 2 refuses records shorter than
// their type needs and flags their type does not know with 22, and every
// daemon runs on.  A raw peer speaks as node 3 from inside its namespace,
// one connection to each receiver.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

class DmServiceTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    namePrefix = "dms";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 3));
    for (int i : {2, 3})
      nodes[i - 1]->writeVar("etc/brix.cfg", nodes[i - 1]->readVar("etc/brix.cfg") + "dmapiEnable\n");
    for (int i = 1; i <= 3; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  }
  std::string dmapiDump(int i)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  }
  // A service-14 message of `type` with id `id` and data `body` (hex),
  // from node `from`.
  static std::string msg(int from, uint32_t type, uint32_t id, const std::string &body)
  {
    return rawHeader(from, 14, type, id, body.size() / 2) + body;
  }
};

const char kEnabled[] = "  DMAPI is enabled at this node (Shared.EnableDmapi==true)\n\n";
const char kDisabled[] = "  DMAPI is disabled at this node (Shared.EnableDmapi==false)\n\n";
const char kVersion[] = "  DMAPI version string at this node: Kova DMAPI 2.20 \n\n";

TEST_F(DmServiceTest, TheDumpHeaderSaysWhetherDmapiIsOn)
{
  const std::string on = dmapiDump(2);
  EXPECT_NE(on.find(std::string(kEnabled) + kVersion), std::string::npos) << on;
  EXPECT_NE(on.find("No sessions created at this node (10.202.7.2)"), std::string::npos) << on;
  EXPECT_NE(on.find("Session manager is 10.202.7.1 (other node)"), std::string::npos) << on;
  // Disabled: the two header lines and nothing of DMAPI after them.
  const std::string off = dmapiDump(1);
  const size_t at = off.find(std::string(kDisabled) + kVersion);
  ASSERT_NE(at, std::string::npos) << off;
  EXPECT_EQ(off.find("  ", at + strlen(kDisabled) + strlen(kVersion)), std::string::npos) << off;
  EXPECT_EQ(off.find("ession"), std::string::npos) << off;
}

TEST_F(DmServiceTest, BadRecordsAreRefusedAndADisabledNodeKnowsNoService)
{
  const struct
  {
    const char *what;
    int to;
    std::string body;
    uint32_t type;
    std::string answer;
  } cases[] = {
      // A create without the information string's NUL: 16 bytes of 17.
      {"session create cut short", 2, hexWordsLE({0x0ACA0702u, 0, 0, 0}), 0, "253 22"},
      {"destroy without its whole id", 2, hexWordsLE({1}), 1, "253 22"},
      {"sessions by an unknown flag", 2, hexWordsLE({2}), 10, "253 22"},
      {"sessions by flag 1 counting more entries than sent", 2, hexWordsLE({1, 3}) + std::string(96, '0'), 10,
       "253 22"},
      {"a response shorter than 32 bytes", 2, std::string(62, '0'), 9, "253 22"},
      {"a disposition table without its file system name", 2, std::string(768, '0'), 4, "253 22"},
      {"a post without its descriptor", 2, hexWordsLE({1, 2, 3}), 11, "253 22"},
      {"an event list setting without its list", 2, hexWordsLE({1, 0, 0}), 14, "253 22"},
      // Well formed, it passes the checks; its handler is not built yet.
      {"sessions by flag 0", 2, hexWordsLE({0}), 10, "253 64"},
      // DMAPI is off at node 1: service 14 is unknown there.
      {"a session create to a node without DMAPI", 1, hexWordsLE({0x0ACA0702u, 0, 0, 0}) + "00", 0, "253 62"},
      {"sessions by flag to a node without DMAPI", 1, hexWordsLE({0}), 10, "253 62"},
  };
  // One connection to each receiver carries all of its messages.  The
  // receiver answers on the connection a message came through only while
  // that connection is the sender's: when the sender's own daemon takes
  // its place again first, the answers are lost, and the refused messages
  // are sent again on a new connection.
  for (int to : {2, 1})
  {
    const int from = 3;
    std::vector<std::string> msgs;
    std::vector<uint32_t> ids;
    for (const auto &c : cases)
    {
      if (c.to != to)
        continue;
      ids.push_back(301 + static_cast<uint32_t>(&c - cases));
      msgs.push_back(msg(from, c.type, ids.back(), c.body));
    }
    std::string raws;
    std::map<uint32_t, std::string> got;
    eventually([&] {
      got = rawCalls(from, to, msgs, &raws);
      for (uint32_t id : ids)
        if (got[id].empty())
          return false;
      return true;
    });
    for (const auto &c : cases)
    {
      if (c.to == to)
      {
        EXPECT_EQ(got[301 + static_cast<uint32_t>(&c - cases)], c.answer) << c.what << "\n" << raws;
      }
    }
  }
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_EQ(kill(pids[i - 1], 0), 0) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("ssert"), std::string::npos) << err(i);
  }
}

}  // namespace
