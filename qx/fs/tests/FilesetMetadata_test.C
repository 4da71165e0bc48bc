// The fileset metadata file on two file disks: the records byte for byte,
// the validators, the file as created (read back from disk), its open with
// the header count, growth by a block, and bad records met on open.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetIdLookups.h"
#include "qx/fs/FilesetDump.h"
#include "qx/fs/FilesetKernelLookup.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/FilesetRootCheckCalls.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/metadata/tests/inodeLifeTest.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

using namespace inodelifetest;

const int kFilesetInode = 7;
const int kMetaBlock = 64 * 1024;  // 64 slots a block

std::string hex(const uint8_t *p, int n)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++)
  {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// A record as the encoder makes it, for the validator cases.
std::string freshRecord(int recNum, int status)
{
  std::string s(FILESET_RECORD_SIZE, '\0');
  filesetInitRecord(reinterpret_cast<uint8_t *>(&s[0]), recNum, status, 40, "fs1", "c");
  return s;
}

TEST(FilesetMetadataRecords, FilesetRecordEncodesByteForByte)
{
  FilesetRec r;
  r.filesetId = 2;
  r.rootInodeNum = 0x1234;
  r.status = fsStatusBeingLinked;
  r.lowNibble = 0x5;
  r.generation = 9;
  r.ctime = {0x11, 0x22};
  r.mtime = {0x33, 0x44};
  r.snapIds[0] = 7;  // every other slot -1: written as it is
  r.snapRecNums[0] = 60;
  r.nSnapItems = 1;
  r.parentFilesetId = 0;
  r.beforeSnapId = -1;
  r.lastSnapId = 3;
  strcpy(r.name, "fsA");
  strcpy(r.comment, "cm");
  uint8_t rec[FILESET_RECORD_SIZE];
  encodeFilesetRecord(r, rec);
  EXPECT_EQ(hex(rec, 8), "f11e5e7500010400");
  EXPECT_EQ(hex(rec + 12, 44),
            "08000000" "00000002" "00001234" "00000045" "00000009" "00000011" "00000022" "00000033" "00000044"
            "00000007" "ffffffff");
  // The fields at their offsets.
  EXPECT_EQ(LoadBe32(rec), 0xF11E5E75u);
  EXPECT_EQ(LoadBe16(rec + 4), 1);
  EXPECT_EQ(LoadBe16(rec + 6), 1024);
  EXPECT_EQ(rec[12], 0x08);
  EXPECT_EQ(LoadBe32(rec + 16), 2u);
  EXPECT_EQ(LoadBe32(rec + 20), 0x1234u);
  EXPECT_EQ(rec[27], 0x45);  // status 4 in the high nibble, the low nibble kept
  EXPECT_EQ(LoadBe32(rec + 28), 9u);
  EXPECT_EQ(hex(rec + 32, 16), "00000011000000220000003300000044");
  EXPECT_EQ(LoadBe32(rec + 48), 7u);
  EXPECT_EQ(LoadBe32(rec + 52), 0xFFFFFFFFu);
  EXPECT_EQ(LoadBe32(rec + 176), 60u);
  EXPECT_EQ(LoadBe32(rec + 180), 0u);
  EXPECT_EQ(hex(rec + 304, 16), "0000000100000000ffffffff00000003");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 512)), "fsA");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 768)), "cm");
  // The checksum: the big-endian words' sum without the checksum word,
  // plus 0x5C2BE72D.
  uint32_t sum = 0x5C2BE72D;
  for (int i = 0; i < FILESET_RECORD_SIZE; i += 4)
    if (i != 8)
      sum += LoadBe32(rec + i);
  EXPECT_EQ(LoadBe32(rec + 8), sum);

  FilesetRec back;
  ASSERT_EQ(decodeFilesetRecord(rec, &back), E_OK);
  EXPECT_EQ(back.status, fsStatusBeingLinked);
  EXPECT_EQ(back.lowNibble, 5);
  EXPECT_EQ(back.snapIds[0], 7);
  EXPECT_EQ(back.snapIds[1], -1);
  EXPECT_EQ(back.lastSnapId, 3);
  EXPECT_STREQ(back.comment, "cm");

  // A slot id of 0 on disk is none in memory.
  StoreBe32(rec + 48, 0);
  ASSERT_EQ(decodeFilesetRecord(rec, &back), E_OK);
  EXPECT_EQ(back.snapIds[0], -1);
  // A name that runs over its field is refused.
  memset(rec + 512, 'x', 256);
  EXPECT_EQ(decodeFilesetRecord(rec, &back), E_VALIDATE);
}

TEST(FilesetMetadataRecords, SnapItemRecordAndStatusNibble)
{
  SnapItemRec s;
  s.snapId = 4;
  s.status = fsStatusBeingDeletedOne;
  s.ctime = {1, 2};
  s.recNum = 61;
  s.snapDirInum = 99;
  s.generation = 3;
  s.snapInodeDA[0] = 0xAB;
  strcpy(s.name, "snap");
  uint8_t rec[FILESET_RECORD_SIZE];
  encodeSnapItemRecord(s, rec);
  EXPECT_EQ(hex(rec + 12, 40),
            "09000000" "00000004" "00000080" "00000001" "00000002" "0000003d" "00000063" "00000003" "00000000"
            "ab000000");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 512)), "snap");
  EXPECT_EQ(filesetRecordStatus(rec), fsStatusBeingDeletedOne);

  // The status of either kind changes in the high nibble of its byte only.
  struct
  {
    int type, byte;
  } kinds[] = {{recTypeFileset, 27}, {recTypeSnapItem, 23}};
  for (auto &k : kinds)
  {
    uint8_t r[FILESET_RECORD_SIZE] = {};
    r[12] = static_cast<uint8_t>(0x08 | k.type);
    r[k.byte] = 0x2B;
    filesetSetRecordStatus(r, fsStatusUnlinked);
    EXPECT_EQ(r[k.byte], 0x7B) << k.type;
    EXPECT_EQ(filesetRecordStatus(r), fsStatusUnlinked) << k.type;
  }

  // A record in use of the other kind is refused by either decoder.
  FilesetRec f;
  EXPECT_EQ(decodeFilesetRecord(rec, &f), E_VALIDATE);
  std::string fr = freshRecord(3, fsStatusInUse);
  SnapItemRec back;
  EXPECT_EQ(decodeSnapItemRecord(reinterpret_cast<const uint8_t *>(fr.data()), &back), E_VALIDATE);
}

TEST(FilesetMetadataRecords, StatusNames)
{
  struct
  {
    int status;
    const char *name, *display;
  } cases[] = {{0, "empty", "Unused"},         {2, "inUse", "Linked"},     {7, "unlinked", "Unlinked"},
               {9, "beingDeletedTwo", "Deleting"}, {11, "invalid", "Invalid"}, {15, "invalid", "Invalid"},
               {-1, "invalid", "Invalid"}};
  for (auto &c : cases)
  {
    EXPECT_STREQ(filesetStatusToString(c.status), c.name) << c.status;
    EXPECT_STREQ(filesetStatusToDisplayString(c.status), c.display) << c.status;
  }
}

// The validators over single records, headers and blocks; a failing record
// writes one error log entry of code 117, none while an offline check runs.
class FilesetMetadataValidators : public LLFileTest
{
};

