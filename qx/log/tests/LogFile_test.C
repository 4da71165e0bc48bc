// The log on disks that are regular files: the layout and the descriptor,
// the record registry and encoding, append and force, and the order of a
// force's flushes.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/disk/Disk.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/SGMgrRequests.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

class LogTest : public ::testing::Test
{
 protected:
  void SetUp() override { d.setUp(); }
  void TearDown() override { d.tearDown(); }

  // The descriptor copy c of the log replica on disk (1-based).
  LogFileDescriptor diskDescriptor(int disk, int copy)
  {
    std::string s = d.readSectors(disk - 1, kLogStart + 1 + copy, 1);
    LogFileDescriptor out;
    memcpy(static_cast<void *>(&out), s.data(), sizeof out);
    return out;
  }
  LogSectorHeader sectorHeader(int disk, int64_t sector)
  {
    std::string s = d.readSectors(disk - 1, sector, 1);
    LogSectorHeader h;
    memcpy(static_cast<void *>(&h), s.data(), sizeof h);
    return h;
  }
  int writes(int disk) { return d.disks[disk - 1]->getSched()->nWritesDone; }

  LogTestDisks d;
};

// ---- Layout and descriptor

TEST_F(LogTest, GeometryOfFourBlocks)
{
  d.formatLog(4, {1});
  auto *lf = new LogFile();
  ASSERT_EQ(lf->prepareForIO(d.sg, d.logAddr({1}), 2, 4096, LogFile::accessForAppend), E_OK);
  ASSERT_EQ(lf->nExtents, 4);
  int want[4] = {3, 8, 8, 8};
  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ(lf->extentTab[i].nSectors, want[i]) << i;
    // The data sectors are the last ones of each block.
    EXPECT_EQ(static_cast<int64_t>(lf->extentTab[i].addr.extract(0).getSector()),
              kLogStart + 8 * i + 8 - want[i]);
  }
  EXPECT_EQ(lf->replicaDataSectors[0], 27);
  EXPECT_EQ(static_cast<int64_t>(lf->lfd0Addr.extract(0).getSector()), kLogStart + 1);
  EXPECT_EQ(static_cast<int64_t>(lf->partialAddr[0].extract(0).getSector()), kLogStart + 3);
  EXPECT_EQ(static_cast<int64_t>(lf->partialAddr[1].extract(0).getSector()), kLogStart + 4);
  delete lf;
}

TEST(LogGeometryTest, BlocksThatHoldLittleMoreThanTheHeader)
{
  // x = S - I - 2: 0 puts both partial slots in block 1 (S - 2 data
  // sectors there), 1 puts slot 0 last in block 0 and slot 1 first in
  // block 1 (S - 1 data sectors there).
  struct Case
  {
    int inodeSize;
    int slot0, slot1, block1Data;
  } cases[] = {{3072, 8, 9, 6}, {2560, 7, 8, 7}};
  for (const auto &c : cases)
  {
    LogTestDisks d;
    d.setUp(c.inodeSize, 4096, 12);
    d.formatLog(3, {1});
    auto *lf = new LogFile();
    ASSERT_EQ(lf->prepareForIO(d.sg, d.logAddr({1}), 2, 4096, LogFile::accessForAppend), E_OK) << c.inodeSize;
    EXPECT_EQ(lf->extentTab[0].nSectors, 0);
    EXPECT_EQ(lf->extentTab[1].nSectors, c.block1Data);
    EXPECT_EQ(lf->extentTab[2].nSectors, 8);
    EXPECT_EQ(static_cast<int64_t>(lf->partialAddr[0].extract(0).getSector()), kLogStart + c.slot0);
    EXPECT_EQ(static_cast<int64_t>(lf->partialAddr[1].extract(0).getSector()), kLogStart + c.slot1);
    EXPECT_EQ(lf->replicaDataSectors[0], 3 * 8 - c.inodeSize / 512 - 4);
    delete lf;
    d.tearDown();
  }
}

TEST_F(LogTest, LayoutOfANewLogFile)
{
  int nBlocks = -1;
  int64_t dataBytes = 0;
  EXPECT_EQ(LogFile::calcLogHeaderSize(d.sg), 512 + 4 * 512);
  EXPECT_EQ(LogFile::layoutLogFile(d.sg, 10000, &nBlocks, &dataBytes), E_OK);
  // 20 sectors + 5 header sectors in blocks of 8.
  EXPECT_EQ(nBlocks, 4);
  EXPECT_EQ(dataBytes, 4 * 4096 - 2560);
  // The inode addresses every block directly: 32 slots.
  EXPECT_EQ(LogFile::layoutLogFile(d.sg, 1LL << 30, &nBlocks, &dataBytes), E_OK);
  EXPECT_EQ(nBlocks, 32);
  d.sg->sgDesc.fullBlockSize = 2048;
  EXPECT_EQ(LogFile::layoutLogFile(d.sg, 10000, &nBlocks, &dataBytes), 59);
  EXPECT_EQ(nBlocks, 0);
  EXPECT_EQ(dataBytes, -2560);
  d.sg->sgDesc.fullBlockSize = 4096;
  d.sg->sgDesc.sectorSize = -1;
  EXPECT_EQ(LogFile::calcLogHeaderSize(d.sg), 2560);
}

