// The SAN service's records between a file's metanode and the other
// holders of its token, and the SAN repair's metanode request: short
// requests and replies are refused with 22 (never asserted), records from
// a peer of the other byte order are converted.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/SanHolderMsgs.h"
#include "qx/fs/SanRepairFile.h"

namespace sanHolderMsgsTest {

const NodeChar sanPeerOtherOrder = {902, 32, 1, 1, -1};
const NodeChar sanPeerSameOrder = {902, 32, 0, 1, -1};

struct SanReceived
{
  QxcMsgHeader hdr;
  RpcContext rctx;
  SanReceived(uint32_t len, const NodeChar *ncP)
  {
    memset(static_cast<void *>(&hdr), 0, sizeof hdr);
    memset(static_cast<void *>(&rctx), 0, sizeof rctx);
    hdr.msg_len = len;
    rctx.msgP = &hdr;
    rctx.ncP = ncP;
  }
};

sanMdcMHInfo sanSample()
{
  sanMdcMHInfo r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  r.fileId.fileId.inodeNum = 0xFFFFFFFF00000021ull;  // the sign word the receiver ignores
  r.fileId.fileId.genNum = 0x00010002u;
  r.fileId.fileId.snapId = 0;
  r.fileId.fileId.filesetId = 3;
  r.flags = SAN_MH_FLUSH;
  return r;
}

TEST(SanHolderMsgs, ShortRequestsAndRepliesAreRefusedWith22)
{
  sanMdcMHInfo r = sanSample();
  std::string bytes(reinterpret_cast<const char *>(&r), SAN_MH_INFO_LEN);
  for (uint32_t len : {0u, 1u, 35u})
  {
    SanReceived m(len, &sanPeerSameOrder);
    sanMdcMHInfo got;
    EXPECT_EQ(sanMHRequest(&m.rctx, bytes.data(), &got), E_INVAL) << len;
  }
  SanReceived none(36, &sanPeerSameOrder);
  sanMdcMHInfo got;
  EXPECT_EQ(sanMHRequest(&none.rctx, nullptr, &got), E_INVAL);
  // The handlers refuse them before anything else.
  for (auto h : {mhSanQueryLockedMap, mhSanUnlockMap, mhSanFlushFile})
  {
    SanReceived m(35, &sanPeerSameOrder);
    EXPECT_EQ(h(&m.rctx, &bytes[0]), E_INVAL);
  }
  HiResTime t;
  const HiResTime lease(1000, 5);
  std::string reply(reinterpret_cast<const char *>(&lease), sizeof lease);
  EXPECT_EQ(sanQueryReply(&sanPeerSameOrder, reply.data(), 7, &t), E_INVAL);
  EXPECT_EQ(sanQueryReply(&sanPeerSameOrder, nullptr, 8, &t), E_INVAL);
  ASSERT_EQ(sanQueryReply(&sanPeerSameOrder, reply.data(), 8, &t), E_OK);
  EXPECT_TRUE(t == lease);
}

TEST(SanHolderMsgs, RecordsOfTheOtherByteOrderAreConverted)
{
  sanMdcMHInfo r = sanSample();
  sanMdcMHInfo w = r;
  cnvsanMdcMHInfo(&w);
  std::string bytes(reinterpret_cast<const char *>(&w), SAN_MH_INFO_LEN);
  SanReceived m(SAN_MH_INFO_LEN, &sanPeerOtherOrder);
  sanMdcMHInfo got;
  ASSERT_EQ(sanMHRequest(&m.rctx, bytes.data(), &got), E_OK);
  EXPECT_EQ(got.fileId.fileId.inodeNum & 0xFFFFFFFFu, 0x21u);
  EXPECT_EQ(got.fileId.fileId.genNum, 0x00010002u);
  EXPECT_EQ(got.fileId.fileId.filesetId, 3u);
  EXPECT_EQ(got.flags, SAN_MH_FLUSH);
  HiResTime lease(1000, 5), wire = lease;
  cnvHiResTime(&wire);
  HiResTime t;
  ASSERT_EQ(sanQueryReply(&sanPeerOtherOrder, reinterpret_cast<const char *>(&wire), 8, &t), E_OK);
  EXPECT_TRUE(t == lease);
}

TEST(SanHolderMsgs, TheRepairRequestIsCheckedBeforeAnythingRuns)
{
  MnSanRepairInfo r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  r.genNum = 0x00010002u;
  r.repairMode = SAN_REPAIR_HYPER;
  MnSanRepairInfo w = r;
  cnvMnSanRepairInfo(&w);
  EXPECT_EQ(w.genNum, 0x02000100u);
  EXPECT_EQ(w.repairMode, 0x0100);
  std::string bytes(reinterpret_cast<const char *>(&r), MN_SAN_REPAIR_LEN);
  SanReceived shortMsg(29, &sanPeerSameOrder);
  EXPECT_EQ(MNodeMgr::mhSanRepairFile(&shortMsg.rctx, &bytes[0]), E_INVAL);
  // A repair kind that names none.
  r.repairMode = 3;
  bytes.assign(reinterpret_cast<const char *>(&r), MN_SAN_REPAIR_LEN);
  SanReceived badKind(MN_SAN_REPAIR_LEN, &sanPeerSameOrder);
  EXPECT_EQ(MNodeMgr::mhSanRepairFile(&badKind.rctx, &bytes[0]), E_INVAL);
  repairSanFileAns a;
  memset(static_cast<void *>(&a), 0, sizeof a);
  a.fileSize = 0x0102030405060708LL;
  a.status = SAN_REPAIR_UNLOCKED;
  cnvRepairSanFileAns(&a);
  EXPECT_EQ(a.fileSize, 0x0807060504030201LL);
  EXPECT_EQ(a.status, static_cast<int16_t>(0x6300));
}

}  // namespace sanHolderMsgsTest