TEST_F(FilesetMetadataValidators, RecordsHeadersAndBlocks)
{
  auto rec = [](void (*change)(uint8_t *)) {
    std::string s = freshRecord(3, fsStatusInUse);
    change(reinterpret_cast<uint8_t *>(&s[0]));
    return s;
  };
  struct
  {
    const char *what;
    std::string data;
    Errno err;
  } records[] = {
    {"fresh", rec([](uint8_t *) {}), E_OK},
    {"checksum 0x42", rec([](uint8_t *r) { r[100] ^= 1; StoreBe32(r + 8, 0x42); }), E_OK},
    {"recordLen not 1024", rec([](uint8_t *r) { StoreBe16(r + 6, 512); filesetSetRecordChecksum(r); }), E_OK},
    {"empty record of type 5", rec([](uint8_t *r) { r[12] = 5; filesetSetRecordChecksum(r); }), E_OK},
    {"bad checksum", rec([](uint8_t *r) { r[100] ^= 1; }), E_VALIDATE},
    {"bad magic", rec([](uint8_t *r) { r[0] = 0; filesetSetRecordChecksum(r); }), E_VALIDATE},
    {"version 2", rec([](uint8_t *r) { StoreBe16(r + 4, 2); filesetSetRecordChecksum(r); }), E_VALIDATE},
    {"in use, type 2", rec([](uint8_t *r) { r[12] = 0x0A; filesetSetRecordChecksum(r); }), E_VALIDATE},
  };
  for (auto &c : records)
  {
    errLogLines.clear();
    FilesetValidateArg arg = {d.sg, 3, 0};
    EXPECT_EQ(filesetValidateRecord(c.data.data(), &arg), c.err) << c.what;
    EXPECT_EQ(errorLines(117), c.err == E_OK ? 0 : 1) << c.what;
  }
  errLogLines.clear();
  d.sg->offlineFsckRunning = 1;
  FilesetValidateArg arg = {d.sg, 3, 0};
  EXPECT_EQ(filesetValidateRecord(records[7].data.data(), &arg), E_VALIDATE);
  EXPECT_EQ(errorLines(117), 0);
  d.sg->offlineFsckRunning = 0;

  struct
  {
    int version, recordLen;
    uint32_t magic;
    Errno err;
  } headers[] = {{1, 12, FILESET_HEADER_MAGIC, E_OK},
                 {1, 0, FILESET_HEADER_MAGIC, E_OK},
                 {2, 12, FILESET_HEADER_MAGIC, E_VALIDATE},
                 {1, 13, FILESET_HEADER_MAGIC, E_VALIDATE},
                 {1, 12, FILESET_RECORD_MAGIC ^ 1, E_VALIDATE}};
  for (auto &h : headers)
  {
    uint8_t b[FILESET_HEADER_SIZE];
    filesetFormatFileHeader(b, FILESET_HEADER_SIZE, 1);
    StoreBe32(b, h.magic);
    StoreBe16(b + 4, static_cast<uint16_t>(h.version));
    StoreBe16(b + 6, static_cast<uint16_t>(h.recordLen));
    EXPECT_EQ(filesetValidateHeader(reinterpret_cast<char *>(b), nullptr), h.err) << h.version << " " << h.recordLen;
  }

  uint8_t list[FILESET_HEADER_SIZE];
  filesetFormatRecoveryList(list);
  EXPECT_EQ(filesetValidateRecoveryList(reinterpret_cast<char *>(list), nullptr), E_OK);
  list[100] ^= 1;
  EXPECT_EQ(filesetValidateRecoveryList(reinterpret_cast<char *>(list), nullptr), E_VALIDATE);
  StoreBe32(list + 8, 0x42);
  EXPECT_EQ(filesetValidateRecoveryList(reinterpret_cast<char *>(list), nullptr), E_OK);

  // A block of 8 slots: slots 0-4 without a magic pass; slot 5 without
  // the record magic fails; slot 0 with the header magic is a header.
  std::string block(8 * FILESET_RECORD_SIZE, '\0');
  for (int j = 5; j < 8; j++)
    block.replace(static_cast<size_t>(j) * FILESET_RECORD_SIZE, FILESET_RECORD_SIZE, freshRecord(j, 0));
  FilesetValidateArg barg = {d.sg, 0, 8 * FILESET_RECORD_SIZE};
  EXPECT_EQ(filesetValidateBlock(block.data(), &barg), E_OK);
  block[0] = 1;  // neither magic in slot 0: accepted
  EXPECT_EQ(filesetValidateBlock(block.data(), &barg), E_OK);
  filesetFormatFileHeader(reinterpret_cast<uint8_t *>(&block[0]), FILESET_HEADER_SIZE, 1);
  StoreBe16(&block[4], 2);
  EXPECT_EQ(filesetValidateBlock(block.data(), &barg), E_VALIDATE);
  StoreBe16(&block[4], 1);
  EXPECT_EQ(filesetValidateBlock(block.data(), &barg), E_OK);
  errLogLines.clear();
  block.replace(5 * FILESET_RECORD_SIZE, FILESET_RECORD_SIZE, std::string(FILESET_RECORD_SIZE, '\0'));
  EXPECT_EQ(filesetValidateBlock(block.data(), &barg), E_VALIDATE);
  EXPECT_EQ(errorLines(117), 1);
}

// The file made at format time in an inode of the fixture's inode file,
// with 64 KB metadata blocks, and opened through its handle on a mounted
// file system.
class FilesetMetadataFile : public LLFileRecordTest
{
 protected:
  FileSystem *fs = nullptr;

  void SetUp() override
  {
    LLFileRecordTest::SetUp();
    d.sg->sgDesc.subblocksPerInodeBlock = kMetaBlock / 512;
    d.sg->sgDesc.defaultMetadataReplicas = 2;
    d.sg->sgDesc.defaultMaxMetadataReplicas = 2;
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(FileSystem), mdPermanent, muGeneral, nullptr, "test fs");
    ASSERT_NE(p, nullptr);
    fs = new (p) FileSystem();
    fs->inodeFileP = ino;
    d.sg->fsP = fs;
    fileBlockAllocatorP = map;
  }

  void TearDown() override
  {
    FilesetMetadata::closeFilesetMetadata(d.sg);
    fileBlockAllocatorP = nullptr;
    d.sg->fsP = nullptr;
    shSeg()->unpinnedMallocPool.shFree(fs, muGeneral);
    LLFileRecordTest::TearDown();
  }

  void construct()
  {
    Buffer *b = testBuffer(kMetaBlock, 0x77);
    ASSERT_EQ(ConstructFilesetMetadataFile(kFilesetInode, d.sg, ino, map, 0, b), E_OK);
    delete b;
  }

  // Block n of the file as it is on disk (read without a validator).
  // Through the handle's file while it is open (one object per file).
  std::string block(int64_t n)
  {
    LLOpenFile *f = fs->filesetFileP;
    if (f == nullptr)
    {
      f = newFile();
      f->inode0FileP = ino;
      EXPECT_EQ(f->open(kFilesetInode, 0, FILESET_RECORD_SIZE, nullptr), E_OK);
    }
    Buffer *b = testBuffer(kMetaBlock);
    EXPECT_EQ(f->readBlock(n, b, 0, nullptr, nullptr), E_OK);
    std::string s(dataOf(b), kMetaBlock);
    delete b;
    if (f != fs->filesetFileP)
      drop(f);
    return s;
  }

  // Overwrites record recNum through the open handle's file.
  void putRecordThroughHandle(int recNum, const std::string &bytes)
  {
    Buffer *b = testBuffer(FILESET_RECORD_SIZE);
    memcpy(dataOf(b), bytes.data(), FILESET_RECORD_SIZE);
    ASSERT_EQ(fs->filesetFileP->writeRecord(filesetRecordSlot(recNum), b, FILESET_RECORD_SIZE, nullptr, nullptr,
                                            UnknownBlock, 0),
              E_OK);
    delete b;
  }

  // Overwrites record recNum on disk with the bytes.
  void putRecord(int recNum, const std::string &bytes)
  {
    LLOpenFile *f = newFile();
    f->inode0FileP = ino;
    ASSERT_EQ(f->open(kFilesetInode, 0, FILESET_RECORD_SIZE, nullptr), E_OK);
    Buffer *b = testBuffer(FILESET_RECORD_SIZE);
    memcpy(dataOf(b), bytes.data(), FILESET_RECORD_SIZE);
    ASSERT_EQ(f->writeRecord(filesetRecordSlot(recNum), b, FILESET_RECORD_SIZE, nullptr, nullptr, UnknownBlock, 0),
              E_OK);
    delete b;
    drop(f);
  }
};

TEST_F(FilesetMetadataFile, CreatedFileLayoutOnDisk)
{
  construct();
  std::string b0 = block(0);
  const auto *p = reinterpret_cast<const uint8_t *>(b0.data());
  // The header, zero up to byte 511.
  EXPECT_EQ(hex(p, 12), "f11e5e700001000c00000001");
  EXPECT_EQ(b0.substr(12, 500), std::string(500, '\0'));
  // The recovery list with its checksum and 125 empty entries.
  EXPECT_EQ(hex(p + 512, 8), "f11e5e8300010000");
  EXPECT_EQ(LoadBe32(p + 520), CalcChecksum(p + 512, 512, 8));
  for (int i = 0; i < 125; i++)
    ASSERT_EQ(LoadBe32(p + 524 + 4 * i), 0xFFFFFFFFu) << i;
  // Slots 1-4.
  EXPECT_EQ(b0.substr(1024, 4096), std::string(4096, '\0'));
  // Record 0 at byte 5120: the root fileset.
  const uint8_t *r0 = p + 5120;
  EXPECT_EQ(hex(r0, 8), "f11e5e7500010400");
  EXPECT_EQ(LoadBe32(r0 + 8), filesetRecordChecksum(r0));
  EXPECT_EQ(hex(r0 + 12, 16), "08000000000000000000000300000020");
  EXPECT_EQ(hex(r0 + 304, 16), "00000000ffffffffffffffffffffffff");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r0 + 512)), "root");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r0 + 768)), "root fileset");
  // Every other record of block 0: empty, numbered, no root inode.
  for (int n = 1; n < 64 - 5; n++)
  {
    const uint8_t *r = p + 5120 + 1024 * n;
    FilesetRecordHeader h = decodeFilesetRecordHeader(r);
    ASSERT_EQ(h.magic, FILESET_RECORD_MAGIC) << n;
    ASSERT_FALSE(h.inUse) << n;
    ASSERT_EQ(LoadBe32(r + 16), static_cast<uint32_t>(n)) << n;
    ASSERT_EQ(static_cast<int32_t>(LoadBe32(r + 20)), -1) << n;
    ASSERT_EQ(r[27], 0) << n;
    ASSERT_EQ(LoadBe32(r + 8), filesetRecordChecksum(r)) << n;
  }
}

