// Known-cluster records, the key file reader, the cipher list between two
// clusters and the key generations a peer's key is accepted under, with
// keys made by tools/kovakeys and the real TLS library.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qx/cfgmgr/ClusterInfo.h"
#include "qx/cfgmgr/InfoChange.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/SecurityImp.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[512];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  if (p != nullptr)
    pclose(p);
  return out;
}

std::string readFile(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys of cluster A (committed 5, new 6) and B (7), their records, and a
// loaded layer.
class KeyFileTest : public ::testing::Test
{
 protected:
  static std::string root;
  static std::unique_ptr<SecurityImp> sec;
  static void SetUpTestSuite()
  {
    char tmpl[] = "/tmp/keyfiletestXXXXXX";
    root = mkdtemp(tmpl);
    const std::string tool = std::string(KOVA_SOURCE_DIR) + "/tools/kovakeys";
    run(tool + " -d " + root + "/a -g 5 A 100 > " + root + "/a.rec");
    run(tool + " -d " + root + "/a -g 6 -n -c AES128-SHA A 100 > " + root + "/a.newrec");
    run(tool + " -d " + root + "/b -g 7 -c AUTHONLY B 200 > " + root + "/b.rec");
    sec = std::make_unique<SecurityImp>((root + "/a").c_str());
    (void)sec->loadLibrary("libssl.so.3");
    (void)sec->loadKeys();
  }
  static void TearDownTestSuite()
  {
    sec.reset();
    run("rm -rf " + root);
  }
  void SetUp() override { ASSERT_TRUE(sec->isLoaded()); }

  // Reads `text` as a key file; the error and what was printed.
  Errno load(ClusterInfoList &l, const std::string &text, std::string *errP)
  {
    std::string path = root + "/keys";
    std::ofstream(path) << text;
    testing::internal::CaptureStderr();
    Errno e = l.addFromFile(path.c_str(), sec.get());
    *errP = testing::internal::GetCapturedStderr();
    return e;
  }
  std::string rec(const char *n) { return readFile(root + "/" + n); }
};
std::string KeyFileTest::root;
std::unique_ptr<SecurityImp> KeyFileTest::sec;

TEST_F(KeyFileTest, RecordsOfTheToolAreReadWithTheirKeys)
{
  ClusterInfoList l;
  std::string err;
  ASSERT_EQ(load(l, rec("a.newrec") + rec("b.rec"), &err), E_OK) << err;
  EXPECT_EQ(err, "");
  ClusterInfo *a = l.find("a");  // names compare without regard to case
  ClusterInfo *b = l.find(200);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(l.getHead(), b);  // new records go to the head
  EXPECT_EQ(a->clusterId, 100u);
  EXPECT_EQ(a->committedKeyGenNumber, 5);
  EXPECT_EQ(a->newKeyGenNumber, 6);
  EXPECT_STREQ(a->cipherListP, "AES128-SHA");
  EXPECT_STREQ(b->cipherListP, "AUTHONLY");
  EXPECT_EQ(b->newKeyGenNumber, -1);
  EXPECT_EQ(b->newKeyP, nullptr);

  // The keys read are this node's keys, byte for byte.
  PublicKey *c = nullptr, *n = nullptr;
  ASSERT_EQ(sec->getKeys(&c, &n), E_OK);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(c->sameBytes(a->committedKeyP, a->committedKeyLen));
  EXPECT_TRUE(n->sameBytes(a->newKeyP, a->newKeyLen));

  // Generation 0 accepts a committed key of any generation, a new key only
  // under its own.
  struct
  {
    int32_t gen;
    const PublicKey *key;
    bool in;
  } cases[] = {{5, c, true}, {0, c, true}, {6, c, false}, {6, n, true}, {0, n, false}, {5, n, false}};
  for (auto &k : cases)
    EXPECT_EQ(l.contains(k.gen, k.key->getLen(), k.key->getData()), k.in) << k.gen << (k.key == c ? " c" : " n");
  delete c;
  delete n;

  // A generation given after its key is kept.
  ClusterInfoList late;
  std::string text = rec("b.rec");
  size_t g = text.find("committedKeyGenNumber=7\n");
  ASSERT_NE(g, std::string::npos);
  text.erase(g, strlen("committedKeyGenNumber=7\n"));
  ASSERT_EQ(load(late, text + "committedKeyGenNumber=9\n", &err), E_OK) << err;
  EXPECT_EQ(late.find("B")->committedKeyGenNumber, 9);
  EXPECT_NE(late.find("B")->committedKeyP, nullptr);
}

TEST_F(KeyFileTest, BadLinesNameTheFileTheErrorAndTheStep)
{
  struct Case
  {
    const char *text;
    Errno err;
    int rc;
    const char *kept;  // the record the list holds afterwards, or ""
  } cases[] = {
    {"clusterName=alpha beta\nclusterID=100\n", E_OK, 0, "alpha"},
    {"clusterName=A\ncommittedKeyGenNumber=-3\n", E_RANGE, 17, ""},
    {"clusterName=A\nclusterID=12a\n", E_INVAL, 8, ""},
    {"clusterName=A\nclusterID=-5\n", E_INVAL, 8, ""},
    {"clusterName=A\nclusterID=9223372036854775807\n", E_RANGE, 9, ""},
    {"clusterName=A\nclusterID=9223372036854775806\n", E_OK, 0, "A"},
    {"clusterName=A\nnewKeyGenNumber=2147483647\n", E_RANGE, 13, ""},
    {"clusterName=A\nnewKeyGenNumber=7x\n", E_INVAL, 12, ""},
    {"clusterName=A\nclusterID=1\nclusterName=B\nno equals sign\n", E_INVAL, 4, "A"},
    {"clusterID=5\n", E_INVAL, 5, ""},
    {"clusterName=A\ncommittedPublicKey=\nnot a key\n", E_INVAL, 18, ""},
    {"clusterName=A\nnewCertificate=\nnot a certificate\n", E_INVAL, 20, ""},
    {"clusterName=A\nsomethingElse=1\ncommittedKeyDigest=ab\n", E_OK, 0, "A"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    ClusterInfoList l;
    std::string err;
    EXPECT_EQ(load(l, c.text, &err), c.err);
    if (c.err == E_OK)
    {
      EXPECT_EQ(err, "");
    }
    else
    {
      std::string want = "Unable to load keys from " + root + "/keys, err " + std::to_string(c.err) + " rc " +
                         std::to_string(c.rc) + ".\n";
      EXPECT_NE(err.find(want), std::string::npos) << err;
    }
    if (*c.kept != '\0')
    {
      ASSERT_NE(l.getHead(), nullptr);
      EXPECT_STREQ(l.getHead()->clusterNameP, c.kept);
      EXPECT_EQ(l.getHead()->nextP, nullptr);
    }
    else
    {
      EXPECT_TRUE(l.isEmpty());
    }
  }
  ClusterInfoList l;
  std::string err;
  EXPECT_EQ(load(l, "clusterName=A\ncipherList=NO-SUCH-CIPHER\n", &err), E_INVAL);
  EXPECT_NE(err.find("Unsupported cipherList in authorized_keys file: NO-SUCH-CIPHER\n"), std::string::npos) << err;
  EXPECT_NE(err.find("rc 10."), std::string::npos) << err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(l.addFromFile((root + "/none").c_str(), sec.get()), E_NOENT);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to load keys from " + root + "/none, err 2 rc 2.\n"), std::string::npos) << err;
}

TEST(ClusterInfoTest, SettersChangeOnlyWhatDiffers)
{
  ClusterInfo ci;
  const unsigned char k1[] = {1, 2, 3}, k2[] = {4, 5};
  ASSERT_EQ(ci.setCommittedKey(k1, 3, 5), E_OK);
  EXPECT_TRUE(ci.changed);
  ci.changed = false;
  // The same bytes under another generation: nothing changes.
  ASSERT_EQ(ci.setCommittedKey(k1, 3, 8), E_OK);
  EXPECT_EQ(ci.committedKeyGenNumber, 5);
  EXPECT_FALSE(ci.changed);
  ASSERT_EQ(ci.setCommittedKey(k2, 2, 8), E_OK);
  EXPECT_EQ(ci.committedKeyGenNumber, 8);
  EXPECT_TRUE(ci.changed);
  ci.changed = false;
  // Clearing is no change.
  ASSERT_EQ(ci.setCommittedKey(nullptr, 0, 9), E_OK);
  EXPECT_EQ(ci.committedKeyGenNumber, -1);
  EXPECT_EQ(ci.committedKeyLen, 0u);
  EXPECT_FALSE(ci.changed);
  ASSERT_EQ(ci.setClusterName("A"), E_OK);
  ci.changed = false;
  ASSERT_EQ(ci.setClusterName("A"), E_OK);
  ASSERT_EQ(ci.setCipherList("AUTHONLY"), E_OK);
  EXPECT_TRUE(ci.changed);
  ci.changed = false;
  ASSERT_EQ(ci.setCipherList("AUTHONLY"), E_OK);
  EXPECT_FALSE(ci.changed);
  ASSERT_EQ(ci.setNewKey(k1, 3, 2), E_OK);
  ClusterInfo copy(ci);
  ASSERT_TRUE(copy.ok());
  EXPECT_STREQ(copy.clusterNameP, "A");
  EXPECT_STREQ(copy.cipherListP, "AUTHONLY");
  EXPECT_EQ(copy.newKeyGenNumber, 2);
  EXPECT_EQ(memcmp(copy.newKeyP, k1, 3), 0);
  EXPECT_FALSE(copy.changed);
}

TEST(ClusterInfoTest, ListsAddUpdateAndRemoveByIdAndSeenFlag)
{
  ClusterInfoList l;
  const unsigned char k[] = {9, 9};
  ASSERT_EQ(l.add("A", 100, 1191, 5, 2, k, -1, 0, nullptr, "AUTHONLY"), E_OK);
  // An id already listed: nothing changes, and that is no error.
  ASSERT_EQ(l.add("Other", 100, 1, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
  EXPECT_STREQ(l.find(100)->clusterNameP, "A");
  ASSERT_EQ(l.update("A2", 100, 2000, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
  EXPECT_STREQ(l.find(100)->clusterNameP, "A2");
  EXPECT_EQ(l.find(100)->tcpPort, 2000);
  EXPECT_EQ(l.find(100)->committedKeyP, nullptr);
  EXPECT_STREQ(l.find(100)->cipherListP, "AUTHONLY");  // not given: kept
  ASSERT_EQ(l.update("B", 200, 1191, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
  ASSERT_EQ(l.add("C", 300, 1191, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
  EXPECT_EQ(l.remove(999), E_INVAL);
  EXPECT_EQ(l.remove(200), E_OK);
  EXPECT_FALSE(l.contains(200));
  l.find(300)->seen = true;
  l.removeUnseen();
  EXPECT_FALSE(l.contains(100));
  EXPECT_TRUE(l.contains(300));
  ASSERT_EQ(l.add("D", 400, 1191, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
  l.removeAllBut(400);
  EXPECT_EQ(l.getHead()->clusterId, 400u);
  EXPECT_EQ(l.getHead()->nextP, nullptr);
  EXPECT_EQ(l.find("nobody"), nullptr);
}

// The list between two clusters comes from the local key list: the
// connecting cluster's, or the accepting one's when the connecting one
// asks only for authentication, in any case.
TEST_F(KeyFileTest, CipherListBetweenTwoClustersAndKeyGenerations)
{
  ClusterConfiguration cc(0, 100);
  const unsigned char k1[] = {1}, k2[] = {2}, k3[] = {3};
  ASSERT_EQ(cc.keyList.add("A", 100, 1191, 5, 1, k1, 6, 1, k2, "authonly"), E_OK);
  ASSERT_EQ(cc.keyList.add("B", 200, 1191, 7, 1, k3, -1, 0, nullptr, "AES128-SHA"), E_OK);
  ASSERT_EQ(cc.keyList.add("N", 300, 1191, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
  struct
  {
    const char *conn, *acc, *want;
  } cases[] = {{"A", "B", "AES128-SHA"}, {"B", "A", "AES128-SHA"}, {"a", "a", "authonly"},
               {"A", "Z", nullptr},      {"Z", "B", nullptr},        {"N", "B", nullptr}};
  for (auto &c : cases)
  {
    char *l = cc.getCipherListCopy(c.conn, c.acc);
    if (c.want == nullptr)
    {
      EXPECT_EQ(l, nullptr) << c.conn << " " << c.acc;
    }
    else
    {
      EXPECT_STREQ(l, c.want) << c.conn << " " << c.acc;
    }
    ClusterConfiguration::freeCipherListCopy(l);
  }
  EXPECT_EQ(cc.getKeyGenNumber("A"), 6);  // the new key's when there is one
  EXPECT_EQ(cc.getKeyGenNumber("b"), 7);
  EXPECT_EQ(cc.getKeyGenNumber("Z"), -1);
  EXPECT_EQ(cc.getKeyGenNumber(nullptr), -1);
  EXPECT_TRUE(ClusterConfiguration::securityIsRequired("AES128-SHA"));
  EXPECT_FALSE(ClusterConfiguration::securityIsRequired("AuthOnly"));
  EXPECT_FALSE(ClusterConfiguration::securityIsRequired("empty"));
}

// EMPTY in any case needs no keys: no key file is read.  Another list
// loads the library, this node's keys and the authorized keys.
TEST_F(KeyFileTest, InitSecurityReadsKeysOnlyWhenAuthenticationIsRequired)
{
  const char *savedDir = ClusterConfiguration::sslDir;
  char *savedList = cfgCipherList;
  SecurityImp *savedSec = secImpP;
  std::string dir = root + "/a";
  ClusterConfiguration::sslDir = dir.c_str();
  secImpP = sec.get();
  run("cat " + root + "/a.newrec " + root + "/b.rec > " + dir + "/authorized_keys");

  char empty[] = "Empty";
  cfgCipherList = empty;
  ClusterConfiguration plain(0, 100);
  EXPECT_EQ(plain.initSecurity(), E_OK);
  EXPECT_FALSE(plain.authIsRequired());
  EXPECT_TRUE(plain.keyList.isEmpty());

  char aes[] = "AES128-SHA";
  cfgCipherList = aes;
  ClusterConfiguration secure(0, 100);
  EXPECT_EQ(secure.initSecurity(), E_OK);
  EXPECT_TRUE(secure.authIsRequired());
  EXPECT_TRUE(secure.keyList.contains(100));
  EXPECT_TRUE(secure.keyList.contains(200));
  // Set up once per run.
  EXPECT_EQ(secure.initSecurity(), E_OK);

  // A broken key file fails the set-up and leaves nothing set.
  run("echo broken >> " + dir + "/authorized_keys");
  ClusterConfiguration broken(0, 100);
  testing::internal::CaptureStderr();
  EXPECT_EQ(broken.initSecurity(), E_INVAL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rc 4."), std::string::npos) << err;
  EXPECT_FALSE(broken.authIsRequired());
  EXPECT_TRUE(broken.keyList.isEmpty());

  cfgCipherList = savedList;
  secImpP = savedSec;
  ClusterConfiguration::sslDir = savedDir;
}

// ---- The info-change message

// The message as a sender builds it: the total length, then the records;
// every word turned when `swap` (a sender of the other byte order).
std::vector<uint8_t> infoMessage(const ClusterInfo *headP, bool swap)
{
  uint8_t *recs = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(infoChangeBuild(headP, &recs, &len), E_OK);
  std::vector<uint8_t> m(4 + len);
  memcpy(m.data(), &len, 4);
  memcpy(m.data() + 4, recs, len);
  delete[] recs;
  if (swap)
  {
    auto turn = [&](size_t off) {
      uint32_t w;
      memcpy(&w, m.data() + off, 4);
      w = __builtin_bswap32(w);
      memcpy(m.data() + off, &w, 4);
    };
    uint32_t total = len;
    turn(0);
    for (uint32_t off = 0; off < total;)
    {
      uint32_t rl;
      memcpy(&rl, m.data() + 4 + off, 4);
      for (int k = 0; k < 4; k++)
        turn(4 + off + 4 * size_t(k));
      off += rl;
    }
  }
  return m;
}

// Records built by the manager are read back by a node of either byte
// order: name, id (both halves), port and list replace what it had, keys
// are cleared, a record without a list keeps the one known, and a new
// cluster is added.
TEST(InfoChangeTest, RecordsCrossInBothByteOrders)
{
  for (bool swap : {false, true})
  {
    SCOPED_TRACE(swap ? "other byte order" : "same byte order");
    ClusterInfoList sent;
    ASSERT_EQ(sent.add("alpha.example", 0x123456789ULL, 1191, 5, 0, nullptr, -1, 0, nullptr, "AES128-SHA"), E_OK);
    ASSERT_EQ(sent.add("B", 200, -7, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
    std::vector<uint8_t> m = infoMessage(sent.getHead(), swap);
    // Records are padded to words: "B" with an empty list is 20 bytes.
    EXPECT_EQ(m.size() % 4, 0u);

    ClusterInfoList here;
    const unsigned char key[3] = {1, 2, 3};
    ASSERT_EQ(here.add("old-name", 0x123456789ULL, 1, 5, 3, key, 6, 3, key, "AUTHONLY"), E_OK);
    ASSERT_EQ(here.add("B", 200, 1191, -1, 0, nullptr, -1, 0, nullptr, "AUTHONLY"), E_OK);
    ASSERT_EQ(infoChangeApply(m.data(), uint32_t(m.size()), swap, &here), E_OK);
    ClusterInfo *a = here.find(0x123456789ULL);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->clusterNameP, "alpha.example");
    EXPECT_EQ(a->tcpPort, 1191);
    EXPECT_STREQ(a->cipherListP, "AES128-SHA");
    EXPECT_EQ(a->committedKeyLen, 0u);
    EXPECT_EQ(a->committedKeyGenNumber, -1);
    EXPECT_EQ(a->newKeyGenNumber, -1);
    ClusterInfo *b = here.find(uint64_t(200));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->tcpPort, -7);
    EXPECT_STREQ(b->cipherListP, "AUTHONLY");

    ClusterInfoList fresh;
    ASSERT_EQ(infoChangeApply(m.data(), uint32_t(m.size()), swap, &fresh), E_OK);
    EXPECT_NE(fresh.find("alpha.example"), nullptr);
    EXPECT_NE(fresh.find("b"), nullptr);
  }
  // An empty change changes nothing.
  uint32_t zero = 0;
  ClusterInfoList none;
  EXPECT_EQ(infoChangeApply(reinterpret_cast<uint8_t *>(&zero), 4, false, &none), E_OK);
  EXPECT_TRUE(none.isEmpty());
  // A record without a name cannot be sent.
  ClusterInfoList nameless;
  ClusterInfo *ci = new ClusterInfo;
  nameless.insert(ci);
  uint8_t *recs = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(infoChangeBuild(nameless.getHead(), &recs, &len), E_INVAL);
}

// Messages a peer may send that do not hold what they claim are refused
// (22) before any record is used: the list stays as it was.
TEST(InfoChangeTest, ShortOrInconsistentMessagesChangeNothing)
{
  ClusterInfoList sent;
  ASSERT_EQ(sent.add("C", 300, 1191, -1, 0, nullptr, -1, 0, nullptr, "AUTHONLY"), E_OK);
  ASSERT_EQ(sent.add("A", 100, 1191, -1, 0, nullptr, -1, 0, nullptr, nullptr), E_OK);
  const std::vector<uint8_t> good = infoMessage(sent.getHead(), false);
  auto setWord = [](std::vector<uint8_t> &m, size_t off, uint32_t v) { memcpy(m.data() + off, &v, 4); };
  struct Case
  {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> change;
  };
  // The first record ("A", 20 bytes) sits at offset 4, the second at 24.
  const Case cases[] = {
    {"shorter than its total length", [](std::vector<uint8_t> &m) { m.resize(3); }},
    {"total beyond the message", [&](std::vector<uint8_t> &m) { setWord(m, 0, uint32_t(m.size())); }},
    {"total inside a record", [&](std::vector<uint8_t> &m) { setWord(m, 0, 30); }},
    {"record length 0", [&](std::vector<uint8_t> &m) { setWord(m, 24, 0); }},
    {"record length below the smallest", [&](std::vector<uint8_t> &m) { setWord(m, 4, 16); }},
    {"record length not a multiple of 4", [&](std::vector<uint8_t> &m) { setWord(m, 4, 21); }},
    {"record longer than the rest", [&](std::vector<uint8_t> &m) { setWord(m, 24, 64); }},
    {"name without its NUL", [&](std::vector<uint8_t> &m) { memset(m.data() + 4 + 16, 'x', 4); }},
    {"cipher list without its NUL", [&](std::vector<uint8_t> &m) { memset(m.data() + 24 + 18, 'x', 10); }},
    {"empty name", [&](std::vector<uint8_t> &m) { m[4 + 16] = 0; }},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> m = good;
    c.change(m);
    ClusterInfoList here;
    ASSERT_EQ(here.add("A", 100, 1, -1, 0, nullptr, -1, 0, nullptr, "AUTHONLY"), E_OK);
    EXPECT_EQ(infoChangeApply(m.data(), uint32_t(m.size()), false, &here), E_INVAL);
    EXPECT_EQ(here.find(uint64_t(300)), nullptr);
    ASSERT_NE(here.find(uint64_t(100)), nullptr);
    EXPECT_EQ(here.find(uint64_t(100))->tcpPort, 1);
  }
  EXPECT_EQ(infoChangeApply(nullptr, 0, false, nullptr), E_INVAL);
}

}  // namespace
