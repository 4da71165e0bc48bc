// Allocation segments written to and read from the allocation-map file on
// two file-backed disks: the record on disk, the round trip, and a record
// damaged on disk (its data length past the record) refused with 214.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/alloc/AllocMsgQueue.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/fs/alloc/tests/allocTestNodes.h"

namespace {

const int kSegIOBlock = 4096;
const int kSegIOInode = 512;
const int64_t kSegIOInode0Sector = 32;
const int64_t kSegIOMapStart = 256;  // past a test log at sector 64
const int64_t kSegIODiskBytes = 16LL << 20;
const int kSegIORegions = 4;


class AllocSegmentIOTest : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[2];
  BitmapBlockAllocator *blockMap = nullptr;  // where the metadata files get their blocks
  LLOpenFile *inodeFile = nullptr;
  LLOpenFile *mapFile = nullptr;
  SGAllocMap map;

  void SetUp() override
  {
    registerTestTypes();
    ASSERT_EQ(startMetadataFilesForTests(), E_OK);
    static bool once = false;
    if (!once)
    {
      once = true;
      AllocSegmentClassInit();
    }
    indBlockDesc::cacheLimit = 512;
    errLogLines.clear();
    syslogWriteP = captureErrLogLine;
    shSeg()->errLogEnabled = 1;
    AssertOnStructureError = 0;
    for (auto &p : paths)
      p = makeTempDisk(kSegIODiskBytes);
    d.setUp(kSegIOInode, kSegIOBlock, 6, paths);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.indirectBlockSize = 512;
    g.sectorsPerIndBlock = 1;
    g.subblocksPerIndBlock = 1;
    g.filesetMetadataFileInode = -1;
    placeInodeFileOnTwoDisks(g, kSegIOInode0Sector);
    // A map of 4 regions, one segment each; both disks in segment 0.
    layoutTestPool(d.sg, kSegIORegions, 0, {5, 7}, {0, 0}, 1, 1);
    blockMap = new BitmapBlockAllocator(d.sg, kSegIOMapStart, kSegIODiskBytes / 512 - kSegIOMapStart, 1);

    // The inode file and the allocation-map file (one record per block).
    makeInodeAndAllocMapFiles(d.sg, blockMap, kSegIOInode, kSegIORegions, &inodeFile, &mapFile);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(map.initGeometry(d.sg, 0), E_OK);
    map.allocFileP = mapFile;
    map.allocMapInode = 1;
  }
  void TearDown() override
  {
    delete mapFile;
    delete inodeFile;
    delete blockMap;
    d.tearDown(true);
  }

  // Where the record of a segment lies on disk 1.
  int64_t sectorOf(AllocSegment *seg) { return static_cast<int64_t>(seg->recDA.recDA.da[0].getSector()); }
};

TEST_F(AllocSegmentIOTest, RoundTripThroughTheAllocationMapFile)
{
  TestRegion writer;
  writer.pin();
  ASSERT_EQ(writer.init(&map, 2), E_OK);
  AllocSegment *seg = writer.seg(0);
  ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
  ASSERT_EQ(seg->markAllFree(), E_OK);
  ASSERT_EQ(seg->write(), E_OK);
  std::string image(seg->dataP->hdrP(), static_cast<size_t>(seg->activeBytes));
  seg->release();
  EXPECT_EQ(map.nSegWrites, 1);

  // The record on disk, as od would show it.
  ASSERT_FALSE(seg->recDA.recDA.isNULL());
  std::string disk = d.readSectors(0, sectorOf(seg), 1);
  EXPECT_EQ(disk.substr(0, 8), std::string("\x04\x53\x54\x74\x00\x00\x00\x01", 8));
  SGDiskData *d0 = d.sg->sgDesc.diskDataPP[0];
  SGDiskData *d1 = d.sg->sgDesc.diskDataPP[1];
  EXPECT_EQ(LoadBe32(&disk[d0->allocSegOffset]), 0x27000018u);
  EXPECT_EQ(LoadBe32(&disk[d1->allocSegOffset]), 0x27000118u);
  uint32_t dataLen = LoadBe32(&disk[8]);
  EXPECT_EQ(dataLen, d1->allocSegOffset + d1->allocRegionLen);
  EXPECT_EQ(LoadBe32(&disk[12]), CalcChecksum(disk.data(), static_cast<int>(dataLen), 12));
  EXPECT_EQ(disk, d.readSectors(1, static_cast<int64_t>(seg->recDA.recDA.da[1].getSector()), 1)) << "both replicas";

  // A header whose magic was overwritten is not refreshed and nothing is
  // written.
  ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
  StoreBe32(seg->dataP->hdrP(), 0);
  seg->dataP->modified = 1;
  errLogLines.clear();
  EXPECT_EQ(seg->write(), E_VALIDATE);
  seg->release();
  EXPECT_EQ(d.readSectors(0, sectorOf(seg), 1), disk);
  EXPECT_EQ(errors108(), 1);
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_EQ(map.nSegWrites, 1);
  EXPECT_EQ(map.nSegIOErrors, 1);
  d.sg->panicked = 0;
  map.nSegIOErrors = 0;

  // Read back by another region object.
  TestRegion reader;
  reader.pin();
  ASSERT_EQ(reader.init(&map, 2), E_OK);
  AllocSegment *back = reader.seg(0);
  ASSERT_EQ(back->access(AllocRegion::lkXW, 1, 1, nullptr), E_OK);
  EXPECT_EQ(std::string(back->dataP->hdrP(), image.size()), image);
  back->release();
  EXPECT_EQ(map.nSegReads, 1);

  // The data length set past the record on disk: refused, the region
  // broken, one error entry, the process goes on.
  StoreBe32(&disk[8], 4097);
  d.writeSectors(0, sectorOf(seg), disk);
  d.writeSectors(1, static_cast<int64_t>(seg->recDA.recDA.da[1].getSector()), disk);
  TestRegion damaged;
  damaged.pin();
  ASSERT_EQ(damaged.init(&map, 2), E_OK);
  errLogLines.clear();
  EXPECT_EQ(damaged.seg(0)->access(AllocRegion::lkXW, 1, 1, nullptr), E_VALIDATE);
  EXPECT_TRUE(damaged.status.test(AllocFlags::Broken));
  EXPECT_EQ(map.nSegIOErrors, 1);
  EXPECT_GE(errors108(), 1);
}

}  // namespace

