// The NSD service's records: golden bytes in both byte orders, each
// converter on a byte-swapped image, records one byte below their
// minimum, counts checked against the bytes, and the cluster index of
// addresses from another cluster.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/nsd/NsdMsg.h"
#include "qx/nsd/NsdPackedRecord.h"
#include "qx/nsd/tests/nsdRecordBytes.h"

namespace {

const bool hostIsLittle = [] {
  uint16_t one = 1;
  uint8_t b;
  memcpy(&b, &one, 1);
  return b == 1;
}();

const NodeChar sameOrder = {902, 32, 0, 1, -1};
const NodeChar otherOrder = {902, 32, 1, 1, -1};

NsdId someId()
{
  NsdId id;
  for (int i = 0; i < 8; i++)
    id.b[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

// A byte image written as hexadecimal pairs, blanks ignored.
std::string hex(const char *text)
{
  std::string out;
  for (const char *p = text; *p != '\0'; p++)
  {
    if (*p == ' ')
      continue;
    unsigned v;
    sscanf(p, "%2x", &v);
    out.push_back(static_cast<char>(v));
    p++;
  }
  return out;
}

const char *const ID = "A0A1A2A3A4A5A6A7";

// One fixed record: its image from a little- and from a big-endian sender,
// and whether a decode (from the given peer) gives the expected fields.
struct FixedCase
{
  const char *name;
  int minLen;
  std::string little, big;
  std::function<Errno(const std::string &, const NodeChar *)> decodesRight;
  std::function<std::string()> nativeBytes;  // what this node sends
};

template <class R>
FixedCase fixedCase(const char *name, std::string little, std::string big, R want,
                    std::function<bool(const R &, const R &)> same)
{
  FixedCase c{name, R::MinLen, little, big, nullptr, nullptr};
  c.decodesRight = [want, same](const std::string &img, const NodeChar *ncP) {
    R got;
    Errno err = R::cnvmsg(img.data(), static_cast<int>(img.size()), ncP, &got);
    if (err != E_OK)
      return err;
    return same(got, want) ? E_OK : Errno(-1);
  };
  c.nativeBytes = [want] { return nsdRecordBytes(want); };
  return c;
}

std::vector<FixedCase> fixedCases()
{
  rpc_nsdMsgRdwr rdwr;
  rdwr.nsdId = someId();
  rdwr.sector = 0x0102030405060708ull;
  rdwr.nBytes = 0x11223344;
  rdwr.diskNum = -7;
  rdwr.bufType = 6;
  rdwr.tag32 = -1;
  rdwr.tag64 = 0x7766554433221100ll;
  rpc_nsdMsgIOVerify verify;
  verify.nsdId = someId();
  verify.sector = 0x0000001CBE991A14ll;
  verify.nBytes = 4096;
  rpc_nsdReplyGetInfo info;
  info.info.totalSectors = 131072;
  info.info.startPhysicalSector = 0x0102;
  info.info.sectorSize = 512;
  std::vector<FixedCase> v;
  v.push_back(fixedCase<rpc_nsdMsgRdwr>(
      "rpc_nsdMsgRdwr",
      hex(ID) + hex("0807060504030201 44332211 F9FFFFFF 06000000 FFFFFFFF 0011223344556677"),
      hex(ID) + hex("0102030405060708 11223344 FFFFFFF9 00000006 FFFFFFFF 7766554433221100"), rdwr,
      [](const rpc_nsdMsgRdwr &a, const rpc_nsdMsgRdwr &b) {
        return a.nsdId == b.nsdId && a.sector == b.sector && a.nBytes == b.nBytes && a.diskNum == b.diskNum &&
               a.bufType == b.bufType && a.tag32 == b.tag32 && a.tag64 == b.tag64;
      }));
  v.push_back(fixedCase<rpc_nsdMsgIOVerify>(
      "rpc_nsdMsgIOVerify", hex(ID) + hex("141A99BE1C000000 00100000"), hex(ID) + hex("0000001CBE991A14 00001000"),
      verify, [](const rpc_nsdMsgIOVerify &a, const rpc_nsdMsgIOVerify &b) {
        return a.nsdId == b.nsdId && a.sector == b.sector && a.nBytes == b.nBytes;
      }));
  v.push_back(fixedCase<rpc_nsdMsgStartServer>(
      "rpc_nsdMsgStartServer", hex(ID) + hex("05000001"), hex(ID) + hex("01000005"),
      rpc_nsdMsgStartServer{someId(), NodeAddr(0x01000005)},
      [](const rpc_nsdMsgStartServer &a, const rpc_nsdMsgStartServer &b) {
        return a.nsdId == b.nsdId && a.serverNode == b.serverNode;
      }));
  v.push_back(fixedCase<rpc_nsdMsgUnfenceServer>(
      "rpc_nsdMsgUnfenceServer", hex(ID) + hex("FFFFFFFF"), hex(ID) + hex("FFFFFFFF"),
      rpc_nsdMsgUnfenceServer{someId(), NodeAddr(-1)},
      [](const rpc_nsdMsgUnfenceServer &a, const rpc_nsdMsgUnfenceServer &b) {
        return a.nsdId == b.nsdId && a.primary == b.primary;
      }));
  v.push_back(fixedCase<rpc_nsdReplyGetInfo>(
      "rpc_nsdReplyGetInfo", hex("0000020000000000 0201000000000000 00020000 00000000"),
      hex("0000000000020000 0000000000000102 00000200 00000000"), info,
      [](const rpc_nsdReplyGetInfo &a, const rpc_nsdReplyGetInfo &b) {
        return a.info.totalSectors == b.info.totalSectors &&
               a.info.startPhysicalSector == b.info.startPhysicalSector && a.info.sectorSize == b.info.sectorSize;
      }));
  v.push_back(fixedCase<rpc_nsdReplyQueryServer>(
      "rpc_nsdReplyQueryServer", hex("03000002"), hex("02000003"), rpc_nsdReplyQueryServer{NodeAddr(0x02000003)},
      [](const rpc_nsdReplyQueryServer &a, const rpc_nsdReplyQueryServer &b) {
        return a.activeServer == b.activeServer;
      }));
  return v;
}

// Every fixed record: this node writes the golden image of its own order;
// each image decodes to the same fields from a peer of its order, the
// image of the other order needs the peer's flag, and a record one byte
// short is refused with 22.
TEST(NsdMsgTest, FixedRecordsGoldenBytesBothOrdersAndMinimum)
{
  for (const FixedCase &c : fixedCases())
  {
    const std::string &native = hostIsLittle ? c.little : c.big;
    const std::string &foreign = hostIsLittle ? c.big : c.little;
    ASSERT_EQ(static_cast<int>(native.size()), c.minLen) << c.name;
    EXPECT_EQ(c.nativeBytes(), native) << c.name;
    EXPECT_EQ(c.decodesRight(native, &sameOrder), E_OK) << c.name;
    EXPECT_EQ(c.decodesRight(native, nullptr), E_OK) << c.name;
    EXPECT_EQ(c.decodesRight(foreign, &otherOrder), E_OK) << c.name;
    if (native != foreign)
    {
      EXPECT_EQ(c.decodesRight(foreign, &sameOrder), Errno(-1)) << c.name;
    }
    EXPECT_EQ(c.decodesRight(native.substr(0, native.size() - 1), &sameOrder), E_INVAL) << c.name;
    EXPECT_EQ(c.decodesRight(foreign.substr(0, foreign.size() - 1), &otherOrder), E_INVAL) << c.name;
    EXPECT_EQ(c.decodesRight(std::string(), &sameOrder), E_INVAL) << c.name;
  }
  rpc_nsdMsgRdwr r;
  EXPECT_EQ(rpc_nsdMsgRdwr::cnvmsg(nullptr, 40, nullptr, &r), E_INVAL);
  NsdId id;
  EXPECT_FALSE(nsdTakeId(hex(ID).data(), 7, &id));
  ASSERT_TRUE(nsdTakeId(hex(ID).data(), 8, &id));
  EXPECT_EQ(id, someId());
}

TEST(NsdMsgTest, DiskInfoConverterReversesItsIntegersOnly)
{
  NsdDiskInfo i{0x0102030405060708ll, 0x1112131415161718ll, 0x21222324, 0x31323334};
  cnvNsdDiskInfo(&i);
  EXPECT_EQ(static_cast<uint64_t>(i.totalSectors), 0x0807060504030201ull);
  EXPECT_EQ(static_cast<uint64_t>(i.startPhysicalSector), 0x1817161514131211ull);
  EXPECT_EQ(static_cast<uint32_t>(i.sectorSize), 0x24232221u);
  EXPECT_EQ(i.padding, 0x31323334u);
}

// What the server queues of a decoded read or write, field by field.
TEST(NsdMsgTest, ServableRequests)
{
  const struct
  {
    const char *what;
    uint64_t sector;
    uint32_t nBytes;
    int32_t bufType;
    bool servable;
  } cases[] = {
      {"data", 8, 4096, 6, true},
      {"highest counted type", 8, 512, 20, true},
      {"type 0", 8, 512, 0, true},
      {"type above the counted ones", 8, 512, 21, false},
      {"type 31", 8, 512, 31, false},
      {"negative type", 8, 512, -1, false},
      {"no bytes", 8, 0, 6, false},
      {"part of a sector", 8, 700, 6, false},
      {"the largest block", 8, 65536, 6, true},
      {"above the largest block", 8, 65536 + 512, 6, false},
      {"last signed sector", uint64_t(INT64_MAX), 512, 6, true},
      {"sector beyond the signed range", uint64_t(INT64_MAX) + 1, 512, 6, false},
  };
  for (const auto &c : cases)
  {
    rpc_nsdMsgRdwr r;
    r.sector = c.sector;
    r.nBytes = c.nBytes;
    r.bufType = c.bufType;
    EXPECT_EQ(r.servable(65536), c.servable) << c.what;
  }
}

// The fence request's image from both orders; every truncation and every
// negative or oversized count is refused with 22.
TEST(NsdMsgTest, FenceCountsAreCheckedAgainstTheBytes)
{
  std::vector<char> buf;
  rpc_nsdMsgFence::build({someId(), NsdId()}, {NodeAddr(1), NodeAddr(-1)}, &buf);
  std::string little = hex("02000000") + hex(ID) + hex("0000000000000000 02000000 01000000 FFFFFFFF");
  std::string big = hex("00000002") + hex(ID) + hex("0000000000000000 00000002 00000001 FFFFFFFF");
  const std::string &native = hostIsLittle ? little : big;
  const std::string &foreign = hostIsLittle ? big : little;
  EXPECT_EQ(std::string(buf.begin(), buf.end()), native);
  for (auto [img, ncP] : {std::pair{&native, &sameOrder}, std::pair{&foreign, &otherOrder}})
  {
    rpc_nsdMsgFence f(img->data(), static_cast<int>(img->size()));
    ASSERT_EQ(f.cnvmsg(ncP), E_OK);
    ASSERT_EQ(f.nNsdIds(), 2);
    EXPECT_EQ(f.nsdId(0), someId());
    EXPECT_TRUE(f.nsdId(1).isZero());
    ASSERT_EQ(f.nUnFenceNodes(), 2);
    EXPECT_EQ(f.unFenceNode(0).value(), 1u);
    EXPECT_EQ(f.unFenceNode(1).value(), 0xFFFFFFFFu);
  }
  for (size_t n = 0; n < native.size(); n++)
  {
    rpc_nsdMsgFence f(native.data(), static_cast<int>(n));
    EXPECT_EQ(f.cnvmsg(&sameOrder), E_INVAL) << n;
  }
  for (int32_t bad : {-1, INT32_MIN, 3, 0x10000000})
    for (int off : {0, 20})
    {
      std::string b = native;
      memcpy(b.data() + off, &bad, 4);
      rpc_nsdMsgFence f(b.data(), static_cast<int>(b.size()));
      EXPECT_EQ(f.cnvmsg(&sameOrder), E_INVAL) << bad << " at " << off;
    }

  std::vector<char> rep;
  rpc_nsdReplyFence::build({19, 109}, &rep);
  std::string rLittle = hex("02000000 13000000 6D000000"), rBig = hex("00000002 00000013 0000006D");
  EXPECT_EQ(std::string(rep.begin(), rep.end()), hostIsLittle ? rLittle : rBig);
  rpc_nsdReplyFence other((hostIsLittle ? rBig : rLittle).data(), 12);
  ASSERT_EQ(other.cnvmsg(&otherOrder), E_OK);
  ASSERT_EQ(other.nerrnos(), 2);
  EXPECT_EQ(other.errnoAt(0), 19);
  EXPECT_EQ(other.errnoAt(1), 109);
  rpc_nsdReplyFence shortRep(rep.data(), static_cast<int>(rep.size()) - 1);
  EXPECT_EQ(shortRep.cnvmsg(&sameOrder), E_INVAL);
  rpc_nsdReplyFence empty(rep.data(), 3);
  EXPECT_EQ(empty.cnvmsg(&sameOrder), E_INVAL);
  int32_t neg = -1;
  memcpy(rep.data(), &neg, 4);
  rpc_nsdReplyFence negative(rep.data(), static_cast<int>(rep.size()));
  EXPECT_EQ(negative.cnvmsg(&sameOrder), E_INVAL);
}

// The definition head and its server entry: golden bytes, the other
// order, one byte short; the IP address is never reversed.
TEST(NsdMsgTest, DefinitionRecordsBothOrders)
{
  std::string headL = hex("3C000000 1B000000 10000000"), headB = hex("0000003C 0000001B 00000010");
  std::string srvL = hex("08000000 0A000001"), srvB = hex("00000008 0A000001");
  rpc_nsdRpcInfo h{60, 27, 16};
  EXPECT_EQ(nsdRecordBytes(h), hostIsLittle ? headL : headB);
  for (auto [img, other] : {std::pair{&headL, !hostIsLittle}, std::pair{&headB, hostIsLittle}})
  {
    rpc_nsdRpcInfo got;
    ASSERT_EQ(rpc_nsdRpcInfo::cnvmsg(img->data(), 12, other, &got), E_OK);
    EXPECT_EQ(got.recordLen, 60);
    EXPECT_EQ(got.nsdNameLen, 27);
    EXPECT_EQ(got.serverListLen, 16);
    EXPECT_EQ(rpc_nsdRpcInfo::cnvmsg(img->data(), 11, other, &got), E_INVAL);
  }
  for (auto [img, other] : {std::pair{&srvL, !hostIsLittle}, std::pair{&srvB, hostIsLittle}})
  {
    rpc_server got;
    ASSERT_EQ(rpc_server::cnvmsg(img->data(), 8, other, &got), E_OK);
    EXPECT_EQ(got.entryLen, 8);
    EXPECT_EQ(memcmp(&got.commAddr, "\x0A\x00\x00\x01", 4), 0);
    EXPECT_EQ(rpc_server::cnvmsg(img->data(), 7, other, &got), E_INVAL);
  }
}

TEST(NsdMsgTest, ClusterIndexOfForeignAddresses)
{
  NodeChar foreign = {902, 32, 0, 1, 3};
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(0x00000005), &foreign).value(), 0x03000005u);
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(0x07010005), &foreign).value(), 0x03010005u);
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(-1), &foreign).value(), 0xFFFFFFFFu);
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(static_cast<int32_t>(0xFF800000u)), &foreign).value(), 0xFF800000u);
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(static_cast<int32_t>(0xFF7FFFFFu)), &foreign).value(), 0x037FFFFFu);
  NodeChar none = {902, 32, 0, 1, -1};
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(0x02000005), &none).value(), 0x02000005u);
}

}  // namespace
