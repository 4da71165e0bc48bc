// The token messages' records on the wire: byte images of what this node
// exports and of what a peer of the other byte order sends (both kept here
// as golden images), imports in both orders, and the checks of what peers
// send.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tm/tests/tmTestSupport.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/tmrpc/TokenMsgViews.h"
#include "qx/tm/tmrpc/TokenRequest.h"

namespace {

static_assert(!HostIsBigEndian, "the golden images of this node's order are little-endian");

// Request
const char kRequest_le[] =
      "1122334455667788a4a3a2a1b4b3b2b102010000040300000107000007000000"
      "0200030004000005080706050403020100000000efbeadde";
const char kRequest_be[] =
      "1122334455667788a4a3a2a1b4b3b2b100000102000003040107000007000000"
      "0002000305000004010203040506070800000000efbeadde";
// MultiRequest
const char kMultiRequest_le[] =
      "0c003fff00000100feffffffffffffffa4a3a2a1b4b3b2b10201000004030000"
      "01080000080000000001000000000000ffffffffffffffff";
const char kMultiRequest_be[] =
      "000c3fff00010000fffffffffffffffea4a3a2a1b4b3b2b10000010200000304"
      "01080000080000000000000000000100ffffffffffffffff";
// Copyset
const char kCopyset_le[] =
      "0300000000000100050000010300000001020004000000000088776655443322"
      "110000000000000000ffffffffffffffff07003f0000000000ffffffffffffff"
      "ff6400000000000000c7000000000000002c0100000000000005000000000000"
      "0000000000000000000000000000000000";
const char kCopyset_be[] =
      "0000000300000001010000050000000301000204000000000011223344556677"
      "880000000000000000ffffffffffffffff00073f0000000000ffffffffffffff"
      "ff000000000000006400000000000000c7012c00000000000000000000000000"
      "0500000000000000000000000000000000";
// CopysetRevoke
const char kCopysetRevoke_le[] =
      "0300000000000700ffffffff0300000000020004050000000001000000000000"
      "0002000000000000000300000000000000040000000000000005000000000000"
      "0006000000000000000900160000000000ffffffffffffffff00000000000000"
      "00000000000000000000000000000000000000000000000000ffffffffffffff"
      "7fff0f3fff000000000a0000000000000014000000000000001e000000000000"
      "00280000000000000032000000000000003c00000000000000";
const char kCopysetRevoke_be[] =
      "0000000300000007ffffffff0000000300000204050000000000000000000000"
      "0100000000000000020000000000000003000000000000000400000000000000"
      "0500000000000000060009160000000000ffffffffffffffff00000000000000"
      "000000000000000000000000000000000000000000000000007fffffffffffff"
      "ff0fff3fff00000000000000000000000a000000000000001400000000000000"
      "1e00000000000000280000000000000032000000000000003c";
// ReturnableSeq
const char kReturnableSeq_le[] =
      "0000880004000600030000000100000000000000020000000000000003000000"
      "0000000004000000000000000500000000000000ffffffffffffffff09";
const char kReturnableSeq_be[] =
      "0088000000040006000000030000000000000001000000000000000200000000"
      "0000000300000000000000040000000000000005ffffffffffffffff09";
// ReturnableRangeRevoke
const char kReturnableRangeRevoke_le[] =
      "0000880001000800040000020010000000000000ff1f0000000000002a000000"
      "00000000";
const char kReturnableRangeRevoke_be[] =
      "00880000000100080200000400000000000010000000000000001fff00000000"
      "0000002a";
// ReturnableMultiAcquire
const char kReturnableMultiAcquire_le[] =
      "000000003f000400ffffffff0100000000000000040000000000000002000000"
      "0000000000000000000000000300000000000000040000000000000004000000"
      "0000000000000000000000000500000000000000040000000000000006000000"
      "000000000000000000000000";
const char kReturnableMultiAcquire_be[] =
      "00000000003f0004ffffffff0000000000000001040000000000000000000000"
      "0000000200000000000000000000000000000003040000000000000000000000"
      "0000000400000000000000000000000000000005040000000000000000000000"
      "000000060000000000000000";

std::vector<char> bytes(const char *hex)
{
  std::vector<char> v;
  for (size_t i = 0; hex[i] != 0; i += 2)
    v.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return v;
}

std::string hexOf(const char *p, int n)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++)
  {
    s += digits[(p[i] >> 4) & 15];
    s += digits[p[i] & 15];
  }
  return s;
}

