// The manager role's token servers on one node: the server list the
// manager wants and the creation of the token domain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/SGMgrRequests.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/cfgmgr/tests/ownManagedSG.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/tests/sgDescDiskFixture.h"
#include "qx/stripe/SGServices.h"
#include "qx/tm/TokenClass.h"

namespace {

std::vector<int32_t> values(const NodeAddr *a, int n)
{
  std::vector<int32_t> v;
  for (int i = 0; i < n; i++)
    v.push_back(static_cast<int32_t>(a[i].value()));
  return v;
}

// What the token layer was asked.
struct Created
{
  int calls = 0;
  std::vector<int32_t> list;
} created;

// Node 12 (this one) manages a file system of cluster 0 whose designated
// manager nodes are 5, 9 and 12, added out of order; 3 is no manager.
class MgrRoleTokens : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    t = std::make_unique<TestCluster>();
    t->add({12, "10.0.0.12", "self", 12, NodeInfo::nodeUp, true, true});
    t->cc->myAddr = naddr(12);
    t->add({9, "10.0.0.9", "n9", 9, NodeInfo::nodeUp, true, true});
    t->add({3, "10.0.0.3", "n3", 3, NodeInfo::nodeUp, true, false});
    t->add({5, "10.0.0.5", "n5", 5, NodeInfo::nodeUp, true, true});
    sg = ownManagedSG(*t, 12, &mgr);
    ASSERT_NE(sg, nullptr);
    ASSERT_NE(mgr, nullptr);
    created = Created();
    sgMgrLayerCalls.CreateTMDomain = [](StripeGroup *, int n, const NodeAddr *listP, TokenClass **domainPP) {
      created.calls++;
      created.list = values(listP, n);
      *domainPP = nullptr;
      return E_OK;
    };
  }
  void TearDown() override
  {
    mgr->tokenDomain = nullptr;
    mgr->mounts.clear();
    sg->homeClusterP = nullptr;
    sg.reset();
    resetSGMgrLayerCalls();
    resetSGServices();
    t.reset();
  }
  std::vector<int32_t> list()
  {
    NodeAddr out[MaxTokenServerList];
    int n = mgr->makeTMServerList(out);
    return values(out, n);
  }

  std::unique_ptr<TestCluster> t;
  std::unique_ptr<StripeGroup> sg;
  SGMgrData *mgr = nullptr;
};

TEST_F(MgrRoleTokens, ServerListRule)
{
  using V = std::vector<int32_t>;
  // One server unless several are wanted.
  EXPECT_EQ(list(), (V{12}));
  mgr->multiTMWanted = 1;
  // Node 5 serves, 9 mounts without serving, 12 is this node.
  ASSERT_EQ(mgr->mounts.add(naddr(5), MountServesTokens | 1, false, nullptr), E_OK);
  ASSERT_EQ(mgr->mounts.add(naddr(9), 1, false, nullptr), E_OK);
  EXPECT_EQ(list(), (V{5, -1, 12}));
  // At most maxTokenServers of the sorted managers.
  int saved = maxTokenServers;
  maxTokenServers = 2;
  EXPECT_EQ(list(), (V{5, -1}));
  maxTokenServers = saved;
  // With none kept, the manager alone.
  t->cc->myAddr = naddr(3);
  ASSERT_EQ(mgr->mounts.update(naddr(5), 0, MountServesTokens, false), E_OK);
  EXPECT_EQ(list(), (V{12}));
}

TEST_F(MgrRoleTokens, TokenDomainCreation)
{
  using V = std::vector<int32_t>;
  // The manager's own list.
  EXPECT_EQ(mgr->createTokenDomains(0, nullptr), E_OK);
  EXPECT_EQ(created.calls, 1);
  EXPECT_EQ(created.list, (V{12}));
  // A given list goes as it is.
  NodeAddr given[3] = {naddr(5), NodeAddr(), naddr(12)};
  EXPECT_EQ(mgr->createTokenDomains(3, given), E_OK);
  EXPECT_EQ(created.list, (V{5, -1, 12}));
  // A usable domain is kept; a disabled one is made again.
  alignas(TokenClass) static char space[sizeof(TokenClass)];
  memset(space, 0, sizeof space);
  auto *domain = reinterpret_cast<TokenClass *>(space);
  domain->tcRecoveryState = DOMAIN_NORMAL;
  mgr->tokenDomain = domain;
  created = Created();
  EXPECT_EQ(mgr->createTokenDomains(0, nullptr), E_OK);
  EXPECT_EQ(created.calls, 0);
  domain->tcRecoveryState = DOMAIN_DISABLED;
  EXPECT_EQ(mgr->createTokenDomains(0, nullptr), E_OK);
  EXPECT_EQ(created.calls, 1);
  mgr->tokenDomain = nullptr;
  // Without a list away from the manager, and after a panic.
  mgr->mgrAddr = naddr(5);
  EXPECT_EQ(mgr->createTokenDomains(0, nullptr), E_NOT_MANAGER);
  EXPECT_EQ(mgr->createTokenDomains(3, given), E_OK);
  sg->panicked = 1;
  EXPECT_EQ(mgr->createTokenDomains(3, given), E_PANIC);
  sg->panicked = 0;
  // The token layer's answer is the result, and a domain made is the
  // stripe group's, where the lock manager finds it.
  mgr->mgrAddr = naddr(12);
  sgMgrLayerCalls.CreateTMDomain = [](StripeGroup *, int, const NodeAddr *, TokenClass **domainPP) {
    *domainPP = nullptr;
    return E_NOMEM;
  };
  EXPECT_EQ(mgr->createTokenDomains(0, nullptr), E_NOMEM);
  EXPECT_EQ(sg->tokenDomainP.get(), nullptr);
  static TokenClass *made;
  made = domain;
  domain->tcRecoveryState = DOMAIN_NORMAL;
  sgMgrLayerCalls.CreateTMDomain = [](StripeGroup *, int, const NodeAddr *, TokenClass **domainPP) {
    *domainPP = made;
    return E_OK;
  };
  EXPECT_EQ(mgr->createTokenDomains(0, nullptr), E_OK);
  EXPECT_EQ(sg->tokenDomainP.get(), domain);
  mgr->tokenDomain = nullptr;
  sg->tokenDomainP = nullptr;
  // Without the token manager (none runs in this test) the real creation
  // makes no domain and answers 0.
  resetSGMgrLayerCalls();
  EXPECT_EQ(mgr->createTokenDomains(0, nullptr), E_OK);
  EXPECT_EQ(mgr->tokenDomain, nullptr);
  EXPECT_EQ(sg->tokenDomainP.get(), nullptr);
}