// A descriptor that names no positive sector size (unset, or zero in a
// zeroed or foreign record) is laid out as the metadata code reads it: in
// sectors of 512 bytes, never divided by.
TEST_F(LogTest, LayoutWithoutASectorSizeUses512)
{
  for (int ss : {-1, 0, -4096})
  {
    SCOPED_TRACE(ss);
    d.sg->sgDesc.sectorSize = ss;
    EXPECT_EQ(LogFile::sgSectorSize(d.sg), 512);
    EXPECT_EQ(LogFile::calcLogHeaderSize(d.sg), 2560);
    int nBlocks = -1;
    int64_t dataBytes = 0;
    EXPECT_EQ(LogFile::layoutLogFile(d.sg, 10000, &nBlocks, &dataBytes), E_OK);
    EXPECT_EQ(nBlocks, 4);
    EXPECT_EQ(dataBytes, 4 * 4096 - 2560);
  }
}

TEST_F(LogTest, OpenForAppendStartsAFreshTail)
{
  d.formatLog(4, {1, 2});
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(lf->getTail(), 14848);
  EXPECT_EQ(lf->nBytesFree, 13392);
  EXPECT_EQ(lf->wrapDelta, 3348);
  EXPECT_EQ(appendTest(lf, SingleLogRec, 14, 1, 2), 14864);
  for (int disk = 1; disk <= 2; disk++)
    for (int copy = 0; copy < 2; copy++)
    {
      std::string s = d.readSectors(disk - 1, kLogStart + 1 + copy, 1);
      const unsigned char *u = reinterpret_cast<const unsigned char *>(s.data());
      EXPECT_EQ(LoadBe32(u + 20), 1u);
      EXPECT_EQ(LoadBe32(u + 40), 7u);
      EXPECT_EQ(LoadBe64(u + 32), 14848u);
      EXPECT_EQ(LoadBe32(u + 24), 27u);
      const unsigned char magic[4] = {0x10, 0x2b, 0x87, 0x5e};
      EXPECT_EQ(memcmp(u, magic, 4), 0);
      const unsigned char flags[4] = {0x01, 0x00, 0x01, 0x01};
      EXPECT_EQ(memcmp(u + 48, flags, 4), 0);
      EXPECT_EQ(LoadBe32(u + 16), CalcChecksum(u, 512, 16));
    }
  closeLog(d.sg, lf);
  // Still in use by group 7: a second open is refused.
  auto *again = new LogFile();
  EXPECT_EQ(again->openForAppend(d.sg, 7, d.logAddr({1, 2}), 2, 4096), E_BUSY);
  delete again;
  // Another group takes it over, beyond every LSN of the old use.
  LogFile *other = openAppend(d.sg, d.logAddr({1, 2}), 8);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->getTail(), ((14848 + 29 * 512) / 512) * 512);
  closeLog(d.sg, other);
}

TEST_F(LogTest, DescriptorCopiesAreCheckedAndTheLaterOneWins)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  LogFileDescriptor desc;
  // A damaged copy is EINVAL; 0x42 in the checksum word accepts anything,
  // a wrong magic with a right checksum is accepted.
  std::string good = d.readSectors(0, kLogStart + 1, 1);
  std::string bad = good;
  bad[100] ^= 1;
  d.writeSectors(0, kLogStart + 1, bad);
  EXPECT_EQ(lf->readLogFileDescriptor(0, 0, &desc), E_INVAL);
  StoreBe32(&bad[16], NoChecksumWord);
  d.writeSectors(0, kLogStart + 1, bad);
  EXPECT_EQ(lf->readLogFileDescriptor(0, 0, &desc), E_OK);
  std::string wrongMagic = good;
  StoreBe32(&wrongMagic[0], 0x12345678);
  StoreBe32(&wrongMagic[16], CalcChecksum(wrongMagic.data(), 512, 16));
  d.writeSectors(0, kLogStart + 1, wrongMagic);
  EXPECT_EQ(lf->readLogFileDescriptor(0, 0, &desc), E_OK);
  EXPECT_EQ(desc.magic.get(), 0x12345678u);
  closeLog(d.sg, lf);
}

// ---- Registry and encoding

TEST(LogConfigTest, FixedLengthsAndRegistration)
{
  registerTestTypes();
  ASSERT_EQ(LogConfig::registerLogRecordFormat(17, "r24r222ggv", nullptr, LRF_RES_REQUIRED | LRF_COMPOUND), E_OK);
  EXPECT_EQ(LogConfig::typeDesc[17].fixedLen, 76);
  EXPECT_TRUE(LogConfig::typeDesc[17].hasVarField);
  EXPECT_TRUE(LogConfig::typeDesc[17].compound);
  // A second registration with the same format keeps the first flags.
  ASSERT_EQ(LogConfig::registerLogRecordFormat(17, "r24r222ggv", nullptr, 0), E_OK);
  EXPECT_TRUE(LogConfig::typeDesc[17].resRequired);
  EXPECT_EQ(LogConfig::typeDesc[1].fixedLen, 2 + 2 + 4 + 8 + 12 + 26);
}

