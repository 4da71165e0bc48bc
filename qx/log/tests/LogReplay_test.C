// Reading and replaying logs on disks that are regular files: what pass 2
// applies after a node stopped at any point, where the log ends, damaged
// logs, the recovery buffer cache, and marking a log available.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"

extern char **environ;

namespace {

std::vector<std::string> logLines;

// Structure-error entries written while f runs.
int fsErrors(const std::function<void()> &f)
{
  logLines.clear();
  auto savedWrite = syslogWriteP;
  syslogWriteP = [](int, const char *line) {
    logLines.push_back(line);
    return 0;
  };
  int savedEnabled = shSeg()->errLogEnabled;
  shSeg()->errLogEnabled = 1;
  f();
  shSeg()->errLogEnabled = savedEnabled;
  syslogWriteP = savedWrite;
  int n = 0;
  for (const std::string &l : logLines)
    n += l.find("Error code 108.") != std::string::npos;
  return n;
}

class LogReplayTest : public ::testing::Test
{
 protected:
  void SetUp() override { d.setUp(); }
  void TearDown() override { d.tearDown(); }

  uint32_t diskStatus(int disk, int copy)
  {
    std::string s = d.readSectors(disk - 1, kLogStart + 1 + copy, 1);
    return LoadBe32(s.data() + 20);
  }

  LogTestDisks d;
};

// Singles and three compound groups, the log forced inside the third: the
// node stops with the third group open.
void writeGroups(LogFile *lf, std::vector<int> *completeP)
{
  for (int g = 0; g < 3; g++)
  {
    appendTest(lf, SingleLogRec, 14, 100 + g, g);
    completeP->push_back(100 + g);
    ASSERT_EQ(lf->reserve(14, -1, 3), E_OK);
    appendTest(lf, BeginCompoundRec, 14, 200 + g, g);
    int64_t mid = appendTest(lf, ContCompoundRec, 15, 300 + g, g);
    if (g == 2)
    {
      ASSERT_EQ(forceTo(lf, mid), E_OK);
      return;
    }
    appendTest(lf, EndCompoundRec, 16, 400 + g, g);
    completeP->push_back(200 + g);
    completeP->push_back(300 + g);
    completeP->push_back(400 + g);
  }
}

TEST_F(LogReplayTest, PassTwoAppliesExactlyTheCompleteRecords)
{
  for (int nReplicas = 1; nReplicas <= 2; nReplicas++)
  {
    std::vector<int> disks = nReplicas == 1 ? std::vector<int>{1} : std::vector<int>{1, 2};
    d.formatLog(4, disks);
    LogFile *lf = openAppend(d.sg, d.logAddr(disks), 7);
    ASSERT_NE(lf, nullptr);
    std::vector<int> complete;
    writeGroups(lf, &complete);
    // The node stops here: nothing more reaches the disks.
    d.sg->waitExceptionsIdle();
    lf->appendOrReserveInProgress = false;
    lf->nAppendsInProgress = 0;
    closeLog(d.sg, lf);

    ReplayResult res = replayLog(d.sg, d.logAddr(disks));
    ASSERT_EQ(res.openErr, E_OK);
    ASSERT_EQ(res.needs, 1u);
    ASSERT_EQ(res.recoverErr, E_OK);
    EXPECT_EQ(res.markErr, E_OK);
    std::vector<int> seen;
    int64_t prev = 0;
    for (auto &r : passRecords(2))
    {
      seen.push_back(r.a);
      EXPECT_GT(r.lsn, prev);
      prev = r.lsn;
    }
    EXPECT_EQ(seen, complete) << nReplicas;
    // Pass 1 read the open group's first records too.
    EXPECT_EQ(passRecords(1).size(), complete.size() + 2);
    for (int disk : disks)
      for (int copy = 0; copy < 2; copy++)
        EXPECT_EQ(diskStatus(disk, copy), 3u);
    ReplayResult again = replayLog(d.sg, d.logAddr(disks));
    EXPECT_EQ(again.openErr, E_OK);
    EXPECT_EQ(again.needs, 0u);
  }
}

TEST_F(LogReplayTest, AnEmptyLogNeedsNoReplay)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  closeLog(d.sg, lf);
  // Needs recovery by its descriptor, but no record at the tail: marked.
  ReplayResult res = replayLog(d.sg, d.logAddr({1}));
  EXPECT_EQ(res.openErr, E_OK);
  EXPECT_EQ(res.needs, 0u);
  EXPECT_EQ(diskStatus(1, 0), 3u);
  EXPECT_EQ(diskStatus(1, 1), 3u);
  // Another group's log needs none either.
  ReplayResult other = replayLog(d.sg, d.logAddr({1}), true, 9);
  EXPECT_EQ(other.needs, 0u);
}

