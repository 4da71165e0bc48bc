// Authenticated connections between daemons: every connection proves the
// cluster's key in a handshake before anything it carries is acted on.
// Keys are made by tools/kovakeys; nodes 1 and 2 hold the cluster's key,
// node 3 is listed but holds a key of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/ClusterTest.h"

namespace {

// Records the TCP payload of every IPv4 frame the node's interfaces carry
// into /var/brix/wire.bin until /var/brix/wire.stop appears and its socket
// is drained; says "ready" in /var/brix/wire.ready once its socket is open.
const char *const kSniffer =
    "import os, socket, struct\n"
    "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(3))\n"
    "for opt in (33, socket.SO_RCVBUF):\n"
    "    try:\n"
    "        s.setsockopt(socket.SOL_SOCKET, opt, 256 << 20)\n"
    "        break\n"
    "    except OSError:\n"
    "        pass\n"
    "s.settimeout(0.2)\n"
    "out = open('/var/brix/wire.bin', 'wb')\n"
    "def keep(f):\n"
    "    if len(f) < 34 or struct.unpack('!H', f[12:14])[0] != 0x0800 or f[23] != 6:\n"
    "        return\n"
    "    ip = f[14:]\n"
    "    tcp = ip[(ip[0] & 15) * 4:]\n"
    "    out.write(tcp[(tcp[12] >> 4) * 4:])\n"
    "open('/var/brix/wire.ready', 'w').write('ready')\n"
    "while not os.path.exists('/var/brix/wire.stop'):\n"
    "    try:\n"
    "        keep(s.recv(262144))\n"
    "    except socket.timeout:\n"
    "        continue\n"
    // A sniffer behind on a busy machine still holds the last frames of
    // the traffic in its socket when the stop comes.
    "while True:\n"
    "    try:\n"
    "        keep(s.recv(262144))\n"
    "    except socket.timeout:\n"
    "        break\n"
    "st = s.getsockopt(263, 6, 8)\n"
    "print('buffer', s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF), 'packets', struct.unpack('II', st))\n"
    "out.close()\n"
    "open('/var/brix/wire.done', 'w').write('done')\n";

// The payload bytes node `n`'s interfaces carry while `traffic` runs.
std::string captureWhile(TestNode &n, const std::function<void()> &traffic)
{
  n.exec("rm -f /var/brix/wire.*");
  n.writeVar("sniff.py", kSniffer);
  (void)n.exec("sh -c 'setsid python3 /var/brix/sniff.py >/var/brix/wire.log 2>&1 &'");
  if (!eventually([&] { return n.exec("cat /var/brix/wire.ready 2>/dev/null").out == "ready"; }))
  {
    ADD_FAILURE() << "no capture: " << n.readVar("wire.log");
    return "";
  }
  // Paced, so that the capture keeps up with every frame.
  const std::string links = "for d in $(ls /sys/class/net); do [ $d = lo ] || tc qdisc replace dev $d root ";
  n.exec("sh -c '" + links + "tbf rate 300mbit burst 256kb latency 200ms; done'");
  traffic();
  n.exec("sh -c '" + links + "pfifo; done'");
  n.exec("touch /var/brix/wire.stop");
  EXPECT_TRUE(eventually([&] { return n.exec("cat /var/brix/wire.done 2>/dev/null").out == "done"; }))
    << n.readVar("wire.log");
  std::string wire = n.readVar("wire.bin");
  std::cout << "capture: " << wire.size() << " bytes, " << n.readVar("wire.log");
  return wire;
}

// Nodes 1 and 2 hold the cluster's key, registered in its own
// authorized_keys with the cipher list `cipher`; node 3 is listed but
// holds another key of the same generation under the cluster's record.
class KeyedClusterTest : public ClusterTest
{
 protected:
  KeyedClusterTest(const char *prefix, const char *cipher) : prefix_(prefix), cipher_(cipher) {}
  void SetUp() override
  {
    std::string tmpl = "/tmp/" + prefix_ + "keysXXXXXX";
    keys = mkdtemp(tmpl.data());
    const std::string tool = std::string(KOVA_SOURCE_DIR) + "/tools/kovakeys";
    ASSERT_EQ(system((tool + " -d " + keys + "/cluster -g 5 -c " + cipher_ + " -a C 4660 >/dev/null").c_str()), 0);
    ASSERT_EQ(system((tool + " -d " + keys + "/other -g 5 C 4660 >/dev/null").c_str()), 0);
    ASSERT_EQ(system(("cp " + keys + "/cluster/authorized_keys " + keys + "/other/").c_str()), 0);
    namePrefix = prefix_;
    clusterName = "C";
    ASSERT_NO_FATAL_FAILURE(makeNodes(3, 2, std::string(kFastLeases) + "cipherlist " + cipher_ + "\n"));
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
  // Nodes 1 and 2 started and ready.
  void startBoth()
  {
    ASSERT_NO_FATAL_FAILURE(startDaemon(1));
    ASSERT_NO_FATAL_FAILURE(startDaemon(2));
    ASSERT_TRUE(ready(1)) << out(1) << err(1);
    ASSERT_TRUE(ready(2)) << out(2) << err(2);
  }
  // The test service's throughput messages are filled with 0x33 ('3'):
  // node `from` sends four of 1 MiB to node `to`, each answered.
  void send(int from, int to)
  {
    std::string o = debug(from, "test qxcperf " + std::to_string(to) + " 1 4 1048576", "Sent 4 messages");
    EXPECT_NE(o.find("Sent 4 messages of 1048576 bytes"), std::string::npos) << o;
  }
  // Node 3 started: its key is not the cluster's, the nodes it connects
  // to refuse it after the handshake, and it never joins.
  void otherKeyIsRefused()
  {
    ASSERT_NO_FATAL_FAILURE(launchDaemon(3));
    const std::string changed = "The key used by the cluster named ";
    EXPECT_TRUE(eventually([&] {
      return err(1).find(changed) != std::string::npos || err(2).find(changed) != std::string::npos;
    })) << err(1) << err(2) << out(3) << err(3);
    EXPECT_EQ(out(3).find("brixd ready"), std::string::npos) << out(3);
  }
  // A peer of node 3's address that does not ask for authentication is
  // answered 11 and shut: nothing it sends next is read as a message.
  void unauthenticatedPeerIsRefused()
  {
    RunResult r = raw(3, 1, "@3 " + rawHello(3, 1) + " + " + rawHeader(3, 0, 1, 77, 0));
    std::string got = gotWords(r.out);
    EXPECT_EQ(got.substr(0, 16), "F36890380000000B") << r.out;
    EXPECT_EQ(got.find(hexWordsLE({77})), std::string::npos) << r.out;
  }
  std::string keys;

 private:
  std::string prefix_, cipher_;
};

// Authentication only: the cluster's record asks for AUTHONLY.
class AuthTest : public KeyedClusterTest
{
 protected:
  AuthTest() : KeyedClusterTest("au", "AUTHONLY") {}
};

TEST_F(AuthTest, NodesWithTheClusterKeyFormTheGroupAndAnotherKeyIsRefused)
{
  EXPECT_EQ(nodes[0]->exec("stat -c %a /var/brix/ssl/id_rsa5").out, "600\n");
  ASSERT_NO_FATAL_FAILURE(startBoth());
  EXPECT_NE(out(1).find("OpenSSL library loaded"), std::string::npos) << out(1);
  EXPECT_TRUE(err(1).find("Accepted and connected to") != std::string::npos ||
              err(2).find("Accepted and connected to") != std::string::npos)
    << err(1) << err(2);
  // The connection dump names the list the connection was set up with.
  std::string dump = debug(1, "dump qxcomm", "AUTHONLY");
  EXPECT_NE(dump.find("AUTHONLY"), std::string::npos) << dump;

  ASSERT_NO_FATAL_FAILURE(otherKeyIsRefused());
  unauthenticatedPeerIsRefused();
  // The line is printed once the socket is shut, so it may follow the close.
  EXPECT_TRUE(outShows(1, "because security is required")) << out(1);
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// Authentication only: after the handshake the traffic is plain, and the
// wire shows what the test service sent (which also shows the capture
// sees the traffic).
TEST_F(AuthTest, AuthenticationOnlyLeavesTheTrafficReadable)
{
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string wire = captureWhile(*nodes[1], [&] { send(2, 1); });
  EXPECT_GT(wire.size(), size_t(4) << 20) << "frames were lost";
  EXPECT_NE(wire.find(std::string(64, '3')), std::string::npos);
}

// A new key: made beside the committed one and registered with both
// generations, taken up by qxauth on the running nodes, then committed.
// A node started with the new keys joins only once the running nodes ran
// qxauth; after the commit (and qxauth again) nodes started afresh join,
// and the connection made under the old key keeps working throughout.
TEST_F(AuthTest, ANewKeyIsTakenUpByQxauthAndStaysUsableThroughItsCommit)
{
  const std::string tool = std::string(KOVA_SOURCE_DIR) + "/tools/kovakeys";
  const std::string dir = keys + "/cluster";
  ASSERT_NO_FATAL_FAILURE(startBoth());
  auto install = [&](int i) {
    std::string ssl = nodes[i - 1]->varPath("ssl");
    ASSERT_EQ(system(("rm -rf " + ssl + " && mkdir -p " + ssl + " && cp -a " + dir + "/. " + ssl).c_str()), 0);
  };
  auto qxauth = [&](int i) {
    RunResult r = nodes[i - 1]->exec("timeout 60 " + TestNode::bin("qxauth"));
    EXPECT_EQ(r.rc, 0) << r.out;
  };
  auto callWorks = [&](int from, int to) {
    std::string o = debug(from, "test svc " + std::to_string(to) + " 1 ping", "testsvc_send: qxcSend returns");
    return o.find("testsvc_send: qxcSend returns 0\n") != std::string::npos;
  };

  // The new key, generation 6, registered beside generation 5.
  ASSERT_EQ(system((tool + " -d " + dir + " -g 6 -n -c AUTHONLY C 4660 >" + dir + "/authorized_keys").c_str()), 0);
  for (int i = 1; i <= 3; i++)
    ASSERT_NO_FATAL_FAILURE(install(i));
  // Node 3 asks for the new generation, which nodes 1 and 2 do not know
  // until they run qxauth.
  ASSERT_NO_FATAL_FAILURE(launchDaemon(3));
  EXPECT_TRUE(eventually([&] { return out(1).find("because security key has changed") != std::string::npos; }))
    << out(1) << out(3) << err(3);
  EXPECT_EQ(out(3).find("brixd ready"), std::string::npos);
  kill(pids[2], SIGKILL);
  qxauth(1);
  qxauth(2);
  EXPECT_TRUE(callWorks(1, 2)) << out(1);
  ASSERT_NO_FATAL_FAILURE(launchDaemon(3));
  EXPECT_TRUE(ready(3)) << out(3) << err(3) << err(1);

  // The commit: generation 6 becomes the committed key, 5 goes.
  ASSERT_EQ(system(("cd " + dir + " && ln -sfn id_rsa6 id_rsa_committed && mv id_rsa_new.cert id_rsa_committed.cert"
                    " && rm -f id_rsa_new id_rsa5").c_str()),
            0);
  ASSERT_EQ(system(("{ echo clusterName=C; echo clusterID=4660; echo cipherList=AUTHONLY; "
                    "echo committedKeyGenNumber=6; echo committedPublicKey=; openssl x509 -in " +
                    dir + "/id_rsa_committed.cert -pubkey -noout; } >" + dir + "/authorized_keys")
                       .c_str()),
            0);
  for (int i = 1; i <= 3; i++)
  {
    ASSERT_NO_FATAL_FAILURE(install(i));
    qxauth(i);
  }
  EXPECT_TRUE(callWorks(1, 2)) << out(1);
  // Node 3 started again under the committed key joins.
  kill(pids[2], SIGKILL);
  ASSERT_TRUE(eventually([&] { return kill(pids[2], 0) != 0; }));
  ASSERT_NO_FATAL_FAILURE(launchDaemon(3));
  EXPECT_TRUE(ready(3)) << out(3) << err(3) << err(1);
  EXPECT_TRUE(callWorks(3, 1)) << out(3);
}

// The cluster manager's qxauth spreads a changed cluster setting to the
// other nodes (the info-change message): node 2's list of the clusters
// with nodes here shows the cipher list node 1 now has registered, without
// the keys, which only the manager keeps.
TEST_F(AuthTest, TheManagerSpreadsAChangedClusterSetting)
{
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string row = "C                        1191       5      -1 AES128-SHA";
  std::string keysFile = nodes[0]->varPath("ssl/authorized_keys");
  ASSERT_EQ(system(("sed -i s/cipherList=AUTHONLY/cipherList=AES128-SHA/ " + keysFile).c_str()), 0);
  EXPECT_EQ(dumpCfg(2).find("AES128-SHA"), std::string::npos);
  RunResult r = nodes[0]->exec("timeout 60 " + TestNode::bin("qxauth"));
  EXPECT_EQ(r.rc, 0) << r.out;
  std::string d1 = dumpCfg(1);
  EXPECT_NE(d1.find(row), std::string::npos) << d1;
  std::string d2;
  EXPECT_TRUE(eventually([&] {
    d2 = dumpCfg(2);
    return d2.find("C                        1191      -1      -1 AES128-SHA") != std::string::npos;
  })) << d2;
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

// Encrypting connections: the cluster's record asks for AES128-SHA.
class EncryptTest : public KeyedClusterTest
{
 protected:
  EncryptTest() : KeyedClusterTest("en", "AES128-SHA") {}
};

// Two nodes form the group over encrypted connections; the dump names the
// cipher; 4 MiB of the test service's pattern cross in both directions and
// no 64-byte run of it shows on node 2's wire.  A third node with another
// key never joins, and a peer that skips authentication is refused.
TEST_F(EncryptTest, TheGroupFormsAndTheWireShowsNoneOfTheTraffic)
{
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string dump = debug(1, "dump qxcomm", "AES128-SHA");
  EXPECT_NE(dump.find("AES128-SHA"), std::string::npos) << dump;
  std::string wire = captureWhile(*nodes[1], [&] {
    send(2, 1);
    send(1, 2);
  });
  EXPECT_GT(wire.size(), size_t(8) << 20) << "frames were lost";
  EXPECT_EQ(wire.find(std::string(64, '3')), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(otherKeyIsRefused());
  kill(pids[2], SIGKILL);
  ASSERT_TRUE(eventually([&] { return kill(pids[2], 0) != 0; }));
  unauthenticatedPeerIsRefused();
  EXPECT_EQ(kill(pids[0], 0), 0);
  EXPECT_EQ(kill(pids[1], 0), 0);
}

}  // namespace