TEST_F(FilesetMetadataFile, OpenCountExpandAndDump)
{
  construct();
  ASSERT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 1, kFilesetInode), E_OK);
  FilesetMetadata *fm = fs->filesetMetaP;
  ASSERT_NE(fm, nullptr);
  EXPECT_EQ(FilesetMetadata::of(d.sg), fm);
  EXPECT_EQ(fs->filesetFileP, fm->fileP);
  EXPECT_EQ(fm->nFilesets, 1u);
  EXPECT_EQ(fm->headerIsStale, 0);
  EXPECT_EQ(fm->slotsPerBlock(), 64);
  std::string out = captureDump([&] { fm->dump(); });
  char want[128];
  snprintf(want, sizeof want, "  Fileset metadata file at 0x%lX, nFilesets 1 headerIsStale 0\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fm)));
  EXPECT_EQ(out.substr(0, strlen(want)), want);

  // The count moves by one and is written; the root fileset keeps it at
  // 1 or more.
  ASSERT_EQ(fm->incNFilesets(), E_OK);
  EXPECT_EQ(LoadBe32(&block(0)[8]), 2u);
  ASSERT_EQ(fm->decNFilesets(), E_OK);
  EXPECT_EQ(fm->decNFilesets(), E_INVAL);
  EXPECT_EQ(fm->nFilesets, 1u);
  // The recovery list is left as it was.
  EXPECT_EQ(LoadBe32(&block(0)[512]), FILESET_RECLIST_MAGIC);

  // A second block holds records 59 to 122.
  ASSERT_EQ(fm->expandMetadataFile(), E_OK);
  EXPECT_EQ(fm->nBlocks(), 2);
  std::string b1 = block(1);
  for (int i = 0; i < 64; i++)
  {
    const uint8_t *r = reinterpret_cast<const uint8_t *>(b1.data()) + 1024 * i;
    ASSERT_EQ(LoadBe32(r), FILESET_RECORD_MAGIC) << i;
    ASSERT_EQ(LoadBe32(r + 16), static_cast<uint32_t>(59 + i)) << i;
  }
  EXPECT_EQ(filesetFirstRecordOfBlock(1, 64), 59);
  EXPECT_EQ(filesetFirstRecordOfBlock(2, 64), 123);

  // Opened again, the grown file reads through and keeps its count.
  FilesetMetadata::closeFilesetMetadata(d.sg);
  EXPECT_EQ(fs->filesetMetaP, nullptr);
  EXPECT_EQ(fs->filesetFileP, nullptr);
  ASSERT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 1, kFilesetInode), E_OK);
  EXPECT_EQ(fs->filesetMetaP->nBlocks(), 2);
  EXPECT_EQ(fs->filesetMetaP->nFilesets, 1u);
  EXPECT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 1, kFilesetInode), E_EXIST);
}

TEST_F(FilesetMetadataFile, OpenWithoutAFileOrWithABadRecord)
{
  // A file system of format 901 without the file: no handle, no error.
  d.sg->sgDesc.curFmtVersion = 901;
  d.sg->sgDesc.filesetMetadataFileInode = -1;
  EXPECT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 0, -1), E_OK);
  EXPECT_EQ(fs->filesetMetaP, nullptr);
  // A newer one whose descriptor names none: 2.
  d.sg->sgDesc.curFmtVersion = 1000;
  EXPECT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 0, -1), E_NOENT);
  EXPECT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 1, 0), E_NOENT);

  // A record in use with type 2 fails the open with 214 and an entry of
  // code 117 for each of the two replicas read; the descriptor's inode is
  // used with explicit 0.
  construct();
  d.sg->sgDesc.filesetMetadataFileInode = kFilesetInode;
  std::string bad = freshRecord(10, fsStatusInUse);
  bad[12] = 0x0A;
  filesetSetRecordChecksum(reinterpret_cast<uint8_t *>(&bad[0]));
  putRecord(10, bad);
  errLogLines.clear();
  EXPECT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 0, -1), E_VALIDATE);
  EXPECT_EQ(fs->filesetMetaP, nullptr);
  EXPECT_EQ(errorLines(117), 2);
  // While an offline check runs the handle is kept and nothing is logged.
  errLogLines.clear();
  d.sg->offlineFsckRunning = 1;
  EXPECT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 0, -1), E_OK);
  EXPECT_NE(fs->filesetMetaP, nullptr);
  EXPECT_EQ(errorLines(117), 0);
  d.sg->offlineFsckRunning = 0;
}

// The test's creation of a reserved metadata file: made at inode 8 with
// blocks of createSubblocks subblocks.
StripeGroup *seamSg;
LLOpenFile *seamInodeFile;
BaseAllocMap *seamMap;
int createSubblocks;
int deletedInode;

Errno createAt8(StripeGroup *, int *inodeP)
{
  Errno err = E_OK;
  LLOpenFile *f = LLOpenFile::New(seamSg, &err);
  if (f == nullptr)
    return E_NOMEM;
  f->inode0FileP = seamInodeFile;
  if (err == E_OK)
    err = f->create(8, 0, seamMap, createSubblocks, 2, 2, 1, -1);
  if (err == E_OK)
    err = f->sync();
  delete f;
  *inodeP = 8;
  return err;
}

Errno recordDelete(StripeGroup *, int inodeNum)
{
  deletedInode = inodeNum;
  return E_OK;
}

TEST_F(FilesetMetadataFile, CreateOnAMountedFileSystem)
{
  // Without the creation of a reserved metadata file: not supported, no
  // inode.
  int inode = 5;
  EXPECT_EQ(CreateFilesetMetadataFile(d.sg, map, &inode), KovaErrno(ENOSYS));
  EXPECT_EQ(inode, -1);

  seamSg = d.sg;
  seamInodeFile = ino;
  seamMap = map;
  deletedInode = -1;
  filesetFileSeam.createMetaFile = createAt8;
  filesetFileSeam.deleteMetaFile = recordDelete;
  // Blocks too small for the header and a record: the new file is
  // deleted again.
  createSubblocks = 8;
  EXPECT_EQ(CreateFilesetMetadataFile(d.sg, map, &inode), E_INVAL);
  EXPECT_EQ(inode, -1);
  EXPECT_EQ(deletedInode, 8);
  // 64 KB blocks: formatted, the root fileset in it, nothing deleted.
  deletedInode = -1;
  createSubblocks = kMetaBlock / 512;
  ASSERT_EQ(CreateFilesetMetadataFile(d.sg, map, &inode), E_OK);
  EXPECT_EQ(inode, 8);
  EXPECT_EQ(deletedInode, -1);
  ASSERT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 1, 8), E_OK);
  EXPECT_EQ(fs->filesetMetaP->nFilesets, 1u);
  resetFilesetFileSeam();
  EXPECT_EQ(DeleteFilesetMetadataFile(d.sg, -1), E_OK);
  EXPECT_EQ(DeleteFilesetMetadataFile(d.sg, 8), KovaErrno(ENOSYS));
}

}  // namespace

namespace {

using namespace inodelifetest;

// The fileset object cache over the file above: one node, so the locks
// need no tokens.
class FilesetMetadataCache : public FilesetMetadataFile
{
 protected:
  void SetUp() override
  {
    FilesetMetadataFile::SetUp();
    static const Errno registered = FilesetHashTab::registerObjType();
    ASSERT_EQ(registered, E_OK);
    FilesetHashTabP = FilesetHashTab::create();
    ASSERT_NE(FilesetHashTabP, nullptr);
    construct();
    d.sg->sgDesc.filesetMetadataFileInode = kFilesetInode;
    ASSERT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 0, -1), E_OK);
  }

  void TearDown() override
  {
    EXPECT_EQ(FilesetHashTabP->cleanup(d.sg, -1, FSCLEAN_DESTROY), E_OK);
    FilesetHashTab::destroy(FilesetHashTabP);
    FilesetHashTabP = nullptr;
    resetSGServices();
    FilesetMetadataFile::TearDown();
  }

  Fileset *find(int id, int mode, Errno want = E_OK)
  {
    Fileset *f = nullptr;
    EXPECT_EQ(findFilesetById(d.sg, id, 0, mode, &f), want) << id;
    return f;
  }

  // Objects of the table holding loaded data.
  int cachedObjects()
  {
    int n = 0;
    FilesetHashTabP->htMutex.acquire();
    for (int b = 0; b < FilesetHashTabP->nbuckets; b++)
      for (BaseCacheObj *p = FilesetHashTabP->buckets.get()[b].get(); p != nullptr; p = p->hashNextP.get())
        n += p->cached ? 1 : 0;
    FilesetHashTabP->htMutex.release();
    return n;
  }

  // The status byte of record n on disk.
  int diskStatus(int n) { return static_cast<uint8_t>(block(0)[static_cast<size_t>(5120 + 1024 * n + 27)]) >> 4; }
};

