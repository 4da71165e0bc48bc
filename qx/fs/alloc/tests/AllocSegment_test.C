// Allocation segments on a stripe group of two disks that are regular
// files, with a recovery log on them: fresh images, the header refresh
// before a write, allocation and frees read back from the
// log, sector-range marking and the free-space summaries.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/disk/Disk.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"

namespace {

// One segment record as the log holds it.
struct SegRecord
{
  int type;
  int64_t version;
  int32_t disk;
  int32_t subblock;
  int32_t count;
  std::string elems;
};

// Reads the fields of the record of the given type that the log is at.
Errno readSegRecord(LogFile *lfP, LogRecordType type, SegRecord *rP, int *eofP)
{
  *rP = SegRecord{type, 0, 0, 0, 0, ""};
  if (type == AllocSegDeallocLogRec)
  {
    RepDiskAddr addr;
    int16_t off = 0, count = 0;
    int32_t segNo = 0;
    char buf[512];
    uint16_t len = 0;
    Errno err = lfP->getNextRecord(type, eofP, "r2482v", &addr, &off, &segNo, &rP->version, &count, &len, buf,
                                   static_cast<int>(sizeof buf));
    rP->count = count;
    rP->elems.assign(buf, len);
    return err;
  }
  AllocSegRecord r;
  Errno err = readAllocSegRecord(lfP, type, eofP, &r);
  rP->version = r.version;
  rP->disk = r.disk;
  rP->subblock = r.first;
  rP->count = r.count;
  return err;
}

// The segment records of the log at addr, in order, read without
// replaying them.
std::vector<SegRecord> readSegRecords(StripeGroup *sg, const RepDiskAddr &addr)
{
  std::vector<SegRecord> out;
  LogRecovery rec(sg, nullptr);
  unsigned needs = 0;
  EXPECT_EQ(rec.open(7, &addr, &needs), E_OK);
  for (;;)
  {
    int kind = 0, eof = 0;
    LogRecordType type = 0;
    int64_t lsn = 0;
    if (rec.logFileP->getNextRecordKindAndType(&kind, &type, &lsn, &eof) != E_OK || eof)
      break;
    SegRecord r;
    EXPECT_EQ(readSegRecord(rec.logFileP, type, &r, &eof), E_OK);
    if (eof)
      break;
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> errLines;
int captureLine(int, const char *line)
{
  errLines.push_back(line);
  return 0;
}

RepDiskAddr addrOn(int disk, int64_t sector)
{
  RepDiskAddr r;
  r.append(DiskAddr96(static_cast<uint32_t>(disk), static_cast<uint64_t>(sector)));
  return r;
}

class AllocSegmentTest : public ::testing::Test
{
 public:
  LogTestDisks d;
  LogFile *lf = nullptr;
  SGAllocMap map;
  TestRegion region;

  // Old-format pool 0 of nRegions regions and two segments; disk i gets
  // blocks[i] blocks per region in segment segOf[i].
  void layout(int daSize, int nRegions, int type, std::vector<int> blocks, std::vector<int> segOf, int sps = 1)
  {
    d.setUp(512, 4096, daSize);
    static bool registered = false;
    if (!registered)
    {
      registered = true;
      SGAllocSet::registerLogRecords();
      AllocSegmentClassInit();
    }
    layoutTestPool(d.sg, nRegions, type, blocks, segOf, sps);
    ASSERT_EQ(map.initGeometry(d.sg, 0), E_OK);
    region.pin();
  }
  void TearDown() override
  {
    region.retire();
    if (lf != nullptr)
      closeLog(d.sg, lf);
    d.tearDown();
  }

  // Segment s of region r with a fresh image, its mutex released.
  AllocSegment *fresh(RegionId r, int s)
  {
    if (region.segList.count == 0)
    {
      EXPECT_EQ(region.init(&map, r), E_OK);
    }
    AllocSegment *seg = region.seg(s);
    EXPECT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
    EXPECT_EQ(seg->markAllFree(), E_OK);
    seg->release();
    return seg;
  }
  char *img(AllocSegment *seg) { return seg->dataP->hdrP(); }

  void openLog(AllocSegment *seg)
  {
    d.formatLog(8, {1, 2});
    lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
    map.lfP = lf;
    seg->recDA.recDA = addrOn(1, 600);
    seg->recDA.nSectors = 0;
  }
  // The segment records the log holds, in order; the node stops before it
  // wrote the segments.
  std::vector<SegRecord> replay()
  {
    EXPECT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
    for (int s = 0; s < region.segList.count; s++)
      if (region.segList.at(s) != nullptr)
        region.segList.at(s)->logger.cleanup(1);
    map.lfP = nullptr;
    closeLog(d.sg, lf);
    lf = nullptr;
    return readSegRecords(d.sg, d.logAddr({1, 2}));
  }
};

TEST_F(AllocSegmentTest, FreshImageOfATwoDiskPool)
{
  layout(12, 10, 0, {5, 7}, {0, 0});
  AllocSegment *seg = fresh(2, 0);
  const char *h = img(seg);
  EXPECT_EQ(std::string(h, 4), std::string("\x04\x53\x54\x74", 4));
  EXPECT_EQ(LoadBe32(h + 4), 1u);
  SGDiskData *d0 = d.sg->sgDesc.diskDataPP[0];
  SGDiskData *d1 = d.sg->sgDesc.diskDataPP[1];
  uint32_t want = std::max(d0->allocSegOffset + d0->allocRegionLen, d1->allocSegOffset + d1->allocRegionLen);
  EXPECT_EQ(LoadBe32(h + 8), want);
  EXPECT_EQ(seg->activeBytes, static_cast<int32_t>(want));
  EXPECT_EQ(LoadBe32(h + 12), AllocSegNoChecksum);
  EXPECT_EQ(LoadBe64(h + 16), 0u);
  EXPECT_EQ(LoadBe32(h + d0->allocSegOffset), 0x27000018u);
  EXPECT_EQ(LoadBe32(h + d1->allocSegOffset), 0x27000118u);

  // The refresh before a write: the summary, then the checksum.
  ASSERT_EQ(seg->prepareWrite(), E_OK);
  EXPECT_EQ(LoadBe32(h + 12), CalcChecksum(h, static_cast<int>(want), 12));
  EXPECT_EQ(LoadBe32(h + 24), static_cast<uint32_t>(32 * (5 + 7)));
  EXPECT_EQ(LoadBe32(h + 28), 0u);
  AllocSegValidateInfo avi = seg->validateInfo();
  EXPECT_EQ(AllocSegment::validateAlloc(h, seg->activeBytes, &avi), E_OK);
  EXPECT_FALSE(d.sg->isPanicked());

  // Record numbers: segment 1 of region 2 of 10 regions.
  EXPECT_EQ(region.seg(1)->recordNo, 12);
  EXPECT_EQ(AllocSegment::recordNumber(2, 1, 10), 12);
  // Without its allocation-map file open a read fails, counts and marks
  // the region broken.
  ASSERT_EQ(seg->access(AllocRegion::lkNone, 0, 0, nullptr), E_OK);
  seg->dataValid = 0;
  EXPECT_NE(seg->access(AllocRegion::lkXW, 1, 1, nullptr), E_OK);
  EXPECT_EQ(map.nSegIOErrors, 1);
  EXPECT_TRUE(region.status.test(AllocFlags::Broken));
}

TEST_F(AllocSegmentTest, CorruptHeaderIsNeverWritten)
{
  layout(12, 10, 0, {5, 7}, {0, 0});
  AllocSegment *seg = fresh(1, 0);
  errLines.clear();
  auto oldWrite = syslogWriteP;
  syslogWriteP = captureLine;
  StoreBe32(img(seg), 0xDEADBEEF);
  std::string before(img(seg), static_cast<size_t>(seg->activeBytes));
  const uint64_t refusedBefore = blockChecksRefused(bcAllocSegment);
  testing::internal::CaptureStderr();
  Errno err = seg->prepareWrite();
  const std::string console = testing::internal::GetCapturedStderr();
  syslogWriteP = oldWrite;
  EXPECT_EQ(err, E_VALIDATE);
  EXPECT_EQ(blockChecksRefused(bcAllocSegment), refusedBefore + 1);
  EXPECT_NE(console.find("allocation segment to be written at"), std::string::npos) << console;
  EXPECT_EQ(std::string(img(seg), before.size()), before) << "the header was not refreshed";
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_TRUE(region.status.test(AllocFlags::Broken));
  EXPECT_EQ(map.nSegIOErrors, 1);
  int n108 = 0;
  for (const std::string &l : errLines)
    n108 += l.find("Error code 108") != std::string::npos ? 1 : 0;
  EXPECT_EQ(n108, 1);
  // With assertOnStructureError the daemon stops instead.
  AssertOnStructureError = 1;
  EXPECT_DEATH((void)seg->prepareWrite(), "Structure Error|err == E_OK");
  AssertOnStructureError = 0;
}

TEST_F(AllocSegmentTest, NoSegmentIOUnderAMapMutex)
{
  layout(12, 10, 0, {5, 7}, {0, 0});
  AllocSegment *seg = fresh(1, 0);
  for (ThMutex *m : {&map.allocMutex, &map.deallocMutex})
  {
    m->acquire();
    EXPECT_DEATH((void)seg->write(), "isLockedByCaller");
    seg->dataValid = 0;
    EXPECT_DEATH((void)seg->access(AllocRegion::lkXW, 1, 1, nullptr), "isLockedByCaller");
    m->release();
  }
}

TEST_F(AllocSegmentTest, AllocationsAreLoggedWithTheirLayouts)
{
  struct
  {
    int daSize;
    bool check;
    int type;
  } cases[] = {{6, false, AllocSegAllocLogRec}, {12, false, AllocSegAlloc12LogRec}, {12, true, AllocSegAllocCheckLogRec}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.type);
    layout(c.daSize, 10, 0, {5, 7}, {0, 0});
    AllocSegment *seg = fresh(3, 0);
    openLog(seg);
    if (c.check)
    {
      map.checkRtnP = [](NodeAddr, StripeGroup *, int, RegionId, int, int) { return 0; };
      map.checkLowRegNo = 0;
      map.checkHighRegNo = 5;
    }
    int first = -2, allowance = 1;
    int64_t lsn = 0;
    ASSERT_EQ(seg->alloc(1, 32, &first, &lsn, &allowance), E_OK);
    EXPECT_GE(first, 0);
    EXPECT_EQ(first % 32, 0);
    EXPECT_NE(lsn, 0);
    EXPECT_EQ(LoadBe64(img(seg) + 16), 1u);
    int second = -2;
    ASSERT_EQ(seg->alloc(1, 3, &second, &lsn, &allowance), E_OK);
    EXPECT_EQ(LoadBe64(img(seg) + 16), 2u);
    EXPECT_EQ(region.freeUnfragDelta, -64);
    EXPECT_EQ(region.freeFragDelta, 32 - 3);
    std::vector<SegRecord> recs = replay();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, c.type);
    EXPECT_EQ(recs[0].version, 1);
    EXPECT_EQ(recs[0].disk, 1);
    EXPECT_EQ(recs[0].subblock, first);
    EXPECT_EQ(recs[0].count, 32);
    EXPECT_EQ(recs[1].version, 2);
    EXPECT_EQ(recs[1].count, 3);
    map.checkRtnP = nullptr;
    TearDown();
    region.freeUnfragDelta = region.freeFragDelta = 0;
  }
}

TEST_F(AllocSegmentTest, FullLogIsWrappedAndTheAllocationRepeated)
{
  layout(12, 10, 0, {5, 7}, {0, 0});
  AllocSegment *seg = fresh(4, 0);
  openLog(seg);
  AllocSegment::appendGateP = []() -> Errno {
    AllocSegment::appendGateP = nullptr;
    return E_WOULDWRAP;
  };
  int first = -2, allowance = 1;
  int64_t lsn = 0;
  ASSERT_EQ(seg->alloc(0, 32, &first, &lsn, &allowance), E_OK);
  EXPECT_EQ(AllocSegment::appendGateP, nullptr) << "the append failed once";
  EXPECT_EQ(LoadBe64(img(seg) + 16), 1u) << "raised once";
  EXPECT_EQ(region.freeUnfragDelta, -32) << "the first run was freed again";
  SuballocData *area = reinterpret_cast<SuballocData *>(img(seg));
  EXPECT_EQ(d.sg->sgDesc.diskDataPP[0]->suballoc.getTotalUnfragmentedSpace(area), 32 * 4);
  std::vector<SegRecord> recs = replay();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].version, 1);
  EXPECT_EQ(recs[0].subblock, first);
}

