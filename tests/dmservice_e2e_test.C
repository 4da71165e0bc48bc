// DMAPI between daemons, end to end: three nodes, DMAPI enabled on nodes 2
// and 3 only.  The dump's header says which; node 1 answers the DMAPI
// messages as an unknown service (62); node 2 refuses records shorter than
// their type needs and flags their type does not know with 22, and every
// daemon runs on.  A raw peer speaks as node 3 from inside its namespace,
// one connection to each receiver.
#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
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
  // A READ event's export image of type `type` (READ is 17) with `token`.
  static std::string readEvent(uint32_t type, std::vector<uint32_t> token)
  {
    std::vector<uint32_t> w = {type};
    w.insert(w.end(), token.begin(), token.end());  // token
    w.insert(w.end(), token.begin(), token.end());  // sequence
    w.insert(w.end(), {1, 0x12345678, 0x9ABCDEF0, 7, 0, 1, 0, 0, 0, 4096, 0});
    std::string hex;
    for (uint32_t v : w)
      hex += hexWordsLE({v});
    return hex;
  }
  static inline const std::vector<uint32_t> kToken = {0x0100007F, 0, 5, 0};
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
  // The calls of a node without DMAPI are refused, the superuser's too.
  auto dmtest = [&](int i, const std::string &args) {
    return nodes[i - 1]->exec("timeout 120 " + TestNode::bin("dmtest") + " " + args);
  };
  for (const char *args : {"config", "session create hsm-a", "path /var/brix"})
    EXPECT_TRUE(dmtest(1, args).contains(": error 1 Operation not permitted\n")) << args << "\n" << dmtest(1, args).out;
  EXPECT_TRUE(dmtest(2, "config").contains("dm_get_config 8: 16\n")) << dmtest(2, "config").out;
  // The file system layer's dump lists sessions only where DMAPI is on.
  auto dumpFs = [&](int i) {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump fs").out;
  };
  EXPECT_NE(dumpFs(2).find("  DMAPI: 0 DM sessions are registered for mount:\n"), std::string::npos) << dumpFs(2);
  const std::string fsOff = dumpFs(1);
  EXPECT_NE(fsOff.find("  stolenFlushVersion "), std::string::npos) << fsOff;
  EXPECT_EQ(fsOff.find("DMAPI:"), std::string::npos) << fsOff;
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
      {"a file system's event list setting without its list", 2, hexWordsLE({1, 0, 0}), 6, "253 22"},
      {"an event list asked of a node not the session manager", 2, hexWordsLE({0, 0xDEAD, 0xBEEF}), 14, "253 22"},
      {"a file system's event list asked of a node not knowing it", 2, hexWordsLE({0, 0xDEAD, 0xBEEF}), 6,
       "253 231"},
      // Posted events: the descriptor (session, type, repost) and a READ
      // event (type, token, sequence, node, handle, offset, length).
      {"a post of event type 0", 2, hexWordsLE({1, 0, 0, 0}) + readEvent(0, kToken), 11, "253 676"},
      {"a post saying READ of a WRITE event", 2, hexWordsLE({1, 0, 17, 0}) + readEvent(18, kToken), 11, "253 676"},
      {"a post without a token", 2, hexWordsLE({1, 0, 17, 0}) + readEvent(17, {0, 0, 0, 0}), 11, "253 675"},
      {"a post with the invalid token", 2, hexWordsLE({1, 0, 17, 0}) + readEvent(17, {0, 0, 1, 0}), 11,
       "253 675"},
      {"a READ post carrying data", 2, hexWordsLE({1, 0, 17, 0}) + readEvent(17, kToken) + "00000000", 11,
       "253 22"},
      {"a READ post cut short", 2, hexWordsLE({1, 0, 17, 0}) + readEvent(17, kToken).substr(8), 11, "253 22"},
      {"a post to a session not hosted there", 2, hexWordsLE({1, 0, 17, 0}) + readEvent(17, kToken), 11,
       "253 22"},
      // Responses: token, response, error code, status, padding.
      {"a response without a token", 2, hexWordsLE({0, 0, 0, 0, 1, 0, 0, 0}), 9, "253 22"},
      {"a response with the invalid token", 2, hexWordsLE({0, 0, 1, 0, 1, 0, 0, 0}), 9, "253 22"},
      {"a response of an unknown status", 2, hexWordsLE({0x0100007F, 0, 5, 0, 1, 0, 3, 0}), 9, "253 22"},
      {"a response no event waits for", 2, hexWordsLE({0x0100007F, 0, 5, 0, 1, 0, 0, 0}), 9, "255"},
      // Recovery requests: mode, session id, session node, file system id.
      {"a recovery request cut short", 2, hexWordsLE({5, 1, 0, 0x0207CA0Au, 0}), 16, "253 22"},
      {"a recovery request of an unknown mode", 2, hexWordsLE({12, 1, 0, 0x0207CA0Au, 0, 0}), 16, "253 22"},
      {"a recovery request no event waits for", 2, hexWordsLE({5, 1, 0, 0x0207CA0Au, 0, 0}), 16, "255"},
      // Well formed: flag 0 is answered (no session is registered for the
      // mount event); flag 1's session recovery only by the session
      // manager, and the giving up of a session only on its word.
      {"sessions by flag 0", 2, hexWordsLE({0}), 10, "255 0"},
      {"sessions by flag 1 to a node not the session manager", 2, hexWordsLE({1, 0}), 10, "253 22"},
      {"an abort of recovery cut short", 2, hexWordsLE({1}), 17, "253 22"},
      {"an abort of recovery from a node not the session manager", 2, hexWordsLE({1, 0}), 17, "253 22"},
      // Access rights: a fetch is session id, token and handle (48 bytes);
      // an update its kind and a 64-byte body, or a file system's list.
      {"a rights fetch cut short", 2, std::string(88, '0'), 21, "253 22"},
      {"a rights fetch of a session not hosted there", 2, std::string(96, '0'), 21, "253 22"},
      {"an update cut short", 2, hexWordsLE({0}) + std::string(120, '0'), 23, "253 22"},
      {"an update of an unknown kind", 2, hexWordsLE({6}) + std::string(128, '0'), 23, "253 22"},
      {"an update of a copy not kept", 2, hexWordsLE({1}) + std::string(128, '0'), 23, "253 22"},
      {"a file system's drop counting more than sent", 2, hexWordsLE({5, 0, 0, 2}) + std::string(64, '0'), 23,
       "253 22"},
      {"a file system's drop of no token", 2, hexWordsLE({5, 0, 0, 0}), 23, "255"},
      // Calls shipped to a metanode: the code, then the call's record
      // (session, token and handle, 48 bytes, then its own fields).
      {"a shipped attribute set whose value is cut short", 2,
       hexWordsLE({58}) + std::string(112, '0') + hexWordsLE({10, 0, 0, 1}), 22, "253 22"},
      {"a shipped region set of 33 regions", 2, hexWordsLE({62}) + std::string(96, '0') + hexWordsLE({33, 1}), 22,
       "253 7"},
      {"a shipped call of an unknown code", 2, hexWordsLE({61}) + std::string(112, '0'), 22, "253 22"},
      // Allocation information: offset 8 bytes, room, context.
      {"a shipped allocation call cut short", 2, hexWordsLE({9}) + std::string(112, '0'), 22, "253 22"},
      {"a shipped allocation call without an operation context", 2, hexWordsLE({9}) + std::string(128, '0'), 22,
       "253 22"},
      {"a shipped allocation call with room for no extent", 2,
       hexWordsLE({9}) + std::string(112, '0') + hexWordsLE({0, 6}), 22, "253 22"},
      {"a shipped allocation call of a handle naming no file", 2,
       hexWordsLE({9}) + std::string(112, '0') + hexWordsLE({4, 6}), 22, "253 9"},
      {"a shipped change without an operation context", 2, hexWordsLE({60}) + std::string(224, '0'), 22,
       "253 22"},
      {"a shipped change under a context no change runs under", 2,
       hexWordsLE({60}) + std::string(216, '0') + hexWordsLE({7}), 22, "253 22"},
      // Whether a file is open here: a file key (file system id, inode
      // number, snapshot and fileset ids), 24 bytes.
      {"an open-file check cut short", 2, hexWordsLE({1, 2, 3, 0, 0}), 24, "253 22"},
      {"an open-file check of a file system not here", 2, hexWordsLE({0xDEAD, 0xBEEF, 3, 0, 0, 0}), 24, "255 0"},
      {"an open-file check of an inode past 32 bits", 2, hexWordsLE({0xDEAD, 0xBEEF, 3, 1, 0, 0}), 24, "255 0"},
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