TEST_F(FilesetMetadataCache, LookupsAndTheirRefusals)
{
  int inserts = FilesetHashTabP->nInserts;
  // Record numbers from 1000 on, and ids such as -1, are refused before
  // any object or read.
  FilesetMDObj *o = nullptr;
  EXPECT_EQ(getFilesetMDObj(d.sg, 1000, 0, lm_ro, &o, nullptr, 0), E_VALIDATE);
  EXPECT_EQ(getFilesetMDObj(d.sg, 1000, 0, lm_ro, &o, nullptr, FSMD_FILESET), E_VALIDATE);
  find(-1, lm_ro, E_INVAL);
  find(1000, lm_ro, E_INVAL);
  // A snapshot that does not exist: 2, no object.
  EXPECT_EQ(getFilesetMDObj(d.sg, 0, 3, lm_ro, &o, nullptr, FSMD_FILESET), E_NOENT);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(FilesetHashTabP->nInserts, inserts);

  // The root fileset, loaded once and then used from the cache.
  Fileset *root = find(0, lm_ro);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name(), "root");
  EXPECT_STREQ(root->comment(), "root fileset");
  EXPECT_EQ(root->rootInodeNum, 3);
  EXPECT_EQ(root->status, fsStatusInUse);
  EXPECT_EQ(root->parentFilesetId, -1);
  int loads = root->cachedLoads;
  root->release(lm_ro);
  EXPECT_EQ(find(0, lm_ro), root);
  EXPECT_EQ(root->cachedLoads, loads);
  root->release(lm_ro);

  // An empty record: 2 and nothing kept without the flag; an empty
  // fileset with it.
  EXPECT_EQ(getFilesetMDObj(d.sg, 4, 0, lm_ro, &o, nullptr, FSMD_FILESET), E_NOENT);
  EXPECT_EQ(o, nullptr);
  ASSERT_EQ(getFilesetMDObj(d.sg, 4, 0, lm_ro, &o, nullptr, FSMD_FILESET | FSMD_ACCEPT_EMPTY), E_OK);
  EXPECT_EQ(o->status, fsStatusEmpty);
  EXPECT_EQ(o->filesetId, 4);
  EXPECT_EQ(o->rootInodeNum, -1);
  o->release(lm_ro);

  // A record of the other kind in use: 214.
  SnapItem *si = nullptr;
  EXPECT_EQ(findSnapItemByRecordNum(d.sg, 0, lm_ro, &si), E_VALIDATE);
}

TEST_F(FilesetMetadataCache, WritesAndAFailedWriteRereads)
{
  Fileset *f = find(0, lm_xw);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->cancelUpdate(fsStatusUnlinked), E_OK);
  EXPECT_EQ(diskStatus(0), fsStatusUnlinked);
  EXPECT_EQ(static_cast<int32_t>(LoadBe32(&block(0)[5120 + 308])), -1);
  // The armed write failure: 22, the data dropped, the disk unchanged;
  // the next access reads the record again.
  TriggerPoint::arm("FilesetWriteFail", 1);
  EXPECT_EQ(f->cancelUpdate(fsStatusInUse), E_INVAL);
  EXPECT_FALSE(f->dataValid());
  int loads = f->cachedLoads;
  f->release(lm_xw);
  EXPECT_EQ(diskStatus(0), fsStatusUnlinked);
  f = find(0, lm_ro);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->cachedLoads, loads + 1);
  EXPECT_EQ(f->status, fsStatusUnlinked);
  f->release(lm_ro);

  // finishCreate: unlinked, generation + 1, and then the header count;
  // a failed record write leaves the count alone.
  std::string rec(FILESET_RECORD_SIZE, '\0');
  filesetInitRecord(reinterpret_cast<uint8_t *>(&rec[0]), 2, fsStatusBeingCreated, 50, "new", "");
  putRecordThroughHandle(2, rec);
  f = find(2, lm_xw);
  ASSERT_NE(f, nullptr);
  TriggerPoint::arm("FilesetWriteFail", 1);
  EXPECT_EQ(f->finishCreate(), E_INVAL);
  f->release(lm_xw);
  EXPECT_EQ(LoadBe32(&block(0)[8]), 1u);
  EXPECT_EQ(FilesetMetadata::of(d.sg)->nFilesets, 1u);
  EXPECT_EQ(diskStatus(2), fsStatusBeingCreated);
  f = find(2, lm_xw);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->finishCreate(), E_OK);
  f->release(lm_xw);
  std::string b0 = block(0);
  EXPECT_EQ(diskStatus(2), fsStatusUnlinked);
  EXPECT_EQ(LoadBe32(&b0[5120 + 2048 + 28]), 1u);
  EXPECT_EQ(LoadBe32(&b0[8]), 2u);
}

// The ids a directory lookup asks for: a fileset's parent, and the
// fileset rooted at an inode, answered by the cached object without a
// read, and by the file when nothing cached matches.
TEST_F(FilesetMetadataCache, ParentAndRootInodeLookupsAnswerFromTheCacheOrTheFile)
{
  int id = -2;
  EXPECT_EQ(findFilesetIdByRootInodeNum(nullptr, d.sg, 3, 0, &id, 0), E_OK);
  EXPECT_EQ(id, 0);
  Fileset *f = nullptr;
  ASSERT_EQ(createNewFileset(d.sg, 60, "f1", "", &f), E_OK);
  ASSERT_EQ(f->finishCreate(), E_OK);
  const int fid = f->filesetId;
  f->release(lm_xw);
  int parent = -2;
  EXPECT_EQ(findParentFilesetId(nullptr, d.sg, fid, 0, &parent, 0), E_OK);
  EXPECT_EQ(parent, -1);  // not linked
  f = find(fid, lm_xw);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->beginLink(0, nullptr), E_OK);
  ASSERT_EQ(f->finishLink(), E_OK);
  f->release(lm_xw);
  EXPECT_EQ(findParentFilesetId(nullptr, d.sg, fid, 0, &parent, 0), E_OK);
  EXPECT_EQ(parent, 0);

  // Cached: the object answers, not the file (whose record another node
  // may since have changed under its token: here the disk names another
  // root).
  std::string moved(FILESET_RECORD_SIZE, '\0');
  filesetInitRecord(reinterpret_cast<uint8_t *>(&moved[0]), fid, fsStatusUnlinked, 66, "f1", "");
  putRecordThroughHandle(fid, moved);
  const int loads = f->cachedLoads;
  const int inserts = FilesetHashTabP->nInserts;
  id = -2;
  EXPECT_EQ(findFilesetIdByRootInodeNum(nullptr, d.sg, 60, 0, &id, 0), E_OK);
  EXPECT_EQ(id, fid);
  EXPECT_EQ(f->cachedLoads, loads);
  EXPECT_EQ(FilesetHashTabP->nInserts, inserts);
  // Nothing cached is rooted at 66: the file answers.
  id = -2;
  EXPECT_EQ(findFilesetIdByRootInodeNum(nullptr, d.sg, 66, 0, &id, 0), E_OK);
  EXPECT_EQ(id, fid);
  ASSERT_EQ(FilesetHashTabP->cleanup(d.sg, -1, FSCLEAN_DESTROY), E_OK);
  EXPECT_EQ(findFilesetIdByRootInodeNum(nullptr, d.sg, 60, 0, &id, 0), E_NOENT);
  f = find(fid, lm_xw);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->restore(fsStatusInUse, 60, 0, nullptr, nullptr), E_OK);
  f->release(lm_xw);
  // Dropped from the cache: found in the file.
  ASSERT_EQ(FilesetHashTabP->cleanup(d.sg, -1, FSCLEAN_DESTROY), E_OK);
  id = -2;
  EXPECT_EQ(findFilesetIdByRootInodeNum(nullptr, d.sg, 60, 0, &id, 0), E_OK);
  EXPECT_EQ(id, fid);
  // The lookups leave nothing locked: the record can be changed.
  f = find(fid, lm_xw);
  ASSERT_NE(f, nullptr);
  f->release(lm_xw);

  struct Refusal
  {
    const char *what;
    bool byInode;
    int64_t value;  // the inode or the fileset id
    Errno want;
  } refusals[] = {
    {"no fileset rooted there", true, 61, E_NOENT},
    {"no fileset rooted at the inode all ones", true, -1, E_NOENT},
    {"no fileset rooted at inode 0", true, 0, E_NOENT},
    {"no record of that id", false, 5, E_NOENT},
    {"an id that names no record", false, -1, E_INVAL},
    {"an id past the last record", false, 1000, E_INVAL},
    {"the root fileset has no parent", false, 0, E_OK},
  };
  for (const Refusal &r : refusals)
  {
    SCOPED_TRACE(r.what);
    int out = -2;
    if (r.byInode)
      EXPECT_EQ(findFilesetIdByRootInodeNum(nullptr, d.sg, r.value, 0, &out, 0), r.want);
    else
      EXPECT_EQ(findParentFilesetId(nullptr, d.sg, static_cast<int>(r.value), 0, &out, 0), r.want);
    EXPECT_EQ(out, -1);
  }

  // In use without a parent: a damaged record, unless the offline check
  // runs, which repairs such records.
  f = find(fid, lm_xw);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->restore(fsStatusInUse, 60, -1, nullptr, nullptr), E_OK);
  f->release(lm_xw);
  EXPECT_EQ(findParentFilesetId(nullptr, d.sg, fid, 0, &parent, 0), E_VALIDATE);
  EXPECT_EQ(parent, -1);
  d.sg->offlineFsckRunning = 1;
  EXPECT_EQ(findParentFilesetId(nullptr, d.sg, fid, 0, &parent, 0), E_OK);
  EXPECT_EQ(parent, -1);
  d.sg->offlineFsckRunning = 0;
}