const NodeChar sameOrder = {902, 32, 0, 1, -1};
const NodeChar otherOrder = {902, 32, 1, 1, -1};

Request sampleRequest()
{
  Request q{};
  memcpy(q.domain, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  q.id.key = ObjKey{{0xA1A2A3A4u, 0xB1B2B3B4u, 0x102, 0x304}};
  q.id.majType = 1;
  q.id.minType = 7;
  q.id.tokType = objTypeBR;
  q.mode = 2;
  q.node = 3;
  q.flags = 0x05000000u | CTM_A_SECOND_TELL_REQUEST;
  q.seqNum = 0x0102030405060708;
  q.count = 0;
  memcpy(&q.reserved, "\xef\xbe\xad\xde", 4);
  return q;
}

TEST(TokenWireTest, RequestsInBothByteOrders)
{
  char buf[64];
  Request q = sampleRequest();
  ASSERT_EQ(requestEncode(q, buf), 56);
  EXPECT_EQ(hexOf(buf, 56), kRequest_le);

  // Converted in place, what we send is what a peer of the other order
  // sends: file system id, key words 0 and 1, the type bytes and the
  // reserved word stay byte for byte.
  cnvRequest(buf);
  EXPECT_EQ(hexOf(buf, 56), kRequest_be);
  std::vector<char> be = bytes(kRequest_be);
  std::vector<char> le = bytes(kRequest_le);
  for (int off : {0, 4, 8, 12, 24, 25, 28, 52})
    EXPECT_EQ(memcmp(&be[off], &le[off], off >= 24 && off < 52 ? 1 : 4), 0) << off;

  Request got;
  requestDecode(be.data(), true, &got);
  ASSERT_EQ(requestEncode(got, buf), 56);
  EXPECT_EQ(hexOf(buf, 56), kRequest_le);

  // The receiver's view converts a peer's request only when the order
  // differs.
  rpc_tmMsgTellServer view;
  view.msgLen = 56;
  view.msgDataP = be.data();
  ASSERT_EQ(view.cnvmsg(&sameOrder), E_OK);
  EXPECT_EQ(hexOf(be.data(), 56), kRequest_be);
  ASSERT_EQ(view.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(hexOf(be.data(), 56), kRequest_le);

  MultiRequest m{12, 0x3F, MULTI_REQUEST_MARKER, CTM_A_BR_SHARE_EXCL, -2, q.id, {0x100, BR_INF}};
  m.id.minType = 8;
  m.id.tokType = objTypeFcntl;
  ASSERT_EQ(multiRequestEncode(m, buf), 56);
  EXPECT_EQ(hexOf(buf, 56), kMultiRequest_le);
  cnvMultiRequest(buf);
  EXPECT_EQ(hexOf(buf, 56), kMultiRequest_be);
  MultiRequest mGot;
  multiRequestDecode(bytes(kMultiRequest_be).data(), true, &mGot);
  ASSERT_EQ(multiRequestEncode(mGot, buf), 56);
  EXPECT_EQ(hexOf(buf, 56), kMultiRequest_le);
}

class ReplyWireTest : public TmSegmentTest
{
 protected:
  // Exports `rec`, checks the image, and imports both golden images into a
  // fresh record whose export must give this node's image again.
  template <class T, class Ex, class Im>
  void roundTrip(T *recP, const char *le, const char *be, int size, Ex exportFn, Im importFn)
  {
    std::vector<char> buf(size + 64, 0);
    ASSERT_EQ(exportFn(recP, buf.data()), size);
    EXPECT_EQ(hexOf(buf.data(), size), le);
    for (auto [image, ncP] : {std::pair{le, &sameOrder}, std::pair{be, &otherOrder}})
    {
      std::vector<char> in = bytes(image);
      auto fresh = std::make_unique<T>();
      int used = 0;
      ASSERT_EQ(importFn(fresh.get(), in.data(), static_cast<int>(in.size()), ncP, &used), E_OK);
      EXPECT_EQ(used, size);
      ASSERT_EQ(exportFn(fresh.get(), buf.data()), size);
      EXPECT_EQ(hexOf(buf.data(), size), le) << (ncP == &otherOrder ? "other order" : "same order");
    }
  }
};

TEST_F(ReplyWireTest, RepliesInBothByteOrders)
{
  auto csP = std::make_unique<Copyset>();
  csP->head.node = 0x01000005;
  csP->csFlag = 1;
  for (int n : {2, 7, 300})
    csP->csAdd(n);
  csP->csEntries[0].mode = 4;
  csP->csEntries[0].seqNum = 0x1122334455667788;
  csP->csEntries[0].range = {0, BR_INF};
  csP->csEntries[1].mode = 0x3F;
  csP->csEntries[1].range = {100, 199};
  csP->csEntries[2].seqNum = 5;
  roundTrip(csP.get(), kCopyset_le, kCopyset_be, 113,
            [](Copyset *p, char *b) { return p->csExport(b); },
            [](Copyset *p, const char *b, int n, const NodeChar *nc, int *u) { return p->csImport(b, n, nc, u); });

  auto csrP = std::make_unique<CopysetRevoke>();
  csrP->head = ReturnableObject{3, 0, RO_KIND_COPYSET_REVOKE, 0xFFFFFFFFu, 0};
  csrP->csCount = 3;
  csrP->csFlag = 0;
  csrP->csrEntries[0] = CopysetRevokeEntry{2, 4, 5, {}, {1, 2, 3, 4, 5, 6}};
  csrP->csrEntries[1] = CopysetRevokeEntry{9, 0x16, 0, {}, {-1, 0, 0, 0, 0, INT64_MAX}};
  csrP->csrEntries[2] = CopysetRevokeEntry{4095, 0x3F, 255, {}, {10, 20, 30, 40, 50, 60}};
  roundTrip(csrP.get(), kCopysetRevoke_le, kCopysetRevoke_be, 185,
            [](CopysetRevoke *p, char *b) { return p->csrExport(b); },
            [](CopysetRevoke *p, const char *b, int n, const NodeChar *nc, int *u) { return p->csrImport(b, n, nc, u); });

  ReturnableSeq rs{{RO_HOLDER_STATE, 4, RO_KIND_SEQ, 3, 0}, {1, 2, 3, 4, 5, -1}, 9};
  roundTrip(&rs, kReturnableSeq_le, kReturnableSeq_be, 61,
            [](ReturnableSeq *p, char *b) { return p->rsExport(b); },
            [](ReturnableSeq *p, const char *b, int n, const NodeChar *nc, int *u) { return p->rsImport(b, n, nc, u); });

  ReturnableRangeRevoke rrr{{RO_HOLDER_STATE, 1, RO_KIND_RANGE_REVOKE, 0x02000004, 0}, {0x1000, 0x1FFF}, 42};
  roundTrip(&rrr, kReturnableRangeRevoke_le, kReturnableRangeRevoke_be, 36,
            [](ReturnableRangeRevoke *p, char *b) { return p->rrrExport(b); },
            [](ReturnableRangeRevoke *p, const char *b, int n, const NodeChar *nc, int *u) { return p->rrrImport(b, n, nc, u); });

  ReturnableMultiAcquire rma{{0, 0x3F, RO_KIND_OBJECT, 0xFFFFFFFFu, 0}, {}};
  for (int i = 0; i < 6; i++)
    rma.entries[i] = multiEntry{i + 1, static_cast<uint8_t>(i % 2 == 0 ? 4 : 0), {}};
  roundTrip(&rma, kReturnableMultiAcquire_le, kReturnableMultiAcquire_be, 108,
            [](ReturnableMultiAcquire *p, char *b) { return p->rmaExport(b); },
            [](ReturnableMultiAcquire *p, const char *b, int n, const NodeChar *nc, int *u) { return p->rmaImport(b, n, nc, u); });

  // The head converter alone turns this node's head into the peer's.
  std::vector<char> head = bytes(kReturnableSeq_le);
  cnvReturnableObject(head.data());
  EXPECT_EQ(hexOf(head.data(), 12), std::string(kReturnableSeq_be, 24));
}

TEST_F(ReplyWireTest, HeadsCodesAndNodeAddresses)
{
  char buf[16];
  ReturnableObject ro{};
  int used = 0;
  int32_t code = 16;
  memcpy(buf, &code, 4);
  ASSERT_EQ(ro.roImport(buf, 4, &sameOrder, &used), E_OK);  // an error reply: the bare code
  EXPECT_EQ(used, 4);
  EXPECT_EQ(ro.roRC, 16);
  EXPECT_EQ(ro.roImport(buf, 3, &sameOrder, &used), E_INVAL);

  const NodeChar inCluster5 = {902, 32, 1, 1, 5};
  struct
  {
    uint32_t sent, got;
  } addrs[] = {{0x01000005u, 0x05000005u}, {0x0001FFFFu, 0x0501FFFFu}, {0xFF7FFFFFu, 0x057FFFFFu},
               {0xFF800000u, 0xFF800000u}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (auto a : addrs)
  {
    ReturnableObject sent{0, 0, RO_KIND_OBJECT, a.sent, 0};
    ASSERT_EQ(sent.roExport(buf), 12);
    cnvReturnableObject(buf);  // as the peer of the other order sent it
    ASSERT_EQ(ro.roImport(buf, 12, &inCluster5, &used), E_OK);
    EXPECT_EQ(used, 12);
    EXPECT_EQ(ro.node, a.got) << std::hex << a.sent;
  }

  // A range reply whose head is not of kind 2 leaves the range alone.
  ReturnableRange rr{{}, {7, 8}};
  ReturnableObject plain{0, 4, RO_KIND_OBJECT, 3, 0};
  ASSERT_EQ(plain.roExport(buf), 12);
  ASSERT_EQ(rr.rrImport(buf, 12, &sameOrder, &used), E_OK);
  EXPECT_EQ(used, 12);
  EXPECT_EQ(rr.range.start, 7u);
  EXPECT_EQ(rr.range.end, 8u);
}

TEST_F(ReplyWireTest, RemovedEntriesTravelAsMinusOneAndAreNotReadded)
{
  auto csP = std::make_unique<Copyset>();
  for (int n : {2, 7, 300})
    csP->csAdd(n);
  csP->csAdd(7);  // already in the set
  EXPECT_EQ(csP->csCount, 3);
  csP->csDel(7);
  EXPECT_FALSE(csP->csContains(7));
  EXPECT_EQ(csP->csCount, 3);
  char buf[200];
  ASSERT_EQ(csP->csExport(buf), 113);
  int16_t node;
  memcpy(&node, buf + 17 + 32, 2);
  EXPECT_EQ(node, -1);

  auto inP = std::make_unique<Copyset>();
  int used = 0;
  ASSERT_EQ(inP->csImport(buf, 113, &sameOrder, &used), E_OK);
  EXPECT_EQ(inP->csCount, 3);
  EXPECT_TRUE(inP->csContains(2));
  EXPECT_FALSE(inP->csContains(7));
  EXPECT_TRUE(inP->csContains(300));
  EXPECT_EQ(inP->csHolders.hbNHolders, 2);

  // A copyset read as revoke entries keeps node, mode and sequence number.
  csP->csEntries[2].seqNum = 77;
  csP->csEntries[2].mode = 4;
  ASSERT_EQ(csP->csExport(buf), 113);
  auto csrP = std::make_unique<CopysetRevoke>();
  ASSERT_EQ(csrP->csrImportCopyset(buf, 113, &sameOrder, &used), E_OK);
  EXPECT_EQ(used, 113);
  EXPECT_EQ(csrP->head.kind, RO_KIND_COPYSET);
  EXPECT_EQ(csrP->csrEntries[2].node, 300);
  EXPECT_EQ(csrP->csrEntries[2].mode, 4);
  EXPECT_EQ(csrP->csrEntries[2].opIndex, 0);
  EXPECT_EQ(csrP->csrEntries[2].seqNums[0], 77);

  ClientNode cli(40);
  cli.clModes[ClientNode::slotOf(objTypeInode)] = lm_rs;
  cli.clSeqNums[ClientNode::slotOf(objTypeInode)] = 9;
  csP->csAddClient(&cli, objTypeInode);
  EXPECT_EQ(csP->csEntries[3].mode, lm_rs);
  EXPECT_EQ(csP->csEntries[3].seqNum, 9);
  EXPECT_DEATH(csP->csAddClient(&cli, objTypeInode), quoted("!csContains(cliP->cliNode)"));
}

TEST_F(ReplyWireTest, CopysetsHoldAtMost4096Entries)
{
  auto csP = std::make_unique<Copyset>();
  for (int n = 0; n < CS_MAX_ENTRIES; n++)
    csP->csAdd(n);
  EXPECT_DEATH(csP->csAdd(5000), "csAdd: csCount too large");
  std::vector<char> buf(CS_WIRE_HEAD + CS_MAX_ENTRIES * CS_ENTRY_WIRE);
  ASSERT_EQ(csP->csExport(buf.data()), static_cast<int>(buf.size()));
  auto inP = std::make_unique<Copyset>();
  int used = 0;
  ASSERT_EQ(inP->csImport(buf.data(), static_cast<int>(buf.size()), &sameOrder, &used), E_OK);
  EXPECT_EQ(inP->csCount, CS_MAX_ENTRIES);
  EXPECT_EQ(inP->csHolders.hbNHolders, CS_MAX_ENTRIES);
}

// What a peer sends is checked against the bytes that came and the
// 4096-entry arrays; a record that does not fit is refused with 22.
TEST_F(ReplyWireTest, ImportsThatDoNotFitAreRefused)
{
  auto csP = std::make_unique<Copyset>();
  for (int n : {2, 7, 300})
    csP->csAdd(n);
  char good[113];
  ASSERT_EQ(csP->csExport(good), 113);
  auto withCount = [&](int32_t count) {
    std::vector<char> v(good, good + 113);
    memcpy(&v[12], &count, 4);
    return v;
  };
  struct Case
  {
    const char *what;
    std::vector<char> image;
    int len;
  } cases[] = {
    {"entries beyond the bytes received", withCount(4), 113},
    {"more than 4096 entries", withCount(4097), 113},
    {"a negative count", withCount(-1), 113},
    {"a count that overflows the length", withCount(0x7FFFFFFF), 113},
    {"a cut entry", withCount(3), 112},
    {"no count at all", withCount(3), 16},
  };
  for (Case &c : cases)
  {
    auto inP = std::make_unique<Copyset>();
    int used = 0;
    EXPECT_EQ(inP->csImport(c.image.data(), c.len, &sameOrder, &used), E_INVAL) << c.what;
    EXPECT_EQ(inP->csHolders.hbNHolders, 0) << c.what;
    auto csrP = std::make_unique<CopysetRevoke>();
    EXPECT_EQ(csrP->csrImportCopyset(c.image.data(), c.len, &sameOrder, &used), E_INVAL) << c.what;
  }
  std::vector<char> badNode(good, good + 113);
  int16_t big = 20000;
  memcpy(&badNode[17 + 32], &big, 2);
  auto inP = std::make_unique<Copyset>();
  int used = 0;
  EXPECT_EQ(inP->csImport(badNode.data(), 113, &sameOrder, &used), E_INVAL);

  auto csrP = std::make_unique<CopysetRevoke>();
  std::vector<char> rev = bytes(kCopysetRevoke_le);
  EXPECT_EQ(csrP->csrImport(rev.data(), 184, &sameOrder, &used), E_INVAL);
  ReturnableSeq rs{};
  std::vector<char> seq = bytes(kReturnableSeq_le);
  EXPECT_EQ(rs.rsImport(seq.data(), 60, &sameOrder, &used), E_INVAL);
  ReturnableRangeRevoke rrr{};
  std::vector<char> rrrImage = bytes(kReturnableRangeRevoke_le);
  EXPECT_EQ(rrr.rrrImport(rrrImage.data(), 35, &sameOrder, &used), E_INVAL);
  ReturnableMultiAcquire rma{};
  std::vector<char> rmaImage = bytes(kReturnableMultiAcquire_le);
  EXPECT_EQ(rma.rmaImport(rmaImage.data(), 100, &sameOrder, &used), E_INVAL);
}

TEST(TokenMsgViewTest, ShortMessagesAreRefusedAndCountsChecked)
{
  std::vector<char> data(200, 0);
  struct Case
  {
    const char *what;
    std::function<Errno(int, char *)> cnv;
    int min;
  } cases[] = {
    {"tell", [](int n, char *p) { rpc_tmMsgTellServer v{{n, p}}; return v.cnvmsg(&otherOrder); }, 56},
    {"range", [](int n, char *p) { rpc_tmMsgRangeRequest v{{n, p}}; return v.cnvmsg(&otherOrder); }, 32},
    {"revoke", [](int n, char *p) { rpc_tmMsgRevoke v{{n, p}}; return v.cnvmsg(&otherOrder); }, 56},
    {"revoke entry", [](int n, char *p) { rpc_tmMsgRevokeEntries v{{n, p}}; return v.cnvmsg(&otherOrder); }, 16},
    {"query", [](int n, char *p) { rpc_tmMsgQueryServer v{{n, p}}; return v.cnvmsg(&otherOrder); }, 56},
    {"cleanup", [](int n, char *p) { rpc_tmMsgCleanup v{{n, p}}; return v.cnvmsg(&otherOrder); }, 56},
    {"multi tell", [](int n, char *p) { rpc_tmMsgMultiTellServer v{{n, p}}; return v.cnvmsg(&otherOrder); }, 56},
    {"cache size", [](int n, char *p) { rpc_tmMsgChangeCacheSize v{{n, p}}; return v.cnvmsg(&otherOrder); }, 12},
    {"cache reply", [](int n, char *p) { rpc_tmReplyChangeCacheSize v{{n, p}}; return v.cnvmsg(&otherOrder); }, 12},
  };
  for (Case &c : cases)
  {
    EXPECT_EQ(c.cnv(c.min - 1, data.data()), E_INVAL) << c.what;
    EXPECT_EQ(c.cnv(c.min, nullptr), E_INVAL) << c.what;
    EXPECT_EQ(c.cnv(c.min, data.data()), E_OK) << c.what;
  }
  EXPECT_EQ(rpc_tmMsgMultiTellServer::nEntries(120), 2);

  // The change-cache-size message: the count must fit the entries sent.
  char msg[12 + 2 * 4];
  memset(msg, 0, sizeof(msg));
  uint32_t twoOther = ByteSwap32(2);
  memcpy(msg + 8, &twoOther, 4);
  uint16_t node = ByteSwap16(5), pct = ByteSwap16(40);
  memcpy(msg + 12, &node, 2);
  memcpy(msg + 14, &pct, 2);
  rpc_tmMsgChangeCacheSize view{{static_cast<int>(sizeof(msg)) - 1, msg}};
  EXPECT_EQ(view.cnvmsg(&otherOrder), E_INVAL);
  view.msgLen = sizeof(msg);
  ASSERT_EQ(view.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(view.nNodes(), 2);
  ChangeCacheReq first;
  memcpy(&first, msg + 12, 4);
  EXPECT_EQ(first.node, 5);
  EXPECT_EQ(first.pct, 40);
}

}  // namespace