// Sessions across three nodes, DMAPI on at each: a session made on node 2
// gets its id from the session manager (node 1, the cluster manager), every
// node lists it, the manager's registry shows it, and its destroy removes
// it everywhere.
class DmSessionsTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    namePrefix = "dmx";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 3, std::string("dmapiEnable\n") + kFastLeases));
    for (int i = 1; i <= 3; i++)
      ASSERT_NO_FATAL_FAILURE(startDaemon(i));
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  }
  RunResult dmtest(int i, const std::string &args)
  {
    return nodes[i - 1]->exec("timeout 120 " + TestNode::bin("dmtest") + " " + args);
  }
  std::string dmapiDump(int i)
  {
    return nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump dmapi").out;
  }
  static std::string sidOf(const RunResult &r)
  {
    const size_t at = r.out.find("dm_create_session: 0x");
    return at == std::string::npos ? "" : r.out.substr(at + 19, r.out.find('\n', at) - at - 19);
  }
};

TEST_F(DmSessionsTest, ASessionMadeOnOneNodeIsListedOnEveryNodeUntilDestroyed)
{
  RunResult made = dmtest(2, "session create hsm-b");
  const std::string sid = sidOf(made);
  ASSERT_NE(sid, "") << made.out << err(2);
  // Two at once on one node: two different ids.
  std::string a, b;
  {
    RunResult both = nodes[2]->exec("sh -c '" + TestNode::bin("dmtest") + " session create c1 & " +
                                    TestNode::bin("dmtest") + " session create c2; wait'");
    const size_t first = both.out.find("dm_create_session: 0x");
    const size_t second = both.out.find("dm_create_session: 0x", first + 1);
    ASSERT_NE(second, std::string::npos) << both.out;
    a = both.out.substr(first + 19, both.out.find('\n', first) - first - 19);
    b = both.out.substr(second + 19, both.out.find('\n', second) - second - 19);
    EXPECT_NE(a, b);
  }
  // Every id carries the session manager's address in its low word,
  // whichever node asked.
  auto low = [](const std::string &s) { return strtoull(s.c_str(), nullptr, 16) & 0xFFFFFFFFull; };
  EXPECT_EQ(low(a), low(sid));
  EXPECT_EQ(low(b), low(sid));
  for (int i = 1; i <= 3; i++)
  {
    RunResult listed = dmtest(i, "session list 8");
    EXPECT_TRUE(listed.contains("dm_getall_sessions: 3")) << i << "\n" << listed.out;
    EXPECT_TRUE(listed.contains(sid)) << i << "\n" << listed.out;
  }
  // The manager's registry: owner node 2, not registered for mount events,
  // valid, not counting down.
  const std::string mgr = dmapiDump(1);
  EXPECT_NE(mgr.find("Sessions known at session manager (this node):"), std::string::npos) << mgr;
  const std::string hex = sid.substr(2);
  const std::string line =
      "     10.202.7.2      " + std::string(16 - hex.size(), '0') + hex + "           n  valid   inactive     hsm-b\n";
  EXPECT_NE(mgr.find(line), std::string::npos) << line << mgr;
  // Node 2's own registry holds it too.
  const std::string own = dmapiDump(2);
  EXPECT_NE(own.find("Sessions created at this node (10.202.7.2):"), std::string::npos) << own;
  EXPECT_NE(own.find("hsm-b"), std::string::npos) << own;

  // Only its own node destroys it.
  EXPECT_TRUE(dmtest(3, "session destroy " + sid).contains("dm_destroy_session: error 22 "));
  EXPECT_TRUE(dmtest(2, "session destroy " + sid).contains("dm_destroy_session: 0\n"));
  for (const std::string &s : {a, b})
    EXPECT_TRUE(dmtest(3, "session destroy " + s).contains("dm_destroy_session: 0\n")) << s;
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(dmtest(i, "session list 8").contains("dm_getall_sessions: 0")) << i;
  EXPECT_EQ(dmapiDump(1).find("Sessions known at session manager"), std::string::npos);
  EXPECT_NE(dmapiDump(2).find("No sessions created at this node"), std::string::npos);
}

