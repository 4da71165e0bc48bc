// The inode allocation map on two file-backed disks: records formatted
// into the map file (inode 2) and read back, a version 1 record with a
// garbage tail, a record whose length word runs past the segment, the
// state changes of one segment through a real log, the map's operations,
// and the log replayed after the node stopped without writing the
// segments.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/alloci/tests/inodeAllocFixture.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/stripe/SGServices.h"
#include "tests/support/Eventually.h"

namespace {

using namespace ialloctest;

Errno nextAppendError = E_OK;
// The next append of an inode allocation segment fails with err.
void failNextAppend(Errno err)
{
  nextAppendError = err;
  InodeAllocSegment::appendGateP = []() -> Errno {
    InodeAllocSegment::appendGateP = nullptr;
    return nextAppendError;
  };
}

TEST_F(InodeAllocSegTest, FormattedRecordsOnDisk)
{
  setUpMap(kScatter, 2, 256, 10);
  EXPECT_EQ(map->bytesPerSegment, 48);
  std::string rec = onDisk(0, 0);
  EXPECT_EQ(rec.substr(0, 12), std::string("\x3E\x58\x7B\x34\x00\x00\x00\x02\x00\x00\x00\x30", 12));
  EXPECT_EQ(LoadBe32(rec.data() + 12), CalcChecksum(rec.data(), 48, 12));
  EXPECT_EQ(LoadBe64(rec.data() + 16), 0u);
  EXPECT_EQ(rec, onDisk(0, 0, 1)) << "both replicas";
  // Region 0 holds inodes 0, 4, 8 (used) and 12 on (free).
  EXPECT_EQ(LoadBe32(rec.data() + 40), 0x03FFFFFFu);
  for (int32_t i = 0; i < 256; i++)
    EXPECT_EQ(state(i), i < 10 ? InodeUsedBit : InodeFreeBit) << i;
  int64_t n = 0;
  ASSERT_EQ(map->getTotalNumberOfFreeInodes(&n), E_OK);
  EXPECT_EQ(n, 246);
  EXPECT_EQ(map->getHint(0, 0), HasInodes);
  EXPECT_EQ(map->getHint(3, 1), HasInodes);
  // Outside the map: 22.
  FatBit st = 0;
  EXPECT_EQ(map->queryInode(256, &st), E_INVAL);
  EXPECT_EQ(map->queryInode(-1, &st), E_INVAL);
}

TEST_F(InodeAllocSegTest, AVersion1TailAndALengthPastTheSegmentFromDisk)
{
  setUpMap(kScatter, 2, 256, 0);
  // A version 1 record of a file system of 40 inodes: 10 elements per
  // region defined, the rest garbage.
  std::string rec = onDisk(1, 0);
  StoreBe32(&rec[4], 1);
  StoreBe32(&rec[12], IAllocNoChecksum);
  for (size_t i = 44; i < rec.size(); i++)
    rec[i] = static_cast<char>(0x96);
  writeOnDisk(1, 0, rec);
  d.sg->sgDesc.nInodes = 40;
  reopen();
  for (int32_t e = 0; e < 32; e++)
  {
    FatBit st = -1;
    ASSERT_EQ(map->segment(1, 0)->queryInode(e, &st), E_OK);
    EXPECT_EQ(st, e < 16 ? InodeFreeBit : InodeUsedBit) << e;
  }
  EXPECT_EQ(LoadBe32(map->segment(1, 0)->dataP + 4), 2u) << "version 2 in memory";

  // A length word past the segment: 214, nothing cached, no over-read.
  rec = onDisk(2, 0);
  StoreBe32(&rec[8], 0x7FFFFFF0);
  StoreBe32(&rec[12], 0x12345678);
  writeOnDisk(2, 0, rec);
  reopen();
  FatBit st = -1;
  EXPECT_EQ(map->segment(2, 0)->queryInode(0, &st), E_VALIDATE);
  EXPECT_FALSE(map->segment(2, 0)->isValid());
  int32_t inode = 0;
  FatBit s2 = 0;
  inode = 2;  // region 2, segment 0
  EXPECT_EQ(map->queryInode(inode, &s2), E_VALIDATE);
}

TEST_F(InodeAllocSegTest, SegmentStateChangesThroughTheLog)
{
  setUpMap(kCluster, 2, 128, 10);
  // Cluster R=2 S=4: region 0 holds inodes 0-3, 8-11, ...; inode 10 is its
  // element 6, the lowest free one.
  InodeAllocSegment *seg = map->segment(0, 0);
  int32_t bit = -1, nFree = 0;
  int64_t lsn = 0;
  ASSERT_EQ(seg->allocInode(&bit, &lsn, &nFree, 0, 0), E_OK);
  EXPECT_EQ(bit, 6);
  EXPECT_GT(lsn, 0);
  EXPECT_EQ(lsn, lastLsn());
  EXPECT_EQ(nFree, 25);
  EXPECT_EQ(seg->IsInTransit(6), E_BUSY);
  EXPECT_EQ(LoadBe64(seg->dataP + 16), 1u);
  EXPECT_EQ(seg->modified, 1);

  // Marking a free element free: no record, wasFree; refused without
  // freeAllowed.
  int wasFree = 0;
  int64_t before = lastLsn();
  EXPECT_EQ(seg->markInode(7, InodeFreeBit, 0, 1, &wasFree), E_OK);
  EXPECT_EQ(wasFree, 1);
  EXPECT_EQ(lastLsn(), before);
  EXPECT_EQ(seg->markInode(7, InodeFreeBit, 0, 0, &wasFree), E_BUSY);
  FatBit st = -1;
  ASSERT_EQ(seg->queryInode(7, &st), E_OK);
  EXPECT_EQ(st, InodeFreeBit);

  // Being created to be deleted: logged, no longer in transit.
  EXPECT_EQ(seg->markInode(6, ToBeDeletedBit, 0, 0, &wasFree), E_OK);
  EXPECT_EQ(wasFree, 0);
  EXPECT_GT(lastLsn(), before);
  EXPECT_EQ(seg->IsInTransit(6), E_OK);
  int32_t found = -1;
  ASSERT_EQ(seg->findToBeDeleted(0, &found, &st), E_OK);
  EXPECT_EQ(found, 6);
  EXPECT_EQ(st, ToBeDeletedBit);

  // A refused append (the file system panicked) leaves the element as it
  // was, so that no write carries the unlogged change.
  ASSERT_EQ(seg->allocInode(&(bit = -1), &lsn, &nFree, 0, 0), E_OK);
  EXPECT_EQ(bit, 7);
  failNextAppend(E_PANIC);
  EXPECT_EQ(seg->markInode(7, InodeFreeBit, 0, 0, &wasFree), E_PANIC);
  ASSERT_EQ(seg->queryInode(7, &st), E_OK);
  EXPECT_EQ(st, BeingCreatedBit);
  EXPECT_EQ(seg->IsInTransit(7), E_BUSY);
  failNextAppend(E_PANIC);
  EXPECT_EQ(seg->finishAllocation(7, lsn, 1), E_PANIC);
  ASSERT_EQ(seg->queryInode(7, &st), E_OK);
  EXPECT_EQ(st, BeingCreatedBit);
  EXPECT_EQ(seg->IsInTransit(7), E_BUSY);

  // Finished while the segment still waits for its write after the
  // creation's record: no record of its own.
  before = lastLsn();
  ASSERT_EQ(seg->finishAllocation(7, lsn + 5, 0), E_OK);
  EXPECT_EQ(lastLsn(), before);
  EXPECT_GE(static_cast<int64_t>(seg->allocUpdate.lastUpdateLsn), lsn + 5);
  // Once the segment is written, a finish on two replicas has its own
  // record.
  ASSERT_EQ(seg->allocInode(&(bit = 8), &lsn, &nFree, 1, 0), E_OK);
  ASSERT_EQ(bit, 8);
  ASSERT_EQ(seg->flushIAlloc(nullptr), E_OK);
  EXPECT_EQ(seg->modified, 0);
  before = lastLsn();
  ASSERT_EQ(seg->finishAllocation(8, lsn, 0), E_OK);
  EXPECT_GT(lastLsn(), before);
  EXPECT_EQ(seg->IsInTransit(8), E_OK);
  ASSERT_EQ(seg->queryInode(7, &st), E_OK);
  EXPECT_EQ(st, InodeUsedBit);
  EXPECT_EQ(seg->IsInTransit(7), E_OK);
  // Finishing what was not handed out is refused.
  EXPECT_EQ(seg->finishAllocation(7, lsn, 0), E_BUSY);

  // A reserved inode in use is taken exactly and logged.
  before = lastLsn();
  ASSERT_EQ(seg->allocInode(&(bit = 1), &lsn, &nFree, 1, 1), E_OK);
  EXPECT_EQ(bit, 1);
  EXPECT_GT(lastLsn(), before);
  ASSERT_EQ(seg->queryInode(1, &st), E_OK);
  EXPECT_EQ(st, BeingCreatedBit);
  // Without reservedInode an exact used element is not taken.
  ASSERT_EQ(seg->allocInode(&(bit = 2), &lsn, &nFree, 1, 0), E_OK);
  EXPECT_EQ(bit, -1);

  // Prefetch walks the free elements from the cursor; past the last the
  // cursor parks at 0x7FFFFFFF.
  ASSERT_EQ(seg->allocInode(&(bit = 31), &lsn, &nFree, 1, 0), E_OK);
  ASSERT_EQ(bit, 31);
  map->deallocPrefetchCursor = 29;
  ASSERT_EQ(seg->selectInodeForPrefetch(&bit), E_OK);
  EXPECT_EQ(bit, 29);
  ASSERT_EQ(seg->selectInodeForPrefetch(&bit), E_OK);
  EXPECT_EQ(bit, 30);
  EXPECT_EQ(map->deallocPrefetchCursor, 31);
  EXPECT_EQ(seg->selectInodeForPrefetch(&bit), E_NOSPC);
  EXPECT_EQ(map->deallocPrefetchCursor, 0x7FFFFFFF);
  EXPECT_EQ(bit, -1);

  // Without a log nothing changes.
  LogFile *saved = map->lfP;
  map->lfP = nullptr;
  EXPECT_EQ(seg->markInode(8, InodeFreeBit, 0, 1, &wasFree), 224);
  EXPECT_EQ(seg->allocInode(&(bit = -1), &lsn, &nFree, 0, 0), 224);
  map->lfP = saved;
  // Elements outside the segment are refused, not asserted.
  EXPECT_EQ(seg->markInode(32, InodeFreeBit, 0, 1, &wasFree), E_INVAL);
  EXPECT_EQ(seg->finishAllocation(-1, lsn, 1), E_INVAL);
}

TEST_F(InodeAllocSegTest, AFinishOnASingleReplicaRecordRidesOnTheCallersRecord)
{
  setUpMap(kScatter, 1, 128, 0, 1);
  InodeAllocSegment *seg = map->segment(0, 0);
  int32_t bit = 3, nFree = 0;
  int64_t lsn = 0;
  ASSERT_EQ(seg->allocInode(&bit, &lsn, &nFree, 1, 0), E_OK);
  ASSERT_EQ(bit, 3);
  EXPECT_EQ(seg->recda.recDA.nValidDiskAddrs, 1);
  int64_t callerLsn = lsn + 1000;
  int64_t before = lastLsn();
  ASSERT_EQ(seg->finishAllocation(3, callerLsn, 0), E_OK);
  EXPECT_EQ(lastLsn(), before) << "no record of its own";
  EXPECT_GE(static_cast<int64_t>(seg->allocUpdate.lastUpdateLsn), callerLsn);
  EXPECT_EQ(seg->allocUpdate.forceBeforeFlush, 1);
  EXPECT_EQ(seg->modified, 1);
  FatBit st = -1;
  ASSERT_EQ(seg->queryInode(3, &st), E_OK);
  EXPECT_EQ(st, InodeUsedBit);
}

TEST_F(InodeAllocSegTest, MapOperations)
{
  maxInodeDeallocHistory = 3;
  setUpMap(kScatter, 2, 256, 256);
  int64_t n = 0;
  ASSERT_EQ(map->getTotalNumberOfFreeInodes(&n), E_OK);
  EXPECT_EQ(n, 0);
  // Nothing free: -1, no error.
  int32_t inode = 0;
  int64_t lsn = 0;
  ASSERT_EQ(map->allocInode(&inode, &lsn), E_OK);
  EXPECT_EQ(inode, -1);

  // The additional reserved range stays in use.
  map->addReservedInodeNum = 120;
  map->nAddReservedInodes = 50;
  ASSERT_EQ(map->markInodeRangeFree(100, 200), E_OK);
  for (int32_t i = 90; i < 210; i++)
    EXPECT_EQ(state(i), (i >= 100 && i < 120) || (i >= 170 && i < 200) ? InodeFreeBit : InodeUsedBit) << i;
  ASSERT_EQ(map->getTotalNumberOfFreeInodes(&n), E_OK);
  EXPECT_EQ(n, 50);

  // Allocations take free inodes only, each once.
  std::set<int32_t> got;
  for (int k = 0; k < 50; k++)
  {
    ASSERT_EQ(map->allocInode(&inode, &lsn), E_OK);
    ASSERT_GE(inode, 0);
    EXPECT_TRUE((inode >= 100 && inode < 120) || (inode >= 170 && inode < 200)) << inode;
    EXPECT_TRUE(got.insert(inode).second) << inode;
    EXPECT_EQ(state(inode), BeingCreatedBit);
    EXPECT_EQ(map->IsInTransit(inode), E_BUSY);
  }
  ASSERT_EQ(map->allocInode(&inode, &lsn), E_OK);
  EXPECT_EQ(inode, -1);

  // Freed inodes come back first, oldest first.
  int wasFree = 0;
  for (int32_t i : {101, 102, 103, 104})
  {
    ASSERT_EQ(map->finishAllocation(i, lsn), E_OK);
    ASSERT_EQ(map->deallocInode(i, 0, &wasFree), E_OK);
    EXPECT_EQ(wasFree, 0);
  }
  EXPECT_EQ(map->ring.size, 3);
  for (int32_t want : {102, 103, 104})
  {
    ASSERT_EQ(map->allocInode(&inode, &lsn), E_OK);
    EXPECT_EQ(inode, want);
  }
  EXPECT_EQ(map->stats[4], 3);
  ASSERT_EQ(map->allocInode(&inode, &lsn), E_OK);
  EXPECT_EQ(inode, 101);

  // Deletion: to be deleted, found in map order; a free inode panics.
  ASSERT_EQ(map->finishAllocation(170, lsn), E_OK);
  ASSERT_EQ(map->markToBeDeleted(170), E_OK);
  int32_t next = -1;
  FatBit st = -1;
  ASSERT_EQ(map->findNextToBeDeleted(&next, &st), E_OK);
  EXPECT_GE(next, 0);
  EXPECT_TRUE(st == ToBeDeletedBit || st == BeingCreatedBit);
  int found170 = 0;
  for (next = -1;;)
  {
    ASSERT_EQ(map->findNextToBeDeleted(&next, &st), E_OK);
    if (next < 0)
      break;
    if (next == 170)
    {
      found170++;
      EXPECT_EQ(st, ToBeDeletedBit);
    }
    else
      EXPECT_EQ(st, BeingCreatedBit) << next;
  }
  EXPECT_EQ(found170, 1);
  ASSERT_EQ(map->deallocInode(170, 0, &wasFree), E_OK);
  EXPECT_EQ(map->deallocInode(170, 1, &wasFree), E_OK);
  EXPECT_EQ(wasFree, 1);
  EXPECT_EQ(map->deallocInode(170, 0, &wasFree), E_BUSY);
  EXPECT_EQ(map->deallocInode(256, 0, &wasFree), E_INVAL);

  // An additional reserved inode freed stays in use.
  ASSERT_EQ(map->deallocInode(130, 0, &wasFree), E_OK);
  EXPECT_EQ(state(130), InodeUsedBit);

  // Written out, the map is clean.
  EXPECT_FALSE(map->isClean());
  ASSERT_EQ(map->flushIAlloc(), E_OK);
  ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
  EXPECT_TRUE(map->isClean());
  std::vector<std::string> shown = dumpLines([&] { map->display(1); });
  auto has = [&](const std::string &line) { return std::find(shown.begin(), shown.end(), line) != shown.end(); };
  EXPECT_TRUE(has("  IAlloc segment status:\n")) << testing::PrintToString(shown);
  EXPECT_TRUE(has("  Recently deallocated or prefetched inodes:\n")) << testing::PrintToString(shown);
  // Each segment's line of the count it reports and when that last
  // changed: inode 170's segment (region 2, segment 1) has it free.
  int clientLines = 0;
  for (const std::string &l : shown)
    clientLines += l.rfind("    iAllocMgr: free_inodes ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(clientLines, 8) << testing::PrintToString(shown);
  auto seg21 = shown.begin();
  while (seg21 != shown.end() && seg21->rfind("  IAlloc segment region 2 segment 1 ", 0) != 0)
    ++seg21;
  ASSERT_TRUE(shown.end() - seg21 >= 3) << testing::PrintToString(shown);
  EXPECT_EQ(seg21[2].rfind("    iAllocMgr: free_inodes 1 modified 1 AST ", 0), 0u) << seg21[2];
  // While another holder has the map's mutex only the header prints.
  map->mutex.acquire();
  shown = dumpLines([&] { map->display(1); });
  map->mutex.release();
  ASSERT_EQ(shown.size(), 2u) << testing::PrintToString(shown);
  EXPECT_EQ(shown[0].rfind("Inode allocation dump for stripe group ", 0), 0u) << shown[0];
  EXPECT_EQ(shown[1], "  mutex busy: inode allocation map not shown\n");

  // Marking a free inode to be deleted panics the file system (last: the
  // panic unmounts).
  EXPECT_FALSE(d.sg->isPanicked());
  EXPECT_EQ(map->markToBeDeleted(170), E_BUSY);
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_EQ(state(170), InodeFreeBit);
}

TEST_F(InodeAllocSegTest, ReplayAfterTheNodeStoppedBeforeWritingTheSegments)
{
  setUpMap(kScatter, 2, 256, 100);
  // Created, finished, freed, to be deleted, and one left being created.
  int32_t a = -1, b = -1, c = -1, e = -1;
  int64_t lsn = 0;
  ASSERT_EQ(map->allocInode(&a, &lsn), E_OK);
  ASSERT_EQ(map->allocInode(&b, &lsn), E_OK);
  ASSERT_EQ(map->allocInode(&c, &lsn), E_OK);
  ASSERT_EQ(map->allocInode(&e, &lsn), E_OK);
  // Finishes of written segments have their own records.
  for (int32_t i : {a, b, c})
  {
    ASSERT_EQ(map->flushIAlloc(), E_OK);
    ASSERT_EQ(map->finishAllocation(i, lsn), E_OK);
  }
  // A finish while its segment waits for a write rides on the caller's
  // own record: the log alone leaves the inode being created.
  int32_t f = -1;
  ASSERT_EQ(map->allocInode(&f, &lsn), E_OK);
  ASSERT_EQ(map->finishAllocation(f, lsn), E_OK);
  int wasFree = 0;
  ASSERT_EQ(map->deallocInode(b, 0, &wasFree), E_OK);
  ASSERT_EQ(map->markToBeDeleted(c), E_OK);
  ASSERT_EQ(map->markAllocated(50, lsn), E_OK);
  crash();

  ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), false);
  EXPECT_EQ(r.openErr, E_OK);
  EXPECT_EQ(r.recoverErr, E_OK);

