// Hostile peers on the cluster network, end to end: a host on the nodes'
// bridge that is not in the node list, and processes in a member's
// namespace that are not its daemon, send crafted connect messages and
// messages.  Whatever they send, no daemon stops, no node is expelled or
// impersonated, and what they make a daemon hold stays bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/NsdClusterTest.h"

namespace {

// Words as this (little-endian) machine lays them out, as rawpeer takes
// them.
std::string le(std::initializer_list<uint32_t> words)
{
  return hexWordsLE(words);
}

uint32_t ip(int i)
{
  return 0x0ACA0700u | uint32_t(i);
}

// A connect message of a daemon of the nodes' cluster (id 4660) with its
// attributes attachment; `firstSize` other than 72 announces a first part
// of that size, of which only its head (an unknown type, last) is sent.
std::string hello(uint32_t sender, uint32_t receiver, int version = 902, uint32_t firstSize = 72)
{
  std::string fixed = hexWords({0xF3689038u, sender, receiver, uint32_t(version), 901, firstSize, 0});
  if (firstSize != 72)
    return fixed + hexWords({99, 0});
  return fixed + hexWords({2, 0, 0, 0, 0x02000020u, 0, 0, 4660, 0, 0, 54321, 0, 0, 0, 0, 0, 0, 0});
}

class HostilePeerTest : public NsdClusterTest
{
 protected:
  // A host on the nodes' bridge that the node list does not name.
  void makeOutsider()
  {
    outsider = std::make_unique<TestNode>("mbx");
    ASSERT_TRUE(outsider->start("--net " + sw + " --addr 10.202.7.9/24"));
  }
  RunResult fromOutsider(int to, const std::string &args)
  {
    return outsider->exec("timeout 90 " + TestNode::bin("rawpeer") + " " + addr(to) + " 1191 " + args);
  }
  // The raw peer run inside node `from` (whose daemon may run).
  RunResult fromNode(int from, int to, const std::string &args)
  {
    return nodes[from - 1]->exec("timeout 90 " + TestNode::bin("rawpeer") + " " + addr(to) + " 1191 " + args);
  }
  // Whether node i's administration script was run for `what`.
  bool ran(int i, const std::string &what)
  {
    return eventually([&] { return nodes[i - 1]->exec("test -e /var/brix/ran." + what + " && echo yes").contains("yes"); });
  }
  std::string linkDump(int i) { return debug(i, "dump", "tcp-write:"); }
  // The rows of node i's connection table.
  std::string connRows(int i)
  {
    std::string d = linkDump(i);
    size_t from = d.find("Connections between QX nodes:");
    size_t to = d.find("Message receiver state:", from);
    return from == std::string::npos ? "" : d.substr(from, to - from);
  }
  long rssKb(int i)
  {
    std::ifstream f("/proc/" + std::to_string(pids[i - 1]) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("VmRSS:", 0) == 0)
        return atol(line.c_str() + 6);
    return -1;
  }
  // The group in a cfgmgr dump: its leader and its id.
  static std::string group(const std::string &d)
  {
    size_t l = d.find("Groupleader ");
    size_t g = d.find("gid ");
    if (l == std::string::npos || g == std::string::npos)
      return "";
    return d.substr(l, d.find(')', l) + 1 - l) + " " + d.substr(g, 21);
  }