TEST(LogConfigDeathTest, MisuseStopsTheDaemon)
{
  registerTestTypes();
  EXPECT_DEATH((void)LogConfig::registerLogRecordFormat(57, "2", nullptr, 0), "index >= 1");
  EXPECT_DEATH((void)LogConfig::registerLogRecordFormat(20, "2", nullptr, LRF_RES_REQUIRED | LRF_NON_BLOCKING),
               "LRF_NON_BLOCKING");
  EXPECT_DEATH((void)LogConfig::registerLogRecordFormat(21, "2", nullptr, LRF_COMPOUND), "LRF_COMPOUND");
  EXPECT_DEATH((void)LogConfig::registerLogRecordFormat(22, "2x", nullptr, 0), "Unrecognized LogRecordFormat");
  EXPECT_DEATH((void)LogConfig::registerLogRecordFormat(1, "24", nullptr, 0), "strcmp");
}

TEST_F(LogTest, RecordsOnDisk)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  ASSERT_EQ(lf->reserve(14, -1, 3), E_OK);
  int64_t first = appendTest(lf, BeginCompoundRec, 14, 0x1234, 0x01020304);
  int64_t cont = appendTest(lf, ContCompoundRec, 15, 5, 6);
  appendTest(lf, EndCompoundRec, 16, 7, 8);
  int64_t var = appendVar(lf, 9, "abc");
  ASSERT_EQ(forceTo(lf, var), E_OK);
  // One replica: the partly filled sector is in partial slot 0.
  std::string s = d.readSectors(0, kLogStart + 3, 1);
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s.data());
  EXPECT_EQ(LoadBe64(u), 14848u);
  EXPECT_EQ(LoadBe16(u + 8), 16);
  int off = static_cast<int>(first - 14848);
  EXPECT_EQ(LoadBe16(u + off), 0x100E);
  int16_t two;
  int32_t four;
  memcpy(&two, u + off + 2, 2);
  memcpy(&four, u + off + 4, 4);
  EXPECT_EQ(two, 0x1234);
  EXPECT_EQ(four, 0x01020304);
  EXPECT_EQ(LoadBe16(u + (cont - 14848)), 0x200F);
  int voff = static_cast<int>(var - 14848);
  EXPECT_EQ(LoadBe16(u + voff), 0x0002);
  uint16_t vlen;
  memcpy(&vlen, u + voff + 8, 2);
  EXPECT_EQ(vlen, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(u + voff + 10), 4), std::string("abc\0", 4));
  // The record ends after the pad byte.
  EXPECT_EQ(LoadBe16(u + 10), voff + 14 - 16);
  closeLog(d.sg, lf);
}

TEST_F(LogTest, ARecordEndingAtTheSectorEndMovesTheCursorOn)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  // 496 bytes in the first sector: records of 8 bytes (2 + "24" is 8).
  int64_t last = 0;
  for (int i = 0; i < 62; i++)
    last = appendTest(lf, SingleLogRec, 14, i, i);
  EXPECT_EQ(last, 14848 + 16 + 61 * 8);
  int64_t next = appendTest(lf, SingleLogRec, 14, 99, 99);
  EXPECT_EQ(next, 14848 + 512 + 16);
  EXPECT_EQ(lf->curSector, 1);
  // A field crossing the buffer's end (one buffer is one block here, the
  // first extent 3 sectors) starts the write of the full buffer.
  int64_t lsn = next;
  while (lf->curBufferIndex == 0)
    lsn = appendVar(lf, 1, std::string(100, 'x'));
  EXPECT_LE(lf->bdesc[1].lowDataLsn, lsn);
  EXPECT_GE(lf->bdesc[1].lowDataLsn, lf->bdesc[0].lowLsn);
  closeLog(d.sg, lf);
}

TEST(LogEncodingTest, AddressesAndInodesTakeTheFileSystemsWidth)
{
  struct Case
  {
    int daSize, dLen, iLen;
  } cases[] = {{6, 6, 104}, {12, 12, 128}};
  for (const auto &c : cases)
  {
    LogTestDisks d;
    d.setUp(512, 4096, c.daSize);
    ASSERT_EQ(LogConfig::registerLogRecordFormat(40, "r244r2842r", nullptr, LRF_RES_REQUIRED | LRF_COMPOUND), E_OK);
    ASSERT_EQ(LogConfig::registerLogRecordFormat(3, "r28242", nullptr, LRF_NON_BLOCKING), E_OK);
    ASSERT_EQ(LogConfig::registerLogRecordFormat(19, "r2iv", nullptr, LRF_RES_REQUIRED | LRF_COMPOUND), E_OK);
    d.formatLog(4, {1});
    LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
    ASSERT_NE(lf, nullptr);
    RepDiskAddr r;
    r.append(DiskAddr96(1, 5));
    char inode[128];
    memset(inode, 0x5A, sizeof inode);
    int64_t a = 0, b = 0;
    ASSERT_EQ(lf->reserve(19, 0, 1), E_OK);
    ASSERT_EQ(lf->append(19, SingleLogRec, 0, 0, &a, "r2iv", &r, 1, inode, 0, ""), E_OK);
    DiskAddr96 da(2, 7);
    ASSERT_EQ(LogConfig::registerLogRecordFormat(1, "248dr", nullptr, 0), E_OK);
    ASSERT_EQ(lf->append(1, SingleLogRec, 0, 0, &b, "248dr", 1, 2, 3LL, &da, &r), E_OK);
    int rLen = 2 + c.daSize;
    EXPECT_EQ(b - a, 2 + rLen + 2 + c.iLen + 2) << c.daSize;
    int64_t after = lf->getNextLsn();
    EXPECT_EQ(after - b, 2 + 2 + 4 + 8 + c.dLen + rLen) << c.daSize;
    closeLog(d.sg, lf);
    d.tearDown();
  }
}

