// The inode image and its cached header: golden byte images of the export,
// the import as its inverse with every carried bit, generations, and the
// empty indirect block.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/CachedInodeHeader.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/inodcksm.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/tests/assertText.h"

namespace {

std::unique_ptr<StripeGroupDesc> makeDesc(int daSize)
{
  auto d = std::make_unique<StripeGroupDesc>();
  d->inodeSize = 512;
  d->diskAddrSize = daSize;
  d->indirectBlockSize = 16384;
  return d;
}

// The header has no padding (its offsets are checked where it is
// defined), so two headers are equal when their bytes are.
bool sameHeader(const CachedInodeHeader &a, const CachedInodeHeader &b)
{
  return memcmp(static_cast<const void *>(&a), static_cast<const void *>(&b), sizeof a) == 0;
}

// The header of the golden image.
CachedInodeHeader goldenHeader()
{
  CachedInodeHeader h;
  h.objectVersion = 0x0102030405060708ull;
  IB_status.set(h.statusLevel, INODE_USERFILE);
  IB_indirectionLevel.set(h.statusLevel, 2);
  IB_fblockSize.set(h.flagBits, 5);
  IB_exposed.set(h.flagBits, 1);
  IB_metaUpdateMiss.set(h.flagBits, 1);
  h.checksum = NoChecksumWord;
  h.fileSize = 10000;
  h.generation = GenNum(0x00012345);
  h.mode = 0100644;
  h.extendedAcl = 5;
  h.var.inlineAddrs[0] = DiskAddr96(3, 0x1000);
  h.var.inlineAddrs[1] = DiskAddr96(4, 0x2000);
  return h;
}

std::vector<uint8_t> exportImage(const CachedInodeHeader &h, const StripeGroupDesc *d)
{
  std::vector<uint8_t> img(512, 0xEE);
  h.copyToInode(reinterpret_cast<Inode *>(img.data()), d);
  return img;
}

void put(std::vector<uint8_t> &v, size_t off, std::initializer_list<uint8_t> bytes)
{
  for (uint8_t b : bytes)
    v[off++] = b;
}

TEST(InodeImage, GoldenImageWithWideAddresses)
{
  auto d = makeDesc(12);
  EXPECT_EQ(d->getDiskAddrsPerInode(), 32);
  std::vector<uint8_t> img = exportImage(goldenHeader(), d.get());

  // Header bytes 0..127 zero but for the fields set; the image beyond the
  // two slots the export owns keeps whatever the writer had there.
  std::vector<uint8_t> want(512, 0xEE);
  memset(want.data(), 0, 152);
  put(want, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  put(want, 8, {0x11, 0x00, 0xB1, 0x00});
  put(want, 12, {0x00, 0x00, 0x00, 0x42});
  put(want, 16, {0, 0, 0, 0, 0, 0, 0x27, 0x10});
  put(want, 64, {0x00, 0x01, 0x23, 0x45});
  put(want, 68, {0x00, 0x00, 0x81, 0xA4});
  put(want, 96, {0x00, 0x00, 0x00, 0x05});
  put(want, 128, {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0x10, 0x00});
  put(want, 140, {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0x20, 0x00});
  EXPECT_EQ(img, want);

  CachedInodeHeader back;
  ASSERT_EQ(back.copyToInodeHeader(reinterpret_cast<const Inode *>(img.data()), d.get()), E_OK);
  EXPECT_TRUE(sameHeader(back, goldenHeader()));
  EXPECT_EQ(back.getStatus(), INODE_USERFILE);
  EXPECT_EQ(back.getIndirectionLevel(), 2);
}

TEST(InodeImage, GoldenImageWithNarrowAddresses)
{
  auto d = makeDesc(6);
  EXPECT_EQ(d->getDiskAddrsPerInode(), 68);
  EXPECT_EQ(Inode::getHeaderLen(d.get()), 104);
  CachedInodeHeader h = goldenHeader();
  std::vector<uint8_t> img = exportImage(h, d.get());

  std::vector<uint8_t> wide = exportImage(h, makeDesc(12).get());
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 104, wide.begin()));
  std::vector<uint8_t> slots(img.begin() + 104, img.begin() + 118);
  EXPECT_EQ(slots, (std::vector<uint8_t>{0, 3, 0, 0, 0x10, 0, 0, 4, 0, 0, 0x20, 0, 0xEE, 0xEE}));

