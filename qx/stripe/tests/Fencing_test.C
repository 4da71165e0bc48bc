// Fencing the disks of a stripe group over NSDs of a fake NSD table: what
// the lists are filled with, which disks count as fenced, the fence
// messages sent to servers, fenceIncomplete, and the failed disks reported.
#include "qx/stripe/tests/sgDescDiskFixture.h"

#include <functional>
#include <map>
#include <memory>

#include "qx/disk/Fencing.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

// An NSD of the fake table: its fence type and primary server.
struct FakeFenceNsd
{
  int fenceType;
  int server;
};
std::map<std::string, FakeFenceNsd> nsds;
int opens = 0;
int messages = 0;
std::vector<int> messageServers;
// The status of a fence message and each disk's result.
Errno messageStatus = 0;
Errno diskResult = 0;

Errno fakeOpen(ClusterConfiguration *, const char *name, int, NsdClientDisk **cpp)
{
  opens++;
  auto it = nsds.find(name);
  if (it == nsds.end())
    return E_NODEV;
  auto *c = new NsdClientDisk();
  c->fenceType = it->second.fenceType;
  c->localServer = 0;
  c->priServerDefined = it->second.server;
  c->nsdId[0] = 0x0A;
  c->nsdId[7] = static_cast<uint8_t>(name[strlen(name) - 1]);
  *cpp = c;
  return E_OK;
}

void fakeClose(NsdClientDisk *c)
{
  delete c;
}

Errno fakeSend(NodeAddr server, int n, const uint8_t (*)[8], int, const NodeAddr *, Errno *results)
{
  messages++;
  messageServers.push_back(static_cast<int>(server.value()));
  for (int i = 0; i < n; i++)
    results[i] = diskResult;
  return messageStatus;
}

class OpenSGFencingTest : public SGDescDiskTest
{
 protected:
  void SetUp() override
  {
    SGDescDiskTest::SetUp();
    nsds.clear();
    opens = messages = 0;
    messageServers.clear();
    messageStatus = diskResult = 0;
    savedClusterType = clusterType;
    clusterType = 3;
    nsdClientOps = {fakeOpen, fakeClose, nsdDoIONone, getNsdInfoNone, nsdLookupNone};
    fenceNsdOps.sendFence = fakeSend;
    fenceClusterOps.failedLocalNodes = [](NodeAddr *out, int *n) {
      out[0] = NodeAddr(3);
      *n = 1;
    };
    fenceClusterOps.liveLocalNodes = [](NodeAddr *out, int *n) {
      out[0] = NodeAddr(1);
      out[1] = NodeAddr(2);
      *n = 2;
    };
    fenceClusterOps.anyRemoteNodeFailed = [] { return false; };
    fenceClusterOps.myAddr = [] { return NodeAddr(1); };
  }
  void TearDown() override
  {
    clusterType = savedClusterType;
    nsdClientOps = {nsdOpenNone, nsdCloseNone, nsdDoIONone, getNsdInfoNone, nsdLookupNone};
    resetFenceNsdOps();
    resetFenceClusterOps();
    SGDescDiskTest::TearDown();
  }
  std::unique_ptr<Disklist> listOf(const std::vector<std::string> &names, int unfence = FenceListAllLiveNodes)
  {
    kept = names;
    auto l = std::make_unique<Disklist>();
    for (const std::string &n : kept)
      l->add(n.c_str(), 3);
    l->unfence.NoNodes = unfence;
    return l;
  }
  std::vector<std::string> kept;
  int savedClusterType = 3;
};

TEST_F(OpenSGFencingTest, EmptyListChangesNothing)
{
  build({{1, 1}});
  sg->fenceIncomplete = 7;
  Disklist l;
  EXPECT_EQ(FenceDisk(&l, sg, 0), E_OK);
  EXPECT_EQ(sg->fenceIncomplete, 7);
  EXPECT_EQ(l.fence.NoNodes, FenceListUnfilled);
  EXPECT_EQ(opens, 0);
}

