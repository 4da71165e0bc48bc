// The file system descriptor: the golden image of a fixed descriptor, the
// decoder's defaults and rejections, damaged and truncated images, record
// sizes per format version, equality, storage pools and the derived
// parameters.
#include "qx/stripe/StripeGroupDesc.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/stripe/SGDescFields.h"
#include "qx/stripe/tests/sgDescGolden.h"
#include "qx/stripe/tests/sgDescGoldenDump.h"

namespace {

typedef std::vector<char> Image;

char *privCopy(const char *s)
{
  return strdup(s);
}

char *sharedCopy(const char *s)
{
  char *p = static_cast<char *>(sgSharedAlloc(strlen(s) + 1));
  strcpy(p, s);
  return p;
}

SGDiskData *newDisk(const char *name, const char *type, int fg, int64_t nSectors)
{
  auto *d = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
  memset(static_cast<void *>(d), 0, sizeof(*d));
  d->uid.word[0] = 0x0A000001;
  d->uid.word[1] = HostToBe32(0x5F000000 + fg);
  d->status = InUse;
  d->availability = DiskAvailable;
  d->failureConfigVersion = 3;
  d->devNameHintP = name ? privCopy(name) : nullptr;
  d->driverTypeP = type ? privCopy(type) : nullptr;
  d->pSectorSize = 512;
  d->failureGroupId = fg;
  d->holdsData = 1;
  d->holdsMetadata = 1;
  d->nSectors = nSectors;
  d->quorumWeight[0] = 1;
  d->inode0Sector = 64;
  d->allocBitsPerRegion = 320;
  d->allocSegOffset = 8;
  d->allocSegNum = 1;
  d->spare1 = 0x11;
  d->alignSectors = 0;
  return d;
}

// The fixed descriptor of the golden image: format 903, 12-byte
// addresses, two file disks, one log, one snapshot, eight pool slots.
void makeFixed(StripeGroupDesc *s, int version = 903, int daSize = 12)
{
  s->curFmtVersion = version;
  s->origFmtVersion = version;
  s->origFmtSysFlags = StripeGroupDesc::getSysFlags();
  s->curSGMgrVersion = s->curHelperVersion = s->curMNodeVersion = version;
  s->uid.word[0] = 0x0A000001;
  s->uid.word[1] = HostToBe32(0x5F5E1000);
  s->sgdNameP = privCopy("fs1");
  s->configVersion = 7;
  s->readQuorum[0] = 2;
  s->writeQuorum[0] = 2;
  s->catQuorumWeight[0] = 1;
  s->sgDescAreaSize = 65536;
  s->prefetchBuffers = 4;
  s->sectorSize = 512;
  s->metadataAtomicSectorSize = 512;
  s->subblockSize = 8192;
  s->subblocksPerFullBlock = 32;
  s->inodeSize = 512;
  s->indirectBlockSize = 16384;
  s->logFileSize = 1048576;
  s->stripeMethod = 1;
  s->longIOWarnLen = HiResTime(2, 500000000);
  s->defaultMetadataReplicas = 1;
  s->defaultMaxMetadataReplicas = 2;
  s->defaultDataReplicas = 1;
  s->defaultMaxDataReplicas = 2;
  s->nNodes = 32;
  s->avgFileSize = 1048576;
  s->ioParallelism = 1;
  s->nReservedInodes = 16;
  s->addReservedInodeNum = -1;
  s->bytesPerAllocSegment = 4096;
  s->nAllocRegions = 4;
  s->nSegmentsPerRegion = 1;
  s->nInodes = 1024;
  s->maxInodes = 2048;
  s->imapLayout.nRegions = 4;
  s->imapLayout.nBitsPerSegment = 256;
  s->nSegmentsPerIRegion = 1;
  s->subblocksPerInodeBlock = s->subblocksPerAllocMapBlock = 32;
  s->subblocksPerIAllocMapBlock = s->subblocksPerDirBlock = 32;
  s->dirAlignmentShift = 4;
  s->userFilesIllReplicated = -1;  // stored as i16, read back sign-extended
  s->maxAllowedReplicas = 2;
  s->dmSGEventList = 0x10;
  s->diskAddrSize = daSize;
  s->inode0Addr.append(DiskAddr96(1, 64));
  s->inode0Addr.append(DiskAddr96(2, 64));
  s->nDiskDataItems = 2;
  s->diskDataVersion = 2;
  s->diskDataPP[0] = newDisk("d1", "file", 1, 20000);
  s->diskDataPP[1] = newDisk("d2", "file", 2, 20000);
  s->maxLogGroupNum = 1;
  s->nLogDataItems = 1;
  s->logDataVersion = 1;
  s->logDataP = static_cast<SGLogData *>(calloc(1, sizeof(SGLogData)));
  s->logDataP[0].logGroupNum = 1;
  s->logDataP[0].da = DiskAddr96(1, 4096);
  s->logDataP[0].logSpare = 0x22;
  memcpy(s->logDataP[0].logGenNum, "\x00\x00\x12\x34", 4);
  s->logDataP[0].logInodeNum = 5;
  s->logDataP[0].nSectors = 2048;
  s->userQFInode = 8;
  s->groupQFInode = 9;
  s->filesetQFInode = 10;
  s->xAttrFileInode = 11;
  s->sumFileInode = 12;
  s->policyInode = -1;
  s->snapDataVersion = 1;
  s->nSGSnapItems = version >= 500 ? 1 : 0;
  s->maxSGSnapItems = 4;
  s->maxSGSnapId = 1;
  s->snapDataP = static_cast<SGSnapData *>(sgSharedAlloc(4 * sizeof(SGSnapData)));
  memset(static_cast<void *>(s->snapDataP), 0, 4 * sizeof(SGSnapData));
  SGSnapData *sn = &s->snapDataP[0];
  sn->snapStatus = SnapValid;
  sn->snapId = 1;
  sn->snapMountId = 1;
  sn->snapInodeDA.append(DiskAddr96(1, 128));
  sn->snapInodeDA.append(DiskAddr96(2, 128));
  sn->snapDirNameP = sharedCopy("snap1");
  memcpy(sn->snapTime, "\x00\x00\x00\x00\x5F\x5E\x10\x00", 8);
  sn->snapXAttrFileInode = 13;
  sn->snapUserQFInode = 14;
  sn->snapGroupQFInode = 15;
  sn->snapFilesetQFInode = version >= 903 ? 16 : -1;
  s->snaplinkEnabled = s->nSGSnapItems > 0;
  s->snaplinkNameP = version >= 500 ? sharedCopy(".snapshots") : nullptr;
  s->AclSupport = 1;
  s->filesetMetadataFileInode = -1;
  s->maxSGPoolItems = version > 900 ? 8 : 0;
  if (version > 900)
  {
    ASSERT_EQ(s->initStoragePools(8), E_OK);
    s->diskDataVersion = 2;
    s->poolDataP[0].poolStatus = PoolValid;
  }
}

Image encode(const StripeGroupDesc &s, unsigned omitLog = 0)
{
  int size = s.calcSize(omitLog);
  Image img(size, 'x');
  EXPECT_EQ(s.writeToBuf(img.data(), size, size, omitLog), E_OK);
  return img;
}

// Re-seals an image after a test changed it.
void reseal(Image &img)
{
  int total = (int)LoadBe32(img.data() + 8);
  StoreBe32(img.data() + 12, CalcChecksum(img.data(), total, 12));
}

struct Decoded
{
  StripeGroupDesc d;
  Errno err = E_OK;
  int consumed = -1;
  std::string msgs;
  ~Decoded() { d.recycle(); }
};

void decode(Image img, Decoded *out, int bufLen = -1)
{
  if (bufLen < 0)
    bufLen = (int)img.size();
  // An exact-size heap copy, so that a read past bufLen is an ASan error.
  char *buf = static_cast<char *>(malloc(bufLen > 0 ? bufLen : 1));
  memcpy(buf, img.data(), bufLen);
  testing::internal::CaptureStderr();
  out->err = out->d.readFromBuf(buf, bufLen, &out->consumed, 2, nullptr);
  out->msgs = testing::internal::GetCapturedStderr();
  free(buf);
}

std::string hex(const Image &img)
{
  std::string out;
  char b[3];
  for (char c : img)
  {
    snprintf(b, sizeof b, "%02x", (unsigned char)c);
    out += b;
  }
  return out;
}

class SGDescTest : public ::testing::Test
{
 protected:
  void SetUp() override { makeFixed(&fixed); }
  void TearDown() override { fixed.recycle(); }
  StripeGroupDesc fixed;
};

TEST_F(SGDescTest, GoldenImageRoundTrips)
{
  Image img = encode(fixed);
  ASSERT_EQ(img.size() % 4, 0u);
  std::string h = hex(img);
  if (getenv("KOVA_PRINT_GOLDEN") != nullptr)
    printf("%s\n", h.c_str());
  // Everything but the time of writing at 0x014 and the checksum over it.
  std::string golden = sgDescGoldenV903;
  ASSERT_EQ(h.size(), golden.size());
  EXPECT_EQ(h.substr(0, 0x0C * 2), golden.substr(0, 0x0C * 2));
  EXPECT_EQ(h.substr(0x10 * 2, 4 * 2), golden.substr(0x10 * 2, 4 * 2));
  EXPECT_EQ(h.substr(0x18 * 2), golden.substr(0x18 * 2));
  EXPECT_EQ(LoadBe32(img.data() + 12), CalcChecksum(img.data(), (int)img.size(), 12));
  // Landmarks of the layout, independent of the golden text.
  EXPECT_EQ(h.substr(0, 16), "59a2b96f00000387");
  EXPECT_EQ(LoadBe32(img.data() + 0x02C), 4u);
  EXPECT_EQ(std::string(img.data() + 0x200), "fs1");
  EXPECT_EQ(LoadBe32(img.data() + 0x0EC), 0x01000101u);
  EXPECT_EQ(LoadBe32(img.data() + 0x0A4), 2500u);
  EXPECT_EQ((uint8_t)img[0x036], 1);
  EXPECT_EQ(LoadBe16(img.data() + 0x1F4), 0);  // ".snapshots"
  // The first disk record after the name and two 12-byte addresses.
  const char *d1 = img.data() + 0x200 + 4 + 24 + 8 + 12;
  EXPECT_EQ(LoadBe16(d1), 2);
  EXPECT_EQ(std::string(d1 + 2), "d1");
  EXPECT_EQ(std::string(d1 + 5 + 2), "file");

  Decoded dec;
  decode(img, &dec);
  ASSERT_EQ(dec.err, E_OK) << dec.msgs;
  EXPECT_TRUE(dec.d == fixed);
  EXPECT_EQ(dec.consumed, (int)img.size() - 2);  // two bytes of padding
  Image again = encode(dec.d);
  EXPECT_EQ(hex(again).substr(0x18 * 2), h.substr(0x18 * 2));
  EXPECT_EQ(dec.d.longIOWarnLen.tv_sec, 2u);
  EXPECT_EQ(dec.d.longIOWarnLen.tv_nsec, 500000000u);
  EXPECT_EQ(dec.d.userFilesIllReplicated, -1);
  EXPECT_EQ(dec.d.diskDataPP[1]->nSectors, 20000);
  EXPECT_EQ(dec.d.diskDataPP[0]->allocRegionLen, 320 / 32 * 8 + 72);
  EXPECT_EQ(dec.d.reportedStateFlags[2], -1);
}

TEST_F(SGDescTest, DecodeDefaultsForZeroFields)
{
  struct Case
  {
    int off, width;
    int32_t StripeGroupDesc::*field;
    int32_t want;
  } cases[] = {
    {0x030, 4, &StripeGroupDesc::sgDescAreaSize, 65536},
    {0x0E4, 4, &StripeGroupDesc::logFileSize, 245760},
    {0x0D6, 2, &StripeGroupDesc::dirAlignmentShift, 4},
    {0x0CC, 4, &StripeGroupDesc::ioParallelism, 1},
    {0x0D0, 4, &StripeGroupDesc::metadataAtomicSectorSize, 512},
    {0x0D4, 2, &StripeGroupDesc::subblocksPerDirBlock, 32},
    {0x0F4, 4, &StripeGroupDesc::curSGMgrVersion, 903},
    {0x1B8, 4, &StripeGroupDesc::xAttrFileInode, -1},
    {0x050, 4, &StripeGroupDesc::filesetMetadataFileInode, -1},
  };
  for (const Case &c : cases)
  {
    Image img = encode(fixed);
    memset(img.data() + c.off, 0, c.width);
    reseal(img);
    Decoded dec;
    decode(img, &dec);
    ASSERT_EQ(dec.err, E_OK) << std::hex << c.off;
    EXPECT_EQ(dec.d.*c.field, c.want) << std::hex << c.off;
  }

  // 0x0F0 zero: 6-byte addresses.  The fixed descriptor without snapshots,
  // logs or a second inode-0 replica re-encoded with 6-byte addresses
  // decodes the same from a header whose address size is 0.
  StripeGroupDesc six;
  makeFixed(&six, 903, 6);
  Image img = encode(six);
  StoreBe32(img.data() + 0x0F0, 0);
  reseal(img);
  Decoded dec;
  decode(img, &dec);
  ASSERT_EQ(dec.err, E_OK) << dec.msgs;
  EXPECT_EQ(dec.d.diskAddrSize, 6);
  EXPECT_TRUE(dec.d == six);
  six.recycle();

  // The migration byte: 0 and 2 pending, 1 not.
  for (int b : {0, 1, 2})
  {
    Image m = encode(fixed);
    m[0x036] = (char)b;
    reseal(m);
    Decoded md;
    decode(m, &md);
    ASSERT_EQ(md.err, E_OK);
    EXPECT_EQ(md.d.descMigratePending, b != 1) << b;
  }
}

TEST_F(SGDescTest, SnapshotDirectoryNameDefault)
{
  // ".snapshots" and an absent name both encode as length 0 and decode as
  // ".snapshots" from version 500; below 500 the name stays absent.
  for (const char *name : {".snapshots", (const char *)nullptr, "snapdir"})
  {
    sgSharedFree(fixed.snaplinkNameP);
    fixed.snaplinkNameP = name ? sharedCopy(name) : nullptr;
    Image img = encode(fixed);
    bool custom = name != nullptr && strcmp(name, "snapdir") == 0;
    EXPECT_EQ(LoadBe16(img.data() + 0x1F4), custom ? 8 : 0);
    Decoded dec;
    decode(img, &dec);
    ASSERT_EQ(dec.err, E_OK);
    EXPECT_STREQ(dec.d.snaplinkNameP, custom ? "snapdir" : ".snapshots");
  }
  StripeGroupDesc old;
  makeFixed(&old, 400);
  Image img = encode(old);
  Decoded dec;
  decode(img, &dec);
  ASSERT_EQ(dec.err, E_OK) << dec.msgs;
  EXPECT_EQ(dec.d.snaplinkNameP, nullptr);
  old.recycle();
}

TEST_F(SGDescTest, RejectionsWithTheirCodesAndMessages)
{
  const std::string bad = "Bad file system descriptor.";
  const std::string incompatible = "Incompatible file system descriptor version or not formatted.";
  struct Case
  {
    const char *what;
    void (*edit)(Image &);
    Errno want;
    std::string msg;
  } cases[] = {
    {"magic", [](Image &i) { i[0] = 0; }, 48, incompatible},
    {"version 4", [](Image &i) { StoreBe32(i.data() + 4, 4); reseal(i); }, 236, incompatible},
    {"version 904", [](Image &i) { StoreBe32(i.data() + 4, 904); reseal(i); }, 236, incompatible},
    {"reserved 0x098", [](Image &i) { StoreBe32(i.data() + 0x98, 1); reseal(i); }, 236,
     incompatible},
    {"total above bufLen",
     [](Image &i) { StoreBe32(i.data() + 8, (uint32_t)i.size() + 4); }, 22, bad},
    {"checksum", [](Image &i) { StoreBe32(i.data() + 12, 0x12345678); }, 22, bad},
    {"pool id of slot 2 in slot 3", nullptr, 22, bad},
    {"quorum", [](Image &i) {
       StoreBe16(i.data() + 0x20, 1);
       StoreBe16(i.data() + 0x24, 2);
       reseal(i);
     }, 22, "Inconsistent file system quorum. readQuorum=1 writeQuorum=2 quorumSize=3."},
    {"address size 8", [](Image &i) { StoreBe32(i.data() + 0xF0, 8); reseal(i); }, 22, bad},
    {"2049 disks", [](Image &i) { StoreBe32(i.data() + 0x19C, 2049); reseal(i); }, 22, bad},
    {"snapshots above max",
     [](Image &i) { StoreBe32(i.data() + 0x1C4, 5); reseal(i); }, 22, bad},
    {"imType 2", [](Image &i) { StoreBe16(i.data() + 0x16C, 2); reseal(i); }, 22, bad},
    {"name length", [](Image &i) { StoreBe32(i.data() + 0x2C, 0x7FFFFFF0); reseal(i); }, 22,
     bad},
    {"log count", [](Image &i) { StoreBe32(i.data() + 0x1AC, 0x10000000); reseal(i); }, 22,
     bad},
    {"snapshot max", [](Image &i) { StoreBe32(i.data() + 0x1C8, 0x7FFFFFFF); reseal(i); }, 22,
     bad},
    {"pool slots", [](Image &i) { StoreBe32(i.data() + 0x48, 0x01000000); reseal(i); }, 22, bad},
    {"inode-0 addresses",
     [](Image &i) { StoreBe32(i.data() + 0x190, 0x40000000); reseal(i); }, 22, bad},
    {"allocation bits", [](Image &i) {
       // The first disk's allocBitsPerRegion, far beyond what a region holds.
       StoreBe32(i.data() + 0x200 + 4 + 24 + 26 + 2 + 4 + 24, 0xFFFFFFF0);
       reseal(i);
     }, 22, bad},
  };
  for (const Case &c : cases)
  {
    Image img;
    if (c.edit == nullptr)
    {
      fixed.poolDataP[3].poolId = 0x00030002;
      img = encode(fixed);
      fixed.poolDataP[3].poolId = -1;
    }
    else
    {
      img = encode(fixed);
      c.edit(img);
    }
    Decoded dec;
    decode(img, &dec);
    EXPECT_EQ(dec.err, c.want) << c.what;
    EXPECT_NE(dec.msgs.find(c.msg), std::string::npos) << c.what << ": " << dec.msgs;
  }

  // No checksum (0x42) is accepted unchecked; a pool slot's own index in a
  // foreign generation is accepted.
  fixed.poolDataP[2].poolId = 0x00030002;
  Image img = encode(fixed);
  StoreBe32(img.data() + 12, 0x42);
  img[img.size() - 1] = 1;  // padding, not summed any more
  Decoded dec;
  decode(img, &dec);
  EXPECT_EQ(dec.err, E_OK) << dec.msgs;
}

// A pool's map file must be a file of its own: a reserved file or
// another pool's map would be opened twice, the two open files sharing
// its cached indirect blocks.
TEST_F(SGDescTest, APoolMapInodeThatNamesAnotherFileIsRefused)
{
  struct Case
  {
    int32_t first, second;
    Errno want;
  } cases[] = {{40, 41, E_OK}, {40, -1, E_OK}, {40, 40, E_INVAL}, {2, 41, E_INVAL}, {1, 41, E_INVAL},
               {40, 4, E_INVAL}, {-7, 41, E_INVAL}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
    for (int i = 1; i <= 2; i++)
    {
      fixed.poolDataP[i].poolId = i;
      fixed.poolDataP[i].poolStatus = PoolValid;
      fixed.poolDataP[i].allocMapInode = i == 1 ? c.first : c.second;
    }
    Image img = encode(fixed);
    Decoded dec;
    decode(img, &dec);
    EXPECT_EQ(dec.err, c.want) << dec.msgs;
    if (c.want != E_OK)
    {
      EXPECT_NE(dec.msgs.find("Bad file system descriptor."), std::string::npos) << dec.msgs;
    }
  }
  // A pool that is not in use names nothing.
  fixed.poolDataP[1].allocMapInode = 40;
  fixed.poolDataP[2].poolStatus = PoolNotInUse;
  fixed.poolDataP[2].allocMapInode = 2;
  Decoded dec;
  decode(encode(fixed), &dec);
  EXPECT_EQ(dec.err, E_OK) << dec.msgs;
}

TEST_F(SGDescTest, TruncatedImagesNeverReadPastTheBuffer)
{
  Image img = encode(fixed);
  for (int len = 0; len < (int)img.size(); len++)
  {
    // As stored: the total size check refuses it.
    Decoded a;
    decode(img, &a, len);
    EXPECT_NE(a.err, E_OK) << len;
    // With the header claiming exactly the bytes present, the walk itself
    // must stop at the end.
    if (len >= SGDescHeaderSize && len < (int)img.size() - 2)
    {
      Image cut(img.begin(), img.begin() + len);
      StoreBe32(cut.data() + 8, len);
      reseal(cut);
      Decoded b;
      decode(cut, &b);
      EXPECT_NE(b.err, E_OK) << len;
    }
  }
}

TEST_F(SGDescTest, RecordSizesByVersionAndAddressSize)
{
  char buf[512];
  SGDiskData *d = fixed.diskDataPP[0];  // "d1", "file"
  SGSnapData *sn = &fixed.snapDataP[0];  // "snap1"
  SGPoolData *p = &fixed.poolDataP[0];   // "system"
  struct Case
  {
    int version, daSize, disk, log, snap;
  } cases[] = {
    {900, 6, 74 + 6, 26, 51 + 5 + 12},
    {900, 12, 74 + 6 + 4, 32, 51 + 5 + 24},
    {901, 12, 74 + 6 + 8, 32, 51 + 5 + 24},
    {903, 12, 74 + 6 + 8, 32, 51 + 5 + 24 + 4},
  };
  for (const Case &c : cases)
  {
    SGDescCursor cur = {buf, buf + sizeof buf};
    ASSERT_EQ(encodeDiskData(&cur, d, c.version, c.daSize), E_OK);
    EXPECT_EQ(cur.p - buf, c.disk) << c.version << "/" << c.daSize;
    EXPECT_EQ(diskDataSize(d, c.version, c.daSize), c.disk);
    cur.p = buf;
    ASSERT_EQ(encodeLogData(&cur, &fixed.logDataP[0], c.daSize), E_OK);
    EXPECT_EQ(cur.p - buf, c.log);
    cur.p = buf;
    ASSERT_EQ(encodeSnapData(&cur, sn, c.version, c.daSize, 2), E_OK);
    EXPECT_EQ(cur.p - buf, c.snap);
    // One byte short of the record: 7, nothing past the end.
    SGDescCursor shortCur = {buf, buf + c.disk - 1};
    EXPECT_EQ(encodeDiskData(&shortCur, d, c.version, c.daSize), E_SGDESC_SHORT);
  }
  SGDescCursor cur = {buf, buf + sizeof buf};
  ASSERT_EQ(encodePoolData(&cur, p), E_OK);
  EXPECT_EQ(cur.p - buf, 35 + 6);

  // A disk without name and type still carries both strings' zero bytes.
  SGDiskData bare{};
  cur.p = buf;
  ASSERT_EQ(encodeDiskData(&cur, &bare, 900, 6), E_OK);
  EXPECT_EQ(cur.p - buf, 74);
  // A 6-byte-address disk stores only the low size word.
  bare.nSectors = 0x100000005LL;
  cur.p = buf;
  ASSERT_EQ(encodeDiskData(&cur, &bare, 900, 6), E_OK);
  EXPECT_EQ(bare.nSectors_high32, 1u);
  SGDiskData back{};
  SGDescCursor in = {buf, cur.p};
  ASSERT_EQ(decodeDiskData(&in, &back, 900, 6, 32, 0), E_OK);
  EXPECT_EQ(back.nSectors, 5);
  EXPECT_EQ(back.nSectors_high32, 0u);
  destroyDiskData(&back);
}

TEST_F(SGDescTest, OlderVersionsDecodeTheirDefaults)
{
  for (int version : {900, 902})
  {
    StripeGroupDesc s;
    makeFixed(&s, version);
    s.diskDataPP[0]->storagePoolId = 5;  // not stored before 901
    Image img = encode(s);
    // calcSize counts pool-record and storagePoolId room that older
    // versions do not write: zero padding in the image.
    Decoded dec;
    decode(img, &dec);
    ASSERT_EQ(dec.err, E_OK) << version << dec.msgs;
    if (version == 900)
    {
      EXPECT_EQ(dec.d.diskDataPP[0]->storagePoolId, 0);
      EXPECT_EQ(dec.d.diskDataPP[1]->storagePoolId, 0);
      EXPECT_EQ(dec.d.poolDataP, nullptr);
    }
    else
    {
      EXPECT_EQ(dec.d.maxSGPoolItems, 8);  // 901 on: 0 slots become 8
    }
    EXPECT_EQ(dec.d.snapDataP[0].snapFilesetQFInode, -1);
    s.recycle();
  }
  // An image of a 901 descriptor with no pool slots.
  StripeGroupDesc s;
  makeFixed(&s, 901);
  for (int i = 0; i < s.maxSGPoolItems; i++)
    sgSharedFree(s.poolDataP[i].poolNameP);
  sgSharedFree(s.poolDataP);
  s.poolDataP = nullptr;
  s.maxSGPoolItems = 0;
  Image img = encode(s);
  Decoded dec;
  decode(img, &dec);
  ASSERT_EQ(dec.err, E_OK) << dec.msgs;
  EXPECT_EQ(dec.d.maxSGPoolItems, 8);
  s.recycle();
}

TEST_F(SGDescTest, EncoderRefusesWhatNoReaderTakesBack)
{
  Image img(fixed.calcSize(0));
  fixed.curFmtVersion = 600;  // snapshot records before 700
  EXPECT_EQ(fixed.writeToBuf(img.data(), (int)img.size(), 0, 0), E_INVAL);
  fixed.curFmtVersion = 4;
  EXPECT_EQ(fixed.writeToBuf(img.data(), (int)img.size(), 0, 0), E_INVAL);
  fixed.curFmtVersion = 903;
  EXPECT_EQ(fixed.writeToBuf(img.data(), (int)img.size() - 4, 0, 0), E_SGDESC_SHORT);
  EXPECT_EQ(fixed.writeToBuf(img.data(), (int)img.size(), 0, 0), E_OK);
}

TEST_F(SGDescTest, OmittedLogRecords)
{
  Image img = encode(fixed, 1);
  for (int off = 0x1A0; off <= 0x1AC; off += 4)
    EXPECT_EQ(LoadBe32(img.data() + off), 0u);
  Decoded dec;
  decode(img, &dec);
  ASSERT_EQ(dec.err, E_OK);
  EXPECT_EQ(dec.d.nLogDataItems, 0);
  EXPECT_EQ(dec.d.maxLogGroupNum, 0);
}

TEST_F(SGDescTest, EqualityRules)
{
  Image img = encode(fixed);
  Decoded dec;
  decode(img, &dec);
  ASSERT_EQ(dec.err, E_OK);
  StripeGroupDesc &o = dec.d;
  o.dmSGEventList |= 0xFF800000;  // bits 23-31 are not compared
  free(o.sgdNameP);               // a missing name is not compared
  o.sgdNameP = nullptr;
  EXPECT_TRUE(o == fixed);
  memcpy(o.logDataP[0].logGenNum, "\x56\x78\x12\x34", 4);  // vs 00 00 12 34
  EXPECT_TRUE(o == fixed);
  memcpy(fixed.logDataP[0].logGenNum, "\x00\x01\x12\x34", 4);
  EXPECT_FALSE(o == fixed);
  memcpy(fixed.logDataP[0].logGenNum, "\x00\x00\x12\x34", 4);
  o.dmSGEventList ^= 1;
  EXPECT_FALSE(o == fixed);
  o.dmSGEventList ^= 1;
  o.diskDataPP[1]->spare2 = 9;  // spares are not compared
  EXPECT_TRUE(o == fixed);
  o.diskDataPP[1]->quorumWeight[1] = 1;
  EXPECT_FALSE(o == fixed);
}

// Every field of the header table takes part in the comparison, and every
// one the table marks Dumped shows in the dump: a changed value makes the
// descriptors differ and the dump's text change.
namespace {

constexpr bool Dumped = true;
constexpr bool Undumped = false;

template <typename T>
void changeValue(T &v)
{
  if constexpr (std::is_integral_v<T>)
    v = v == 0 ? 1 : v - 1;  // counts only shrink: the dump walks them
  else if constexpr (std::is_same_v<T, HiResTime>)
    v.tv_sec += 1;
  else
    reinterpret_cast<uint8_t *>(&v)[sizeof(T) - 1] ^= 1;  // bytes as stored
}

struct TableField
{
  const char *name;
  bool dumped;
  std::pair<void *, size_t> (*at)(StripeGroupDesc &);
  void (*change)(StripeGroupDesc &);
};

#define SGD_TEST_FIELD(rule, m, f, dflt, dump)                                                  \
  {#m, dump, [](StripeGroupDesc &s) { return std::pair<void *, size_t>(&s.m, sizeof(s.m)); }, \
   [](StripeGroupDesc &s) { changeValue(s.m); }},
const TableField tableFields[] = {SGDESC_HEADER_FIELDS(SGD_TEST_FIELD) SGDESC_LOG_HEADER_FIELDS(SGD_TEST_FIELD)};
#undef SGD_TEST_FIELD

std::string dumpText(const StripeGroupDesc &s)
{
  fflush(stdout);
  testing::internal::CaptureStdout();
  s.dump(-1);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST_F(SGDescTest, EveryTableFieldIsComparedAndDumped)
{
  Image img = encode(fixed);
  Decoded a, b;
  decode(img, &a);
  decode(img, &b);
  ASSERT_EQ(a.err, E_OK) << a.msgs;
  ASSERT_EQ(b.err, E_OK) << b.msgs;
  ASSERT_TRUE(a.d == b.d);
  const std::string base = dumpText(a.d);
  int nUndumped = 0;
  for (const TableField &t : tableFields)
  {
    auto [p, len] = t.at(b.d);
    std::vector<uint8_t> saved(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + len);
    t.change(b.d);
    EXPECT_FALSE(a.d == b.d) << t.name;
    if (t.dumped)
      EXPECT_NE(dumpText(b.d), base) << t.name;
    else
      nUndumped++;
    memcpy(p, saved.data(), len);
  }
  EXPECT_TRUE(a.d == b.d);
  // The dump's layout leaves out only the block allocation time.
  EXPECT_EQ(nUndumped, 1);
}

TEST_F(SGDescTest, StoragePools)
{
  StripeGroupDesc s;
  s.curFmtVersion = 903;
  ASSERT_EQ(s.initStoragePools(4), E_OK);
  EXPECT_EQ(s.getStoragePoolId("system"), 0);
  SGPoolData *before = s.poolDataP;
  ASSERT_EQ(s.initStoragePools(8), E_OK);  // kept as it is
  EXPECT_EQ(s.poolDataP, before);
  EXPECT_EQ(s.maxSGPoolItems, 4);
  int ids[3];
  const char *names[3] = {"fast", "slow", "cold"};
  for (int i = 0; i < 3; i++)
  {
    ASSERT_EQ(s.createStoragePool(nullptr, names[i], &ids[i]), E_OK);
    EXPECT_EQ(ids[i], 65537 + i);
  }
  int id;
  ASSERT_EQ(s.createStoragePool(nullptr, "slow", &id), E_OK);
  EXPECT_EQ(id, 65538);
  EXPECT_EQ(s.createStoragePool(nullptr, "more", &id), E_INVAL);
  EXPECT_EQ(id, -1);
  ASSERT_EQ(s.deleteStoragePool(65538), E_OK);
  EXPECT_EQ(s.getStoragePoolId("slow"), -1);
  ASSERT_EQ(s.createStoragePool(nullptr, "warm", &id), E_OK);
  EXPECT_EQ(id, 65538);
  EXPECT_EQ(s.poolDataP[2].poolStatus, PoolBeingAdded);
  s.recycle();

  StripeGroupDesc old;
  old.curFmtVersion = 900;
  EXPECT_EQ(old.getStoragePoolId("anything"), 0);
  ASSERT_EQ(old.createStoragePool(nullptr, "x", &id), E_OK);
  EXPECT_EQ(id, 0);
  old.maxSGPoolItems = 0;
  EXPECT_EQ(old.allocPoolDataItems(), E_OK);
  EXPECT_EQ(old.poolDataP, nullptr);
}

// The placement policy counts the valid pools: a pool being added is not
// one yet.
TEST_F(SGDescTest, PoolsCountedForThePolicy)
{
  StripeGroupDesc s;
  s.curFmtVersion = 903;
  ASSERT_EQ(s.initStoragePools(4), E_OK);
  EXPECT_EQ(s.getNSGPoolItems(), 1);
  int a, b;
  ASSERT_EQ(s.createStoragePool(nullptr, "a", &a), E_OK);
  ASSERT_EQ(s.createStoragePool(nullptr, "b", &b), E_OK);
  EXPECT_EQ(s.getNSGPoolItems(), 1);
  s.poolDataP[1].poolStatus = PoolValid;
  s.poolDataP[2].poolStatus = PoolValid;
  EXPECT_EQ(s.getNSGPoolItems(), 3);
  // A record whose id names another slot counts only when that slot is
  // valid.
  s.poolDataP[2].poolId = 3 + 65536;
  EXPECT_EQ(s.getNSGPoolItems(), 2);
  s.recycle();

  StripeGroupDesc old;
  old.curFmtVersion = 900;
  EXPECT_EQ(old.getNSGPoolItems(), 1);
}

TEST_F(SGDescTest, CopiesAndStrings)
{
  char *slot = privCopy("a");
  char *kept = slot;
  EXPECT_EQ(replaceString(&slot, "a"), E_OK);
  EXPECT_EQ(slot, kept);
  EXPECT_EQ(replaceString(&slot, nullptr), E_OK);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(strcmpn(nullptr, ""), 0);
  EXPECT_GT(strcmpn("a", nullptr), 0);

  SGDiskData dst{};
  dst.isFenced = 1;
  ASSERT_EQ(copyDiskData(&dst, fixed.diskDataPP[1]), E_OK);
  EXPECT_STREQ(dst.devNameHintP, "d2");
  EXPECT_EQ(dst.nSectors, 20000);
  EXPECT_EQ(dst.isFenced, 1);
  destroyDiskData(&dst);
}

// ---- derived parameters ----

TEST_F(SGDescTest, GeometryChecksInOrder)
{
  ASSERT_EQ(fixed.calcStripeGroupParms1(-1), E_OK);
  EXPECT_EQ(fixed.fullBlockSize, 262144);
  EXPECT_EQ(fixed.sectorsPerSubblock, 16);
  EXPECT_EQ(fixed.sectorsPerFullBlock, 512);
  EXPECT_EQ(fixed.subblockShift, 13);
  EXPECT_EQ(fixed.diskAddrsPerInode, (512 - 128) / 12);
  EXPECT_EQ(fixed.diskAddrsPerIndBlock, (16384 - 44) / 12);
  EXPECT_EQ(fixed.activeInodesPerISegment, 256);

  struct Case
  {
    const char *text;
    Errno want;
    void (*edit)(StripeGroupDesc *);
  } cases[] = {
    {"larger than maxblocksize", 323, [](StripeGroupDesc *s) { s->subblockSize = 65536; }},
    {"Inode size must be greater than zero", 22, [](StripeGroupDesc *s) { s->inodeSize = 0; }},
    {"SubblocksPerFullBlock was not 32", 22,
     [](StripeGroupDesc *s) { s->subblocksPerFullBlock = 16; }},
    {"Inode size must be a multiple", 22, [](StripeGroupDesc *s) { s->inodeSize = 700; }},
    {"Minimum fragment size must be a multiple", 22,
     [](StripeGroupDesc *s) { s->subblockSize = 8000; }},
    {"average file size", 22, [](StripeGroupDesc *s) { s->avgFileSize = 1; }},
    {"Minimum fragment size must be greater", 22,
     [](StripeGroupDesc *s) { s->subblockSize = 0; }},
    {"Indirect block size must be less", 22,
     [](StripeGroupDesc *s) { s->indirectBlockSize = 262145; }},
    {"Default metadata replicas", 22, [](StripeGroupDesc *s) { s->defaultMetadataReplicas = 3; }},
    {"Default data replicas", 22, [](StripeGroupDesc *s) { s->defaultDataReplicas = 3; }},
    {"Default maximum metadata replicas must be less than or equal to 2", 22,
     [](StripeGroupDesc *s) { s->defaultMaxMetadataReplicas = s->defaultMetadataReplicas = 3; }},
    {"Default maximum data replicas must be less than or equal to 2", 22,
     [](StripeGroupDesc *s) { s->defaultMaxDataReplicas = 3; }},
    {"Indirect blocks must be at least as big as inodes", 22,
     [](StripeGroupDesc *s) {
       s->indirectBlockSize = 512;
       s->inodeSize = 4096;
     }},
    {"Bad file system descriptor", 22,
     [](StripeGroupDesc *s) { s->imapLayout.imType = 1; s->imapLayout.nBitsPerSubsegment = 0; }},
  };
  for (const Case &c : cases)
  {
    StripeGroupDesc s;
    makeFixed(&s);
    c.edit(&s);
    testing::internal::CaptureStderr();
    Errno err = s.calcStripeGroupParms1(2);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.want) << c.text;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.text << ": " << out;
    s.recycle();
  }
  // Equal indirect and full block sizes pass; -1 skips the average check.
  fixed.indirectBlockSize = 262144;
  fixed.avgFileSize = -1;
  EXPECT_EQ(fixed.calcStripeGroupParms1(-1), E_OK);
  fixed.subblockSize = 12288;
  (void)fixed.calcStripeGroupParms1(-1);  // only the shift is checked
  EXPECT_EQ(fixed.subblockShift, 0);
}

TEST_F(SGDescTest, FailureGroupsBlocksAndPools)
{
  ASSERT_EQ(fixed.calcStripeGroupParms1(-1), E_OK);
  // Three disks in failure groups 5, -1, 5; the last one not in use.
  fixed.diskDataPP[0]->failureGroupId = 5;
  fixed.diskDataPP[1]->failureGroupId = -1;
  fixed.diskDataPP[2] = newDisk("d3", "file", 5, 1000);
  fixed.nDiskDataItems = 3;
  fixed.diskDataPP[2]->status = NotInUse;
  ASSERT_EQ(fixed.calcStripeGroupParms2(0), E_OK);
  EXPECT_EQ(fixed.diskDataPP[0]->fgIndex, 0);
  EXPECT_EQ(fixed.diskDataPP[1]->fgIndex, 1);
  EXPECT_EQ(fixed.diskDataPP[2]->fgIndex, 0);
  EXPECT_EQ(fixed.nFailureGroups, 2);
  EXPECT_EQ(fixed.nDisksInUse, 2);
  EXPECT_EQ(fixed.failureGroupBitmapP[0]->countOnes(), 1);
  EXPECT_EQ(fixed.dataDisksBitmapP->testBit(2), 0);

  SGDiskData d{};
  d.nSectors = 1000;
  EXPECT_EQ(StripeGroupDesc::usableFullBlocks(&d, 64), 15);
  d.alignSectors = 8;
  EXPECT_EQ(StripeGroupDesc::usableFullBlocks(&d, 64), 14);

  // Pool 0 holds every disk; an empty Valid pool becomes BeingDeleted
  // only with the flag.
  int id;
  ASSERT_EQ(fixed.createStoragePool(nullptr, "empty", &id), E_OK);
  fixed.poolDataP[1].poolStatus = PoolValid;
  ASSERT_EQ(fixed.calcStripeGroupParms2(0), E_OK);
  EXPECT_EQ(fixed.poolDataP[1].poolStatus, PoolValid);
  EXPECT_EQ(fixed.poolDataP[0].nDisks, 2);  // the NotInUse disk is no pool disk
  EXPECT_EQ(fixed.poolDataP[0].nInUse, 2);
  EXPECT_EQ(fixed.poolDataP[0].nDataFGs, 2);
  ASSERT_EQ(fixed.calcStripeGroupParms2(1), E_OK);
  EXPECT_EQ(fixed.poolDataP[1].poolStatus, PoolBeingDeleted);
  EXPECT_EQ(fixed.poolDataP[0].poolStatus, PoolValid);
}

}  // namespace

// The dump of a 3-disk, 1-pool descriptor, decoded from its image so that
// every derived value is what a reader computes; the suballocator's address
// is masked and times print in UTC.
TEST_F(SGDescTest, GoldenDumpOfThreeDisksAndOnePool)
{
  fixed.diskDataPP[2] = newDisk("d3", "file", 3, 2097152);
  fixed.diskDataPP[2]->holdsMetadata = 0;
  fixed.nDiskDataItems = 3;
  fixed.catQuorumWeight[0] = 0;
  fixed.readQuorum[1] = fixed.writeQuorum[1] = 2;
  for (int i = 0; i < 3; i++)
    fixed.diskDataPP[i]->quorumWeight[0] = fixed.diskDataPP[i]->quorumWeight[1] = 1;
  Decoded dec;
  decode(encode(fixed), &dec);
  ASSERT_EQ(dec.err, E_OK) << dec.msgs;
  std::string oldTz = getenv("TZ") != nullptr ? getenv("TZ") : "";
  setenv("TZ", "UTC", 1);
  tzset();
  fflush(stdout);
  testing::internal::CaptureStdout();
  dec.d.dump(-1);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  if (oldTz.empty())
    unsetenv("TZ");
  else
    setenv("TZ", oldTz.c_str(), 1);
  tzset();
  for (size_t at = out.find("suballocator 0x"); at != std::string::npos; at = out.find("suballocator 0x", at + 1))
  {
    size_t b = at + strlen("suballocator 0x");
    size_t e = out.find(' ', b);
    out.replace(b, e - b, "ADDR");
  }
  if (getenv("KOVA_PRINT_GOLDEN") != nullptr)
    printf("%s", out.c_str());
  EXPECT_EQ(out, sgDescGoldenDump);
  EXPECT_STREQ(StripeMethodName(5), "BalancedRandomCapacity");
  EXPECT_STREQ(StripeMethodName(6), "??");
}

// Absent names, bitmaps and tables print as placeholders; a record with
// sector size 0 shows 0 MB; the second fileset format lists no snapshots.
TEST_F(SGDescTest, DumpPlaceholders)
{
  fixed.diskDataPP[1]->pSectorSize = 0;
  free(fixed.diskDataPP[1]->devNameHintP);
  fixed.diskDataPP[1]->devNameHintP = nullptr;
  fixed.curFmtVersion = 1000;
  fixed.inode0Addr.setNULL();
  fixed.poolDataP[0].poolStatus = 0;
  StripeGroupDesc::freeSharedName(fixed.poolDataP[0].poolNameP);
  fixed.poolDataP[0].poolNameP = nullptr;
  fflush(stdout);
  testing::internal::CaptureStdout();
  fixed.dump(-1);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("    inode 0: INVALID\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(0 MB)"), std::string::npos) << out;
  EXPECT_NE(out.find("        2: NULL: uid "), std::string::npos) << out;
  EXPECT_NE(out.find("       0: not in use\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    dataDisksBitmapP: NULL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    snapshot: version 1 nItem 1"), std::string::npos) << out;
  EXPECT_EQ(out.find(" short-id "), std::string::npos) << out;
}