TEST_F(AllocSegmentTest, AllocationWithoutALogOrRoom)
{
  layout(12, 10, 0, {1, 1}, {0, 0});
  AllocSegment *seg = fresh(0, 0);
  int first = 0;
  int64_t lsn = 0;
  EXPECT_EQ(seg->alloc(0, 32, &first, &lsn, nullptr), 224);
  EXPECT_EQ(first, -1);
  // Unlogged: refused while the record has no address or a broken one,
  // then served.
  lsn = AllocUnloggedLsn;
  EXPECT_EQ(seg->alloc(0, 32, &first, &lsn, nullptr), E_VALIDATE);
  seg->recDA.recDA.setBroken();
  EXPECT_EQ(seg->alloc(0, 32, &first, &lsn, nullptr), 226);
  seg->recDA.recDA = addrOn(1, 600);
  EXPECT_EQ(seg->alloc(0, 32, &first, &lsn, nullptr), E_OK);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(LoadBe64(img(seg) + 16), 1u);
  // The only block is taken: no run, nothing changes.
  EXPECT_EQ(seg->alloc(0, 1, &first, &lsn, nullptr), E_OK);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(LoadBe64(img(seg) + 16), 1u);
}

TEST_F(AllocSegmentTest, BatchesOfFrees)
{
  for (int daSize : {6, 12})
  {
    SCOPED_TRACE(daSize);
    layout(daSize, 10, 0, {5, 7}, {0, 0});
    AllocSegment *seg = fresh(0, 0);
    openLog(seg);
    int a = -1, b = -1, allowance = 1;
    int64_t lsn = 0;
    ASSERT_EQ(seg->alloc(0, 32, &a, &lsn, &allowance), E_OK);
    ASSERT_EQ(seg->alloc(1, 4, &b, &lsn, &allowance), E_OK);
    region.freeUnfragDelta = region.freeFragDelta = 0;
    d.sg->sgDesc.diskDataPP[1]->status = InUse;
    deallocFuncshipElement elems[3] = {
      {0, 32, static_cast<uint32_t>(a)},
      {1, 4, static_cast<uint32_t>(b + 4)},  // never allocated: error 107, skipped
      {1, 4, static_cast<uint32_t>(b)},
    };
    DeltaPerDisk delta(2);
    errLines.clear();
    auto oldWrite = syslogWriteP;
    syslogWriteP = captureLine;
    ASSERT_EQ(seg->deallocMultiple(elems, 3, &delta), E_OK);
    syslogWriteP = oldWrite;
    EXPECT_EQ(elems[1].diskIndex, -1);
    int n107 = 0;
    for (const std::string &l : errLines)
      n107 += l.find("Error code 107") != std::string::npos ? 1 : 0;
    EXPECT_EQ(n107, 1);
    EXPECT_EQ(LoadBe64(img(seg) + 16), 3u);
    EXPECT_EQ(region.freeUnfragDelta, 32 + 32);
    EXPECT_EQ(region.freeFragDelta, 4 - 32);  // its chunk became wholly free
    EXPECT_EQ(delta.unfrag(0), 0) << "applied entries go back to 0";
    EXPECT_EQ(d.sg->deallocErrors[0], 1);
    // A run on a disk being deleted is logged with disk -1.
    d.sg->sgDesc.diskDataPP[1]->status = BeingDeleted;
    deallocFuncshipElement gone[1] = {{1, 4, 0}};
    ASSERT_EQ(seg->deallocMultiple(gone, 1, &delta), E_OK);
    EXPECT_EQ(gone[0].diskIndex, -1);
    d.sg->sgDesc.diskDataPP[1]->status = InUse;
    std::vector<SegRecord> recs = replay();
    ASSERT_EQ(recs.size(), 4u);
    const int elemLen = daSize == 6 ? 8 : 12;
    EXPECT_EQ(recs[2].type, AllocSegDeallocLogRec);
    EXPECT_EQ(recs[2].count, 3);
    ASSERT_EQ(recs[2].elems.size(), static_cast<size_t>(3 * elemLen));
    int32_t disk1 = 0;
    if (daSize == 6)
    {
      int16_t d16;
      memcpy(&d16, recs[2].elems.data() + 8, 2);
      disk1 = d16;
    }
    else
      memcpy(&disk1, recs[2].elems.data() + 12, 4);
    EXPECT_EQ(disk1, -1);
    EXPECT_EQ(recs[3].version, 4);
    EXPECT_EQ(recs[3].elems.size(), static_cast<size_t>(elemLen));
    TearDown();
    d.sg = nullptr;
    region.freeUnfragDelta = region.freeFragDelta = 0;
  }
}