namespace {

std::string diskImage(LogTestDisks &d, AllocSegment *seg)
{
  return d.readSectors(0, static_cast<int64_t>(seg->recDA.recDA.da[0].getSector()), 1);
}

// One replica's whole record of a segment.
std::string wholeRecordOf(LogTestDisks &d, AllocSegment *seg, int replica)
{
  return d.readSectors(replica, static_cast<int64_t>(seg->recDA.recDA.da[replica].getSector()), kSegIOBlock / 512);
}

TEST_F(AllocSegmentIOTest, FormatAndRewrite)
{
  SGDiskData *d0 = d.sg->sgDesc.diskDataPP[0];
  SGDiskData *d1 = d.sg->sgDesc.diskDataPP[1];
  // Formatted: the reserved sectors of disk 0 (region 0 holds its start)
  // are in use on disk.
  TestRegion r0;
  r0.pin();
  ASSERT_EQ(r0.init(&map, 0), E_OK);
  AllocSegment *seg = r0.seg(0);
  ASSERT_EQ(seg->format(), E_OK);
  EXPECT_EQ(seg->dataP, nullptr);
  std::string img = diskImage(d, seg);
  EXPECT_EQ(LoadBe32(&img[24]), static_cast<uint32_t>(32 * 12 - 2 * 8)) << "sectors 0-7 of both disks";

  // Disk 1 being added: its section is laid out afresh, disk 0's kept.
  std::string garbage(d1->allocRegionLen - 4, '\x5A');
  memcpy(&img[d1->allocSegOffset + 4], garbage.data(), garbage.size());
  StoreBe32(&img[12], AllocSegNoChecksum);
  d.writeSectors(0, static_cast<int64_t>(seg->recDA.recDA.da[0].getSector()), img);
  d.writeSectors(1, static_cast<int64_t>(seg->recDA.recDA.da[1].getSector()), img);
  d1->status = BeingAdded;
  ASSERT_EQ(seg->rewrite(), E_OK);
  d1->status = InUse;
  std::string after = diskImage(d, seg);
  EXPECT_EQ(LoadBe64(&after[16]), 1u);
  EXPECT_EQ(after.substr(d0->allocSegOffset, d0->allocRegionLen), img.substr(d0->allocSegOffset, d0->allocRegionLen));
  EXPECT_NE(after.substr(d1->allocSegOffset + 4, 16), garbage.substr(0, 16));
  AllocSegValidateInfo avi = seg->validateInfo();
  EXPECT_EQ(AllocSegment::validateAlloc(after.data(), seg->activeBytes, &avi), E_OK);

  // Disk 1 being deleted: still read and written, but no longer in dataLen.
  d1->status = BeingDeleted;
  ASSERT_EQ(seg->rewrite(), E_OK);
  after = diskImage(d, seg);
  EXPECT_EQ(LoadBe32(&after[8]), d0->allocSegOffset + d0->allocRegionLen);
  EXPECT_EQ(seg->activeBytes, static_cast<int32_t>(d1->allocSegOffset + d1->allocRegionLen));
  EXPECT_EQ(LoadBe64(&after[16]), 2u);
  d1->status = InUse;
}

// A segment of a region another node checks online: the reports queued
// for that node are sent before the segment reaches the disk, so that the
// check has marked an allocation in its map before its compare can find
// it there (the send comes while the map's count of segment writes is
// still the one before).  A segment outside the checked regions leaves
// them queued.
TEST_F(AllocSegmentIOTest, ASegmentOfARegionAnotherNodeChecksSendsTheReportsQueuedForItFirst)
{
  struct Seen
  {
    SGAllocMap *mapP;
    int sends = 0;
    int64_t writesAtSend = -1;
  } seen;
  seen.mapP = &map;
  AllocMsgQueue::Calls calls{[](void *ctxP, NodeAddr, const char *, size_t, QxcReply *replyP) {
                               auto *sP = static_cast<Seen *>(ctxP);
                               sP->sends++;
                               sP->writesAtSend = sP->mapP->nSegWrites;
                               replyP->status = QxcReply::success;
                               replyP->err = E_OK;
                             },
                             [](void *, Errno) {}, &seen};
  d.sg->sgMgrDataP = new SGMgrData(d.sg);
  auto *qP = new AllocMsgQueue(d.sg->sgUid, d.sg->myAddr, calls);
  d.sg->sgMgrDataP->allocMsgQueuesP = qP;
  TestRegion writer;
  writer.pin();
  ASSERT_EQ(writer.init(&map, 2), E_OK);
  AllocSegment *seg = writer.seg(0);
  ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
  ASSERT_EQ(seg->markAllFree(), E_OK);
  ASSERT_EQ(seg->write(), E_OK);
  ASSERT_EQ(AllocMsgQueues::PutInQueue(d.sg, Other, 0, 64, 4), E_OK);

  // Another region checked: nothing sent.
  map.allocMapCheckBegin(Other, seg->regNo + 1, seg->regNo + 1, AllocMsgQueues::onlineAllocRmt);
  ASSERT_EQ(seg->write(), E_OK);
  EXPECT_EQ(seen.sends, 0);
  EXPECT_EQ(qP->queued(), 1);
  map.allocMapCheckEnd();

  map.allocMapCheckBegin(Other, seg->regNo, seg->regNo, AllocMsgQueues::onlineAllocRmt);
  const int64_t writes = map.nSegWrites;
  ASSERT_EQ(seg->write(), E_OK);
  EXPECT_EQ(seen.sends, 1);
  EXPECT_EQ(qP->queued(), 0);
  EXPECT_EQ(seen.writesAtSend, writes) << "the segment was written before its reports went";
  EXPECT_EQ(map.nSegWrites, writes + 1);
  map.allocMapCheckEnd();
  seg->release();
  d.sg->sgMgrDataP->allocMsgQueuesP = nullptr;
  delete qP;
  delete d.sg->sgMgrDataP;
  d.sg->sgMgrDataP = nullptr;
}

TEST_F(AllocSegmentIOTest, InjectedSegmentIOErrors)
{
  struct
  {
    const char *point;
    RegionId reg;
    bool write;
    bool fails;
  } cases[] = {
    {"allocSegmentReadError", 1, false, true},
    {"allocSegmentRangeReadError", 1, false, false},
    {"allocSegmentWriteError", 2, true, true},
    {"allocSegmentRangeWriteError", 3, true, false},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.point);
    TestRegion r;
    r.pin();
    ASSERT_EQ(r.init(&map, c.reg), E_OK);
    AllocSegment *seg = r.seg(0);
    ASSERT_EQ(seg->format(), E_OK);
    int64_t errorsBefore = map.nSegIOErrors;
    TriggerPoint::arm(c.point, 0);
    Errno err;
    if (c.write)
    {
      ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
      ASSERT_EQ(seg->markAllFree(), E_OK);
      err = seg->write();
      seg->release();
    }
    else
    {
      err = seg->access(AllocRegion::lkXW, 1, 1, nullptr);
      if (err == E_OK)
        seg->release();
    }
    TriggerPoint::arm(c.point, -1);
    EXPECT_EQ(err, c.fails ? E_INTR : E_OK);
    EXPECT_EQ(map.nSegIOErrors - errorsBefore, c.fails ? 1 : 0);
    EXPECT_EQ(r.status.test(AllocFlags::Broken), c.fails);
  }
}