  // Reopened without a log: the disk holds every logged change.
  lf = nullptr;
  map = new SGInodeMap;
  ASSERT_EQ(map->build(d.sg, nullptr, mapFile), E_OK);
  EXPECT_EQ(state(a), InodeUsedBit);
  EXPECT_EQ(state(b), InodeFreeBit);
  EXPECT_EQ(state(c), ToBeDeletedBit);
  EXPECT_EQ(state(e), BeingCreatedBit);
  EXPECT_EQ(state(f), BeingCreatedBit);
  EXPECT_EQ(state(50), InodeUsedBit);
  int64_t n = 0;
  ASSERT_EQ(map->getTotalNumberOfFreeInodes(&n), E_OK);
  EXPECT_EQ(n, 156 - 4);

  // Replayed again: every record finds its change made; nothing moves.
  std::string before = onDisk(0, 0) + onDisk(1, 0) + onDisk(2, 0) + onDisk(3, 0);
  delete map;
  map = nullptr;
  r = replayLog(d.sg, d.logAddr({1, 2}), false);
  EXPECT_EQ(r.recoverErr, E_OK);
  map = new SGInodeMap;
  ASSERT_EQ(map->build(d.sg, nullptr, mapFile), E_OK);
  EXPECT_EQ(onDisk(0, 0) + onDisk(1, 0) + onDisk(2, 0) + onDisk(3, 0), before);
}

