// The traversal's records as they arrive: conversions from a peer of the
// other byte order (the empty item keeps -1 everywhere), the node remap,
// and every malformed message refused with 22 before anything is read
// beyond it, by the views and by the handlers themselves.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/pit/PitMsgs.h"
#include "qx/fs/pit/PitService.h"

namespace {

const NodeChar swappedPeer{902, 32, 1, 1, -1};
const NodeChar samePeer{902, 32, 0, 1, -1};

int32_t sw(int32_t v)
{
  return static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(v)));
}

template <typename T>
void append(std::vector<char> &m, const T &v)
{
  const char *p = reinterpret_cast<const char *>(&v);
  m.insert(m.end(), p, p + sizeof v);
}

// A start message as a peer of this byte order (or the other) builds it.
std::vector<char> startMsg(int32_t nRepair, int32_t nDelete, const std::string &name, int32_t flags = 0x4000,
                           bool swap = false)
{
  PitStartRec rec{HiResTime(100, 200), PitForRestripe, flags, 1, 3, 0xFFFFFFFFu, 0};
  auto w = [&](int32_t v) { return swap ? sw(v) : v; };
  if (swap)
  {
    rec.time.tv_sec = ByteSwap32(rec.time.tv_sec);
    rec.time.tv_nsec = ByteSwap32(rec.time.tv_nsec);
    rec.pitWhat = sw(rec.pitWhat);
    rec.userWhat = sw(rec.userWhat);
    rec.priority = sw(rec.priority);
    rec.maxNodesWorking = sw(rec.maxNodesWorking);
  }
  std::vector<char> m;
  append(m, rec);
  append(m, w(nRepair));
  for (int i = 0; i < nRepair; i++)
    append(m, w(i));
  append(m, w(nDelete));
  for (int i = 0; i < nDelete; i++)
    append(m, w(i + 10));
  m.insert(m.end(), name.begin(), name.end());
  m.push_back('\0');
  return m;
}

TEST(PitMsgs, AByteSwappedRequestWithEmptyItemsKeepsMinusOneEverywhere)
{
  PitWorkRequest req{};
  req.sgUid.word[0] = 0x11223344;
  req.sgUid.word[1] = 0x55667788;
  req.units = sw(4);
  req.returned = pitToWire(PitWorkItem::empty());
  req.completed = pitToWire(PitWorkItem::empty());
  req.error = sw(226);
  for (int i = 0; i < PitErrorWords; i++)
    req.errorDetails[i] = sw(i + 1);
  // A peer of another cluster: the node remap must leave -1 alone too.
  const NodeChar otherCluster{902, 32, 1, 1, 3};
  for (const NodeChar *nc : {&swappedPeer, &otherCluster})
  {
    PitWorkRequest copy = req;
    rpc_PitWorkRequest_rpc view(reinterpret_cast<char *>(&copy), sizeof copy);
    ASSERT_EQ(view.cnvmsg(nc), E_OK);
    const PitWorkRequest &r = view.record();
    for (const PitWorkStruct *w : {&r.returned, &r.completed})
    {
      EXPECT_EQ(w->startInode, -1);
      EXPECT_EQ(w->endInode, -1);
      EXPECT_EQ(w->startBlock, -1);
      EXPECT_EQ(w->endBlock, -1);
      EXPECT_EQ(w->snapId, -1);
      EXPECT_EQ(w->node, -1);
      PitWorkItem item;
      ASSERT_EQ(pitFromWire(*w, 1000, &item), E_OK);
      EXPECT_TRUE(item.isEmpty());
      EXPECT_FALSE(item.isAssigned());
    }
    EXPECT_EQ(r.units, 4);
    EXPECT_EQ(r.error, 226);
    EXPECT_EQ(r.sgUid.word[0], 0x11223344u);
    ErrorDetails d;
    pitErrorsFromWire(r.errorDetails, &d);
    EXPECT_EQ(d.avail, 1);
    EXPECT_EQ(d.total, 8);
    EXPECT_EQ(d.err, 9);
  }
}

TEST(PitMsgs, AnItemIsConvertedAndItsNodePutInThisNodesNumbering)
{
  PitWorkItem item;
  item.startInode = 64;
  item.endInode = 128;
  item.snapId = 2;
  item.node = NodeAddr(0x00000005);
  PitWorkReply reply{pitToWire(item)};
  cnvPitWorkStruct(&reply.item);
  const NodeChar otherCluster{902, 32, 1, 1, 2};
  rpc_PitWorkReply view(reinterpret_cast<char *>(&reply), sizeof reply);
  ASSERT_EQ(view.cnvmsg(&otherCluster), E_OK);
  PitWorkItem back;
  ASSERT_EQ(pitFromWire(view.record().item, 128, &back), E_OK);
  EXPECT_EQ(back.startInode, 64);
  EXPECT_EQ(back.endInode, 128);
  EXPECT_EQ(back.snapId, 2);
  EXPECT_EQ(back.startBlock, -1);
  EXPECT_EQ(back.node, NodeAddr(0x02000005));
}

