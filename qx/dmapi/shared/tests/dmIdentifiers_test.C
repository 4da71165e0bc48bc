// Sequence numbers, tokens, which events wait for a response, and the
// handle forms user programs hold.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/shared/dmIdentifiers.h"
#include "qx/dmapi/tests/dmTestSupport.h"

namespace {

const uint32_t S = 1767225600;  // a second of the fake clock
const uint64_t S64 = (uint64_t)S << 32;

TEST(DmIdentifiers, SequenceNumbersFollowTheClockAndTheParity)
{
  struct Case
  {
    uint64_t last;
    uint32_t now;
    parity_t parity;
    uint64_t want;
  } cases[] = {
      {0, S, parityAny, S64},                  // a new second starts at its low word 0
      {S64, S, parityAny, S64 + 1},            // the same second counts on
      {S64 - 1, S, parityOdd, S64 + 1},        // parityOdd forces the low bit to 1
      {S64 - 1, S, parityEven, S64},           // parityEven keeps it 0
      {S64 + 1, S, parityEven, S64 + 2},
      {S64 + 2, S, parityOdd, S64 + 3},
      {S64 + 5, S - 10, parityAny, S64 + 6},   // a clock going back never repeats
      {0xFFFFFFFFull | S64, S, parityAny, (uint64_t)(S + 1) << 32},  // the carry
  };
  for (const Case &c : cases)
    EXPECT_EQ(dmNextSeqNum64(c.last, c.now, c.parity), c.want) << std::hex << c.last;

  EXPECT_EQ(dmNextSeqNum32(0, S, parityAny), S);
  EXPECT_EQ(dmNextSeqNum32(S, S, parityAny), S + 1);
  EXPECT_EQ(dmNextSeqNum32(S + 1, S, parityAny), S + 2);
  EXPECT_EQ(dmNextSeqNum32(S + 1, S, parityOdd), S + 3);  // S is even
  EXPECT_EQ(dmNextSeqNum32(S - 1, S, parityOdd), S + 1);
}

TEST(DmIdentifiers, TokensCarryTheNodeAndTheNumber)
{
  dmToken t = dmTokenOf(0x0A000001, S64 + 7);
  EXPECT_EQ(t.word[0], 0x0A000001u);
  EXPECT_EQ(t.word[1], 0u);
  EXPECT_EQ(t.word[2], 7u);
  EXPECT_EQ(t.word[3], S);
  char text[DM_SCALAR128_TEXT];
  dmScalar128Text(t, text);
  EXPECT_STREQ(text, "0x0A000001-00000000-00000007-6955B900");
}

TEST(DmIdentifiers, IsSyncFollowsTheTable)
{
  const char *sync = "001111110101010101110000";  // by type, USER by its token
  const dmToken real = dmTokenOf(1, S64 + 2);
  for (uint32_t type = 0; type < DM_EVENT_MAX; type++)
  {
    if (type == DM_EVENT_USER)
      continue;
    EXPECT_EQ(isSync(type, real), sync[type] == '1') << dmEventTypeName(type);
  }
  EXPECT_TRUE(isSync(DM_EVENT_USER, real));                     // made with parityEven
  EXPECT_FALSE(isSync(DM_EVENT_USER, dmTokenOf(1, S64 + 3)));  // parityOdd
  EXPECT_FALSE(isSync(DM_EVENT_USER, dmInvalidToken));
  EXPECT_FALSE(isSync(24, real));
  EXPECT_FALSE(isSync(0xFFFFFFFF, real));
  EXPECT_STREQ(dmEventTypeName(0), "??INVALID??");
  EXPECT_STREQ(dmEventTypeName(8), "POSTCREATE");
  EXPECT_STREQ(dmEventTypeName(24), "??INVALID??");
}

TEST(DmIdentifiers, PrintableStrings)
{
  char buf[9];
  EXPECT_STREQ(toPrintableStr("ab\x01\x7F~ Z\n", buf, 8), "ab  ~ Z ");
  EXPECT_STREQ(toPrintableStr(nullptr, buf, 8), "***ERROR***");
  EXPECT_STREQ(toPrintableStr("x", nullptr, 1), "***ERROR***");
  EXPECT_STREQ(toPrintableStr("x", buf, -1), "***ERROR***");
  EXPECT_STREQ(toPrintableStr("x", buf, 0), "");
}

TEST(DmFileHandle, ExportForms)
{
  uint64_t hanp = 0;
  uint32_t hlen = 99;
  EXPECT_EQ(dmExportHandle(dmGlobalFileHandle, &hanp, &hlen, nullptr), E_OK);
  EXPECT_EQ(hanp, DM_GLOBAL_HANP);
  EXPECT_EQ(hlen, 0u);
  EXPECT_EQ(dmExportHandle(dmInvalidFileHandle, &hanp, &hlen, nullptr), E_OK);
  EXPECT_EQ(hanp, DM_INVALID_HANP);
  EXPECT_EQ(hlen, 0u);

  dmHandleRec h = dmTestFileHandle(((uint64_t)1 << 32) + 5);
  EXPECT_EQ(dmExportHandle(h, &hanp, &hlen, nullptr), E_NOMEM);
  EXPECT_EQ(dmExportHandle(h, nullptr, &hlen, nullptr), E_FAULT);
  EXPECT_EQ(dmExportHandle(h, &hanp, nullptr, nullptr), E_FAULT);

  uint8_t buf[16];
  ASSERT_EQ(dmExportHandle(h, &hanp, &hlen, buf), E_OK);
  EXPECT_EQ(hanp, (uint64_t)(uintptr_t)buf);
  EXPECT_EQ(hlen, 16u);
  // The id as held, the low inode word big-endian, the generation reversed.
  EXPECT_EQ(dmTestHex(buf, 16), "c0a80001" "0000005f" "00000005" "34120000");
}

TEST(DmFileHandle, UserPairs)
{
  struct Case
  {
    uint64_t hanp, hlen;
    Errno want;
    dmUserHandleKind kind;
  } cases[] = {
      {DM_GLOBAL_HANP, 0, E_OK, dmUserHandleGlobal},
      {DM_INVALID_HANP, 0, E_OK, dmUserHandleInvalid},
      {DM_GLOBAL_HANP, 16, E_INVAL, dmUserHandleBytes},
      {DM_INVALID_HANP, 20, E_INVAL, dmUserHandleBytes},
      {0, 16, E_FAULT, dmUserHandleBytes},
      {0x1000, 12, E_INVAL, dmUserHandleBytes},
      {0x1000, 0, E_INVAL, dmUserHandleBytes},
      {0x1000, 16 + (1ull << 32), E_INVAL, dmUserHandleBytes},
      {0x1000, 16, E_OK, dmUserHandleBytes},
      {0x1000, 20, E_OK, dmUserHandleBytes},
  };
  for (const Case &c : cases)
  {
    dmUserHandleKind kind = dmUserHandleBytes;
    EXPECT_EQ(dmClassifyUserHandle(c.hanp, c.hlen, &kind), c.want) << c.hanp << " " << c.hlen;
    if (c.want == E_OK)
    {
      EXPECT_EQ(kind, c.kind) << c.hanp << " " << c.hlen;
    }
  }
}

TEST(DmFileHandle, ImportsWhatItExportsAndTheLongForm)
{
  dmHandleRec h = dmTestFileHandle(7);
  uint8_t buf[16];
  uint64_t hanp;
  uint32_t hlen;
  ASSERT_EQ(dmExportHandle(h, &hanp, &hlen, buf), E_OK);
  EXPECT_EQ(dmTestHex(buf + 8, 4), "00000007");
  dmHandleRec back;
  memset(&back, 0, sizeof(back));
  ASSERT_EQ(dmDecodeUserHandle(buf, 16, &back), E_OK);
  EXPECT_TRUE(dmSameHandle(back, h));

  buf[8] = buf[9] = buf[10] = 0xFF;
  buf[11] = 0xFE;
  ASSERT_EQ(dmDecodeUserHandle(buf, 16, &back), E_OK);
  EXPECT_EQ((int64_t)back.inode.get(), -2);

  const uint8_t longForm[20] = {0xc0, 0xa8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x5f, 0, 0, 0, 1,
                                0, 0, 0, 7, 0x00, 0x00, 0x12, 0x34};
  ASSERT_EQ(dmDecodeUserHandle(longForm, 20, &back), E_OK);
  EXPECT_TRUE(dmSameHandle(back, dmTestFileHandle(((uint64_t)1 << 32) + 7)));
  EXPECT_EQ(dmDecodeUserHandle(longForm, 12, &back), E_INVAL);

  // The reserved word takes no part in comparisons.
  dmHandleRec g = dmGlobalFileHandle;
  g.reserved = 5;
  EXPECT_TRUE(dmSameHandle(g, dmGlobalFileHandle));
  EXPECT_FALSE(dmSameHandle(dmGlobalFileHandle, dmInvalidFileHandle));
}

}  // namespace