// A file's destroy is logged, then its inode's free; a flush writes the
// segment before the log is forced, and the node dies.  Free on disk while
// the log lost the destroy, the inode would go out again with the file
// still in it: the segment's write forces the log past its changes first,
// so the inode is free on disk only with the records before its free.
TEST_F(InodeAllocSegTest, AnInodeIsFreeOnDiskOnlyWithTheRecordsBeforeItsFree)
{
  setUpMap(kScatter, 2, 256, 100);
  int32_t a = -1;
  int64_t lsn = 0;
  ASSERT_EQ(map->allocInode(&a, &lsn), E_OK);
  ASSERT_EQ(map->flushIAlloc(), E_OK);
  ASSERT_EQ(map->finishAllocation(a, lsn), E_OK);
  ASSERT_EQ(map->flushIAlloc(), E_OK);
  ASSERT_EQ(forceTo(lf, lastLsn()), E_OK);
  const int kDestroyType = 14;  // a record type of the log's own tests
  ASSERT_NE(appendTest(lf, SingleLogRec, kDestroyType, a, 27), 0);
  int wasFree = 0;
  ASSERT_EQ(map->deallocInode(a, 0, &wasFree), E_OK);
  ASSERT_EQ(map->flushIAlloc(), E_OK);

  // The node dies here: nothing more of its log reaches the disk.
  crash(false);
  replayed.clear();
  ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), false);
  ASSERT_EQ(r.openErr, E_OK);
  ASSERT_EQ(r.recoverErr, E_OK);
  map = new SGInodeMap;
  ASSERT_EQ(map->build(d.sg, nullptr, mapFile), E_OK);
  EXPECT_EQ(state(a), InodeFreeBit);
  EXPECT_EQ(countReplayed(2, kDestroyType, a, 27), 1)
    << "the inode is free on disk and the log lost the destroy before its free";
}