// The log list built from the descriptor's log data: groups 1 (two
// files) and 2 (one), a free file at item 2.
class MgrRoleLogs : public MgrRoleTokens
{
 protected:
  void SetUp() override
  {
    MgrRoleTokens::SetUp();
    int groups[4] = {1, 1, -1, 2};
    for (int i = 0; i < 4; i++)
    {
      items[i] = SGLogData();
      items[i].logGroupNum = groups[i];
      items[i].da = DiskAddr96(static_cast<uint32_t>(i + 1), static_cast<uint64_t>(100 + i));
    }
    StripeGroupDesc &d = sg->sgDesc;
    d.logDataP = items;
    d.nLogDataItems = 4;
  }
  void TearDown() override
  {
    mgr->freeLogList();
    sg->sgDesc.logDataP = nullptr;
    sg->sgDesc.nLogDataItems = 0;
    MgrRoleTokens::TearDown();
  }
  SGLogData items[4];
};

TEST_F(MgrRoleLogs, ListFromTheDescriptor)
{
  ASSERT_EQ(mgr->init_log_list(), E_OK);
  struct
  {
    int group, index, replicas;
  } want[] = {{1, -1, 2}, {-1, 2, 1}, {2, -1, 1}};
  SGLogInfo *p = mgr->logList();
  for (auto &w : want)
  {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->logGroupNum, w.group);
    EXPECT_EQ(p->index, w.index);
    EXPECT_EQ(p->nReplicas, w.replicas);
    EXPECT_EQ(p->status, logStateUnknown);
    p = p->next;
  }
  EXPECT_EQ(p, nullptr);
  // A second build starts again rather than counting twice.
  ASSERT_EQ(mgr->init_log_list(), E_OK);
  EXPECT_EQ(mgr->logList()->nReplicas, 2);
  // Lookups: groups by number, free files by item.
  EXPECT_EQ(mgr->findLogInfo(2, 7, false), mgr->logList()->next->next);
  EXPECT_EQ(mgr->findLogInfo(-1, 2, false), mgr->logList()->next);
  EXPECT_EQ(mgr->findLogInfo(-1, 3, false), nullptr);
  EXPECT_EQ(mgr->findLogInfo(5, -1, false), nullptr);

  // The dump.
  mgr->logList()->status = logInUse;
  mgr->logList()->logUser.addr = naddr(9);
  std::vector<std::string> lines = dumpLines([this] { mgr->dumpLogList(); });
  ASSERT_EQ(lines.size(), 3u);
  char buf[64];
  EXPECT_EQ(lines[0], std::string("   log group 1, status in use, index -1, replicas 2, user ") +
                          naddr(9).tostring(buf) + "\n");
  EXPECT_EQ(lines[1], "   log group -1, status state unknown, index 2, replicas 1, user (none)\n");
  mgr->freeLogList();
  lines = dumpLines([this] { mgr->dumpLogList(); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "     log status not known\n");
}

TEST_F(MgrRoleLogs, AllLogsInUse)
{
  ASSERT_EQ(mgr->init_log_list(), E_OK);
  SGLogInfo *g1 = mgr->findLogInfo(1, -1, false);
  SGLogInfo *g2 = mgr->findLogInfo(2, -1, false);
  SGLogInfo *file = mgr->findLogInfo(-1, 2, false);
  struct
  {
    SGStatus status;
    int s1, s2, sFile;
    bool inUse;
  } cases[] = {
      {sgStateUnknown, logInUse, logInUse, logInUse, false},
      {sgRecovered, logInUse, logInUse, logInUse, true},
      {sgRecovered, logInUse, logAvailable, logInUse, false},
      {sgRecovered, logInUse, logRecoveryFailed, logAvailable, true},  // a free file is no group
      {sgNeedsRecovery, logStateUnknown, logInUse, logInUse, true},
  };
  for (auto &c : cases)
  {
    mgr->status = c.status;
    g1->status = c.s1;
    g2->status = c.s2;
    file->status = c.sFile;
    EXPECT_EQ(mgr->allLogsInUse(), c.inUse) << c.status << " " << c.s1 << " " << c.s2 << " " << c.sFile;
  }
  mgr->status = sgStateUnknown;
}

TEST_F(MgrRoleLogs, GroupAddressesAndReplicas)
{
  RepDiskAddr a;
  ASSERT_EQ(constructLogGroupDA(&sg->sgDesc, 1, &a), E_OK);
  ASSERT_EQ(a.nValidDiskAddrs, 2);
  EXPECT_TRUE(a.da[0] == items[0].da);
  EXPECT_TRUE(a.da[1] == items[1].da);
  ASSERT_EQ(constructLogGroupDA(&sg->sgDesc, 2, &a), E_OK);
  EXPECT_EQ(a.nValidDiskAddrs, 1);
  // Items from disk: a group without items, or with more than a log
  // address holds, is refused.
  EXPECT_EQ(constructLogGroupDA(&sg->sgDesc, 4, &a), E_INVAL);
  items[2].logGroupNum = 1;
  EXPECT_EQ(constructLogGroupDA(&sg->sgDesc, 1, &a), E_INVAL);

  struct
  {
    int replicas, groups, want;
  } cases[] = {{2, 2, 2}, {2, 1, 1}, {1, 3, 1}, {3, 2, 2}, {2, 0, 0}};
  for (auto &c : cases)
  {
    StripeGroupDesc d;
    d.defaultMetadataReplicas = c.replicas;
    d.nMetadataFailureGroups = c.groups;
    EXPECT_EQ(desiredNLogReplicas(&d), c.want) << c.replicas << " " << c.groups;
  }
}

}  // namespace