TEST_F(LogTest, SkipLogWritesReturnsTheSameLsnTwice)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  TriggerPoint::arm("skipLogWrites", 1);
  int64_t a = appendTest(lf, SingleLogRec, 1, 1, 1);
  int64_t b = appendTest(lf, SingleLogRec, 1, 2, 2);
  TriggerPoint::arm("skipLogWrites", -1);
  EXPECT_EQ(a, b);
  closeLog(d.sg, lf);
}

TEST_F(LogTest, NonBlockingAppendWithoutSpace)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  ASSERT_EQ(LogConfig::registerLogRecordFormat(3, "r28242", nullptr, LRF_NON_BLOCKING), E_OK);
  lf->mutex.acquire();
  int freeBytes = lf->nBytesFree;
  lf->nBytesFree = 10;
  lf->mutex.release();
  RepDiskAddr r;
  int64_t lsn = 5;
  EXPECT_EQ(lf->append(3, SingleLogRec, 0, 0, &lsn, "r28242", &r, 1, 2LL, 3, 4, 5), E_WOULDWRAP);
  EXPECT_EQ(lsn, 0);
  EXPECT_FALSE(lf->appendOrReserveInProgress);
  EXPECT_EQ(lf->nAppendsInProgress, 0);
  lf->mutex.acquire();
  lf->nBytesFree = freeBytes;
  lf->mutex.release();
  closeLog(d.sg, lf);
}

// ---- Force

TEST_F(LogTest, ForceWithOneReplicaUsesThePartialSlotsInTurn)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  int64_t a = appendTest(lf, SingleLogRec, 14, 1, 1);
  ASSERT_EQ(forceTo(lf, a), E_OK);
  LogSectorHeader h0 = sectorHeader(1, kLogStart + 3);
  EXPECT_EQ(h0.sectorLsn.get(), 14848u);
  EXPECT_EQ(h0.validLen.get(), 8);
  // Its home sector is not written while partly filled.
  EXPECT_EQ(sectorHeader(1, kLogStart + 5).sectorLsn.get(), 0u);
  int64_t b = appendTest(lf, SingleLogRec, 14, 2, 2);
  ASSERT_EQ(forceTo(lf, b), E_OK);
  LogSectorHeader h1 = sectorHeader(1, kLogStart + 4);
  EXPECT_EQ(h1.sectorLsn.get(), 14848u);
  EXPECT_EQ(h1.validLen.get(), 16);
  EXPECT_EQ(sectorHeader(1, kLogStart + 3).validLen.get(), 8);
  EXPECT_EQ(lf->getForceLsn(), b);
  // Forcing again, or below, does no I/O.
  int w = writes(1);
  int started = lf->nForceStartIO;
  ASSERT_EQ(forceTo(lf, b), E_OK);
  ASSERT_EQ(forceTo(lf, a), E_OK);
  EXPECT_EQ(writes(1), w);
  EXPECT_EQ(lf->nForceStartIO, started);
  // An LSN above the last record is clamped to it.
  ASSERT_EQ(forceTo(lf, b + 100000), E_OK);
  EXPECT_EQ(lf->getForceLsn(), b);
  closeLog(d.sg, lf);
}

TEST_F(LogTest, ForcingARecordBeforeTheCurrentSectorWritesOnlyFullSectors)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  int64_t first = appendTest(lf, SingleLogRec, 14, 0, 0);
  for (int i = 1; i < 61; i++)
    appendTest(lf, SingleLogRec, 14, i, i);
  // 8 bytes left in sector 0: a record that crosses into sector 1, then
  // one inside it.
  int64_t crossing = appendVar(lf, 99, std::string(40, 'c'));
  appendTest(lf, SingleLogRec, 14, 100, 100);
  ASSERT_GT(crossing, first);
  ASSERT_EQ(lf->curSector, 1);
  ASSERT_EQ(forceTo(lf, first), E_OK);
  // Sector 0 went home full; nothing went to a partial slot.
  LogSectorHeader home = sectorHeader(1, kLogStart + 5);
  EXPECT_EQ(home.sectorLsn.get(), 14848u);
  EXPECT_EQ(home.validLen.get(), 496);
  EXPECT_EQ(sectorHeader(1, kLogStart + 3).validLen.get(), 0);
  // The next buffer still holds the crossing record's bytes: a force of it
  // writes the partly filled sector.
  EXPECT_EQ(lf->curDescP->lowDataLsn, crossing);
  ASSERT_EQ(forceTo(lf, crossing), E_OK);
  EXPECT_EQ(sectorHeader(1, kLogStart + 3).sectorLsn.get(), 14848u + 512);
  closeLog(d.sg, lf);
}

