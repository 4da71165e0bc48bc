// The requesting side of user-id remapping and the caches it fills: a
// caller's credential and a file's owner and group translated through the
// owning cluster's manager (node A of the network double) and the fake
// mapping programs, the cache entries that result, and the caches' own
// rules (refresh in place, removal, staleness, growth, uses).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "qx/cfgmgr/UIDDomain.h"
#include "qx/cfgmgr/UidMapPrograms.h"
#include "qx/cfgmgr/UidRemapMsgs.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/InodeTimeValue.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/tests/childTestSupport.h"

namespace {

class UidRemapTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    if (SCN.scnTableP == nullptr)
      initChildren();
    char tmpl[] = "/tmp/uidremapXXXXXX";
    dir = mkdtemp(tmpl);
    // bxuid2name runs as the caller: it must reach the directory.
    chmod(dir.c_str(), 0777);
    savedDir = uidMapProgramDir;
    uidMapProgramDir = dir.c_str();
    // The caches in the heap pools of a segment of the test's own.
    fake.create();
    seg = fake.seg();
    seg->enableUIDremap = 1;
    seg->enableStatUIDremap = 1;
    seg->uidExpiration = 36000;
    // This configuration is the table's only one meanwhile.
    savedTable0 = ClusterConfiguration::ClusterTablePP[0];
    savedCount = ClusterConfiguration::nClusters;
    ClusterConfiguration::ClusterTablePP[0] = cc;
    ClusterConfiguration::nClusters = 1;
    // The configuration's own domain (from start-up) aside meanwhile.
    savedDomain = cc->uidDomain.get();
    cc->uidDomain = nullptr;
    ASSERT_EQ(cc->setupUidDomain("adom"), E_OK);
    dom = cc->uidDomain.get();
    ASSERT_NE(dom, nullptr);
    setMgr(A);
  }
  void TearDown() override
  {
    UIDDomain::EndUse(cc->uidDomain.get());
    cc->uidDomain = savedDomain;
    ClusterConfiguration::ClusterTablePP[0] = savedTable0;
    ClusterConfiguration::nClusters = savedCount;
    setMgr(NODE_NONE);
    fake.destroy();
    uidMapProgramDir = savedDir;
    (void)system(("rm -rf " + dir).c_str());
    QxcTest::TearDown();
  }
  void setMgr(NodeAddr a)
  {
    cc->nodeTableMutex.acquire();
    cc->cfgMgrAddr = a;
    cc->nodeTableMutex.release();
  }
  void program(const char *name, const std::string &body)
  {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\ncat >" << dir << "/" << name << ".in\n" << body;
    chmod(path.c_str(), 0755);
  }
  std::string input(const char *name)
  {
    std::ifstream f(dir + "/" + name + ".in");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Node A answers type 28 with these numbers (a count first).
  void answerNumbers(NodeAddr node, const std::vector<uint32_t> &numbers)
  {
    link.peer(node).answer = [numbers](const SentMsg &, int *, std::string *data) {
      uint32_t n = static_cast<uint32_t>(numbers.size());
      data->assign(reinterpret_cast<const char *>(&n), 4);
      data->append(reinterpret_cast<const char *>(numbers.data()), numbers.size() * 4);
    };
  }
  static ext_cred_t cred(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups)
  {
    ext_cred_t c = {};
    c.uid = uid;
    c.gid = gid;
    c.ngroups = static_cast<uint16_t>(groups.size());
    for (size_t i = 0; i < groups.size() && i < EXT_CRED_MAX_GROUPS; i++)
      c.groups[i] = groups[i];
    return c;
  }

  std::string dir;
  const char *savedDir = nullptr;
  FakeSegment fake;
  SharedSeg *seg = nullptr;
  UIDDomain *dom = nullptr;
  UIDDomain *savedDomain = nullptr;
  ClusterConfiguration *savedTable0 = nullptr;
  int savedCount = 0;
};

