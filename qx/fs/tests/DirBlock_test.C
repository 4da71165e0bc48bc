// Directory blocks: layout and hashes, space and chains, checks and
// rebuild of damaged blocks, entry operations, the property run.
#include "qx/fs/Direct.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "qx/fs/tests/DirBlockProperty.h"
#include "qx/fs/tests/errLogCapture.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"

namespace {

// A block of a given geometry in its own buffer, with a view bound to it.
struct Blk
{
  StripeGroupDesc desc;
  DirLayout dl;
  std::vector<char> buf;
  Direct d;

  Blk(int blockSize = 4096, int shift = 4, int sector = 512, bool wide = false, int fmt = DirFmtTypeCodes)
  {
    desc.metadataAtomicSectorSize = sector;
    desc.subblockSize = blockSize;
    desc.dirAlignmentShift = shift;
    desc.diskAddrSize = wide ? 12 : 6;
    dl.init(&desc, 1);
    buf.assign(blockSize, 0);
    bind();
    d.fmtVersion = fmt;
  }
  void bind()
  {
    FileUID dir;
    dir.inodeNum = 77;
    int fmt = d.fmtVersion;
    EXPECT_EQ(d.dinitContig(&dl, nullptr, dir, 0, buf.data(), static_cast<int>(buf.size()), 0, 0), E_OK);
    d.fmtVersion = fmt;
  }
  uint8_t *u8() { return reinterpret_cast<uint8_t *>(buf.data()); }
  int be16(int off) { return LoadBe16(buf.data() + off); }
  void mkdir(int size = 0)
  {
    FileUID p;
    p.inodeNum = 3;
    p.gen = Be32(0xABCD1234);
    d.dmkdir(size == 0 ? static_cast<int>(buf.size()) : size, p);
  }
  // Reserve and insert; the result of the pair.
  Errno add(const std::string &name, int32_t inode = 100, uint32_t mode = 0x8000)
  {
    uint32_t fold = foldName(name.c_str());
    DirEntryRef ref;
    int elen, rest;
    int64_t ov;
    Errno err = d.dreserve(name.c_str(), fold, &ref, &elen, &rest, &ov);
    if (err != E_OK)
      return err;
    FileUID u;
    u.inodeNum = inode;
    u.gen = Be32(0x00010203);
    return d.dinsert(name.c_str(), fold, u, mode, 0, ref, rest);
  }
  Errno del(const std::string &name)
  {
    uint32_t fold = foldName(name.c_str());
    DirEntryRef start;
    int elen, merged;
    Errno err = d.dquery(name.c_str(), fold, nullptr, &start, &elen, &merged, nullptr);
    if (err != E_OK)
      return err;
    return d.ddelete(name.c_str(), fold, start, merged);
  }
  bool has(const std::string &name)
  {
    FileUID u;
    uint32_t mode;
    int64_t ov;
    return d.dsearch(name.c_str(), foldName(name.c_str()), &u, &mode, &ov, nullptr, 0) == E_OK;
  }
  // The free list as (offset, length) in list order.
  std::vector<std::pair<int, int>> freeList()
  {
    std::vector<std::pair<int, int>> v;
    for (int ref = d.dhP->freeListHead.get(); ref != 0 && v.size() < 4096; ref = be16(dl.refToOffset(ref) + 4))
      v.push_back({dl.refToOffset(ref), d.freeLen(dl.refToOffset(ref))});
    return v;
  }
};

// ------------------------------------------------------------------ format

TEST(DirBlockFormatTest, DformatPicksBlockAndAlignment)
{
  struct Case
  {
    int subblock, subblocks, shift;
  } cases[] = {{512, 8, 4}, {1024, 4, 4}, {4096, 1, 4}, {8192, 1, 4}, {16384, 1, 5}, {65536, 1, 5}, {16, 128, 4}};
  for (const Case &c : cases)
  {
    StripeGroupDesc desc;
    desc.subblockSize = c.subblock;
    Direct::dformat(&desc);
    EXPECT_EQ(desc.subblocksPerDirBlock, c.subblocks) << c.subblock;
    EXPECT_EQ(desc.dirAlignmentShift, c.shift) << c.subblock;
    DirLayout dl;
    desc.metadataAtomicSectorSize = 512;
    dl.init(&desc, desc.subblocksPerDirBlock);
    EXPECT_LE(dl.dirBlockSize, MAX_DIRBLOCK_SIZE);
    EXPECT_LE(dl.dirBlockSize / dl.alignment, 2048) << c.subblock;
  }
}

TEST(DirBlockFormatTest, LayoutFieldsAndGoldenDump)
{
  Blk b4(4096, 4);
  EXPECT_EQ(b4.dl.hashTabType, 0);
  EXPECT_EQ(b4.dl.slotShift, 9);
  EXPECT_EQ(b4.dl.nPages, 1);
  EXPECT_EQ(b4.dl.hdrSize(), 32);
  Blk b8(8192, 4);
  EXPECT_EQ(b8.dl.hashTabType, 1);
  Blk b32(32768, 5, 512, true);
  EXPECT_EQ(b32.dl.hdrSize(), 32);
  EXPECT_EQ(b32.dl.deType, DirEntryInodeNum64);
  EXPECT_EQ(b32.dl.slotShift, 10);

  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  FILE *old = dprintfSetDefaultFile(f);
  b4.dl.dump("");
  dprintfFlush();
  fflush(f);
  dprintfSetDefaultFile(old);
  rewind(f);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  EXPECT_STREQ(line, "sec 512 blk 4096 pag 1 align 16 0xFFFFFFF0 4 hash 0 slot 9 maxOv 2097151 DirEntryType 1\n");
}

TEST(DirBlockFormatTest, FoldAndHashes)
{
  EXPECT_EQ(foldName(".."), 0x2E2E0000u);
  EXPECT_EQ(hashExternal(foldName("..")), 0u);
  for (int n = 1; n <= 2048; n++)
    ASSERT_EQ(Direct::hashInternal(foldName(".."), n), 0) << n;
  EXPECT_EQ(hashExternal(foldName("a")), 0x000043ECu);
  EXPECT_EQ(foldName("abcd"), 0x61626364u);
  EXPECT_EQ(foldName("abcde"), 0x61626364u + 0x65000000u);
  // Only the first 255 bytes count; 4k bytes add exactly k words.
  std::string longName(300, 'q');
  EXPECT_EQ(foldName(longName.c_str()), foldName(longName.substr(0, 255).c_str()));
  EXPECT_EQ(foldName(std::string(8, 'A').c_str()), 2 * 0x41414141u);
  // Internal slots stay below the table size.
  for (int n : {3, 7, 128, 129, 1000})
    for (const char *name : {"a", "hello", "x.y", "0123456789abcdef"})
      EXPECT_LT(Direct::hashInternal(foldName(name), n), n);
}

TEST(DirBlockFormatTest, EntryLengthsAndInodeWords)
{
  Blk b;
  EXPECT_EQ(b.d.entryLen(7), 16);
  EXPECT_EQ(b.d.entryLen(8), 32);
  EXPECT_EQ(b.d.entryLen(23), 48);
  EXPECT_EQ(b.d.entryLen(255), 272);
  Blk w(4096, 4, 512, true);
  EXPECT_EQ(w.d.entryLen(3), 16);
  EXPECT_EQ(w.d.entryLen(4), 32);

  char e[16] = {};
  DirInodeNum::set(e, 5, 0x81A4, DirEntryInodeNum32, 0);
  EXPECT_EQ(LoadBe32(e), 0x20000005u);
  DirInodeNum::set(e, 5, 0x41ED, DirEntryInodeNum32, 1);
  EXPECT_EQ(LoadBe32(e), 0x50000005u);
  EXPECT_EQ(DirInodeNum::getInum(e, DirEntryInodeNum32), 5u);
  EXPECT_EQ(DirInodeNum::getMode(e), 0x4000u);
  EXPECT_TRUE(DirInodeNum::isJunction(e));
  DirInodeNum::set(e, 0xFFFFFFF0, 0xA000, DirEntryInodeNum64, 0);
  EXPECT_EQ(LoadBe32(e), 0x60000000u);
  EXPECT_EQ(DirInodeNum::getInum(e, DirEntryInodeNum64), 0xFFFFFFF0u);
  struct
  {
    uint32_t mode, code, back;
  } types[] = {{0x8000, 1, 0x8000}, {0x4000, 2, 0x4000}, {0xA000, 3, 0xA000}, {0x2000, 0, 0}, {0x6000, 0, 0}};
  for (auto t : types)
  {
    EXPECT_EQ(DirInodeNum::typeCode(t.mode), t.code);
    DirInodeNum::set(e, 1, t.mode, DirEntryInodeNum32, 0);
    EXPECT_EQ(DirInodeNum::getMode(e), t.back);
  }
}

TEST(DirBlockFormatTest, FreshBlock)
{
  Blk b;
  b.d.init(0, 4096);
  EXPECT_EQ(b.d.dhP->magic.get(), DirBlockMagic);
  EXPECT_EQ(b.d.dhP->size.get(), 256);
  EXPECT_EQ(b.d.dhP->nHashTabEntries.get(), 128);
  EXPECT_EQ(b.d.dhP->hashTabRef.get(), 248);
  EXPECT_EQ(b.d.hashTabOffset(), 3968);
  EXPECT_EQ(b.d.dhP->freeListHead.get(), 2);
  EXPECT_EQ(static_cast<int32_t>(b.d.dhP->overflowBlockNum.get()), -1);
  std::vector<std::pair<int, int>> want = {{32, 480},   {512, 512},  {1024, 512}, {1536, 512},
                                           {2048, 512}, {2560, 512}, {3072, 512}, {3584, 384}};
  EXPECT_EQ(b.freeList(), want);
  EXPECT_EQ(b.u8()[32 + 7], 29);
  EXPECT_EQ(b.u8()[511], 29);
  EXPECT_EQ(b.be16(32 + 2), 224);
  EXPECT_EQ(b.be16(32 + 4), 32);
  EXPECT_EQ(b.d.check(), 0);

  // Wide entries with 32-byte units in a 32 KB block: 2-byte slots, the
  // table in the last page.
  Blk w(32768, 5, 4096, true);
  w.d.init(0, 32768);
  EXPECT_EQ(w.d.check(), 0);
  EXPECT_EQ(w.d.hashTabOffset() / 4096, 7);
}

TEST(DirBlockFormatTest, ReaddirOffsetsAndMaxLevel)
{
  Blk b;
  int maxLevel = 10;
  int ss = b.dl.slotShift;
  EXPECT_EQ(b.dl.readdirOffset(0, 0, maxLevel, 5), (1ull << (maxLevel + ss)) + 5 + 2);
  EXPECT_LT(b.dl.readdirOffset(2, 2, maxLevel, 0), b.dl.readdirOffset(1, 2, maxLevel, 0));
  // Splitting a block: the halves own the two halves of its range.
  uint64_t parentLo = b.dl.readdirOffset(1, 1, maxLevel, 0) - (1ull << (maxLevel + ss - 1));
  uint64_t c1 = b.dl.readdirOffset(1, 2, maxLevel, 0), c3 = b.dl.readdirOffset(3, 2, maxLevel, 0);
  EXPECT_GE(c1, parentLo);
  EXPECT_GE(c3, parentLo);
  EXPECT_EQ(b.dl.readdirOffset(1ull << maxLevel, 0, maxLevel, 7), ((2ull << maxLevel) << ss) + 7);
  // Overflow offsets are computed in 64 bits.
  EXPECT_EQ(b.dl.readdirOffset(1ull << 40, 0, 20, 1), (((1ull << 40) + (1ull << 20)) << ss) + 1);

  StripeGroupDesc desc;
  desc.subblockSize = 4096;
  desc.dirAlignmentShift = 4;
  EXPECT_EQ(Direct::calcMaxHashLevel(&desc, 1, int64_t(1) << 30), 20);
  EXPECT_EQ(Direct::calcMaxHashLevel(&desc, 1, 1000), 8);
  // The comparison is in 64 bits: 2^32 + 5 blocks is many, not 5.
  EXPECT_EQ(Direct::calcMaxHashLevel(&desc, 1, (int64_t(1) << 32) + 5), 20);
}

// ------------------------------------------------------------------ space

TEST(DirBlockSpaceTest, GrowingAFirstBlock)
{
  Blk b(4096, 4, 512);
  b.mkdir(512);
  EXPECT_EQ(b.d.blockBytes(), 512);
  EXPECT_EQ(b.d.check(), 0);
  std::vector<std::string> names = {"a", "bb", "ccc", "dddd", "eeeeeeeeeeeeee"};
  for (auto &n : names)
    ASSERT_EQ(b.add(n), E_OK) << n;
  int before = b.d.dhP->nEntries.get();
  b.d.dextend(1024);
  EXPECT_EQ(b.d.check(), 0);
  EXPECT_EQ(b.d.dhP->nEntries.get(), before);
  for (auto &n : names)
    EXPECT_TRUE(b.has(n)) << n;
  EXPECT_TRUE(b.has(".."));
  // The old table's bytes are free space of the first sector now, and the
  // second sector is one free area up to the new table.
  bool secondSector = false;
  for (auto [off, len] : b.freeList())
  {
    EXPECT_EQ(off / 512, (off + len - 1) / 512);
    if (off == 512)
      secondSector = off + len == b.d.hashTabOffset();
  }
  EXPECT_TRUE(secondSector);
  b.d.dextend(4096);
  EXPECT_EQ(b.d.check(), 0);
}

TEST(DirBlockSpaceTest, AllocationForms)
{
  Blk b;
  b.d.init(0, 4096);
  int off, rest;
  // First fit on a larger area: the rest takes its place in the list.
  EXPECT_EQ(b.d.allocEntry(32, &off, &rest, Direct::AllocFirstFit, 0), 32);
  EXPECT_EQ(rest, 448);
  EXPECT_EQ(b.freeList()[0], std::make_pair(64, 448));
  EXPECT_EQ(b.freeList().size(), 8u);
  // An exact fit unlinks the area.
  EXPECT_EQ(b.d.allocEntry(448, &off, &rest, Direct::AllocFirstFit, 0), 64);
  EXPECT_EQ(rest, 0);
  EXPECT_EQ(b.freeList().size(), 7u);
  EXPECT_EQ(b.freeList()[0].first, 512);
  EXPECT_EQ(b.be16(512 + 2), b.dl.offsetToRef(3584));  // first names the tail

  // At a reference in the middle of an area: a lead area at the tail, the
  // entry at the reference, the rest after it.
  int at = 1024 + 160;
  EXPECT_EQ(b.d.allocEntry(32, &off, &rest, Direct::AllocAtRef, b.dl.offsetToRef(at)), at);
  EXPECT_EQ(off, at);
  EXPECT_EQ(rest, 512 - 160 - 32);
  auto fl = b.freeList();
  EXPECT_EQ(fl.back(), std::make_pair(1024, 160));
  // A reference in no free area, and one too close to an area's end.
  EXPECT_EQ(b.d.allocEntry(32, &off, &rest, Direct::AllocAtRef, b.dl.offsetToRef(at)), -1);
  EXPECT_EQ(b.d.allocEntry(64, &off, &rest, Direct::AllocAtRef, b.dl.offsetToRef(1536 + 480)), -1);
  // Probe changes nothing.
  std::vector<char> copy = b.buf;
  EXPECT_GE(b.d.allocEntry(256, &off, &rest, Direct::AllocProbe, 0), 0);
  EXPECT_EQ(copy, b.buf);
}

TEST(DirBlockSpaceTest, FreeingMergesWithinASector)
{
  Blk b;
  b.d.init(0, 4096);
  int o1, o2, o3, r;
  o1 = b.d.allocEntry(32, &o1, &r, Direct::AllocFirstFit, 0);
  o2 = b.d.allocEntry(32, &o2, &r, Direct::AllocFirstFit, 0);
  o3 = b.d.allocEntry(32, &o3, &r, Direct::AllocFirstFit, 0);
  ASSERT_EQ(o1, 32);
  ASSERT_EQ(o2, 64);
  ASSERT_EQ(o3, 96);
  DirEntryRef s;
  int l;
  ASSERT_EQ(b.d.freeEntry(o1, 32, Direct::InsertAtHead, &s, &l), E_OK);
  // Freeing o2 between two free areas: the dry run changes no byte and
  // says what the real free gives.
  std::vector<char> copy = b.buf;
  DirEntryRef s1;
  int l1;
  ASSERT_EQ(b.d.freeEntry(o2, 32, Direct::InsertNone, &s1, &l1), E_OK);
  EXPECT_EQ(copy, b.buf);
  ASSERT_EQ(b.d.freeEntry(o2, 32, Direct::InsertAtHead, &s, &l), E_OK);
  EXPECT_EQ(s, s1);
  EXPECT_EQ(l, l1);
  EXPECT_EQ(b.dl.refToOffset(s), 32);
  EXPECT_EQ(l, 64);
  ASSERT_EQ(b.d.freeEntry(o3, 32, Direct::InsertAtHead, &s, &l), E_OK);
  EXPECT_EQ(b.dl.refToOffset(s), 32);
  EXPECT_EQ(l, 480);
}

TEST(DirBlockSpaceTest, SectorStartDoesNotMergeBackwards)
{
  Blk b;
  b.d.init(0, 4096);
  int off, r;
  // Take the whole second sector, then free its first unit: the free area
  // before the sector boundary stays separate.
  ASSERT_EQ(b.d.allocEntry(512, &off, &r, Direct::AllocFirstFit, 0), 512);
  DirEntryRef s;
  int l;
  ASSERT_EQ(b.d.freeEntry(512, 16, Direct::InsertAtTail, &s, &l), E_OK);
  EXPECT_EQ(b.dl.refToOffset(s), 512);
  EXPECT_EQ(l, 16);
}

TEST(DirBlockSpaceTest, DamagedChainsStopTheSearch)
{
  Blk b;
  b.mkdir();
  ASSERT_EQ(b.add("victim"), E_OK);
  int slot = b.d.hashInternal(foldName("victim"));
  int off = b.dl.refToOffset(b.d.slotRef(slot));
  int stop;
  // Next reference into the hash table.
  StoreBe16(b.buf.data() + off + 6, static_cast<uint16_t>(b.d.dhP->hashTabRef.get() + 1));
  EXPECT_EQ(b.d.search("other", slot, &stop, nullptr), -1);
  EXPECT_EQ(stop, b.d.hashTabOffset() + 16);
  // A chain that loops on itself ends, as damage.
  StoreBe16(b.buf.data() + off + 6, static_cast<uint16_t>(b.dl.offsetToRef(off)));
  EXPECT_EQ(b.d.search("other", slot, &stop, nullptr), -1);
  EXPECT_NE(stop, 0);
}


// ------------------------------------------------------------------ checks

// A 4096-byte block with ".." and a few entries in two sectors.
void fill(Blk &b)
{
  b.mkdir();
  for (const char *n : {"alpha", "beta", "gamma-gamma-gamma", "delta", "epsilon.txt", "zeta"})
    EXPECT_EQ(b.add(n), E_OK);
  EXPECT_EQ(b.d.check(), 0);
}

// The offset of the entry named `name`.
int entryOff(Blk &b, const char *name)
{
  int stop;
  return b.d.search(name, b.d.hashInternal(foldName(name)), &stop, nullptr);
}

std::string dumpText(const Direct &d, int level)
{
  FILE *f = tmpfile();
  FILE *old = dprintfSetDumpFile(f);
  d.dump(0, level);
  fflush(f);
  dprintfSetDumpFile(old);
  std::string out;
  rewind(f);
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr)
    out += buf;
  fclose(f);
  return out;
}