TEST_F(InodeAllocSegTest, FreeInodeFiguresFlowToTheServer)
{
  setUpMap(kScatter, 2, 256, 16);
  Errno err = E_INVAL;
  AllocMgrServer server(d.sg, &err);
  ASSERT_EQ(err, E_OK);
  server.imP = map;
  map->serverP = &server;
  ASSERT_EQ(server.initISSI(), E_OK);
  EXPECT_EQ(server.total_free_inodes, 240);
  EXPECT_EQ(server.initISSI(), E_OK) << "built already";
  EXPECT_EQ(server.total_free_inodes, 240);
  // Reading the segments for changes listed each once.
  EXPECT_EQ(server.num_elements, 8);
  InodeSegmentInfo info[16];
  int n = 0;
  ASSERT_EQ(map->gatherInodeInfo(16, info, &n), E_OK);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(server.num_elements, 0);

  // Inode 17 (region 1, segment 0) taken twice over, then inode 18
  // (region 2): each segment listed once, with its latest count.
  int32_t bit = 4, nFree = 0;
  int64_t lsn = 0;
  ASSERT_EQ(map->segment(1, 0)->allocInode(&bit, &lsn, &nFree, 1, 0), E_OK);
  ASSERT_EQ(bit, 4);
  ASSERT_EQ(map->segment(1, 0)->allocInode(&(bit = 5), &lsn, &nFree, 1, 0), E_OK);
  ASSERT_EQ(map->segment(2, 0)->allocInode(&(bit = 4), &lsn, &nFree, 1, 0), E_OK);
  EXPECT_EQ(server.num_elements, 2);
  EXPECT_EQ(server.local_inode_activity, -3);
  // The module's statfs reads it from the stripe group.
  EXPECT_EQ(d.sg->statLocalInodeActivity, -3);
  // Gathering one leaves the other, in order.
  ASSERT_EQ(map->gatherInodeInfo(1, info, &n), E_OK);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(info[0].iRegionId, 1u);
  EXPECT_EQ(info[0].iSegmentId, 0u);
  EXPECT_EQ(info[0].nFreeInodes, 26);
  ASSERT_EQ(map->gatherInodeInfo(16, info, &n), E_OK);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(info[0].iRegionId, 2u);
  EXPECT_EQ(info[0].nFreeInodes, 27);

  // The manager applies reports: a lower count lowers the total; a record
  // outside the table is left out.
  InodeSegmentInfo reports[3] = {{1, 0, 26, HiResTime::now()}, {2, 0, 27, HiResTime::now()}, {7, 0, 1000, {}}};
  int32_t total = 0;
  ASSERT_EQ(map->updateInodeInfo(3, reports, &total), E_OK);
  EXPECT_EQ(total, 237);
  EXPECT_EQ(server.total_free_inodes, 237);
  InodeSegmentInfo huge = {0xFFFFFFFFu, 0xFFFFFFFFu, 5, {}};
  ASSERT_EQ(map->updateInodeInfo(1, &huge, &total), E_OK);
  EXPECT_EQ(total, 237);
  server.dump();
  map->serverP = nullptr;
}

