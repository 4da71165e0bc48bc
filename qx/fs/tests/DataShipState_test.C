// The data-shipping state records: their reset values, the names of their
// values and the mapping of file offsets onto agent slots.
#include <gtest/gtest.h>
#include <string.h>

#include "qx/fs/DataShipState.h"

namespace {

TEST(DataShipStateTest, InitResetsEveryField)
{
  DataShipOpenFileState f;
  memset(static_cast<void *>(&f), 0x5A, sizeof f);
  f.init();
  EXPECT_EQ(f.dsMode, notDataShipping);
  EXPECT_EQ(f.dataShipID.word[0] | f.dataShipID.word[1], 0u);
  EXPECT_EQ(f.dsInterrupted, 0);
  EXPECT_EQ(f.openFlags, 1);
  EXPECT_TRUE(f.dsAgentMapP.isNull());
  EXPECT_EQ(f.dsMNodeAddr.value(), 0xFFFFFFFFu);
  EXPECT_EQ(f.dsMNodeFailCount, 0);
  EXPECT_TRUE(f.dsAgentOiP.isNull());

  DataShipOpenInstState i;
  memset(&i, 0x5A, sizeof i);
  i.init();
  EXPECT_EQ(i.dsInstanceType, nonDS);
  EXPECT_EQ(i.localDataShipID.word[0] | i.localDataShipID.word[1], 0u);
  EXPECT_EQ(i.dsStale, 0);
  EXPECT_EQ(i.dsResultRC, -1);

  static DataShipMetaNodeState m;
  memset(static_cast<void *>(&m), 0x5A, sizeof m);
  m.init();
  EXPECT_EQ(m.nParticipants, 0);
  EXPECT_EQ(m.participants[0].nodeAddr.value(), 0xFFFFFFFFu);
  EXPECT_EQ(m.participants[DS_MAX_PARTICIPANTS - 1].nodeAddr.value(), 0xFFFFFFFFu);
  EXPECT_EQ(m.mnDSMode, notDataShipping);
  EXPECT_EQ(m.mnDSAgentMappingP, nullptr);
}

TEST(DataShipStateTest, ValueNames)
{
  const char *modes[] = {"notDS", "enteringP1", "enteringP2", "inDS", "exiting", "unknown"};
  for (int v = 0; v <= 5; v++)
    EXPECT_STREQ(DataShippingModeName(v), modes[v]);
  EXPECT_STREQ(DataShippingModeName(-1), "unknown");
  const char *types[] = {"nonDS", "dsClient", "dsAgent", "unknown"};
  for (int v = 0; v <= 3; v++)
    EXPECT_STREQ(dsInstanceTypeName(v), types[v]);
}

TEST(DataShipStateTest, PartitionsAreDealtRoundRobinOverTheSlots)
{
  DataShipMapping m{};
  m.dsPartitionSize = 65536;
  m.nDSMapSlots = 3;
  struct Case
  {
    int64_t offset;
    int64_t slot;
  } cases[] = {{0, 0},          {65535, 0},      {65536, 1},   {2 * 65536, 2},
               {3 * 65536, 0},  {-1, -1},        {(1LL << 40) + 5, ((1LL << 40) / 65536) % 3}};
  for (const Case &c : cases)
    EXPECT_EQ(m.slotOf(c.offset), c.slot) << c.offset;
  m.nDSMapSlots = 0;
  EXPECT_EQ(m.slotOf(0), -1);
}

}  // namespace
