// The parallel check's records: golden bytes as a sender of this node's
// byte order and of the other one lays them out, the conversion back (the
// file system's id and the data behind a header untouched), the manager
// address of a sender of another cluster, and records that are short,
// lack their name's end, or carry numbers no pass has, refused with 22.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/tests/otherOrder.h"
#include "qx/pfsck/PfsckMsg.h"

namespace {

template <class T>
std::string asBytes(const T &rec)
{
  return std::string(reinterpret_cast<const char *>(&rec), sizeof rec);
}

// Phase 4, manager 0x00000105, pool 0x00010000, regions 2 to 9, flags
// 0x201, 3 threads, 352 inodes a step, 4 bytes of export.
const char *kStart = "04000000 05010000 00000100 02000000 09000000 01020000 03000000 60010000 04000000";
const std::vector<int> kStartW = {4, 4, 4, 4, 4, 4, 4, 4, 4};
// File system 0A..01, phase 2, error 5, pool 0, regions 1 to 3, step 7,
// inodes 0x0000000100000000 to 0x0000000100000fff.
const char *kStep = "0A0B0C0D01020304 02000000 05000000 00000000 01000000 03000000 07000000 "
                    "0000000001000000 FF0F000001000000";
const std::vector<int> kStepW = {-8, 4, 4, 4, 4, 4, 4, 8, 8};
// A last part (5), phase 2, step 1, statistics at 0 (8 bytes), inode map
// 0x100 to 0x1ff at 8 (4 bytes), a subblock map of pool 0 regions 4 to 6
// at 12 (4 bytes); 16 bytes of data follow.
const char *kWorkInfo = "0A0B0C0D01020304 05000000 02000000 01000000 00000000 00000000 00000000 00000000 "
                        "00000000 00000000 08000000 00000000 00000000 0001000000000000 FF01000000000000 "
                        "04000000 08000000 04000000 06000000 04000000 0C000000";
const std::vector<int> kWorkInfoW = {-8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 4, 4, 4, 4, 4, 4};
const char *kData = "D0D1D2D3D4D5D6D7 D8D9DADB DCDDDEDF";

TEST(PfsckMsg, RecordsHaveTheirGoldenBytesAndComeBackFromTheOtherOrder)
{
  pfsckStartMsg s{4, 0x105, 0x10000, 2, 9, 0x201, 3, 352, 4};
  EXPECT_EQ(asBytes(s), bytes(kStart));
  pfsckStartMsg back;
  const std::string other = otherOrder(bytes(kStart), kStartW);
  memcpy(&back, other.data(), sizeof back);
  cnvpfsckStartMsg(&back);
  EXPECT_EQ(asBytes(back), bytes(kStart));

  pfsckStepMsg st;
  memcpy(&st.sgID, bytes("0A0B0C0D01020304").data(), 8);
  st.phase = 2;
  st.err = 5;
  st.poolId = 0;
  st.lowRegion = 1;
  st.highRegion = 3;
  st.step = 7;
  st.startInode = 0x100000000LL;
  st.endInode = 0x100000fffLL;
  EXPECT_EQ(asBytes(st), bytes(kStep));
  std::string o = otherOrder(bytes(kStep), kStepW);
  EXPECT_EQ(o.substr(0, 8), bytes(kStep).substr(0, 8));
  memcpy(&st, o.data(), sizeof st);
  cnvpfsckStepMsg(&st);
  EXPECT_EQ(asBytes(st), bytes(kStep));

  std::string w = otherOrder(bytes(kWorkInfo), kWorkInfoW) + bytes(kData);
  rpc_PFSCK_WORKINFO v(w.data(), w.size());
  NodeChar swapped = peer(1);
  ASSERT_EQ(v.cnvmsg(&swapped), E_OK);
  EXPECT_EQ(w, bytes(kWorkInfo) + bytes(kData));
  EXPECT_EQ(v.dataLen(), 16u);
  const pfsckWorkInfoMsg &m = *v.recordP();
  EXPECT_EQ(m.msgType, PfsckLastPart);
  EXPECT_EQ(m.inodeMapEndInode, 0x1ff);
  EXPECT_EQ(m.subblockEndRegion, 6);
  // The same bytes from a sender of this order are taken as they are.
  std::string same = bytes(kWorkInfo) + bytes(kData);
  rpc_PFSCK_WORKINFO v2(same.data(), same.size());
  NodeChar native = peer(0);
  ASSERT_EQ(v2.cnvmsg(&native), E_OK);
  EXPECT_EQ(same, bytes(kWorkInfo) + bytes(kData));
}

// PFSCK_START: the name, its NUL and the record; phase 4 adds the
// fragment export, which is never converted.
TEST(PfsckMsg, AStartCarriesTheNameTheRecordAndForPhaseFourTheExport)
{
  const std::string rec4 = bytes(kStart);
  std::string msg = std::string("fs1") + '\0' + otherOrder(rec4, kStartW) + bytes("E0E1E2E3");
  rpc_PFSCK_START2 v(msg.data(), msg.size());
  NodeChar swapped = peer(1);
  ASSERT_EQ(v.cnvmsg(&swapped), E_OK);
  EXPECT_STREQ(v.name(), "fs1");
  EXPECT_EQ(v.rest(), 40u);
  EXPECT_EQ(v.record().phase, 4);
  EXPECT_EQ(v.record().dupFragLength, 4);
  EXPECT_EQ(std::string(v.exportP(), 4), bytes("E0E1E2E3"));
  EXPECT_EQ(msg.substr(4, 36), rec4);

  pfsckStartMsg s2{2, 0x105, 0, 0, 0, 0, 1, 32, 0};
  std::string msg2 = std::string("fs1") + '\0' + asBytes(s2);
  ASSERT_EQ(msg2.size(), 4u + 36u);
  rpc_PFSCK_START2 v2(msg2.data(), msg2.size());
  ASSERT_EQ(v2.cnvmsg(nullptr), E_OK);
  EXPECT_EQ(v2.rest(), 36u);
}

TEST(PfsckMsg, ASenderOfAnotherClusterGetsItsIndexInTheManagerAddress)
{
  struct Case
  {
    uint32_t sent;
    int clusterIdx;
    uint32_t want;
  };
  const Case cases[] = {
      {0x00000105u, 3, 0x03000105u},
      {0x07000105u, 3, 0x03000105u},
      {0x00000105u, -1, 0x00000105u},
      {0xFF800000u, 3, 0xFF800000u},
      {0xFFFFFFFFu, 3, 0xFFFFFFFFu},
  };
  for (const Case &c : cases)
  {
    pfsckStartMsg s{2, static_cast<int32_t>(c.sent), 0, 0, 0, 0, 1, 32, 0};
    const NodeChar nc = peer(0, c.clusterIdx);
    setcipfsckStartMsg(&s, &nc);
    EXPECT_EQ(static_cast<uint32_t>(s.mgrNode), c.want) << std::hex << c.sent;
  }
}

template <class View>
Errno take(std::string msg, int otherByteOrder = 0)
{
  View v(msg.data(), msg.size());
  NodeChar nc = peer(otherByteOrder);
  return v.cnvmsg(&nc);
}

std::string start(pfsckStartMsg s, const std::string &tail = "")
{
  return std::string("fs1") + '\0' + asBytes(s) + tail;
}

std::string workInfo(void (*change)(pfsckWorkInfoMsg *), size_t dataLen = 16)
{
  std::string w = bytes(kWorkInfo);
  pfsckWorkInfoMsg m;
  memcpy(&m, w.data(), sizeof m);
  change(&m);
  return asBytes(m) + std::string(dataLen, 'd');
}

std::string stepMsg(void (*change)(pfsckStepMsg *))
{
  pfsckStepMsg m;
  memcpy(&m, bytes(kStep).data(), sizeof m);
  change(&m);
  return asBytes(m);
}

TEST(PfsckMsg, MalformedRecordsAreRefusedWith22)
{
  const pfsckStartMsg good{2, 0x105, 0, 0, 3, 0, 1, 32, 0};
  ASSERT_EQ(take<rpc_PFSCK_START2>(start(good)), E_OK);
  struct Case
  {
    const char *name;
    Errno got;
  };
  const Case cases[] = {
      {"start: empty", take<rpc_PFSCK_START2>("")},
      {"start: no NUL in the message", take<rpc_PFSCK_START2>(std::string(60, 'f'))},
      {"start: an empty name", take<rpc_PFSCK_START2>(std::string(1, '\0') + asBytes(good))},
      {"start: record cut short", take<rpc_PFSCK_START2>(start(good).substr(0, 39))},
      {"start: phase 3", take<rpc_PFSCK_START2>(start({3, 0x105, 0, 0, 3, 0, 1, 32, 0}))},
      {"start: no threads", take<rpc_PFSCK_START2>(start({2, 0x105, 0, 0, 3, 0, 0, 32, 0}))},
      {"start: no inodes a step", take<rpc_PFSCK_START2>(start({2, 0x105, 0, 0, 3, 0, 1, 0, 0}))},
      {"start: regions backwards", take<rpc_PFSCK_START2>(start({2, 0x105, 0, 4, 3, 0, 1, 32, 0}))},
      {"start: export in phase 2", take<rpc_PFSCK_START2>(start({2, 0x105, 0, 0, 3, 0, 1, 32, 4}, "EEEE"))},
      {"start: export longer than sent", take<rpc_PFSCK_START2>(start({4, 0x105, 0, 0, 3, 0, 1, 32, 8}, "EEEE"))},
      {"start: bytes beyond the export", take<rpc_PFSCK_START2>(start({4, 0x105, 0, 0, 3, 0, 1, 32, 2}, "EEEE"))},
      {"start: negative export", take<rpc_PFSCK_START2>(start({4, 0x105, 0, 0, 3, 0, 1, 32, -4}, "EEEE"))},
      {"step: short", take<rpc_PFSCK_GETSTEP>(bytes(kStep).substr(0, 47))},
      {"step: phase 0", take<rpc_PFSCK_GETSTEP>(stepMsg([](pfsckStepMsg *m) { m->phase = 0; }))},
      {"step: step -2", take<rpc_PFSCK_GETSTEP>(stepMsg([](pfsckStepMsg *m) { m->step = -2; }))},
      {"step: inodes backwards", take<rpc_PFSCK_GETSTEP>(stepMsg([](pfsckStepMsg *m) { m->endInode = 5; }))},
      {"step: no step but inodes", take<rpc_PFSCK_GETSTEP>(stepMsg([](pfsckStepMsg *m) { m->step = -1; }))},
      {"step reply: an error", take<rpc_PFSCK_GETSTEP_REPLY>(stepMsg([](pfsckStepMsg *) {}))},
      {"workinfo: short", take<rpc_PFSCK_WORKINFO>(bytes(kWorkInfo).substr(0, 95))},
      {"workinfo: type 0", take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *m) { m->msgType = 0; }))},
      {"workinfo: type 6", take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *m) { m->msgType = 6; }))},
      {"workinfo: item past the data", take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *) {}, 15))},
      {"workinfo: offset wraps",
       take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *m) { m->statsOffset = 0x7FFFFFFF; }))},
      {"workinfo: negative length",
       take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *m) { m->problemListLength = -1; }))},
      {"workinfo: negative offset",
       take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *m) { m->inodeMapOffset = -4; }))},
      {"workinfo: inode map backwards",
       take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *m) { m->inodeMapEndInode = 0xff; }))},
      {"workinfo: regions backwards",
       take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *m) { m->subblockEndRegion = 3; }))},
      {"workinfo: a part of no pass", take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *m) { m->phase = 7; }))},
      {"workinfo reply: short", take<rpc_PFSCK_WORKINFO_REPLY>(std::string(40, '\0'))},
      {"workinfo reply: type 9",
       take<rpc_PFSCK_WORKINFO_REPLY>(workInfo([](pfsckWorkInfoMsg *m) { m->msgType = 9; }, 0))},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, E_INVAL) << c.name;
  // The good forms of the same views pass.
  EXPECT_EQ(take<rpc_PFSCK_GETSTEP>(bytes(kStep)), E_OK);
  EXPECT_EQ(take<rpc_PFSCK_GETSTEP_REPLY>(stepMsg([](pfsckStepMsg *m) { m->err = 0; })), E_OK);
  EXPECT_EQ(take<rpc_PFSCK_WORKINFO>(workInfo([](pfsckWorkInfoMsg *m) { m->msgType = PfsckAskToSend; }, 0)), E_OK);
  EXPECT_EQ(take<rpc_PFSCK_WORKINFO_REPLY>(workInfo([](pfsckWorkInfoMsg *m) { m->msgType = PfsckWait; }, 0)), E_OK);
}