TEST(DirBlockCheckTest, WrongMagicFailsEveryLevel)
{
  Blk b;
  fill(b);
  b.d.dhP->magic.set(0x12345678);
  EXPECT_EQ(b.d.checkHeaderMinimal(), 1);
  EXPECT_EQ(b.d.checkHeader(), 1);
  EXPECT_EQ(b.d.checkMinimal(), 1);
  EXPECT_EQ(b.d.check(), 1);
  EXPECT_EQ(b.d.drebuild(), E_VALIDATE);
  std::string text = dumpText(b.d, 2);
  EXPECT_NE(text.find("\nDir Header:\n"), std::string::npos);
  EXPECT_NE(text.find("  magic 12345678, size 4096, hashTabType 0\n"), std::string::npos);
  std::string tail = "  invalid directory header (check error 1)\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(DirBlockCheckTest, DamageTable)
{
  struct Case
  {
    const char *what;
    int want;
    void (*damage)(Blk &b);
  } cases[] = {
      {"size beyond the block", 2, [](Blk &b) { b.d.dhP->size.set(257); }},
      {"table in the header", 3, [](Blk &b) { b.d.dhP->hashTabRef.set(2); }},
      {"table past the end", 3, [](Blk &b) { b.d.dhP->nHashTabEntries.set(200); }},
      {"too many entries", 5, [](Blk &b) { b.d.dhP->nEntries.set(300); }},
      {"list head in the header", 7, [](Blk &b) { b.d.dhP->freeListHead.set(1); }},
      {"list head at the table", 7, [](Blk &b) { b.d.dhP->freeListHead.set(248); }},
      {"entry count", 22, [](Blk &b) { b.d.dhP->nEntries.set(b.d.dhP->nEntries.get() + 1); }},
      {"entry end tag", 105, [](Blk &b) { b.u8()[entryOff(b, "gamma-gamma-gamma") + 47] = 7; }},
      {"empty name", 107, [](Blk &b) { b.u8()[entryOff(b, "beta") + 8] = 0; }},
      {"free flag on a one-unit entry", 21,
       [](Blk &b) {
         // It reads as a whole free area that no list names.
         b.u8()[entryOff(b, "delta")] |= 0x80;
       }},
      {"free flag on a longer entry", 205,
       [](Blk &b) {
         // Its unit byte is a name byte: the end tag does not match.
         b.u8()[entryOff(b, "gamma-gamma-gamma")] |= 0x80;
       }},
      {"free area end tag", 205,
       [](Blk &b) {
         int off = b.freeList()[0].first;
         b.u8()[off + b.d.freeLen(off) - 1] ^= 1;
       }},
      {"free area too long", 204, [](Blk &b) { b.u8()[512 + 7] = 40; }},
      {"walk runs past the table", 20,
       [](Blk &b) {
         // The last area of the last sector claims the table's bytes.
         auto fl = b.freeList();
         int off = 3584;
         b.u8()[off + 7] = 31;
         b.u8()[off + 511] = 31;
         (void)fl;
       }},
      {"area missing from the list", 21,
       [](Blk &b) {
         auto fl = b.freeList();
         int a = b.dl.offsetToRef(fl[0].first), c = b.dl.offsetToRef(fl[2].first);
         StoreBe16(b.buf.data() + fl[0].first + 4, static_cast<uint16_t>(c));
         StoreBe16(b.buf.data() + fl[2].first + 2, static_cast<uint16_t>(a));
       }},
      {"list loops", 21,
       [](Blk &b) {
         auto fl = b.freeList();
         StoreBe16(b.buf.data() + fl.back().first + 4, b.d.dhP->freeListHead.get());
       }},
      {"bad tail link", 11,
       [](Blk &b) {
         auto fl = b.freeList();
         StoreBe16(b.buf.data() + fl[0].first + 2, static_cast<uint16_t>(b.dl.offsetToRef(fl[1].first)));
       }},
      {"bad prev link", 10,
       [](Blk &b) {
         auto fl = b.freeList();
         StoreBe16(b.buf.data() + fl[2].first + 2, static_cast<uint16_t>(b.dl.offsetToRef(fl[3].first)));
       }},
      {"next outside the block", 1240,
       [](Blk &b) { StoreBe16(b.buf.data() + b.freeList()[0].first + 4, 300); }},
      {"listed area is an entry", 1203,
       [](Blk &b) {
         auto fl = b.freeList();
         int e = entryOff(b, "alpha");
         StoreBe16(b.buf.data() + fl[0].first + 4, static_cast<uint16_t>(b.dl.offsetToRef(e)));
       }},
      {"entry in another chain", 31,
       [](Blk &b) {
         int slot = b.d.hashInternal(foldName("zeta"));
         int ref = b.d.slotRef(slot);
         int other = (slot + 1) % b.d.dhP->nHashTabEntries.get();
         int off = b.dl.refToOffset(ref);
         StoreBe16(b.buf.data() + off + 6, static_cast<uint16_t>(b.d.slotRef(other)));
         b.d.setSlot(other, ref);
         b.d.setSlot(slot, 0);
       }},
      {"chain loops", 32,
       [](Blk &b) {
         int off = entryOff(b, "epsilon.txt");
         StoreBe16(b.buf.data() + off + 6, static_cast<uint16_t>(b.dl.offsetToRef(off)));
       }},
  };
  for (const Case &c : cases)
  {
    Blk b;
    fill(b);
    c.damage(b);
    EXPECT_EQ(b.d.check(), c.want) << c.what;
    // Walks over a damaged block end: a lookup of a missing name, a
    // reserve, a scan.
    int stop;
    (void)b.d.search("missing", b.d.hashInternal(foldName("missing")), &stop, nullptr);
    DirEntryRef ref;
    int elen, rest;
    int64_t ov;
    (void)b.d.dreserve("missing", foldName("missing"), &ref, &elen, &rest, &ov);
  }
}

TEST_F(DirBlockLogTest, MappingShorterThanTheHeader)
{
  Blk b;
  fill(b);
  std::vector<char> head(b.buf.begin(), b.buf.begin() + 16);
  Direct d;
  FileUID dir;
  dir.inodeNum = 77;
  ASSERT_EQ(d.dinitContig(&b.dl, nullptr, dir, 0, head.data(), 16, 0, 0), E_OK);
  EXPECT_EQ(d.checkHeaderMinimal(), 40);
  EXPECT_EQ(d.check(), 40);
  EXPECT_EQ(d.drebuild(), E_VALIDATE);
  EXPECT_EQ(d.dinitContig(&b.dl, nullptr, dir, 0, head.data(), 16, 1, 0), E_VALIDATE);
  EXPECT_EQ(dirLogEntries(), 1);
}

// Nothing to map, whether the buffer is empty or the directory's inode
// gives a block size of 0: refused with one log entry whether or not the
// header is to be checked.
TEST_F(DirBlockLogTest, NothingMappedIsRefused)
{
  Blk b;
  DirLayout none;
  none.init(&b.desc, 0);
  ASSERT_EQ(none.dirBlockSize, 0);
  FileUID dir;
  dir.inodeNum = 77;
  struct Case
  {
    const char *what;
    const DirLayout *dlP;
    char *data;
    int len;
    int check;
  } cases[] = {
      {"empty buffer", &b.dl, b.buf.data(), 0, 0},
      {"empty buffer, checked", &b.dl, b.buf.data(), 0, 1},
      {"no buffer", &b.dl, nullptr, 4096, 0},
      {"block size 0", &none, b.buf.data(), 4096, 0},
      {"block size 0, checked", &none, b.buf.data(), 4096, 1},
  };
  int entries = 0;
  for (const Case &c : cases)
  {
    Direct d;
    EXPECT_EQ(d.dinitContig(c.dlP, nullptr, dir, 0, c.data, c.len, c.check, 0), E_VALIDATE) << c.what;
    EXPECT_EQ(d.mappedLen, 0) << c.what;
    EXPECT_EQ(dirLogEntries(), ++entries) << c.what;
  }
}

TEST(DirBlockCheckTest, RebuildRestoresZeroedLists)
{
  Blk b;
  fill(b);
  ASSERT_EQ(b.del("beta"), E_OK);
  ASSERT_EQ(b.del("delta"), E_OK);
  std::vector<char> good = b.buf;
  // Zero the list head, every area's links, the table and the count.
  for (auto [off, len] : b.freeList())
  {
    StoreBe16(b.buf.data() + off + 2, 0);
    StoreBe16(b.buf.data() + off + 4, 0);
  }
  b.d.dhP->freeListHead.set(0);
  b.d.dhP->nEntries.set(0);
  memset(b.buf.data() + b.d.hashTabOffset(), 0, 128);
  EXPECT_NE(b.d.check(), 0);
  ASSERT_EQ(b.d.drebuild(), E_OK);
  EXPECT_EQ(b.d.check(), 0);
  auto fl = b.freeList();
  for (size_t i = 1; i < fl.size(); i++)
    EXPECT_LT(fl[i - 1].first, fl[i].first);
  for (const char *n : {"..", "alpha", "gamma-gamma-gamma", "epsilon.txt", "zeta"})
    EXPECT_TRUE(b.has(n)) << n;
  EXPECT_FALSE(b.has("beta"));

  // A damaged area is refused with 46.
  b.u8()[entryOff(b, "alpha") + 15] = 9;
  EXPECT_EQ(b.d.drebuild(), E_DIR_DAMAGED_AREA);
}

TEST_F(DirBlockLogTest, BadHeaderIsRefusedWithOneLogEntry)
{
  Blk b;
  fill(b);
  b.d.dhP->hashTabRef.set(1);
  Direct v;
  FileUID dir;
  dir.inodeNum = 77;
  EXPECT_EQ(v.dinitContig(&b.dl, nullptr, dir, 5, b.buf.data(), 4096, 1, 0), E_VALIDATE);
  EXPECT_EQ(dirLogEntries(), 1);
  // A damaged chain found by a lookup is reported too.
  Blk c;
  fill(c);
  int off = entryOff(c, "zeta");
  StoreBe16(c.buf.data() + off + 6, static_cast<uint16_t>(c.d.dhP->hashTabRef.get() + 2));
  FileUID u;
  uint32_t mode;
  int64_t ov;
  // A name in zeta's chain that is not there walks into the table.
  std::string other;
  for (int i = 0; other.empty(); i++)
  {
    std::string n = "n" + std::to_string(i);
    if (c.d.hashInternal(foldName(n.c_str())) == c.d.hashInternal(foldName("zeta")))
      other = n;
  }
  EXPECT_EQ(c.d.dsearch(other.c_str(), foldName(other.c_str()), &u, &mode, &ov, nullptr, 0), E_VALIDATE);
  EXPECT_EQ(dirLogEntries(), 2);
}

// A block on a file disk whose free list `dd` made loop: the check
// answers its damage code within the block's units; the report writes one
// error-log entry.
TEST_F(DirBlockLogTest, LoopingFreeListOnAFileDisk)
{
  Blk b;
  fill(b);
  char path[] = "/tmp/dirblock-disk-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const off_t blockAt = 3 * 4096;
  ASSERT_EQ(pwrite(fd, b.buf.data(), 4096, blockAt), 4096);
  close(fd);
  // The tail's nextFree (2 bytes at its offset + 4) names the head.
  auto fl = b.freeList();
  int tailNext = fl.back().first + 4;
  uint16_t head = b.d.dhP->freeListHead.get();
  char patch[64];
  snprintf(patch, sizeof patch, "\\%03o\\%03o", head >> 8, head & 0xFF);
  std::string cmd = std::string("printf '") + patch + "' | dd of=" + path + " bs=1 seek=" +
                    std::to_string(blockAt + tailNext) + " conv=notrunc status=none";
  ASSERT_EQ(system(cmd.c_str()), 0);

  std::vector<char> disk(4096);
  fd = open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, disk.data(), 4096, blockAt), 4096);
  close(fd);
  unlink(path);
  Direct d;
  FileUID dir;
  dir.inodeNum = 77;
  ASSERT_EQ(d.dinitContig(&b.dl, nullptr, dir, 3, disk.data(), 4096, 1, 0), E_OK);
  int rc = d.check();
  EXPECT_EQ(rc, 21);
  EXPECT_EQ(invalidDirBlock(nullptr, dir, 3, d.dhP, 0, rc), E_VALIDATE);
  EXPECT_EQ(dirLogEntries(), 1);
  // Walking the list to allocate at a place no area holds ends, not a
  // hang.
  int off, rest;
  EXPECT_EQ(d.allocEntry(32, &off, &rest, Direct::AllocAtRef, b.dl.offsetToRef(entryOff(b, "alpha"))), -1);
}

