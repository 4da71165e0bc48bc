// The data-shipping service's records as a receiver reads them (short
// messages and lists that do not fit refused, the other byte order
// converted, Booleans normalised, agent addresses given the sender's
// cluster index) and the participant table of a run.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/DataShipMsgs.h"
#include "qx/fs/DataShipRun.h"

namespace {

std::vector<char> message(const void *recP, size_t recLen, const std::vector<uint32_t> &list, size_t cut = 0)
{
  std::vector<char> m(recLen + list.size() * 4);
  memcpy(m.data(), recP, recLen);
  if (!list.empty())
    memcpy(m.data() + recLen, list.data(), list.size() * 4);
  m.resize(m.size() - cut);
  return m;
}

TEST(DataShipMsgsTest, ShortMessagesAndListsThatDoNotFitAreRefused)
{
  dsChgModeInfo m;
  memset(&m, 0, sizeof m);
  m.nDSAgentSlots = 2;
  dsHintRequestInfo h;
  memset(&h, 0, sizeof h);
  h.nDSAgentSlots = 3;
  struct Case
  {
    int type;
    const void *recP;
    size_t recLen, listLen, cut;
    Errno want;
  } cases[] = {
      {dsMsgStartHint, &h, sizeof h, 3, 0, E_OK},
      {dsMsgStartHint, &h, sizeof h, 3, 1, E_INVAL},   // the list one byte short
      {dsMsgStartHint, &h, sizeof h, 0, 1, E_INVAL},   // shorter than 48
      {dsMsgStopHint, &m, 40, 0, 0, E_OK},
      {dsMsgStopHint, &m, 40, 0, 1, E_INVAL},          // shorter than 40
      {dsMsgVoteHint, &m, sizeof m, 1, 0, E_OK},       // 68 bytes
      {dsMsgVoteHint, &m, sizeof m, 0, 0, E_INVAL},    // 64 bytes
      {dsMsgBegin, &m, sizeof m, 2, 0, E_OK},
      {dsMsgBegin, &m, sizeof m, 1, 0, E_INVAL},       // 2 slots, 1 address
      {dsMsgUpdateMode, &m, sizeof m, 2, 4, E_INVAL},
      {dsMsgEnd, &m, sizeof m, 0, 0, E_OK},
      {dsMsgAbort, &m, sizeof m, 0, 1, E_INVAL},       // shorter than 64
      {dsMsgReadData, &m, sizeof m, 0, 0, E_INVAL},    // not a set-up type
  };
  for (const Case &c : cases)
  {
    std::vector<char> msg = message(c.recP, c.recLen, std::vector<uint32_t>(c.listLen, 7), c.cut);
    EXPECT_EQ(dsReadMsg(c.type, msg.data(), static_cast<uint32_t>(msg.size()), nullptr), c.want)
        << c.type << " " << msg.size();
  }
  // A negative slot count never reads as a list that fits.
  m.nDSAgentSlots = -1;
  std::vector<char> msg = message(&m, sizeof m, {});
  EXPECT_EQ(dsReadMsg(dsMsgBegin, msg.data(), static_cast<uint32_t>(msg.size()), nullptr), E_INVAL);
  EXPECT_EQ(dsReadMsg(dsMsgBegin, nullptr, 100, nullptr), E_INVAL);
}

TEST(DataShipMsgsTest, TheOtherByteOrderIsConvertedAndBooleansNormalised)
{
  dsChgModeInfo m;
  memset(&m, 0, sizeof m);
  m.id.fsId = DiskUID{{0x11223344u, 0x55667788u}};
  m.id.inodeNum = static_cast<int64_t>(ByteSwap64(42));
  m.id.genNum = ByteSwap32(7);
  m.dataShipID = DiskUID{{0xAABBCCDDu, 0x01020304u}};
  m.dsMode = static_cast<int32_t>(ByteSwap32(3));
  m.markStale = static_cast<int32_t>(ByteSwap32(5));
  m.dsPartitionSize = static_cast<int32_t>(ByteSwap32(1 << 20));
  m.nDSAgentSlots = static_cast<int32_t>(ByteSwap32(2));
  NodeChar peer = myNodeChar;
  peer.otherByteOrder = 1;
  peer.clusterIdx = 3;
  std::vector<char> msg = message(&m, sizeof m, {ByteSwap32(0x00000102u), ByteSwap32(0xFF800001u)});
  ASSERT_EQ(dsReadMsg(dsMsgBegin, msg.data(), static_cast<uint32_t>(msg.size()), &peer), E_OK);
  const dsChgModeInfo got = recordAt<dsChgModeInfo>(msg.data());
  EXPECT_EQ(got.id.fsId.word[0], 0x11223344u);  // never swapped
  EXPECT_EQ(got.id.inodeNum, 42);
  EXPECT_EQ(got.id.genNum, 7u);
  EXPECT_EQ(got.dataShipID.word[0], 0xAABBCCDDu);
  EXPECT_EQ(got.dsMode, 3);
  EXPECT_EQ(got.markStale, 1);
  EXPECT_EQ(got.dsPartitionSize, 1 << 20);
  EXPECT_EQ(got.nDSAgentSlots, 2);
  const char *listP = dsAgentListOf(dsMsgBegin, msg.data());
  EXPECT_EQ(dsListEntry(listP, 0).value(), 0x03000102u);  // the sender's cluster index
  EXPECT_EQ(dsListEntry(listP, 1).value(), 0xFF800001u);  // reserved: unchanged
}

int32_t failCount(void *, NodeAddr a)
{
  return static_cast<int32_t>(a.value() & 0xFF) + 100;
}

TEST(DataShipMsgsTest, ParticipantsComeOncePerNode)
{
  auto mnP = std::make_unique<DataShipMetaNodeState>();
  mnP->init();
  const NodeAddr a(0x0A), b(0x0B), c(0x0C);
  // An explicit list (B, A, B): A and B once each, ascending, as agents;
  // the mapping keeps its order.
  const NodeAddr slotsP[3] = {b, a, b};
  ASSERT_EQ(dsAddAgentParticipants(mnP.get(), slotsP, 3, failCount, nullptr), E_OK);
  ASSERT_EQ(mnP->nParticipants, 2);
  EXPECT_EQ(mnP->participants[0].nodeAddr, a);
  EXPECT_EQ(mnP->participants[1].nodeAddr, b);
  EXPECT_EQ(mnP->participants[0].isAgent, 1);
  EXPECT_EQ(mnP->participants[1].failCount, 111);
  EXPECT_EQ(slotsP[0], b);
  EXPECT_EQ(slotsP[2], b);
  // Two hints of one node: one entry with two instances; a new node at
  // the end as a client.
  mnP->nHintsRemaining = 3;
  ASSERT_EQ(dsAddParticipant(mnP.get(), c, 5), E_OK);
  ASSERT_EQ(dsAddParticipant(mnP.get(), c, 5), E_OK);
  ASSERT_EQ(dsAddParticipant(mnP.get(), a, 5), E_OK);
  EXPECT_EQ(mnP->nParticipants, 3);
  EXPECT_EQ(mnP->participants[2].nodeAddr, c);
  EXPECT_EQ(mnP->participants[2].nInstances, 2);
  EXPECT_EQ(mnP->participants[2].isAgent, 0);
  EXPECT_EQ(mnP->participants[0].nInstances, 1);
  EXPECT_EQ(mnP->nHintsRemaining, 0);
  EXPECT_EQ(dsFindParticipant(mnP.get(), c), 2);
  EXPECT_EQ(dsFindParticipant(mnP.get(), NodeAddr(0x0D)), -1);
  // A full table refuses a further node, and counts nothing.
  mnP->nParticipants = DS_MAX_PARTICIPANTS;
  mnP->nHintsRemaining = 1;
  EXPECT_EQ(dsAddParticipant(mnP.get(), NodeAddr(0x0D), 5), E_INVAL);
  EXPECT_EQ(mnP->nHintsRemaining, 1);
}

}  // namespace