// Whether every record up to lsn has left the log's buffers for the disk:
// no buffer not yet written holds one.
bool forcedThrough(LogFile *lf, int64_t lsn)
{
  lf->mutex.acquire();
  bool out = true;
  for (int k = 0; k < lf->nBuffers; k++)
  {
    const LogFile::LogBufDesc &b = lf->bdesc[k];
    if ((b.bufState == LogFile::LogBufDesc::active || b.bufState == LogFile::LogBufDesc::full ||
         b.bufState == LogFile::LogBufDesc::writing) &&
        b.lowDataLsn <= lsn)
      out = false;
  }
  lf->mutex.release();
  return out;
}

// A force waits for buffer writes with the log's mutex given up; another
// force meanwhile, of an earlier record, may close the active buffer
// without its partly filled last sector and carry that sector, with
// records the first force must write, into the next buffer.  Each force
// returns only with its records on disk, whatever the others did while it
// waited.
TEST_F(LogTest, ForcesFromSeveralThreadsReturnWithTheirRecordsOnDisk)
{
  d.formatLog(8, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7, 3);
  ASSERT_NE(lf, nullptr);
  const int nThreads = 4, perThread = 1500;
  std::vector<int> early(nThreads, 0);
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < nThreads; t++)
  {
    jobs.push_back(std::make_unique<Job>([lf, t, &early] {
      int64_t previous = 0;
      for (int i = 0; i < perThread; i++)
      {
        // Records of 14 to 60 bytes cross sectors now and then; every
        // other force asks for the record before, so that forces of lower
        // records meet forces of later ones in the same sector.
        int64_t lsn = appendVar(lf, t, std::string(static_cast<size_t>(10 + (i * 7 + t * 13) % 48), 'a' + t));
        int64_t target = (i % 2 == 0 || previous == 0) ? lsn : previous;
        previous = lsn;
        if (forceTo(lf, target) != E_OK || !forcedThrough(lf, target))
          early[t]++;
      }
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  for (auto &j : jobs)
    j->done.wait();
  for (int t = 0; t < nThreads; t++)
    EXPECT_EQ(early[t], 0) << "thread " << t << ": forces that returned before their records were on disk";
  closeLog(d.sg, lf);
}

TEST_F(LogTest, ForceWithTwoReplicasWritesTheSectorInPlace)
{
  d.formatLog(4, {1, 2});
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  int64_t a = appendTest(lf, SingleLogRec, 14, 1, 1);
  ASSERT_EQ(forceTo(lf, a), E_OK);
  for (int disk = 1; disk <= 2; disk++)
  {
    LogSectorHeader h = sectorHeader(disk, kLogStart + 5);
    EXPECT_EQ(h.sectorLsn.get(), 14848u);
    EXPECT_EQ(h.validLen.get(), 8);
    EXPECT_EQ(sectorHeader(disk, kLogStart + 3).validLen.get(), 0);
  }
  closeLog(d.sg, lf);
}

TEST_F(LogTest, ForceFromAMessageHandlerIsCountedUnderMsgHandlers)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  LogFile::resetGlobalStats();
  int64_t a = appendTest(lf, SingleLogRec, 14, 1, 1);
  Thread *me = Thread::currentThP();
  ASSERT_NE(me, nullptr);
  ThreadName saved = me->name;
  me->name = 300;  // a message handler's name
  ASSERT_EQ(forceTo(lf, a), E_OK);
  me->name = saved;
  EXPECT_EQ(LogFile::ForceCountDetail[288], 1);
  closeLog(d.sg, lf);
}

}  // namespace

#ifdef KOVA_TEST_HOOKS
namespace {

std::mutex flushOrderMutex;
std::string flushOrder;
const DiskSched *flushOrderLog = nullptr;
const DiskSched *flushOrderData = nullptr;

// From now on every write (W) and flush (F) of the log's disk (L) and the
// data disk (D) is recorded in flushOrder, in the order they happen.
void recordFlushOrder(const DiskSched *logDisk, const DiskSched *dataDisk)
{
  flushOrderLog = logDisk;
  flushOrderData = dataDisk;
  flushOrder.clear();
  DiskSched::flushRecordP = [](const DiskSched *s, char event) {
    std::lock_guard<std::mutex> g(flushOrderMutex);
    if (s == flushOrderLog || s == flushOrderData)
      flushOrder += std::string(1, event) + (s == flushOrderLog ? "L " : "D ");
  };
}

}  // namespace
#endif

// A log force is a flush point: file data written before it on another
// disk is flushed before the log's sector is written, and the log's disk
// after it, before the force returns.
TEST_F(LogTest, AForceFlushesTheDataWrittenBeforeItThenItsOwnSector)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the disk layer's flush record (test hooks)";
#else
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  recordFlushOrder(d.disks[0]->getSched(), d.disks[1]->getSched());
  Buffer *data = testBuffer(4096, 'd');
  ASSERT_EQ(d.disks[1]->doIO(DiskWrite, 2, 1500, 8, data, btData, nullptr, nullptr, 0, 0, 0, 0, -1, 0), E_OK);
  int64_t a = appendTest(lf, SingleLogRec, 14, 1, 1);
  ASSERT_EQ(forceTo(lf, a), E_OK);
  DiskSched::flushRecordP = nullptr;
  delete data;
  // The data written and flushed, then each write of the force followed
  // by the flush of the log's disk.
  ASSERT_EQ(flushOrder.rfind("WD FD PL FL ", 0), 0u) << flushOrder;
  for (size_t at = 6; at < flushOrder.size(); at += 6)
    EXPECT_EQ(flushOrder.substr(at, 6), "PL FL ") << flushOrder;
  closeLog(d.sg, lf);
#endif
}

