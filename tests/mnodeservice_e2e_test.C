// The metanode service on the wire, end to end: three nodes on one private
// network share two file disks, node 1 makes and mounts fs1 and writes a
// file.  A raw peer in node 3's namespace, announcing node 3, sends node 1
// service-7 messages no daemon would send (and a service-15 one), among
// them repairs, truncates, clears and removes that are not their records:
// each
// gets an error reply, the mount goes on reading the same file and no
// daemon stops.  The same request
// from node 4, a client whose daemon is not up, gets no answer: messaging
// drops a message from a node that is not up as it arrives, before any
// handler or error reply (the 248 it answers a sender whose incarnation
// failed after its message arrived is the unit tests').
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/ClusterTest.h"

namespace {

class MetanodeServiceWire : public ClusterTest
{
 protected:
  void SetUp() override
  {
    // The disks in this run's own directory, not the host's shared /tmp.
    dir = TestNode::runDir() + "/mnodeservice-disks-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 3));
    namePrefix = "mnservice";
    pagePool = "64M";
    // Node 4, a client whose daemon never runs, lends its namespace to
    // the raw peer.
    ASSERT_NO_FATAL_FAILURE(makeNodes(4, 3, kFastLeases));
    for (int i = 1; i <= 4; i++)
      listFs1(i);
  }
  void TearDown() override
  {
    if (!nodes.empty())
      nodes[0]->exec("umount -l /brix/fs1");
    ClusterTest::TearDown();
    (void)system(("rm -rf " + dir).c_str());
  }
  RunResult run(int i, const std::string &line) { return nodes[i - 1]->execArgv({"sh", "-c", line}); }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
  // The connect message of a little-endian daemon of the nodes' cluster
  // (id 4660), node `from` to node `to`.
  static std::string hello(int from, int to)
  {
    return hexWords({0xF3689038u, 0x0ACA0700u | uint32_t(from), 0x0ACA0700u | uint32_t(to), 902, 901, 72, 0}) +
           hexWords({2, 0, 0, 0, 0x02000020u, 0, 0, 4660, 0, 0, 12345, 0, 0, 0, 0, 0, 0, 0});
  }
  // A message of service `svc` (version 1) of node `from` with id `id`,
  // `type` and `body` (hex, `len` bytes).
  static std::string request(int from, uint32_t id, uint32_t type, const std::string &body, size_t len,
                             uint32_t svc = 7)
  {
    return rawHeader(from, svc, type, id, len) + body;
  }
  // The replies in rawpeer's output after the connect reply, by message
  // id: "TYPE CODE", the reply's type (255 a reply, 253 an error reply)
  // and its first word.
  static std::map<uint32_t, std::string> replies(const std::string &out)
  {
    std::string hex;
    size_t at = out.find("--\n");
    std::istringstream in(at == std::string::npos ? "" : out.substr(at + 3));
    for (std::string w; in >> w;)
      if (w != "got" && w.size() <= 8 && w.find_first_not_of("0123456789ABCDEF") == std::string::npos)
        hex += w;
    auto byteAt = [&](size_t i) { return uint32_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16)); };
    auto wordAt = [&](size_t i) { return byteAt(i) | byteAt(i + 1) << 8 | byteAt(i + 2) << 16 | byteAt(i + 3) << 24; };
    std::map<uint32_t, std::string> m;
    for (size_t off = 0; 2 * (off + 32) <= hex.size();)
    {
      const uint32_t len = wordAt(off + 20);
      if (len < 4 || 2 * (off + 32 + len) > hex.size())
        break;
      m[wordAt(off + 12)] = std::to_string(byteAt(off + 17)) + " " + std::to_string(wordAt(off + 32));
      off += 32 + len;
    }
    return m;
  }
  std::string dir;
};