// ------------------------------------------------------------------ entries

TEST(DirBlockEntryTest, ReserveAndInsertLandWhereReported)
{
  Blk b;
  b.mkdir();
  std::string name = "reserved-name";
  uint32_t fold = foldName(name.c_str());
  DirEntryRef ref;
  int elen, rest;
  int64_t ov;
  ASSERT_EQ(b.d.dreserve(name.c_str(), fold, &ref, &elen, &rest, &ov), E_OK);
  EXPECT_EQ(elen, 32);
  FileUID u;
  u.inodeNum = 5;
  u.gen = Be32(0x00070009);
  ASSERT_EQ(b.d.dinsert(name.c_str(), fold, u, 0x81A4, 0, ref, rest), E_OK);
  int off = b.dl.refToOffset(ref);
  EXPECT_EQ(LoadBe32(b.buf.data() + off), 0x20000005u);
  EXPECT_EQ(b.be16(off + 4), 9);
  EXPECT_STREQ(b.buf.data() + off + 8, name.c_str());
  EXPECT_EQ(b.u8()[off + elen - 1], elen / 16 - 1);
  EXPECT_EQ(b.d.freeLen(off + elen), rest);
  EXPECT_EQ(b.d.check(), 0);
  EXPECT_EQ(b.add(name), E_EXIST);

  // The 32-bit form keeps 28 bits: larger inode numbers are refused.
  u.inodeNum = 1 << 28;
  ASSERT_EQ(b.d.dreserve("big", foldName("big"), &ref, &elen, &rest, &ov), E_OK);
  EXPECT_EQ(b.d.dinsert("big", foldName("big"), u, 0x8000, 0, ref, rest), E_INVAL);
  EXPECT_EQ(b.d.check(), 0);
  // Names of 0 or more than 255 bytes are refused.
  EXPECT_EQ(b.d.dreserve("", 0, &ref, &elen, &rest, &ov), E_INVAL);
  std::string tooLong(256, 'n');
  EXPECT_EQ(b.d.dreserve(tooLong.c_str(), foldName(tooLong.c_str()), &ref, &elen, &rest, &ov), E_INVAL);
}