// ---- The end of the log

TEST_F(LogReplayTest, ASectorOfAnOlderPassEndsTheLog)
{
  d.formatLog(4, {1, 2});
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  std::vector<int64_t> lsns;
  for (int i = 0; i < 150; i++)
    lsns.push_back(appendTest(lf, SingleLogRec, 14, i, i));
  ASSERT_EQ(forceTo(lf, lsns.back()), E_OK);
  closeLog(d.sg, lf);
  // Sector 2 of the ring (data sector 2 of block 0) on replica 1 carries
  // the LSN of the ring's previous pass.
  int64_t sector = kLogStart + 5 + 2;
  std::string s = d.readSectors(0, sector, 1);
  StoreBe64(&s[0], LoadBe64(s.data()) - 27 * 512);
  d.writeSectors(0, sector, s);
  ReplayResult res = replayLog(d.sg, d.logAddr({1, 2}), false);
  ASSERT_EQ(res.recoverErr, E_OK);
  auto recs = passRecords(2);
  ASSERT_FALSE(recs.empty());
  EXPECT_LT(recs.back().lsn, 14848 + 2 * 512);
  EXPECT_GE(recs.back().lsn, 14848 + 512);
}

TEST_F(LogReplayTest, TheShorterReplicaEndsTheLog)
{
  d.formatLog(4, {1, 2});
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  std::vector<int64_t> lsns;
  for (int i = 0; i < 20; i++)
    lsns.push_back(appendTest(lf, SingleLogRec, 14, i, i));
  ASSERT_EQ(forceTo(lf, lsns.back()), E_OK);
  closeLog(d.sg, lf);
  // Replica 2 holds 10 records of the partly filled sector only.
  int64_t sector = kLogStart + 5;
  std::string s = d.readSectors(1, sector, 1);
  StoreBe16(&s[10], 80);
  d.writeSectors(1, sector, s);
  ReplayResult res = replayLog(d.sg, d.logAddr({1, 2}), false);
  ASSERT_EQ(res.recoverErr, E_OK);
  EXPECT_EQ(passRecords(2).size(), 10u);
}

TEST_F(LogReplayTest, ALogWrittenBigEndianIsDecoded)
{
  d.formatLog(4, {1});
  // A log as a big-endian node leaves it: descriptor with sysFlags bit 0
  // clear, one sector of two records.
  std::string desc(512, '\0');
  StoreBe32(&desc[0], LOG_DESC_MAGIC);
  StoreBe32(&desc[4], 1);
  StoreBe32(&desc[20], logNeedsRecovery);
  StoreBe32(&desc[24], 27);
  StoreBe32(&desc[28], 0);
  StoreBe64(&desc[32], 14848);
  StoreBe32(&desc[40], 7);
  StoreBe32(&desc[48], 0x01000100);
  StoreBe32(&desc[16], CalcChecksum(desc.data(), 512, 16));
  d.writeSectors(0, kLogStart + 1, desc + desc);
  std::string sec(512, '\0');
  StoreBe64(&sec[0], 14848);
  StoreBe16(&sec[8], 16);
  StoreBe16(&sec[10], 8 + 16);
  // Type 14 "24": 0x1234, 0x01020304 big-endian.
  StoreBe16(&sec[16], 0x000E);
  StoreBe16(&sec[18], 0x1234);
  StoreBe32(&sec[20], 0x01020304);
  // Type 2 "24v": 5, 6, "hello" (odd, padded).
  StoreBe16(&sec[24], 0x0002);
  StoreBe16(&sec[26], 5);
  StoreBe32(&sec[28], 6);
  StoreBe16(&sec[32], 5);
  memcpy(&sec[34], "hello", 5);
  d.writeSectors(0, kLogStart + 5, sec);
  ReplayResult res = replayLog(d.sg, d.logAddr({1}), false);
  ASSERT_EQ(res.openErr, E_OK);
  ASSERT_EQ(res.recoverErr, E_OK);
  auto recs = passRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].a, 0x1234);
  EXPECT_EQ(recs[0].b, 0x01020304);
  EXPECT_EQ(recs[1].a, 5);
  EXPECT_EQ(recs[1].b, 6);
  EXPECT_EQ(recs[1].v, "hello");
}