namespace {

// Four metadata disks on files, 1 and 2 in failure group 1, 3 and 4 in
// group 2, each with one free log file; two metadata replicas wanted.
// The descriptor the manager writes is read back from the disks.
class MgrRoleAssign : public SGDescDiskTest
{
 protected:
  void SetUp() override
  {
    SGDescDiskTest::SetUp();
    build({{1, 1}, {1, 1}, {2, 1}, {2, 1}});
    sg->myAddr = NodeAddr(12);
    mgr = SGMgrData::of(sg);
    mgr->mgrAddr = sg->myAddr;
    StripeGroupDesc &d = sg->sgDesc;
    ASSERT_EQ(d.nMetadataFailureGroups, 2);
    d.defaultMetadataReplicas = 2;
    d.maxLogGroupNum = 0;
    free(d.logDataP);
    d.logDataP = static_cast<SGLogData *>(calloc(4, sizeof(SGLogData)));
    d.nLogDataItems = 4;
    for (int i = 0; i < 4; i++)
    {
      d.logDataP[i].logGroupNum = -1;
      d.logDataP[i].da = DiskAddr96(static_cast<uint32_t>(i + 1), 100);
    }
    self.init(nullptr, sg->myAddr);
    mgr->mgrMutex.acquire();
    mgr->status = sgNeedsRecovery;
    ASSERT_EQ(mgr->init_log_list(), E_OK);
    for (SGLogInfo *p = mgr->logList(); p != nullptr; p = p->next)
      p->status = logAvailable;
  }
  void TearDown() override
  {
    mgr->freeLogList();
    mgr->status = sgStateUnknown;
    mgr->logGroupNum = -1;
    mgr->mgrMutex.release();
    mgr->mgrAddr = NodeAddr(-1);
    SGDescDiskTest::TearDown();
  }
  // The failure groups of a group's replicas.
  std::vector<int> groupsOf(const RepDiskAddr &a)
  {
    std::vector<int> v;
    for (int r = 0; r < a.nValidDiskAddrs; r++)
      v.push_back(rec(static_cast<int>(a.da[r].getDiskNum()) - 1)->fgIndex);
    return v;
  }
  int itemsIn(const StripeGroupDesc &d, int group)
  {
    int n = 0;
    for (int i = 0; i < d.nLogDataItems; i++)
      n += d.logDataP[i].logGroupNum == group;
    return n;
  }
  int itemsIn(int group) { return itemsIn(sg->sgDesc, group); }
  // The manager's group 1, then group 2 for another node: every file
  // in a group.
  void assignTwoGroups(const NodeIncarnation &other)
  {
    int g = 0;
    RepDiskAddr a;
    ASSERT_EQ(mgr->getLogGroup(self, &g, &a), E_OK);
    ASSERT_EQ(mgr->getLogGroup(other, &g, &a), E_OK);
    ASSERT_EQ(g, 2);
  }
  // The descriptor as the disks hold it.
  void expectOnDisk(int maxGroup, int inGroup, int nIn)
  {
    StripeGroupDesc back;
    ASSERT_EQ(decodeArea(0, &back), E_OK);
    EXPECT_EQ(back.maxLogGroupNum, maxGroup);
    EXPECT_EQ(back.logDataVersion, sg->sgDesc.logDataVersion);
    EXPECT_EQ(itemsIn(back, inGroup), nIn);
    back.recycle();
  }
  SGMgrData *mgr = nullptr;
  NodeIncarnation self;
};

TEST_F(MgrRoleAssign, GroupsSpanFailureGroupsAndRepeatForOneIncarnation)
{
  using V = std::vector<int>;
  int g = 0;
  RepDiskAddr a;
  // The manager's own group: one file in each failure group.
  ASSERT_EQ(mgr->getLogGroup(self, &g, &a), E_OK);
  EXPECT_EQ(g, 1);
  ASSERT_EQ(a.nValidDiskAddrs, 2);
  EXPECT_EQ(groupsOf(a), (V{0, 1}));
  EXPECT_EQ(sg->sgDesc.maxLogGroupNum, 1);
  EXPECT_EQ(itemsIn(1), 2);
  SGLogInfo *g1 = mgr->findLogInfo(1, -1, false);
  ASSERT_NE(g1, nullptr);
  EXPECT_EQ(g1->status, logInUse);
  EXPECT_EQ(g1->nReplicas, 2);
  EXPECT_TRUE(g1->logUser == self);
  expectOnDisk(1, 1, 2);
  // Asked again by the same incarnation: the same group, nothing new.
  int logVersion = sg->sgDesc.logDataVersion;
  ASSERT_EQ(mgr->getLogGroup(self, &g, &a), E_OK);
  EXPECT_EQ(g, 1);
  EXPECT_EQ(sg->sgDesc.logDataVersion, logVersion);

  // Another node: the manager's own group is recorded first (the one it
  // has), then the node gets the two files left.
  NodeIncarnation n9{NodeAddr(9), 1};
  ASSERT_EQ(mgr->getLogGroup(n9, &g, &a), E_OK);
  EXPECT_EQ(mgr->logGroupNum, 1);
  EXPECT_EQ(g, 2);
  EXPECT_EQ(groupsOf(a), (V{0, 1}));
  // A new incarnation of the node: no free file is left and no new one
  // can be made here.
  NodeIncarnation n9again{NodeAddr(9), 2};
  EXPECT_EQ(mgr->getLogGroup(n9again, &g, &a), E_NO_LOG);
  for (SGLogInfo *p = mgr->logList(); p != nullptr; p = p->next)
    EXPECT_NE(p->logGroupNum, -2);
  // Only the quiesce's check: a healthy available group is enough, and
  // none is given out.
  EXPECT_FALSE(mgr->releaseLog(n9, true));
  EXPECT_EQ(mgr->findLogInfo(2, -1, false)->status, logAvailable);
  ASSERT_EQ(mgr->getLogGroup(NodeIncarnation(), nullptr, &a), E_OK);
  EXPECT_EQ(mgr->findLogInfo(2, -1, false)->status, logAvailable);
  // An unclean unmount leaves the group to be replayed.
  ASSERT_EQ(mgr->getLogGroup(n9again, &g, &a), E_OK);
  EXPECT_EQ(g, 2);
  EXPECT_TRUE(mgr->releaseLog(n9again, false));
  EXPECT_EQ(mgr->findLogInfo(2, -1, false)->status, logStateUnknown);
  // A failed mount's release gives back only the requester's own group.
  g1->status = logInUse;
  mgr->releaseLog(1, n9);
  EXPECT_EQ(g1->status, logInUse);
  mgr->releaseLog(1, self);
  EXPECT_EQ(g1->status, logAvailable);
}

TEST_F(MgrRoleAssign, UnfitGroupsAreDissolvedAndNumbersNeverRepeat)
{
  int g = 0;
  RepDiskAddr a;
  NodeIncarnation n9{NodeAddr(9), 1};
  assignTwoGroups(n9);
  if (HasFatalFailure())
    return;
  EXPECT_FALSE(mgr->releaseLog(n9, true));
  // Group 2's replicas all lie on unavailable disks: it is dissolved
  // into two free available files, which cannot form a group while the
  // disks stay unavailable.
  RepDiskAddr g2;
  ASSERT_EQ(constructLogGroupDA(&sg->sgDesc, 2, &g2), E_OK);
  for (int r = 0; r < g2.nValidDiskAddrs; r++)
    rec(static_cast<int>(g2.da[r].getDiskNum()) - 1)->availability = DiskUnavailable;
  NodeIncarnation n9again{NodeAddr(9), 2};
  EXPECT_EQ(mgr->getLogGroup(n9again, &g, &a), E_NO_LOG);
  EXPECT_EQ(mgr->findLogInfo(2, -1, false), nullptr);
  EXPECT_EQ(itemsIn(2), 0);
  EXPECT_EQ(itemsIn(-1), 2);
  expectOnDisk(2, -1, 2);
  int freeAvailable = 0;
  for (SGLogInfo *p = mgr->logList(); p != nullptr; p = p->next)
    freeAvailable += p->logGroupNum == -1 && p->status == logAvailable && p->nReplicas == 1;
  EXPECT_EQ(freeAvailable, 2);
  // Back in service, the two files form group 3, not 2 again.
  for (int i = 0; i < 4; i++)
    rec(i)->availability = DiskAvailable;
  ASSERT_EQ(mgr->getLogGroup(n9again, &g, &a), E_OK);
  EXPECT_EQ(g, 3);
  EXPECT_EQ(a.nValidDiskAddrs, 2);
  expectOnDisk(3, 3, 2);
  // With one metadata failure group a group of one file is formed.
  EXPECT_FALSE(mgr->releaseLog(n9again, true));
  SGLogInfo *g3 = mgr->findLogInfo(3, -1, false);
  g3->nReplicas = 1;  // fewer than wanted: dissolved and formed again
  for (int i = 0; i < 4; i++)
    rec(i)->fgIndex = 0;
  sg->sgDesc.nFailureGroups = 1;
  sg->sgDesc.nMetadataFailureGroups = 1;
  ASSERT_EQ(mgr->getLogGroup(n9again, &g, &a), E_OK);
  EXPECT_EQ(g, 3);  // 1 wanted now: group 3 is fit again
  g3->status = logAvailable;
  g3->logUser = NodeIncarnation();
  sg->sgDesc.defaultMetadataReplicas = 2;
  NodeIncarnation n5{NodeAddr(5), 1};
  ASSERT_EQ(mgr->getLogGroup(n5, &g, &a), E_OK);
  EXPECT_EQ(g, 3);
}

// The manager's group loses a disk to a suspension while the other
// failure group's free files are all taken: it is formed again from the
// replica that is left rather than refused, for the manager (which may
// not make files) as for another node (for which making one fails here).
TEST_F(MgrRoleAssign, AGroupShortOfFilesIsFormedWithWhatIsLeft)
{
  const NodeIncarnation n9{NodeAddr(9), 1};
  assignTwoGroups(n9);
  if (HasFatalFailure())
    return;
  // Replica r of group n: its disk.
  auto diskOf = [&](int n, int r) {
    RepDiskAddr ga;
    EXPECT_EQ(constructLogGroupDA(&sg->sgDesc, n, &ga), E_OK);
    return ga.nValidDiskAddrs > r ? static_cast<int>(ga.da[r].getDiskNum()) - 1 : -1;
  };
  const int kept = diskOf(1, 0), lost1 = diskOf(1, 1), lost2 = diskOf(2, 0), kept2 = diskOf(2, 1);
  ASSERT_EQ(rec(kept)->fgIndex, rec(lost2)->fgIndex);

  // The manager's group, given back as a restarted manager finds it once
  // replayed, has its second replica on a suspended disk; the other
  // failure group's only free disk has no file.
  rec(lost1)->status = Suspended;
  EXPECT_FALSE(mgr->releaseLog(self, true));
  mgr->logGroupNum = -1;
  ASSERT_EQ(mgr->getLogGroup(self, &mgr->logGroupNum, &mgr->logGroupDA), E_OK);
  EXPECT_EQ(mgr->logGroupNum, 3);
  EXPECT_EQ(itemsIn(1), 0);
  EXPECT_EQ(diskOf(3, 0), kept);
  EXPECT_EQ(diskOf(3, 1), -1);
  expectOnDisk(3, 3, 1);

  // Another node: making a file fails here, so it too gets the one left.
  rec(lost2)->status = Suspended;
  EXPECT_FALSE(mgr->releaseLog(n9, true));
  NodeIncarnation n9again{NodeAddr(9), 2};
  int g = 0;
  RepDiskAddr a;
  ASSERT_EQ(mgr->getLogGroup(n9again, &g, &a), E_OK);
  EXPECT_EQ(g, 4);
  EXPECT_EQ(diskOf(4, 0), kept2);
  EXPECT_EQ(diskOf(4, 1), -1);
  expectOnDisk(4, 4, 1);
  for (SGLogInfo *p = mgr->logList(); p != nullptr; p = p->next)
    EXPECT_NE(p->logGroupNum, -2);
}

}  // namespace