// The file's write check tells the header from the records: a record or
// header no read would take for one never reaches the disk, and the
// refusal is named by its type.
TEST_F(FilesetMetadataCache, ARecordThatFailsItsWriteCheckNeverReachesTheDisk)
{
  FilesetMetadata::classInit();
  LLOpenFile *file = fs->filesetFileP;
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->recordCheckType, bcFilesetRecord);
  const std::string before = block(0);
  std::string rec(FILESET_RECORD_SIZE, '\0');
  filesetInitRecord(reinterpret_cast<uint8_t *>(&rec[0]), 3, fsStatusInUse, 60, "third", "");
  struct
  {
    const char *what;
    int slot, len, offset;
    uint8_t value;
  } refused[] = {
      {"a record of another magic", filesetRecordSlot(3), FILESET_RECORD_SIZE, 0, 0x00},
      {"a record of another version", filesetRecordSlot(3), FILESET_RECORD_SIZE, 5, 0x02},
      {"a record in use of no type", filesetRecordSlot(3), FILESET_RECORD_SIZE, 12, 0x0F},
      {"a record as long as a header", filesetRecordSlot(3), FILESET_HEADER_SIZE, 0, 0xF1},
  };
  for (const auto &c : refused)
  {
    Buffer *b = testBuffer(FILESET_RECORD_SIZE);
    memcpy(dataOf(b), rec.data(), FILESET_RECORD_SIZE);
    dataOf(b)[c.offset] = static_cast<char>(c.value);
    const uint64_t was = blockChecksRefused(bcFilesetRecord);
    testing::internal::CaptureStderr();
    EXPECT_EQ(file->writeRecord(c.slot, b, c.len, nullptr, nullptr, UnknownBlock, 0), E_VALIDATE) << c.what;
    const std::string line = testing::internal::GetCapturedStderr();
    delete b;
    EXPECT_EQ(blockChecksRefused(bcFilesetRecord), was + 1) << c.what;
    EXPECT_NE(line.find("fileset record to be written at"), std::string::npos) << c.what << ": " << line;
  }
  EXPECT_EQ(block(0), before);
  // The header and a sound record pass; a record's checksum is its
  // writer's to set.
  ASSERT_EQ(FilesetMetadata::of(d.sg)->writeHeader(), E_OK);
  rec[600] = 1;
  putRecordThroughHandle(3, rec);
  EXPECT_EQ(block(0).substr(5120 + 3 * 1024, FILESET_RECORD_SIZE), rec);
}

TEST_F(FilesetMetadataCache, ClosingTheFileDropsItsCachedRecords)
{
  for (int i = 0; i < 10; i++)
  {
    Fileset *f = find(0, lm_ro);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name(), "root");
    f->release(lm_ro);
    // Dropped with the file: nothing of it is left cached.
    EXPECT_EQ(cachedObjects(), 1) << i;
    FilesetMetadata::closeFilesetMetadata(d.sg);
    EXPECT_EQ(cachedObjects(), 0) << i;
    ASSERT_EQ(FilesetMetadata::openFilesetMetadata(d.sg, ino, 0, -1), E_OK);
  }
}

// A fileset's life through its record, and a snapshot item's.
TEST_F(FilesetMetadataCache, StateChangesReachTheRecord)
{
  Fileset *f = nullptr;
  ASSERT_EQ(createNewFileset(d.sg, 60, "life", "first", &f), E_OK);
  ASSERT_EQ(f->filesetId, 1);
  struct Step
  {
    const char *what;
    std::function<Errno()> change;
    Errno err;
    int status, parent;
  };
  Step steps[] = {
    {"finishLink before linking", [&] { return f->finishLink(); }, E_INVAL, fsStatusBeingCreated, -1},
    {"finishCreate", [&] { return f->finishCreate(); }, E_OK, fsStatusUnlinked, -1},
    {"beginLink", [&] { return f->beginLink(0, nullptr); }, E_OK, fsStatusBeingLinked, 0},
    {"finishLink", [&] { return f->finishLink(); }, E_OK, fsStatusInUse, 0},
    {"beginUnLink", [&] { return f->beginUnLink(nullptr); }, E_OK, fsStatusBeingUnLinked, 0},
    {"finishUnLink", [&] { return f->finishUnLink(); }, E_OK, fsStatusUnlinked, -1},
    {"changeName too long", [&] { return f->changeName(std::string(256, 'n').c_str(), "c"); },
     KovaErrno(ENAMETOOLONG), fsStatusUnlinked, -1},
    {"changeName comment only", [&] { return f->changeName(nullptr, "second"); }, E_OK, fsStatusUnlinked, -1},
    {"beginDelete", [&] { return f->beginDelete(fsStatusBeingDeleted, nullptr); }, E_OK, fsStatusBeingDeleted, -1},
    {"beginDelete again", [&] { return f->beginDelete(fsStatusBeingDeleted, nullptr); }, E_OK,
     fsStatusBeingDeleted, -1},
  };
  for (Step &st : steps)
  {
    EXPECT_EQ(st.change(), st.err) << st.what;
    const char *r = &block(0)[5120 + 1024];
    EXPECT_EQ(static_cast<uint8_t>(r[27]) >> 4, st.status) << st.what;
    EXPECT_EQ(static_cast<int32_t>(LoadBe32(r + 308)), st.parent) << st.what;
  }
  std::string b0 = block(0);
  EXPECT_EQ(std::string(&b0[5120 + 1024 + 512]), "life");
  EXPECT_EQ(std::string(&b0[5120 + 1024 + 768]), "second");
  EXPECT_EQ(LoadBe32(&b0[8]), 2u);
  // No snapshot shows it: the delete ends empty, the count goes back.
  EXPECT_EQ(f->getDeletedFilesetStatus(), fsStatusEmpty);
  EXPECT_EQ(f->finishDelete(fsStatusEmpty), E_OK);
  f->release(lm_xw);
  b0 = block(0);
  EXPECT_EQ(static_cast<uint8_t>(b0[5120 + 1024 + 12]), 0);  // not in use, a fileset record
  EXPECT_EQ(std::string(&b0[5120 + 1024 + 512]), "");
  EXPECT_EQ(static_cast<int32_t>(LoadBe32(&b0[5120 + 1024 + 20])), -1);
  EXPECT_EQ(LoadBe32(&b0[8]), 1u);

  // A snapshot item in the free record 2 (an empty record is formatted as
  // a fileset's: the item's generation word is what lies at its place).
  const uint32_t genBefore = LoadBe32(&block(0)[5120 + 2048 + 40]);
  FilesetMDObj *o = nullptr;
  ASSERT_EQ(getFilesetMDObj(d.sg, 2, 0, lm_xw, &o, nullptr, FSMD_ACCEPT_EMPTY), E_OK);
  auto *si = static_cast<SnapItem *>(o);
  ASSERT_EQ(si->beginCreate(1, "snap1"), E_OK);
  EXPECT_EQ(si->finishCreate(), E_INVAL);  // no snapshot directory yet
  si->snapDirInodeNum = 99;
  ASSERT_EQ(si->finishCreate(), E_OK);
  b0 = block(0);
  const char *r = &b0[5120 + 2048];
  EXPECT_EQ(static_cast<uint8_t>(r[12]), 0x09);
  EXPECT_EQ(static_cast<uint8_t>(r[23]) >> 4, fsStatusInUse);
  EXPECT_EQ(LoadBe32(r + 16), 1u);
  EXPECT_EQ(LoadBe32(r + 32), 2u);
  EXPECT_EQ(LoadBe32(r + 36), 99u);
  EXPECT_EQ(LoadBe32(r + 40), genBefore + 1);
  EXPECT_EQ(std::string(r + 512), "snap1");
  ASSERT_EQ(si->beginDelete(), E_OK);
  ASSERT_EQ(si->finishDelete(), E_OK);
  si->release(lm_xw);
  EXPECT_EQ(static_cast<uint8_t>(block(0)[5120 + 2048 + 23]) >> 4, fsStatusEmpty);
  // Still cached, now empty; once dropped, an empty record is no answer.
  SnapItem *back = nullptr;
  ASSERT_EQ(findSnapItemByRecordNum(d.sg, 2, lm_ro, &back), E_OK);
  EXPECT_EQ(back->status, fsStatusEmpty);
  EXPECT_STREQ(back->name(), "");
  back->release(lm_ro);
  ASSERT_EQ(FilesetHashTabP->cleanup(d.sg, -1, FSCLEAN_DESTROY), E_OK);
  EXPECT_EQ(findSnapItemByRecordNum(d.sg, 2, lm_ro, &back), E_NOENT);
}