TEST_F(InodeAllocSegTest, TheLowInodeWarningComesOnceAndOnlyAtTheLimit)
{
  setUpMap(kScatter, 2, 256, 16);
  Errno err = E_INVAL;
  AllocMgrServer server(d.sg, &err);
  server.imP = map;
  map->serverP = &server;
  map->checkInodeLimit();  // no table: not the manager
  ASSERT_EQ(server.initISSI(), E_OK);
  errLogLines.clear();
  auto oldWrite = syslogWriteP;
  syslogWriteP = captureErrLogLine;
  shSeg()->errLogEnabled = 1;
  auto warnings = [] {
    int n = 0;
    for (const std::string &l : errLogLines)
      n += l.find("File system warning. Volume") != std::string::npos &&
                   l.find("approaching the limit for the maximum number of inodes/files") != std::string::npos
               ? 1
               : 0;
    return n;
  };
  struct
  {
    int32_t maxInodes;
    int32_t totalFree;
    int32_t local;
    int want;
  } cases[] = {
      {512, 0, 0, 0},    // the inode file can still grow
      {256, 237, 0, 0},  // plenty free
      {256, 13, 0, 0},   // just above 5%
      {256, 14, -2, 1},  // 12 of 256 free: at most 5%
      {256, 0, 0, 1},    // given once only
  };
  for (auto &c : cases)
  {
    d.sg->sgDesc.maxInodes = c.maxInodes;
    server.total_free_inodes = c.totalFree;
    server.local_inode_activity = c.local;
    map->checkInodeLimit();
    EXPECT_EQ(warnings(), c.want) << c.maxInodes << " " << c.totalFree;
  }
  syslogWriteP = oldWrite;
  map->serverP = nullptr;
}