// A force whose last sector is partial writes its full sectors in the
// ring and the partial one in a slot, and the ring's write is durable
// before the slot's: a recovery takes only the newest slot home, so an
// earlier force's partial sector, still only in the other slot, lives on
// in the ring's write alone.  Both writes are flush points of their own.
TEST_F(LogTest, AForceOfFullSectorsAndAPartialOneFlushesTheRingBeforeTheSlot)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the disk layer's flush record (test hooks)";
#else
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  // An earlier force leaves sector 0 partial, in a slot.
  ASSERT_EQ(forceTo(lf, appendTest(lf, SingleLogRec, 14, 1, 1)), E_OK);
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  recordFlushOrder(d.disks[0]->getSched(), d.disks[1]->getSched());
  // 70 more records of 8 bytes: sector 0 full and part of sector 1.
  int64_t last = 0;
  for (int i = 0; i < 70; i++)
    last = appendTest(lf, SingleLogRec, 14, i, i);
  ASSERT_GT(last, 14848 + 512);
  ASSERT_EQ(forceTo(lf, last), E_OK);
  DiskSched::flushRecordP = nullptr;
  EXPECT_EQ(flushOrder, "PL FL PL FL ");
  EXPECT_EQ(sectorHeader(1, kLogStart + 5).sectorLsn.get(), 14848u);
  const LogSectorHeader slot0 = sectorHeader(1, kLogStart + 3), slot1 = sectorHeader(1, kLogStart + 4);
  EXPECT_TRUE(slot0.sectorLsn.get() == 14848u + 512 || slot1.sectorLsn.get() == 14848u + 512);
  closeLog(d.sg, lf);
#endif
}

namespace {

// Appends records until the active buffer is handed to write-behind; the
// last record's LSN.
int64_t fillActiveBuffer(LogFile *lf, int32_t tag)
{
  const int start = lf->curBufferIndex;
  int64_t last = 0;
  for (int i = 0; lf->curBufferIndex == start && i < 10000; i++)
    last = appendTest(lf, SingleLogRec, 14, tag, i);
  EXPECT_NE(lf->curBufferIndex, start) << "the buffer never filled";
  return last;
}

}  // namespace

// A buffer that fills is written behind: every other write not yet
// flushed is flushed first (a record in it may name file data, a done
// record say that an inode written behind is on disk), the log's own
// buffer written behind before it is not, and the buffer gets no flush
// of its own.  A force of a record in them flushes the log's disk before
// it returns, unless a flush covered the buffers' writes already.
TEST_F(LogTest, ABufferWrittenBehindIsFlushedByTheForceOfItsRecords)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the disk layer's flush record (test hooks)";
#else
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  recordFlushOrder(d.disks[0]->getSched(), d.disks[1]->getSched());
  Buffer *data = testBuffer(4096, 'd');
  ASSERT_EQ(d.disks[1]->doIO(DiskWrite, 2, 1500, 8, data, btData, nullptr, nullptr, 0, 0, 0, 0, -1, 0), E_OK);
  const int64_t first = appendTest(lf, SingleLogRec, 14, 1, 1);
  fillActiveBuffer(lf, 2);
  d.sg->waitExceptionsIdle();
  EXPECT_EQ(flushOrder, "WD FD BL ");
  // An inode record written behind on the other disk, then the next
  // buffer.
  ASSERT_EQ(d.disks[1]->doIO(DiskWrite, 2, 1600, 1, data, btMetadata, nullptr, nullptr, 0, IOF_WRITE_BEHIND, 0, 0, -1,
                             0),
            E_OK);
  delete data;
  fillActiveBuffer(lf, 3);
  d.sg->waitExceptionsIdle();
  EXPECT_EQ(flushOrder, "WD FD BL BD FD BL ");
  EXPECT_GT(lf->behindEndLsn, first);
  ASSERT_EQ(forceTo(lf, first), E_OK);
  EXPECT_EQ(flushOrder, "WD FD BL BD FD BL FL ") << "the force returned before the buffers were durable";
  EXPECT_EQ(lf->behindEndLsn, 0);

  // The next buffer: a flush of every disk (a sync) covers it first, and
  // the force of its records then finds nothing to flush.
  const int64_t next = fillActiveBuffer(lf, 4);
  d.sg->waitExceptionsIdle();
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  ASSERT_EQ(forceTo(lf, next), E_OK);
  DiskSched::flushRecordP = nullptr;
  EXPECT_EQ(flushOrder, "WD FD BL BD FD BL FL BL FL ");
  closeLog(d.sg, lf);
