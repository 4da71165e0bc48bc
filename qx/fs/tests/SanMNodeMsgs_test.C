// The SAN records of the metanode service (types 14 to 16 and the unlock
// reply): short requests and replies are refused with 22 before anything
// is looked at, never asserted; records from a peer of the other byte
// order are converted (the file system id left), Booleans normalised; the
// requesting node takes the sender's cluster index unless it is a
// reserved address.
#include <gtest/gtest.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/SanMNodeMsgs.h"

namespace sanMNodeMsgsTest {

const NodeChar otherOrder = {902, 32, 1, 1, 3};
const NodeChar sameOrder = {902, 32, 0, 1, -1};

struct Received
{
  QxcMsgHeader hdr;
  RpcContext rctx;
  Received(uint32_t len, const NodeChar *ncP)
  {
    memset(static_cast<void *>(&hdr), 0, sizeof hdr);
    memset(static_cast<void *>(&rctx), 0, sizeof rctx);
    hdr.msg_len = len;
    rctx.msgP = &hdr;
    rctx.ncP = ncP;
  }
};

TEST(SanMNodeMsgs, ShortRequestsAndRepliesAreRefusedWith22)
{
  char buf[128] = {};
  struct Case
  {
    const char *name;
    QxcMsgHandler handler;
    uint32_t need;
  } cases[] = {
      {"active map", MNodeMgr::mhSanMNActiveMap, sizeof(sanLockedMapInfo)},
      {"unlock", MNodeMgr::mhSanMNUnlockMap, sizeof(sanUnlockMapInfo)},
      {"set sizes", MNodeMgr::mhSanMNSetFileSizes, sizeof(sanSetSizesInfo)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    for (uint32_t len : {0u, 4u, c.need - 1})
    {
      Received r(len, &sameOrder);
      EXPECT_EQ(c.handler(&r.rctx, buf), E_INVAL) << len;
    }
    Received r(c.need, &sameOrder);
    EXPECT_EQ(c.handler(&r.rctx, nullptr), E_INVAL) << "no data";
  }
  rpc_mnReplySanUnlockMap u(buf, 7);
  EXPECT_EQ(u.cnvmsg(&otherOrder), E_INVAL);
  rpc_mnReplySanActiveMap a(buf, 3);
  EXPECT_EQ(a.cnvmsg(&otherOrder), E_INVAL);
  rpc_mnReplySanSetFileSizes s(nullptr, 4);
  EXPECT_EQ(s.cnvmsg(&sameOrder), E_INVAL);
}

TEST(SanMNodeMsgs, APeerOfTheOtherByteOrderIsConvertedFieldByField)
{
  sanLockedMapInfo m;
  memset(static_cast<void *>(&m), 0, sizeof m);
  m.fileId.fsUid.word[0] = 0x11223344u;
  m.fileId.fsUid.word[1] = 0x55667788u;
  m.fileId.fileId.inodeNum = ByteSwap64(0x21);
  m.fileId.fileId.genNum = ByteSwap32(0x00010002u);
  m.fileId.fileId.filesetId = ByteSwap32(5);
  m.key.inodeNum = ByteSwap64(0x21);
  m.clientNode = ByteSwap32(0x00000007u);
  m.leaseExpiry.tv_sec = ByteSwap32(1000);
  m.leaseExpiry.tv_nsec = ByteSwap32(20);
  m.addHolder = ByteSwap32(1);
  rpc_mnMsgSanActiveMap v(reinterpret_cast<char *>(&m), sizeof m);
  ASSERT_EQ(v.cnvmsg(&otherOrder), E_OK);
  const sanLockedMapInfo got = v.record();
  EXPECT_EQ(got.fileId.fsUid.word[0], 0x11223344u) << "the file system id is not converted";
  EXPECT_EQ(got.fileId.fsUid.word[1], 0x55667788u);
  EXPECT_EQ(got.fileId.fileId.inodeNum, 0x21u);
  EXPECT_EQ(got.fileId.fileId.genNum, 0x00010002u);
  EXPECT_EQ(got.fileId.fileId.filesetId, 5u);
  EXPECT_EQ(got.key.inodeNum, 0x21u);
  EXPECT_EQ(got.clientNode, 7u);
  EXPECT_EQ(got.leaseExpiry.tv_sec, 1000u);
  EXPECT_EQ(got.leaseExpiry.tv_nsec, 20u);
  EXPECT_EQ(got.addHolder, 1u);

  sanSetSizesInfo s;
  memset(static_cast<void *>(&s), 0, sizeof s);
  s.sanSize1 = static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(int64_t{1048576})));
  s.sanSize2 = -1;
  s.sanSize3 = static_cast<int64_t>(ByteSwap64(7));
  rpc_mnMsgSanSetFileSizes sv(reinterpret_cast<char *>(&s), sizeof s);
  ASSERT_EQ(sv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(sv.record().sanSize1, 1048576);
  EXPECT_EQ(sv.record().sanSize2, -1);
  EXPECT_EQ(sv.record().sanSize3, 7);

  // Booleans read as 0 or 1 in either order.
  sanUnlockMapInfo u;
  memset(static_cast<void *>(&u), 0, sizeof u);
  u.dropHolder = 0x100;
  rpc_mnMsgSanUnlockMap uv(reinterpret_cast<char *>(&u), sizeof u);
  ASSERT_EQ(uv.cnvmsg(&sameOrder), E_OK);
  EXPECT_EQ(uv.record().dropHolder, 1u);
  sanUnlockMapReply rep{static_cast<int32_t>(ByteSwap32(0)), ByteSwap32(1)};
  rpc_mnReplySanUnlockMap rv(reinterpret_cast<char *>(&rep), sizeof rep);
  ASSERT_EQ(rv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(rv.record().err, 0);
  EXPECT_EQ(rv.record().mapReleased, 1u);
}

TEST(SanMNodeMsgs, TheRequestingNodeTakesTheSendersClusterIndexUnlessReserved)
{
  struct Case
  {
    uint32_t in;
    int32_t clusterIdx;
    uint32_t out;
  } cases[] = {
      {0x00000007u, 3, 0x03000007u},
      {0x00000007u, -1, 0x00000007u},
      {0xFF800000u, 3, 0xFF800000u},
      {0xFFFFFFFFu, 3, 0xFFFFFFFFu},
  };
  for (const Case &c : cases)
  {
    sanLockedMapInfo m;
    memset(static_cast<void *>(&m), 0, sizeof m);
    m.clientNode = c.in;
    const NodeChar nc = {902, 32, 0, 1, c.clusterIdx};
    setcisanLockedMapInfo(&m, &nc);
    EXPECT_EQ(m.clientNode, c.out) << std::hex << c.in << " " << c.clusterIdx;
  }
}

}  // namespace sanMNodeMsgsTest