TEST_F(AllocSegmentTest, MarkingSectorRanges)
{
  // 8 sectors per subblock, no alignment: one region, 2 blocks.
  layout(12, 1, 1, {2, 2}, {0, 0}, 8);
  AllocSegment *seg = fresh(0, 0);
  ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
  SGDiskData *d0 = d.sg->sgDesc.diskDataPP[0];
  SuballocData *area = reinterpret_cast<SuballocData *>(img(seg));
  EXPECT_EQ(d0->suballoc.getTotalFragmentedSpace(area), 0);
  EXPECT_EQ(seg->markSectorRange(0, 5, 8, 1), E_OK);  // no whole subblock inside
  EXPECT_EQ(d0->suballoc.getTotalUnfragmentedSpace(area), 64);
  EXPECT_EQ(seg->markSectorRange(0, 5, 8, 0), E_OK);  // subblocks 0 and 1
  EXPECT_EQ(d0->suballoc.getTotalFragmentedSpace(area), 30);
  Bit f0 = static_cast<Bit>(1), f1 = static_cast<Bit>(1), f2 = static_cast<Bit>(0);
  EXPECT_EQ(d0->suballoc.testSubblock(0, area, &f0), E_OK);
  EXPECT_EQ(d0->suballoc.testSubblock(1, area, &f1), E_OK);
  EXPECT_EQ(d0->suballoc.testSubblock(2, area, &f2), E_OK);
  EXPECT_EQ(static_cast<int>(f0), 0);
  EXPECT_EQ(static_cast<int>(f1), 0);
  EXPECT_EQ(static_cast<int>(f2), 1);
  EXPECT_EQ(seg->markSectorRange(0, 0, 16, 0), E_BUSY);  // already in use
  seg->release();
}