TEST_F(AllocSegmentIOTest, RewriteOfANewSegmentWithoutItsBlock)
{
  // A second segment per region that the file has no blocks for yet.
  map.nSegments = 2;
  struct
  {
    int disk1Seg;
    Errno want;
  } cases[] = {{0, E_OK}, {1, E_VALIDATE}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.disk1Seg);
    SGDiskData *d1 = d.sg->sgDesc.diskDataPP[1];
    d1->allocSegNum = static_cast<uint32_t>(c.disk1Seg);
    uint32_t oldOff = d1->allocSegOffset;
    if (c.disk1Seg == 1)
      d1->allocSegOffset = AllocSegHeaderLen;
    TestRegion r;
    r.pin();
    ASSERT_EQ(r.init(&map, 1), E_OK);
    EXPECT_EQ(r.seg(1)->rewrite(), c.want);
    EXPECT_EQ(r.seg(1)->dataP, nullptr);
    d1->allocSegNum = 0;
    d1->allocSegOffset = oldOff;
  }
}

// A rewrite of an existing segment that cannot be read (its record
// damaged on disk, or the read failing at the segment's fault point)
// returns the read's error and leaves the record as it was: nothing is
// written, no checksum made over the damage, and the file system does
// not panic.
TEST_F(AllocSegmentIOTest, RewriteOfAnUnreadableSegmentWritesNothing)
{
  struct
  {
    const char *what;
    RegionId reg;
    bool damage;
    Errno want;
  } cases[] = {
    {"data length past the record", 1, true, E_VALIDATE},
    {"allocSegmentReadError", 2, false, E_INTR},
  };
  SGDiskData *d1 = d.sg->sgDesc.diskDataPP[1];
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    TestRegion w;
    w.pin();
    ASSERT_EQ(w.init(&map, c.reg), E_OK);
    ASSERT_EQ(w.seg(0)->format(), E_OK);
    std::string before = wholeRecordOf(d, w.seg(0), 0);
    if (c.damage)
    {
      StoreBe32(&before[8], 4097);
      d.writeSectors(0, sectorOf(w.seg(0)), before);
      d.writeSectors(1, static_cast<int64_t>(w.seg(0)->recDA.recDA.da[1].getSector()), before);
    }
    std::string before1 = wholeRecordOf(d, w.seg(0), 1);

    TestRegion r;
    r.pin();
    ASSERT_EQ(r.init(&map, c.reg), E_OK);
    AllocSegment *seg = r.seg(0);
    int64_t writes = map.nSegWrites;
    errLogLines.clear();
    if (!c.damage)
      TriggerPoint::arm(c.what, 0);
    d1->status = BeingAdded;
    Errno err = seg->rewrite();
    d1->status = InUse;
    if (!c.damage)
      TriggerPoint::arm(c.what, -1);
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(seg->dataP, nullptr);
    EXPECT_EQ(map.nSegWrites, writes);
    EXPECT_TRUE(wholeRecordOf(d, w.seg(0), 0) == before) << "the record as it was";
    EXPECT_TRUE(wholeRecordOf(d, w.seg(0), 1) == before1) << "the other replica as it was";
    EXPECT_FALSE(d.sg->isPanicked());
    if (c.damage)
    {
      EXPECT_GE(errors108(), 1) << "the read's own report";
    }
    else
    {
      EXPECT_EQ(errors108(), 0) << "no refused write";
    }
    EXPECT_TRUE(r.status.test(AllocFlags::Broken));
  }
}