// The attributes the list command reads, and a fileset put back as a
// restored snapshot has it.
TEST_F(FilesetMetadataCache, AttributesAndRestore)
{
  Fileset *root = find(0, lm_xw);
  ASSERT_NE(root, nullptr);
  kova_fileset_attr_t a;
  memset(&a, 0x5A, sizeof a);
  ASSERT_EQ(root->getFilesetAttr(&a), E_OK);
  EXPECT_EQ(a.rootInodeNum, 3);
  EXPECT_EQ(a.filesetId, 0);
  EXPECT_EQ(a.parentFilesetId, -1);
  EXPECT_EQ(a.status, fsStatusInUse);
  EXPECT_EQ(a.ctimeSec, root->ctime.sec);
  EXPECT_EQ(a.ctimeNsec, root->ctime.nsec);
  EXPECT_EQ(a.nSnapItems, 0);
  EXPECT_STREQ(a.name, "root");
  EXPECT_STREQ(a.comment, "root fileset");
  EXPECT_EQ(a.name[sizeof a.name - 1], 0) << "the rest of the field cleared";
  // Not loaded (a failed write dropped the data): 17.
  TriggerPoint::arm("FilesetWriteFail", 1);
  EXPECT_EQ(root->cancelUpdate(fsStatusInUse), E_INVAL);
  EXPECT_EQ(root->getFilesetAttr(&a), E_EXIST);
  root->release(lm_xw);

  // A fileset created and then restored, one step after the other, each
  // read back from the disk.
  Fileset *f = nullptr;
  ASSERT_EQ(createNewFileset(d.sg, 60, "fs1", "c1", &f), E_OK);
  ASSERT_EQ(f->finishCreate(), E_OK);
  ASSERT_EQ(FilesetMetadata::of(d.sg)->nFilesets, 2u);
  const int id = f->filesetId;
  struct Step
  {
    const char *what;
    int status, root, parent;
    const char *name, *comment;
    // On disk after it.
    bool inUse;
    int diskStatus, diskRoot, diskParent;
    const char *diskName, *diskComment;
    uint32_t count;
  } steps[] = {
    {"linked", fsStatusInUse, 70, 0, nullptr, nullptr, true, fsStatusInUse, 70, 0, "fs1", "c1", 2},
    {"unlinked, renamed", fsStatusUnlinked, 71, 0, "fs2", nullptr, true, fsStatusUnlinked, 71, -1, "fs2", "c1", 2},
    {"a new comment", fsStatusUnlinked, 71, -1, nullptr, "c2", true, fsStatusUnlinked, 71, -1, "fs2", "c2", 2},
    // No snapshot shows it: it ends empty and no longer counts.
    {"deleted", fsStatusDeleted, 0, 0, nullptr, nullptr, false, fsStatusEmpty, -1, -1, "", "", 1},
  };
  for (const Step &st : steps)
  {
    SCOPED_TRACE(st.what);
    ASSERT_EQ(f->restore(st.status, st.root, st.parent, st.name, st.comment), E_OK);
    std::string b0 = block(0);
    FilesetRec r;
    ASSERT_EQ(decodeFilesetRecord(reinterpret_cast<const uint8_t *>(b0.data()) +
                                      filesetRecordSlot(id) * FILESET_RECORD_SIZE,
                                  &r),
              E_OK);
    EXPECT_EQ(r.inUse, st.inUse);
    EXPECT_EQ(r.status, st.diskStatus);
    EXPECT_EQ(r.rootInodeNum, st.diskRoot);
    EXPECT_EQ(r.parentFilesetId, st.diskParent);
    EXPECT_STREQ(r.name, st.diskName);
    EXPECT_STREQ(r.comment, st.diskComment);
    EXPECT_EQ(decodeFilesetFileHeader(reinterpret_cast<const uint8_t *>(b0.data())).nFilesets, st.count);
  }
  f->release(lm_xw);
  // An empty fileset is left alone.
  ASSERT_EQ(getFilesetMDObj(d.sg, id, 0, lm_xw, reinterpret_cast<FilesetMDObj **>(&f), nullptr,
                            FSMD_FILESET | FSMD_ACCEPT_EMPTY),
            E_OK);
  const int loads = f->cachedLoads;
  EXPECT_EQ(f->restore(fsStatusEmpty, 5, 5, "x", "y"), E_OK);
  EXPECT_EQ(f->status, fsStatusEmpty);
  EXPECT_EQ(f->rootInodeNum, -1);
  EXPECT_EQ(f->cachedLoads, loads);
  f->release(lm_xw);
  EXPECT_EQ(FilesetMetadata::of(d.sg)->nFilesets, 1u);
}

// The delay point of a record's access: armed with a count it goes off on
// the pass the count names and on every pass after it until it is
// disarmed; each time the thread waits 10 seconds as "delayed" (here
// recorded instead) and the access then goes on.
std::vector<std::string> readDelays;
void recordReadDelay(int seconds, int reason, const char *text)
{
  readDelays.push_back(std::to_string(seconds) + " " + std::to_string(reason) + " " + text);
}

TEST_F(FilesetMetadataCache, ReadDelayGoesOffFromItsPassOn)
{
  readDelays.clear();
  filesetReadDelayHookP = recordReadDelay;
  TriggerPoint::arm("FilesetReadDelay", 2);
  const size_t want[] = {0, 1, 2, 3};
  for (size_t pass = 0; pass < 4; pass++)
  {
    Fileset *f = find(0, lm_ro);
    ASSERT_NE(f, nullptr) << pass;
    EXPECT_STREQ(f->name(), "root") << pass;
    f->release(lm_ro);
    EXPECT_EQ(readDelays.size(), want[pass]) << pass;
  }
  TriggerPoint::arm("FilesetReadDelay", -1);
  Fileset *f = find(0, lm_ro);
  ASSERT_NE(f, nullptr);
  f->release(lm_ro);
  EXPECT_EQ(readDelays.size(), 3u);
  EXPECT_EQ(readDelays[0], "10 3 delayed");
  filesetReadDelayHookP = nullptr;
}

TEST_F(FilesetMetadataCache, RevokeAndCleanup)
{
  Fileset *f = find(0, lm_ro);
  ASSERT_NE(f, nullptr);
  // A revoke that leaves a read mode keeps the data; one to nl drops them.
  int ro = lm_ro, nl = lm_nl;
  f->lk.eff_token_mode = lm_xw;
  EXPECT_EQ(filesetTokenRevoke(f, &f->lk, nullptr, &ro, nullptr), E_OK);
  EXPECT_TRUE(f->dataValid());
  f->lk.eff_token_mode = lm_ro;
  EXPECT_EQ(filesetTokenRevoke(f, &f->lk, nullptr, &ro, nullptr), E_OK);
  EXPECT_TRUE(f->dataValid());
  EXPECT_EQ(filesetTokenRevoke(f, &f->lk, nullptr, &nl, nullptr), E_OK);
  EXPECT_FALSE(f->dataValid());
  f->lk.eff_token_mode = lm_xw;  // on one node the lock manager keeps xw
  f->release(lm_ro);

  // A clean-up skips an object locked elsewhere without waiting; a
  // destroying one stops on it with 16.
  f = find(0, lm_xw);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FilesetHashTabP->cleanup(d.sg, -1, 0), E_OK);
  EXPECT_TRUE(f->dataValid());
  EXPECT_EQ(FilesetHashTabP->cleanup(d.sg, -1, FSCLEAN_DESTROY), E_BUSY);
  EXPECT_TRUE(f->dataValid());
  f->release(lm_xw);
  // Unlocked, it is dropped; the stale sweep passes over valid objects.
  EXPECT_EQ(releaseStaleFilesetObjects(FilesetHashTabP), E_OK);
  EXPECT_TRUE(f->dataValid());
  EXPECT_EQ(FilesetHashTabP->cleanup(d.sg, -1, 0), E_OK);
  EXPECT_FALSE(f->dataValid());
  EXPECT_EQ(FilesetHashTabP->cleanup(d.sg, -1, FSCLEAN_DESTROY), E_OK);
  f = find(0, lm_ro);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name(), "root");
  f->release(lm_ro);
}

}  // namespace