TEST(DirBlockEntryTest, FullBlockAndOverflow)
{
  Blk b;
  b.mkdir();
  int i = 0;
  Errno err;
  while ((err = b.add("f" + std::to_string(i) + std::string(40, 'x'))) == E_OK)
    i++;
  EXPECT_EQ(err, E_FBIG);
  EXPECT_EQ(b.d.check(), 0);
  DirEntryRef ref;
  int elen, rest;
  int64_t ov = 0;
  std::string big = "f0" + std::string(40, 'x');
  EXPECT_EQ(b.d.dreserve(big.c_str(), foldName(big.c_str()), &ref, &elen, &rest, &ov), E_EXIST);
  std::string fresh = std::string(200, 'y');
  EXPECT_EQ(b.d.dreserve(fresh.c_str(), foldName(fresh.c_str()), &ref, &elen, &rest, &ov), E_FBIG);
  EXPECT_EQ(ov, -1);
  b.d.doverflow(4711);
  EXPECT_EQ(b.d.dreserve(fresh.c_str(), foldName(fresh.c_str()), &ref, &elen, &rest, &ov), E_FBIG);
  EXPECT_EQ(ov, 4711);
  EXPECT_EQ(b.d.dempty(Direct::DemptyWithOverflow, 3), 0);
}

