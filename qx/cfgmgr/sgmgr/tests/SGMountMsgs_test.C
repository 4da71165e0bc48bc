// The join request and the manager's answer: an answer written here reads
// back whole; one laid out by a daemon of the other byte order reads the
// same, with its counts and Booleans converted, its disk addresses as
// they came and node addresses given the peer's cluster index; part sizes
// and padding; every truncation and every count beyond the bytes refused.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMountMsgs.h"
#include "qx/classes/qxcomm/RpcContext.h"

namespace {

const NodeChar Same{902, 32, 0, 1, -1};
const NodeChar Other{902, 32, 1, 1, -1};
const NodeChar OtherIdx5{902, 32, 1, 1, 5};
const NodeChar Old{806, 32, 0, 1, -1};

DiskAddr96 addr(uint32_t disk, uint32_t sector)
{
  DiskAddr96 a;
  a.diskNum.set(disk);
  a.sectorHigh.set(0);
  a.sectorLow.set(sector);
  return a;
}

// The fields of an answer, written in either byte order by hand, as a
// sender of that order lays them out.
class Layout
{
 public:
  explicit Layout(bool swap) : swap_(swap) {}
  Layout &u32(uint32_t v)
  {
    if (swap_)
      v = __builtin_bswap32(v);
    return raw(&v, 4);
  }
  Layout &u64(uint64_t v)
  {
    if (swap_)
      v = __builtin_bswap64(v);
    return raw(&v, 8);
  }
  Layout &u16(uint16_t v)
  {
    if (swap_)
      v = static_cast<uint16_t>(v << 8 | v >> 8);
    return raw(&v, 2);
  }
  Layout &raw(const void *p, size_t n)
  {
    bytes.append(static_cast<const char *>(p), n);
    return *this;
  }
  Layout &text(const std::string &s) { return raw(s.data(), s.size()); }
  std::string bytes;

 private:
  bool swap_;
};

struct Fixture
{
  allocStatCounters figures = {};
  SGMountDmapi dmapi = {};
  NodeAddr servers[3] = {NodeAddr(1), NodeAddr(0x00000002), NodeAddr(static_cast<int32_t>(0xFF800001u))};
  const char desc[8] = {'D', 'E', 'S', 'C', 1, 2, 3, 4};
  SGMountReplyParts parts;