// Whole-region work: format opens and writes every segment with the
// region lock given up meanwhile; flush writes only what was changed and
// flushAndDiscardData drops the data as well.
TEST_F(AllocSegmentIOTest, WholeRegionFormatAndFlush)
{
  TestRegion r;
  r.pin();
  ASSERT_EQ(r.init(&map, 3), E_OK);
  r.lock(0);
  int64_t writes = map.nSegWrites;
  ASSERT_EQ(r.format(), E_OK);
  EXPECT_TRUE(r.isLocked()) << "held again afterwards";
  EXPECT_EQ(r.inUse, 1) << "its own pin dropped";
  EXPECT_EQ(map.nSegWrites - writes, map.nSegments);
  ASSERT_EQ(r.segList.count, map.nSegments);
  for (int s = 0; s < map.nSegments; s++)
    EXPECT_NE(r.segList.at(s), nullptr) << s;
  EXPECT_TRUE(r.isDataClean());
  EXPECT_TRUE(r.isClean(0));

  // A change makes the region unclean until it is flushed.
  AllocSegment *seg = r.segList.at(0);
  int first = -1, allowance = 1;
  int64_t lsn = AllocUnloggedLsn;
  ASSERT_EQ(seg->alloc(0, 4, &first, &lsn, &allowance), E_OK);
  EXPECT_FALSE(r.isDataClean());
  EXPECT_FALSE(r.isClean(0));
  writes = map.nSegWrites;
  ASSERT_EQ(r.flush(), E_OK);
  EXPECT_EQ(map.nSegWrites - writes, 1) << "only the changed segment";
  EXPECT_TRUE(r.isDataClean());
  ASSERT_EQ(r.flush(), E_OK);
  EXPECT_EQ(map.nSegWrites - writes, 1) << "nothing left to write";
  ASSERT_EQ(r.flushAndDiscardData(), E_OK);
  EXPECT_EQ(seg->dataP, nullptr);
  EXPECT_TRUE(r.isClean(0));

  EXPECT_DEATH(
    {
      map.allocMutex.acquire();
      (void)r.flush();
    },
    "!amP->allocMutex.isLockedByCaller\\(\\)");
  r.unlock();
  EXPECT_DEATH((void)r.format(), "isLocked\\(\\)");
}

}  // namespace

