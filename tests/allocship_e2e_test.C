// Shipped allocations and frees on the wire, end to end: three nodes on
// one private network share two file disks (a fourth, whose daemon never
// runs, lends its namespace to a raw peer); node 2, the only manager node,
// makes and mounts fs1.  A raw peer in node 3's namespace, speaking as
// node 3, sends node 2 the allocation service's messages between nodes
// (service 8: a free batch of type 30, an allocation of type 29 and their
// relays 0 and 1) that announce more than they carry or are cut short.
// Each gets an error reply, the file in the mount keeps its bytes and no
// daemon stops; the pool map's shipping statistics are on the dump.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/Fs1ClusterTest.h"

namespace {

class AllocShipWire : public Fs1ClusterTest
{
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeFs1Cluster("allocship")); }
  std::string sha(int i) { return run(i, "sha256sum < /brix/fs1/f").out; }
};

// A sub-request of service 8 (hex, little-endian): its header with the
// length it claims, then the body.
std::string subRequest(uint32_t type, uint32_t claimedLen, const std::string &body)
{
  return hexWordsLE({type, claimedLen, 0, 0}) + body;
}

TEST_F(AllocShipWire, ShippedRequestsThatOverrunTheirDataGetErrorReplies)
{
  for (int i = 1; i <= 3; i++)
    ASSERT_NO_FATAL_FAILURE(startDaemon(i));
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  RunResult r = run(2, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"d1:file;d2:file\" 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << out(2) << err(2);
  r = run(2, "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out << err(2) << nodes[1]->hostLog();
  r = run(2, "dd if=/dev/urandom of=/brix/fs1/f bs=64k count=16 2>&1 && sync");
  ASSERT_EQ(r.rc, 0) << r.out << err(2);
  const std::string before = sha(2);
  ASSERT_EQ(before.size(), 68u) << before;  // 64 hex digits, "  -" and the line end

  // fs1's id as its manager's stripe dump shows it.
  std::string d;
  const std::string uid = fs1Uid(2, &d);
  ASSERT_EQ(uid.size(), 16u) << d;
  // Ten elements of a free batch, and node 2's address (index 1) in front
  // of a relay.
  std::string tenElems;
  for (int i = 0; i < 10; i++)
    tenElems += hexWordsLE({0, 1, uint32_t(i)});
  const std::string toNode2 = hexWordsLE({1});

  const struct
  {
    const char *what;
    uint32_t type;
    std::string data;
  } cases[] = {
      {"a free batch announcing 600 elements and carrying 10", 30,
       uid + subRequest(30, 32 + 120, hexWordsLE({0, 600, 0, 0}) + tenElems)},
      {"a free batch whose header claims the 600", 30,
       uid + subRequest(30, 32 + 7200, hexWordsLE({0, 600, 0, 0}) + tenElems)},
      {"a negative element count", 30, uid + subRequest(30, 32 + 120, hexWordsLE({0, 0xFFFFFFFFu, 0, 0}) + tenElems)},
      {"an allocation cut short", 29, uid + subRequest(29, 16 + 20, std::string(40, '0'))},
      {"a relayed free batch shorter than its head", 0, toNode2 + uid + hexWordsLE({30, 32})},
      {"a relayed free batch announcing 600 elements", 0,
       toNode2 + uid + subRequest(30, 32 + 120, hexWordsLE({0, 600, 0, 0}) + tenElems)},
      {"a relayed allocation cut short", 1, toNode2 + uid + subRequest(29, 80, std::string(2 * 30, '0'))},
      {"a relayed allocation of another type", 1, toNode2 + uid + subRequest(30, 80, std::string(2 * 64, '0'))},
  };
  std::vector<std::string> msgs;
  for (const auto &c : cases)
    msgs.push_back(rawHeader(3, 8, c.type, uint32_t(&c - cases) + 701, c.data.size() / 2) + c.data);
  std::string raws;
  std::map<uint32_t, std::string> got = rawCalls(3, 2, msgs, &raws);
  for (const auto &c : cases)
  {
    const uint32_t id = uint32_t(&c - cases) + 701;
    EXPECT_EQ(got[id], "253 22") << c.what << "\n" << raws;
  }

  // The mount keeps the file's bytes and goes on writing; no daemon
  // stopped or asserted.
  EXPECT_EQ(sha(2), before) << err(2);
  // The file's own cached pages dropped, not the machine's: the kernels
  // of the tests beside this one keep what they hold.
  run(2, "dd if=/brix/fs1/f iflag=nocache count=0 status=none");
  EXPECT_EQ(sha(2), before) << err(2);
  EXPECT_EQ(run(2, "echo more > /brix/fs1/b && sync && cat /brix/fs1/b").out, "more\n") << err(2);
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_TRUE(alive(i)) << i << "\n" << err(i);
    EXPECT_EQ(err(i).find("Assert"), std::string::npos) << i << "\n" << err(i);
  }

  // The pool map's shipping figures: nothing was shipped from here.
  r = run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump alloc stats");
  EXPECT_NE(r.out.find("  alloc requests sent 0 (0 replica 0) reqs 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    reply tooHard 0 notAlloc 0 nodeFailed 0 errors 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  dealloc requests sent 0 (0) reqs 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    reply notOwner 0 notSent 0 notReady 0 nodeFailed 0 (lost 0 blk 0 sub) errors 0\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