TEST_F(AllocSegmentTest, ReservedAreas)
{
  // Region 0 of one region holds the start of every disk.
  layout(12, 1, 1, {4, 4}, {0, 0});
  AllocSegment *seg = fresh(0, 0);
  Disk *disk0 = d.sg->getDisk(0);
  ASSERT_NE(disk0, nullptr);
  d.sg->sgDesc.diskDataPP[0]->inode0Sector = 40;
  ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
  SuballocData *area = reinterpret_cast<SuballocData *>(img(seg));
  const BaseSuballocator &sa = d.sg->sgDesc.diskDataPP[0]->suballoc;
  ASSERT_EQ(seg->markReserved(0), E_OK);
  int afterFirst = sa.getTotalUnfragmentedSpace(area) + sa.getTotalFragmentedSpace(area);
  EXPECT_LT(afterFirst, 4 * 32);
  Bit inode0 = OneBit;
  EXPECT_EQ(sa.testSubblock(40, area, &inode0), E_OK);
  EXPECT_EQ(inode0, ZeroBit);
  EXPECT_EQ(seg->markReserved(0), E_OK) << "marking twice is no error";
  EXPECT_EQ(sa.getTotalUnfragmentedSpace(area) + sa.getTotalFragmentedSpace(area), afterFirst);
  struct
  {
    const char *what;
    int online, notFormatted;
  } notReady[] = {{"offline", 0, 0}, {"unformatted", 1, 1}};
  for (const auto &c : notReady)
  {
    SCOPED_TRACE(c.what);
    int32_t online = disk0->online, nf = disk0->notFormatted;
    disk0->online = c.online;
    disk0->notFormatted = c.notFormatted;
    EXPECT_EQ(seg->markReserved(0), E_NOTREADY);
    disk0->online = online;
    disk0->notFormatted = nf;
  }
  seg->release();
  // A read the caller does not allow.
  seg->dataValid = 0;
  int none = 0;
  EXPECT_EQ(seg->access(AllocRegion::lkXW, 1, 1, &none), 252);
  EXPECT_EQ(map.nSegIOErrors, 0);
}

