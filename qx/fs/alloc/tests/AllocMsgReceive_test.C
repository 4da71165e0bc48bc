// The receive views of the allocation records: lengths checked before
// anything is read (64-bit, so a huge count cannot wrap), conversion from
// the other byte order exactly once and only of the words that travel in
// the sender's order, and the cluster index of node addresses.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/alloc/allocMsgReceive.h"

namespace {

const NodeChar sameOrder = {902, 32, 0, 1, -1};
const NodeChar otherOrder = {902, 32, 1, 1, -1};

uint32_t sw(uint32_t v) { return ByteSwap32(v); }

void put32(std::string &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }
uint32_t get32(const std::string &b, size_t off)
{
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

rpc_allocReplyRequestRegion regionReply(std::string &b) { return {b.data(), static_cast<uint32_t>(b.size())}; }

TEST(AllocMsgReceive, FixedRecordsAreRefusedBelowTheirMinimumInEitherOrder)
{
  struct Case
  {
    const char *what;
    uint32_t min;
    Errno (*check)(char *p, uint32_t len, const NodeChar *nc);
  };
  const Case cases[] = {
    {"generic header", 16, [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgGeneric(p, n).cnvmsg(nc); }},
    {"request region", 32,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgRequestRegion(p, n).cnvmsg(nc); }},
    {"old request region", 24,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgOldRequestRegion(p, n).cnvmsg(nc); }},
    {"begin recovery", 80,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgBeginPoolRecovery(p, n).cnvmsg(nc); }},
    {"reduce", 72, [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgReduceRegions(p, n).cnvmsg(nc); }},
    {"old reduce", 64,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgOldReduceRegions(p, n).cnvmsg(nc); }},
    {"revoke", 8, [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgRevokeOwnership(p, n).cnvmsg(nc); }},
    {"alloc block", 64, [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgAllocBlock(p, n).cnvmsg(nc); }},
    {"flush", 12, [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgFlushDealloc(p, n).cnvmsg(nc); }},
    {"dealloc block", 16,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgDeallocBlock(p, n).cnvmsg(nc); }},
    {"relay dealloc", 44,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgRelayDealloc(p, n).cnvmsg(nc); }},
    {"relay alloc", 92, [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocMsgRelayAlloc(p, n).cnvmsg(nc); }},
    {"region reply", 32,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocReplyRequestRegion(p, n).cnvmsg(nc); }},
    {"query reply", 24,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocReplyQueryRegion(p, n).cnvmsg(nc); }},
    {"update reply", 88,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocReplyUpdateRegion(p, n).cnvmsg(nc); }},
    {"free space reply", 32,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocReplyRequestFreeSpace(p, n).cnvmsg(nc); }},
    {"ownership reply", 64,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocReplyRequestOwnership(p, n).cnvmsg(nc); }},
    {"close reply", 20,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocReplyCloseCursor(p, n).cnvmsg(nc); }},
    {"alloc reply", 32, [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocReplyAllocBlock(p, n).cnvmsg(nc); }},
    {"recovery reply", 40,
     [](char *p, uint32_t n, const NodeChar *nc) { return rpc_allocReplyBeginRecovery(p, n).cnvmsg(nc); }},
  };
  for (const Case &c : cases)
    for (const NodeChar *nc : {&sameOrder, &otherOrder})
    {
      SCOPED_TRACE(std::string(c.what) + (nc == &sameOrder ? " same order" : " other order"));
      // Counts are 0 so that only the minimum decides.
      std::string b(c.min, '\0');
      std::string before = b;
      EXPECT_EQ(c.check(b.data(), c.min - 1, nc), E_INVAL);
      EXPECT_EQ(b, before) << "a refused record is not touched";
      EXPECT_EQ(c.check(b.data(), c.min, nc), E_OK);
    }
}