TEST_F(LogReplayTest, ARecordAfterAnExactlyFullSectorIsReportedAtTheSectorLsn)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  int64_t next = 0;
  for (int i = 0; i < 63; i++)
    next = appendTest(lf, SingleLogRec, 14, i, i);
  ASSERT_EQ(next, 14848 + 512 + 16);
  ASSERT_EQ(forceTo(lf, next), E_OK);
  closeLog(d.sg, lf);
  ReplayResult res = replayLog(d.sg, d.logAddr({1}), false);
  ASSERT_EQ(res.recoverErr, E_OK);
  auto recs = passRecords(2);
  ASSERT_EQ(recs.size(), 63u);
  EXPECT_EQ(recs[62].lsn, 14848 + 512);
}

// ---- Damage

TEST_F(LogReplayTest, DamagedLogsEndTheReplayWithAnErrorEntry)
{
  struct Case
  {
    const char *what;
    std::function<void(std::string &)> damage;
    int wantRecords;
    Errno wantErr;
  } cases[] = {
    // A valid length beyond the sector: the log ends before it.
    {"validLen", [](std::string &s) { StoreBe16(&s[10], 600); }, 0, E_OK},
    // A first record offset outside the sector's data.
    {"firstRecOffset", [](std::string &s) { StoreBe16(&s[8], 510); }, 0, E_OK},
    // A v length beyond what the routine's buffer holds.
    {"v length", [](std::string &s) { uint16_t l = 300; memcpy(&s[16 + 8 + 8], &l, 2); }, 1, E_VALIDATE},
    // A record type nobody registered.
    {"type", [](std::string &s) { StoreBe16(&s[16 + 8], 0x0030); }, 1, E_VALIDATE},
  };
  for (const auto &c : cases)
  {
    d.formatLog(4, {1, 2});
    LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    appendTest(lf, SingleLogRec, 14, 1, 1);
    int64_t v = appendVar(lf, 2, "abc");
    appendTest(lf, SingleLogRec, 14, 3, 3);
    ASSERT_EQ(forceTo(lf, v + 20), E_OK);
    closeLog(d.sg, lf);
    // Two replicas: the forced sector is at its home on both.
    for (int disk = 0; disk < 2; disk++)
    {
      std::string s = d.readSectors(disk, kLogStart + 5, 1);
      c.damage(s);
      d.writeSectors(disk, kLogStart + 5, s);
    }
    ReplayResult res;
    int entries = fsErrors([&] { res = replayLog(d.sg, d.logAddr({1, 2}), false); });
    EXPECT_EQ(entries, 1) << c.what;
    EXPECT_EQ(res.openErr, E_OK) << c.what;
    if (res.needs != 0)
    {
      EXPECT_EQ(res.recoverErr, c.wantErr) << c.what;
      EXPECT_EQ(static_cast<int>(passRecords(2).size()), c.wantErr == E_OK ? c.wantRecords : 0) << c.what;
    }
    EXPECT_LE(static_cast<int>(passRecords(1).size()), c.wantRecords) << c.what;
  }
}

TEST_F(LogReplayTest, DescriptorsThatCannotBeReadOrAreTooSmall)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  closeLog(d.sg, lf);
  std::string both = d.readSectors(0, kLogStart + 1, 2);
  std::string bad = both;
  bad[100] ^= 1;
  bad[612] ^= 1;
  d.writeSectors(0, kLogStart + 1, bad);
  EXPECT_EQ(replayLog(d.sg, d.logAddr({1})).openErr, E_IO);
  // A ring larger than the replica.
  std::string big = both;
  for (int c = 0; c < 2; c++)
  {
    StoreBe32(&big[c * 512 + 24], 40);
    StoreBe32(&big[c * 512 + 16], CalcChecksum(&big[c * 512], 512, 16));
  }
  d.writeSectors(0, kLogStart + 1, big);
  EXPECT_EQ(replayLog(d.sg, d.logAddr({1})).openErr, 27);
}

TEST_F(LogReplayTest, MarkAvailableOnAPanickedFileSystemKeepsTheLogDirty)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  int64_t a = appendTest(lf, SingleLogRec, 14, 1, 1);
  ASSERT_EQ(forceTo(lf, a), E_OK);
  closeLog(d.sg, lf);
  auto *rec = new LogRecovery(d.sg, nullptr);
  unsigned needs = 0;
  RepDiskAddr addr = d.logAddr({1});
  ASSERT_EQ(rec->open(7, &addr, &needs), E_OK);
  ASSERT_EQ(rec->recover(4), E_OK);
  // The file system panicked: its disks refuse I/O with E_PANIC.
  d.sg->panicked = 1;
  (void)d.disks[0]->devClose(0, 0);
  EXPECT_EQ(rec->logFileP->markAvailable(LogFile::lfRecovering), E_PANIC);
  d.sg->panicked = 0;
  delete rec;
  EXPECT_EQ(diskStatus(1, 0), 1u);
}

// ---- The recovery buffer cache