namespace {

using namespace inodelifetest;

// The lookups that scan the file.
class FilesetMetadataLookups : public FilesetMetadataCache
{
 protected:
  void putFileset(int n, int status, const char *name, int rootInode)
  {
    std::string rec(FILESET_RECORD_SIZE, '\0');
    filesetInitRecord(reinterpret_cast<uint8_t *>(&rec[0]), n, status, rootInode, name, "");
    putRecordThroughHandle(n, rec);
  }
};

class RejectAll : public FilesetPredicate
{
 public:
  int select(const uint8_t *) override { return 0; }
};

TEST_F(FilesetMetadataLookups, FindsByNameAndRootInode)
{
  putFileset(3, fsStatusUnlinked, "alpha", 40);
  Fileset *f = nullptr;
  ASSERT_EQ(findFilesetByName(d.sg, "alpha", lm_ro, &f, 1), E_OK);
  EXPECT_EQ(f->filesetId, 3);
  EXPECT_EQ(f->rootInodeNum, 40);
  f->release(lm_ro);
  f = reinterpret_cast<Fileset *>(8);
  EXPECT_EQ(findFilesetByName(d.sg, "beta", lm_ro, &f, 1), E_NOENT);
  EXPECT_EQ(f, nullptr);

  // By root inode (the kernel's lookup): the root fileset for inode 3.
  FilesetMDObj *o = nullptr;
  int64_t inode = 3;
  ASSERT_EQ(filesetScan(d.sg, scanFilesetByRootInode, 0, FSMD_FILESET, lm_ro, &inode, &o), E_OK);
  EXPECT_EQ(o->filesetId, 0);
  o->release(lm_ro);
  inode = 99;
  EXPECT_EQ(filesetScan(d.sg, scanFilesetByRootInode, 0, FSMD_FILESET, lm_ro, &inode, &o), E_NOENT);
  EXPECT_EQ(o, nullptr);
  // A snapshot that does not exist, and a kind that is none.
  EXPECT_EQ(filesetScan(d.sg, scanFilesetByRootInode, 4, FSMD_FILESET, lm_ro, &inode, &o), E_NOENT);
  EXPECT_EQ(filesetScan(d.sg, 9, 0, FSMD_FILESET, lm_ro, &inode, &o), E_INVAL);
  // A bad record in use met by a scan ends it with 214.
  std::string bad(FILESET_RECORD_SIZE, '\0');
  filesetInitRecord(reinterpret_cast<uint8_t *>(&bad[0]), 5, fsStatusInUse, 41, "bad", "");
  bad[600] = 1;  // the checksum no longer holds
  putRecordThroughHandle(5, bad);
  EXPECT_EQ(findFilesetByName(d.sg, "beta", lm_ro, &f, 1), E_VALIDATE);
}

TEST_F(FilesetMetadataLookups, ListingsAndDuplicates)
{
  putFileset(1, fsStatusInUse, "dup", 40);
  putFileset(2, fsStatusBeingLinked, "dup", 41);
  putFileset(3, fsStatusBeingCreated, "other", 42);
  FilesetList list;
  ASSERT_EQ(getAllFilesets(d.sg, lm_ro, &list, 1, nullptr), E_OK);
  ASSERT_EQ(list.count, 3);  // root, dup (the later record), other
  FilesetList::entry *e = list.find("dup");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->fsetMDObjP, nullptr);
  EXPECT_EQ(e->fsetMDObjP->recNum, 2);
  EXPECT_EQ(list.find(3), list.find("other"));
  RejectAll none;
  ASSERT_EQ(getAllFilesets(d.sg, lm_ro, &list, 1, &none), E_OK);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.head, nullptr);
  // A list of snapshot items is not a fileset listing.
  SnapshotList snaps;
  EXPECT_EQ(getAllFilesets(d.sg, lm_ro, &snaps, 1, nullptr), E_INVAL);

  // By name list: only entries without an object get one.
  FilesetList names;
  ASSERT_EQ(names.add("other", 5), E_OK);
  EXPECT_EQ(names.add("other", 5), E_EXIST);
  ASSERT_EQ(names.add("missing", 0), E_OK);
  ASSERT_EQ(names.add("missing", 0), E_OK);
  ASSERT_EQ(getFilesetsByNameList(d.sg, lm_ro, &names, 1), E_OK);
  EXPECT_EQ(names.count, 3);
  ASSERT_NE(names.find("other")->fsetMDObjP, nullptr);
  EXPECT_EQ(names.find("other")->fsetMDObjP->filesetId, 3);
  EXPECT_EQ(names.find("missing")->fsetMDObjP, nullptr);
}

TEST_F(FilesetMetadataLookups, CreateTakesTheFirstFreeRecordAndGrowsTheFile)
{
  Fileset *f = nullptr;
  ASSERT_EQ(createNewFileset(d.sg, 50, "fresh", "a comment", &f), E_OK);
  EXPECT_EQ(f->filesetId, 1);
  f->release(lm_xw);
  EXPECT_EQ(diskStatus(1), fsStatusBeingCreated);
  EXPECT_EQ(std::string(&block(0)[5120 + 1024 + 512]), "fresh");
  // A name of 256 characters is refused with the record kept locked.
  std::string longName(256, 'n');
  ASSERT_EQ(createNewFileset(d.sg, 51, longName.c_str(), "", &f), KovaErrno(ENAMETOOLONG));
  f->release(lm_xw);

  // Every record of the first block in use: the file grows by a block and
  // the new fileset takes its first record, 59.
  for (int n = 2; n < 59; n++)
    putFileset(n, fsStatusInUse, ("fs" + std::to_string(n)).c_str(), 100 + n);
  EXPECT_EQ(FilesetMetadata::of(d.sg)->nBlocks(), 1);
  ASSERT_EQ(createNewFileset(d.sg, 60, "grown", "", &f), E_OK);
  EXPECT_EQ(f->filesetId, 59);
  f->release(lm_xw);
  EXPECT_EQ(FilesetMetadata::of(d.sg)->nBlocks(), 2);
  EXPECT_EQ(std::string(&block(1)[512]), "grown");
}

}  // namespace

namespace {

using namespace inodelifetest;

// The inode checks the completion asks for, as a table: inode → (is a
// fileset root, what ".." names).
struct RootFacts
{
  int inode, isRoot, dotdot;
};
std::vector<RootFacts> rootFacts;

Errno factsRootIno(StripeGroup *, int, int inode, int *isRootP)
{
  for (const RootFacts &f : rootFacts)
    if (f.inode == inode)
    {
      *isRootP = f.isRoot;
      return E_OK;
    }
  return E_NOENT;
}

Errno factsDotDot(StripeGroup *, int, int inode, int *parentP)
{
  for (const RootFacts &f : rootFacts)
    if (f.inode == inode)
    {
      *parentP = f.dotdot;
      return E_OK;
    }
  return E_NOENT;
}

class FilesetMetadataTakeover : public FilesetMetadataLookups
{
 protected:
  void SetUp() override
  {
    FilesetMetadataLookups::SetUp();
    filesetRootChecks.checkRootIno = factsRootIno;
    filesetRootChecks.lookupDotDot = factsDotDot;
  }
  void TearDown() override
  {
    resetFilesetRootChecks();
    rootFacts.clear();
    FilesetMetadataLookups::TearDown();
  }
};

TEST_F(FilesetMetadataTakeover, CompletionSettlesEveryHalfDoneChange)
{
  struct
  {
    int status, rootInode, isRoot, dotdot;
    int after;
  } cases[] = {
    {fsStatusBeingLinked, 40, 1, 40, fsStatusUnlinked},  // ".." names itself
    {fsStatusBeingLinked, 41, 1, 3, fsStatusInUse},      // ".." names another directory
    {fsStatusBeingUnLinked, 42, 1, 42, fsStatusUnlinked},
    {fsStatusBeingCreated, 43, 0, 0, fsStatusEmpty},     // no root inode
    {fsStatusBeingCreated, 44, 1, 0, fsStatusUnlinked},  // a valid fileset root
    {fsStatusBeingDeleted, 45, 1, 0, fsStatusBeingDeleted},
    {fsStatusInUse, 46, 1, 3, fsStatusInUse},
  };
  int n = 1;
  for (auto &c : cases)
  {
    std::string rec(FILESET_RECORD_SIZE, '\0');
    filesetInitRecord(reinterpret_cast<uint8_t *>(&rec[0]), n, c.status, c.rootInode,
                      ("f" + std::to_string(n)).c_str(), "");
    StoreBe32(&rec[308], 0);  // linked below the root fileset
    filesetSetRecordChecksum(reinterpret_cast<uint8_t *>(&rec[0]));
    putRecordThroughHandle(n++, rec);
    if (c.rootInode != 43)
      rootFacts.push_back({c.rootInode, c.isRoot, c.dotdot});
  }
  std::string out;
  {
    testing::internal::CaptureStdout();
    ASSERT_EQ(PVXCompleteFilesetOps(0, d.sg), E_OK);
    out = testing::internal::GetCapturedStdout();
  }
  std::string b0 = block(0);
  n = 1;
  for (auto &c : cases)
  {
    const char *r = &b0[static_cast<size_t>(5120 + 1024 * n)];
    EXPECT_EQ(static_cast<uint8_t>(r[27]) >> 4, c.after) << n;
    if (c.after == fsStatusUnlinked && c.status != fsStatusBeingCreated)
    {
      EXPECT_EQ(static_cast<int32_t>(LoadBe32(r + 308)), -1) << n;
    }
    n++;
  }
  // The completed creation: generation raised, and the count.
  EXPECT_EQ(LoadBe32(&b0[5120 + 1024 * 5 + 28]), 1u);
  EXPECT_EQ(LoadBe32(&b0[8]), 2u);
  EXPECT_EQ(out.find("Fileset f6 (id 6) has been incompletely deleted."), out.rfind("Fileset f6"));
  EXPECT_NE(out.find("Fileset f6 (id 6) has been incompletely deleted."), std::string::npos);

  // Nothing left to settle: a second pass changes nothing.
  ASSERT_EQ(PVXCompleteFilesetOps(0, d.sg), E_OK);
  EXPECT_EQ(block(0).substr(5120, 1024 * 8), b0.substr(5120, 1024 * 8));
  // Without the namespace's checks the pass stops on the first change.
  resetFilesetRootChecks();
  std::string rec(FILESET_RECORD_SIZE, '\0');
  filesetInitRecord(reinterpret_cast<uint8_t *>(&rec[0]), 9, fsStatusBeingLinked, 47, "f9", "");
  putRecordThroughHandle(9, rec);
  EXPECT_EQ(PVXCompleteFilesetOps(0, d.sg), KovaErrno(ENOSYS));
  EXPECT_EQ(diskStatus(9), fsStatusBeingLinked);
}

// Message 109 as the module sends it.
class FilesetMetadataKernelLookup : public FilesetMetadataCache
{
 protected:
  void SetUp() override
  {
    FilesetMetadataCache::SetUp();
    savedSlot = StripeGroupCfg::stripeGroupP[StripeGroupCfg::maxStripeGroups - 1];
    StripeGroupCfg::stripeGroupP[StripeGroupCfg::maxStripeGroups - 1] = d.sg;
  }
  void TearDown() override
  {
    StripeGroupCfg::stripeGroupP[StripeGroupCfg::maxStripeGroups - 1] = savedSlot;
    shSeg()->acceptingNewSessions = 1;
    FilesetMetadataCache::TearDown();
  }
  struct Reply
  {
    Errno err;
    uint32_t objP;
  };
  // The record in plain memory (the module's form), answered in place.
  Reply ask(int what, int64_t inode, int mode = lm_ro, uint32_t sgXor = 0)
  {
    alignas(8) uint8_t raw[sizeof(MBFindFilesetParms)] = {};
    auto *p = reinterpret_cast<MBFindFilesetParms *>(raw);
    p->hdr.msgType = 109;
    p->sgP = sxForm(d.sg) ^ sgXor;
    p->what = what;
    p->wantFileset = 1;
    p->lockMode = mode;
    memcpy(p->value, &inode, sizeof inode);
    p->kernelThread = 77;
    p->replyErr = -1;
    p->replyObjP = 0xDEAD;
    HandleMBFindFileset(&p->hdr);
    return Reply{p->replyErr, p->replyObjP};
  }
  StripeGroup *savedSlot = nullptr;
};

TEST_F(FilesetMetadataKernelLookup, FindByRootInodeHandsTheLockToTheKernel)
{
  Reply p = ask(scanFilesetByRootInode, 3);
  ASSERT_EQ(p.err, E_OK);
  ASSERT_NE(p.objP, 0u);
  auto *f = static_cast<FilesetMDObj *>(sxPtr(p.objP));
  EXPECT_EQ(f->filesetId, 0);
  // The ro stays held for the kernel, which gives it back when done.
  EXPECT_EQ((f->lk.lock_state >> 43) & 0x7FF, 1u);
  f->lk.unlock_pelix(f, lm_ro);
  EXPECT_EQ((f->lk.lock_state >> 43) & 0x7FF, 0u);
  // An exclusive mode names the kernel thread as its writer.
  p = ask(scanFilesetByRootInode, 3, lm_xw);
  ASSERT_EQ(p.err, E_OK);
  EXPECT_EQ(static_cast<FilesetMDObj *>(sxPtr(p.objP)), f);
  EXPECT_EQ(f->lk.writer, 77);
  EXPECT_EQ(f->lk.lock_flags & lfDaemonWriter, 0);
  // Taken back as the daemon's to release it here.
  f->lk.writer = LkObj::myWriterId();
  f->lk.lock_flags |= lfDaemonWriter;
  f->lk.unlock_pelix(f, lm_xw);

  struct
  {
    int what;
    int64_t inode;
    int mode;
    Errno err;
  } cases[] = {
    {scanFilesetByRootInode, 99, lm_ro, E_NOENT},  // no such fileset root
    {5, 3, lm_ro, E_INVAL},                        // a kind the kernel may not ask
    {scanAll, 3, lm_ro, E_INVAL},
    {scanFilesetByRootInode, 3, lm_lx, E_INVAL},   // not a mode to hand over
  };
  for (auto &c : cases)
  {
    Reply q = ask(c.what, c.inode, c.mode);
    EXPECT_EQ(q.err, c.err) << c.what << " " << c.inode;
    EXPECT_EQ(q.objP, 0u) << c.what;
  }
  // A stripe group the daemon does not know, a file system without
  // fileset metadata, and a daemon not serving.
  EXPECT_EQ(ask(scanFilesetByRootInode, 3, lm_ro, 0x100).err, E_INVAL);
  FilesetMetadata::closeFilesetMetadata(d.sg);
  EXPECT_EQ(ask(scanFilesetByRootInode, 3).err, E_NOENT);
  shSeg()->acceptingNewSessions = 0;
  EXPECT_EQ(ask(scanFilesetByRootInode, 3).err, E_STALE);
}

}  // namespace