// Every node's session list: a session made on node 2 is known at every
// node with its owner and the first 8 characters of its information, so
// node 3's dm_query_session answers for it; only the session manager
// changes the lists, and a destroy takes the session out of every one.
// A starting node's module lists a session the session manager does not
// know (lost in a takeover): the manager adopts it for the node, in status
// recover with its clean-up countdown running (25 ticks, not the inactive
// 26), and a second report of it adopts nothing.  A raw peer speaks as
// node 3 to the session manager, node 1.
TEST_F(DmSessionsTest, ASessionOnlyTheNodesModuleListsIsAdoptedWithItsCountdownRunning)
{
  // One dmList entry: id 0x123400020000beef, not registered, "hsmraw",
  // the inactive count, valid, the module's links.
  const std::string entry = hexWordsLE({0x0000BEEFu, 0x12340002u, 0, 0x726D7368u, 0x00007761u, 0, 26, 0, 0, 0, 0, 0});
  const std::string report = hexWordsLE({1, 1}) + entry;
  std::string raws;
  int attempts = 0;
  std::map<uint32_t, std::string> got;
  eventually([&] {
    attempts++;
    got = rawCalls(3, 1,
                   {rawHeader(3, 14, 10, 401, report.size() / 2) + report,
                    rawHeader(3, 14, 10, 402, report.size() / 2) + report},
                   &raws);
    return !got[401].empty() && !got[402].empty();
  });
  // The first answer counts one recovered session unless it was lost and
  // sent again; the second never adopts it again.
  if (attempts == 1)
  {
    EXPECT_EQ(got[401], "255 1") << raws;
  }
  EXPECT_EQ(got[402], "255 0") << raws;
  // The raw peer's connection takes node 3's place for a moment, which
  // the manager may take for node 3 going down or failing: then the
  // adopted session is down or failed, its countdown unchanged.
  const std::string mgr = dmapiDump(1);
  EXPECT_TRUE(
    std::regex_search(mgr, std::regex("10\\.202\\.7\\.3 +123400020000beef +n  (recover|down|failed) +25 +hsmraw\n")))
    << mgr;
  for (int i = 1; i <= 3; i++)
    EXPECT_EQ(kill(pids[i - 1], 0), 0) << i << "\n" << err(i);
}

