// Authenticated connections between daemons: every connection proves the
// cluster's key in a handshake before anything it carries is acted on.
// Keys are made by tools/kovakeys; nodes 1 and 2 hold the cluster's key,
// node 3 is listed but holds a key of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/ClusterTest.h"

namespace {

class AuthTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/authkeysXXXXXX";
    keys = mkdtemp(tmpl);
    const std::string tool = std::string(KOVA_SOURCE_DIR) + "/tools/kovakeys";
    // The cluster's key, registered in its own authorized_keys for
    // authentication only; node 3's key is another one of the same
    // generation.
    ASSERT_EQ(system((tool + " -d " + keys + "/cluster -g 5 -c AUTHONLY -a C 4660 >/dev/null").c_str()), 0);
    ASSERT_EQ(system((tool + " -d " + keys + "/other -g 5 C 4660 >/dev/null").c_str()), 0);
    ASSERT_EQ(system(("cp " + keys + "/cluster/authorized_keys " + keys + "/other/").c_str()), 0);
    namePrefix = "au";
    clusterName = "C";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 2, std::string(kFastLeases) + "cipherlist AUTHONLY\n"));
    for (int i = 1; i <= 3; i++)
    {
      std::string ssl = nodes[i - 1]->varPath("ssl");
      ASSERT_EQ(system(("mkdir -p " + ssl + " && cp -a " + keys + (i < 3 ? "/cluster/. " : "/other/. ") + ssl).c_str()),
                0);
    }
  }
  void TearDown() override
  {
    ClusterTest::TearDown();
    (void)system(("rm -rf " + keys).c_str());
  }
  std::string keys;
};

TEST_F(AuthTest, NodesWithTheClusterKeyFormTheGroupAndAnotherKeyIsRefused)
{
  EXPECT_EQ(nodes[0]->exec("stat -c %a /var/brix/ssl/id_rsa5").out, "600\n");
  ASSERT_NO_FATAL_FAILURE(startDaemon(1));
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  ASSERT_TRUE(ready(1)) << out(1) << err(1);
  ASSERT_TRUE(ready(2)) << out(2) << err(2);
  EXPECT_NE(out(1).find("OpenSSL library loaded"), std::string::npos) << out(1);
  EXPECT_TRUE(err(1).find("Accepted and connected to") != std::string::npos ||
              err(2).find("Accepted and connected to") != std::string::npos)
    << err(1) << err(2);
  // The connection dump names the list the connection was set up with.
  std::string dump = debug(1, "dump qxcomm", "AUTHONLY");
  EXPECT_NE(dump.find("AUTHONLY"), std::string::npos) << dump;

  // Node 3's key is not the cluster's: the nodes it connects to refuse it
  // after the handshake, and it never joins.
  ASSERT_NO_FATAL_FAILURE(launchDaemon(3));
  const std::string changed = "The key used by the cluster named ";
  EXPECT_TRUE(eventually([&] {
    return err(1).find(changed) != std::string::npos || err(2).find(changed) != std::string::npos;
  })) << err(1) << err(2) << out(3) << err(3);
  EXPECT_EQ(out(3).find("brixd ready"), std::string::npos) << out(3);

  // A peer that does not ask for authentication is answered 11 and shut:
  // nothing it sends next is read as a message.
  RunResult r = raw(3, 1, "@3 " + rawHello(3, 1) + " + " + rawHeader(3, 0, 1, 77, 0));
  std::string got = gotWords(r.out);
  EXPECT_EQ(got.substr(0, 16), "F36890380000000B") << r.out;
  EXPECT_EQ(got.find(hexWordsLE({77})), std::string::npos) << r.out;
  EXPECT_NE(out(1).find("because security is required"), std::string::npos) << out(1);
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

}  // namespace
