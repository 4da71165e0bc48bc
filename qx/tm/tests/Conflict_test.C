// Token modes, their conflict and upgrade rules, byte-range conflicts, the
// mode names and the server-token identity.
#include <gtest/gtest.h>

#include <string>

#include "qx/tasking/tests/assertText.h"
#include "qx/tm/Conflict.h"

namespace {

const int kNamed[] = {lm_nl, lm_ro, lm_rf, lm_rs, lm_wo, lm_rf_wo, lm_rs_wo,
                      lm_ww, lm_rs_ww, lm_wf, lm_wa, lm_rs_wa, lm_xw};

TEST(ConflictTest, NamedModePairs)
{
  for (int m : kNamed)
  {
    EXPECT_EQ(IsConflict(lm_nl, m), 0) << m;
    EXPECT_EQ(IsConflict(lm_xw, m), m == lm_nl ? 0 : 1) << m;
    EXPECT_EQ(IsConflict(lm_ro, m), m == lm_xw ? 1 : 0) << m;
    for (int n : kNamed)
      EXPECT_EQ(IsConflict(m, n), IsConflict(n, m)) << m << " " << n;
  }
  struct
  {
    int a, b, conflict;
  } cases[] = {{lm_ww, lm_ww, 1}, {lm_wf, lm_wf, 0}, {lm_wo, lm_wo, 0}, {lm_wo, lm_ww, 0},
               {lm_wo, lm_rs, 1}, {lm_rf, lm_ww, 1}, {lm_wf, lm_ww, 1},
               // Only the low six bits count: 0x40 conflicts with nothing,
               // lx like xw.
               {0x40, lm_xw, 0}, {lm_lx, lm_ro, 1}, {lm_lx, lm_nl, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(IsConflict(c.a, c.b), c.conflict) << c.a << " " << c.b;
}

TEST(ConflictTest, Upgrades)
{
  EXPECT_EQ(UpgradeTest(lm_ro, lm_ww), 0);
  EXPECT_EQ(UpgradeTest(lm_ww, lm_wf), 1);
  EXPECT_EQ(UpgradeTest(lm_wf, lm_ww), 1);
  for (int m = 0; m < 64; m++)
  {
    EXPECT_EQ(UpgradeTest(m, m), 0);
    EXPECT_EQ(UpgradeTest(m, lm_xw), 0);
  }
  EXPECT_EQ(UpgradeTest(lm_lx, lm_xw), 0);
  EXPECT_EQ(UpgradeTest(lm_lx, lm_wa), 1);
}

TEST(ConflictTest, ByteRangeModes)
{
  EXPECT_EQ(IsBRConflict(br_ro, br_ro), 0);
  EXPECT_EQ(IsBRConflict(br_ro, br_xw), 1);
  EXPECT_EQ(IsBRConflict(br_xw, br_ro), 1);
  EXPECT_EQ(IsBRConflict(br_xw, br_xw), 1);
  EXPECT_EQ(IsBRConflict(br_nl, br_xw), 0);
  EXPECT_DEATH(IsBRConflict(br_sx, br_ro), quoted("mode1 >= BRLock::nl && mode1 <= BRLock::xw"));
  EXPECT_DEATH(IsBRConflict(br_ro, br_sx), quoted("mode2 >= BRLock::nl && mode2 <= BRLock::xw"));
}

TEST(ConflictTest, ModeNames)
{
  struct
  {
    int mode;
    const char *name;
  } cases[] = {{0, "nl"},          {0x05, "0x05"},          {0x3E, "0x3E"},
               {0x1E, "wa"},       {0x17, "rs+ww"},         {319, "lx"},
               {64, "(A:    D:   )"}, {65, "(A:    D:  A)"}, {72, "(A:  A D:   )"},
               {96, "(A:R   D:   )"}, {127, "(A:RMA D:RMA)"}, {200, "(A:  A D:   )"},
               {128, "(bad mode 0x80)"}, {-1, "(bad mode 0xFFFFFFFF)"}};
  for (const auto &c : cases)
    EXPECT_STREQ(lockmode_tostring(c.mode), c.name) << c.mode;
  // Four buffers in turn: the names of four bad modes stay apart.
  const char *b[4];
  for (int i = 0; i < 4; i++)
    b[i] = lockmode_tostring(0x80 + 0x100 * i);
  EXPECT_STREQ(b[0], "(bad mode 0x80)");
  EXPECT_STREQ(b[3], "(bad mode 0x380)");
}

TEST(ConflictTest, ServerTokenIdentity)
{
  TokenID_t a{};
  a.key = ObjKey{{1, 2, 100, 0}};
  tokenFamily(objTypeInode, &a.majType, &a.minType);
  a.tokType = objTypeInode;
  TokenID_t b = a;
  b.key.w[0] = 9;
  b.key.w[1] = 9;
  tokenFamily(objTypeBR, &b.majType, &b.minType);
  b.tokType = objTypeBR;
  EXPECT_TRUE(sameServerToken(a, b));
  TokenID_t f = a;
  tokenFamily(objTypeFcntl, &f.majType, &f.minType);
  EXPECT_EQ(f.majType, 1);
  EXPECT_EQ(f.minType, 8);
  EXPECT_FALSE(sameServerToken(a, f));
  TokenID_t alloc{};
  tokenFamily(objTypeAlloc, &alloc.majType, &alloc.minType);
  EXPECT_EQ(alloc.majType, 0);
  EXPECT_EQ(alloc.minType, objTypeAlloc);
}

}  // namespace