TEST_F(AllocSegmentTest, Dumps)
{
  layout(12, 10, 0, {5, 7}, {0, 0});
  AllocSegment *seg = fresh(0, 0);
  std::string line = captureDump([&] { seg->dbfs_dump(-1, 0); });
  EXPECT_EQ(line.rfind("poolId 0 regNo 0 segNo 0: OK written ", 0), 0u) << line;
  EXPECT_NE(line.find("  nDisks 2 unfrag 384 frag 0\n"), std::string::npos) << line;
  std::string full = captureDump([&] { seg->dbfs_dump(-1, 1); });
  EXPECT_NE(full.find("checksum=0x42 (Override)"), std::string::npos) << full;
  EXPECT_NE(full.find("\n  Disk 1: 7 free blocks, 224 subblocks, 0 frags\n"), std::string::npos) << full;
  EXPECT_NE(full.find("\n  Total: 2 nDisks, 384 unfrag + 0 frag subblocks\n"), std::string::npos) << full;
  StoreBe32(img(seg) + d.sg->sgDesc.diskDataPP[1]->allocSegOffset, 0);
  line = captureDump([&] { seg->dbfs_dump(-1, 0); });
  EXPECT_NE(line.find(" BadMagic(1)  nDisks 1 unfrag 160 frag 0"), std::string::npos) << line;
  std::string d1 = captureDump([&] { seg->dump(1); });
  EXPECT_NE(d1.find("(INVALID) bits 224"), std::string::npos) << d1;
  EXPECT_NE(d1.find("\n  Disk 0: 5 free blocks, 160 subblocks, 0 fragmented\n"), std::string::npos) << d1;
  seg->dataValid = 0;
  delete seg->dataP;
  seg->dataP = nullptr;
  seg->totalSpace = 7;
  d1 = captureDump([&] { seg->dump(1); });
  EXPECT_NE(d1.find("  No data cached; free space summmary: 7 total, 0 unfragmented\n"), std::string::npos) << d1;
}