TEST(PitMsgs, ItemRangesAreBoundedToTheFileSystemsInodes)
{
  struct Case
  {
    int64_t start, end, startBlock, endBlock;
    int32_t snap;
    Errno want;
  };
  const Case cases[] = {
      {0, 1000, -1, -1, 0, E_OK},         {999, 1000, 5, 6, 1, E_OK},
      {0, 1001, -1, -1, 0, E_INVAL},      {-1, 10, -1, -1, 0, E_INVAL},
      {10, 10, -1, -1, 0, E_INVAL},       {20, 10, -1, -1, 0, E_INVAL},
      {0, 10, 5, -1, 0, E_INVAL},         {0, 10, 6, 5, 0, E_INVAL},
      {0, 10, -1, -1, -2, E_INVAL},       {0, int64_t{1} << 40, -1, -1, 0, E_INVAL},
      {int64_t{1} << 33, (int64_t{1} << 33) + 5, -1, -1, 0, E_INVAL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " blocks " << c.startBlock << "-" << c.endBlock);
    PitWorkStruct w{c.start, c.end, c.startBlock, c.endBlock, c.snap, 2};
    PitWorkItem item;
    EXPECT_EQ(pitFromWire(w, 1000, &item), c.want);
    if (c.want != E_OK)
    {
      EXPECT_TRUE(item.isEmpty());
    }
  }
}

TEST(PitMsgs, AStartIsReadInEitherByteOrder)
{
  for (bool swap : {false, true})
  {
    SCOPED_TRACE(swap ? "swapped" : "same order");
    std::vector<char> m = startMsg(2, 1, "fs1", 0x4000, swap);
    rpc_PitStart view(m.data(), m.size());
    ASSERT_EQ(view.cnvmsg(swap ? &swappedPeer : &samePeer), E_OK);
    EXPECT_EQ(view.record().time, HiResTime(100, 200));
    EXPECT_EQ(view.record().pitWhat, PitForRestripe);
    EXPECT_EQ(view.record().maxNodesWorking, 3);
    EXPECT_EQ(view.record().filesetId, 0xFFFFFFFFu);
    ASSERT_EQ(view.nRepairPools(), 2);
    EXPECT_EQ(view.repairPool(1), 1);
    ASSERT_EQ(view.nDeletePools(), 1);
    EXPECT_EQ(view.deletePool(0), 10);
    EXPECT_STREQ(view.name(), "fs1");
    EXPECT_EQ(view.restLen(), 0u);
    SGPoolIdList repair, del;
    ASSERT_EQ(view.buildPoolLists(&repair, &del), E_OK);
    EXPECT_EQ(repair.nPools, 2);
    EXPECT_EQ(del.nPools, 1);
  }
}

TEST(PitMsgs, AFileIdStartCarriesItsPacketBehindTheName)
{
  for (bool swap : {false, true})
  {
    std::vector<char> m = startMsg(0, 0, "fs1", PitFileIdRun, swap);
    append(m, swap ? sw(1) : 1);
    append(m, 0);
    FiduRange r{swap ? sw(2) : 2, 0, 100, 200};
    if (swap)
    {
      r.start = static_cast<int64_t>(ByteSwap64(100));
      r.end = static_cast<int64_t>(ByteSwap64(200));
    }
    append(m, r);
    rpc_PitStart view(m.data(), m.size());
    ASSERT_EQ(view.cnvmsg(swap ? &swappedPeer : &samePeer), E_OK);
    ASSERT_EQ(view.restLen(), 32u);
    std::vector<int64_t> aligned(4);
    memcpy(aligned.data(), view.restP(), 32);
    rpc_workerPacket packet(reinterpret_cast<char *>(aligned.data()), 32);
    ASSERT_EQ(packet.cnvmsg(swap ? &swappedPeer : &samePeer), E_OK);
    EXPECT_EQ(packet.packetP()->nDiskAddr, 1);
    EXPECT_EQ(packet.packetP()->ranges[0].disk, 2);
    EXPECT_EQ(packet.packetP()->ranges[0].start, 100);
    EXPECT_EQ(packet.packetP()->ranges[0].end, 200);
  }
}