// A build that finds another one running waits for it and takes its
// table; only the file system manager builds one, and a refused build
// panics the file system (last: the panic unmounts).
struct ISSIBuild
{
  AllocMgrServer *serverP;
  std::atomic<int> result{-1};
};

TEST_F(InodeAllocSegTest, TheSegmentTableIsBuiltOnceAndOnlyOnTheManager)
{
  setUpMap(kScatter, 2, 256, 16);
  Errno err = E_INVAL;
  AllocMgrServer server(d.sg, &err);
  ASSERT_EQ(err, E_OK);
  server.imP = map;
  map->serverP = &server;

  d.sg->allocMgrMutex.acquire();
  server.initializing = 1;
  d.sg->allocMgrMutex.release();
  ISSIBuild call{&server};
  Thread *thP = newThread(
    113,  // "Test thread"
    [](void *p) {
      auto *c = static_cast<ISSIBuild *>(p);
      c->result = c->serverP->initISSI();
    },
    &call);
  ASSERT_NE(thP, nullptr);
  ASSERT_TRUE(eventually([this] {
    d.sg->allocMgrMutex.acquire();
    bool waiting = d.sg->allocMgrCond.waitCount == 1;
    d.sg->allocMgrMutex.release();
    return waiting;
  }));
  EXPECT_EQ(call.result.load(), -1);
  // The running build ends with its table: the waiter counts nothing.
  d.sg->allocMgrMutex.acquire();
  server.sisiP = new ISegCount[8]();
  server.nRows = 2;
  server.nCols = 4;
  server.total_free_inodes = 7;
  server.initializing = 0;
  d.sg->allocMgrCond.broadcast(E_OK);
  d.sg->allocMgrMutex.release();
  ASSERT_TRUE(eventually([&call] { return call.result.load() != -1; }));
  EXPECT_EQ(call.result.load(), E_OK);
  EXPECT_EQ(server.total_free_inodes, 7);
  server.deallocISSI();

  // Counted on several threads, every segment once.
  ASSERT_EQ(server.initISSI(), E_OK);
  EXPECT_EQ(server.total_free_inodes, 240);
  for (int32_t s = 0; s < 2; s++)
    for (int32_t r = 0; r < 4; r++)
      EXPECT_EQ(server.sisiP[s * 4 + r].freeInodes, s == 0 ? 28 : 32) << r << " " << s;
  server.deallocISSI();

  // Off the manager: 231, no table, the file system panicked; then 666.
  auto savedMgr = sgServices.getMgrAddr;
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(77); };
  EXPECT_FALSE(d.sg->isPanicked());
  EXPECT_EQ(server.initISSI(), E_NOT_MANAGER);
  EXPECT_EQ(server.sisiP, nullptr);
  EXPECT_TRUE(d.sg->isPanicked());
  sgServices.getMgrAddr = savedMgr;
  EXPECT_EQ(server.initISSI(), E_PANIC);
  EXPECT_EQ(server.sisiP, nullptr);
  map->serverP = nullptr;
}