// A peer of the other byte order: node 3's raw peer says it is big-endian
// and writes its records so, and the session manager (node 1) converts
// them: a create (owner, old id, flag, "hsm-be") makes a session of node
// 3; a recovery report (flag 1, one module entry registered for the mount
// event, whose Boolean word reads 0x01000000 here) adopts its session,
// registered, with its countdown running.  Unconverted, both would be
// refused (an owner not the sender, a flag 0x01000000).
TEST_F(DmSessionsTest, RecordsOfAPeerOfTheOtherByteOrderAreConverted)
{
  // Node 3 (index 2), its address word written big-endian.
  const std::string create = hexWords({2, 0, 0, 0}) + "68736D2D626500";
  const std::string entry = hexWords({0x12340003u, 0x0000BEEFu, 1}) + "68736D7261776265" +
                            hexWords({0, 26, 0, 0, 0, 0, 0});
  const std::string report = hexWords({1, 1}) + entry;
  ASSERT_EQ(entry.size(), 96u);
  // A shipped allocation call: code 9, a handle naming no file, offset 0,
  // room 4, context 6; read unconverted its code and context would be
  // refused (22), converted the handle is (9).
  const std::string shipped = hexWords({9}) + std::string(112, '0') + hexWords({4, 6});
  std::string raws;
  int attempts = 0;
  std::map<uint32_t, std::string> got;
  eventually([&] {
    attempts++;
    got = rawCalls(3, 1,
                   {rawHeaderBE(3, 14, 0, 601, create.size() / 2) + create,
                    rawHeaderBE(3, 14, 10, 602, report.size() / 2) + report,
                    rawHeaderBE(3, 14, 22, 603, shipped.size() / 2) + shipped},
                   &raws, true);
    return !got[601].empty() && !got[602].empty() && !got[603].empty();
  });
  EXPECT_EQ(got[603], "253 9") << raws;
  EXPECT_EQ(got[601].rfind("255 ", 0), 0u) << raws;
  if (attempts == 1)
  {
    EXPECT_EQ(got[602], "255 1") << raws;
  }
  const std::string mgr = dmapiDump(1);
  EXPECT_TRUE(std::regex_search(
    mgr, std::regex("10\\.202\\.7\\.3 +[0-9a-f]{16} +n  (valid|down|failed) +\\S+ +hsm-be\n")))
    << mgr;
  EXPECT_TRUE(
    std::regex_search(mgr, std::regex("10\\.202\\.7\\.3 +123400030000beef +y  (recover|down|failed) +25 +hsmrawbe\n")))
    << mgr;
  for (int i = 1; i <= 3; i++)
    EXPECT_EQ(kill(pids[i - 1], 0), 0) << i << "\n" << err(i);
}