TEST(SGDescSmallOps, FormatTestsAndSharedNames)
{
  StripeGroupDesc d;
  struct
  {
    int version, filesets, v2;
  } cases[] = {{901, 0, 0}, {902, 1, 0}, {903, 1, 0}, {999, 1, 0}, {1000, 1, 1}};
  for (auto &c : cases)
  {
    d.curFmtVersion = c.version;
    EXPECT_EQ(d.isFilesetsFS(), c.filesets) << c.version;
    EXPECT_EQ(d.isFilesetsV2FS(), c.v2) << c.version;
  }
  EXPECT_EQ(StripeGroupDesc::getSysFlags(), 0x01000101u);
  char *n = StripeGroupDesc::allocSharedName("abc", 0);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "abc");
  StripeGroupDesc::freeSharedName(n);
  n = StripeGroupDesc::allocSharedName(nullptr, 16);
  ASSERT_NE(n, nullptr);
  memset(n, 'x', 16);  // 16 usable bytes
  StripeGroupDesc::freeSharedName(n);
  EXPECT_EQ(StripeGroupDesc::allocSnapData(0), nullptr);
  EXPECT_EQ(StripeGroupDesc::allocSnapData(MaxSGSnapItems + 1), nullptr);
  SGSnapData *t = StripeGroupDesc::allocSnapData(3);
  ASSERT_NE(t, nullptr);
  memset(static_cast<void *>(t), 0, 3 * sizeof(SGSnapData));
  StripeGroupDesc::freeSnapData(t);
}