namespace {

// The whole record of a segment on disk 1, as od would show it.
std::string wholeRecord(LogTestDisks &d, AllocSegment *seg)
{
  return d.readSectors(0, static_cast<int64_t>(seg->recDA.recDA.da[0].getSector()), kSegIOBlock / 512);
}

// Region 2 owned here, its segment with disk 0's subblocks 0 to n-1 in
// use and the rest free, written.
AllocSegment *writtenSegment(TestRegion &r, SGAllocMap &map, int n)
{
  r.pin();
  EXPECT_EQ(r.init(&map, 2), E_OK);
  r.owner = Me;
  AllocSegment *seg = r.seg(0);
  if (seg == nullptr)
    return nullptr;
  EXPECT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
  EXPECT_EQ(seg->markAllFree(), E_OK);
  auto *areaP = reinterpret_cast<SuballocData *>(seg->dataP->hdrP());
  EXPECT_EQ(map.sgP->sgDesc.diskDataPP[0]->suballoc.markInUse(0, n, areaP), E_OK);
  EXPECT_EQ(seg->write(), E_OK);
  seg->release();
  return seg;
}

// Whether subblock k of disk 0 is free in a segment image (as read from
// the disk, or in the cached buffer).
bool freeIn(const SGDiskData *d0, const std::string &image, int k)
{
  Bit b = ZeroBit;
  EXPECT_EQ(d0->suballoc.testSubblock(k, reinterpret_cast<const SuballocData *>(image.data()), &b), E_OK);
  return b == OneBit;
}

// Frees queued in a new map are numbered by subblocks; once the log is
// forced past them a flush applies them to the region's segment, and the
// segment written back shows them free on disk.  The statistics of the
// deallocation queue after a run of 1,000 frees.
// A changed segment flushed through the log while its record has two
// replicas: the write reaches both, the log gets no begin record of a
// replicated write (none exists for segments: they replay from their own
// records) and the daemon does not stop on the block kind.
TEST_F(AllocSegmentIOTest, FlushOfATwoReplicaSegmentThroughTheLog)
{
  d.formatLog(8, {1, 2});
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  map.lfP = lf;
  {
    TestRegion r;
    r.pin();
    ASSERT_EQ(r.init(&map, 1), E_OK);
    AllocSegment *seg = r.seg(0);
    ASSERT_EQ(seg->access(AllocRegion::lkXW, 0, 1, nullptr), E_OK);
    ASSERT_EQ(seg->markAllFree(), E_OK);
    int64_t before = lf->getLastLsn();
    // The first write finds the record's address; the second goes to
    // the two replicas it names.
    for (int pass = 0; pass < 2; pass++)
    {
      SCOPED_TRACE(pass);
      seg->dataP->modified = 1;
      int64_t done = -1;
      EXPECT_EQ(seg->flush(&done), E_OK);
      EXPECT_EQ(seg->dataP->modified, 0);
    }
    seg->release();
    ASSERT_EQ(seg->recDA.recDA.nValidDiskAddrs, 2);
    std::string disk = d.readSectors(0, sectorOf(seg), 1);
    EXPECT_EQ(disk.substr(0, 4), std::string("\x04\x53\x54\x74", 4));
    EXPECT_EQ(disk, d.readSectors(1, static_cast<int64_t>(seg->recDA.recDA.da[1].getSector()), 1));
    EXPECT_GE(lf->getLastLsn(), before);
    r.retire();
  }
  ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
  map.lfP = nullptr;
  closeLog(d.sg, lf);
}

TEST_F(AllocSegmentIOTest, QueuedFreesReachTheSegmentOnDisk)
{
  static bool registered = false;
  if (!registered)
  {
    registered = true;
    SGAllocSet::registerLogRecords();
  }
  // Disk 0 has 40 blocks (1280 subblocks) of each region.
  layoutTestPool(d.sg, kSegIORegions, 0, {40, 7}, {0, 0}, 1, 1);
  ASSERT_EQ(map.initGeometry(d.sg, 0), E_OK);
  d.formatLog(8, {1, 2});
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  map.lfP = lf;
  map.myAddr = Me;
  map.deallocList.setLocalNode(Me);
  SGDiskData *d0 = d.sg->sgDesc.diskDataPP[0];
  {
    TestRegion r;
    AllocSegment *seg = writtenSegment(r, map, 1000);
    ASSERT_NE(seg, nullptr);
    std::string before = wholeRecord(d, seg);
    for (int k : {0, 4, 5, 7, 8, 999})
      EXPECT_FALSE(freeIn(d0, before, k)) << k;
    EXPECT_TRUE(freeIn(d0, before, 1000));

    auto queue = [&](int first, int n) {
      r.lock(0);
      Errno err = map.queueDealloc(&r, deallocFuncshipElement{0, n, static_cast<uint32_t>(first)}, lf->getLastLsn());
      r.unlock();
      return err;
    };
    ASSERT_EQ(queue(0, 5), E_OK);
    EXPECT_EQ(map.deallocHighSeqNum, 6);
    ASSERT_EQ(queue(5, 3), E_OK);
    ASSERT_NE(r.deallocQueue.queueHeadP, nullptr);
    EXPECT_EQ(r.deallocQueue.queueHeadP->seqNum, 2) << "the first free";
    EXPECT_EQ(r.deallocQueue.queueHeadP->count, 2) << "the second is 2 + 5 = 7";
    EXPECT_EQ(map.deallocHighSeqNum, 9);
    EXPECT_EQ(map.deallocQueueSubblocks, 8);
    EXPECT_EQ(r.deallocFlushedSeq, 1);
    EXPECT_EQ(map.deallocFlushedSeqNum, 1);

    ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
    EXPECT_EQ(map.flushDeallocQueue(0x10), E_OK);
    EXPECT_EQ(map.deallocQueueSubblocks, 0);
    EXPECT_EQ(map.deallocFlushedSeqNum, 9);
    EXPECT_EQ(wholeRecord(d, seg), before) << "not written yet";
    r.lock(0);
    ASSERT_EQ(r.flush(), E_OK);
    r.unlock();
    std::string after = wholeRecord(d, seg);
    for (int k = 0; k < 8; k++)
      EXPECT_TRUE(freeIn(d0, after, k)) << k;
    EXPECT_FALSE(freeIn(d0, after, 8));
    EXPECT_EQ(d0->suballoc.getTotalUnfragmentedSpace(reinterpret_cast<const SuballocData *>(after.data())) +
                d0->suballoc.getTotalFragmentedSpace(reinterpret_cast<const SuballocData *>(after.data())),
              1280 - 992);

    // 992 more, one subblock each: 1,000 frees in all, in two flushes.
    map.statsStartTime = 0;
    for (int k = 8; k < 1000; k++)
      ASSERT_EQ(queue(k, 1), E_OK);
    ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
    EXPECT_EQ(map.flushDeallocQueue(0x10), E_OK);
    r.lock(0);
    ASSERT_EQ(r.flush(), E_OK);
    r.unlock();
    after = wholeRecord(d, seg);
    EXPECT_EQ(d0->suballoc.getTotalUnfragmentedSpace(reinterpret_cast<const SuballocData *>(after.data())), 1280);
    EXPECT_EQ(map.deallocHighSeqNum, 1001);

    // The map's dump of that segment reads it from the file on its own.
    int64_t reads = map.nSegReads;
    std::vector<std::string> seg2 = dumpLines([&] { map.dumpSegment(2, 0, 0); });
    ASSERT_GE(seg2.size(), 2u);
    EXPECT_EQ(seg2[1].rfind("  AllocSegment:   regNo 2 segNo 0 recordNo 2 dataValid 1 ", 0), 0u) << seg2[1];
    EXPECT_EQ(map.nSegReads - reads, 1);

    std::vector<std::string> lines = dumpLines([&] { map.displayDeallocStats(); });
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0].rfind("DeallocStats for AllocClient for ", 0), 0u) << lines[0];
    const char *want[] = {
      nullptr,
      "  dealloc flush calls 2 running 0 max 1 flushed 1000\n",
      "  dealloc conscript calls 0 running 0 max 0 flushed 0 (0%) lastSeq 0\n",
      "  dealloc helper calls 0 running 0 max 0/16 flushed 0 (0%)\n",
      "  dealloc sync calls 0 running 0 max 0 flushed 0 (0%) lastSeq 0\n",
      "  dealloc alloc calls 0 running 0 max 0 flushed 0 (0%) lastSeq 0\n",
      "  dealloc other calls 2 running 0 max n/a flushed 1000 (100%)\n",
      "  dealloc wait calls 0 cons 0 alloc 0 thds 0 max 0 lastSeqNum 0\n",
      "  dealloc deleteReg calls 0 waits 0 running 0 max 0 flushed 0 (0%)\n",
      "    rem 0 con 0-0% hpr 0-0% syn 0-0% al 0-0% del 0-0% oth 0-0%\n",
      "    qry 0 con 0-0% hpr 0-0% syn 0-0% al 0-0% del 0-0% oth 0-0%\n",
      "    log 0 con 0-0% hpr 0-0% syn 0-0% al 0-0% del 0-0% oth 0-0%\n",
      "    reg 2 con 0-0% hpr 0-0% syn 0-0% al 0-0% del 0-0% oth 2-100%\n",
      "  dealloc requests sent 0 blocks 0 subblocks 0\n",
      "    reply notOwner 0 notReady 0 nodeFailed 0 (lost 0 blk 0 sub) errors 0\n",
    };
    for (size_t i = 1; i < 15; i++)
      EXPECT_EQ(lines[i], want[i]) << i;
    r.retire();
  }
  ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
  map.lfP = nullptr;
  closeLog(d.sg, lf);
}