TEST(DirBlockEntryTest, DeleteBetweenTwoFreeAreasMerges)
{
  Blk b;
  b.mkdir();
  ASSERT_EQ(b.add("one-one-one"), E_OK);
  ASSERT_EQ(b.add("two-two-two"), E_OK);
  ASSERT_EQ(b.add("three-three"), E_OK);
  ASSERT_EQ(b.del("one-one-one"), E_OK);
  ASSERT_EQ(b.del("three-three"), E_OK);
  int mid = entryOff(b, "two-two-two");
  int first = mid - 32;
  DirEntryRef start;
  int elen, merged;
  std::vector<char> copy = b.buf;
  ASSERT_EQ(b.d.dquery("two-two-two", foldName("two-two-two"), nullptr, &start, &elen, &merged, nullptr), E_OK);
  EXPECT_EQ(copy, b.buf);
  EXPECT_EQ(b.dl.refToOffset(start), first);
  EXPECT_EQ(merged, 512 - first);
  ASSERT_EQ(b.d.ddelete("two-two-two", foldName("two-two-two"), start, merged), E_OK);
  EXPECT_EQ(b.d.freeLen(first), merged);
  EXPECT_EQ(b.d.check(), 0);
  EXPECT_EQ(b.d.ddelete("two-two-two", foldName("two-two-two"), start, merged), E_NOENT);
}