namespace {

StripeGroup *initSG = nullptr;

// The manager's initialisation over three file disks in failure groups
// 1, 2 and 3, the third holding data only.
// What nodes ask of the manager for their logs, served with the manager
// mutex taken by each request (the fixture gives it up).
class MgrRoleMaint : public MgrRoleAssign
{
 protected:
  void SetUp() override
  {
    MgrRoleAssign::SetUp();
    // The manager's own group: one file in each failure group.
    ASSERT_EQ(mgr->getLogGroup(self, &mgr->logGroupNum, &mgr->logGroupDA), E_OK);
    ASSERT_EQ(mgr->mounts.add(self.addr, 1, false, nullptr), E_OK);
    mgr->mgrMutex.release();
  }
  void TearDown() override
  {
    mgr->mgrMutex.acquire();
    mgr->mounts.clear();
    MgrRoleAssign::TearDown();
  }
  static bool isNull(const DiskAddr96 &a) { return a == *DiskAddr96::invalidDiskAddrP; }
  int itemAt(const DiskAddr96 &da)
  {
    for (int i = 0; i < sg->sgDesc.nLogDataItems; i++)
      if (sg->sgDesc.logDataP[i].da == da)
        return i;
    return -1;
  }
};

TEST_F(MgrRoleMaint, SpareFilesAndGroupChanges)
{
  const DiskAddr96 none = *DiskAddr96::invalidDiskAddrP;
  const int group = mgr->logGroupNum;
  ASSERT_EQ(mgr->logGroupDA.nValidDiskAddrs, 2);
  const DiskAddr96 old = mgr->logGroupDA.da[0];
  const int oldFg = rec(static_cast<int>(old.getDiskNum()) - 1)->fgIndex;

  // A node that does not mount gets nothing, and keeps nothing.
  NodeIncarnation n9{NodeAddr(9), 1};
  DiskAddr96 spare = none;
  EXPECT_EQ(mgr->get_spare_log_file(n9, -1, 0, none, &spare), 248);
  for (SGLogInfo *p = mgr->logList(); p != nullptr; p = p->next)
    if (p->logGroupNum == -1) {
      EXPECT_EQ(p->status, logAvailable) << "index " << p->index;
    }

  // The spare for a replica lies in that replica's failure group (the
  // other replica's is taken), and a repeated request gets the same file.
  ASSERT_EQ(mgr->get_spare_log_file(self, group, 0, old, &spare), E_OK);
  ASSERT_FALSE(isNull(spare));
  EXPECT_EQ(rec(static_cast<int>(spare.getDiskNum()) - 1)->fgIndex, oldFg);
  DiskAddr96 again = none;
  ASSERT_EQ(mgr->get_spare_log_file(self, group, 0, old, &again), E_OK);
  EXPECT_EQ(again, spare);
  // A replica that is no longer in the group: the configuration changed.
  EXPECT_EQ(mgr->get_spare_log_file(n9, group, 0, DiskAddr96(7, 100), &again), 223);

  // Not the owner's group, and a spare the requester does not hold: 22.
  const int version = sg->sgDesc.logDataVersion;
  EXPECT_EQ(mgr->change_log_group(n9, group, old, spare), E_INVAL);
  EXPECT_EQ(mgr->change_log_group(self, group, old, DiskAddr96(7, 100)), E_INVAL);
  EXPECT_EQ(sg->sgDesc.logDataVersion, version);

  // The replacement: the spare joins, the old file is free and available.
  ASSERT_EQ(mgr->change_log_group(self, group, old, spare), E_OK);
  EXPECT_EQ(sg->sgDesc.logDataP[itemAt(spare)].logGroupNum, group);
  EXPECT_EQ(sg->sgDesc.logDataP[itemAt(old)].logGroupNum, -1);
  SGLogInfo *freed = mgr->findLogInfoByInodeDA(old);
  ASSERT_NE(freed, nullptr);
  EXPECT_EQ(freed->status, logAvailable);
  EXPECT_EQ(freed->index, itemAt(old));
  EXPECT_EQ(mgr->findLogInfoByInodeDA(spare), nullptr);
  EXPECT_EQ(sg->sgDesc.logDataVersion, version + 1);
  expectOnDisk(sg->sgDesc.maxLogGroupNum, group, 2);
  // Asked again: done already, nothing written.
  EXPECT_EQ(mgr->change_log_group(self, group, old, spare), E_OK);
  EXPECT_EQ(sg->sgDesc.logDataVersion, version + 1);

  // A spare given back is available to others.
  ASSERT_EQ(mgr->mounts.add(n9.addr, 1, false, nullptr), E_OK);
  ASSERT_EQ(mgr->get_spare_log_file(n9, -1, 0, none, &spare), E_OK);
  ASSERT_FALSE(isNull(spare));
  mgr->release_spare(self, spare);
  EXPECT_EQ(mgr->findLogInfoByInodeDA(spare)->status, logInUse) << "only its holder gives it back";
  mgr->release_spare(n9, spare);
  EXPECT_EQ(mgr->findLogInfoByInodeDA(spare)->status, logAvailable);
}

TEST_F(MgrRoleMaint, DissolvesAndRemovals)
{
  const int group = mgr->logGroupNum;
  NodeIncarnation n9{NodeAddr(9), 1};
  const int version = sg->sgDesc.logDataVersion;
  // Only the group's user dissolves it; group -1 is none; a group that is
  // gone is dissolved already.
  EXPECT_EQ(mgr->dissolve_log_group(n9, group, 0), E_INVAL);
  EXPECT_EQ(mgr->dissolve_log_group(self, -1, 0), E_INVAL);
  EXPECT_EQ(mgr->dissolve_log_group(self, 77, 0), E_OK);
  EXPECT_EQ(sg->sgDesc.logDataVersion, version);

  // remove_logs: an unknown kind changes nothing, no log on a deleted disk
  // writes nothing.
  EXPECT_EQ(mgr->remove_logs(2), E_INVAL);
  EXPECT_EQ(mgr->remove_logs(logsOnDeletedDisks), E_OK);
  EXPECT_EQ(sg->sgDesc.logDataVersion, version);
  EXPECT_EQ(sg->sgDesc.nLogDataItems, 4);
  // A deleted disk that the descriptor does not show down is not acted on.
  const int gone = static_cast<int>(mgr->logGroupDA.da[1].getDiskNum()) - 1;
  rec(gone)->status = BeingDeleted;
  EXPECT_EQ(mgr->remove_logs(logsOnDeletedDisks), E_INVAL);
  EXPECT_EQ(sg->sgDesc.nLogDataItems, 4);
  rec(gone)->availability = DiskUnavailable;
  ASSERT_EQ(mgr->remove_logs(logsOnDeletedDisks), E_OK);
  EXPECT_EQ(sg->sgDesc.nLogDataItems, 3);
  EXPECT_EQ(sg->sgDesc.logDataVersion, version + 1);
  EXPECT_EQ(itemsIn(group), 1);
  EXPECT_EQ(mgr->findLogInfo(group, -1, false)->nReplicas, 1);
  for (SGLogInfo *p = mgr->logList(); p != nullptr; p = p->next)
    if (p->logGroupNum == -1) {
      EXPECT_LT(p->index, 3);
    }

  // The user dissolves its group: its file is free.
  ASSERT_EQ(mgr->dissolve_log_group(self, group, 0), E_OK);
  EXPECT_EQ(itemsIn(group), 0);
  EXPECT_EQ(mgr->findLogInfo(group, -1, false), nullptr);
  EXPECT_EQ(sg->sgDesc.logDataVersion, version + 2);
}

// After a check made new logs the list is built again from the
// descriptor: every replica counted once, everything available but the
// manager's own group.
TEST_F(MgrRoleMaint, TheListIsRefilledAfterACheck)
{
  const int group = mgr->logGroupNum;
  // As a check leaves it: the manager's group replayed, its user gone.
  mgr->status = sgRecoveryFailed;
  ASSERT_EQ(mgr->redoLogList(), E_OK);
  EXPECT_EQ(mgr->status, sgRecovered);
  int records = 0;
  for (SGLogInfo *p = mgr->logList(); p != nullptr; p = p->next, records++)
  {
    if (p->logGroupNum >= 0)
      EXPECT_EQ(p->nReplicas, itemsIn(p->logGroupNum)) << "group " << p->logGroupNum;
    else
      EXPECT_EQ(p->nReplicas, 1);
    if (p->logGroupNum == mgr->logGroupNum)
      EXPECT_EQ(p->status, logInUse);
    else
      EXPECT_EQ(p->status, logAvailable);
  }
  EXPECT_EQ(records, 3) << "one group of two files and two free files";
  EXPECT_EQ(mgr->logGroupNum, group);
  EXPECT_EQ(mgr->logGroupDA.nValidDiskAddrs, 2);
}

// The logs no node uses, after disks came back: only a replica of an
// available group on a recovering disk is opened (with both mutexes given
// up, inside an exclusive operation); its error counts while its disk is
// not down, and is left to a later repair once the disk went down.
std::vector<int> failedDuringRepair;
SGMgrData *repairMgr = nullptr;

TEST_F(MgrRoleMaint, UnusedLogsAreRepairedOnRecoveringDisks)
{
  // Group 2: the two free files left, available with no user.
  NodeIncarnation n9{NodeAddr(9), 1};
  ASSERT_EQ(mgr->mounts.add(n9.addr, 1, false, nullptr), E_OK);
  int g = 0;
  RepDiskAddr a;
  mgr->mgrMutex.acquire();
  ASSERT_EQ(mgr->getLogGroup(n9, &g, &a), E_OK);
  EXPECT_FALSE(mgr->releaseLog(n9, true));
  mgr->mgrMutex.release();
  ASSERT_EQ(g, 2);
  ASSERT_EQ(mgr->findLogInfo(2, -1, false)->status, logAvailable);
  const int unused = static_cast<int>(a.da[1].getDiskNum()) - 1;
  const int own = static_cast<int>(mgr->logGroupDA.da[0].getDiskNum()) - 1;
  ASSERT_NE(unused, own);
  repairMgr = mgr;
  sgServices.changeDiskStates = [](StripeGroup *sgP, int n, const int *idx, int, int avail, int) {
    EXPECT_FALSE(repairMgr->mgrMutex.isLockedByCaller()) << "the open runs without the manager mutex";
    EXPECT_FALSE(sgP->descMutex.isLockedByCaller()) << "and without Change SG desc";
    EXPECT_EQ(repairMgr->mgrOperationInProgress, 1) << "inside the exclusive operation";
    for (int i = 0; i < n; i++)
    {
      sgP->sgDesc.diskDataPP[idx[i]]->availability = avail;
      failedDuringRepair.push_back(idx[i]);
    }
    return E_OK;
  };

  // Nothing recovers: nothing is opened.
  EXPECT_EQ(mgr->repair_unused_logs(), E_OK);
  // Only the manager's own group (in use) on a recovering disk: skipped.
  rec(own)->availability = DiskRecovering;
  EXPECT_EQ(mgr->repair_unused_logs(), E_OK);
  rec(own)->availability = DiskAvailable;
  // A replica of the unused group: the file there is no log, and the
  // open's error is the answer while the disk stays up.
  rec(unused)->availability = DiskRecovering;
  rec(unused)->failureConfigVersion = 7;  // as its failure recorded it
  EXPECT_NE(mgr->repair_unused_logs(), E_OK);
  EXPECT_TRUE(failedDuringRepair.empty());
  // Its disk fails during the open (the disk file cut short): the error
  // is left to a later repair.
  ASSERT_EQ(truncate(paths[static_cast<size_t>(unused)].c_str(), 64 * 512), 0);
  EXPECT_EQ(mgr->repair_unused_logs(), E_OK);
  EXPECT_EQ(failedDuringRepair, std::vector<int>{unused});
  EXPECT_EQ(rec(unused)->availability, DiskUnavailable);
  mgr->mgrMutex.acquire();
  EXPECT_EQ(mgr->nOpsPendingTotal + mgr->mgrOperationInProgress, 0) << "every operation ended";
  mgr->mgrMutex.release();
  rec(unused)->availability = DiskAvailable;
  rec(unused)->failureConfigVersion = 0;
  repairMgr = nullptr;
}

// The report of failed disks on the manager's node: the failure groups
// hit, with the disks already down, decide whether the disks are marked
// down or the file system must panic.
TEST_F(MgrRoleMaint, DiskFailureReports)
{
  static std::vector<int> marked;
  sgServices.changeDiskStates = [](StripeGroup *, int n, const int *idx, int status, int avail, int opts) {
    EXPECT_EQ(status, DiskStatusUnchanged);
    EXPECT_EQ(avail, DiskUnavailable);
    EXPECT_EQ(opts, 0);
    marked.assign(idx, idx + n);
    return E_OK;
  };
  sg->sgDesc.maxAllowedReplicas = 2;
  const int savedPanic = panicOnDiskFail;
  struct Case
  {
    const char *name;
    int panicSetting;
    bool disk2Down;
    bool disk0DataOnly;
    int metaReplicas;
    Errno want;
  };
  const Case cases[] = {
    {"one failure group hit: marked down", 0, false, false, 2, E_OK},
    {"with a disk already down: both groups", 0, true, false, 2, 5},
    {"any failed disk panics", 1, false, false, 2, 5},
    {"a data disk does not count under meta", 2, true, true, 2, E_OK},
    {"but counts otherwise", 0, true, true, 2, 5},
    {"metadata written once, however many it may have", 0, false, false, 1, 5},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    marked.clear();
    panicOnDiskFail = c.panicSetting;
    rec(2)->availability = c.disk2Down ? DiskUnavailable : DiskAvailable;
    rec(0)->holdsMetadata = c.disk0DataOnly ? 0 : 1;
    rec(0)->holdsData = 1;
    sg->sgDesc.defaultMetadataReplicas = c.metaReplicas;
    const int disk = 0;
    const Errno rc = 5;
    EXPECT_EQ(sg->SGDiskFailed(1, &disk, &rc), c.want);
    EXPECT_EQ(marked, c.want == E_OK ? std::vector<int>{0} : std::vector<int>{});
  }
  // A restricted mount only reports.
  panicOnDiskFail = 1;
  mgr->mountFlags = SgMountRestricted;
  marked.clear();
  const int disk = 0;
  const Errno rc = 5;
  EXPECT_EQ(sg->SGDiskFailed(1, &disk, &rc), E_OK);
  EXPECT_TRUE(marked.empty());
  mgr->mountFlags = 0;
  sg->sgDesc.defaultMetadataReplicas = 2;
  panicOnDiskFail = savedPanic;
  rec(0)->holdsMetadata = 1;
  rec(2)->availability = DiskAvailable;
}

class MgrRoleInit : public SGDescDiskTest
{
 protected:
  void SetUp() override
  {
    SGDescDiskTest::SetUp();
    build({{1, 1}, {2, 1}, {3, 0}});
    initSG = sg;
    sgServices.getStripeGroup = [](const DiskUID &) { return initSG; };
    sg->myAddr = NodeAddr(12);
    mgr = SGMgrData::of(sg);
    mgr->mgrAddr = sg->myAddr;
    mgr->mgrMutex.acquire();
    mgr->mgrOperationInProgress = 1;
  }
  void TearDown() override
  {
    mgr->mgrOperationInProgress = 0;
    mgr->freeLogList();
    mgr->unfenced.clear();
    mgr->status = sgStateUnknown;
    mgr->mgrMutex.release();
    mgr->mgrAddr = NodeAddr(-1);
    sg->panicked = 0;
    resetSGMgrLayerCalls();
    SGDescDiskTest::TearDown();
  }
  // Runs the initialisation afresh: its result and the console's text.
  Errno init(int force, std::string *consoleP = nullptr)
  {
    mgr->status = sgStateUnknown;
    sg->panicked = 0;
    testing::internal::CaptureStdout();
    Errno err = mgr->sg_mgr_init(-1, force, 0);
    std::string out = testing::internal::GetCapturedStdout();
    if (consoleP != nullptr)
      *consoleP = out;
    return err;
  }
  int reads()
  {
    int n = 0;
    for (int i = 0; i < 3; i++)
      n += sg->getDisk(i)->getSched()->nReadsDone;
    return n;
  }
  SGMgrData *mgr = nullptr;
};

TEST_F(MgrRoleInit, TheDescriptorIsReadAfreshAndATooNewFormatRefused)
{
  // Initialised already: nothing is read.
  mgr->status = sgRecovered;
  int before = reads();
  EXPECT_EQ(mgr->sg_mgr_init(-1, 0, 0), E_OK);
  EXPECT_EQ(reads(), before);
  EXPECT_EQ(mgr->status, sgRecovered);

  struct
  {
    int sgmgrVersion;
    Errno want;
    SGStatus status;
  } cases[] = {{903, E_OK, sgNeedsRecovery}, {904, 236, sgRecoveryFailed}};
  for (auto &c : cases)
  {
    sg->sgDesc.curSGMgrVersion = c.sgmgrVersion;
    sg->panicked = 0;
    sg->sgDesc.configVersion++;
    ASSERT_EQ(sg->sgDesc.writeSGDesc(sg, SGDescWriteAll), E_OK);
    std::string console;
    before = reads();
    EXPECT_EQ(init(0, &console), c.want) << c.sgmgrVersion;
    EXPECT_GT(reads(), before);
    EXPECT_EQ(mgr->status, c.status) << c.sgmgrVersion;
    EXPECT_EQ(sg->isPanicked(), c.want != E_OK);
    EXPECT_EQ(console.find("File system manager takeover failed.\n") != std::string::npos, c.want != E_OK)
        << console;
  }
  // A failed role answers 225 until it is cleaned up.
  EXPECT_EQ(mgr->sg_mgr_init(-1, 0, 0), 225);
  // The log list and this node among the unfenced after a success.
  sg->sgDesc.curSGMgrVersion = 903;
  sg->panicked = 0;
  sg->sgDesc.configVersion++;
  ASSERT_EQ(sg->sgDesc.writeSGDesc(sg, SGDescWriteAll), E_OK);
  ASSERT_EQ(init(0), E_OK);
  EXPECT_EQ(mgr->unfenced.find(sg->myAddr), 0);
  int records = 0;
  for (SGLogInfo *p = mgr->logList(); p != nullptr; p = p->next)
    records++;
  EXPECT_EQ(records > 0, sg->sgDesc.nLogDataItems > 0);
}

TEST_F(MgrRoleInit, UnavailableDisksDecideWhetherTheFileSystemCanBeManaged)
{
  struct
  {
    int panicOnDiskFail, disk, force, maxReplicas;
    Errno want;
  } cases[] = {
      {0, 0, 0, 2, E_OK},     // one failure group hit of two allowed
      {1, 0, 0, 2, E_PANIC},  // "yes": any disk
      {1, 0, 1, 2, E_OK},     // unless forced
      {0, 0, 0, 1, E_PANIC},  // as many groups hit as replicas allowed
      {2, 2, 0, 1, E_OK},     // "meta": a data-only disk does not count
      {0, 2, 0, 1, E_PANIC},
  };
  for (auto &c : cases)
  {
    panicOnDiskFail = c.panicOnDiskFail;
    sg->sgDesc.maxAllowedReplicas = c.maxReplicas;
    for (int i = 0; i < 3; i++)
      rec(i)->availability = i == c.disk ? DiskUnavailable : DiskAvailable;
    sg->panicked = 0;
    sg->sgDesc.configVersion++;
    ASSERT_EQ(sg->sgDesc.writeSGDesc(sg, SGDescWriteAll), E_OK);
    EXPECT_EQ(init(c.force), c.want) << c.panicOnDiskFail << " " << c.disk << " " << c.force;
    EXPECT_EQ(mgr->status, c.want == E_OK ? sgNeedsRecovery : sgRecoveryFailed);
    // Only the unavailable disk: nothing is marked down.
    EXPECT_EQ(rec(c.disk)->availability, DiskUnavailable);
  }
}

}  // namespace