// The page pool takes a segment's buffer back, and so writes the segment,
// right after a change's frees went into it and before the commit forced
// the log past them.  The change stands for a file's block-map change (a
// record of another object, which another thread's force writes at
// once); the frees of subblocks 0 to 9, its old space, end its compound.
// Then the node dies.  Free on disk while the log lost the change, the
// old space would go out again while the file still names it, and the
// next owner would write over the file (a directory's block over another
// directory's: the link count left naming entries that are gone).  The
// segment reaches the disk only after the log holds every change in it.
TEST_F(AllocSegmentIOTest, TheOldSpaceOfAChangeIsFreeOnDiskOnlyWithTheChangeInTheLog)
{
  SGAllocSet::registerLogRecords();
  d.formatLog(8, {1, 2});
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  map.lfP = lf;
  map.myAddr = Me;
  SGDiskData *d0 = d.sg->sgDesc.diskDataPP[0];
  const int kChangeType = 14;  // a record type of the log's own tests
  TestRegion r;
  AllocSegment *seg = writtenSegment(r, map, 10);
  ASSERT_NE(seg, nullptr);

  deallocFuncshipElement frees[2] = {{0, 4, 0}, {0, 6, 4}};
  ASSERT_EQ(lf->reserve(kChangeType, -1, 1), E_OK);
  ASSERT_EQ(lf->reserve(AllocSegDeallocLogRec, 2 * 8, 1), E_OK);
  DeltaPerDisk *deltaP = map.deltaList.getDeltaPerDisk(map.nDisks());
  ASSERT_NE(deltaP, nullptr);
  ASSERT_TRUE(seg->holdForChangeFrees());
  const int64_t changeLsn = appendTest(lf, BeginCompoundRec, kChangeType, 7, 8);
  ASSERT_NE(changeLsn, 0);
  ASSERT_EQ(forceTo(lf, changeLsn), E_OK);
  AllocFreedRuns freed;
  int64_t lsn = 0;
  ASSERT_EQ(seg->appendChangeFrees(frees, 2, deltaP, EndCompoundRec, &freed, &lsn), E_OK);
  seg->releaseChangeFrees(lsn, freed, deltaP);
  unsigned short tag = 0;
  ASSERT_EQ(seg->recycleDataBuffer(seg->dataP->bufP, 0, 1, &tag), E_OK);
  const std::string onDisk = wholeRecord(d, seg);
  for (int k = 0; k < 10; k++)
    EXPECT_TRUE(freeIn(d0, onDisk, k)) << k;

  // The node dies here: nothing more of its log reaches the disk.
  r.retire();
  seg->logger.cleanup(1);
  map.lfP = nullptr;
  closeLog(d.sg, lf);
  replayed.clear();
  ReplayResult rr = replayLog(d.sg, d.logAddr({1, 2}), false);
  ASSERT_EQ(rr.openErr, E_OK);
  ASSERT_EQ(rr.recoverErr, E_OK);
  EXPECT_EQ(countReplayed(2, kChangeType, 7, 8), 1)
    << "the old space is free on disk and the log lost the change that freed it";
  EXPECT_EQ(wholeRecord(d, seg), onDisk);
}

}  // namespace

namespace {

// New space of a file taken in memory only: no record until its address
// is committed, left out of every write of the segment, given back with
// no record when freed before, and logged before the segment's image is
// given up.
class NewSpaceTest : public AllocSegmentIOTest
{
 protected:
  LogFile *lf = nullptr;
  TestRegion r;
  AllocSegment *seg = nullptr;
  const SGDiskData *d0 = nullptr;