TEST_F(AllocSegmentTest, ClippingToTheRegion)
{
  // Subblock size = sector; blocks of 32 subblocks.  Disk 0 range from
  // sector 40 (block 1, subblock 8) to sector 140 (block 4, subblock 12).
  struct
  {
    int type;
    RegionId reg;
    int wantUsed;  // subblocks marked in use in that region's share
  } cases[] = {
    // Scattered over 4 regions: block B is in region B % 4 at index B / 4.
    {0, 1, 24},      // block 1 from subblock 8: 24
    {0, 2, 32},      // block 2 whole
    {0, 3, 32},      // block 3 whole
    {0, 0, 12},      // block 4 (region 0, index 1) up to subblock 12
    // Clustered, 2 blocks per region: region 0 holds blocks 0-1.
    {1, 0, 24},
    {1, 1, 64},
    {1, 2, 12},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.reg));
    layout(12, c.type == 0 ? 4 : 3, c.type, {2, 2}, {0, 0});
    AllocSegment *seg = fresh(c.reg, 0);
    ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
    SGDiskData *d0 = d.sg->sgDesc.diskDataPP[0];
    SuballocData *area = reinterpret_cast<SuballocData *>(img(seg));
    Errno err = seg->markSectorRange(0, 40, 100, 0);
    EXPECT_TRUE(err == E_OK || err == E_BUSY) << err;
    int unfrag = 0, frag = 0, maxRun = 0;
    d0->suballoc.getTotalFreeSpace(area, &unfrag, &frag, &maxRun);
    EXPECT_EQ(64 - (unfrag + frag), c.wantUsed);
    seg->release();
    TearDown();
    region.retire();
  }
}

TEST_F(AllocSegmentTest, SummariesLeaveOutDisksBeingDeleted)
{
  layout(12, 10, 0, {5, 7}, {0, 0});
  AllocSegment *seg = fresh(0, 0);
  struct
  {
    int32_t status1;
    int64_t wantData;
  } cases[] = {{InUse, 32 * 12}, {BeingDeletedP, 32 * 5}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.status1);
    d.sg->sgDesc.diskDataPP[1]->status = c.status1;
    int32_t total = 0, frag = 0;
    seg->getDataFreeSpace(&total, &frag);
    EXPECT_EQ(total, c.wantData);
    AllocRegionFreeSpace fs;
    ASSERT_EQ(fs.init(2, 0), E_OK);
    ASSERT_EQ(seg->getFreeSpace(&fs), E_OK);
    EXPECT_EQ(fs.dataUnfragSubblocks, c.wantData);
    EXPECT_EQ(fs.maxSubblocks, c.wantData);
    EXPECT_EQ(fs.balance.nItems, c.status1 == InUse ? 2 : 1);
    freeInfoPerDisk stats[2] = {};
    ASSERT_EQ(seg->collectPerdiskStats(stats, 1), E_OK);
    EXPECT_EQ(stats[0].fullblocks, 32 * 5) << "subblocks, not blocks";
    EXPECT_EQ(stats[1].fullblocks, c.status1 == InUse ? 32 * 7 : 0);
    freeInfoPerDisk first[2] = {};
    ASSERT_EQ(seg->collectPerdiskStats(first, 0), E_OK);
    EXPECT_EQ(first[1].fullblocks, 0) << "stops above the highest index";
  }
}

