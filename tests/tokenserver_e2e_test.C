// The token server end to end: daemons started by the launcher register
// the token service only when they run with other nodes, and a peer that
// sends a malformed tell or multi-tell gets 22 back while the daemon goes
// on serving.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/ClusterTest.h"

namespace {

std::string le(std::initializer_list<uint32_t> words)
{
  return hexWordsLE(words);
}

uint32_t ip(int i)
{
  return 0x0ACA0700u | uint32_t(i);
}

// A connect message of a daemon of the nodes' cluster (id 4660) with its
// attributes attachment.
std::string hello(uint32_t sender, uint32_t receiver)
{
  return hexWords({0xF3689038u, sender, receiver, 902, 901, 72, 0}) +
         hexWords({2, 0, 0, 0, 0x02000020u, 0, 0, 4660, 0, 0, 54321, 0, 0, 0, 0, 0, 0, 0});
}

// A message header of service 13.
std::string header(uint32_t sender, uint32_t id, int type, uint32_t len)
{
  return le({0xF3689038u, 13u | 1u << 16, sender, id, uint32_t(type) << 8, len, 0, 0});
}

size_t count(const std::string &s, const std::string &what)
{
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
    n++;
  return n;
}

class TokenServerE2ETest : public ClusterTest
{
 protected:
  std::string services(int i) { return debug(i, "dump qxcomm", "End of registered services."); }
  bool alive(int i) { return pids[i - 1] > 0 && kill(pids[i - 1], 0) == 0; }
};

TEST_F(TokenServerE2ETest, OnlyADaemonWithOtherNodesServesTokens)
{
  makeNodes(3, 3);
  // Node 3 runs alone: no token manager, no service 13.
  nodes[2]->writeVar("etc/brix.cfg", "clustertype single\npagepool 16M\n");
  for (int i = 1; i <= 3; i++)
    startDaemon(i);
  for (int i = 1; i <= 3; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  std::string d1 = services(1);
  EXPECT_NE(d1.find("  service 13 version 1 types 17\n"), std::string::npos) << d1;
  std::string d3 = services(3);
  EXPECT_NE(d3.find("Registered message services:"), std::string::npos) << d3;
  EXPECT_EQ(d3.find("  service 13 "), std::string::npos) << d3;
  // Every daemon, alone or not, serves the open-file service from its start.
  EXPECT_NE(d1.find("  service 15 version 1 types 3\n"), std::string::npos) << d1;
  EXPECT_NE(d3.find("  service 15 version 1 types 3\n"), std::string::npos) << d3;
}

TEST_F(TokenServerE2ETest, MalformedTellsAreAnswered22AndTheServerGoesOn)
{
  makeNodes(2, 2);
  for (int i = 1; i <= 2; i++)
    startDaemon(i);
  for (int i = 1; i <= 2; i++)
    ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  // From node 2's host: a release (type 9) that names mode ro, then a
  // multi-tell of 40 bytes.
  std::string release = header(2, 71, 9, 56) +
                        le({0x11111111u, 0x22222222u, 0x11111111u, 0x22222222u, 7, 0, 0x0701, 2,
                            0x00020004u, 1, 1, 0, 0, 0});
  std::string multi = header(2, 72, 4, 40) + le({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Changes of cache size (type 5): one whose only entry names no node of
  // the cluster, one whose count goes past the bytes sent.
  std::string cacheNoEntry = header(2, 73, 5, 16) + le({0x11111111u, 0x22222222u, 1, 0x00327FFFu});
  std::string cacheLong = header(2, 74, 5, 16) + le({0x11111111u, 0x22222222u, 2, 0x00327FFFu});
  RunResult r = raw(2, 1, "@3 " + hello(ip(2), ip(1)) + " + " + release + " " + multi + " " + cacheNoEntry + " " +
                             cacheLong);
  // The tell is answered with a reply (type 255) whose code is 22, the
  // multi-tell and both changes of cache size with an error reply (type
  // 253) carrying 22.
  EXPECT_NE(r.out.find("00FF0000 0C000000 00000000 00000000\ngot 16000000 00000000 FFFFFFFF"), std::string::npos)
    << r.out;
  EXPECT_EQ(count(r.out, "00FD0000"), 3u) << r.out;
  EXPECT_EQ(count(r.out, "16000000"), 4u) << r.out;
  std::string d = services(1);
  EXPECT_NE(d.find("  service 13 version 1 types 17\n"), std::string::npos) << d;
  EXPECT_TRUE(alive(1)) << err(1);
}

}  // namespace