struct CacheFixture
{
  static int beforeCalls, afterCalls;
  static Errno beforeAnswer;
  static Errno flushCB(StripeGroup *sg, LogRecovery *r, LogRecovery::FlushCBReason why, Buffer *b, void *h, Errno e,
                       void *arg)
  {
    if (why == LogRecovery::flushBeforeWrite)
    {
      beforeCalls++;
      return beforeAnswer;
    }
    afterCalls++;
    return LogRecovery::DefaultFlushCB(sg, r, why, b, h, e, arg);
  }
};
int CacheFixture::beforeCalls = 0;
int CacheFixture::afterCalls = 0;
Errno CacheFixture::beforeAnswer = E_OK;


TEST_F(LogReplayTest, TheRecoveryCacheWritesDirtyVictimsAndKeepsDoneLsns)
{
  LogRecovery rec(d.sg, nullptr);
  ASSERT_EQ(rec.initBuffers(4), E_OK);
  auto addr = [](int i) {
    RepDiskAddr r;
    r.append(DiskAddr96(1, static_cast<uint64_t>(400 + 8 * i)));
    return r;
  };
  CacheFixture::beforeCalls = CacheFixture::afterCalls = 0;
  CacheFixture::beforeAnswer = E_OK;
  RepDiskAddr none;
  for (int i = 0; i < 5; i++)
  {
    Buffer *b = nullptr;
    void *h = nullptr;
    ASSERT_EQ(rec.getData(addr(i), 8, &b, &h, LogRecovery::takeAsItStands, nullptr, CacheFixture::flushCB, nullptr, -1, none), E_OK);
    memset(dataOf(b), 0x40 + i, 4096);
    rec.makeBufDirty(h);
  }
  // The fifth block took a victim, which was written.
  EXPECT_EQ(CacheFixture::afterCalls, 1);
  EXPECT_EQ(static_cast<unsigned char>(d.readSectors(0, 400, 1)[0]), 0x40);
  // It reads back what it wrote and keeps its done LSN.
  ASSERT_EQ(rec.setDoneLsn(addr(0), 500), E_OK);
  ASSERT_EQ(rec.setDoneLsn(addr(0), 300), E_OK);
  Buffer *b = nullptr;
  void *h = nullptr;
  ASSERT_EQ(rec.getData(addr(0), 8, &b, &h, LogRecovery::takeAsItStands, nullptr, CacheFixture::flushCB, nullptr, -1, none), E_OK);
  EXPECT_EQ(static_cast<unsigned char>(dataOf(b)[0]), 0x40);
  EXPECT_EQ(rec.getDoneLsn(addr(0)), 300);
  EXPECT_EQ(rec.getDoneLsn(addr(9)), 0);
  // A done LSN of an address never read; a later read with a length.
  ASSERT_EQ(rec.setDoneLsn(addr(20), 77), E_OK);
  ASSERT_EQ(rec.getData(addr(20), 8, &b, &h, LogRecovery::takeAsItStands, nullptr, CacheFixture::flushCB, nullptr, -1, none), E_OK);
  EXPECT_EQ(rec.getDoneLsn(addr(20)), 77);
  // A length that disagrees with the first one is refused.
  EXPECT_EQ(rec.getData(addr(20), 4, &b, &h, LogRecovery::takeAsItStands, nullptr, CacheFixture::flushCB, nullptr, -1, none),
            E_VALIDATE);
  EXPECT_EQ(rec.getData(addr(21), 9, &b, &h, LogRecovery::takeAsItStands, nullptr, CacheFixture::flushCB, nullptr, -1, none),
            E_VALIDATE);
}

TEST(LogRecoveryFlushTest, DefaultFlushCallback)
{
  struct Case
  {
    LogRecovery::FlushCBReason why;
    Errno writeErr, want;
  } cases[] = {{LogRecovery::flushBeforeWrite, 0, 0},
               {LogRecovery::flushAfterWrite, 0, 0},
               {LogRecovery::flushAfterWrite, E_DISK_UNAVAIL, 0},
               {LogRecovery::flushAfterWrite, E_IO, E_IO}};
  for (const auto &c : cases)
    EXPECT_EQ(LogRecovery::DefaultFlushCB(nullptr, nullptr, c.why, nullptr, nullptr, c.writeErr, nullptr), c.want);
}