TEST_F(InodeAllocSegTest, AdditionalReservedInodesLeaveTheSystemFilesOut)
{
  setUpMap(kScatter, 2, 256, 200);
  StripeGroupDesc &g = d.sg->sgDesc;
  // At format 900 a reserved inode is a plain allocation.
  g.curFmtVersion = 900;
  int32_t inode = -1;
  int64_t lsn = 0;
  ASSERT_EQ(map->allocReservedInode(&inode, &lsn), E_OK);
  EXPECT_GE(inode, 200);
  EXPECT_EQ(state(inode), BeingCreatedBit);
  // Above it, with none made yet and a descriptor that cannot be written
  // (nothing here writes it): the error, and no range kept.
  g.curFmtVersion = 1000;
  EXPECT_EQ(map->allocReservedInode(&inode, &lsn), KovaErrno(ENOSYS));
  EXPECT_EQ(inode, -1);
  EXPECT_EQ(map->nAddReservedInodes, 0);
  EXPECT_EQ(map->inodeFileExpansionRunning, 0);

  // Inodes 120 to 124 reserved; 121 and 122 belong to system files.
  map->addReservedInodeNum = 120;
  map->nAddReservedInodes = 5;
  g.xAttrFileInode = 121;
  g.policyInode = 122;
  g.filesetMetadataFileInode = -1;
  std::vector<int32_t> got;
  for (int i = 0; i < 4; i++)
  {
    int64_t before = lastLsn();
    Errno err = map->allocReservedInode(&inode, &lsn);
    got.push_back(err == E_OK ? inode : -err);
    if (err == E_OK)
    {
      EXPECT_GT(lastLsn(), before) << "logged";
      EXPECT_EQ(state(inode), BeingCreatedBit);
    }
  }
  EXPECT_EQ(got, (std::vector<int32_t>{120, 123, 124, -E_NOSPC}));
  EXPECT_EQ(map->stats[6], 3);
  // Given back, a reserved inode is in use again and handed out again.
  int wasFree = 0;
  ASSERT_EQ(map->deallocInode(123, 0, &wasFree), E_OK);
  EXPECT_EQ(state(123), InodeUsedBit);
  ASSERT_EQ(map->allocReservedInode(&inode, &lsn), E_OK);
  EXPECT_EQ(inode, 123);
}

// A log file's inode: a free number and its record, nothing changed.
TEST_F(InodeAllocSegTest, ALogInodeIsAFreeNumberLeftFree)
{
  setUpMap(kCluster, 2, 128, 120);
  std::set<int32_t> seen;
  for (int i = 0; i < 16; i++)
  {
    int64_t before = lastLsn();
    int32_t inode = -1, rec = -1;
    ASSERT_EQ(map->allocLogInode(&inode, &rec), E_OK);
    ASSERT_GE(inode, 120);
    ASSERT_LT(inode, 128);
    EXPECT_EQ(state(inode), InodeFreeBit);
    EXPECT_EQ(lastLsn(), before) << "nothing logged";
    int32_t r = -1, s = -1, e = -1;
    ASSERT_EQ(SGInodeMap::inode2IAllocSeg(inode, kCluster, &r, &s, &e), E_OK);
    EXPECT_EQ(rec, s * 2 + r);
    EXPECT_EQ(map->curRegion, r);
    EXPECT_EQ(map->curSegment, s);
    seen.insert(inode);
  }
  int64_t n = 0;
  ASSERT_EQ(map->getTotalNumberOfFreeInodes(&n), E_OK);
  EXPECT_EQ(n, 8);
  // Every free inode taken: none left.
  for (int32_t i = 120; i < 128; i++)
  {
    int32_t got = -1;
    int64_t lsn = 0;
    ASSERT_EQ(map->allocInode(&got, &lsn), E_OK);
    ASSERT_GE(got, 0);
  }
  int32_t inode = 7, rec = 7;
  EXPECT_EQ(map->allocLogInode(&inode, &rec), E_NOSPC);
  EXPECT_EQ(inode, -1);
  EXPECT_EQ(rec, -1);
}

// ---- A node killed at each of the allocation's trigger points

// The child builds a map of 256 inodes (0 to 15 in use), creates inode A
// and frees inode B with their records forced, arms the point and goes on
// creating, finishing and freeing inodes until the point stops it (exit
// 114); 3 when it never went off.  The parent replays what the child left.
const char *kKillEnv = "KOVA_IALLOC_KILL_CHILD";