  // The cached reserved words come back zero from a narrow image.
  CachedInodeHeader back = h;
  for (int i = 0; i < 6; i++)
    back.iReserved_0x68[i] = 0x100u + static_cast<uint32_t>(i);
  ASSERT_EQ(back.copyToInodeHeader(reinterpret_cast<const Inode *>(img.data()), d.get()), E_OK);
  EXPECT_TRUE(sameHeader(back, h));
}

// Every bit with no meaning to this layer survives import(export(h)), for
// a device (with its raw carried words) and for a file in both widths.
TEST(InodeImage, ImportOfExportGivesTheHeaderBackWithCarriedBits)
{
  CachedInodeHeader file = goldenHeader();
  file.hashBits = 0x20 | 0x80 | 0x07;  // bit 5, filesetRoot, hash level 7
  file.placeBits = 0x07 | 0x80;        // bits 0-2 and illPlaced
  file.reserved38 = 0x5A;
  file.reserved86 = 0xBEEF;
  file.summaryBits = 0xC3;
  file.lastBlockSubblocks = 17;
  file.nFullBlocks = -2;
  file.fileSize = -1;
  file.currentMetadataReplicas = 1;
  file.maxMetadataReplicas = 2;
  file.currentDataReplicas = 1;
  file.maxDataReplicas = 2;
  file.dataPoolIndex = 3;
  file.atimeSecs = 1;
  file.atimeNsecs = 2;
  file.mtimeSecs = 3;
  file.mtimeNsecs = 4;
  file.ctimeSecs = 0xFFFFFFFF;
  file.ctimeNsecs = 999999999;
  file.uid = 1000;
  file.gid = 100;
  file.filesetId = 0x12345678;
  file.nlink = 3;
  file.fileModifiedSnapId = 7;
  file.dataCopiedSnapId = 8;
  file.defaultAcl = 9;
  file.var.inlineAddrs[1] = realDittoDiskAddr96;

  CachedInodeHeader device = file;
  device.mode = 060640;
  device.var = CachedInodeHeader::Var();
  device.var.dev.devNum = 0x00080011;  // major 8, minor 17
  device.var.dev.devCarried[0] = 0xDEADBEEF;
  device.var.dev.devCarried[1] = 0x01020304;

  CachedInodeHeader wideFile = file;
  for (int i = 1; i < 6; i++)
    wideFile.iReserved_0x68[i] = 0xA0000000u + static_cast<uint32_t>(i);
  CachedInodeHeader wideDevice = device;
  memcpy(wideDevice.iReserved_0x68, wideFile.iReserved_0x68, sizeof wideFile.iReserved_0x68);

  struct Case
  {
    const char *name;
    int daSize;
    CachedInodeHeader h;
  } cases[] = {
    {"file, 12-byte addresses", 12, wideFile},
    {"file, 6-byte addresses", 6, file},
    {"device, 12-byte addresses", 12, wideDevice},
    {"device, 6-byte addresses", 6, device},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    auto d = makeDesc(c.daSize);
    std::vector<uint8_t> img = exportImage(c.h, d.get());
    CachedInodeHeader back;
    ASSERT_EQ(back.importFromInode(reinterpret_cast<const Inode *>(img.data()), d.get()), E_OK);
    EXPECT_TRUE(sameHeader(back, c.h));
    EXPECT_EQ(img[9], 0xA7);
    EXPECT_EQ(img[32], 0x87);
    EXPECT_EQ(img[38], 0x5A);
    EXPECT_EQ(img[86], 0xBE);
    EXPECT_EQ(img[87], 0xEF);
  }

  // The device number big-endian, the carried words as they lie in memory.
  auto d = makeDesc(12);
  std::vector<uint8_t> img = exportImage(wideDevice, d.get());
  std::vector<uint8_t> var(img.begin() + 128, img.begin() + 140);
  std::vector<uint8_t> want = {0x00, 0x08, 0x00, 0x11};
  const auto *raw = reinterpret_cast<const uint8_t *>(wideDevice.var.dev.devCarried);
  want.insert(want.end(), raw, raw + 8);
  EXPECT_EQ(var, want);
}