TEST_F(DmSessionsTest, EveryNodeKnowsASessionsOwnerAndInformation)
{
  const std::string sid = sidOf(dmtest(2, "session create hsm-b"));
  ASSERT_NE(sid, "") << err(2);
  const std::string longSid = sidOf(dmtest(2, "session create hsm-b-archive"));
  ASSERT_NE(longSid, "") << err(2);
  auto upper = [](std::string h) {
    for (char &c : h)
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return h;
  };
  for (int i = 1; i <= 3; i++)
  {
    const std::string d = dmapiDump(i);
    EXPECT_NE(d.find("  Sessions known at this node:\n    Sessions registered for mount: 0\n"
                     "    Sessions not registered for mount: 2\n"),
              std::string::npos)
      << i << "\n" << d;
    for (const auto &[id, info] : {std::pair{sid, "hsm-b"}, std::pair{longSid, "hsm-b-ar"}})
    {
      const std::string entry = "      sessid:" + upper(id.substr(2)) + ":\n          Node:10.202.7.2, partial_info:" +
                                info + ", CleanupTicks:inactive\n";
      EXPECT_NE(d.find(entry), std::string::npos) << i << "\n" << entry << d;
    }
  }
  // Node 3 holds no session of its own: the list answers, with what it
  // keeps of the information.
  RunResult q = dmtest(3, "session query " + sid + " 64");
  EXPECT_TRUE(q.contains("dm_query_session: hsm-b\n")) << q.out << err(3);
  q = dmtest(3, "session query " + longSid + " 64");
  EXPECT_TRUE(q.contains("dm_query_session: hsm-b-ar\n")) << q.out << err(3);
  q = dmtest(2, "session query " + longSid + " 64");
  EXPECT_TRUE(q.contains("dm_query_session: hsm-b-archive\n")) << q.out << err(2);

  // A list change from a node that is not the session manager is refused
  // and changes nothing: node 3 announcing a session of its own to node 2.
  {
    std::string raws;
    std::map<uint32_t, std::string> got;
    const std::string entry = hexWordsLE({0x1234, 0x5678, 2, 0x6B6F6F62, 0, 0, 26, 0, 0, 0});
    const std::string body = hexWordsLE({0, 1}) + entry + hexWordsLE({0});
    eventually([&] {
      got = rawCalls(3, 2, {rawHeader(3, 14, 18, 502, body.size() / 2) + body}, &raws);
      return !got[502].empty();
    });
    EXPECT_EQ(got[502], "253 22") << raws;
    EXPECT_EQ(dmapiDump(2).find("partial_info:book"), std::string::npos);
  }

  EXPECT_TRUE(dmtest(2, "session destroy " + sid).contains("dm_destroy_session: 0\n"));
  EXPECT_TRUE(dmtest(3, "session query " + sid + " 64").contains("dm_query_session: error 22 "));
  for (int i = 1; i <= 3; i++)
  {
    const std::string d = dmapiDump(i);
    EXPECT_NE(d.find("    Sessions not registered for mount: 1\n"), std::string::npos) << i << "\n" << d;
    EXPECT_EQ(d.find("partial_info:hsm-b,"), std::string::npos) << i << "\n" << d;
  }
  EXPECT_TRUE(dmtest(2, "session destroy " + longSid).contains("dm_destroy_session: 0\n"));
  for (int i = 1; i <= 3; i++)
    EXPECT_NE(dmapiDump(i).find("  No sessions known at this node\n"), std::string::npos) << i;
}

