// The converters against records of a peer of the other byte order.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "qx/dmapi/shared/dmConvert.h"

namespace {

TEST(DmConvert, TokenHalvesAreReversedEachOnItsOwn)
{
  dmScalar128 t = {{0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00}};
  dmConvert(t);
  EXPECT_EQ(t.word[0], 0x88776655u);
  EXPECT_EQ(t.word[1], 0x44332211u);
  EXPECT_EQ(t.word[2], 0x00FFEEDDu);
  EXPECT_EQ(t.word[3], 0xCCBBAA99u);
}

// A record converted twice comes back whole but for its Booleans.
template <class R>
R patterned();

template <class R>
void expectTwiceRestores(void (*normalise)(R &) = nullptr)
{
  R r = patterned<R>();
  R twice = r;
  dmConvert(twice);
  EXPECT_NE(memcmp(&twice, &r, sizeof(R)), 0) << "the conversion changed nothing";
  dmConvert(twice);
  if (normalise != nullptr)
    normalise(r);
  EXPECT_EQ(memcmp(&twice, &r, sizeof(R)), 0);
}

template <class R>
R patterned()
{
  R r;
  uint8_t *b = reinterpret_cast<uint8_t *>(&r);
  for (size_t i = 0; i < sizeof(R); i++)
    b[i] = (uint8_t)(i * 7 + 1);
  return r;
}

TEST(DmConvert, TwiceRestoresButBooleansStayNormalised)
{
  expectTwiceRestores<EventMsgDescriptor>(+[](EventMsgDescriptor &r) { r.repost = 1; });
  expectTwiceRestores<dmList>(+[](dmList &r) { r.regForMount = 1; });
  expectTwiceRestores<dmRecoverySessInfo>(+[](dmRecoverySessInfo &r) { r.regForMount = 1; });
  expectTwiceRestores<RespondEventStruct>();
  expectTwiceRestores<EventRecoveryStruct>();
  expectTwiceRestores<dmUpdateARStruct>();
  expectTwiceRestores<dmSessionLocatorAndInfo>();
  expectTwiceRestores<dmRegion>();
  expectTwiceRestores<dmExtent>();
  expectTwiceRestores<dmFileattr64>();
  expectTwiceRestores<dmMountEventRec>();
  expectTwiceRestores<dmMountEventImage>();
  expectTwiceRestores<dmNamespEventImage>();
  expectTwiceRestores<dmDestroyEventImage>();
  expectTwiceRestores<dmCancelEventImage>();
  expectTwiceRestores<dmDataEventImage>();
  expectTwiceRestores<dmUserEventImage>();

  EventMsgDescriptor d{};
  d.repost = 0;
  dmConvert(d);
  EXPECT_EQ(d.repost, 0u);
}

// The file system id of a recovery request is an identifier of bytes.
TEST(DmConvert, ARecoveryRequestKeepsItsFileSystemId)
{
  EventRecoveryStruct r = patterned<EventRecoveryStruct>();
  const EventRecoveryStruct before = r;
  dmConvert(r);
  EXPECT_EQ(memcmp(&r.sgId, &before.sgId, sizeof r.sgId), 0);
  EXPECT_EQ(r.mode, static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(before.mode))));
  EXPECT_EQ(r.node, __builtin_bswap32(before.node));
}

TEST(DmConvert, BytesStayAsTheyCame)
{
  dmDestroyEventImage r = patterned<dmDestroyEventImage>();
  dmDestroyEventImage before = r;
  dmConvert(r);
  EXPECT_EQ(memcmp(&r.handle.fsId, &before.handle.fsId, 8), 0);
  EXPECT_EQ(r.handle.generation, before.handle.generation);
  EXPECT_EQ(r.handle.reserved, before.handle.reserved);
  EXPECT_EQ(memcmp(&r.attrName, &before.attrName, 8), 0);
  EXPECT_EQ(r.handle.inode.lo, __builtin_bswap32(before.handle.inode.hi));

  dmSessionLocatorAndInfo li = patterned<dmSessionLocatorAndInfo>();
  dmSessionLocatorAndInfo liBefore = li;
  dmConvert(li);
  EXPECT_EQ(memcmp(li.info, liBefore.info, 8 + 4), 0);
  EXPECT_EQ(memcmp(li.local, liBefore.local, 12), 0);
}

}  // namespace