TEST_F(UidRemapTest, ACredentialBecomesTheOwnersAndIsCachedUnderTheCallersUid)
{
  program("bxuid2name", "printf 'alice\\nstaff\\nwheel\\n'\n");
  answerNumbers(A, {2000, 3000, 3001});
  ext_cred_t c = cred(1000, 100, {101});
  ASSERT_EQ(cc->remapCredentials(&c, nullptr, 0), E_OK);
  EXPECT_EQ(c.uid, 2000u);
  EXPECT_EQ(c.gid, 3000u);
  ASSERT_EQ(c.ngroups, 1);
  EXPECT_EQ(c.groups[0], 3001u);
  // The program got the user, then the group and the supplementary
  // group; the manager the names with the group count.
  EXPECT_EQ(input("bxuid2name"), "1000\n100\n101\n");
  std::vector<std::string> sent = link.dataSentTo(A, 1, 28);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], buildUidRemap(2, "alice\nstaff\nwheel\n"));
  void *cachedP = nullptr;
  ASSERT_EQ(dom->findCachedCred(1000, &cachedP), E_OK);
  EXPECT_EQ(static_cast<ext_cred_t *>(cachedP)->uid, 2000u);
  EXPECT_EQ(static_cast<ext_cred_t *>(cachedP)->groups[0], 3001u);
  // The module's copy, taken under the domain's lock.
  ext_cred_t copy = {};
  ASSERT_EQ(dom->copyCachedCred(1000, &copy), E_OK);
  EXPECT_EQ(copy.uid, 2000u);
  EXPECT_EQ(copy.gid, 3000u);
  EXPECT_EQ(dom->copyCachedCred(1001, &copy), 2);

  // Mapped again: the entry is refreshed in place, not doubled.
  answerNumbers(A, {2100, 3100});
  c = cred(1000, 100, {});
  ASSERT_EQ(cc->remapCredentials(&c, nullptr, 0), E_OK);
  EXPECT_EQ(dom->credTab.nEntries, 1u);
  ASSERT_EQ(dom->findCachedCred(1000, &cachedP), E_OK);
  EXPECT_EQ(static_cast<ext_cred_t *>(cachedP)->uid, 2100u);
  EXPECT_EQ(static_cast<ext_cred_t *>(cachedP)->ngroups, 0);
}

TEST_F(UidRemapTest, AFailedMappingLeavesTheCredentialAndCachesNothing)
{
  struct Case
  {
    const char *uid2name;
    std::vector<uint32_t> answer;
    Errno want;
  } cases[] = {
    {"echo alice\necho staff\n", {2000}, E_INVAL},        // one number only
    {"exit 2\n", {2000, 3000}, E_INVAL},                  // the program fails
    {"true\n", {2000, 3000}, E_INVAL},                    // no names
  };
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.uid2name);
    program("bxuid2name", k.uid2name);
    answerNumbers(A, k.answer);
    ext_cred_t c = cred(1001, 100, {101, 102});
    EXPECT_EQ(cc->remapCredentials(&c, nullptr, 0), k.want);
    EXPECT_EQ(c.uid, 1001u);
    EXPECT_EQ(c.gid, 100u);
    EXPECT_EQ(c.ngroups, 2);
    void *cachedP = nullptr;
    EXPECT_EQ(dom->findCachedCred(1001, &cachedP), 2);
  }
  // The manager's error comes back as it is.
  program("bxuid2name", "echo alice\necho staff\n");
  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    int32_t code = 109;
    data->assign(reinterpret_cast<const char *>(&code), 4);
  };
  ext_cred_t c = cred(1001, 100, {});
  EXPECT_EQ(cc->remapCredentials(&c, nullptr, 0), 109);
  EXPECT_EQ(c.uid, 1001u);
  // No manager: 212 at once.
  setMgr(NODE_NONE);
  EXPECT_EQ(cc->remapCredentials(&c, nullptr, 0), E_NO_MGR);
}

TEST_F(UidRemapTest, ANodeThatIsNoManagerAnyMoreSendsTheRequestToTheNewOne)
{
  program("bxuid2name", "echo alice\necho staff\n");
  link.peer(A).answer = [this](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    int32_t code = E_NOT_MANAGER;
    data->assign(reinterpret_cast<const char *>(&code), 4);
    setMgr(B);
  };
  answerNumbers(B, {2000, 3000});
  ext_cred_t c = cred(1000, 100, {});
  ASSERT_EQ(cc->remapCredentials(&c, nullptr, 0), E_OK);
  EXPECT_EQ(c.uid, 2000u);
  EXPECT_EQ(link.dataSentTo(A, 1, 28).size(), 1u);
  EXPECT_EQ(link.dataSentTo(B, 1, 28).size(), 1u);
}