namespace {

TEST_F(MgrRoleInit, NoManagerQuorumLossAndTheParallelCheck)
{
  mgr->mgrOperationInProgress = 0;
  mgr->mgrMutex.release();
  // A loss of quorum forgets a manager elsewhere, never this node's role.
  mgr->handleQuorumLoss();
  EXPECT_EQ(mgr->mgrAddr, sg->myAddr);
  mgr->mgrAddr = NodeAddr(5);
  int changes = mgr->mgrChangeCount;
  mgr->handleQuorumLoss();
  EXPECT_EQ(mgr->mgrAddr, NodeAddr(-2));
  EXPECT_EQ(mgr->mgrChangeCount, changes + 1);

  // No manager will be appointed.  Only the notice uses the file system
  // and it was deleted: nothing printed, nothing panicked.
  int uses = sg->useCount;
  sg->useCount = 1;
  sg->keepObject = 1;
  testing::internal::CaptureStdout();
  mgr->no_mgr(0, NodeAddr(5), 253);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(sg->isPanicked());
  EXPECT_EQ(sg->keepObject, 0);
  EXPECT_EQ(mgr->mgrAddr, NodeAddr(-2));
  // Used here: the reason is told and the file system panicked.
  sg->useCount = 2;
  testing::internal::CaptureStdout();
  mgr->no_mgr(0, NodeAddr(5), 212);
  std::string err = testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("Cannot mount file system"), std::string::npos) << err;
  EXPECT_NE(err.find("It has failed.\n"), std::string::npos) << err;
  EXPECT_TRUE(sg->isPanicked());
  sg->useCount = uses;
  sg->panicked = 0;