namespace {

using namespace inodelifetest;

class CapturePrinter : public FilesetPrinter
{
 public:
  std::string outText, errText;
  void out(const char *t) override { outText += t; }
  void err(const char *t) override { errText += t; }
};

using FilesetMetadataDebugger = FilesetMetadataCache;

TEST_F(FilesetMetadataDebugger, DumpAndPatchOneRecord)
{
  CapturePrinter p;
  DumpFileset(&p, d.sg, 1000, 0);
  EXPECT_NE(p.errText.find("Fileset id 1000 invalid\n"), std::string::npos);
  EXPECT_NE(p.errText.find("  Error 214 displaying fileset data\n"), std::string::npos);

  CapturePrinter root;
  DumpFileset(&root, d.sg, 0, 0);
  EXPECT_EQ(root.errText, "");
  for (const char *line : {"Metadata of fileset 0 in snapshot 0:\n", "  magic: 0xF11E5E75 format version: 1\n",
                           "  filesetId: 0 rootInodeNum: 3\n", "  status: inUse (2)\n", "  parentFilesetId: -1\n",
                           "  name: root\n", "  comment: root fileset\n"})
    EXPECT_NE(root.outText.find(line), std::string::npos) << line;

  struct
  {
    const char *field, *value;
    Errno err;
    const char *says;
    int status;  // on disk afterwards
  } patches[] = {
    {"status", "deleted", E_INVAL, "Invalid status deleted\n", fsStatusInUse},
    {"status", "beingLinked", E_OK, "Changing fileset status from 2 (inUse) to 4 (beingLinked)\n",
     fsStatusBeingLinked},
    {"status", "invalid", E_OK, "to 15 (invalid)\n", 15},
    {"rootInodeNum", "12x", E_INVAL, "Invalid number 12x\n", 15},
    {"rootInodeNum", "40", E_OK, "Changing root inode number from 3 to 40\n", 15},
    {"owner", "1", E_INVAL, "Invalid patch fileset subcommand owner\n", 15},
    {"checksum", "maybe", E_INVAL, "Invalid checksum arg maybe\n", 15},
  };
  for (auto &c : patches)
  {
    CapturePrinter q;
    EXPECT_EQ(DoPatchFileset(&q, d.sg, 0, c.field, c.value), c.err) << c.field << " " << c.value;
    std::string all = q.outText + q.errText;
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
    char last[128];
    snprintf(last, sizeof last, "doPatchFileset: id 0 subCmd %s arg %s err %d\n", c.field, c.value, c.err);
    EXPECT_NE(q.outText.find(last), std::string::npos) << q.outText;
    EXPECT_EQ(diskStatus(0), c.status) << c.field << " " << c.value;
  }
  EXPECT_EQ(static_cast<int32_t>(LoadBe32(&block(0)[5120 + 20])), 40);

  // An invalid checksum: the record fails validation from then on; the
  // dump still prints it and ends with the error.
  CapturePrinter bad;
  ASSERT_EQ(DoPatchFileset(&bad, d.sg, 0, "checksum", "invalid"), E_OK);
  EXPECT_EQ(bad.outText.find("Recalculating checksum"), std::string::npos);
  EXPECT_EQ(LoadBe32(&block(0)[5120 + 8]), 0xCCCCCCCCu);
  CapturePrinter again;
  EXPECT_EQ(DoPatchFileset(&again, d.sg, 0, "status", "inUse"), E_VALIDATE);
  CapturePrinter shown;
  DumpFileset(&shown, d.sg, 0, 0);
  EXPECT_NE(shown.outText.find("recordLen: 1024 checksum 0xCCCCCCCC isInUse 1 type 0\n"), std::string::npos) << shown.outText;
  EXPECT_NE(shown.errText.find("  Error 214 displaying fileset data\n"), std::string::npos);
  // The cached object does not see it until it is read again.
  EXPECT_EQ(FilesetHashTabP->cleanup(d.sg, -1, FSCLEAN_DESTROY), E_OK);
  Fileset *f = nullptr;
  EXPECT_EQ(findFilesetById(d.sg, 0, 0, lm_ro, &f), E_VALIDATE);
}

// The dump command's "filesets" section, as the file system layer's start
// connects it.
TEST_F(FilesetMetadataDebugger, DaemonDumpShowsTheHandle)
{
  StripeGroupCfg::stripeGroupP[StripeGroupCfg::maxStripeGroups - 1] = d.sg;
  Fileset *f = nullptr;
  ASSERT_EQ(findFilesetById(d.sg, 0, 0, lm_ro, &f), E_OK);
  FilesetMetadata::classInit();
  std::string out = captureDump([] { EXPECT_EQ(DoDumpCommand("filesets", nullptr, 0, 0), 1); });
  f->release(lm_ro);
  StripeGroupCfg::stripeGroupP[StripeGroupCfg::maxStripeGroups - 1] = nullptr;
  EXPECT_NE(out.find("Stripe group "), std::string::npos) << out;
  EXPECT_NE(out.find("  Fileset metadata file at 0x"), std::string::npos) << out;
  EXPECT_NE(out.find(", nFilesets 1 headerIsStale 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    id 0 rootInode 3 nSnapItems 0 parent fileset -1"), std::string::npos) << out;
  EXPECT_NE(out.find("status inUse name root\n"), std::string::npos) << out;
}

}  // namespace