// A type whose routine changes a block through the cache, its flush
// callback saying the block cannot be made complete.
Errno recoverIncomplete(StripeGroup *, LogRecovery *rec, LogFile *lfP, LogRecordType type, int64_t, int pass, int *eofP)
{
  int16_t a;
  int32_t b;
  Errno err = lfP->getNextRecord(type, eofP, "24", &a, &b);
  if (err != E_OK || *eofP || pass != 2)
    return err;
  RepDiskAddr r;
  r.append(DiskAddr96(1, 600));
  RepDiskAddr none;
  Buffer *bufP = nullptr;
  void *h = nullptr;
  err = rec->getData(r, 8, &bufP, &h, LogRecovery::takeAsItStands, nullptr, CacheFixture::flushCB, nullptr, -1, none);
  if (err == E_OK)
    rec->makeBufDirty(h);
  return err;
}

TEST_F(LogReplayTest, ABlockLeftIncompleteIsWrittenAndReported)
{
  ASSERT_EQ(LogConfig::registerLogRecordFormat(20, "24", recoverIncomplete, 0), E_OK);
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  int64_t lsn = 0;
  ASSERT_EQ(lf->append(20, SingleLogRec, 0, 0, &lsn, "24", 1, 2), E_OK);
  ASSERT_EQ(forceTo(lf, lsn), E_OK);
  closeLog(d.sg, lf);
  CacheFixture::beforeCalls = CacheFixture::afterCalls = 0;
  CacheFixture::beforeAnswer = E_INCOMPLETE;
  ReplayResult res = replayLog(d.sg, d.logAddr({1}), false);
  CacheFixture::beforeAnswer = E_OK;
  EXPECT_EQ(res.recoverErr, E_INCOMPLETE);
  EXPECT_EQ(CacheFixture::afterCalls, 1);
}

// A type whose record (sector index, value) puts the value into the first
// bytes of a one-sector block on both disks, its first replica on disk 2
// (the log's disk 1 sees no reads of blocks); the block's check refuses a
// sector whose byte 8 is 0xEE.
const int64_t kSmallBase = 1200;
RepDiskAddr smallBlock(int i, bool swapped = false)
{
  RepDiskAddr r;
  r.append(DiskAddr96(swapped ? 1 : 2, static_cast<uint64_t>(kSmallBase + i)));
  r.append(DiskAddr96(swapped ? 2 : 1, static_cast<uint64_t>(kSmallBase + i)));
  return r;
}
std::vector<uint32_t> smallSeen;
// Type 22 does the same to the 8 sectors (a full block) from there; type
// 23 as 21 with the replicas named the other way round.
Errno recoverSmall(StripeGroup *, LogRecovery *rec, LogFile *lfP, LogRecordType type, int64_t, int pass, int *eofP)
{
  int16_t i;
  int32_t v;
  Errno err = lfP->getNextRecord(type, eofP, "24", &i, &v);
  if (err != E_OK || *eofP || pass != 2)
    return err;
  const int sectors = type == 22 ? 8 : 1;
  Buffer *bufP = nullptr;
  void *h = nullptr;
  err = rec->getData(
    smallBlock(i, type == 23), sectors, &bufP, &h,
    [](char *p, void *) { return static_cast<unsigned char>(p[8]) == 0xEE ? E_VALIDATE : E_OK; }, nullptr,
    LogRecovery::DefaultFlushCB, nullptr, -1, RepDiskAddr::nullRepDA);
  if (err != E_OK)
    return err;
  char *p = dataOf(bufP);
  smallSeen.push_back(LoadBe32(p));
  for (int s = 0; s < sectors; s++)
    StoreBe32(p + 512 * s, static_cast<uint32_t>(v));
  rec->makeBufDirty(h);
  return E_OK;
}

// The blocks of kSmallBase on both disks: block i holds i, its byte 8 0x11
// (0xEE on disk 2 for block `bad`).
void fillSmallBlocks(LogTestDisks &d, int n, int bad)
{
  for (int i = 0; i < 2; i++)
    d.sg->sgDesc.diskDataPP[i]->nSectors = (1 << 20) / 512;
  for (int disk = 0; disk < 2; disk++)
    for (int i = 0; i < n; i++)
    {
      std::string sector(512, '\0');
      StoreBe32(&sector[0], static_cast<uint32_t>(i));
      sector[8] = disk == 1 && i == bad ? '\xEE' : '\x11';
      d.writeSectors(disk, kSmallBase + i, sector);
    }
}

// Replays records (type, block, value) of types 21 and 22 from a new log.
ReplayResult replaySmall(LogTestDisks &d, const std::vector<std::array<int, 3>> &records)
{
  static bool registered = false;
  if (!registered)
  {
    EXPECT_EQ(LogConfig::registerLogRecordFormat(21, "24", recoverSmall, 0), E_OK);
    EXPECT_EQ(LogConfig::registerLogRecordFormat(22, "24", recoverSmall, 0), E_OK);
    EXPECT_EQ(LogConfig::registerLogRecordFormat(23, "24", recoverSmall, 0), E_OK);
    registered = true;
  }
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  int64_t lsn = 0;
  for (const auto &r : records)
    EXPECT_EQ(lf->append(r[0], SingleLogRec, 0, 0, &lsn, "24", static_cast<int16_t>(r[1]), static_cast<int32_t>(r[2])),
              E_OK);
  EXPECT_EQ(forceTo(lf, lsn), E_OK);
  closeLog(d.sg, lf);
  for (int i = 0; i < 2; i++)
    d.disks[i]->resetStats();
  smallSeen.clear();
  return replayLog(d.sg, d.logAddr({1}), false);
}