#endif
}

// With two replicas a force writes its partly filled sector in place on
// both, and the buffer that goes on from that sector writes it there
// again: one replica is durable before the other is written, so a crash
// in the middle leaves a good copy of what was forced.  The buffer after
// it holds nothing forced and is written behind on both.
TEST_F(LogTest, ABufferRewritingAForcedSectorInPlaceWritesOneReplicaDurableFirst)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the disk layer's flush record (test hooks)";
#else
  d.formatLog(4, {1, 2});
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  ASSERT_EQ(forceTo(lf, appendTest(lf, SingleLogRec, 14, 1, 1)), E_OK);
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  recordFlushOrder(d.disks[0]->getSched(), d.disks[1]->getSched());
  fillActiveBuffer(lf, 2);
  d.sg->waitExceptionsIdle();
  EXPECT_EQ(flushOrder, "PL FL PD FD ");
  const int64_t last = fillActiveBuffer(lf, 3);
  d.sg->waitExceptionsIdle();
  EXPECT_EQ(flushOrder, "PL FL PD FD BL BD ");
  ASSERT_EQ(forceTo(lf, last), E_OK);
  DiskSched::flushRecordP = nullptr;
  // The force flushes both replicas' disks, side by side.
  ASSERT_EQ(flushOrder.size(), std::string("PL FL PD FD BL BD FL FD ").size()) << flushOrder;
  EXPECT_NE(flushOrder.find("FL ", 18), std::string::npos) << flushOrder;
  EXPECT_NE(flushOrder.find("FD ", 18), std::string::npos) << flushOrder;
  closeLog(d.sg, lf);
#endif
}

// A flush of the buffers written behind that fails leaves the records
// up to the force possibly lost: the force fails and the file system is
// panicked, as when the buffer's write itself fails.
TEST_F(LogTest, AForceWhoseFlushFailsPanicsTheFileSystem)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  const int64_t first = appendTest(lf, SingleLogRec, 14, 1, 1);
  fillActiveBuffer(lf, 2);
  d.sg->waitExceptionsIdle();
  DiskSched *s = d.disks[0]->getSched();
  __atomic_store_n(&s->flushFailed, 1, __ATOMIC_SEQ_CST);
  EXPECT_EQ(forceTo(lf, first), E_PANIC);
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_LT(lf->getForceLsn(), first);
  __atomic_store_n(&s->flushFailed, 0, __ATOMIC_SEQ_CST);
  closeLog(d.sg, lf);
}

// With two replicas the records a force covers are durable on the one
// whose flush succeeded: the replica whose flush failed takes its disk
// down and leaves the log, which goes on with the other (later forces,
// buffers written behind and flush points leave the failed disk alone).
// Only when both flushes fail is the file system panicked.
TEST_F(LogTest, AForceWhoseFlushFailsOnOneReplicaTakesThatDiskDown)
{
  const struct
  {
    const char *name;
    bool bothFail;
  } cases[] = {{"one replica's flush fails", false}, {"both replicas' flushes fail", true}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    d.tearDown();
    d.setUp();
    const auto savedDiskFailed = sgMgrRequests.diskFailed;
    sgMgrRequests.diskFailed = markDisksDownForTest;
    d.formatLog(4, {1, 2});
    LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
    const int64_t first = appendTest(lf, SingleLogRec, 14, 1, 1);
    fillActiveBuffer(lf, 2);
    d.sg->waitExceptionsIdle();
    DiskSched *failing = d.disks[1]->getSched();
    DiskSched *other = d.disks[0]->getSched();
    __atomic_store_n(&failing->flushFailed, 1, __ATOMIC_SEQ_CST);
    if (c.bothFail)
      __atomic_store_n(&other->flushFailed, 1, __ATOMIC_SEQ_CST);
    const Errno err = forceTo(lf, first);
    if (c.bothFail)
    {
      EXPECT_EQ(err, E_PANIC);
      EXPECT_TRUE(d.sg->isPanicked());
      EXPECT_LT(lf->getForceLsn(), first);
    }
    else
    {
      EXPECT_EQ(err, E_OK);
      EXPECT_FALSE(d.sg->isPanicked());
      EXPECT_GE(lf->getForceLsn(), first);
      EXPECT_EQ(d.sg->getDiskAvailability(1), DiskUnavailable);
      EXPECT_EQ(d.sg->getDiskAvailability(0), DiskAvailable);
      EXPECT_EQ(lf->nReplicas, 1);
      // The failed disk's flush keeps failing: a later buffer written
      // behind, its force and a force that closes the active buffer (a
      // flush point) all go on without it.
      const int64_t next = fillActiveBuffer(lf, 3);
      d.sg->waitExceptionsIdle();
      EXPECT_EQ(forceTo(lf, next), E_OK);
      EXPECT_EQ(forceTo(lf, appendTest(lf, SingleLogRec, 14, 4, 1)), E_OK);
      EXPECT_FALSE(d.sg->isPanicked());
      EXPECT_LE(lf->nBehindReplicas, 1);
    }
    __atomic_store_n(&failing->flushFailed, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&other->flushFailed, 0, __ATOMIC_SEQ_CST);
    closeLog(d.sg, lf);
    sgMgrRequests.diskFailed = savedDiskFailed;
  }
}