  // An offline check while a node mounts is refused.
  mgr->mgrAddr = sg->myAddr;
  ASSERT_EQ(mgr->mounts.add(NodeAddr(9), 1, false, nullptr), E_OK);
  Errno recErr = -1;
  EXPECT_EQ(mgr->pfsckBegin(-1, 1, 0, &recErr), E_BUSY);
  EXPECT_EQ(recErr, E_OK);
  EXPECT_EQ(mgr->offlineFsckActive, 0);
  EXPECT_FALSE(sg->isOfflineFsckRunning());
  EXPECT_EQ(mgr->nOpsPendingTotal, 0);
  EXPECT_EQ(mgr->mgrOperationInProgress, 0);
  mgr->mounts.clear();
  // Recovered already: the check begins, its operation stays counted
  // until its end, which leaves recovery to run again.
  mgr->status = sgRecovered;
  ASSERT_EQ(mgr->pfsckBegin(-1, 1, 0, &recErr), E_OK);
  EXPECT_EQ(mgr->offlineFsckActive, 1);
  // The stripe group tells the layers below that a check holds it.
  EXPECT_TRUE(sg->isOfflineFsckRunning());
  EXPECT_EQ(mgr->nOpsPendingTotal, 1);
  mgr->pfsckEnd(0);
  EXPECT_EQ(mgr->offlineFsckActive, 0);
  EXPECT_FALSE(sg->isOfflineFsckRunning());
  EXPECT_EQ(mgr->nOpsPendingTotal, 0);
  EXPECT_EQ(mgr->status, sgNeedsRecovery);
  mgr->mgrMutex.acquire();
  mgr->mgrOperationInProgress = 1;
}

}  // namespace