// Blocks smaller than a block, named one after the other: they are read
// ahead and written back together, a block named again while it waits to
// be written is found with its change, and the copy of a replica that
// fails the block's check is read again from the other replica.
TEST_F(LogReplayTest, SmallBlocksSideBySideAreReadAndWrittenTogether)
{
  const int kBlocks = 24;
  fillSmallBlocks(d, kBlocks, 13);
  // Every block once, then block 3 (it waits in its run) and block 20 (it
  // waits in the run that block 21 continued after it) again.
  std::vector<std::array<int, 3>> records;
  for (int i = 0; i < kBlocks; i++)
    records.push_back({21, i, 100 + i});
  records.push_back({21, 3, 503});
  records.push_back({21, kBlocks - 4, 900});
  ReplayResult res = replaySmall(d, records);
  ASSERT_EQ(res.recoverErr, E_OK);
  // Each record saw the block as the records before it left it.
  std::vector<uint32_t> want;
  for (int i = 0; i < kBlocks; i++)
    want.push_back(static_cast<uint32_t>(i));
  want.push_back(103);
  want.push_back(100u + kBlocks - 4);
  EXPECT_EQ(smallSeen, want);
  for (int disk = 0; disk < 2; disk++)
    for (int i = 0; i < kBlocks; i++)
    {
      const std::string sector = d.readSectors(disk, kSmallBase + i, 1);
      const uint32_t v = i == 3 ? 503 : i == kBlocks - 4 ? 900 : 100u + static_cast<uint32_t>(i);
      EXPECT_EQ(LoadBe32(sector.data()), v) << "disk " << disk + 1 << " block " << i;
      EXPECT_EQ(static_cast<unsigned char>(sector[8]), 0x11) << "disk " << disk + 1 << " block " << i;
    }
  uint64_t bytes[2] = {}, reads[2] = {}, writes[2] = {};
  for (int i = 0; i < 2; i++)
    d.disks[i]->IOStats(&bytes[i], &reads[i], &writes[i]);
  // One transfer per block would be 26 writes on each disk and 25 reads
  // of the first replica's disk; the 24 blocks fill three full blocks.
  EXPECT_LE(writes[0], 4u);
  EXPECT_LE(writes[1], 4u);
  EXPECT_LE(reads[1], 5u);
}

// A write over sectors that were read ahead: the next small block read
// from there is what the write left.
TEST_F(LogReplayTest, AWriteOverAReadAheadIsSeenByTheNextRead)
{
  fillSmallBlocks(d, 20, -1);
  // Block 1 follows block 0 and reads ahead over 1 to 8; the full block
  // over 2 to 9 is written when the next small blocks take its buffer.
  ReplayResult res = replaySmall(d, {{21, 0, 100}, {21, 1, 101}, {22, 2, 777}, {21, 12, 112}, {21, 13, 113},
                                     {21, 14, 114}, {21, 15, 115}, {21, 16, 116}, {21, 5, 505}});
  ASSERT_EQ(res.recoverErr, E_OK);
  ASSERT_EQ(smallSeen.size(), 9u);
  EXPECT_EQ(smallSeen[8], 777u);
  EXPECT_EQ(LoadBe32(d.readSectors(0, kSmallBase + 5, 1).data()), 505u);
  EXPECT_EQ(LoadBe32(d.readSectors(1, kSmallBase + 6, 1).data()), 777u);
}