// The word at 104 is never written nonzero: such an image is damaged and
// is refused on import, whether or not it is checksummed; with narrow
// addresses the same bytes are slot 0 and are accepted.
TEST(InodeImage, NonzeroWordAt104IsRefusedOnImport)
{
  std::vector<uint8_t> img = exportImage(goldenHeader(), makeDesc(12).get());
  StoreBe32(img.data() + 104, 1);
  CachedInodeHeader h;
  EXPECT_EQ(h.copyToInodeHeader(reinterpret_cast<const Inode *>(img.data()), makeDesc(12).get()),
            E_VALIDATE);
  EXPECT_EQ(h.importFromInode(reinterpret_cast<const Inode *>(img.data()), makeDesc(12).get()),
            E_VALIDATE);
  EXPECT_EQ(h.copyToInodeHeader(reinterpret_cast<const Inode *>(img.data()), makeDesc(6).get()),
            E_OK);

  // A later word of the reserved area is carried.
  img = exportImage(goldenHeader(), makeDesc(12).get());
  StoreBe32(img.data() + 108, 1);
  EXPECT_EQ(h.copyToInodeHeader(reinterpret_cast<const Inode *>(img.data()), makeDesc(12).get()),
            E_OK);
  EXPECT_EQ(h.iReserved_0x68[1], 1u);
}

TEST(InodeImage, ExportOfANonzeroWordAt104StopsTheDaemon)
{
  CachedInodeHeader h = goldenHeader();
  h.iReserved_0x68[0] = 1;
  auto d = makeDesc(12);
  EXPECT_DEATH(exportImage(h, d.get()), quoted("inode.iReserved_0x68 == 0"));
  EXPECT_DEATH(exportImage(h, makeDesc(8).get()),
               quoted("sgDescP->diskAddrSize == 6 || sgDescP->diskAddrSize == 12"));
}

TEST(InodeImage, GenerationNumbers)
{
  struct
  {
    uint32_t from, to;
  } cases[] = {
    {0x00000000, 0x00010000}, {0x0000FFFF, 0x00010000}, {0x00010000, 0x00010001},
    {0x00012345, 0x00012346}, {0xFFFFFFFD, 0xFFFFFFFE}, {0xFFFFFFFE, 0x00010000},
    {0xFFFFFFFF, 0x00010000},
  };
  for (auto c : cases)
    EXPECT_EQ(GenNum(c.from).next().get(), c.to) << std::hex << c.from;

  // Held in disk byte order: the bytes in memory are the bytes on disk.
  GenNum g(0x00010000);
  uint8_t bytes[4];
  memcpy(bytes, &g, 4);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x00);
  CachedInodeHeader h = goldenHeader();
  h.generation = g;
  std::vector<uint8_t> img = exportImage(h, makeDesc(12).get());
  CachedInodeHeader back;
  ASSERT_EQ(back.copyToInodeHeader(reinterpret_cast<const Inode *>(img.data()), makeDesc(12).get()),
            E_OK);
  EXPECT_EQ(back.generation, g);
}

std::vector<uint8_t> emptyBlock(int daSize, bool ditto, int level = 1)
{
  std::vector<uint8_t> b(16384, 0xEE);
  reinterpret_cast<IndirectBlock *>(b.data())
    ->buildEmpty(16384, daSize, GenNum(0x00012345), 77, 0x0102030405, level, ditto);
  return b;
}

TEST(InodeImage, EmptyIndirectBlock)
{
  std::vector<uint8_t> b = emptyBlock(12, false);
  std::vector<uint8_t> hdr(b.begin(), b.begin() + 44);
  std::vector<uint8_t> want(44, 0);
  put(want, 0, {0x11, 0x2D, 0xF3, 0x07});
  put(want, 4, {0x00, 0x01, 0x23, 0x45});
  put(want, 8, {0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05});
  put(want, 16, {0, 0, 0, 77});
  put(want, 20, {0x00, 0x00, 0x00, 0x42});
  EXPECT_EQ(hdr, want);  // level byte 27 is 0 for a level-1 block
  EXPECT_EQ(IndirectBlock::entriesPerBlock(16384, 12), 1361);
  for (int i = 44; i < 44 + 1361 * 12; i++)
    ASSERT_EQ(b[static_cast<size_t>(i)], 0xFF) << i;
  for (int i = 44 + 1361 * 12; i < 16384; i++)
    ASSERT_EQ(b[static_cast<size_t>(i)], 0) << i;

  EXPECT_EQ(emptyBlock(12, false, 3)[27], 2);
  std::unique_ptr<StripeGroupDesc> d = makeDesc(12);
  IndBlockValidateArgs args = {77, Be32(0x00012345), 0x0102030405, 1, d.get()};
  EXPECT_EQ(ValidateIndirectBlock(reinterpret_cast<const char *>(b.data()), &args), E_OK);
  args.level = 2;
  EXPECT_EQ(ValidateIndirectBlock(reinterpret_cast<const char *>(b.data()), &args), E_VALIDATE);
}

