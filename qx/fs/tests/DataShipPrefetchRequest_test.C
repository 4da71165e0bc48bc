// The module's shipped prefetch request (46), served by the daemon's
// handler on records laid out as the module sends them, over a stripe
// group of the real table in a cluster of three nodes: a request naming
// another node of the cluster and a block of a file is sent on; one that
// names no such node (outside the cluster, a reserved address, this node
// itself) or no such block or inode is dropped and counted, and nothing
// is sent.
#include <gtest/gtest.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/DataShipPrefetch.h"
#include "qx/fs/DataShipState.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/MBDataShipParms.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

class DSPrefetchRequest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    // Node messaging, through which a request is sent on.
    static bool messaging = false;
    if (!messaging)
    {
      messaging = true;
      ASSERT_EQ(qxcInitialize(), E_OK);
    }
    resetSGServices();
    StripeGroupCfg::kernel.getLocalSGIdCounter = [](const char *, uint32_t, uint32_t) { return 7; };
    cluster = new ClusterConfiguration(0, 100);
    cluster->clusterName = sgSharedCopy("home");
    cluster->gpdStatus = gpdIdle;
    cluster->myAddr = NodeAddr(1);
    ClusterConfiguration::ClusterTablePP[0] = cluster;
    for (int32_t n : {1, 2, 3})
    {
      Errno err = E_OK;
      NodeInfo *p = NodeInfo::create(&err);
      ASSERT_NE(p, nullptr);
      p->naddr = NodeAddr(n);
      cluster->insertNodeInfo(p);
    }
    ASSERT_EQ(StripeGroupCfg::useStripeGroupByName(&sgP, "fs1", SG_USE_CREATE, nullptr, -1), E_OK);
    sgP->myAddr = NodeAddr(1);
    sgP->sgUid.word[0] = 0x4B4F5641;
    sgP->sgUid.word[1] = 0x46533100;
    shSeg()->daemonActive = 1;
    registerDataShipPrefetchHandler();
    handler = xvfsHandler(MBDataShipPrefetch);
    rec = static_cast<MBDataShipPrefetchParms *>(
        shSeg()->unpinnedMallocPool.shAlloc(sizeof(MBDataShipPrefetchParms), mdLong, muGeneral, nullptr, "test"));
    ASSERT_NE(rec, nullptr);
  }

  void TearDown() override
  {
    if (rec != nullptr)
      shSeg()->unpinnedMallocPool.shFree(rec, muGeneral);
    SGTableMutex().acquire();
    while (StripeGroupCfg::nStripeGroups > 0)
    {
      StripeGroup *p = StripeGroupCfg::stripeGroupP[0];
      p->useCount = 0;
      p->keepObject = 0;
      StripeGroupCfg::removeSG(p);
    }
    SGTableMutex().release();
    ClusterConfiguration::ClusterTablePP[0] = nullptr;
    resetSGServices();
  }

  // A request for block b of inode ino at the agent, as the module fills it.
  void fill(NodeAddr agent, int64_t ino, int64_t b)
  {
    memset(static_cast<void *>(rec), 0, sizeof *rec);
    rec->hdr.msgType = MBDataShipPrefetch;
    rec->hdr.allocType = MBKernelWorker;
    rec->agent = agent;
    rec->fsId = sgP->sgUid;
    rec->setInodeNum(ino);
    rec->genNum = 3;
    DiskUID run;
    run.word[0] = 0x44535255;
    run.word[1] = static_cast<uint32_t>(ino);
    rec->setDataShipID(run);
    rec->setBlock(b);
  }

  ClusterConfiguration *cluster = nullptr;
  StripeGroup *sgP = nullptr;
  MailboxHandler handler = nullptr;
  MBDataShipPrefetchParms *rec = nullptr;
};

// Each field changed from a request that is sent makes it one that is
// dropped; what the handler sent goes through the node's transport.
TEST_F(DSPrefetchRequest, ARequestNamingNoNodeOrBlockOfTheClusterIsDroppedAndCounted)
{
  ASSERT_NE(handler, nullptr);
  struct Case
  {
    const char *what;
    NodeAddr agent;
    int64_t ino;
    int64_t block;
    bool sent;
  };
  const Case cases[] = {
    {"another node of the cluster", NodeAddr(2), 9, 4, true},
    {"a node outside the cluster", NodeAddr(7), 9, 4, false},
    {"the unknown node", NodeAddr(-1), 9, 4, false},
    {"a node of another cluster", NodeAddr((1 << 24) | 2), 9, 4, false},
    {"a reserved address", NodeAddr(static_cast<int32_t>(NODEADDR_RESERVED_MIN + 1)), 9, 4, false},
    {"this node", NodeAddr(1), 9, 4, false},
    {"a negative block", NodeAddr(2), 9, -1, false},
    {"a negative inode", NodeAddr(2), -1, 4, false},
    {"an inode beyond 32 bits", NodeAddr(2), int64_t{1} << 32, 4, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const uint64_t dropped = dsXferCounters.prefetchRequestsDropped;
    const uint64_t out = dsXferCounters.prefetchRequestsOut;
    fill(c.agent, c.ino, c.block);
    handler(&rec->hdr);
    EXPECT_EQ(dsXferCounters.prefetchRequestsDropped, dropped + (c.sent ? 0 : 1));
    EXPECT_EQ(dsXferCounters.prefetchRequestsOut, out + (c.sent ? 1 : 0));
  }
  // While the daemon serves no requests nothing is sent or counted.
  shSeg()->daemonActive = 0;
  const uint64_t dropped = dsXferCounters.prefetchRequestsDropped;
  const uint64_t out = dsXferCounters.prefetchRequestsOut;
  fill(NodeAddr(2), 9, 4);
  handler(&rec->hdr);
  EXPECT_EQ(dsXferCounters.prefetchRequestsDropped, dropped);
  EXPECT_EQ(dsXferCounters.prefetchRequestsOut, out);
  shSeg()->daemonActive = 1;
}

}  // namespace
