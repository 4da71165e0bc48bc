// Request 63 through its handler: a file system of the table answers
// whether it is mounted at this node, one not in the table is not; the
// answer is always 0 and the handler keeps no use of the stripe group.
#include <gtest/gtest.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/dmapi/dmMountinfo.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/mbTables.h"

namespace {

TEST(DmIsMountedSG, AFileSystemOfTheTableSaysWhetherItIsMountedHere)
{
  diskTestEnvironment();
  StripeGroupCfg::kernel.getLocalSGIdCounter = [](const char *, uint32_t, uint32_t) { return 7; };
  auto *local = new ClusterConfiguration(0, 100);
  local->clusterName = sgSharedCopy("home");
  local->gpdStatus = gpdIdle;
  local->myAddr = NodeAddr(1);
  ClusterConfiguration::ClusterTablePP[0] = local;
  StripeGroup *sgP = nullptr;
  ASSERT_EQ(StripeGroupCfg::useStripeGroupByName(&sgP, "fs1", SG_USE_CREATE, nullptr, -1), E_OK);
  sgP->sgUid.word[0] = 0x11223344;
  sgP->sgUid.word[1] = 0x55667788;
  const int uses = sgP->useCount;

  dmRegisterMountinfoRequest();
  ASSERT_NE(dmRequestHooks[kDmIsMountedSG], nullptr);
  struct Case
  {
    const char *what;
    bool known;
    int32_t mountedHere;
    uint32_t want;
  } cases[] = {
      {"mounted here", true, 1, 1},
      {"in the table, not mounted here", true, 0, 0},
      {"not in the table", false, 1, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    sgP->mountedHere = c.mountedHere;
    alignas(16) static unsigned char rec[sizeof(MBdmIsMountedSGParm)];
    memset(rec, 0xAB, sizeof rec);
    auto *p = reinterpret_cast<MBdmIsMountedSGParm *>(rec);
    p->hdr.msgType = kDmIsMountedSG;
    p->fsId = sgP->sgUid;
    if (!c.known)
      p->fsId.word[1] ^= 1;
    dmRequestHooks[kDmIsMountedSG](&p->hdr);
    EXPECT_EQ(p->mounted, c.want);
    EXPECT_EQ(p->result, 0);
    EXPECT_EQ(sgP->useCount, uses);
  }
  sgP->mountedHere = 0;
}

}  // namespace