TEST(InodeImage, EmptyIndirectBlockOfASnapshotFileHoldsDittoEntries)
{
  struct
  {
    int daSize;
    const void *marker;
  } cases[] = {{12, &realDittoDiskAddr96}, {6, &realDittoDiskAddr48}};
  for (auto c : cases)
  {
    SCOPED_TRACE(c.daSize);
    std::vector<uint8_t> b = emptyBlock(c.daSize, true);
    std::vector<uint8_t> plain = emptyBlock(c.daSize, false);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 44, plain.begin()));
    int n = IndirectBlock::entriesPerBlock(16384, c.daSize);
    for (int i = 0; i < n; i++)
      ASSERT_EQ(memcmp(b.data() + 44 + i * c.daSize, c.marker, static_cast<size_t>(c.daSize)), 0)
        << i;
    for (int i = 44 + n * c.daSize; i < 16384; i++)
      ASSERT_EQ(b[static_cast<size_t>(i)], 0) << i;
  }
  EXPECT_EQ(IndirectBlock::entriesPerBlock(16384, 6), 2723);
}

TEST(InodeImage, EmptyIndirectBlockOutOfRangeIsACallerFault)
{
  EXPECT_DEATH(emptyBlock(12, false, 0), quoted("level >= 1 && level <= 255"));
  EXPECT_DEATH(emptyBlock(12, false, 256), quoted("level >= 1 && level <= 255"));
  std::vector<uint8_t> b(16384);
  auto *ib = reinterpret_cast<IndirectBlock *>(b.data());
  EXPECT_DEATH(ib->buildEmpty(16384, 12, GenNum(1), 1, int64_t(1) << 56, 1, false),
               quoted("blockNum < (1LL << 56)"));
  ib->buildEmpty(16384, 12, GenNum(1), 1, (int64_t(1) << 56) - 1, 255, false);
  EXPECT_EQ(b[27], 254);
}

}  // namespace

namespace {

TEST(IndBlockKey, LevelAndBlockNumberFillWordsTwoAndThree)
{
  struct
  {
    int level;
    int64_t block;
    uint32_t w2, w3;
  } cases[] = {
    {1, 0, 0x01000000, 0},
    {2, 0x0102030405, 0x02000001, 0x02030405},
    {255, (int64_t(1) << 56) - 1, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (auto c : cases)
  {
    ObjKey k = MakeIndBlockKey(0x00030007, 4242, c.level, c.block);
    EXPECT_EQ(k.w[0], 0x00030007u);
    EXPECT_EQ(k.w[1], 4242u);
    EXPECT_EQ(k.w[2], c.w2);
    EXPECT_EQ(k.w[3], c.w3);
    EXPECT_EQ(IndBlockKeyLevel(k), c.level);
    EXPECT_EQ(IndBlockKeyIndex(k), c.block);
  }
}

TEST(IndBlockKey, LevelsAndBlockNumbersOutsideTheKeyAreCallerFaults)
{
  EXPECT_DEATH(MakeIndBlockKey(1, 1, 0, 0), quoted("level >= 1 && level <= 255"));
  EXPECT_DEATH(MakeIndBlockKey(1, 1, 256, 0), quoted("level >= 1 && level <= 255"));
  EXPECT_DEATH(MakeIndBlockKey(1, 1, 1, int64_t(1) << 56), quoted("blockNum < (1LL << 56)"));
  EXPECT_DEATH(MakeIndBlockKey(1, 1, 1, -1), quoted("blockNum < (1LL << 56)"));
}

}  // namespace
