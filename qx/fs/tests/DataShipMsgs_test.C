// The data-shipping service's records as a receiver reads them (short
// messages and lists that do not fit refused, the other byte order
// converted, Booleans normalised, agent addresses given the sender's
// cluster index; shipped pieces and their replies whose counts go beyond
// the message refused) and the participant table of a run.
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

dsRWRequestHeader pieceHeader(int32_t opType, int64_t offset, uint32_t bufLen)
{
  dsRWRequestHeader h;
  memset(&h, 0, sizeof h);
  h.opType = opType;
  h.offset = offset;
  h.bufLen = bufLen;
  h.partitionNum = offset / 65536;
  return h;
}

// A shipped piece and its reply come from a peer: every count is checked
// against the bytes that came before anything is read.
TEST(DataShipMsgsTest, ShippedPiecesAndRepliesThatDoNotHoldWhatTheyAnnounceAreRefused)
{
  struct Case
  {
    const char *what;
    int type;
    dsRWRequestHeader h;
    int32_t nBlocks;
    size_t dataBytes;  // behind the header
    size_t cut;        // off the header
    Errno want;
  } cases[] = {
      {"read", dsMsgReadData, pieceHeader(DS_OP_READ, 4096, 100), 0, 0, 0, E_OK},
      {"read, 4 prefetch blocks", dsMsgReadData, pieceHeader(DS_OP_READ, 0, 100), 4, 0, 0, E_OK},
      {"header one byte short", dsMsgReadData, pieceHeader(DS_OP_READ, 0, 100), 0, 0, 1, E_INVAL},
      {"5 prefetch blocks", dsMsgReadData, pieceHeader(DS_OP_READ, 0, 100), 5, 0, 0, E_INVAL},
      {"negative prefetch count", dsMsgReadData, pieceHeader(DS_OP_READ, 0, 100), -1, 0, 0, E_INVAL},
      {"write as a read", dsMsgReadData, pieceHeader(DS_OP_WRITE, 0, 100), 0, 0, 0, E_INVAL},
      {"opType 3", dsMsgWriteData, pieceHeader(3, 0, 100), 0, 100, 0, E_INVAL},
      {"write with its data", dsMsgWriteData, pieceHeader(DS_OP_WRITE, 0, 100), 0, 100, 0, E_OK},
      {"append with its data", dsMsgWriteData, pieceHeader(DS_OP_APPEND, 0, 100), 0, 100, 0, E_OK},
      {"write one data byte short", dsMsgWriteData, pieceHeader(DS_OP_WRITE, 0, 100), 0, 99, 0, E_INVAL},
      {"count beyond the message", dsMsgWriteData, pieceHeader(DS_OP_WRITE, 0, 0xFFFFFFF0u), 0, 100, 0, E_INVAL},
      {"empty piece", dsMsgReadData, pieceHeader(DS_OP_READ, 0, 0), 0, 0, 0, E_INVAL},
      {"negative offset", dsMsgReadData, pieceHeader(DS_OP_READ, -4096, 100), 0, 0, 0, E_INVAL},
      {"offset that wraps", dsMsgReadData, pieceHeader(DS_OP_READ, INT64_MAX - 10, 100), 0, 0, 0, E_INVAL},
      {"not a transfer type", dsMsgBegin, pieceHeader(DS_OP_READ, 0, 100), 0, 0, 0, E_INVAL},
  };
  for (Case c : cases)
  {
    c.h.prefetchList.nBlocks = c.nBlocks;
    std::vector<char> msg(sizeof c.h + c.dataBytes);
    memcpy(msg.data(), &c.h, sizeof c.h);
    if (c.dataBytes == 0)
      msg.resize(msg.size() - c.cut);
    EXPECT_EQ(dsReadXferMsg(c.type, msg.data(), static_cast<uint32_t>(msg.size()), nullptr), c.want) << c.what;
  }
  dsPrefetchRequestInfo pf;
  memset(&pf, 0, sizeof pf);
  EXPECT_EQ(dsReadXferMsg(dsMsgPrefetch, reinterpret_cast<char *>(&pf), sizeof pf, nullptr), E_OK);
  EXPECT_EQ(dsReadXferMsg(dsMsgPrefetch, reinterpret_cast<char *>(&pf), sizeof pf - 1, nullptr), E_INVAL);

  struct ReplyCase
  {
    const char *what;
    bool isRead;
    uint32_t announced, asked;
    size_t dataBytes, len;
    Errno want;
  } replies[] = {
      {"read with its data", true, 100, 100, 100, 0, E_OK},
      {"read at the end of the file", true, 0, 100, 0, 0, E_OK},
      {"read one data byte short", true, 100, 100, 99, 0, E_INVAL},
      {"more than asked", true, 101, 100, 101, 0, E_INVAL},
      {"write", false, 100, 100, 0, 0, E_OK},
      {"write claiming more than asked", false, 200, 100, 0, 0, E_INVAL},
      {"shorter than the header", false, 0, 100, 0, 23, E_INVAL},
  };
  for (const ReplyCase &c : replies)
  {
    dsRWReplyHeader r;
    memset(&r, 0, sizeof r);
    r.nBytesXfered = c.announced;
    std::vector<char> msg(c.len != 0 ? c.len : sizeof r + c.dataBytes);
    memcpy(msg.data(), &r, msg.size() < sizeof r ? msg.size() : sizeof r);
    EXPECT_EQ(dsReadXferReply(c.isRead, msg.data(), static_cast<uint32_t>(msg.size()), c.asked, nullptr), c.want)
        << c.what;
  }
}