  // Region 2's segment written with subblocks 0 to 9 of disk 0 in use.
  void SetUp() override
  {
    AllocSegmentIOTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    SGAllocSet::registerLogRecords();
    d.formatLog(8, {1, 2});
    lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
    map.lfP = lf;
    map.myAddr = Me;
    d0 = d.sg->sgDesc.diskDataPP[0];
    seg = writtenSegment(r, map, 10);
    ASSERT_NE(seg, nullptr);
  }
  void TearDown() override
  {
    if (lf != nullptr)
      kill();
    r.retire();
    AllocSegmentIOTest::TearDown();
  }
  // n subblocks of disk 0 taken in memory: the first.
  int take(int n)
  {
    int first = -1;
    int64_t lsn = AllocUncommittedLsn;
    EXPECT_EQ(seg->alloc(0, n, &first, &lsn, nullptr), E_OK);
    EXPECT_EQ(lsn, AllocUncommittedLsn) << "space taken in memory has no record";
    return first;
  }
  std::string image() const { return std::string(seg->dataP->hdrP(), kSegIOBlock); }
  std::string onDisk() { return wholeRecord(d, seg); }
  Errno write()
  {
    seg->mutex.acquire();
    Errno err = seg->write();
    seg->mutex.release();
    return err;
  }
  // The node dies with its log forced and the segment as it is on disk.
  void kill() { stopWithLogForced(d.sg, map, seg, &lf); }
  void replay()
  {
    ReplayResult rr = replayLog(d.sg, d.logAddr({1, 2}), false);
    ASSERT_EQ(rr.openErr, E_OK);
    // A log with nothing to replay needs no recovery.
    if (rr.needs != 0) {
      ASSERT_EQ(rr.recoverErr, E_OK);
    }
  }
};

// Space taken and the segment written (as a sync or a log wrap would),
// then the node killed: the disk never held the run, and the replay
// leaves it free unless the address's commit logged it first.
TEST_F(NewSpaceTest, SpaceTakenInMemoryIsOwnedAfterAKillOnlyOnceCommitted)
{
  for (bool committed : {false, true})
  {
    SCOPED_TRACE(committed);
    if (committed)
    {
      TearDown();
      SetUp();
      ASSERT_FALSE(HasFatalFailure());
    }
    const std::string before = onDisk();
    const int64_t lastLsn = lf->getLastLsn();
    ASSERT_EQ(take(4), 10);
    EXPECT_EQ(lf->getLastLsn(), lastLsn);
    EXPECT_FALSE(freeIn(d0, image(), 10));
    ASSERT_EQ(write(), E_OK);
    const std::string written = onDisk();
    for (int k = 10; k < 14; k++)
      EXPECT_TRUE(freeIn(d0, written, k)) << k;
    EXPECT_EQ(written.substr(16, 16), before.substr(16, 16)) << "version and free-space counts of the disk's image";
    EXPECT_FALSE(freeIn(d0, image(), 10)) << "the run stays taken in memory";
    EXPECT_EQ(seg->uncommitted.size(), 1u);
    if (committed)
    {
      int64_t lsn = 0;
      seg->mutex.acquire();
      EXPECT_EQ(seg->commitNewSpace(0, 10, 4, &lsn), E_OK);
      seg->mutex.release();
      EXPECT_GT(lsn, lastLsn);
      EXPECT_TRUE(seg->uncommitted.empty());
    }
    kill();
    replay();
    const std::string after = onDisk();
    for (int k = 9; k < 15; k++)
      EXPECT_EQ(freeIn(d0, after, k), k >= 14 || (!committed && k >= 10)) << k;
    EXPECT_EQ(LoadBe64(&after[16]), LoadBe64(&before[16]) + (committed ? 1 : 0));
  }
}

// Frees of space taken in memory log nothing: a whole run, a part of one
// (the rest stays uncommitted), and one reaching past it, whose taken part
// is logged first so that the logged free that follows replays.
TEST_F(NewSpaceTest, AFreeOfSpaceTakenInMemoryLogsNothing)
{
  const int64_t lastLsn = lf->getLastLsn();
  ASSERT_EQ(take(4), 10);
  EXPECT_TRUE(seg->freeNewSpace(0, 10, 4));
  EXPECT_TRUE(freeIn(d0, image(), 10));
  EXPECT_TRUE(seg->uncommitted.empty());
  EXPECT_EQ(lf->getLastLsn(), lastLsn);

  ASSERT_EQ(take(8), 10);
  EXPECT_TRUE(seg->freeNewSpace(0, 12, 2));
  EXPECT_EQ(lf->getLastLsn(), lastLsn);
  EXPECT_TRUE(freeIn(d0, image(), 12));
  EXPECT_FALSE(freeIn(d0, image(), 14));
  ASSERT_EQ(seg->uncommitted.size(), 2u);
  EXPECT_FALSE(seg->overlapsNewSpace(0, 12, 2));
  EXPECT_TRUE(seg->overlapsNewSpace(0, 10, 2));
  EXPECT_TRUE(seg->overlapsNewSpace(0, 14, 4));

  // Subblocks 10 to 11 reach into space in use with a record: the run is
  // logged and left to the logged free.
  EXPECT_FALSE(seg->freeNewSpace(0, 8, 4));
  EXPECT_GT(lf->getLastLsn(), lastLsn);
  EXPECT_FALSE(seg->overlapsNewSpace(0, 10, 2));
  EXPECT_EQ(seg->uncommitted.size(), 1u);
  // Space elsewhere is none of this.
  EXPECT_FALSE(seg->freeNewSpace(0, 30, 2));
}

// The page pool's stealer leaves a segment holding space taken in memory
// alone, and whatever gives the image up (a region handed on, a segment
// discarded) logs the space first: after a kill it is still taken.
TEST_F(NewSpaceTest, ASegmentGivenUpLogsItsSpaceTakenInMemoryFirst)
{
  ASSERT_EQ(take(4), 10);
  unsigned short tag = 0;
  EXPECT_EQ(seg->recycleDataBuffer(seg->dataP->bufP, 0, 1, &tag), E_BUSY);
  ASSERT_NE(seg->dataP, nullptr);
  const int64_t lastLsn = lf->getLastLsn();
  seg->mutex.acquire();
  EXPECT_EQ(seg->flushAndDiscardData(), E_OK);
  seg->mutex.release();
  EXPECT_GT(lf->getLastLsn(), lastLsn);
  EXPECT_TRUE(seg->uncommitted.empty());
  EXPECT_EQ(seg->dataP, nullptr);
  kill();
  replay();
  const std::string after = onDisk();
  for (int k = 10; k < 14; k++)
    EXPECT_FALSE(freeIn(d0, after, k)) << k;
}

// A change whose new space and old space lie in one segment (a block
// rewritten in its region, a last block cut into a fragment) logs the
// allocation and the frees in its own compound: the frees' hold joins the
// allocation's on the same thread, rather than fail on the mutex the
// allocation holds and leave the frees to the queue; the segment's update
// ends, and the mutex goes, with the second release.  After the kill the
// replay has the new space taken and the old space free.
TEST_F(NewSpaceTest, TheNewAndTheOldSpaceOfAChangeInOneSegmentGoInItsCompound)
{
  const int kChangeType = 14;  // a record type of the log's own tests
  ASSERT_EQ(take(4), 10);
  const LogRecordType allocType = map.checkCovers(seg->regNo) ? AllocSegAllocCheckLogRec
                                  : d.sg->sgDesc.diskAddrSize == 12 ? AllocSegAlloc12LogRec
                                                                    : AllocSegAllocLogRec;
  ASSERT_EQ(lf->reserve(kChangeType, -1, 1), E_OK);
  ASSERT_EQ(lf->reserve(allocType, 0, 1), E_OK);
  ASSERT_EQ(lf->reserve(AllocSegDeallocLogRec, 8, 1), E_OK);
  DeltaPerDisk *deltaP = map.deltaList.getDeltaPerDisk(map.nDisks());
  ASSERT_NE(deltaP, nullptr);
  ASSERT_TRUE(seg->holdForChangeFrees()) << "the allocation's hold";
  ASSERT_TRUE(seg->holdForChangeFrees()) << "the frees' hold joins it";
  ASSERT_TRUE(seg->oneNewSpaceRun(0, 10, 4));
  const int64_t changeLsn = appendTest(lf, BeginCompoundRec, kChangeType, 7, 8);
  ASSERT_NE(changeLsn, 0);
  int64_t allocLsn = 0, freeLsn = 0;
  LogRecordType appended = 0;
  ASSERT_EQ(seg->appendNewSpace(0, 10, 4, ContCompoundRec, &allocLsn, &appended), E_OK);
  EXPECT_EQ(appended, allocType);
  deallocFuncshipElement frees[1] = {{0, 4, 0}};
  AllocFreedRuns freed;
  ASSERT_EQ(seg->appendChangeFrees(frees, 1, deltaP, EndCompoundRec, &freed, &freeLsn), E_OK);
  EXPECT_GT(freeLsn, allocLsn);
  EXPECT_TRUE(seg->uncommitted.empty());
  seg->releaseChangeFrees(freeLsn, freed, deltaP);
  EXPECT_TRUE(seg->mutex.isLockedByCaller()) << "the allocation's hold is still there";
  seg->releaseNewSpaceHold(allocLsn);
  EXPECT_FALSE(seg->mutex.isLockedByCaller());
  ASSERT_TRUE(seg->mutex.tryAcquire());
  seg->mutex.release();
  EXPECT_EQ(seg->changeHolds, 0);

  kill();
  replayed.clear();
  replay();
  EXPECT_EQ(countReplayed(2, kChangeType, 7, 8), 1);
  const std::string after = onDisk();
  for (int k = 0; k < 16; k++)
    EXPECT_EQ(freeIn(d0, after, k), k < 4 || k >= 14) << k;
}

// The allocation's log space is reserved when the change is prepared, and
// an online check may begin over the region before its record goes in:
// the record is then the check's, longer than the one the region had at
// the reservation.  Reserved at the longest and the excess given back
// after the append, the log's reserved space is back to nothing either
// way; reserved at the region's record, the append took more than was
// reserved and the give-back stopped the daemon.
TEST_F(NewSpaceTest, AnAllocationRecordTakesItsOwnLengthOfTheReservationWhateverACheckBegins)
{
  struct Case
  {
    bool checkBegins;
    LogRecordType want;
  };
  const LogRecordType plain = d.sg->sgDesc.diskAddrSize == 12 ? AllocSegAlloc12LogRec : AllocSegAllocLogRec;
  const int kChangeType = 14;  // a record type of the log's own tests
  for (const Case &c : {Case{false, plain}, Case{true, AllocSegAllocCheckLogRec}})
  {
    const int first = take(4);
    ASSERT_GE(first, 0);
    ASSERT_EQ(lf->nBytesReserved, 0);
    ASSERT_EQ(lf->reserve(kChangeType, -1, 1), E_OK);
    ASSERT_EQ(lf->reserve(AllocSegAllocCheckLogRec, 0, 1), E_OK);
    ASSERT_TRUE(seg->holdForChangeFrees());
    ASSERT_TRUE(seg->oneNewSpaceRun(0, first, 4));
    if (c.checkBegins)
      map.allocMapCheckBegin(Me, seg->regNo, seg->regNo, [](NodeAddr, StripeGroup *, int, RegionId, int, int) {
        return 0;
      });
    ASSERT_NE(appendTest(lf, BeginCompoundRec, kChangeType, 7, 8), 0);
    int64_t allocLsn = 0;
    LogRecordType appended = 0;
    ASSERT_EQ(seg->appendNewSpace(0, first, 4, EndCompoundRec, &allocLsn, &appended), E_OK);
    EXPECT_EQ(appended, c.want) << c.checkBegins;
    lf->releaseExcess(AllocSegAllocCheckLogRec, appended);
    EXPECT_EQ(lf->nBytesReserved, 0) << c.checkBegins;
    seg->releaseNewSpaceHold(allocLsn);
    map.allocMapCheckEnd();
  }
}

// A peer's free naming space taken here in memory is refused like a run
// not in use: the space stays taken, and no record frees it.
TEST_F(NewSpaceTest, APeersFreeOfSpaceTakenInMemoryIsRefused)
{
  ASSERT_EQ(take(4), 10);
  DeltaPerDisk *deltaP = map.deltaList.getDeltaPerDisk(map.nDisks());
  ASSERT_NE(deltaP, nullptr);
  deallocFuncshipElement e{0, 4, 10};
  errLogLines.clear();
  (void)seg->deallocMultiple(&e, 1, deltaP);
  map.deltaList.freeDeltaPerDisk(deltaP);
  EXPECT_EQ(e.diskIndex, -1);
  EXPECT_FALSE(freeIn(d0, image(), 10));
  EXPECT_EQ(seg->uncommitted.size(), 1u);
  EXPECT_FALSE(errLogLines.empty());
}

}  // namespace