// A client holds a step answer to its own scan: another phase, pool or
// region range, or a last inode beyond the file system, is refused.
TEST(PfsckMsg, AStepAnswerMustBeForTheClientsScan)
{
  auto answer = [](void (*change)(pfsckStepMsg *)) {
    std::string s = stepMsg([](pfsckStepMsg *m) { m->err = 0; });
    pfsckStepMsg m;
    memcpy(&m, s.data(), sizeof m);
    change(&m);
    return asBytes(m);
  };
  struct Case
  {
    const char *name;
    void (*change)(pfsckStepMsg *);
    Errno want;
  };
  const Case cases[] = {
      {"the scan's", [](pfsckStepMsg *) {}, E_OK},
      {"no step", [](pfsckStepMsg *m) { m->step = -1; m->endInode = int64_t{1} << 40; }, E_OK},
      {"another phase", [](pfsckStepMsg *m) { m->phase = 4; }, E_INVAL},
      {"another pool", [](pfsckStepMsg *m) { m->poolId = 1; }, E_INVAL},
      {"another first region", [](pfsckStepMsg *m) { m->lowRegion = 0; }, E_INVAL},
      {"another last region", [](pfsckStepMsg *m) { m->highRegion = 4; }, E_INVAL},
      {"the last inode", [](pfsckStepMsg *m) { m->endInode = 0x100000fffLL; }, E_OK},
      {"beyond the last inode", [](pfsckStepMsg *m) { m->endInode = 0x100001000LL; }, E_INVAL},
  };
  for (const Case &c : cases)
  {
    std::string msg = answer(c.change);
    rpc_PFSCK_GETSTEP_REPLY v(msg.data(), msg.size());
    ASSERT_EQ(v.cnvmsg(nullptr), E_OK) << c.name;
    EXPECT_EQ(v.forScan(2, 0, 1, 3, 0x100001000LL), c.want) << c.name;
  }
}

}  // namespace