// A peer of the other byte order: the header's numbers swapped, the ids
// and the data never; the append Boolean normalised.
TEST(DataShipMsgsTest, AShippedPieceOfTheOtherByteOrderIsConverted)
{
  dsRWRequestHeader h = pieceHeader(0, 0, 0);
  h.fileId.fsId = DiskUID{{0x11223344u, 0x55667788u}};
  h.fileId.inodeNum = static_cast<int64_t>(ByteSwap64(42));
  h.dataShipID = DiskUID{{0xAABBCCDDu, 0x01020304u}};
  h.opType = static_cast<int32_t>(ByteSwap32(DS_OP_APPEND));
  h.appendAtEnd = static_cast<int32_t>(ByteSwap32(9));
  h.offset = static_cast<int64_t>(ByteSwap64(3 << 20));
  h.bufLen = ByteSwap32(4);
  h.appendLen = ByteSwap32(4000);
  h.partitionNum = static_cast<int64_t>(ByteSwap64(3));
  h.prefetchList.nBlocks = static_cast<int32_t>(ByteSwap32(1));
  h.prefetchList.blocks[0] = static_cast<int64_t>(ByteSwap64(77));
  h.prefetchList.writerQuotaFlags = 0x2;
  std::vector<char> msg(sizeof h + 4);
  memcpy(msg.data(), &h, sizeof h);
  memcpy(msg.data() + sizeof h, "abcd", 4);
  NodeChar peer = myNodeChar;
  peer.otherByteOrder = 1;
  ASSERT_EQ(dsReadXferMsg(dsMsgWriteData, msg.data(), static_cast<uint32_t>(msg.size()), &peer), E_OK);
  const dsRWRequestHeader got = recordAt<dsRWRequestHeader>(msg.data());
  EXPECT_EQ(got.fileId.fsId.word[0], 0x11223344u);
  EXPECT_EQ(got.fileId.inodeNum, 42);
  EXPECT_EQ(got.dataShipID.word[0], 0xAABBCCDDu);
  EXPECT_EQ(got.opType, DS_OP_APPEND);
  EXPECT_EQ(got.appendAtEnd, 1);
  EXPECT_EQ(got.offset, 3 << 20);
  EXPECT_EQ(got.bufLen, 4u);
  EXPECT_EQ(got.appendLen, 4000u);
  EXPECT_EQ(got.partitionNum, 3);
  EXPECT_EQ(got.prefetchList.blocks[0], 77);
  // The writer's quota flags are one byte: the same in either order.
  EXPECT_EQ(got.prefetchList.writerQuotaFlags, 0x2);
  EXPECT_EQ(memcmp(msg.data() + sizeof h, "abcd", 4), 0);

  dsRWReplyHeader r;
  memset(&r, 0, sizeof r);
  r.nBytesXfered = ByteSwap32(4);
  r.appendOffset = static_cast<int64_t>(ByteSwap64(1 << 20));
  ASSERT_EQ(dsReadXferReply(false, reinterpret_cast<char *>(&r), sizeof r, 4, &peer), E_OK);
  EXPECT_EQ(r.nBytesXfered, 4u);
  EXPECT_EQ(r.appendOffset, 1 << 20);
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