TEST(AllocMsgReceive, OnlyTheOtherOrderIsConvertedAndFlagsPadsAndIdsNeverAre)
{
  // A request-region reply with one region: type, length, time, err,
  // cursor id, ship node, count, then the record.
  std::string b(72, '\0');
  put32(b, 0, sw(allocMsgTypeRequestRegion));
  put32(b, 4, sw(72));
  put32(b, 16, sw(0));
  put32(b, 20, sw(0x00020003));  // cursor id
  put32(b, 24, sw(7));           // ship node
  put32(b, 28, sw(1));
  AllocRegionInfo info = {};
  info.regionId = sw(41);
  info.owner = NodeAddr(static_cast<int32_t>(sw(5)));
  info.status.set(AllocFlags::AlreadyOwned | AllocFlags::Assigned);
  memcpy(&b[32], &info, sizeof info);
  const uint32_t flagsImage = info.status.image;

  std::string plain = b;
  auto v0 = regionReply(plain);
  ASSERT_EQ(v0.cnvmsg(&sameOrder), E_OK);
  EXPECT_EQ(plain, b) << "a peer of this order is not converted";

  auto v = regionReply(b);
  ASSERT_EQ(v.cnvmsg(&otherOrder), E_OK);
  allocReplyRequestRegion fixed = v.fixed();
  EXPECT_EQ(fixed.hdr.msgType, allocMsgTypeRequestRegion);
  EXPECT_EQ(fixed.hdr.msgLength, 72);
  EXPECT_EQ(fixed.cursorId(), 0x00020003u);
  EXPECT_EQ(fixed.shipNode, NodeAddr(7));
  ASSERT_EQ(v.count(), 1);
  AllocRegionInfo out[1];
  ASSERT_EQ(v.elements(out, 1), E_OK);
  EXPECT_EQ(out[0].regionId, 41u);
  EXPECT_EQ(out[0].owner, NodeAddr(5));
  EXPECT_EQ(out[0].status.image, flagsImage) << "status words travel as stored";

  // The relayed dealloc's DiskUID stays as it was.
  std::string relay(44 + 12, '\0');
  put32(relay, 0, sw(3));
  for (int i = 4; i < 12; i++)
    relay[static_cast<size_t>(i)] = static_cast<char>(0x10 + i);
  put32(relay, 12, sw(allocMsgTypeDeallocBlock));
  put32(relay, 28, sw(99));
  put32(relay, 32, sw(1));
  std::string uid = relay.substr(4, 8);
  rpc_allocMsgRelayDealloc rv(relay.data(), static_cast<uint32_t>(relay.size()));
  ASSERT_EQ(rv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(relay.substr(4, 8), uid);
  EXPECT_EQ(get32(relay, 0), 3u);
  EXPECT_EQ(get32(relay, 12), static_cast<uint32_t>(allocMsgTypeDeallocBlock));
  EXPECT_EQ(get32(relay, 28), 99u);
  EXPECT_EQ(rv.count(), 1);

  // A Boolean from the other order reads as 1.
  allocMsgCloseCursor cc = {sw(0x00010002), 0x01000000};
  rpc_allocMsgCloseCursor cv(reinterpret_cast<char *>(&cc), sizeof cc);
  ASSERT_EQ(cv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(cv.record().cursorId, 0x00010002u);
  EXPECT_EQ(cv.record().keepAccess, 1);
}

TEST(AllocMsgReceive, ArraysMustLieWithinTheReceivedBytes)
{
  struct Case
  {
    const char *what;
    uint32_t len;
    uint32_t count;
    bool fits;
  };
  // Query replies: 24 bytes, then 40 per region.
  const Case queries[] = {
    {"empty", 24, 0, true},
    {"three in 144", 144, 3, true},
    {"three in 100", 100, 3, false},
    {"count that wraps 32 bits", 48, 0x06666667, false},
    {"negative", 64, 0xFFFFFFFF, false},
  };
  for (const Case &c : queries)
    for (const NodeChar *nc : {&sameOrder, &otherOrder})
    {
      SCOPED_TRACE(c.what);
      std::string b(c.len, '\0');
      put32(b, 0, nc == &otherOrder ? sw(allocMsgTypeQueryRegion) : static_cast<uint32_t>(allocMsgTypeQueryRegion));
      put32(b, 20, nc == &otherOrder ? sw(c.count) : c.count);
      std::string before = b;
      rpc_allocReplyQueryRegion v(b.data(), c.len);
      Errno e = v.cnvmsg(nc);
      if (nc == &otherOrder && !c.fits && static_cast<int32_t>(c.count) > 0)
      {
        // Refused before a single record is converted.
        EXPECT_EQ(e, E_INVAL);
        EXPECT_EQ(b.substr(24), before.substr(24));
        continue;
      }
      ASSERT_EQ(e, E_OK);
      std::vector<AllocRegionInfo> out(AllocMsgMaxRegions);
      EXPECT_EQ(v.elements(out.data(), AllocMsgMaxRegions), c.fits ? E_OK : E_INVAL);
    }

  // Update replies: 88 bytes, then one error word per record.
  for (const Case &c : {Case{"ten in 120", 120, 10, false}, Case{"ten in 128", 128, 10, true},
                        Case{"wrapping", 40 + 88, 0x40000001, false}})
  {
    SCOPED_TRACE(c.what);
    std::string b(c.len, '\0');
    put32(b, 20, c.count);
    rpc_allocReplyUpdateRegion v(b.data(), c.len);
    ASSERT_EQ(v.cnvmsg(&sameOrder), E_OK);
    EXPECT_EQ(v.nRegions(), static_cast<int32_t>(c.count));
    std::vector<Errno> errs(AllocMsgMaxRegions);
    EXPECT_EQ(v.regErrP(errs.data(), AllocMsgMaxRegions), c.fits ? E_OK : E_INVAL);
  }

  // A request-region reply of exactly its fixed part with no region.
  std::string b(32, '\0');
  auto v = regionReply(b);
  ASSERT_EQ(v.cnvmsg(&otherOrder), E_OK);
  AllocRegionInfo none[1];
  EXPECT_EQ(v.elements(none, 1), E_OK);
  // More regions than the caller has room for are refused too.
  std::string two(32 + 80, '\0');
  put32(two, 28, 2);
  auto v2 = regionReply(two);
  ASSERT_EQ(v2.cnvmsg(&sameOrder), E_OK);
  EXPECT_EQ(v2.elements(none, 1), E_INVAL);
}

TEST(AllocMsgReceive, NodeAddressesTakeThePeersClusterIndexUnlessReserved)
{
  struct Case
  {
    uint32_t owner;
    int clusterIdx;
    uint32_t expected;
  };
  const Case cases[] = {
    {0x00000005, 2, 0x02000005},  {0xFFFFFFFF, 2, 0xFFFFFFFF}, {0xFF800000, 2, 0xFF800000},
    {0x00000005, -1, 0x00000005}, {0x07000009, 1, 0x01000009},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.owner);
    NodeChar nc = sameOrder;
    nc.clusterIdx = c.clusterIdx;
    // A request-region reply: the ship node and one region's owner.
    std::string b(72, '\0');
    put32(b, 24, c.owner);
    put32(b, 28, 1);
    put32(b, 32 + offsetof(AllocRegionInfo, owner), c.owner);
    auto v = regionReply(b);
    ASSERT_EQ(v.cnvmsg(&nc), E_OK);
    v.setcimsg(&nc);
    EXPECT_EQ(get32(b, 24), c.expected);
    EXPECT_EQ(get32(b, 32 + offsetof(AllocRegionInfo, owner)), c.expected);
    // A query reply's owners.
    std::string q(64, '\0');
    put32(q, 20, 1);
    put32(q, 24 + offsetof(AllocRegionInfo, owner), c.owner);
    rpc_allocReplyQueryRegion qv(q.data(), 64);
    ASSERT_EQ(qv.cnvmsg(&nc), E_OK);
    qv.setcimsg(&nc);
    EXPECT_EQ(get32(q, 24 + offsetof(AllocRegionInfo, owner)), c.expected);
  }
}

}  // namespace