TEST(DirBlockEntryTest, UpdateInPlaceAndMoved)
{
  Blk b;
  b.mkdir();
  ASSERT_EQ(b.add("before"), E_OK);
  ASSERT_EQ(b.add("target", 10, 0x8000), E_OK);
  FileUID u;
  u.inodeNum = 11;
  u.gen = Be32(0x0000BEEF);
  int off = entryOff(b, "target");
  // Reference 0 and the entry's own reference change it in place.
  ASSERT_EQ(b.d.dupdate("target", foldName("target"), u, 0, 0, 0, 0), E_OK);
  EXPECT_EQ(entryOff(b, "target"), off);
  EXPECT_EQ(DirInodeNum::getMode(b.buf.data() + off), 0x8000u);  // mode 0 keeps the type
  u.inodeNum = 12;
  ASSERT_EQ(b.d.dupdate("target", foldName("target"), u, 0x4000, 1, b.dl.offsetToRef(off), 0), E_OK);
  EXPECT_EQ(LoadBe32(b.buf.data() + off), 0x50000000u | 12);
  // Moving: to the start of the area its removal frees.
  ASSERT_EQ(b.del("before"), E_OK);
  DirEntryRef start;
  int elen, merged;
  ASSERT_EQ(b.d.dquery("target", foldName("target"), nullptr, &start, &elen, &merged, nullptr), E_OK);
  ASSERT_NE(b.dl.refToOffset(start), off);
  ASSERT_EQ(b.d.dupdate("target", foldName("target"), u, 0, 0, start, merged), E_OK);
  EXPECT_EQ(entryOff(b, "target"), b.dl.refToOffset(start));
  EXPECT_EQ(b.d.check(), 0);
}

TEST(DirBlockEntryTest, OldFormatsStoreNoTypeCodes)
{
  Blk b(4096, 4, 512, false, 6);
  b.mkdir();
  ASSERT_EQ(b.add("file", 9, 0x8000), E_OK);
  EXPECT_EQ(LoadBe32(b.buf.data() + entryOff(b, "file")), 9u);
  EXPECT_EQ(LoadBe32(b.buf.data() + entryOff(b, "..")), 3u);
  // A replayed insert with a type on such a file system is bad input.
  FileUID u;
  u.inodeNum = 9;
  EXPECT_EQ(b.d.dinsert(static_cast<DirEntryRef>(b.dl.offsetToRef(1024)), 0, 0, "x", u, 0x8000, 0), E_INVAL);
}

TEST_F(DirBlockLogTest, DotDotChecksAndEmptiness)
{
  Blk b;
  b.mkdir();
  FileUID parent;
  parent.inodeNum = 3;
  parent.gen = Be32(0xABCD1234);
  DirEntryRef ref;
  int len;
  ASSERT_EQ(b.d.checkDotDot(parent, &ref, &len), E_OK);
  EXPECT_EQ(b.dl.refToOffset(ref), 32);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(b.d.dempty(Direct::DemptyIgnoreOverflow, 3), 1);
  EXPECT_EQ(b.d.dempty(Direct::DemptyIgnoreOverflow, -1), 1);
  EXPECT_EQ(dirLogEntries(), 0);
  EXPECT_EQ(b.d.dempty(Direct::DemptyIgnoreOverflow, 4), 0);
  EXPECT_EQ(dirLogEntries(), 1);
  FileUID other = parent;
  other.gen = Be32(0xABCD0001);
  EXPECT_EQ(b.d.checkDotDot(other, &ref, &len), E_VALIDATE);
  other.inodeNum = 8;
  EXPECT_EQ(b.d.checkDotDot(other, &ref, &len), E_VALIDATE);
  EXPECT_EQ(dirLogEntries(), 3);
  ASSERT_EQ(b.add("x"), E_OK);
  EXPECT_EQ(b.d.dempty(Direct::DemptyIgnoreOverflow, 3), 0);
  ASSERT_EQ(b.del(".."), E_OK);
  EXPECT_EQ(b.d.dempty(Direct::DemptyIgnoreOverflow, 3), 0);
  EXPECT_EQ(b.d.checkDotDot(parent, &ref, &len), E_VALIDATE);
  EXPECT_EQ(dirLogEntries(), 4);
}

TEST(DirBlockEntryTest, ScansAndSnapshotsOfTheRoot)
{
  Blk b;
  b.d.dmkdir(4096, FileUID());  // no "..": an empty block
  int cursor = 0;
  EXPECT_EQ(b.d.getEntry(&cursor, nullptr, nullptr, nullptr), E_NOENT);
  EXPECT_EQ(b.d.isEmpty(), 1);

  Blk r;
  r.mkdir();
  r.d.dirInodeNum = 3;
  r.d.snapId = 4;
  std::string longName(255, 'L');
  ASSERT_EQ(r.add(longName), E_OK);
  FileUID u;
  uint32_t mode;
  int64_t ov;
  ASSERT_EQ(r.d.dsearch("..", foldName(".."), &u, &mode, &ov, nullptr, 0), E_OK);
  EXPECT_EQ(u.snapId, 0);
  EXPECT_EQ(u.inodeNum, 3);
  EXPECT_EQ(mode, 0x4000u);
  EXPECT_EQ(ov, -1);
  ASSERT_EQ(r.d.dsearch(longName.c_str(), foldName(longName.c_str()), &u, &mode, &ov, nullptr, 0), E_OK);
  EXPECT_EQ(u.snapId, 4);
  std::set<std::string> seen;
  char name[256];
  cursor = 0;
  while (r.d.getEntry(&cursor, &u, name, nullptr) == E_OK)
  {
    seen.insert(name);
    if (std::string(name) == "..")
    {
      EXPECT_EQ(u.snapId, 0);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"..", longName}));
  FileUID all[8];
  int n;
  EXPECT_EQ(r.d.getAllEntries(all, 8, &n), E_OK);
  EXPECT_EQ(n, 2);
  r.d.dhP->nEntries.set(1);
  EXPECT_EQ(r.d.getAllEntries(all, 8, &n), E_VALIDATE);
  r.d.dhP->nEntries.set(2);
  EXPECT_EQ(r.d.dsearch("nope", foldName("nope"), &u, &mode, &ov, nullptr, 0), E_NOENT);
}