struct Known
{
  int32_t a = -1, b = -1;
};

TEST_F(InodeAllocSegTest, KilledAtATriggerPointChild)
{
  const char *childArgs = getenv(kKillEnv);
  if (childArgs == nullptr)
    GTEST_SKIP() << "run by EachTriggerPointLeavesAConsistentMap";
  std::string point;
  std::istringstream(childArgs) >> paths[0] >> paths[1] >> point;
  d.tearDown(true);
  startDisks();
  maxInodeDeallocHistory = 4;
  setUpMap(kScatter, 2, 256, 16);
  ASSERT_FALSE(HasFatalFailure());
  int32_t a = -1, b = -1;
  int64_t lsn = 0;
  int wasFree = 0;
  ASSERT_EQ(map->allocInode(&a, &lsn), E_OK);
  ASSERT_EQ(map->allocInode(&b, &lsn), E_OK);
  ASSERT_EQ(map->flushIAlloc(), E_OK);
  ASSERT_EQ(map->finishAllocation(a, lsn), E_OK);
  ASSERT_EQ(map->finishAllocation(b, lsn), E_OK);
  ASSERT_EQ(map->deallocInode(b, 0, &wasFree), E_OK);
  ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
  // Where the parent finds A and B: the first sector of disk 1 past the
  // files' blocks is not used by anything.
  std::string note = std::to_string(a) + " " + std::to_string(b) + " ";
  note.resize(512, ' ');
  d.writeSectors(0, kDiskBytes / 512 - 1, note);
  TriggerPoint::arm(point.c_str(), 0);
  // Whether the log fills up within the loop depends on how fast its wrap
  // helpers free space; the next append answers "would wrap" instead.
  if (point == "InodeAllocAfterLogWouldWrap")
    failNextAppend(E_WOULDWRAP);
  for (int i = 0; i < 20000; i++)
  {
    int32_t x = -1;
    ASSERT_EQ(map->allocInode(&x, &lsn), E_OK);
    ASSERT_GE(x, 0);
    ASSERT_EQ(map->finishAllocation(x, lsn), E_OK);
    ASSERT_EQ(map->deallocInode(x, 0, &wasFree), E_OK);
  }
  _exit(3);
}

TEST_F(InodeAllocSegTest, EachTriggerPointLeavesAConsistentMap)
{
  if (getenv(kKillEnv) != nullptr)
    GTEST_SKIP();
  for (const char *point : {"InodeAllocAfterLogAlloc", "InodeAllocBeforeSegmentAlloc", "InodeAllocAfterLogWouldWrap"})
  {
    SCOPED_TRACE(point);
    runKilledChild(kKillEnv, point, "InodeAllocSegTest.KilledAtATriggerPointChild");
    ASSERT_FALSE(HasFatalFailure());
    setGeometry(kScatter, 2, 256);
    int32_t a = -1, b = -1;
    std::istringstream(d.readSectors(0, kDiskBytes / 512 - 1, 1)) >> a >> b;
    ASSERT_GE(a, 16);
    ASSERT_GE(b, 16);

    ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), false);
    ASSERT_EQ(r.openErr, E_OK);
    ASSERT_EQ(r.recoverErr, E_OK);
    openFiles();
    ASSERT_FALSE(HasFatalFailure());
    map = new SGInodeMap;
    ASSERT_EQ(map->build(d.sg, nullptr, mapFile), E_OK);
    // Every record reads and validates; the forced changes are there.
    int counts[4] = {};
    for (int32_t i = 0; i < 256; i++)
    {
      FatBit st = state(i);
      ASSERT_TRUE(st >= 0 && st <= 3) << i;
      counts[st]++;
      if (i < 16)
      {
        EXPECT_EQ(st, InodeUsedBit) << i;
      }
    }
    EXPECT_EQ(state(a), InodeUsedBit);
    EXPECT_NE(state(b), ToBeDeletedBit);
    EXPECT_EQ(counts[ToBeDeletedBit], 0);
    // At most the inode the child was creating is left being created.
    EXPECT_LE(counts[BeingCreatedBit], 1);
    EXPECT_GE(counts[InodeFreeBit], 256 - 16 - 1 - 1 - 1);
    int64_t n = 0;
    ASSERT_EQ(map->getTotalNumberOfFreeInodes(&n), E_OK);
    EXPECT_EQ(n, counts[InodeFreeBit]);
    // A second replay changes nothing.
    std::string before;
    for (int s = 0; s < 2; s++)
      for (int r2 = 0; r2 < 4; r2++)
        before += onDisk(r2, s);
    delete map;
    map = nullptr;
    r = replayLog(d.sg, d.logAddr({1, 2}), false);
    EXPECT_EQ(r.recoverErr, E_OK);
    map = new SGInodeMap;
    ASSERT_EQ(map->build(d.sg, nullptr, mapFile), E_OK);
    std::string after;
    for (int s = 0; s < 2; s++)
      for (int r2 = 0; r2 < 4; r2++)
        after += onDisk(r2, s);
    EXPECT_EQ(after, before);
    TearDown();
  }
}

}  // namespace
