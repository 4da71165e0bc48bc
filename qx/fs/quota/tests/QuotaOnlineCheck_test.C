// The online quota check's position test and shadow tables on a client
// without a manager (the answers that need no message), and the manager's
// answer to a client's position query.
#include <gtest/gtest.h>

#include <memory>

#include "qx/classes/basic/FatBitmap.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/quota/QuotaClt.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"

namespace {

class OnlineCheckClient : public ::testing::Test
{
 protected:
  std::unique_ptr<StripeGroup> sg;
  std::unique_ptr<QuotaClt> qc;

  void SetUp() override
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    ASSERT_EQ(err, E_OK);
    qc.reset(new QuotaClt(sg.get(), &err));
    ASSERT_EQ(err, E_OK);
  }
  // A check running here, the walk at (region, segment, pos).
  void running(int32_t region, int32_t segment, int32_t pos)
  {
    qc->onlineCheckMutex.acquire();
    EXPECT_EQ(qc->beginCheckLocked(region, segment, pos), E_OK);
    qc->onlineCheckMutex.release();
  }
  // The shadow usage of a user id: blocks and inodes, or -1 without an
  // entry.
  std::pair<int64_t, int32_t> shadowOf(uint32_t id, int type = USRQUOTA)
  {
    QuotaEntry *s = qc->shadowTab[type] != nullptr ? qc->shadowTab[type]->findAndHold(id, 0) : nullptr;
    if (s == nullptr)
      return {-1, -1};
    std::pair<int64_t, int32_t> r{s->blockUsage, s->inodeUsage};
    qc->shadowTab[type]->relHold(s);
    return r;
  }
};

TEST_F(OnlineCheckClient, AnInodeIsBehindTheWalkBySegmentFirstThenRegionThenSlot)
{
  struct Case
  {
    const char *what;
    int32_t curRegion, curSegment, curPos;
    int32_t region, segment, pos;
    uint32_t before;
  } cases[] = {
      {"no position known", -1, -1, -1, 0, 0, 0, 1},
      {"an earlier segment, whatever the region", 1, 3, 5, 7, 2, 900, 0},
      {"a later segment, whatever the region", 6, 3, 5, 0, 4, 0, 1},
      {"the same segment, an earlier region", 4, 3, 5, 2, 3, 900, 0},
      {"the same segment, a later region", 4, 3, 5, 5, 3, 0, 1},
      {"the region being walked, before the known slot", 4, 3, 50, 4, 3, 49, 0},
  };
  for (const Case &c : cases)
  {
    qc->CleanCheckStructures();
    running(c.curRegion, c.curSegment, c.curPos);
    uint32_t before = 7;
    EXPECT_EQ(qc->beforeCurrentQuotacheckPos(c.region, c.segment, c.pos, &before, 0), E_OK) << c.what;
    EXPECT_EQ(before, c.before) << c.what;
  }
  // No check: nothing is behind it.
  qc->CleanCheckStructures();
  uint32_t before = 7;
  EXPECT_EQ(qc->beforeCurrentQuotacheckPos(0, 0, 0, &before, 0), E_OK);
  EXPECT_EQ(before, 1u);
}

TEST_F(OnlineCheckClient, ChangesBehindTheWalkAccumulateInOneShadowEntryPerId)
{
  running(2, 1, 10);
  qc->onlineCheckMutex.acquire();
  // Behind the walk: recorded for the user, group and fileset.
  qc->FixShadowTable(1000, 50, 7, 64, 1, 2, 0, 999);
  qc->FixShadowTable(1000, 51, 7, -16, 0, 0, 1, 3);
  // Ahead of it: the walk counts it itself.
  qc->FixShadowTable(1000, 50, 7, 1000, 1, 3, 1, 0);
  qc->onlineCheckMutex.release();
  EXPECT_EQ(shadowOf(1000), (std::pair<int64_t, int32_t>{48, 1}));
  EXPECT_EQ(shadowOf(50, GRPQUOTA), (std::pair<int64_t, int32_t>{64, 1}));
  EXPECT_EQ(shadowOf(51, GRPQUOTA), (std::pair<int64_t, int32_t>{-16, 0}));
  EXPECT_EQ(shadowOf(7, FILESETQUOTA), (std::pair<int64_t, int32_t>{48, 1}));

  // A report takes the change since the last one, once.
  QuotaShare rec{};
  EXPECT_EQ(qc->shadowRecordFor(USRQUOTA, 1000, &rec, true), E_OK);
  EXPECT_EQ(rec.blockUsage, 48);
  EXPECT_EQ(rec.inodeUsage, 1);
  EXPECT_EQ(qc->shadowRecordFor(USRQUOTA, 1000, &rec, true), E_OK);
  EXPECT_EQ(rec.blockUsage, 0);
  EXPECT_EQ(rec.inodeUsage, 0);
  EXPECT_EQ(qc->shadowRecordFor(USRQUOTA, 1001, &rec, true), E_NOENT) << "an id without shadow changes";
  EXPECT_EQ(qc->shadowRecordFor(USRQUOTA, 1001, &rec, false), E_OK);

  // The clean up ends the check: nothing recorded, no tables.
  qc->CleanCheckStructures();
  EXPECT_EQ(qc->onlineQuotacheckRunning, 0);
  for (int t = 0; t < MAXQUOTAS; t++)
    EXPECT_EQ(qc->shadowTab[t], nullptr);
  EXPECT_EQ(qc->shadowRecordFor(USRQUOTA, 1000, &rec, false), E_NOENT);
  uint32_t before = 0;
  EXPECT_EQ(qc->beforeCurrentQuotacheckPos(0, 0, 0, &before, 0), E_OK);
  EXPECT_EQ(before, 1u);
}

