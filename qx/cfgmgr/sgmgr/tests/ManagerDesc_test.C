// The manager's descriptor write on file-backed disks, read back from
// them, the broadcast with no other mounting node, and the state change
// event.
#include <string>
#include <vector>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/stripe/tests/sgDescDiskFixture.h"

namespace {

std::vector<std::string> events;

class ManagerDesc : public SGDescDiskTest
{
 protected:
  void SetUp() override
  {
    SGDescDiskTest::SetUp();
    build({{1, 1}, {2, 1}, {3, 1}});
    mgr = SGMgrData::of(sg);
    mgr->mgrAddr = sg->myAddr;
    events.clear();
    sgMgrLayerCalls.eventsExporterActive = [] { return true; };
    sgMgrLayerCalls.exportEvent = [](const char *text) { events.emplace_back(text); };
  }
  void TearDown() override
  {
    resetSGMgrLayerCalls();
    mgr->mgrAddr = NodeAddr(-1);
    SGDescDiskTest::TearDown();
  }
  SGMgrData *mgr = nullptr;
};

TEST_F(ManagerDesc, WriteRaisesTheConfigVersionOnTheDisks)
{
  int32_t before = sg->sgDesc.configVersion;
  ASSERT_EQ(writeStripeGroupDesc(sg), E_OK);
  EXPECT_EQ(sg->sgDesc.configVersion, before + 1);
  StripeGroupDesc back;
  ASSERT_EQ(decodeArea(0, &back), E_OK);
  EXPECT_EQ(back.configVersion, before + 1) << "a re-read sees the new version";
  back.recycle();

  // Away from the manager nothing is written.
  mgr->mgrAddr = NodeAddr(7);
  EXPECT_EQ(writeStripeGroupDesc(sg), E_NOT_MANAGER);
  EXPECT_EQ(sg->sgDesc.configVersion, before + 1);
  // The stripe group's service table reaches the same writer.
  mgr->mgrAddr = sg->myAddr;
  sg->descMutex.acquire();
  EXPECT_EQ(sgServices.writeSGDescAndBcast(sg, 0), E_OK);
  sg->descMutex.release();
  EXPECT_EQ(sg->sgDesc.configVersion, before + 2);
}

TEST_F(ManagerDesc, BroadcastWithoutOtherMountingNodesSendsNothing)
{
  sg->descUpdateFlags = 0x2;
  ASSERT_EQ(mgr->mounts.add(sg->myAddr, 1, false, nullptr), E_OK);
  EXPECT_EQ(bcast_desc_update(sg, 1), E_OK);
  EXPECT_EQ(sg->descUpdateFlags, 0x2u) << "no flag set or cleared";
  NodeAddr dests[4];
  int n = -1;
  EXPECT_EQ(mgr->getMountDests(dests, 4, &n, false), E_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(mgr->getMountDests(dests, 4, &n, true), E_OK);
  EXPECT_EQ(n, 1);
  mgr->mounts.clear();
}

TEST_F(ManagerDesc, LogDataWriteAndOlderNodes)
{
  ASSERT_EQ(mgr->mounts.add(sg->myAddr, 1, false, nullptr), E_OK);
  int32_t before = sg->sgDesc.configVersion;
  // With every node new enough, and with an older one that mounts nothing
  // else than this node: written, nothing to send.
  for (int oldest : {902, 806})
  {
    mgr->oldestDaemonVersion = oldest;
    EXPECT_EQ(writeSGDescAndBcastLogdata(sg), E_OK) << oldest;
  }
  EXPECT_EQ(sg->sgDesc.configVersion, before + 2);
  StripeGroupDesc back;
  ASSERT_EQ(decodeArea(0, &back), E_OK);
  EXPECT_EQ(back.configVersion, before + 2);
  back.recycle();
  // Away from the manager: nothing written.
  mgr->mgrAddr = NodeAddr(7);
  EXPECT_EQ(writeSGDescAndBcastLogdata(sg), E_NOT_MANAGER);
  EXPECT_EQ(sg->sgDesc.configVersion, before + 2);
  mgr->mounts.clear();
}

TEST_F(ManagerDesc, StateChangeEventOnce)
{
  sg->sgDesc.userFilesIllReplicated = 1;
  ASSERT_EQ(writeSGDescAndBcast(sg, 0), E_OK);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "_event_ fsstatechange _fs_ fs1 _unbalanced_ _user_ none _meta_ none _illreplicated_ _user_ "
                       "some _meta_ none _exposed_ _user_ none _meta_ none\n");
  ASSERT_EQ(writeSGDescAndBcast(sg, 0), E_OK);
  EXPECT_EQ(events.size(), 1u) << "the same states again export nothing";
  sg->sgDesc.userFilesIllReplicated = 0;
}

}  // namespace