// Each malformed message: refused by its view, and by its handler
// before it looks anything up.
TEST(PitMsgs, MalformedMessagesAreRefusedWith22)
{
  std::vector<std::pair<std::string, std::vector<char>>> starts;
  std::vector<char> shortStart = startMsg(0, 0, "f");
  starts.push_back({"40 bytes", std::vector<char>(shortStart.begin(), shortStart.begin() + 40)});
  std::vector<char> beyond = startMsg(0, 0, "fs1");
  int32_t many = 5;
  memcpy(beyond.data() + sizeof(PitStartRec), &many, 4);
  starts.push_back({"pool count beyond the message", beyond});
  starts.push_back({"nine pools", startMsg(9, 0, "fs1")});
  std::vector<char> negative = startMsg(0, 0, "fs1");
  int32_t minus = -1;
  memcpy(negative.data() + sizeof(PitStartRec) + 4, &minus, 4);
  starts.push_back({"negative pool count", negative});
  std::vector<char> noNul = startMsg(0, 0, "fs1");
  noNul.back() = 'x';
  starts.push_back({"name without its NUL", noNul});
  starts.push_back({"empty name", startMsg(1, 0, "")});
  std::vector<char> purpose = startMsg(0, 0, "fs1");
  int32_t bad = 7;
  memcpy(purpose.data() + offsetof(PitStartRec, pitWhat), &bad, 4);
  starts.push_back({"unknown purpose", purpose});
  std::vector<char> nodes = startMsg(0, 0, "fs1");
  bad = 0;
  memcpy(nodes.data() + offsetof(PitStartRec, maxNodesWorking), &bad, 4);
  starts.push_back({"no nodes working", nodes});
  std::vector<char> trailing = startMsg(0, 0, "fs1");
  trailing.push_back('z');
  starts.push_back({"bytes after the name", trailing});
  starts.push_back({"file-id run without its packet", startMsg(0, 0, "fs1", PitFileIdRun)});
  for (auto &[what, m] : starts)
  {
    SCOPED_TRACE(what);
    rpc_PitStart view(m.data(), m.size());
    EXPECT_EQ(view.cnvmsg(&samePeer), E_INVAL);
    QxcMsgHeader hdr{};
    hdr.msg_len = static_cast<uint32_t>(m.size());
    RpcContext ctx{&hdr, {}, &samePeer, nullptr, 0};
    EXPECT_EQ(PIT_StartMH(&ctx, m.data()), E_INVAL);
    EXPECT_EQ(ctx.replied, 0);
  }

  // Worker packets: 256 entries at most, every entry inside the data.
  struct PacketCase
  {
    int32_t count;
    size_t entries;
    Errno want;
  };
  for (const PacketCase &c : {PacketCase{256, 256, E_OK}, PacketCase{257, 257, E_INVAL}, PacketCase{3, 2, E_INVAL},
                              PacketCase{-1, 0, E_INVAL}, PacketCase{0, 0, E_OK}})
  {
    SCOPED_TRACE(c.count);
    std::vector<int64_t> space(1 + 3 * c.entries);
    auto *p = reinterpret_cast<PitWorkerPacket *>(space.data());
    p->nDiskAddr = c.count;
    rpc_workerPacket view(reinterpret_cast<char *>(space.data()), 8 + 24 * c.entries);
    EXPECT_EQ(view.cnvmsg(&samePeer), c.want);
  }

  // Requests, replies and stops shorter than their records; requests
  // asking for more units than any node runs threads.
  PitWorkRequest req{};
  req.units = 4;
  req.returned = req.completed = pitToWire(PitWorkItem::empty());
  rpc_PitWorkRequest_rpc shortReq(reinterpret_cast<char *>(&req), sizeof req - 1);
  EXPECT_EQ(shortReq.cnvmsg(&samePeer), E_INVAL);
  for (int32_t units : {0, 17, -4})
  {
    PitWorkRequest r = req;
    r.units = units;
    rpc_PitWorkRequest_rpc view(reinterpret_cast<char *>(&r), sizeof r);
    EXPECT_EQ(view.cnvmsg(&samePeer), E_INVAL) << units;
  }
  PitWorkReply reply{pitToWire(PitWorkItem::empty())};
  rpc_PitWorkReply shortReply(reinterpret_cast<char *>(&reply), sizeof reply - 1);
  EXPECT_EQ(shortReply.cnvmsg(&samePeer), E_INVAL);
  PitStopRec stop{};
  rpc_PitStop shortStop(reinterpret_cast<char *>(&stop), sizeof stop - 4);
  EXPECT_EQ(shortStop.cnvmsg(&samePeer), E_INVAL);
  QxcMsgHeader hdr{};
  RpcContext ctx{&hdr, {}, &samePeer, nullptr, 0};
  hdr.msg_len = sizeof req - 1;
  EXPECT_EQ(PIT_GetWorkMH(&ctx, reinterpret_cast<char *>(&req)), E_INVAL);
  hdr.msg_len = sizeof stop - 1;
  EXPECT_EQ(PIT_StopMH(&ctx, reinterpret_cast<char *>(&stop)), E_INVAL);
  hdr.msg_len = 0;
  EXPECT_EQ(PIT_StartMH(&ctx, nullptr), E_INVAL);
  EXPECT_EQ(PIT_GetWorkMH(&ctx, nullptr), E_INVAL);
  EXPECT_EQ(PIT_StopMH(&ctx, nullptr), E_INVAL);
  EXPECT_EQ(ctx.replied, 0);
}

}  // namespace