  std::unique_ptr<TestNode> outsider;
};

// ---- Messages of a member that the NSD server and a token holder refuse

// A message of `service` and `type` with id `id` and `data`, from node 3
// (the receiver puts in the connection's node); `replyBuf` sets the flag
// of a sender whose reply record has a buffer.
std::string message(uint32_t service, uint32_t type, uint32_t id, const std::string &data, bool replyBuf = false)
{
  return le({0xF3689038u, service | 1u << 16, 3, id, type << 8 | (replyBuf ? 1u << 16 : 0u),
             static_cast<uint32_t>(data.size() / 2), 0, 0}) + data;
}

// A whole-object revoke of the test file system's inode token of file 7
// asking for `mode`, from node 3 (node number 2 in the cluster) and naming
// a grant of node 1 (number 0).
std::string inodeRevoke(uint32_t id, uint16_t mode)
{
  const uint32_t fs0 = 0x0100007Fu, fs1 = 0x454C4946u;
  return message(13, 1, id,
                 le({fs0, fs1, fs0, fs1, 7, 0, 7u << 8, 2, mode | 2u << 16, 0, 0, 0, 1, 0}) +
                     le({0u | 0x3Fu << 16, 0, 5, 0}));
}

// nsd1 served by node 1; the test file system's token server is node 3,
// and node 1 holds file 7's inode token xw with a local xw lock.  Each
// message below (NSD requests, revokes and malformed messages of the
// online check's service and of the parallel check's), sent from node 3's
// host as node 3, is answered with 22; afterwards every daemon runs, the
// group and its leader are the same, no node was expelled, node 1 still
// serves nsd1 to node 2, and its token and lock are as they were.
TEST_F(HostilePeerTest, BadNsdAndRevokeMessagesOfAMemberAreAnsweredWithErrors)
{
  makeCluster();
  startAll();
  // The daemon's test commands set the tokens up; a daemon built without
  // them (the optimised tree) says so at once.
  for (int i = 1; i <= 3; i++)
  {
    size_t at = out(i).size();
    RunResult r = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("msgtool") + " debug test tmfiles " + addr(3));
    ASSERT_TRUE(eventually([&] {
      return out(i).find("tmfiles: ", at) != std::string::npos ||
             out(i).find("Unrecognized command", at) != std::string::npos;
    })) << i << "\n" << r.out;
    if (out(i).find("Unrecognized command", at) != std::string::npos)
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_NE(out(i).find("tmfiles: ready", at), std::string::npos) << i << "\n" << out(i).substr(at);
  }
  auto tokenLine = [&] {
    std::string o = debug(1, "test tmshow 7", "tmshow: ino 7");
    size_t at = o.find("tmshow: ino 7");
    return at == std::string::npos ? o : o.substr(at, o.find('\n', at) - at);
  };
  debug(1, "test tmlock 7 xw", "tmlock: ino 7");
  ASSERT_TRUE(eventually([&] { return tokenLine().find("token xw eff xw") != std::string::npos; })) << tokenLine();
  ASSERT_TRUE(eventually([&] { return tokenLine().find("locks xw:locked") != std::string::npos; })) << tokenLine();
  const std::string held = tokenLine();
  ASSERT_NE(nsd(2, "write nsd1 8 1 0x11", "nsd write rc=").find("nsd write rc=0\n"), std::string::npos);
  ASSERT_TRUE(serves(1, "active"));
  const std::string leader = group(dumpCfg(1));
  ASSERT_NE(leader, "");

