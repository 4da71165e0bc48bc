// The manager role's token servers on one node: the server list the
// manager wants and the creation of the token domain.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qx/cfgmgr/SGMgr.h"
#include "qx/cfgmgr/sgMgrStandIn.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sgServicesStandIn.h"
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
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", t->cc, &err));
    ASSERT_EQ(err, E_OK);
    sg->myAddr = naddr(12);
    sg->homeClusterP = t->cc;
    mgr = SGMgrData::of(sg.get());
    ASSERT_NE(mgr, nullptr);
    mgr->mgrAddr = naddr(12);
    sgServices.getMgrAddr = [](StripeGroup *p) { return SGMgrData::of(p)->mgrAddr; };
    created = Created();
    sgMgrStandIns.CreateTMDomain = [](StripeGroup *, int n, const NodeAddr *listP, TokenClass **domainPP) {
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
    resetSGMgrStandIns();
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
  // The token layer's answer is the result.
  resetSGMgrStandIns();
  mgr->mgrAddr = naddr(12);
  EXPECT_NE(mgr->createTokenDomains(0, nullptr), E_OK);
}

}  // namespace