// The mount registration on the global handle: the session manager keeps
// it and every node's list moves the session into its registered part;
// giving it up moves it back.
TEST_F(DmSessionsTest, TakingTheMountEventRegistersTheSessionAtEveryNode)
{
  const std::string sid = sidOf(dmtest(2, "session create hsm-b"));
  ASSERT_NE(sid, "") << err(2);
  const std::string other = sidOf(dmtest(3, "session create hsm-c"));
  ASSERT_NE(other, "") << err(3);
  std::string hex = sid.substr(2);
  for (char &c : hex)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::string registered = "    Sessions registered for mount: 1\n      sessid: " + hex +
                                 "\n          Node:10.202.7.2, partial_info:hsm-b, CleanupTicks:inactive\n"
                                 "    Sessions not registered for mount: 1\n";
  RunResult r = dmtest(2, "mountdisp " + sid + " 0x2");
  EXPECT_TRUE(r.contains("dm_set_disp global: 0\n")) << r.out << err(2);
  // The file system layer's dump lists the node's sessions the same way.
  const std::string fsRegistered = "  DMAPI: 1 DM sessions are registered for mount:\n     sessid:" + hex +
                                   ":\n          Node:10.202.7.2, partial_info:hsm-b, CleanupTicks:inactive\n"
                                   "  DMAPI: 1 DM sessions are not registered for mount:\n     sessid:";
  for (int i = 1; i <= 3; i++)
  {
    const std::string d = dmapiDump(i);
    EXPECT_NE(d.find(registered), std::string::npos) << i << "\n" << d;
    const std::string fs = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump fs").out;
    EXPECT_NE(fs.find(fsRegistered), std::string::npos) << i << "\n" << fs;
  }
  const std::string id = std::string(16 - sid.substr(2).size(), '0') + sid.substr(2);
  std::string mgr = dmapiDump(1);
  EXPECT_NE(mgr.find(id + "           y  valid   inactive     hsm-b\n"), std::string::npos) << mgr;
  // Only the owner's node sets it.
  EXPECT_TRUE(dmtest(3, "mountdisp " + sid + " 0x2").contains("dm_set_disp global: error 22 "));

  r = dmtest(2, "mountdisp " + sid + " 0");
  EXPECT_TRUE(r.contains("dm_set_disp global: 0\n")) << r.out << err(2);
  for (int i = 1; i <= 3; i++)
  {
    const std::string d = dmapiDump(i);
    EXPECT_NE(d.find("    Sessions registered for mount: 0\n    Sessions not registered for mount: 2\n"),
              std::string::npos)
      << i << "\n" << d;
  }
  mgr = dmapiDump(1);
  EXPECT_NE(mgr.find(id + "           n  valid   inactive     hsm-b\n"), std::string::npos) << mgr;
  EXPECT_TRUE(dmtest(2, "session destroy " + sid).contains("dm_destroy_session: 0\n"));
  EXPECT_TRUE(dmtest(3, "session destroy " + other).contains("dm_destroy_session: 0\n"));
}

// A node asks the session manager for sessions of its own only: node 3
// naming node 2 as the owner is refused and nothing is kept.
TEST_F(DmSessionsTest, ASessionForAnotherNodeIsRefused)
{
  std::string raws;
  std::map<uint32_t, std::string> got;
  // Node addresses count from 0: node 2 is 1.
  const std::string body = hexWordsLE({1, 0, 0, 0}) + "7800";  // owner node 2, info "x"
  eventually([&] {
    got = rawCalls(3, 1, {rawHeader(3, 14, 0, 501, body.size() / 2) + body}, &raws);
    return !got[501].empty();
  });
  EXPECT_EQ(got[501], "253 22") << raws;
  EXPECT_TRUE(dmtest(2, "session list 8").contains("dm_getall_sessions: 0"));
  EXPECT_EQ(dmapiDump(1).find("Sessions known at session manager"), std::string::npos);
}