// Twelve blocks apart from each other, named three times over in turn:
// more than the memory buffers and one run per buffer hold.  Each record
// sees what the one before it on the same block left, and each block
// goes to the disks once, with its last image.
TEST_F(LogReplayTest, BlocksNamedAgainAndAgainAreWrittenOnce)
{
  const int kBlocks = 12;
  fillSmallBlocks(d, 2 * kBlocks, -1);
  std::vector<std::array<int, 3>> records;
  for (int round = 0; round < 3; round++)
    for (int i = 0; i < kBlocks; i++)
      records.push_back({21, 2 * i, 1000 * (round + 1) + i});
  ReplayResult res = replaySmall(d, records);
  ASSERT_EQ(res.recoverErr, E_OK);
  std::vector<uint32_t> want;
  for (int round = 0; round < 3; round++)
    for (int i = 0; i < kBlocks; i++)
      want.push_back(round == 0 ? static_cast<uint32_t>(2 * i) : static_cast<uint32_t>(1000 * round + i));
  EXPECT_EQ(smallSeen, want);
  for (int disk = 0; disk < 2; disk++)
    for (int i = 0; i < kBlocks; i++)
    {
      EXPECT_EQ(LoadBe32(d.readSectors(disk, kSmallBase + 2 * i, 1).data()), 3000u + i) << "disk " << disk + 1;
      EXPECT_EQ(LoadBe32(d.readSectors(disk, kSmallBase + 2 * i + 1, 1).data()), 2u * i + 1) << "disk " << disk + 1;
    }
  // Disk 1 also holds the log, whose descriptor the replay's end marks.
  uint64_t bytes = 0, reads = 0, writes = 0;
  d.disks[1]->IOStats(&bytes, &reads, &writes);
  EXPECT_EQ(writes, static_cast<uint64_t>(kBlocks));
}

// Blocks side by side whose replicas are named in either order: the
// same sectors of the same disks, written in one transfer per full block.
TEST_F(LogReplayTest, NeighboursWithTheirReplicasTheOtherWayRoundAreWrittenTogether)
{
  const int kBlocks = 16;
  fillSmallBlocks(d, kBlocks, -1);
  std::vector<std::array<int, 3>> records;
  for (int i = 0; i < kBlocks; i++)
    records.push_back({i % 2 == 0 ? 21 : 23, i, 100 + i});
  ReplayResult res = replaySmall(d, records);
  ASSERT_EQ(res.recoverErr, E_OK);
  for (int disk = 0; disk < 2; disk++)
    for (int i = 0; i < kBlocks; i++)
      EXPECT_EQ(LoadBe32(d.readSectors(disk, kSmallBase + i, 1).data()), 100u + i) << "disk " << disk + 1;
  // Disk 1 also holds the log, whose descriptor the replay's end marks.
  uint64_t bytes = 0, reads = 0, writes = 0;
  d.disks[1]->IOStats(&bytes, &reads, &writes);
  EXPECT_LE(writes, 2u);
}

// Done LSNs of many more addresses than the chains have heads, set in
// both orders and read back: none is lost or mixed up with another, and
// an address never named has none.
TEST_F(LogReplayTest, DoneLsnsOfManyAddressesAreKeptApart)
{
  LogRecovery rec(d.sg, nullptr);
  ASSERT_EQ(rec.initBuffers(4), E_OK);
  auto addr = [](int i, int disk) {
    RepDiskAddr r;
    r.append(DiskAddr96(disk, static_cast<uint64_t>(1000 + i)));
    return r;
  };
  const int kAddrs = 5000;
  for (int i = 0; i < kAddrs; i++)
    ASSERT_EQ(rec.setDoneLsn(addr(i, 1 + i % 2), 10 + i), E_OK);
  for (int i = kAddrs - 1; i >= 0; i -= 2)
    ASSERT_EQ(rec.setDoneLsn(addr(i, 1 + i % 2), 100000 + i), E_OK);
  for (int i = 0; i < kAddrs; i++)
  {
    ASSERT_EQ(rec.getDoneLsn(addr(i, 1 + i % 2)), (i % 2 == 1 ? 100000 : 10) + i) << i;
    ASSERT_EQ(rec.getDoneLsn(addr(i, 2 - i % 2)), 0) << i;
  }
  Buffer *b = nullptr;
  void *h = nullptr;
  ASSERT_EQ(rec.lookupData(addr(kAddrs, 1), &b, &h), E_NOENT);
  ASSERT_EQ(rec.lookupData(addr(7, 2), &b, &h), E_OK);
  EXPECT_EQ(rec.getBufRepDA(h).extract(0).getSector(), 1007u);
}

// ---- A node that stops at any point: the crash runs in a child process

struct CrashPlan
{
  const char *trigger;  // armed in the child ("" for none)
  int count;
};