  const std::string nsd1 = "0A0B0C0D11223344";
  // A file system id for the online check's messages (service 6).
  const std::string fs1Id = "0A0B0C0D01020304";
  // The error reply (type 253) and the revoke answer (a reply record of
  // code 22) as the peer prints them after the message id.
  const std::string errorReply = "00FD0000040000000000000000000000" "16000000";
  const std::string refusedRevoke = "00FF00000C0000000000000000000000" "16000000";
  const struct
  {
    const char *what;
    std::string msg;
    const std::string &answer;
  } cases[] = {
      {"NSD read of buffer type 21", message(16, 0, 201, nsd1 + le({8, 0, 512, 1, 21, 0xFFFFFFFFu, 0, 0}), true),
       errorReply},
      {"NSD stop-server from a node that is not a server of the NSD", message(16, 5, 202, nsd1), errorReply},
      {"revoke of the locked inode token for nl", inodeRevoke(203, 0), refusedRevoke},
      {"revoke of the locked inode token for an SMB mode", inodeRevoke(204, 0x40), refusedRevoke},
      {"online check start shorter than its header", message(6, 2, 205, fs1Id), errorReply},
      {"online check reports, one more counted than sent", message(6, 6, 206, fs1Id + le({2, 0, 1, 2, 3, 4})),
       errorReply},
      {"query of an inode being created without the inode", message(6, 8, 207, fs1Id), errorReply},
      {"check start whose name has no end", message(3, 0, 208, "66733131"), errorReply},
      {"check step request cut short", message(3, 1, 209, fs1Id + le({2, 0})), errorReply},
      {"check results whose statistics lie past the message",
       message(3, 2, 210, fs1Id + le({4, 2, 0, 0, 0, 0, 0, 0, 0, 112, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
       errorReply},
      {"check stop cut short", message(3, 3, 211, "0A0B0C"), errorReply},
      {"online check start of two parts", message(6, 2, 212, fs1Id + le({2, 2, 9, 3, 0, 10, 12, 3, 0})),
       errorReply},
      {"online check start whose regions another node checks",
       message(6, 2, 213, fs1Id + le({1, 2, 9, 0x7FFFFFF0u, 0})), errorReply},
      {"online check report of no subblocks", message(6, 6, 214, fs1Id + le({1, 0, 64, 0, 0, 0})), errorReply},
  };
  // One connection carries them all: the receiver answers on the
  // connection a message came through only while it is the node's.
  std::string msgs;
  for (const auto &c : cases)
    msgs += " " + c.msg;
  RunResult r = fromNode(3, 1, "@5 " + hello(ip(3), ip(1)) + " +" + msgs);
  const std::string got = gotWords(r.out);
  for (const auto &c : cases)
  {
    const uint32_t id = static_cast<uint32_t>(&c - cases) + 201;
    EXPECT_NE(got.find(le({id}) + c.answer), std::string::npos) << c.what << "\n" << r.out;
  }
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(alive(i)) << i << "\n" << err(i);
  EXPECT_TRUE(serves(1, "active"));
  std::string rd = nsd(2, "read nsd1 8 1", "nsd read rc=");
  EXPECT_NE(rd.find("nsd read rc=0 first=0x11 same=1\n"), std::string::npos) << rd;
  EXPECT_EQ(tokenLine(), held);
  // The peer's connect announced a newer daemon of node 3, so node 1
  // took node 3's running daemon for a failed one, which joins again (a
  // member's address is its only identity on the wire for now).
  for (int i = 1; i <= 3; i++)
  {
    std::string d;
    EXPECT_TRUE(eventually([&] { return count(d = dumpCfg(i), " J     up ") == 3; })) << d;
    EXPECT_EQ(group(d), leader) << i;
    EXPECT_EQ(out(i).find("xpel"), std::string::npos) << out(i);
    EXPECT_EQ(count(err(i), "Assert"), 0) << err(i);
  }
  EXPECT_NE(out(1).find("NSD nsd1: 10.202.7.3 asked to make 10.202.7.3 its active server and was refused"),
            std::string::npos)
      << out(1);
}

// A host outside the node list announces member 2's address to the leader:
// refused as not in the node list, with a console line naming both
// addresses; the group, its leader and every daemon stay as they were.
TEST_F(HostilePeerTest, NonMemberAnnouncingAMemberIsRefused)
{
  makeNodes(3, 3);
  makeOutsider();
  for (int i = 1; i <= 3; i++)
    startDaemon(i);
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  std::string before = group(dumpCfg(1));
  ASSERT_NE(before, "");

  RunResult r = fromOutsider(1, hello(ip(2), ip(1)) + " +");
  EXPECT_TRUE(r.contains("got F3689038 00000005 00000386")) << r.out;
  EXPECT_TRUE(r.contains("closed\n")) << r.out;
  EXPECT_TRUE(eventually([&] {
    return out(1).find("Connection from 10.202.7.9 refused because it announced 10.202.7.2 m2, which is not an "
                       "address of that node\n") != std::string::npos;
  })) << out(1);
  EXPECT_TRUE(eventually([&] { return out(1).find("Kill accepted connection from 10.202.7.9, err 120\n") != std::string::npos; }))
      << out(1);
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i;
    std::string d = dumpCfg(i);
    EXPECT_EQ(group(d), before) << i;
    EXPECT_EQ(count(d, " J     up "), 3) << d;
    EXPECT_EQ(out(i).find("Close connection to"), std::string::npos) << out(i);
  }
}

// A process in node 1's namespace announces node 1's own address to node
// 1: refused before it reaches the connection table, so the table never
// has an entry for the node itself that could break and have it expel
// itself.  Nor does a connect message from a member's own host that
// carries no attributes change anything.
TEST_F(HostilePeerTest, ConnectAnnouncingTheReceiverItselfIsRefused)
{
  makeNodes(3, 2);
  startDaemon(1);
  startDaemon(2);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  RunResult r = fromNode(1, 1, hello(ip(1), ip(1)) + " +");
  EXPECT_TRUE(r.contains("got F3689038 00000005 00000386")) << r.out;
  EXPECT_TRUE(r.contains("closed\n")) << r.out;
  EXPECT_TRUE(eventually([&] {
    return out(1).find("Connection from 10.202.7.1 refused because it announced this node's own address 10.202.7.1 m1\n") !=
           std::string::npos;
  })) << out(1);
  // Node 1's table holds node 2's connection only.
  std::string rows = connRows(1);
  EXPECT_NE(rows.find(" 10.202.7.2 "), std::string::npos) << rows;
  EXPECT_EQ(rows.find(" 10.202.7.1 "), std::string::npos) << rows;
  EXPECT_EQ(rows.find("broken"), std::string::npos) << rows;
  EXPECT_TRUE(alive(1));
  EXPECT_EQ(out(1).find("expel"), std::string::npos) << out(1);
}

// Reply-type messages (types 255 and 253) for services 20 and 65535 from a
// member's host: dropped and counted in the messaging dump; every daemon
// goes on.
TEST_F(HostilePeerTest, ReplyForAnUnknownServiceIsDroppedAndCounted)
{
  makeNodes(3, 3);
  for (int i = 1; i <= 3; i++)
    startDaemon(i);
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  // Node 3's host: a connection announcing node 3 (a newer incarnation of
  // its daemon, as far as node 1 can tell), then the two messages.
  std::string reply20 = le({0xF3689038u, 20u | 1u << 16, 3, 77, 255u << 8, 4, 0, 0}) + le({0});
  std::string error65535 = le({0xF3689038u, 0xFFFFu | 1u << 16, 3, 78, 253u << 8, 4, 0, 0}) + le({5});
  RunResult r = fromNode(3, 1, "@3 " + hello(ip(3), ip(1)) + " + " + reply20 + " " + error65535);
  EXPECT_TRUE(r.contains("got F3689038 00000000 00000386")) << r.out;
  EXPECT_TRUE(eventually([&] {
    return alive(1) && linkDump(1).find(" unwaited, 2 of an unknown service\n") != std::string::npos;
  })) << out(1) << err(1);
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
}

// 32 connections from a host outside the node list, each sending a
// 36-byte connect message that announces a 16 MiB first part: the daemon
// holds what they sent, not what they announced.
TEST_F(HostilePeerTest, ConnectMessagesHoldWhatWasSent)
{
  makeNodes(2, 1);
  makeOutsider();
  startDaemon(1);
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  long before = rssKb(1);
  ASSERT_GT(before, 0);
  std::string big = hello(ip(2), ip(1), 902, 0x1000000u);
  // The peer holds its connections until nothing happens for 25 seconds.
  RunResult held;
  std::thread peer([&] { held = fromOutsider(1, "@25 *32 " + big); });
  bool seen = eventually([&] { return count(linkDump(1), "reading attachment: expecting") >= 32; });
  long after = rssKb(1);
  std::string d = linkDump(1);
  peer.join();
  ASSERT_TRUE(seen) << d << held.out;
  EXPECT_TRUE(held.contains("sent 32\n")) << held.out;
  EXPECT_LT(after - before, 32 * 1024) << before << " kB before, " << after << " kB after";
  size_t at = d.find("Connect messages being read hold ");
  ASSERT_NE(at, std::string::npos) << d;
  EXPECT_LT(atol(d.c_str() + at + 33), 64 * 1024) << d.substr(at, 80);

  EXPECT_TRUE(alive(1));
}

// The administration script never runs on a receiver thread for a peer:
// with one receiver thread and a script that hangs, a version refusal and
// a sender outside the node list are answered, and the next connection is
// still served; a node-list re-read that fails is reported, not fatal.
TEST_F(HostilePeerTest, ReceiversNeverWaitForTheAdministrationScript)
{
  makeNodes(3, 2, "maxreceiverthreads 1\n");
  makeOutsider();
  for (int i = 1; i <= 2; i++)
  {
    // "run" (the version names) hangs; the node list hangs or fails once
    // the test says so.
    nodes[i - 1]->writeVar("program.tmp",
                           "#!/bin/sh\n"
                           "if [ \"$1\" = run ]; then touch /var/brix/ran.names; exec sleep 600; fi\n"
                           "if [ \"$1\" = getNodeList ]; then\n"
                           "  [ -e /var/brix/list.hang ] && { touch /var/brix/ran.list; exec sleep 600; }\n"
                           "  [ -e /var/brix/list.fail ] && exit 1\n"
                           "  cat /var/brix/nodelist\n"
                           "fi\n",
                           true);
    nodes[i - 1]->exec("mv /var/brix/program.tmp /opt/brix/bin/bxcommon");
    startDaemon(i);
  }
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  const std::string badMagic = hexWords({0xDEADBEEF, ip(9), ip(1), 902, 901, 0, 0});

  // Version 900 (announcing a listed node, so that the node list is not
  // read yet): refused with 3, the names are numbers for now.
  RunResult r = fromOutsider(1, hello(ip(2), ip(1), 900) + " +");
  EXPECT_TRUE(r.contains("got F3689038 00000003 00000386")) << r.out;
  EXPECT_TRUE(eventually([&] { return out(1).find("Node 10.202.7.2 m2 is at version [900]. [900]\n") != std::string::npos; }))
      << out(1);
  EXPECT_TRUE(ran(1, "names"));
  r = fromOutsider(1, badMagic + " +");
  EXPECT_TRUE(r.contains("got F3689038 00000001 00000386")) << r.out;

  // A sender the node list does not have, while the list hangs.
  nodes[0]->writeVar("list.hang", "");
  r = fromOutsider(1, hello(ip(8), ip(1)) + " +");
  EXPECT_TRUE(r.contains("got F3689038 00000005 00000386")) << r.out;
  EXPECT_TRUE(ran(1, "list"));
  r = fromOutsider(1, badMagic + " +");
  EXPECT_TRUE(r.contains("got F3689038 00000001 00000386")) << r.out;

  // The list fails on node 2: reported, the daemon goes on.
  nodes[1]->writeVar("list.fail", "");
  r = fromOutsider(2, hello(ip(8), ip(2)) + " +");
  EXPECT_TRUE(r.contains("got F3689038 00000005 00000386")) << r.out;
  EXPECT_TRUE(eventually([&] {
    return err(2).find("Reading the node list again for a connection from an unknown address failed, err ") !=
           std::string::npos;
  })) << err(2);
  EXPECT_TRUE(alive(1));
  EXPECT_TRUE(alive(2)) << err(2);
  EXPECT_NE(debug(2, "test clusternodeinfo", "clusternodeinfo rc").find("Quorum achieved"), std::string::npos);
}

// ---- Requests a member's host sends as that member, and what a member's
// daemon asks of a token server: none stops a daemon, moves the group's
// leadership or expels a node, and what they make a daemon hold is bounded.

// Bytes as rawpeer takes them.
std::string hexText(const std::string &bytes)
{
  static const char digits[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : bytes)
  {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

class HostileMemberTest : public HostilePeerTest
{
 protected:
  void startThree(const std::string &extraCfg = "")
  {
    makeNodes(3, 3, extraCfg);
    for (int i = 1; i <= 3; i++)
      startDaemon(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
    ASSERT_TRUE(eventually([&] { return count(dumpCfg(1), " J     up ") == 3; })) << dumpCfg(1);
    leader = group(dumpCfg(1));
    ASSERT_NE(leader, "");
  }
  // The group id words of a cfgmgr dump ("gid XXXXXXXX:XXXXXXXX").
  static std::pair<uint32_t, uint32_t> gid(const std::string &d)
  {
    size_t g = d.find("gid ");
    if (g == std::string::npos)
      return {0, 0};
    return {uint32_t(strtoul(d.c_str() + g + 4, nullptr, 16)), uint32_t(strtoul(d.c_str() + g + 13, nullptr, 16))};
  }
  // Every daemon runs, the group and its leader are the same on all of
  // them, no node was expelled on a member's word and no daemon's error
  // output names an assertion.  (A connection that announces a member
  // takes that member's place at the receiver, which drops the member's
  // own: the leader then loses the member with it, and the member joins
  // again.  So all three are members again in the end.)  With `requester`,
  // the node whose host sent an expel request may have been expelled on
  // it, as the decision table has the requester go when it is the weaker
  // of the two: its own word about itself.
  void clusterUnchanged(int requester = 0)
  {
    for (int i = 1; i <= 3; i++)
    {
      EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
      std::string d;
      EXPECT_TRUE(eventually([&] {
        d = dumpCfg(i);
        return group(d) == leader && count(d, " J     up ") == 3;
      })) << i << "\n" << d;
      std::string o = out(i);
      if (requester != 0)
        o = std::regex_replace(o, std::regex("Expelling: " + addr(requester) + " "), "");
      EXPECT_EQ(o.find("Expelling:"), std::string::npos) << o;
      if (i != requester) {
        EXPECT_EQ(o.find("will be expelled"), std::string::npos) << o;
      }
      EXPECT_EQ(err(i).find("Assert"), std::string::npos) << err(i);
    }
  }
  std::string leader;
};

// Remote assertions from node 3's host, as node 3, to node 2 and to the
// leader: refused with an error reply (253, code 1), the report named on
// the receiver's console; no daemon stops.
TEST_F(HostileMemberTest, ForgedRemoteAssertionIsRefused)
{
  startThree();
  std::string words = std::string("remote/file.C") + '\0' + "x == y" + '\0';
  std::string msg = le({0xF3689038u, 1u | 1u << 16, 2, 91, 19u << 8, uint32_t(16 + words.size()), 0, 0}) +
                    le({0, 3, 4, 1234}) + hexText(words);
  for (int to : {2, 1})
  {
    SCOPED_TRACE("to node " + std::to_string(to));
    RunResult r = fromNode(3, to, "@3 " + hello(ip(3), ip(to)) + " + " + msg);
    EXPECT_TRUE(r.contains("got F3689038 00000000 00000386")) << r.out;
    EXPECT_TRUE(r.contains("00FD0000 04000000 00000000 00000000\ngot 01000000\n")) << r.out;
    EXPECT_TRUE(eventually([&] {
      return err(to).find("Remote assertion from 10.202.7.3 (m3) refused: \"x == y\" (line 1234 of remote/file.C)") !=
             std::string::npos;
    })) << err(to);
    clusterUnchanged();
  }
}

// An info change (service 1, type 31) from node 3's host, as node 3: only
// the cluster manager spreads cluster settings, so node 2 and the manager
// itself refuse it with an error reply (231) and change nothing.
TEST_F(HostileMemberTest, AnInfoChangeFromANodeNotTheManagerIsRefused)
{
  startThree();
  // One record: id 0:4660, port 1191, name "C", cipher list "AUTHONLY".
  std::string rec = le({28, 0, 4660, 1191}) + hexText(std::string("C\0AUTHONLY\0", 11)) + "00";
  std::string msg = le({0xF3689038u, 1u | 1u << 16, 2, 93, 31u << 8, 32, 0, 0}) + le({28}) + rec;
  for (int to : {2, 1})
  {
    SCOPED_TRACE("to node " + std::to_string(to));
    RunResult r = fromNode(3, to, "@3 " + hello(ip(3), ip(to)) + " + " + msg);
    EXPECT_TRUE(r.contains("got F3689038 00000000 00000386")) << r.out;
    EXPECT_TRUE(r.contains("00FD0000 04000000 00000000 00000000\ngot E7000000\n")) << r.out;
    EXPECT_EQ(dumpCfg(to).find("AUTHONLY"), std::string::npos);
    clusterUnchanged();
  }
}

// Expel requests from node 3's host, as node 3, to the leader: one naming
// node 2, which answers the leader, one naming the leader itself.  Neither
// node is expelled on it, the leader stays.
TEST_F(HostileMemberTest, ForgedExpelRequestsAreNotActedOn)
{
  startThree();
  auto [formTime, leaderAddr] = gid(dumpCfg(1));
  ASSERT_NE(formTime, 0u);
  // Nodes by their index in the node list: node 2 is 1, the leader 0.
  for (uint32_t named : {1u, 0u})
  {
    SCOPED_TRACE("naming the node of index " + std::to_string(named));
    std::string msg = le({0xF3689038u, 1u | 1u << 16, 2, 92 + named, 21u << 8, 20, 0, 0}) +
                      le({formTime, leaderAddr, 0x7FFFFFFFu, 1, named});
    size_t before = out(1).size();
    RunResult r = fromNode(3, 1, "@3 " + hello(ip(3), ip(1)) + " + " + msg);
    EXPECT_TRUE(r.contains("got F3689038 00000000 00000386")) << r.out;
    std::string shows = named == 0 ? "names the group leader: not acted on"
                                   : ": 10.202.7.2 (m2) answers this node and is not expelled on it";
    EXPECT_TRUE(eventually([&] { return out(1).find(shows, before) != std::string::npos; })) << out(1);
    clusterUnchanged(3);
  }
}

// Node 2's daemon asks node 1's token server for more than one node may
// hold (in a tree with test hooks): xw inode tokens of distinct objects,
// or xw byte ranges apart from each other in four files (each range a
// range of its own in the file's tree).  Refused with 12 past the cap,
// the server's memory grows by at most the cap's worth and 20 MB, and
// nothing else changes.  KOVA_TOKEN_FLOOD=N asks for N with the default
// limit instead (2000000 takes some minutes).
class TokenFloodTest : public HostileMemberTest
{
 protected:
  // kind: the last word of "test tmperf" (0 whole objects, 2 byte ranges
  // apart).
  void floodIsCapped(int kind)
  {
    const char *flood = getenv("KOVA_TOKEN_FLOOD");
    long want = flood != nullptr && atol(flood) > 0 ? atol(flood) : 0;
    startThree(want > 0 ? "" : "pcttokenmgrstorageuse 2\n");
    if (want == 0)
      want = 200000;
    // The daemon's test commands make the domain and ask for the tokens;
    // a daemon built without them (the optimised tree) says so at once.
    size_t at = out(1).size();
    nodes[0]->exec("timeout 60 " + TestNode::bin("msgtool") + " debug test tmdomain " + addr(1));
    ASSERT_TRUE(eventually([&] {
      return out(1).find("tmdomain: ", at) != std::string::npos ||
             out(1).find("Unrecognized command", at) != std::string::npos;
    })) << out(1);
    if (out(1).find("Unrecognized command", at) != std::string::npos)
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_NE(out(1).find("tmdomain: ready", at), std::string::npos) << out(1);
    long before = rssKb(1);
    ASSERT_GT(before, 0);
    const int threads = 4;
    long each = (want + threads - 1) / threads;
    std::string cmd = "test tmperf " + addr(1) + " ";
    std::string o = debug(2, cmd + std::to_string(threads) + " " + std::to_string(each) + " " + std::to_string(kind),
                          "tmperf");
    long after = rssKb(1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o, m, std::regex("tmperf failed: (\\d+) of \\d+ grants, rc 12\n"))) << o;
    long granted = atol(m[1].str().c_str());
    std::string e = err(1);
    ASSERT_TRUE(std::regex_search(e, m, std::regex("Token requests of node \\d+ refused: it holds (\\d+) tokens and "
                                                   "(\\d+) byte ranges of this server, the most one node may hold "
                                                   "\\(pctTokenMgrStorageUse \\d+\\)\n")))
        << e;
    long cap = atol(m[1].str().c_str()) + atol(m[2].str().c_str());
    printf("%ld of %ld granted (cap %ld: %s tokens, %s ranges); server RSS %ld kB before, %ld kB after\n", granted,
           want, cap, m[1].str().c_str(), m[2].str().c_str(), before, after);
    // The ranges: one file's record and ranges per thread.
    long records = kind == 0 ? 0 : threads;
    EXPECT_GE(granted, cap - records - threads) << o;
    EXPECT_LE(granted, cap + threads) << o;
    // 256 MiB of token memory: at most pctTokenMgrStorageUse percent of
    // it in records and ranges, and 20 MB for everything else.
    long pct = flood != nullptr ? 25 : 2;
    EXPECT_LT(after - before, 268435456L / 100 * pct / 1024 + 20 * 1024)
        << before << " kB before, " << after << " kB after";
    // Still refused: the node holds what it held.
    o = debug(2, cmd + "1 10 " + std::to_string(kind), "tmperf");
    EXPECT_NE(o.find("tmperf failed: 0 of 10 grants, rc 12"), std::string::npos) << o;
    EXPECT_EQ(count(err(1), "Token requests of node"), 1) << err(1);
    clusterUnchanged();
  }
};

TEST_F(TokenFloodTest, TokensOfDistinctObjects)
{
  floodIsCapped(0);
}

TEST_F(TokenFloodTest, ByteRangesApart)
{
  floodIsCapped(2);
}

}  // namespace