TEST_F(OnlineCheckClient, OnceTheWalkIsOverEveryInodeIsBehindIt)
{
  running(-1, -1, -1);
  qc->walkOver = 1;
  uint32_t before = 7;
  EXPECT_EQ(qc->beforeCurrentQuotacheckPos(9, 9, 9, &before, 0), E_OK);
  EXPECT_EQ(before, 0u);
  qc->onlineCheckMutex.acquire();
  qc->FixShadowTable(1000, 50, 7, 8, 1, 9, 9, 9);
  qc->onlineCheckMutex.release();
  EXPECT_EQ(shadowOf(1000), (std::pair<int64_t, int32_t>{8, 1}));
}

class OnlineCheckManager : public ::testing::Test
{
 protected:
  std::unique_ptr<StripeGroup> sg;
  std::unique_ptr<QuotaMgr> mgr;

  void SetUp() override
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    ASSERT_EQ(err, E_OK);
    mgr.reset(new QuotaMgr(sg.get(), &err));
    ASSERT_EQ(err, E_OK);
  }
  void TearDown() override
  {
    delete static_cast<FatBitmap *>(mgr->checkSegmentMap);
    mgr->checkSegmentMap = nullptr;
    mgr.reset();
  }
};

TEST_F(OnlineCheckManager, AQueryMarksItsSlotInTheSegmentBeingWalked)
{
  int32_t pos = 5, region = 1, segment = 2;
  mgr->MarkAndGetQuotaCheckPos(&pos, &region, &segment);
  EXPECT_EQ(pos, -1) << "no check runs";
  EXPECT_EQ(region, -1);
  EXPECT_EQ(segment, -1);

  auto *copyP = newFatBitmap(64, InodeFreeBit, nullptr);
  ASSERT_NE(copyP, nullptr);
  mgr->onlineQuotacheckRunning = 1;
  mgr->currCheckRegion = 1;
  mgr->currCheckSegment = 2;
  mgr->currCheckPos = 9;
  mgr->checkSegmentMap = copyP;
  struct Case
  {
    int32_t pos, region, segment;
    FatBit want;
  } cases[] = {
      {20, 1, 2, BeingCreatedBit},  // in the segment being walked
      {21, 0, 2, InodeFreeBit},     // another region
      {22, 1, 3, InodeFreeBit},     // another segment
      {64, 1, 2, InodeFreeBit},     // past the copy: left alone
  };
  for (const Case &c : cases)
  {
    int32_t p = c.pos, r = c.region, s = c.segment;
    mgr->MarkAndGetQuotaCheckPos(&p, &r, &s);
    EXPECT_EQ(p, 9);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(s, 2);
    FatBit v = 9;
    if (c.pos < copyP->size)
    {
      EXPECT_EQ(copyP->getValue(c.pos, &v), E_OK);
      EXPECT_EQ(v, c.want) << c.pos;
    }
  }
  mgr->nextQuotacheckPosition();
  int32_t p = 0, r = 0, s = 0;
  mgr->MarkAndGetQuotaCheckPos(&p, &r, &s);
  EXPECT_EQ(p, 10);
  mgr->onlineQuotacheckRunning = 0;
}

TEST_F(OnlineCheckManager, NodeFailuresAreCountedForTheCheck)
{
  mgr->handleNodeFailurePhase1();
  mgr->handleNodeFailurePhase1();
  EXPECT_EQ(mgr->checkNodeFailures, 2);
  mgr->endOnlineQuotacheck();
  EXPECT_EQ(mgr->checkNodeFailures, 0);
  EXPECT_EQ(mgr->onlineQuotacheckRunning, 0u);
  EXPECT_EQ(mgr->currCheckRegion, -1);
}

}  // namespace