TEST_F(UidRemapTest, AnOwnerAndGroupBecomeLocalNumbersAndAreCached)
{
  program("bxname2uid", "printf '1000\\n100\\n'\n");
  link.peer(A).answer = [](const SentMsg &, int *, std::string *data) {
    *data = std::string("alice\nstaff\n") + '\0';
  };
  uint32_t uid = 2000, gid = 3000;
  ASSERT_EQ(cc->remapStatIDPair(1, 1, &uid, &gid), E_OK);
  EXPECT_EQ(uid, 1000u);
  EXPECT_EQ(gid, 100u);
  EXPECT_EQ(input("bxname2uid"), "alice\n2000\nstaff\n3000\n");
  EXPECT_EQ(link.dataSentTo(A, 1, 29).back(), buildUidReverseMap({2000}, {3000}));
  uint32_t mapped = 0;
  ASSERT_EQ(dom->findCachedID(2000, &mapped, nullptr, UR_remappedUid), E_OK);
  EXPECT_EQ(mapped, 1000u);
  ASSERT_EQ(dom->findCachedID(3000, &mapped, nullptr, UR_remappedGid), E_OK);
  EXPECT_EQ(mapped, 100u);

  // The group alone: only the gid is asked for and written.
  program("bxname2uid", "echo 101\n");
  link.peer(A).answer = [](const SentMsg &, int *, std::string *data) { *data = std::string("wheel\n") + '\0'; };
  uid = 7;
  gid = 3001;
  ASSERT_EQ(cc->remapStatIDPair(0, 1, &uid, &gid), E_OK);
  EXPECT_EQ(uid, 7u);
  EXPECT_EQ(gid, 101u);

  // A program whose count differs, or non-digits: 22 and both unchanged.
  for (const char *body : {"echo 1000\n", "echo 10x0; echo 100\n"})
  {
    SCOPED_TRACE(body);
    program("bxname2uid", body);
    link.peer(A).answer = [](const SentMsg &, int *, std::string *data) {
      *data = std::string("bob\nstaff\n") + '\0';
    };
    uid = 2002;
    gid = 3002;
    EXPECT_EQ(cc->remapStatIDPair(1, 1, &uid, &gid), E_INVAL);
    EXPECT_EQ(uid, 2002u);
    EXPECT_EQ(gid, 3002u);
    EXPECT_EQ(dom->findCachedID(2002, &mapped, nullptr, UR_remappedUid), 2);
  }
  // A reply without its NUL is refused.
  link.peer(A).answer = [](const SentMsg &, int *, std::string *data) { *data = "bob\n"; };
  EXPECT_EQ(cc->remapStatIDPair(1, 0, &uid, &gid), E_INVAL);
  EXPECT_EQ(cc->remapStatIDPair(0, 0, &uid, &gid), E_INVAL);
}