// A region's log force: nothing to do without a log; a log behind the
// position is forced with the region's lock given up meanwhile and held
// again afterwards; a log already there is not forced again.
TEST_F(AllocSegmentTest, ForcingTheLogForARegion)
{
  layout(12, 10, 0, {5, 7}, {0, 0});
  AllocSegment *seg = fresh(2, 0);
  int64_t forced = -1;
  int nForces = 0;
  region.lock(0);
  EXPECT_EQ(region.forceLog(100, &forced, &nForces), E_OK);
  EXPECT_EQ(forced, 0);
  EXPECT_EQ(nForces, 0);
  region.unlock();

  openLog(seg);
  int first = -2, allowance = 1;
  int64_t lsn = 0;
  ASSERT_EQ(seg->alloc(1, 32, &first, &lsn, &allowance), E_OK);
  region.lock(0);
  ASSERT_LT(lf->getForceLsn(), lsn);
  EXPECT_EQ(region.forceLog(lsn, &forced, &nForces), E_OK);
  EXPECT_EQ(nForces, 1);
  EXPECT_GE(forced, lsn);
  EXPECT_TRUE(region.isLocked());
  EXPECT_EQ(region.forceLog(lsn, &forced, &nForces), E_OK);
  EXPECT_EQ(nForces, 1) << "already forced";
  EXPECT_GE(forced, lsn);
  region.unlock();
  EXPECT_EQ(replay().size(), 1u);
}

}  // namespace

// A defragmentation run's reservation in a hole of a partly used block:
// at the hole, later in the same block, or nowhere; each reservation
// logged once, the free space accounted, the status word given back.
TEST_F(AllocSegmentTest, ReservationsInAHole)
{
  struct
  {
    int usedUpTo;  // subblocks 0 .. usedUpTo-1 of block 1 of disk 1 in use
    int at, n;
    Errno err;
    int result, first;
  } cases[] = {
    {27, 27, 5, E_OK, 3, 32 + 27},  // the hole (27, 5) exactly
    {27, 27, 3, E_OK, 3, 32 + 27},  // the front of a larger hole
    {29, 27, 3, E_OK, 1, 32 + 29},  // taken in part: later in the block
    {30, 27, 3, 28, 2, -1},         // no run of 3 left from 27 on
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.usedUpTo * 100 + c.n);
    layout(12, 10, 0, {5, 7}, {0, 0});
    AllocSegment *seg = fresh(3, 0);
    openLog(seg);
    SuballocData *area = reinterpret_cast<SuballocData *>(img(seg));
    BaseSuballocator &sub = d.sg->sgDesc.diskDataPP[1]->suballoc;
    ASSERT_EQ(sub.markInUse(32, c.usedUpTo, area), E_OK);
    const uint32_t before = sub.getStatus(1, area);
    region.freeUnfragDelta = region.freeFragDelta = 0;
    defragAllocResults r{};
    int64_t lsn = 0;
    EXPECT_EQ(seg->allocFromHole(1, 32 + c.at, c.n, &lsn, &r), c.err);
    EXPECT_EQ(r.resultCode, c.result);
    EXPECT_EQ(r.firstSubblock, c.first);
    const uint32_t after = sub.getStatus(1, area);
    EXPECT_EQ(r.chunkStatus, after);
    if (c.err == E_OK)
    {
      const int off = c.first - 32;
      EXPECT_EQ(before & ~after, (0xFFFFFFFFu << (32 - c.n)) >> off) << "exactly the run taken";
      EXPECT_EQ(region.freeFragDelta, -c.n);
      EXPECT_EQ(region.freeUnfragDelta, 0);
      EXPECT_NE(lsn, 0);
    }
    else
    {
      EXPECT_EQ(after, before);
      // A whole block taken after it, so that the log holds a record to
      // read: the refusal wrote none before it.
      int whole = -1, allowance = 1;
      ASSERT_EQ(seg->alloc(1, 32, &whole, &lsn, &allowance), E_OK);
    }
    std::vector<SegRecord> recs = replay();
    ASSERT_EQ(recs.size(), 1u);
    if (c.err != E_OK)
      EXPECT_EQ(recs[0].count, 32);
    else
    {
      EXPECT_EQ(recs[0].type, AllocSegAlloc12LogRec);
      EXPECT_EQ(recs[0].disk, 1);
      EXPECT_EQ(recs[0].subblock, c.first);
      EXPECT_EQ(recs[0].count, c.n);
    }
    TearDown();
  }
}

