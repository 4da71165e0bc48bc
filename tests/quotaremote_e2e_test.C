// Quota administration from a node of another cluster that is no member
// of this one: node 1 is cluster A, mounting fs1 with user quotas and so
// its quota manager; a raw peer in node 2's namespace connects as a node
// of another cluster (which A accepts as itself, with remote connections
// allowed) and sends a well-formed limit edit and a quota switch for fs1.
// Neither is acted on (no reply comes, nothing changes); the daemon goes
// on and A's own edit is taken.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/ClusterTest.h"
#include "tests/support/Eventually.h"

namespace {

class QuotaRemoteAdminTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    namePrefix = "qra";
    fs1Options = "rw,quota=userquota,";
    dir = TestNode::runDir() + "/qra-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(shareFileDisks(dir, 1));
    ASSERT_NO_FATAL_FAILURE(makeNodes(2, 1, std::string(kFastLeases) + "allowremoteconnections yes\n"));
    // A lists node 1 alone.
    nodes[0]->writeVar("nodelist", "1 10.202.7.1 m1.t.example quorum,manager\n");
    ASSERT_NO_FATAL_FAILURE(listFs1(1));
    ASSERT_NO_FATAL_FAILURE(startDaemon(1));
    ASSERT_TRUE(ready(1)) << out(1) << err(1);
    RunResult r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d 'd1:file;d2:file' 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1);
    r = run("timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << err(1);
  }
  void TearDown() override
  {
    if (!nodes.empty())
      nodes[0]->exec("umount -l /brix/fs1");
    ClusterTest::TearDown();
    if (!dir.empty())
      (void)system(("rm -rf " + dir).c_str());
  }
  RunResult run(const std::string &line) { return nodes[0]->execArgv({"sh", "-c", line}); }
  std::string dumpQuota() { return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump quota").out; }
  // The words a raw peer in node 2, saying it is of another cluster and
  // naming its own address, got back in 5 s for a message of service 12
  // and `type` with `body` (hex): the connect's answer, then any reply.
  std::string remoteMsg(uint32_t type, const std::string &body)
  {
    const std::string hello = hexWords({0xF3689038u, 0x0ACA0702u, 0x0ACA0701u, 902, 901, 72, 0}) +
                              hexWords({2, 0, 2, 0, 0x02000020u, 0, 0, 4660, 0, 0, 12345, 0, 0, 0, 0, 0, 0, 0});
    return gotWords(raw(2, 1, "@5 " + hello + " + " + rawHeader(2, 12, type, 7, body.size() / 2) + body).out);
  }
  static size_t count(const std::string &s, const std::string &what)
  {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
      n++;
    return n;
  }
  std::string dir;
};

TEST_F(QuotaRemoteAdminTest, AnEditAndASwitchFromANonMemberOfAnotherClusterChangeNothing)
{
  // fs1's name, the edit's flags (user), its QuotaInfo: a 1 MiB hard
  // block limit for uid 1000.
  const std::string fs1 = "66733100";
  std::string info = hexWordsLE({0, 0, 0x100000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 0, 0, 0});
  const std::string edit = fs1 + hexWordsLE({1, 0, 0, 0, 0, 0, 0, 0}) + info;
  // Accepted (the connect's answer 0), no reply to the request.
  std::string got = remoteMsg(18, edit);
  EXPECT_EQ(got.substr(0, 16), "F368903800000000") << got;
  EXPECT_EQ(count(got, "F3689038"), 1u) << got << err(1);
  // Quota off for the user type.
  got = remoteMsg(15, fs1 + hexWordsLE({1, 0, 0}));
  EXPECT_EQ(got.substr(0, 16), "F368903800000000") << got;
  EXPECT_EQ(count(got, "F3689038"), 1u) << got << err(1);
  EXPECT_EQ(kill(pids[0], 0), 0) << err(1);
  const std::string d = dumpQuota();
  EXPECT_NE(d.find("quota type 0: enabled 1; on 1;"), std::string::npos) << d;
  EXPECT_EQ(d.find("HL 128;"), std::string::npos) << d;
  // A's own edit is taken.
  ASSERT_TRUE(nodes[0]->writeVar("sethard", "#!/bin/sh\nsed -i '/^fs1: blocks/s/hard = [0-9]*K)/hard = 1M)/' \"$1\"\n"));
  RunResult r = run("chmod +x /var/brix/sethard && EDITOR=/var/brix/sethard timeout 120 " + TestNode::bin("qxedquota") +
                    " -u 1000 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out << err(1);
  EXPECT_TRUE(eventually([&] { return dumpQuota().find("HL 128;") != std::string::npos; })) << dumpQuota();
}

}  // namespace