// A disk of another file system holds nothing a write of this one names:
// its failed flush neither fails a force here nor is taken down by it (its
// index in its own file system names another disk here).
TEST_F(LogTest, AnotherFileSystemsFailedFlushLeavesTheForceAndThatDiskAlone)
{
  const auto savedDiskFailed = sgMgrRequests.diskFailed;
  sgMgrRequests.diskFailed = markDisksDownForTest;
  Errno err = E_OK;
  auto *other = new StripeGroup("otherfs", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  const std::string path = makeTempDisk(1 << 20);
  Disk *otherDisk = addTestDiskToSG(other, 0, path, &err);
  ASSERT_EQ(err, E_OK);
  Buffer *data = testBuffer(4096, 'o');
  EXPECT_EQ(otherDisk->doIO(DiskWrite, 1, 1500, 8, data, btData, nullptr, nullptr, 0, 0, 1, 0, -1, 0), E_OK);
  delete data;
  DiskSched *s = otherDisk->getSched();
  __atomic_store_n(&s->flushFailed, 1, __ATOMIC_SEQ_CST);
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  const int64_t first = appendTest(lf, SingleLogRec, 14, 1, 1);
  EXPECT_EQ(forceTo(lf, first), E_OK);
  EXPECT_GE(lf->getForceLsn(), first);
  EXPECT_FALSE(d.sg->isPanicked());
  EXPECT_EQ(d.sg->getDiskAvailability(0), DiskAvailable);
  EXPECT_EQ(other->getDiskAvailability(0), DiskAvailable);
  closeLog(d.sg, lf);
  __atomic_store_n(&s->flushFailed, 0, __ATOMIC_SEQ_CST);
  dropTestDisk(otherDisk);
  other->diskPP[0] = nullptr;
  delete other;
  unlink(path.c_str());
  sgMgrRequests.diskFailed = savedDiskFailed;
}

// A force's write is a flush point: every written disk is flushed before
// it.  A disk whose flush failed there is the one taken down (its writes
// may be lost), and the log's write goes on to its own disks, whether the
// failed disk is a replica of the log or holds data only.  Later forces
// leave the failed disk alone.
TEST_F(LogTest, AFlushPointMeetingAnotherDisksFailedFlushTakesThatDiskDown)
{
  const struct
  {
    const char *name;
    std::vector<int> logDisks;
    int failingDisk;  // 1-based
  } cases[] = {{"a data disk beside a log of one replica", {1}, 2},
               {"a data disk beside a log of two replicas", {1, 2}, 3},
               {"the second replica's disk", {1, 2}, 2}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    d.tearDown();
    d.setUp();
    d.addThirdDisk();
    const auto savedDiskFailed = sgMgrRequests.diskFailed;
    sgMgrRequests.diskFailed = markDisksDownForTest;
    d.formatLog(4, c.logDisks);
    LogFile *lf = openAppend(d.sg, d.logAddr(c.logDisks), 7);
    ASSERT_NE(lf, nullptr);
    // Data written on the failing disk, and its flush failed.
    Buffer *data = testBuffer(4096, 'd');
    Disk *failingDisk = d.disks[c.failingDisk - 1];
    ASSERT_EQ(failingDisk->doIO(DiskWrite, c.failingDisk, 1500, 8, data, btData, nullptr, nullptr, 0, 0, 1, 0, -1, 0),
              E_OK);
    delete data;
    DiskSched *failing = failingDisk->getSched();
    __atomic_store_n(&failing->flushFailed, 1, __ATOMIC_SEQ_CST);
    const int64_t first = appendTest(lf, SingleLogRec, 14, 1, 1);
    EXPECT_EQ(forceTo(lf, first), E_OK);
    EXPECT_FALSE(d.sg->isPanicked());
    EXPECT_GE(lf->getForceLsn(), first);
    EXPECT_EQ(d.sg->getDiskAvailability(c.failingDisk - 1), DiskUnavailable);
    for (int disk : c.logDisks)
    {
      if (disk != c.failingDisk)
      {
        EXPECT_EQ(d.sg->getDiskAvailability(disk - 1), DiskAvailable) << "disk " << disk;
      }
    }
    const int64_t next = appendTest(lf, SingleLogRec, 14, 2, 1);
    EXPECT_EQ(forceTo(lf, next), E_OK);
    EXPECT_GE(lf->getForceLsn(), next);
    EXPECT_FALSE(d.sg->isPanicked());
    __atomic_store_n(&failing->flushFailed, 0, __ATOMIC_SEQ_CST);
    closeLog(d.sg, lf);
    sgMgrRequests.diskFailed = savedDiskFailed;
  }
}