// With filesets, an entry that leads into another fileset (a junction,
// or ".." of a fileset's root) names its file without the directory's
// fileset: the file's inode says which it is.
TEST(DirBlockEntryTest, AJunctionLeadsIntoAFilesetTheInodeNames)
{
  Blk r;
  r.mkdir();
  r.d.fmtVersion = 903;
  r.d.filesetId = 4;
  const char *names[] = {"junction", "dir", "file"};
  for (const char *n : names)
  {
    const uint32_t fold = foldName(n);
    DirEntryRef ref;
    int elen, rest;
    int64_t ov;
    ASSERT_EQ(r.d.dreserve(n, fold, &ref, &elen, &rest, &ov), E_OK);
    FileUID u;
    u.inodeNum = 100;
    u.gen = Be32(0x00010203);
    const bool junction = strcmp(n, "junction") == 0;
    ASSERT_EQ(r.d.dinsert(n, fold, u, strcmp(n, "file") == 0 ? 0x8000 : 0x4000, junction, ref, rest), E_OK);
  }
  struct Case
  {
    const char *name;
    int32_t fileset;
  } cases[] = {{"junction", -1}, {"dir", 4}, {"file", 4}, {"..", 4}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileUID u;
    uint32_t mode;
    int64_t ov;
    ASSERT_EQ(r.d.dsearch(c.name, foldName(c.name), &u, &mode, &ov, nullptr, 1), E_OK);
    EXPECT_EQ(u.filesetId, c.fileset);
    DirEntryRef start;
    int elen, merged;
    ASSERT_EQ(r.d.dquery(c.name, foldName(c.name), &u, &start, &elen, &merged, nullptr), E_OK);
    EXPECT_EQ(u.filesetId, c.fileset);
  }
  // In a fileset's root, ".." leads into the fileset of the junction.
  r.d.filesetRoot = 1;
  FileUID u;
  uint32_t mode;
  int64_t ov;
  ASSERT_EQ(r.d.dsearch("..", foldName(".."), &u, &mode, &ov, nullptr, 1), E_OK);
  EXPECT_EQ(u.filesetId, -1);
}

// With the fileset lookups the daemon installs, an entry leading into
// another fileset names that fileset: a junction the one rooted at its
// inode, ".." of a fileset's root the parent (0 when it is the root
// directory), an unlinked fileset's ".." is stale unless the caller
// accepts that, and the offline check is answered without failing.
namespace fakefs {
struct State
{
  int parent = 7;
  Errno parentErr = E_OK;
  int rooted = 9;
  Errno rootedErr = E_OK;
  bool fsck = false, open = true;
  int parentCalls = 0, rootedCalls = 0;
  int askedFileset = -2;
  int64_t askedInode = -2;
  int flagsSeen = -1;
} st;
Errno parentOf(void *, StripeGroup *, int filesetId, int, int *outP, int flags)
{
  st.parentCalls++;
  st.askedFileset = filesetId;
  st.flagsSeen = flags;
  *outP = st.parentErr == E_OK ? st.parent : -1;
  return st.parentErr;
}
Errno rootedAt(void *, StripeGroup *, int64_t inodeNum, int, int *outP, int flags)
{
  st.rootedCalls++;
  st.askedInode = inodeNum;
  st.flagsSeen = flags;
  *outP = st.rootedErr == E_OK ? st.rooted : -1;
  return st.rootedErr;
}
bool fsck(const StripeGroup *)
{
  return st.fsck;
}
bool open(StripeGroup *)
{
  return st.open;
}
const DirFilesetLookups lookups = {parentOf, rootedAt, fsck, open};
}  // namespace fakefs

