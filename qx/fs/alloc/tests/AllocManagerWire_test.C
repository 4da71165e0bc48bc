// The allocation messages' records as a peer of the other byte order sends
// them: each decoded record gives back every field, the status words and
// stored disk addresses travel untouched, and node addresses come out in
// this node's numbering.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/fs/alloc/allocMrpc.h"

namespace {

const NodeChar peer3 = {902, 32, 1, 1, 3};  // other byte order, cluster index 3
const NodeChar sameOrder = {902, 32, 0, 1, -1};

template <typename T>
void pattern(T *p)
{
  unsigned char *b = reinterpret_cast<unsigned char *>(p);
  for (size_t i = 0; i < sizeof(T); i++)
    b[i] = static_cast<unsigned char>(i * 7 + 1);
}

template <typename T>
std::string bytes(const T &v, size_t len = sizeof(T))
{
  return std::string(reinterpret_cast<const char *>(&v), len);
}

void fillRegion(AllocRegionInfo *r, uint32_t owner)
{
  r->owner = NodeAddr(static_cast<int32_t>(owner));
}

struct Range
{
  int off, len;
};

struct WireCase
{
  const char *name;
  int len;  // bytes that travel
  // Makes the record in this node's order (host), its image as the peer
  // sends it, and decodes that image as received (into `got`).
  std::function<void(std::string *host, std::string *peerImage, std::string *got)> run;
  std::vector<Range> untouched;               // same bytes in both orders
  std::vector<std::pair<int, uint32_t>> addr; // node address offsets and their value after decoding
};

// A fixed record: filled by `fill`, sent through `cnv`, decoded with
// decodeAllocRecord and rewritten by `setci` (may be null).
template <typename T>
WireCase fixedCase(const char *name, int len, void (*cnv)(T *), std::function<void(T *)> fill,
                   void (*setci)(T *, const NodeChar *), std::vector<Range> untouched,
                   std::vector<std::pair<int, uint32_t>> addr)
{
  auto run = [=](std::string *host, std::string *peerImage, std::string *got) {
    T v;
    pattern(&v);
    fill(&v);
    *host = bytes(v, static_cast<size_t>(len));
    T image = v;
    cnv(&image);
    *peerImage = bytes(image, static_cast<size_t>(len));
    T out;
    ASSERT_EQ(decodeAllocRecord(peerImage->data(), len, len, &peer3, &out, cnv), E_OK);
    if (setci != nullptr)
      setci(&out, &peer3);
    *got = bytes(out, static_cast<size_t>(len));
    // Short of its fixed part: refused.
    EXPECT_EQ(decodeAllocRecord(peerImage->data(), len - 1, len, &peer3, &out, cnv), E_INVAL);
  };
  return {name, len, run, untouched, addr};
}

// A reply whose converter walks the entries its count announces.
template <typename T>
WireCase arrayReplyCase(const char *name, int len, void (*cnv)(T *, bool), std::function<void(T *)> fill,
                        void (*setci)(T *, const NodeChar *), std::vector<Range> untouched,
                        std::vector<std::pair<int, uint32_t>> addr)
{
  auto run = [=](std::string *host, std::string *peerImage, std::string *got) {
    T *v = new T;
    pattern(v);
    fill(v);
    *host = bytes(*v, static_cast<size_t>(len));
    T *image = new T(*v);
    cnv(image, false);
    *peerImage = bytes(*image, static_cast<size_t>(len));
    T *out = new T;
    memset(static_cast<void *>(out), 0, sizeof *out);
    memcpy(static_cast<void *>(out), peerImage->data(), static_cast<size_t>(len));
    cnv(out, true);
    if (setci != nullptr)
      setci(out, &peer3);
    *got = bytes(*out, static_cast<size_t>(len));
    delete v;
    delete image;
    delete out;
  };
  return {name, len, run, untouched, addr};
}

const int RegionStatus = 24;  // AllocFlags in an AllocRegionInfo
const int RegionPad = 36;

TEST(AllocManagerWire, PeerOrderRecordsDecodeToEveryField)
{
  std::vector<WireCase> cases = {
    fixedCase<allocMsgHeader>("header", 16, cnvAllocMsgHeader, [](allocMsgHeader *) {}, nullptr, {}, {}),
    fixedCase<allocMsgRequestRegion>(
      "request region", 32, cnvallocMsgRequestRegion, [](allocMsgRequestRegion *p) { p->shipNode = NodeAddr(5); },
      setciallocMsgRequestRegion, {{28, 4}}, {{20, 0x03000005u}}),
    fixedCase<allocMsgRequestRegion>(
      "request region, no ship node", 24, cnvallocMsgRequestRegion,
      [](allocMsgRequestRegion *p) { p->shipNode = NodeAddr(); }, setciallocMsgRequestRegion, {},
      {{20, 0xFFFFFFFFu}}),
    fixedCase<allocMsgQueryRegion>("query", 12, cnvallocMsgQueryRegion, [](allocMsgQueryRegion *) {}, nullptr,
                                   {{8, 4}}, {}),
    fixedCase<allocMsgUpdateRegion>("update", 32, cnvallocMsgUpdateRegion, [](allocMsgUpdateRegion *) {}, nullptr,
                                    {{28, 4}}, {}),
    fixedCase<allocMsgUpdateRegionData>(
      "update entry", 48, cnvallocMsgUpdateRegionData,
      [](allocMsgUpdateRegionData *p) { fillRegion(&p->info, 0x00000007u); },
      [](allocMsgUpdateRegionData *p, const NodeChar *nc) { setciAllocRegionInfo(&p->info, nc); },
      {{RegionStatus, 4}, {RegionPad, 4}, {44, 4}}, {{4, 0x03000007u}}),
    fixedCase<allocMsgRequestFreeSpace>("free space", 8, cnvallocMsgRequestFreeSpace,
                                        [](allocMsgRequestFreeSpace *p) { p->acceptCached = 1; }, nullptr, {}, {}),
    fixedCase<allocMsgRequestOwnership>("ownership", 12, cnvallocMsgRequestOwnership,
                                        [](allocMsgRequestOwnership *p) { p->force = 1; }, nullptr, {}, {}),
    fixedCase<allocMsgUpdateISegment>("inode figures", 4, cnvallocMsgUpdateISegment, [](allocMsgUpdateISegment *) {},
                                      nullptr, {}, {}),
    fixedCase<allocMsgCloseCursor>("close cursor", 8, cnvallocMsgCloseCursor,
                                   [](allocMsgCloseCursor *p) { p->keepAccess = 1; }, nullptr, {}, {}),
    fixedCase<allocMsgBeginRecovery>("begin recovery", 80, cnvallocMsgBeginRecovery, [](allocMsgBeginRecovery *) {},
                                     nullptr, {{16 + 36, 4}}, {}),
    fixedCase<allocMsgReduceRegions>("reduce", 72, cnvallocMsgReduceRegions, [](allocMsgReduceRegions *) {}, nullptr,
                                     {{36, 4}}, {}),
    fixedCase<allocMsgRevokeOwnership>("revoke", 8, cnvallocMsgRevokeOwnership, [](allocMsgRevokeOwnership *) {},
                                       nullptr, {}, {}),
    fixedCase<allocMsgFlushDealloc>("flush dealloc", 12, cnvallocMsgFlushDealloc, [](allocMsgFlushDealloc *) {},
                                    nullptr, {{4, 4}}, {}),
    fixedCase<allocMsgAllocBlock>("alloc block", 64, cnvallocMsgAllocBlock, [](allocMsgAllocBlock *) {}, nullptr,
                                  {{28, 32}}, {}),
    fixedCase<allocMsgDeallocBlock>("dealloc block", 16, cnvallocMsgDeallocBlock, [](allocMsgDeallocBlock *) {},
                                    nullptr, {{12, 4}}, {}),
    fixedCase<allocReplyRequestFreeSpace>("free space reply", 32, cnvallocReplyRequestFreeSpace,
                                          [](allocReplyRequestFreeSpace *) {}, nullptr, {}, {}),
    fixedCase<allocReplyRequestOwnership>(
      "ownership reply", 64, cnvallocReplyRequestOwnership,
      [](allocReplyRequestOwnership *p) { fillRegion(&p->region, 0x00000009u); }, setciallocReplyRequestOwnership,
      {{20, 4}, {24 + RegionStatus, 4}, {24 + RegionPad, 4}}, {{28, 0x03000009u}}),
    fixedCase<allocReplyBeginRecovery>("begin recovery reply", 40, cnvallocReplyBeginRecovery,
                                       [](allocReplyBeginRecovery *) {}, nullptr, {{20, 4}}, {}),
    fixedCase<allocReplyAllocBlock>("alloc block reply", 32, cnvallocReplyAllocBlock, [](allocReplyAllocBlock *) {},
                                    nullptr, {{20, 12}}, {}),
    arrayReplyCase<allocReplyRequestRegion>(
      "request region reply", 32 + 2 * 40, cnvallocReplyRequestRegion,
      [](allocReplyRequestRegion *p) {
        p->nRegions = 2;
        p->shipNode = NodeAddr(4);
        fillRegion(&p->regions[0], 0x00000002u);
        fillRegion(&p->regions[1], 0xFFFFFFFFu);
      },
      setciallocReplyRequestRegion,
      {{32 + RegionStatus, 4}, {32 + RegionPad, 4}, {72 + RegionStatus, 4}, {72 + RegionPad, 4}},
      {{24, 0x03000004u}, {36, 0x03000002u}, {76, 0xFFFFFFFFu}}),
    arrayReplyCase<allocReplyQueryRegion>(
      "query reply", 24 + 40, cnvallocReplyQueryRegion,
      [](allocReplyQueryRegion *p) {
        p->hdr.pad = 1;
        fillRegion(&p->regions[0], 0x01000006u);
      },
      setciallocReplyQueryRegion, {{24 + RegionStatus, 4}, {24 + RegionPad, 4}}, {{28, 0x03000006u}}),
    arrayReplyCase<allocReplyUpdateRegion>(
      "update reply", 88 + 3 * 4, cnvallocReplyUpdateRegion, [](allocReplyUpdateRegion *p) { p->hdr.pad = 3; },
      nullptr, {{24 + 36, 4}}, {}),
  };
  for (const WireCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string host, image, got;
    c.run(&host, &image, &got);
    ASSERT_EQ(static_cast<int>(got.size()), c.len);
    // The node addresses take the peer's cluster index; everything else
    // comes back as it was.
    std::string want = host;
    for (auto [off, value] : c.addr)
      memcpy(&want[static_cast<size_t>(off)], &value, 4);
    EXPECT_EQ(got, want);
    for (Range r : c.untouched)
      EXPECT_EQ(image.substr(static_cast<size_t>(r.off), static_cast<size_t>(r.len)),
                host.substr(static_cast<size_t>(r.off), static_cast<size_t>(r.len)))
        << "offset " << r.off;
    EXPECT_NE(image, host);
  }
}

TEST(AllocManagerWire, ElementsNeedTheirCountAndTheirBytes)
{
  RegionId ids[4] = {1, 2, 3, 4};
  RegionId out[4] = {};
  std::string image(reinterpret_cast<const char *>(ids), sizeof ids);
  struct
  {
    int avail, n, maxN;
    Errno want;
  } cases[] = {
    {16, 4, 128, E_OK}, {16, 0, 128, E_OK}, {15, 4, 128, E_INVAL}, {16, -1, 128, E_INVAL}, {16, 4, 3, E_INVAL},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(decodeAllocArray(image.data(), c.avail, c.n, c.maxN, &peer3, out, cnvRegionId), c.want);
  }
  ASSERT_EQ(decodeAllocArray(image.data(), 16, 4, 4, &peer3, out, cnvRegionId), E_OK);
  EXPECT_EQ(out[1], 0x02000000u);
  ASSERT_EQ(decodeAllocArray(image.data(), 16, 4, 4, &sameOrder, out, cnvRegionId), E_OK);
  EXPECT_EQ(out[1], 2u);
}

// A count a peer claims never walks past the record's 128 places.
TEST(AllocManagerWire, ReplyConvertersStayWithinTheirPlaces)
{
  allocReplyQueryRegion *r = new allocReplyQueryRegion;
  memset(static_cast<void *>(r), 0, sizeof *r);
  r->hdr.pad = 100000;
  cnvallocReplyQueryRegion(r, false);
  cnvallocReplyQueryRegion(r, true);
  EXPECT_EQ(r->hdr.pad, 100000);
  delete r;
}

}  // namespace