// The child: appends and forces until it dies at the armed point (or at
// the end), recording in the notes file every group whose force returned.
TEST(LogCrashChild, Run)
{
  const char *spec = getenv("KOVA_LOG_CRASH_CHILD");
  if (spec == nullptr)
    GTEST_SKIP() << "run by LogCrash";
  std::string paths[2], trigger, notes;
  int count = 0;
  {
    std::istringstream in(spec);
    in >> paths[0] >> paths[1] >> notes >> trigger >> count;
  }
  LogTestDisks d;
  d.setUp(512, 4096, 12, paths);
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  if (trigger != "-")
    TriggerPoint::arm(trigger.c_str(), count);
  FILE *f = fopen(notes.c_str(), "w");
  setvbuf(f, nullptr, _IONBF, 0);
  int value = 1;
  for (int g = 0; g < 150; g++)
  {
    std::vector<int> group;
    int64_t last = 0;
    if (g % 3 == 0)
    {
      ASSERT_EQ(lf->reserve(14, -1, 3), E_OK);
      appendTest(lf, BeginCompoundRec, 14, value, g);
      group.push_back(value++);
      appendTest(lf, ContCompoundRec, 15, value, g);
      group.push_back(value++);
      if (g % 9 == 0)
      {
        // Forced inside the group: still never applied without its end.
        ASSERT_EQ(forceTo(lf, lf->getNextLsn()), E_OK);
      }
      last = appendTest(lf, EndCompoundRec, 16, value, g);
      group.push_back(value++);
    }
    else
    {
      for (int i = 0; i < 30; i++)
      {
        last = appendTest(lf, SingleLogRec, 14, value, g);
        group.push_back(value++);
      }
    }
    ASSERT_EQ(forceTo(lf, last), E_OK);
    for (int v : group)
      fprintf(f, "%d\n", v);
  }
  _exit(3);
}

TEST(LogCrash, EveryFaultPoint)
{
  const CrashPlan plans[] = {
    {"-", 0},
    {"beforeForce", 1},
    {"beforeForce", 37},
    {"beforeForce", 120},
    {"afterLogBufferWrite", 1},
    {"afterLogBufferWrite", 9},
    {"afterLogBufferWrite", 25},
    {"beforeLogWrap", 1},
    {"beforeLogWrap", 2},
    {"afterLogSettail", 1},
    {"afterLogSettail", 2},
    {"afterLogSettail", 3},
  };
  for (const auto &plan : plans)
  {
    LogTestDisks d;
    d.setUp();
    d.formatLog(4, {1, 2});
    std::string notes = d.paths[0] + ".notes";
    std::string spec = d.paths[0] + " " + d.paths[1] + " " + notes + " " + plan.trigger + " " +
                       std::to_string(plan.count);
    // Each disk is opened by one process at a time.
    for (int i = 0; i < 2; i++)
    {
      dropTestDisk(d.disks[i]);
      d.disks[i] = nullptr;
      d.sg->diskPP[i] = nullptr;
    }
    std::string env = "KOVA_LOG_CRASH_CHILD=" + spec;
    int status = runChildTest(env, "LogCrashChild.Run");
    ASSERT_TRUE(WIFEXITED(status)) << plan.trigger;
    EXPECT_TRUE(WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == EXIT_TRIGGER)
      << plan.trigger << " " << plan.count << " exit " << WEXITSTATUS(status);

    Errno err = E_OK;
    for (int i = 0; i < 2; i++)
    {
      d.disks[i] = openTestDisk(d.paths[i], "file", 512, d.sg, i, &err);
      ASSERT_EQ(err, E_OK);
      d.sg->diskPP[i] = d.disks[i];
    }
    std::vector<int> forced;
    {
      std::ifstream in(notes);
      int v;
      while (in >> v)
        forced.push_back(v);
    }
    ReplayResult res = replayLog(d.sg, d.logAddr({1, 2}));
    ASSERT_EQ(res.openErr, E_OK) << plan.trigger << " " << plan.count;
    std::vector<int> applied;
    for (auto &r : passRecords(2))
      applied.push_back(r.a);
    if (res.needs != 0)
    {
      ASSERT_EQ(res.recoverErr, E_OK);
    }
    // In order, once each, with no gap: the replayed records are a run of
    // consecutive values; groups of three are whole.
    for (size_t i = 1; i < applied.size(); i++)
    {
      ASSERT_EQ(applied[i], applied[i - 1] + 1) << plan.trigger << " " << plan.count;
    }
    std::map<int, int> groupCount;
    for (auto &r : passRecords(2))
      if (r.type != 14 || r.b % 3 == 0)
        groupCount[r.b]++;
    for (auto &[g, n] : groupCount)
    {
      if (g % 3 == 0)
      {
        EXPECT_EQ(n, 3) << "group " << g << " " << plan.trigger << " " << plan.count;
      }
    }
    // Every forced record the tail has not passed is replayed: the run
    // ends at or after the last forced value.
    if (!forced.empty())
    {
      ASSERT_FALSE(applied.empty()) << plan.trigger << " " << plan.count;
      EXPECT_GE(applied.back(), forced.back()) << plan.trigger << " " << plan.count;
    }
    unlink(notes.c_str());
    d.tearDown();
  }
}

}  // namespace