TEST_F(MetanodeServiceWire, BadRequestsOfAMemberGetErrorRepliesAndTheMountGoesOn)
{
  for (int i = 1; i <= 3; i++)
    ASSERT_NO_FATAL_FAILURE(startDaemon(i));
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << err(1);
  r = run(1, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out << err(1) << nodes[0]->hostLog();
  r = run(1, "echo hello > /brix/fs1/a && sync && cat /brix/fs1/a");
  ASSERT_EQ(r.rc, 0) << r.out << err(1);
  ASSERT_EQ(r.out, "hello\n");
  // The file is cached on node 1: its dump line names its metanode.
  r = run(1, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump files");
  EXPECT_NE(r.out.find("  metanode "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" takeovers "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" fail+panic count "), std::string::npos) << r.out;

  // A file key (hex, little-endian words) of inode 3 of a file system no
  // node has: the unique id is made up.
  const std::string otherFs = hexWordsLE({0x5A5A5A5Au, 0x5A5A5A5Au, 3, 0, 0, 0});
  // The fixed part of a batch of address changes for that key announcing
  // `count` changes: size, subblocks, pad, range, flags, count.
  auto batch = [&](uint32_t count) {
    return otherFs + hexWordsLE({0, 0, 0, 0, 0, 0, 0, 0, 0, count});
  };
  // A truncate and a clear of that file system's inode 3 (64 bytes each,
  // context 2), and the fixed part of a remove (72 bytes).
  const std::string fileId = hexWordsLE({3, 0, 0, 0, 0, 0});
  const std::string fsId = hexWordsLE({0x5A5A5A5Au, 0x5A5A5A5Au});
  const std::string trunc = fsId + fileId + hexWordsLE({0, 0, 0, 0, 0, 0, 0, 2});
  const std::string clear = fsId + fileId + hexWordsLE({0, 0, 0, 0, 0, 0, 2, 0});
  const std::string remove = fsId + fileId + hexWordsLE({4, 0, 0, 0, 0, 0}) + hexWordsLE({2, 0, 0, 0});
  // The head of a repair: flags, generation and the key.
  const std::string repairHead = hexWordsLE({0x20, 1}) + otherFs;
  auto name = [](size_t n, bool end) { return std::string(2 * n, '6') + (end ? "00" : ""); };
  const std::string sumBefore = run(1, "sha256sum /brix/fs1/a").out;
  const std::string listBefore = run(1, "ls -l /brix/fs1").out;
  const struct
  {
    const char *what;
    uint32_t type;
    std::string body;
    size_t len;
    const char *want;  // "type code": 253 an error reply
    uint32_t svc = 7;
  } cases[] = {
      {"type 5 has no handler", 5, otherFs, 24, "253 64"},
      {"a get 10 bytes short", 0, otherFs.substr(0, 28), 14, "253 22"},
      {"a get without data", 0, "", 0, "253 22"},
      {"a get for a file system unknown here", 0, otherFs, 24, "253 235"},
      {"a put one byte short", 1, otherFs + std::string(2 * 151, '0'), 175, "253 22"},
      {"a put for a file system unknown here", 1, otherFs + std::string(2 * 152, '0'), 176, "253 235"},
      {"a batch announcing 5 changes and carrying none", 3, batch(5), 64, "253 22"},
      {"a batch announcing 600 changes and carrying one", 3, batch(600) + std::string(2 * 40, '0'), 104, "253 22"},
      {"a fetch without its slots", 2, otherFs, 24, "253 22"},
      {"a fetch for a file system unknown here", 2, otherFs + std::string(2 * 16, '0'), 40, "253 235"},
      {"a paired update a byte short", 9, otherFs + std::string(2 * 151, '0'), 175, "253 22"},
      {"a relay without its flags", 19, otherFs, 24, "253 22"},
      {"a flush request short", 4, otherFs, 24, "253 22"},
      {"forced flags short", 6, otherFs, 24, "253 22"},
      {"the times of a file system unknown here", 7, otherFs, 24, "253 235"},
      {"an open-file sync request without its flags", 1, otherFs, 24, "253 22", 15},
      {"a truncate a byte short", 10, trunc.substr(0, 126), 63, "253 22"},
      {"a truncate a byte long", 10, trunc + "00", 65, "253 22"},
      {"a truncate for a file system unknown here", 10, trunc, 64, "253 235"},
      {"a clear a byte short", 11, clear.substr(0, 126), 63, "253 22"},
      {"a clear a byte long", 11, clear + "00", 65, "253 22"},
      {"a remove whose name has no end", 12, remove + name(3, false), 75, "253 22"},
      {"a remove of a 256-byte name", 12, remove + name(256, true), 72 + 257, "253 22"},
      {"a remove for a file system unknown here", 12, remove + name(3, true), 76, "253 235"},
      {"a repair with nine distinct pools", 8, repairHead + hexWordsLE({9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}), 76,
       "253 22"},
      {"a repair announcing more pools than it carries", 8, repairHead + hexWordsLE({5, 1, 0}), 44, "253 22"},
      {"a repair with no pools for a file system unknown here", 8, repairHead + hexWordsLE({0, 0}), 40, "253 235"},
  };
  // All on one connection, each with its own message id (100 + index).
  std::string msgs;
  for (size_t i = 0; i < std::size(cases); i++)
    msgs += " " + request(3, uint32_t(100 + i), cases[i].type, cases[i].body, cases[i].len, cases[i].svc);
  std::map<uint32_t, std::string> got = replies(raw(3, 1, "@3 " + hello(3, 1) + " +" + msgs).out);
  for (size_t i = 0; i < std::size(cases); i++)
  {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[uint32_t(100 + i)], cases[i].want);
  }
  r = run(1, "cat /brix/fs1/a");
  EXPECT_EQ(r.rc, 0) << r.out << err(1);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(run(1, "sha256sum /brix/fs1/a").out, sumBefore);
  EXPECT_EQ(run(1, "ls -l /brix/fs1").out, listBefore);
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }

  // From node 4, whose daemon is not up: the request is dropped on
  // receipt, so nothing comes back.
  std::string raw4 = raw(4, 1, "@3 " + hello(4, 1) + " + " + request(4, 200, 0, otherFs.substr(0, 28), 14)).out;
  EXPECT_NE(raw4.find("--\n"), std::string::npos) << raw4;
  EXPECT_EQ(replies(raw4).count(200), 0u) << raw4;
  r = run(1, "cat /brix/fs1/a");
  EXPECT_EQ(r.rc, 0) << r.out << err(1);
  EXPECT_EQ(r.out, "hello\n");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
  EXPECT_EQ(err(1).find("Assert"), std::string::npos) << err(1);
}

}  // namespace