namespace {

// A rewrite whose write fails while the segment's image holds a logged
// change not yet on disk (a disk deleted as lost that held the record's
// only replica) keeps the image: dropping it would hand the logged space
// out again from the disk's older copy, and the segment could not be
// given up without a panic.  Once the disk takes writes again, the image
// goes there with the change.
TEST_F(NewSpaceTest, ARewriteThatCannotWriteKeepsAnImageWithALoggedChange)
{
  int first = -1;
  int64_t lsn = 0;
  ASSERT_EQ(seg->alloc(0, 4, &first, &lsn, nullptr), E_OK);
  ASSERT_EQ(first, 10);
  ASSERT_NE(lsn, 0);
  ASSERT_NE(static_cast<int64_t>(seg->logger.firstUpdateLsn), 0) << "the change is logged, not written";
  TriggerPoint::arm("allocSegmentWriteError", 0);
  const Errno err = seg->rewrite();
  TriggerPoint::arm("allocSegmentWriteError", -1);
  EXPECT_EQ(err, E_INTR);
  ASSERT_NE(seg->dataP, nullptr) << "the image with the logged change was dropped";
  EXPECT_NE(seg->dataValid, 0);
  EXPECT_FALSE(r.isDataClean()) << "a region deletion would give it up";
  EXPECT_FALSE(freeIn(d0, image(), 10));
  EXPECT_TRUE(freeIn(d0, onDisk(), 10));

  seg->mutex.acquire();
  EXPECT_EQ(seg->flush(nullptr), E_OK);
  seg->mutex.release();
  EXPECT_EQ(static_cast<int64_t>(seg->logger.firstUpdateLsn), 0);
  const std::string after = onDisk();
  for (int k = 9; k < 15; k++)
    EXPECT_EQ(freeIn(d0, after, k), k >= 14) << k;
}

}  // namespace