TEST_F(UidRemapTest, CachesRefreshRemoveAgeAndGrow)
{
  ext_cred_t c = cred(5, 6, {7});
  ASSERT_EQ(dom->cacheCred(5, &c, nullptr, 0, nullptr), E_OK);
  ASSERT_EQ(dom->cacheIDMapping(9, 90, nullptr, UR_remappedUid), E_OK);
  ASSERT_EQ(dom->cacheIDMapping(9, 91, nullptr, UR_remappedGid), E_OK);
  const uint32_t ids[] = {2000, 100};
  ASSERT_EQ(dom->cacheCred(0, nullptr, "alice\nstaff\n", 2, ids), E_OK);
  uint32_t got[4] = {}, count = 0;
  ASSERT_EQ(dom->findCachedName2cred("alice\nstaff\n", &count, got, 4), E_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(got[1], 100u);
  EXPECT_EQ(dom->findCachedName2cred("alice\n", &count, got, 4), 2);

  // A reverse map's names, both asked for, and one without a newline.
  const uint32_t u = 2000, g = 100;
  ASSERT_EQ(dom->cacheIDMappings(1, 1, &u, &g, "alice\nstaff\n"), E_OK);
  char names[64];
  ASSERT_EQ(dom->findCachedIDs(1, 1, &u, &g, names, sizeof names), E_OK);
  EXPECT_STREQ(names, "alice\nstaff\n");
  ASSERT_EQ(dom->findCachedIDs(1, 0, &u, &g, names, sizeof names), E_OK);
  EXPECT_STREQ(names, "alice\n");
  EXPECT_EQ(dom->cacheIDMappings(1, 1, &u, &g, "alice"), E_INVAL);
  const uint32_t other = 2001;
  EXPECT_EQ(dom->findCachedIDs(1, 1, &other, &g, names, sizeof names), 2);

  // Removal by number and kind.
  EXPECT_EQ(dom->invalidateCachedMapping(9, UR_remappedGid), E_OK);
  EXPECT_EQ(dom->invalidateCachedMapping(9, UR_remappedGid), 2);
  uint32_t mapped = 0;
  EXPECT_EQ(dom->findCachedID(9, &mapped, nullptr, UR_remappedUid), E_OK);
  EXPECT_EQ(dom->invalidateCachedMapping(5, UR_credOfUid), E_OK);
  void *credP = nullptr;
  EXPECT_EQ(dom->findCachedCred(5, &credP), 2);

  // Staleness: an entry from an earlier second is stale with expiration
  // 0; the sync's clean removes it.
  URCacheObj *e = dom->idTab.find(9, UR_remappedUid, nullptr);
  ASSERT_NE(e, nullptr);
  e->timeStamp -= 10;
  seg->uidExpiration = 5;
  EXPECT_EQ(dom->findCachedID(9, &mapped, nullptr, UR_remappedUid), E_UR_STALE);
  const uint32_t before = dom->idTab.nEntries;
  dom->cleanCache();
  EXPECT_EQ(dom->idTab.nEntries, before - 1);
  EXPECT_EQ(dom->findCachedID(9, &mapped, nullptr, UR_remappedUid), 2);
  seg->uidExpiration = 36000;

  // 32 buckets grow to 64 once more than 64 entries are counted; every
  // entry is found afterwards.
  URHashTab &t = dom->idTab;
  for (uint32_t id = 100; t.nEntries <= 64; id++)
    ASSERT_EQ(dom->cacheIDMapping(id, id + 1, nullptr, UR_remappedUid), E_OK);
  EXPECT_EQ(t.nBuckets, 32u);
  ASSERT_EQ(dom->rebalance(), E_OK);
  EXPECT_EQ(t.nBuckets, 64u);
  for (uint32_t id = 100; id < 100 + 60; id++)
  {
    ASSERT_EQ(dom->findCachedID(id, &mapped, nullptr, UR_remappedUid), E_OK) << id;
    EXPECT_EQ(mapped, id + 1);
  }
  ASSERT_EQ(dom->rebalance(), E_OK);
  EXPECT_EQ(t.nBuckets, 64u);
}

TEST_F(UidRemapTest, DomainsOfOneNameAreSharedAndLiveWhileUsed)
{
  // The local domain is found by its name, with a use taken.
  UIDDomain *same = ClusterConfiguration::findUidDomainByName("adom");
  ASSERT_EQ(same, dom);
  EXPECT_EQ(dom->holdCount, 2);
  UIDDomain::EndUse(same);
  EXPECT_EQ(dom->holdCount, 1);
  EXPECT_EQ(ClusterConfiguration::findUidDomainByName(""), nullptr);
  EXPECT_EQ(ClusterConfiguration::findUidDomainByName("bdom"), nullptr);
  // Set once: the same name again is fine, another refused.
  EXPECT_EQ(cc->setupUidDomain("adom"), E_OK);
  EXPECT_EQ(cc->setupUidDomain("bdom"), E_INVAL);
  EXPECT_EQ(cc->getUidDomainLen(), 4);

  // Tables only for the kinds of remapping that are on.
  Errno err = E_OK;
  seg->enableStatUIDremap = 0;
  UIDDomain *d = UIDDomain::create("", true, false, &err);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name(), "");
  EXPECT_TRUE(d->domainName.isNull());
  EXPECT_EQ(d->cacheIDMapping(1, 2, nullptr, UR_remappedUid), 2);
  ext_cred_t c = cred(1, 1, {});
  EXPECT_EQ(d->cacheCred(1, &c, nullptr, 0, nullptr), E_OK);
  UIDDomain::EndUse(d);
}

}  // namespace