TEST_F(OpenSGFencingTest, OtherClusterTypesOnlyFillTheLists)
{
  build({{1, 1}});
  clusterType = 1;
  sg->fenceIncomplete = 0;
  auto l = listOf({"nsd1"});
  EXPECT_EQ(FenceDisk(l.get(), sg, 0), E_OK);
  EXPECT_EQ(l->fence.NoNodes, 1);
  EXPECT_EQ(l->fence.NodeAddrs[0], NodeAddr(3));
  EXPECT_EQ(l->unfence.NoNodes, 2);
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(sg->fenceIncomplete, 0);
}

TEST_F(OpenSGFencingTest, WhichDisksCountAsFenced)
{
  struct Case
  {
    const char *what;
    std::map<std::string, FakeFenceNsd> table;
    std::vector<std::string> names;
    Errno status, result;  // of the message and per disk
    Errno err;
    std::vector<Errno> results;
    int messages;
    int fenceIncomplete;
  } cases[] = {
    {"disk leases only", {{"nsd1", {ftDLEASE, 7}}, {"nsd2", {ftDLEASE, 7}}}, {"nsd1", "nsd2"}, 0, 0, 0, {0, 0}, 0, 1},
    {"an NSD the table does not know", {{"nsd1", {ftDLEASE, 7}}}, {"nsdX", "nsd1"}, 0, 0, 0, {19, 0}, 0, 1},
    // File disks attached to the nodes are no NSDs: nothing fences them.
    {"disks that are no NSD", {}, {"d1", "d2"}, 0, 0, 0, {19, 19}, 0, 1},
    {"one disk fenced by its server, one no NSD", {{"nsd1", {ftWEXD, 7}}}, {"nsd1", "d2"}, 0, 0, 0, {0, 19}, 1, 1},
    {"fenced by its server", {{"nsd1", {ftWEXD, 7}}, {"nsd2", {ftWEXD, 8}}}, {"nsd1", "nsd2"}, 0, 0, 0, {0, 0}, 1,
     0},
    {"the server refuses", {{"nsd1", {ftWEXD, 7}}}, {"nsd1"}, 0, 109, 0, {19}, 1, 1},
    {"the message fails", {{"nsd1", {ftWEXD, 7}}}, {"nsd1"}, 233, 0, 233, {19}, 1, 1},
    {"no server but this node", {{"nsd1", {ftWEXD, 1}}}, {"nsd1"}, 0, 0, 0, {19}, 0, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    build({{1, 1}});
    nsds = c.table;
    messages = 0;
    messageStatus = c.status;
    diskResult = c.result;
    sg->fenceIncomplete = 0;
    auto l = listOf(c.names);
    EXPECT_EQ(FenceDisk(l.get(), sg, 0), c.err);
    EXPECT_EQ(std::vector<Errno>(l->results, l->results + l->ndisks), c.results);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(sg->fenceIncomplete, c.fenceIncomplete);
    TearDown();
    SetUp();
  }
}

TEST_F(OpenSGFencingTest, MarkDownReportsEachFailedDiskOnceInListOrder)
{
  build({{1, 1}, {2, 1}, {3, 1}});
  // The disks as the stripe group knows them are NSDs the servers cannot
  // fence.
  for (int i = 0; i < 3; i++)
    nsds[paths[i]] = {ftWEXD, 7};
  diskResult = 109;
  static std::vector<int> reported;
  static int calls;
  reported.clear();
  calls = 0;
  sgMgrRequests.diskFailed = [](StripeGroup *, int count, const int *idx, const Errno *errs) {
    calls++;
    for (int i = 0; i < count; i++)
    {
      reported.push_back(idx[i]);
      EXPECT_EQ(errs[i], 19);
    }
    return E_OK;
  };
  auto l = listOf({paths[2], paths[0]});
  l->markDown = 1;
  EXPECT_EQ(FenceDisk(l.get(), sg, 0), E_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reported, (std::vector<int>{2, 0}));
}

}  // namespace