TEST(DirBlockEntryTest, TheFilesetLookupsNameTheFilesetAJunctionOrARootsDotDotLeadsInto)
{
  struct Install
  {
    Install() { dirFilesetLookupsP = &fakefs::lookups; }
    ~Install() { dirFilesetLookupsP = nullptr; }
  } install;
  // Never touched by the fake lookups.
  alignas(8) static char sgSpace[8];
  auto *sg = reinterpret_cast<StripeGroup *>(sgSpace);
  auto makeDir = [&](Blk &b, int32_t parentInode) {
    FileUID p;
    p.inodeNum = parentInode;
    p.gen = Be32(0x1234);
    b.d.dmkdir(static_cast<int>(b.buf.size()), p);
    b.d.fmtVersion = 903;
    b.d.filesetId = 4;
    b.d.sgP = sg;
    const uint32_t fold = foldName("j");
    DirEntryRef ref;
    int elen, rest;
    int64_t ov;
    ASSERT_EQ(b.d.dreserve("j", fold, &ref, &elen, &rest, &ov), E_OK);
    FileUID u;
    u.inodeNum = 120;
    ASSERT_EQ(b.d.dinsert("j", fold, u, 0x4000, 1, ref, rest), E_OK);
  };
  Blk r, top;
  makeDir(r, 50);
  makeDir(top, 3);
  struct Case
  {
    const char *what;
    Blk *b;
    const char *name;
    int filesetRoot, flags;
    bool fsck, open;
    Errno parentErr, rootedErr;
    Errno want;
    int32_t fileset, inode;
    int parentCalls, rootedCalls;
  } cases[] = {
    {"junction", &r, "j", 0, 1, false, true, E_OK, E_OK, E_OK, 9, 120, 0, 1},
    {"junction, flags bit 1 handed on", &r, "j", 0, 3, false, true, E_OK, E_OK, E_OK, 9, 120, 0, 1},
    {"junction whose inode roots no fileset", &r, "j", 0, 1, false, true, E_OK, E_NOENT, E_VALIDATE, -1, 120, 0, 1},
    {"junction whose fileset cannot be read", &r, "j", 0, 1, false, true, E_OK, E_STALE, E_STALE, -1, 120, 0, 1},
    {"junction under the offline check", &r, "j", 0, 1, true, true, E_OK, E_VALIDATE, E_OK, -1, 120, 0, 1},
    {"root's ..", &r, "..", 1, 1, false, true, E_OK, E_OK, E_OK, 7, 50, 1, 0},
    {"root's .. of the root directory", &top, "..", 1, 0, false, true, E_OK, E_OK, E_OK, 0, 3, 0, 0},
    {".. of a directory that is no root", &r, "..", 0, 0, false, true, E_OK, E_OK, E_OK, 4, 50, 0, 0},
    {"root's .., a damaged record", &r, "..", 1, 1, false, true, E_VALIDATE, E_OK, E_VALIDATE, -1, 50, 1, 0},
    {"root's .., its fileset not found", &r, "..", 1, 0, false, true, E_NOENT, E_OK, E_NOENT, -1, 50, 1, 0},
    {"offline check, metadata not open", &r, "..", 1, 0, true, false, E_OK, E_OK, E_OK, -1, 50, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    fakefs::st = fakefs::State{};
    fakefs::st.fsck = c.fsck;
    fakefs::st.open = c.open;
    fakefs::st.parentErr = c.parentErr;
    fakefs::st.rootedErr = c.rootedErr;
    c.b->d.filesetRoot = c.filesetRoot;
    FileUID u;
    uint32_t mode;
    int64_t ov;
    EXPECT_EQ(c.b->d.dsearch(c.name, foldName(c.name), &u, &mode, &ov, nullptr, c.flags), c.want);
    if (c.want == E_OK)
    {
      EXPECT_EQ(u.filesetId, c.fileset);
      EXPECT_EQ(u.inodeNum, c.inode);
    }
    EXPECT_EQ(fakefs::st.parentCalls, c.parentCalls);
    EXPECT_EQ(fakefs::st.rootedCalls, c.rootedCalls);
    if (c.parentCalls > 0)
    {
      EXPECT_EQ(fakefs::st.askedFileset, 4);
    }
    if (c.rootedCalls > 0)
    {
      EXPECT_EQ(fakefs::st.askedInode, 120);
      EXPECT_EQ(fakefs::st.flagsSeen, c.flags & 2);
    }
  }
  // A fileset that is not linked: its root's ".." names no inode (52),
  // unless the caller takes that (flags bit 0); the offline check is
  // never refused.
  fakefs::st = fakefs::State{};
  fakefs::st.parent = -1;
  r.d.filesetRoot = 1;
  FileUID u;
  uint32_t mode;
  int64_t ov;
  EXPECT_EQ(r.d.dsearch("..", foldName(".."), &u, &mode, &ov, nullptr, 0), E_STALE);
  EXPECT_EQ(u.inodeNum, -1);
  EXPECT_EQ(r.d.dsearch("..", foldName(".."), &u, &mode, &ov, nullptr, 1), E_OK);
  EXPECT_EQ(u.inodeNum, 50);
  EXPECT_EQ(u.filesetId, -1);
  fakefs::st.fsck = true;
  EXPECT_EQ(r.d.dsearch("..", foldName(".."), &u, &mode, &ov, nullptr, 0), E_OK);
  EXPECT_EQ(u.filesetId, -1);
  // The prepare of a delete asks for a junction's fileset without flags,
  // and its error is the prepare's.
  fakefs::st = fakefs::State{};
  DirEntryRef start;
  int elen, merged;
  ASSERT_EQ(r.d.dquery("j", foldName("j"), &u, &start, &elen, &merged, nullptr), E_OK);
  EXPECT_EQ(u.filesetId, 9);
  EXPECT_EQ(fakefs::st.flagsSeen, 0);
  fakefs::st.rootedErr = E_VALIDATE;
  EXPECT_EQ(r.d.dquery("j", foldName("j"), &u, &start, &elen, &merged, nullptr), E_VALIDATE);
  // Without a wanted file id nothing is looked up.
  fakefs::st = fakefs::State{};
  ASSERT_EQ(r.d.dquery("j", foldName("j"), nullptr, &start, &elen, &merged, nullptr), E_OK);
  EXPECT_EQ(fakefs::st.rootedCalls, 0);
}

TEST(DirBlockEntryTest, EmptyingLeavesOnlyDotDot)
{
  Blk b;
  fill(b);
  ASSERT_EQ(b.d.dbempty(nullptr, nullptr, nullptr, nullptr), E_OK);
  EXPECT_EQ(b.d.check(), 0);
  EXPECT_EQ(b.d.dhP->nEntries.get(), 1);
  EXPECT_TRUE(b.has(".."));
  EXPECT_EQ(b.d.dempty(Direct::DemptyIgnoreOverflow, 3), 1);
}

TEST(DirBlockEntryTest, ReplayFormsWriteAtTheLoggedPlace)
{
  Blk b;
  b.mkdir();
  FileUID u;
  u.inodeNum = 42;
  u.gen = Be32(0x00000102);
  DirEntryRef at = static_cast<DirEntryRef>(b.dl.offsetToRef(1024));
  // Rest 0: only the entry.
  ASSERT_EQ(b.d.dinsert(at, 0, 3, "replayed", u, 0x8000, 0), E_OK);
  EXPECT_EQ(b.be16(1024 + 6), 3 << 11);
  EXPECT_EQ(b.u8()[1024 + 31], 1);
  // A rest below 8 bytes writes the entry and refuses the rest.
  EXPECT_EQ(b.d.dinsert(at, 4, 3, "replayed", u, 0x8000, 0), E_INVAL);
  // Out of place: in the header, past the table, across a sector.
  EXPECT_EQ(b.d.dinsert(1, 0, 0, "x", u, 0x8000, 0), E_INVAL);
  EXPECT_EQ(b.d.dinsert(b.d.dhP->hashTabRef.get(), 0, 0, "x", u, 0x8000, 0), E_INVAL);
  EXPECT_EQ(b.d.dinsert(static_cast<DirEntryRef>(b.dl.offsetToRef(1024 - 16)), 0, 0, "a-name-of-24-bytes-long", u,
                        0x8000, 0),
            E_INVAL);
  EXPECT_EQ(b.d.dinsert(at, 512, 0, "replayed", u, 0x8000, 0), E_INVAL);
  EXPECT_EQ(b.d.dinsert(at, 0, 0, std::string(256, 'z').c_str(), u, 0x8000, 0), E_INVAL);
  // With a rest: a free area right after the entry.
  ASSERT_EQ(b.d.dinsert(at, 480, 0, "replayed", u, 0x8000, 0), E_OK);
  EXPECT_EQ(b.be16(1024 + 32), DirFreeFlag);
  EXPECT_EQ(b.d.freeLen(1024 + 32), 480);
  ASSERT_EQ(b.d.ddelete(at, 32), E_OK);
  EXPECT_EQ(b.d.freeLen(1024), 32);
  EXPECT_EQ(b.d.ddelete(at, 4), E_INVAL);
  EXPECT_EQ(b.d.ddelete(at, 1024), E_INVAL);
  ASSERT_EQ(b.d.drebuild(), E_OK);
  EXPECT_EQ(b.d.check(), 0);
}

// ------------------------------------------------------------------ property

TEST(DirBlockPropertyTest, RandomStepsKeepEveryBlockSound)
{
  struct Geometry
  {
    int blockSize, shift, sector, wide;
    int64_t steps;
  } geometries[] = {
      {4096, 4, 512, 0, 100000},
      {8192, 4, 4096, 1, 30000},
      {32768, 5, 512, 0, 30000},
  };
  for (const Geometry &g : geometries)
  {
    DirPropertyResult r;
    dirPropertyRun(0x5EED0057, g.steps, g.blockSize, g.shift, g.sector, g.wide, &r);
    EXPECT_EQ(r.failStep, -1) << g.blockSize << ": code " << r.failCode << " check " << r.checkRc;
    EXPECT_EQ(r.steps, g.steps);
    EXPECT_GT(r.splits, 10) << g.blockSize;
    EXPECT_GT(r.deletes, 1000) << g.blockSize;
    EXPECT_GT(r.updates, 1000) << g.blockSize;
  }
}

}  // namespace