  Fixture(uint32_t flags, bool dmapiOn, int32_t fmt)
  {
    figures.totalFreeData = 1LL << 40;
    figures.totalFreeMeta = 77;
    figures.freeInodes = 5000;
    figures.nPools = 2;
    figures.pools[0].poolId = 0;
    figures.pools[0].freeDataSpace = 100;
    figures.pools[0].freeMetaSpace = 200;
    figures.pools[1].poolId = 65537;
    figures.pools[1].freeDataSpace = 300;
    figures.pools[1].freeMetaSpace = 400;
    dmapi.disp[3].node = 7;
    memcpy(dmapi.attrName, "attrnam", 8);
    dmapi.attrEnabled = 1;
    parts.form = sgMountReplyForm(902, flags, dmapiOn, fmt);
    parts.logGroupNum = 3;
    parts.logDA.append(addr(1, 4096));
    parts.logDA.append(addr(2, 8192));
    parts.llLockMask = 0x5A;
    parts.freeSpaceP = &figures;
    parts.dmapiP = &dmapi;
    parts.sanExport = 1;
    parts.optionsP = "rw,disks=nsd1;nsd2,mountPoint=/brix/fs1";
    parts.nTmServers = 3;
    parts.tmServersP = servers;
    parts.nsdP = "nsd..";
    parts.nsdLen = 5;
    parts.descP = desc;
    parts.descLen = sizeof desc;
    parts.policyP = "RULE1";
    parts.policyLen = 5;
  }
  std::string encode() const
  {
    std::string out(sgMountReplySize(parts), '\0');
    EXPECT_GT(out.size(), 0u);
    EXPECT_EQ(encodeSGMountReply(parts, out.data(), static_cast<uint32_t>(out.size())), E_OK);
    return out;
  }
};

const uint32_t MountRW = 0x8 | 0x4;

TEST(SGMountMsgs, anAnswerWrittenHereReadsBackWhole)
{
  Fixture f(MountRW, true, 903);
  std::string b = f.encode();
  SGMountAnswer a;
  ASSERT_EQ(decodeSGMountAnswer(b.data(), static_cast<uint32_t>(b.size()), &Same, f.parts.form, &a), E_OK);
  EXPECT_EQ(a.logGroupNum, 3);
  ASSERT_EQ(a.logDA.nValidDiskAddrs, 2);
  EXPECT_TRUE(a.logDA.da[1] == addr(2, 8192));
  EXPECT_EQ(a.nFsParts, 0u);
  EXPECT_EQ(a.llLockMask, 0x5Au);
  ASSERT_TRUE(a.hasFreeSpace);
  EXPECT_EQ(a.freeSpace.totalFreeData, 1LL << 40);
  EXPECT_EQ(a.freeSpace.nPools, 2);
  EXPECT_EQ(a.freeSpace.pools[1].poolId, 65537);
  EXPECT_EQ(a.freeSpace.pools[1].freeMetaSpace, 400);
  ASSERT_TRUE(a.hasDmapi);
  EXPECT_EQ(a.dmapi.disp[3].node, 7u);
  EXPECT_EQ(a.dmapi.attrEnabled, 1u);
  EXPECT_EQ(a.sanExport, 1u);
  EXPECT_STREQ(a.optionsP, f.parts.optionsP);
  ASSERT_EQ(a.nTmServers, 3);
  EXPECT_EQ(a.tmServers[1], NodeAddr(2));
  ASSERT_EQ(a.nsdLen, 5u);
  EXPECT_EQ(std::string(a.nsdP, 5), "nsd..");
  // The descriptor follows the NSD bytes unpadded; the policy after it.
  ASSERT_EQ(a.descLen, 8u + 4u + 8u);
  EXPECT_EQ(std::string(a.descP, 4), "DESC");
  int32_t policyLen = -1;
  const char *text = nullptr;
  ASSERT_EQ(decodeSGMountPolicy(a.descP + 8, a.descLen - 8, &Same, &policyLen, &text), E_OK);
  EXPECT_EQ(policyLen, 5);
  EXPECT_EQ(std::string(text, 5), "RULE1");
}

// A manager whose online check runs a pass sends its routing table: the
// joining node reads the parts back as written, and a table of more
// parts than an answer carries is not written.
TEST(SGMountMsgs, theOnlineChecksRoutingTableReadsBackAfterTheHead)
{
  Fixture f(MountRW, true, 903);
  const SGMountFsPart part{4, 17, 1, 65537};
  f.parts.nFsParts = 1;
  f.parts.fsPartsP = &part;
  std::string b = f.encode();
  Fixture none(MountRW, true, 903);
  EXPECT_EQ(b.size(), none.encode().size() + sizeof part);
  SGMountAnswer a;
  ASSERT_EQ(decodeSGMountAnswer(b.data(), static_cast<uint32_t>(b.size()), &Same, f.parts.form, &a), E_OK);
  ASSERT_EQ(a.nFsParts, 1u);
  EXPECT_EQ(memcmp(a.fsPartsP, &part, sizeof part), 0);
  EXPECT_EQ(a.llLockMask, 0x5Au) << "the lock mask follows the parts";
  EXPECT_STREQ(a.optionsP, f.parts.optionsP);

  f.parts.nFsParts = SGMountMaxFsParts + 1;
  EXPECT_EQ(sgMountReplySize(f.parts), 0u);
  f.parts.nFsParts = 1;
  f.parts.fsPartsP = nullptr;
  EXPECT_EQ(sgMountReplySize(f.parts), 0u);
}

// Sizes of the parts whose length varies.
TEST(SGMountMsgs, partsTakeTheirPaddedSizes)
{
  struct Case
  {
    const char *what;
    const char *options;
    int32_t policyLen;
    uint32_t flags;
    int32_t fmt;
    bool oldHead;
  };
  const Case base{"base", "abc", 0, 0x4, 903, false};
  auto size = [](const Case &c) {
    Fixture f(c.flags, false, c.fmt);
    f.parts.form.oldHead = c.oldHead;
    f.parts.optionsP = c.options;
    f.parts.policyLen = c.policyLen;
    return static_cast<int>(sgMountReplySize(f.parts));
  };
  const int b = size(base);
  // The base: new head with 2 replicas (8 + 24), no routing parts (4),
  // the mask (4), SAN (4), "abc" (4), 3 servers (4 + 12), NSD (4 + 5),
  // descriptor (8), empty policy (4 + 4).
  EXPECT_EQ(b, 32 + 4 + 4 + 4 + 4 + 16 + 9 + 8 + 8);
  const struct
  {
    Case c;
    int delta;
  } table[] = {
    {{"options of 4 characters take 8 bytes", "abcd", 0, 0x4, 903, false}, 4},
    {{"options of 7 characters take 8 bytes", "abcdefg", 0, 0x4, 903, false}, 4},
    {{"a policy of 5 bytes takes 8 after its length", "abc", 5, 0x4, 903, false}, 4},
    {{"no policy record up to format 900", "abc", 0, 0x4, 900, false}, -8},
    {{"the old head is the group alone", "abc", 0, 0x4, 903, true}, -28},
    {{"a mount proper carries 32 + 24 x 2 bytes of figures", "abc", 0, 0xC, 903, false}, 80},
    {{"a restricted mount carries no figures", "abc", 0, 0xE, 903, false}, 0},
  };
  for (const auto &t : table)
    EXPECT_EQ(size(t.c) - b, t.delta) << t.c.what;
}

// The answer as a daemon of the other byte order lays it out, with the
// manager's cluster index 5 here.
std::string otherOrderAnswer(uint16_t nServers, uint32_t nLog, uint32_t sanWord)
{
  Layout l(true);
  l.u32(3).u32(nLog);
  for (uint32_t i = 0; i < nLog && i < 2; i++)
  {
    DiskAddr96 a = addr(i + 1, 0x1000 * (i + 1));
    l.raw(&a, sizeof a);
  }
  l.u32(1).u32(10).u32(20).u32(0x00000009).u32(4);  // one routing part
  l.u32(0x5A);
  l.u64(111).u64(222).u64(333).u32(0).u32(1).u32(7).u32(0).u64(44).u64(55);
  l.u32(sanWord);
  l.text(std::string("ro\0\0", 4));
  l.u16(nServers).u16(0);
  for (uint32_t s = 0; s < 3; s++)
    l.u32(s == 2 ? 0xFF800001u : 0x01000000u | s);
  l.u32(0);
  l.text("DESC");
  return l.bytes;
}

TEST(SGMountMsgs, anAnswerOfTheOtherOrderIsConvertedFieldByField)
{
  std::string b = otherOrderAnswer(3, 2, 0x01000000u);
  const SGMountReplyForm form = sgMountReplyForm(902, 0xC, false, 900);
  SGMountAnswer a;
  ASSERT_EQ(decodeSGMountAnswer(b.data(), static_cast<uint32_t>(b.size()), &OtherIdx5, form, &a), E_OK);
  EXPECT_EQ(a.logGroupNum, 3);
  ASSERT_EQ(a.logDA.nValidDiskAddrs, 2);
  // Disk addresses are carried as stored.
  EXPECT_TRUE(a.logDA.da[0] == addr(1, 0x1000));
  EXPECT_TRUE(a.logDA.da[1] == addr(2, 0x2000));
  ASSERT_EQ(a.nFsParts, 1u);
  EXPECT_EQ(a.fsPartsP[0].lastRegion, 20u);
  EXPECT_EQ(a.fsPartsP[0].host, 0x05000009u);
  EXPECT_EQ(a.llLockMask, 0x5Au);
  EXPECT_EQ(a.freeSpace.freeInodes, 333);
  EXPECT_EQ(a.freeSpace.pools[0].poolId, 7);
  EXPECT_EQ(a.freeSpace.pools[0].freeMetaSpace, 55);
  // A Boolean 0x01000000 of the other order is 1.
  EXPECT_EQ(a.sanExport, 1u);
  EXPECT_STREQ(a.optionsP, "ro");
  ASSERT_EQ(a.nTmServers, 3);
  // The cluster index rewritten below 0xFF800000 only.
  EXPECT_EQ(a.tmServers[0].value(), 0x05000000u);
  EXPECT_EQ(a.tmServers[1].value(), 0x05000001u);
  EXPECT_EQ(a.tmServers[2].value(), 0xFF800001u);
  EXPECT_EQ(a.descLen, 4u);
}

TEST(SGMountMsgs, theOldHeadIsTheGroupAloneAndTheSameOrderIsTakenAsItCame)
{
  Fixture f(0x4, false, 900);
  f.parts.form = sgMountReplyForm(806, 0x4, false, 900);
  f.parts.sanExport = 0;
  std::string b = f.encode();
  SGMountAnswer a;
  ASSERT_EQ(decodeSGMountAnswer(b.data(), static_cast<uint32_t>(b.size()), &Old,
                                sgMountReplyForm(Old.daemonVersion, 0x4, false, 900), &a),
            E_OK);
  EXPECT_EQ(a.logGroupNum, 3);
  EXPECT_EQ(a.logDA.nValidDiskAddrs, 0);
  EXPECT_EQ(a.descLen, 8u);
}

// Every answer cut short of its descriptor, and every count beyond what
// follows it, is refused; nothing is read past the bytes (ASan).
TEST(SGMountMsgs, truncatedAnswersAndCountsBeyondTheDataAreRefused)
{
  const std::string full = otherOrderAnswer(3, 2, 1);
  const SGMountReplyForm form = sgMountReplyForm(902, 0xC, false, 900);
  for (size_t n = 0; n + 4 < full.size(); n++)
  {
    std::vector<char> cut(full.begin(), full.begin() + static_cast<long>(n));
    SGMountAnswer a;
    EXPECT_EQ(decodeSGMountAnswer(cut.data(), static_cast<uint32_t>(n), &OtherIdx5, form, &a), E_INVAL) << n;
  }
  struct Case
  {
    const char *what;
    std::string bytes;
  };
  std::string manyPools = full;
  const uint32_t nine = __builtin_bswap32(9);
  memcpy(&manyPools[8 + 24 + 20 + 4 + 28], &nine, 4);
  std::string hugeParts = full;
  const uint32_t huge = 0xFFFFFFFFu;
  memcpy(&hugeParts[8 + 24], &huge, 4);
  const Case table[] = {
    {"257 token servers", otherOrderAnswer(257, 2, 1)},
    {"4 token servers where 3 follow", otherOrderAnswer(4, 2, 1).substr(0, full.size() - 8)},
    {"3 log replicas", otherOrderAnswer(3, 3, 1)},
    {"9 pools", manyPools},
    {"a routing part count beyond the data", hugeParts},
  };
  for (const Case &c : table)
  {
    std::string b = c.bytes;
    SGMountAnswer a;
    EXPECT_EQ(decodeSGMountAnswer(b.data(), static_cast<uint32_t>(b.size()), &OtherIdx5, form, &a), E_INVAL)
        << c.what;
  }
  // Options without their NUL.
  Layout l(false);
  l.u32(-1u).u32(0).u32(0).u32(0).u32(0).text("abcd");
  SGMountAnswer a;
  EXPECT_EQ(decodeSGMountAnswer(l.bytes.data(), static_cast<uint32_t>(l.bytes.size()), &Same,
                                sgMountReplyForm(902, 0, false, 900), &a),
            E_INVAL);
}

TEST(SGMountMsgs, policyRecords)
{
  struct Case
  {
    const char *what;
    std::string bytes;
    Errno err;
    int32_t len;
  };
  const Case table[] = {
    {"a length of 0 and its zero word", Layout(true).u32(0).u32(0).bytes, E_OK, 0},
    {"a length of 0 without its zero word", Layout(true).u32(0).bytes, E_INVAL, 0},
    {"5 bytes of text, padded", Layout(true).u32(5).text("RULE1\0\0\0").bytes, E_OK, 5},
    {"5 bytes claimed, 4 there", Layout(true).u32(5).text("RULE").bytes, E_INVAL, 0},
    {"no length", std::string("\0\0", 2), E_INVAL, 0},
  };
  for (const Case &c : table)
  {
    int32_t len = -7;
    const char *text = nullptr;
    EXPECT_EQ(decodeSGMountPolicy(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &Other, &len, &text), c.err)
        << c.what;
    if (c.err == E_OK)
    {
      EXPECT_EQ(len, c.len) << c.what;
    }
  }
}

TEST(SGMountMsgs, requests)
{
  struct Case
  {
    const char *what;
    std::string bytes;
    const NodeChar *nc;
    Errno err;
    uint32_t flags;
  };
  const Case table[] = {
    {"flags and a name", Layout(false).u32(0xC).text(std::string("fs1\0", 4)).bytes, &Same, E_OK, 0xC},
    {"the other order", Layout(true).u32(0xC).text(std::string("fs1\0", 4)).bytes, &Other, E_OK, 0xC},
    {"a name without its NUL", Layout(false).u32(0xC).text("fs1").bytes, &Same, E_INVAL, 0},
    {"an empty name", Layout(false).u32(0xC).text(std::string("\0", 1)).bytes, &Same, E_INVAL, 0},
    {"the flags alone", Layout(false).u32(0xC).bytes, &Same, E_INVAL, 0},
    {"nothing", "", &Same, E_INVAL, 0},
  };
  for (const Case &c : table)
  {
    uint32_t flags = 0;
    const char *name = nullptr;
    EXPECT_EQ(decodeSGMountRequest(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.nc, &flags, &name), c.err)
        << c.what;
    if (c.err == E_OK)
    {
      EXPECT_EQ(flags, c.flags) << c.what;
      EXPECT_STREQ(name, "fs1") << c.what;
    }
  }
}

// What a remote cluster's access line allows a mount.
TEST(SGMountMsgs, remoteClusterAccess)
{
  struct Case
  {
    const char *what;
    const char *line;
    bool readOnly;
    Errno err;
    const char *squash;
  };
  const Case table[] = {
    {"ro refuses a read-write mount", "ro", false, 13, ""},
    {"ro allows a read-only mount", "ro", true, E_OK, ""},
    {"rw allows a read-write mount", "rw", false, E_OK, ""},
    {"root squash from the fourth character", "rw rootSquash=0:99", false, E_OK, ",rootSquash=0:99"},
    {"root squash before the fourth character is not", "rootSquash=1:1", true, E_OK, ""},
  };
  for (const Case &c : table)
  {
    char squash[64] = "x";
    EXPECT_EQ(sgAuthAccess(c.line, c.readOnly, squash, sizeof squash), c.err) << c.what;
    if (c.err == E_OK)
    {
      EXPECT_STREQ(squash, c.squash) << c.what;
    }
  }
}

}  // namespace