// The owner's daemon killed: the session manager keeps its session, now
// failed (or down) with its clean-up countdown started, every node still
// lists it, and another node assumes it under its old id.
TEST_F(DmSessionsTest, TheSessionsOfAFailedNodeStayWithTheirCountdownStarted)
{
  const std::string sid = sidOf(dmtest(2, "session create hsm-b"));
  ASSERT_NE(sid, "") << err(2);
  const std::string hex = sid.substr(2);
  const std::string id = std::string(16 - hex.size(), '0') + hex;
  ASSERT_NE(dmapiDump(1).find(id + "           n  valid   inactive     hsm-b"), std::string::npos) << dmapiDump(1);
  ASSERT_TRUE(nodes[1]->signalProcess(pids[1], SIGKILL));
  std::string d;
  EXPECT_TRUE(eventually([&] {
    d = dmapiDump(1);
    return std::regex_search(d, std::regex(id + "           n  (failed|down)  +25 +hsm-b"));
  })) << d;
  RunResult listed = dmtest(3, "session list 8");
  EXPECT_TRUE(listed.contains("dm_getall_sessions: 1")) << listed.out;
  EXPECT_TRUE(listed.contains(sid)) << listed.out;

  // Node 3 assumes it under its old id with a new information string: it
  // is valid again, owned by node 3, its countdown stopped; node 1 then
  // cannot take it from node 3.
  RunResult assumed = dmtest(3, "session assume " + sid + " hsm-c");
  EXPECT_EQ(sidOf(assumed), sid) << assumed.out << err(3);
  d = dmapiDump(1);
  EXPECT_NE(d.find("     10.202.7.3      " + id + "           n  valid   inactive     hsm-c\n"), std::string::npos) << d;
  EXPECT_TRUE(dmtest(1, "session assume " + sid + " x").contains("dm_create_session: error 22 "));
  EXPECT_NE(dmapiDump(3).find("hsm-c"), std::string::npos);
  // Every running node's list names the new owner and information.
  for (int i : {1, 3})
  {
    d = dmapiDump(i);
    EXPECT_NE(d.find("          Node:10.202.7.3, partial_info:hsm-c, CleanupTicks:inactive\n"), std::string::npos)
      << i << "\n" << d;
  }
  EXPECT_TRUE(dmtest(3, "session destroy " + sid).contains("dm_destroy_session: 0\n"));
}

// The cluster manager's daemon killed: the next cluster manager rebuilds
// the registry from the nodes' takeover answers, and the session is still
// listed everywhere, owned by node 2.
TEST_F(DmSessionsTest, ANewClusterManagerRebuildsTheSessionRegistry)
{
  const std::string sid = sidOf(dmtest(2, "session create hsm-b"));
  ASSERT_NE(sid, "") << err(2);
  const std::string hex = sid.substr(2);
  const std::string line =
      "     10.202.7.2      " + std::string(16 - hex.size(), '0') + hex + "           n  valid   inactive     hsm-b\n";
  ASSERT_TRUE(nodes[0]->signalProcess(pids[0], SIGKILL));
  int mgr = 0;
  std::string d;
  EXPECT_TRUE(eventually([&] {
    for (int i : {2, 3})
    {
      d = dmapiDump(i);
      if (d.find("Session manager is 10.202.7." + std::to_string(i) + " (this node)") != std::string::npos)
      {
        mgr = i;
        return true;
      }
    }
    return false;
  })) << d;
  ASSERT_NE(mgr, 0);
  EXPECT_TRUE(eventually([&] { return (d = dmapiDump(mgr)).find(line) != std::string::npos; })) << line << d;
  for (int i : {2, 3})
  {
    RunResult listed = dmtest(i, "session list 8");
    EXPECT_TRUE(listed.contains("dm_getall_sessions: 1")) << i << "\n" << listed.out;
    EXPECT_TRUE(listed.contains(sid)) << i << "\n" << listed.out;
  }
  // Every node's list still holds it; node 3 answers for it from there.
  for (int i : {2, 3})
  {
    d = dmapiDump(i);
    EXPECT_NE(d.find("          Node:10.202.7.2, partial_info:hsm-b, CleanupTicks:inactive\n"), std::string::npos)
      << i << "\n" << d;
  }
  EXPECT_TRUE(dmtest(3, "session query " + sid + " 64").contains("dm_query_session: hsm-b\n"));
  // Its owner destroys it through the new manager, which takes it out of
  // every list.
  EXPECT_TRUE(dmtest(2, "session destroy " + sid).contains("dm_destroy_session: 0\n"));
  EXPECT_TRUE(dmtest(3, "session list 8").contains("dm_getall_sessions: 0"));
  for (int i : {2, 3})
    EXPECT_NE(dmapiDump(i).find("  No sessions known at this node\n"), std::string::npos) << i;
}

}  // namespace
