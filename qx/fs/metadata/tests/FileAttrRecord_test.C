// The file attribute record: the bytes a file's cached inode gives, case
// by case against a golden record; records from elsewhere checked before
// use; and where a cached block's data ends.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"

namespace {

using namespace blockmaptest;

std::string fromHex(const char *hex)
{
  std::string s;
  for (const char *p = hex; *p != '\0';)
  {
    if (*p == ' ')
    {
      p++;
      continue;
    }
    s.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return s;
}

// The record of the base case below, in a little-endian host's order.
const char *const kGolden =
  "01000000 68000000 00000000 a4810000"   // version, length, resv1, mode 0100644
  "e9030000 d2070000 07000000 05000100"   // uid 1001, gid 2002, inode 7, generation 0x00010005
  "0300 0000"                             // nlink 3, flags
  "00000000 00000000 00000000 00000000 00000000 00000000"
  "0a000000 14000000 1e000000 28000000 32000000 3c000000"  // times
  "00000000 00000000 07000000 09000000 00000000";          // devnum, hasacl, lastmodsnap, fileset, pool

struct Patch
{
  int offset, width;
  uint32_t value;
};

void apply(std::string &rec, const Patch &p)
{
  if (p.width == 2)
  {
    uint16_t v = static_cast<uint16_t>(p.value);
    memcpy(&rec[static_cast<size_t>(p.offset)], &v, 2);
  }
  else
    memcpy(&rec[static_cast<size_t>(p.offset)], &p.value, 4);
}

class FileAttrRecord : public BlockMapRoad
{
 protected:
  // The base case: owner, times, link count, snapshot and fileset set.
  FileMetadata &baseFile()
  {
    FileMetadata &m = openFile(1, {}, 0);
    m.inode.uid = 1001;
    m.inode.gid = 2002;
    m.inode.nlink = 3;
    m.inode.atimeSecs = 10;
    m.inode.atimeNsecs = 20;
    m.inode.mtimeSecs = 30;
    m.inode.mtimeNsecs = 40;
    m.inode.ctimeSecs = 50;
    m.inode.ctimeNsecs = 60;
    m.inode.fileModifiedSnapId = 7;
    m.setFilesetId(9);
    return m;
  }
};

TEST_F(FileAttrRecord, CachedInodesGiveGoldenRecords)
{
  static_assert(!HostIsBigEndian, "the golden bytes are a little-endian host's");
  StripeGroupDesc &g = d.sg->sgDesc;
  int secondPool = -1;
  ASSERT_EQ(g.createStoragePool(d.sg, "data", &secondPool), E_OK);
  ASSERT_GT(secondPool, 0);
  // Added: its disks would come next.
  g.poolDataP[secondPool & 0xFFFF].poolStatus = PoolValid;

  struct Case
  {
    const char *name;
    std::function<void(FileMetadata &)> change;
    std::vector<Patch> want;
  };
  const std::vector<Case> cases = {
    {"base", [](FileMetadata &) {}, {}},
    // Minor bits above 0xFF are dropped.
    {"char device", [](FileMetadata &m) {
       m.inode.mode = 0020644;
       m.inode.var.dev.devNum = (4u << 16) | 0x1203u;
     }, {{12, 4, 0020644}, {84, 4, 0x403}}},
    {"nanoseconds carried", [](FileMetadata &m) { m.inode.atimeNsecs = 1500000000u; },
     {{60, 4, 11}, {64, 4, 500000000}}},
    {"second pool", [](FileMetadata &m) { m.inode.dataPoolIndex = 1; },
     {{100, 4, static_cast<uint32_t>(secondPool)}}},
    {"pool beyond the pools", [](FileMetadata &m) { m.inode.dataPoolIndex = 2; }, {{100, 4, 0xFFFFFFFFu}}},
    {"fileset root", [](FileMetadata &m) { IB_filesetRoot.set(m.inode.hashBits, 1); }, {{34, 2, 0x10}}},
    {"no snapshot restore", [](FileMetadata &m) { IB_noSnapRestore.set(m.inode.hashBits, 1); },
     {{34, 2, 0x20}}},
    {"access ACL", [](FileMetadata &m) { m.inode.extendedAcl = 5; }, {{88, 4, 1}}},
    {"replicated", [](FileMetadata &m) {
       m.inode.currentMetadataReplicas = 2;
       m.inode.currentDataReplicas = 2;
     }, {{34, 2, 0x600}}},
    {"inode flags", [](FileMetadata &m) {
       for (const InodeBits *b : {&IB_exposed, &IB_illReplicated, &IB_unbalanced, &IB_dataUpdateMiss,
                                  &IB_metaUpdateMiss})
         b->set(m.inode.flagBits, 1);
       IB_illPlaced.set(m.inode.placeBits, 1);
     }, {{34, 2, 0xF900}}},
    {"user quota file", [&](FileMetadata &) { g.userQFInode = kFile; }, {{34, 2, 0x2}}},
    {"group quota file", [&](FileMetadata &) { g.groupQFInode = kFile; }, {{34, 2, 0x4}}},
    {"fileset quota file", [&](FileMetadata &) { g.filesetQFInode = kFile; }, {{34, 2, 0x40}}},
  };
  for (const Case &c : cases)
  {
    g.userQFInode = g.groupQFInode = g.filesetQFInode = -1;
    FileMetadata &m = baseFile();
    c.change(m);
    std::string want = fromHex(kGolden);
    ASSERT_EQ(want.size(), sizeof(kova_iattr_t));
    for (const Patch &p : c.want)
      apply(want, p);
    std::string got(sizeof(kova_iattr_t), '\x55');
    m.cachedInode2iattr(&got[0], static_cast<int>(got.size()));
    EXPECT_EQ(got, want) << c.name;
    dropFile(m.getOfP());
  }
  g.userQFInode = g.groupQFInode = g.filesetQFInode = -1;
}

TEST_F(FileAttrRecord, OlderFormatsKnowOnlyTheFirstPool)
{
  d.sg->sgDesc.curFmtVersion = 900;
  for (int index : {0, 1})
  {
    FileMetadata &m = baseFile();
    m.inode.dataPoolIndex = static_cast<uint8_t>(index);
    kova_iattr r;
    m.cachedInode2iattr(&r);
    EXPECT_EQ(r.ia_pool, index == 0 ? 0 : -1) << index;
    dropFile(m.getOfP());
  }
  d.sg->sgDesc.curFmtVersion = 1000;
}

TEST_F(FileAttrRecord, RecordsFromElsewhereAreCheckedBeforeUse)
{
  const std::string good = fromHex(kGolden);
  kova_iattr r;
  ASSERT_EQ(decodeIattr(good.data(), static_cast<int>(good.size()), &r), E_OK);
  EXPECT_EQ(r.ia_uid, 1001u);
  EXPECT_EQ(r.ia_generation, 0x00010005u);
  EXPECT_EQ(r.ia_nlink, 3);
  std::string again(good.size(), '\0');
  ASSERT_EQ(encodeIattr(r, &again[0], static_cast<int>(again.size())), E_OK);
  EXPECT_EQ(again, good);
  EXPECT_EQ(encodeIattr(r, &again[0], 103), E_INVAL);

  struct Bad
  {
    const char *name;
    Patch patch;
    int len;
  };
  const std::vector<Bad> bad = {
    {"short buffer", {0, 4, 1}, 103},
    {"version", {0, 4, 2}, 104},
    {"length", {4, 4, 100}, 104},
    {"atime nanoseconds", {64, 4, 1000000000u}, 104},
    {"mtime nanoseconds", {72, 4, 0xFFFFFFFFu}, 104},
    {"ctime nanoseconds", {80, 4, 1000000000u}, 104},
    {"unknown flag", {34, 2, 0x0001}, 104},
    {"unknown flag high", {34, 2, 0x0080}, 104},
  };
  for (const Bad &b : bad)
  {
    std::string rec = good;
    apply(rec, b.patch);
    kova_iattr out;
    memset(&out, 0x77, sizeof out);
    EXPECT_EQ(decodeIattr(rec.data(), b.len, &out), E_INVAL) << b.name;
    EXPECT_EQ(out.ia_uid, 0x77777777u) << b.name;
  }
  EXPECT_EQ(decodeIattr(nullptr, 104, &r), E_INVAL);
}

TEST(FileEOFOffset, BytesOfABlockBeforeTheEnd)
{
  struct Case
  {
    int64_t size, last, block, alloc;
    unsigned useAlloc;
    int want;
  };
  const Case cases[] = {
    {10000, 2, 0, 0, 0, 4096}, {10000, 2, 1, 0, 0, 4096}, {10000, 2, 2, 0, 0, 1808},
    {10000, 2, 3, 0, 0, 0},    {0, -1, 0, 0, 0, 0},       {0, -1, 0, 0, 1, 0},
    {0, -1, 1, 0, 1, 0},       {10000, 2, 4, 20000, 1, 3616}, {10000, 2, 5, 20000, 1, 0},
    {8192, 1, 1, 8192, 1, 4096},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eofOffsetOf(c.size, c.last, 4096, c.block, c.alloc, c.useAlloc), c.want)
      << c.size << " " << c.block << " " << c.alloc << " " << c.useAlloc;
}

}  // namespace