// A full log is wrapped and the reservation made once; without a log, or
// for a place the disk's section does not hold, nothing is reserved.
TEST_F(AllocSegmentTest, AReservationWrapsAFullLogAndRefusesWhatItCannotHold)
{
  layout(6, 10, 0, {5, 7}, {0, 0});
  AllocSegment *seg = fresh(4, 0);
  defragAllocResults r{};
  int64_t lsn = 0;
  EXPECT_EQ(seg->allocFromHole(0, 0, 4, &lsn, &r), 224) << "no log";
  openLog(seg);
  SuballocData *area = reinterpret_cast<SuballocData *>(img(seg));
  BaseSuballocator &sub = d.sg->sgDesc.diskDataPP[0]->suballoc;
  ASSERT_EQ(sub.markInUse(0, 28, area), E_OK);
  EXPECT_EQ(seg->allocFromHole(0, sub.subSize, 4, &lsn, &r), E_INVAL) << "beyond the section";
  EXPECT_EQ(seg->allocFromHole(0, 28, 0, &lsn, &r), E_INVAL) << "no subblock";
  EXPECT_EQ(seg->allocFromHole(0, 28, 33, &lsn, &r), E_INVAL) << "more than a block";
  EXPECT_EQ(seg->allocFromHole(9, 28, 4, &lsn, &r), E_INVAL) << "no such disk";
  AllocSegment::appendGateP = []() -> Errno {
    AllocSegment::appendGateP = nullptr;
    return E_WOULDWRAP;
  };
  ASSERT_EQ(seg->allocFromHole(0, 28, 4, &lsn, &r), E_OK);
  EXPECT_EQ(AllocSegment::appendGateP, nullptr) << "the append failed once";
  EXPECT_EQ(r.resultCode, 3);
  EXPECT_EQ(sub.getStatus(0, area), 0u);
  EXPECT_EQ(LoadBe64(img(seg) + 16), 1u) << "raised once";
  std::vector<SegRecord> recs = replay();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, AllocSegAllocLogRec);
  EXPECT_EQ(recs[0].subblock, 28);
  EXPECT_EQ(recs[0].count, 4);
}

// Taken in memory only: the run is set in the image and listed as new
// space, no record is written, and its commit logs it.
TEST_F(AllocSegmentTest, AReservationInMemoryIsLoggedByItsCommit)
{
  layout(12, 10, 0, {5, 7}, {0, 0});
  AllocSegment *seg = fresh(2, 0);
  openLog(seg);
  SuballocData *area = reinterpret_cast<SuballocData *>(img(seg));
  BaseSuballocator &sub = d.sg->sgDesc.diskDataPP[0]->suballoc;
  ASSERT_EQ(sub.markInUse(0, 20, area), E_OK);
  defragAllocResults r{};
  int64_t lsn = AllocUncommittedLsn;
  ASSERT_EQ(seg->allocFromHole(0, 20, 5, &lsn, &r), E_OK);
  EXPECT_EQ(lsn, 0);
  EXPECT_EQ(r.resultCode, 3);
  EXPECT_EQ(sub.getStatus(0, area), 0x7Fu) << "subblocks 20 to 24 taken";
  ASSERT_EQ(seg->uncommitted.size(), 1u);
  EXPECT_EQ(seg->uncommitted[0].first, 20);
  EXPECT_EQ(seg->uncommitted[0].count, 5);
  EXPECT_EQ(LoadBe64(img(seg) + 16), 0u) << "no version raised, nothing logged";
  seg->mutex.acquire();
  int64_t last = 0;
  EXPECT_EQ(seg->commitNewSpace(0, 20, 5, &last), E_OK);
  seg->mutex.release();
  EXPECT_TRUE(seg->uncommitted.empty());
  std::vector<SegRecord> recs = replay();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].subblock, 20);
  EXPECT_EQ(recs[0].count, 5);
}
