// The token client's printing and the revoke workers' choice of the mode a
// revoked token is lowered to: pure functions, in both build trees.
#include <gtest/gtest.h>

#include <string>

#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/tmrpc/TokenRequest.h"

namespace {

TEST(TokenClientNames, CompactFormsPrintModeAndFlags)
{
  struct Case
  {
    int compact;
    const char *text;
  };
  const Case cases[] = {
    {0, "-"}, {0x0400, "[ro]"}, {0x3F20, "[xw 0x20]"}, {0x1E08, "[wa 0x8]"}, {0x0010, "[nl 0x10]"},
  };
  for (const Case &c : cases)
  {
    char buf[64];
    EXPECT_STREQ(ctToString(buf, c.compact), c.text) << c.compact;
  }
}

TEST(TokenClientNames, FlagNamesFollowTheTableOrder)
{
  char buf[256];
  acquireFlagNames(0x8104, buf, sizeof buf);
  EXPECT_STREQ(buf, "SECOND_TELL_REQUEST RELINQUISH MULTIACQUIRE ");
  acquireFlagNames(CTM_A_RELEASE | CTM_A_GIVEUP, buf, sizeof buf);
  EXPECT_STREQ(buf, "GIVEUP RELEASE ");
  acquireFlagNames(0, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

TEST(TokenClientNames, RevokeChoiceIsTheStrongestCoveredModeThatDoesNotConflict)
{
  struct Case
  {
    int type;
    int held;
    int requested;
    int lowered;
  };
  const Case cases[] = {
    {objTypeInode, lm_wa, lm_rf, lm_rf_wo},
    {objTypeInode, lm_xw, lm_ro, lm_rs_wa},
    {objTypeInode, lm_ro, lm_xw, lm_nl},
    {objTypeInode, lm_xw, lm_wa, lm_wo},
    {objTypeMnode, lm_xw, lm_ro, lm_ww},
    {objTypeMnode, lm_ww, lm_xw, lm_nl},
    {objTypeFileset, lm_xw, lm_ro, lm_ro},
    {objTypeInodeAlloc, lm_xw, lm_xw, lm_nl},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(lockmode_tostring(c.held)) + " type " + std::to_string(c.type));
    ASSERT_NE(RevokeDowngradeTable[c.type], nullptr);
    int m = findRevokeChoice(RevokeDowngradeTable[c.type], c.held, c.requested);
    EXPECT_EQ(m, c.lowered) << lockmode_tostring(m);
    EXPECT_EQ(IsConflict(m, c.requested), 0);
    EXPECT_EQ(m & ~c.held & 0x3F, 0);
  }
  EXPECT_EQ(RevokeDowngradeTable[objTypeSMBOpen], nullptr);
  EXPECT_EQ(RevokeDowngradeTable[objTypeBR], nullptr);
}

TEST(TokenClientNames, LockStateBitsThatBlockALowering)
{
  // Lowering to xw needs nothing; to nl every local holder must be gone.
  EXPECT_EQ(RevokeConflictMaskP[lm_xw], 0u);
  EXPECT_EQ(RevokeConflictMaskP[lm_nl], 0x783FFFFF7FFFFFFFull);
  EXPECT_EQ(RevokeConflictMaskP[lm_rf_wo], 0x78000000000FFFFFull);
  EXPECT_EQ(RevokeConflictMaskP[0x01], 0u);
  EXPECT_STREQ(revokeRequestStateName(rrLockWait), "LockWait");
  EXPECT_STREQ(revokeRequestStateName(9), "???");
}

}  // namespace
