// The repair of a pool's allocation-map file on three file-backed disks:
// the map file (inode 1) of four segment records, two replicas each on
// disks 1 and 2; disk 2 stops taking blocks (suspended) and the repair
// moves every replica there to disk 3.  Killed at either of its two
// points (in a child) the repair leaves the old addresses in force, the
// log forced only past the second, and runs again.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/allocTestSupport.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/log/LogFile.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/stripe/tests/testMountingNodes.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonExitCodes.h"

namespace {

const int kRepairBlock = 4096;
const int kRepairInode = 512;
const int64_t kRepairInode0Sector = 32;
const int64_t kRepairMapStart = 256;
const int64_t kRepairDiskBytes = 16LL << 20;
const int kRepairRegions = 4;
const int kBlocks = 44;  // the map file grown to two levels
const int kBlockSectors = kRepairBlock / 512;
const char *const kChildEnv = "KOVA_MAPREPAIR_CHILD";
const NodeAddr kRepairNode(0);

// Segment record r: a valid header, then bytes of its own.
std::string segmentRecord(int r)
{
  std::string s(kRepairBlock, '\0');
  StoreBe32(&s[0], AllocSegMagic);
  StoreBe32(&s[4], AllocSegFormat);
  StoreBe32(&s[8], kRepairBlock);
  StoreBe32(&s[12], AllocSegNoChecksum);
  for (int i = AllocSegHeaderLen; i < kRepairBlock; i++)
    s[static_cast<size_t>(i)] = static_cast<char>(r * 31 + i);
  return s;
}

class AllocMapRepairTest : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[3];
  BitmapBlockAllocator *blockMap = nullptr;
  LLOpenFile *inodeFile = nullptr;
  LLOpenFile *mapFile = nullptr;
  SGAllocMap *map = nullptr;
  std::vector<RepDiskAddr> before;  // the map file's block addresses as made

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
    const char *child = getenv(kChildEnv);
    if (child != nullptr)
    {
      std::istringstream in(child);
      in >> paths[0] >> paths[1] >> paths[2];
      openDisks(false);
    }
    else
    {
      for (auto &p : paths)
        p = makeTempDisk(kRepairDiskBytes);
      openDisks(true);
    }
  }
  void TearDown() override
  {
    closeAll();
    d.tearDown(getenv(kChildEnv) == nullptr);
  }

  // fresh: the inode file and the map file made on disks 1 and 2, the
  // map file's records written; else both opened as the disks hold them.
  void openDisks(bool fresh)
  {
    d.setUp(kRepairInode, kRepairBlock, 6, paths);
    // The repair runs on the file system manager: this node.
    d.sg->myAddr = kRepairNode;
    sgServices.getMgrAddr = [](StripeGroup *) { return kRepairNode; };
    d.addDisk(2, paths[2]);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.indirectBlockSize = 512;
    g.sectorsPerIndBlock = 1;
    g.subblocksPerIndBlock = 1;
    g.filesetMetadataFileInode = -1;
    g.defaultMetadataReplicas = 2;
    g.diskDataPP[2]->failureGroupId = 3;
    g.diskDataPP[2]->inode0Sector = kRepairInode0Sector;
    placeInodeFileOnTwoDisks(g, kRepairInode0Sector);
    layoutTestPool(d.sg, kRepairRegions, 0, {5, 7, 5}, {0, 0, 0}, 1, 1);
    blockMap = new BitmapBlockAllocator(d.sg, kRepairMapStart, kRepairDiskBytes / 512 - kRepairMapStart, 1);
    Errno err = E_OK;
    if (fresh)
    {
      blockMap->onlyDisks = {1, 2};
      makeInodeAndAllocMapFiles(d.sg, blockMap, kRepairInode, kRepairRegions, &inodeFile, &mapFile);
      ASSERT_FALSE(HasFatalFailure());
      Buffer *b = testBuffer(kRepairBlock);
      for (int r = 0; r < kRepairRegions; r++)
      {
        memcpy(dataOf(b), segmentRecord(r).data(), kRepairBlock);
        ASSERT_EQ(mapFile->writeBlock(r, b), E_OK);
      }
      delete b;
      blockMap->onlyDisks.clear();
    }
    else
    {
      inodeFile = LLOpenFile::New(d.sg, &err);
      ASSERT_EQ(err, E_OK);
      ASSERT_EQ(inodeFile->open(0, 0, kRepairInode, nullptr), E_OK);
      mapFile = LLOpenFile::New(d.sg, &err);
      ASSERT_EQ(err, E_OK);
      mapFile->inode0FileP = inodeFile;
      ASSERT_EQ(mapFile->open(1, 0, kRepairBlock, nullptr), E_OK);
    }
    map = new SGAllocMap;
    ASSERT_EQ(map->initGeometry(d.sg, 0), E_OK);
    map->allocFileP = mapFile;
    map->allocMapInode = 1;
    fileBlockAllocatorP = blockMap;
    before = addrs(mapFile);
  }
  void closeAll()
  {
    fileBlockAllocatorP = nullptr;
    if (map != nullptr)
      map->allocFileP = nullptr;
    delete map;
    map = nullptr;
    delete mapFile;
    mapFile = nullptr;
    delete inodeFile;
    inodeFile = nullptr;
    delete blockMap;
    blockMap = nullptr;
  }
  // The map file read again from disk.
  void reopen()
  {
    closeAll();
    d.tearDown(false);
    openDisks(false);
  }

  std::vector<RepDiskAddr> addrs(LLOpenFile *f, int n = kRepairRegions)
  {
    std::vector<RepDiskAddr> v;
    for (int b = 0; b < n; b++)
    {
      RepDiskAddr a;
      EXPECT_EQ(f->getBlockAddr(b, &a, LLOpenFile::gbaMayRead), E_OK) << b;
      v.push_back(a);
    }
    return v;
  }
  // The replica of a on disk number dn, null when none.
  static const DiskAddr96 *on(const RepDiskAddr &a, int dn)
  {
    for (int i = 0; i < a.nValidDiskAddrs; i++)
      if (a.da[i].getDiskNum() == dn)
        return &a.da[i];
    return nullptr;
  }
  std::string onDisk(const DiskAddr96 &r)
  {
    return d.readSectors(r.getDiskNum() - 1, static_cast<int64_t>(r.getSector()), kBlockSectors);
  }
  // The map file grown on disks 1 and 2 to kBlocks blocks, two levels,
  // with the recovery log open (*lfP).
  void growToTwoLevels(LogFile **lfP)
  {
    d.formatLog(8, {1, 2});
    LogFile *lf = *lfP = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
    ASSERT_EQ(mapFile->useAllocator(blockMap), E_OK);
    blockMap->onlyDisks = {1, 2};
    Buffer *b = testBuffer(kRepairBlock);
    for (int i = kRepairRegions; i < kBlocks; i++)
    {
      memcpy(dataOf(b), segmentRecord(i).data(), kRepairBlock);
      ASSERT_EQ(mapFile->append(b, nullptr), E_OK) << i;
    }
    delete b;
    blockMap->onlyDisks.clear();
    ASSERT_EQ(mapFile->sync(), E_OK);
    ASSERT_EQ(IB_indirectionLevel.get(mapFile->inodeP->statusLevel), 2u);
  }
  // The map file's level-1 indirect block 0 moved alone to disk 3 (its
  // data blocks stay on disks 1 and 2), cached clean, its copy on disk 3
  // spoilt and disk 3 deleted as lost: *cachedP its cached image.
  void cleanIndirectBlockOnLostDisk3(LogFile **lfP, std::string *cachedP, RepDiskAddr *only3P)
  {
    growToTwoLevels(lfP);
    ASSERT_FALSE(HasFatalFailure());
    indBlockDesc *ibdP = nullptr;
    ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
    ASSERT_EQ(ibdP->indDirty, 0u);
    const RepDiskAddr indWas = ibdP->assignedIndDA;
    DiskAddr96 at3;
    ASSERT_EQ(blockMap->allocRestricted(nullptr, 0, 2, 1, 0, &at3, nullptr), E_OK);
    only3P->append(at3);
    *cachedP = std::string(dataOf(ibdP->bufferP.get()), 512);
    static_cast<RepDiskAddr &>(ibdP->assignedIndDA) = *only3P;
    ibdP->unlockInd();
    const StripeGroupDesc &g = d.sg->sgDesc;
    DiskAddrContainer dac;
    char *slotsP = dataOf(mapFile->pseudoIbdP.get()->bufferP.get()) + IndirectBlock::headerLen;
    dac.init(slotsP, g.diskAddrSize, g.getDiskAddrsPerInode());
    (void)only3P->putIntoArray(&dac, 0, mapFile->maxMetadataReplicas);
    fsDiskAddr oldReplicas;
    static_cast<RepDiskAddr &>(oldReplicas) = indWas;
    oldReplicas.nSubblocks = 1;
    ASSERT_EQ(blockMap->dealloc(oldReplicas, 0, 0), E_OK);
    d.writeSectors(2, static_cast<int64_t>(at3.getSector()), std::string(512, '\0'));
    SGDiskData *lostDisk = d.sg->sgDesc.diskDataPP[2];
    lostDisk->status = BeingDeletedP;
    lostDisk->availability = DiskUnavailable;
    configurationChange(d.sg);
    IB_illReplicated.set(mapFile->inodeP->flagBits, 1);
  }
  // Disk 2 suspended and the file marked ill-replicated, as a change of
  // disk that leaves it to be repaired does.
  void stopDisk2()
  {
    d.sg->sgDesc.diskDataPP[1]->status = Suspended;
    configurationChange(d.sg);
    IB_illReplicated.set(mapFile->inodeP->flagBits, 1);
  }
  Errno repair(unsigned *allFixedP, unsigned *lostP)
  {
    return map->repairFile(REPAIR_REPLICATION | REPAIR_EXPOSED, allFixedP, lostP, -1);
  }
  // Every block on disks 1 (where it was) and 3, with its record on both,
  // the replicas on disk 2 freed; the inode on disk no longer marked.
  void expectMovedToDisk3()
  {
    std::vector<RepDiskAddr> now = addrs(mapFile);
    for (int b = 0; b < kRepairRegions; b++)
    {
      SCOPED_TRACE(b);
      ASSERT_EQ(now[b].nValidDiskAddrs, 2);
      const DiskAddr96 *kept = on(now[b], 1), *added = on(now[b], 3), *old1 = on(before[b], 1), *old2 = on(before[b], 2);
      ASSERT_TRUE(kept != nullptr && added != nullptr && old1 != nullptr && old2 != nullptr);
      EXPECT_EQ(*kept, *old1) << "the replica on disk 1 stays";
      EXPECT_EQ(onDisk(*kept), segmentRecord(b));
      EXPECT_EQ(onDisk(*added), segmentRecord(b)) << "the new replica was written";
      RepDiskAddr oldOn2;
      oldOn2.append(*old2);
      EXPECT_FALSE(blockMap->isAllocated(oldOn2, 8)) << "the old replica was freed";
      RepDiskAddr newOn3;
      newOn3.append(*added);
      EXPECT_TRUE(blockMap->isAllocated(newOn3, 8));
    }
    const std::vector<RepDiskAddr> moved = now;
    reopen();
    std::vector<RepDiskAddr> again = addrs(mapFile);
    for (int b = 0; b < kRepairRegions; b++)
      EXPECT_TRUE(again[b] == moved[b]) << "block " << b << " as the inode on disk has it";
    EXPECT_EQ(IB_illReplicated.get(mapFile->inodeP->flagBits), 0u);
  }
};

// Nothing to do while neither the inode nor the descriptor says the file
// needs it; once marked, the stopped disk's replicas move to disk 3, the
// inode is rewritten, a cached record address follows its block, and the
// old replicas are given back.
TEST_F(AllocMapRepairTest, ReplicasOnAStoppedDiskMoveToAnotherDisk)
{
  d.sg->sgDesc.diskDataPP[1]->status = Suspended;
  configurationChange(d.sg);
  const int64_t freeBefore = blockMap->freeSubblocks();
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(repair(&allFixed, &lost), E_OK);
  EXPECT_EQ(blockMap->freeSubblocks(), freeBefore) << "not marked: nothing allocated";
  std::vector<RepDiskAddr> same = addrs(mapFile);
  for (int b = 0; b < kRepairRegions; b++)
    EXPECT_TRUE(same[b] == before[b]) << b;

  LLCachedRecAddr rec;
  Buffer *buf = testBuffer(kRepairBlock);
  ASSERT_EQ(mapFile->readRecord(2, buf, 0, kRepairBlock, nullptr, nullptr, &rec), E_OK);
  ASSERT_TRUE(rec.recDA == before[2]);
  stopDisk2();
  EXPECT_EQ(repair(&allFixed, &lost), E_OK);
  EXPECT_EQ(allFixed, 1u);
  EXPECT_EQ(lost, 0u);
  RepDiskAddr now2;
  ASSERT_EQ(mapFile->getBlockAddr(2, &now2, LLOpenFile::gbaMayRead), E_OK);
  EXPECT_TRUE(rec.recDA == now2) << "the cached record address moved with its block";
  memset(dataOf(buf), 0, kRepairBlock);
  ASSERT_EQ(mapFile->readRecord(2, buf, 0, kRepairBlock, nullptr, nullptr, &rec), E_OK);
  EXPECT_EQ(std::string(dataOf(buf), kRepairBlock), segmentRecord(2));
  rec.detach();
  delete buf;
  expectMovedToDisk3();
}

// A disk being replaced gives its replicas to the replacement disk
// whatever the file's flags and the descriptor's states say: that is all
// a replacement's repair asks for, and the disk goes away after it.
TEST_F(AllocMapRepairTest, ReplicasOnADiskBeingReplacedMoveToTheReplacement)
{
  d.sg->sgDesc.diskDataPP[1]->status = BeingReplaced;
  d.sg->sgDesc.diskDataPP[2]->status = Replacement;
  configurationChange(d.sg);
  ASSERT_EQ(IB_illReplicated.get(mapFile->inodeP->flagBits), 0u);
  ASSERT_EQ(IB_exposed.get(mapFile->inodeP->flagBits), 0u);
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(map->repairFile(REPAIR_REPLACE_DISKS, &allFixed, &lost, -1), E_OK);
  EXPECT_EQ(lost, 0u);
  expectMovedToDisk3();
}

// A record that fails its check stops the repair before its block is
// copied: the new replicas go back and nothing moves.
TEST_F(AllocMapRepairTest, ABadRecordStopsTheRepairAndGivesTheNewReplicasBack)
{
  std::string bad = segmentRecord(1);
  StoreBe32(&bad[8], kRepairBlock + 1);  // a data length past the record
  d.writeSectors(0, static_cast<int64_t>(before[1].da[0].getSector()), bad);
  d.writeSectors(1, static_cast<int64_t>(before[1].da[1].getSector()), bad);
  stopDisk2();
  const int64_t freeBefore = blockMap->freeSubblocks();
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(repair(&allFixed, &lost), E_NO_REPLICA) << "no replica of the record passes";
  EXPECT_EQ(blockMap->freeSubblocks(), freeBefore) << "the new replicas were given back, nothing freed";
  std::vector<RepDiskAddr> same = addrs(mapFile);
  for (int b = 0; b < kRepairRegions; b++)
    EXPECT_TRUE(same[b] == before[b]) << b;
  EXPECT_EQ(IB_illReplicated.get(mapFile->inodeP->flagBits), 1u) << "still to be repaired";
}

// Run by TheRepairKilledAtEitherPointRunsAgain: the repair dies at the
// point named in the environment.
TEST_F(AllocMapRepairTest, KilledRepairChild)
{
  const char *childArgs = getenv(kChildEnv);
  if (childArgs == nullptr)
    GTEST_SKIP() << "run by TheRepairKilledAtEitherPointRunsAgain";
  std::string p0, p1, p2, trigger;
  std::istringstream in(childArgs);
  in >> p0 >> p1 >> p2 >> trigger;
  // The allocations wait for a record that only the repair's force
  // makes durable.
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  blockMap->reportLsn = appendTest(lf, SingleLogRec, 14, 7, 9);
  stopDisk2();
  TriggerPoint::arm(trigger.c_str(), 1);
  unsigned allFixed = 1, lost = 0;
  (void)repair(&allFixed, &lost);
  _exit(3);
}

TEST_F(AllocMapRepairTest, TheRepairKilledAtEitherPointRunsAgain)
{
  struct
  {
    const char *trigger;
    size_t forced;  // the record the allocations wait for, durable
  } plans[] = {{"repairFiledatablockBeforeforce", 0}, {"repairFiledatablockAfterforce", 1}};
  for (const auto &plan : plans)
  {
    const char *trigger = plan.trigger;
    SCOPED_TRACE(trigger);
    if (d.sg == nullptr)
    {
      for (auto &p : paths)
      {
        unlink(p.c_str());
        p = makeTempDisk(kRepairDiskBytes);
      }
      openDisks(true);
    }
    ASSERT_EQ(inodeFile->sync(), E_OK);
    d.formatLog(8, {1, 2});
    closeAll();
    d.tearDown(false);
    const std::string env = std::string(kChildEnv) + "=" + paths[0] + " " + paths[1] + " " + paths[2] + " " + trigger;
    int status = runChildTest(env, "AllocMapRepairTest.KilledRepairChild");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), EXIT_TRIGGER);
    openDisks(false);
    ReplayResult res = replayLog(d.sg, d.logAddr({1, 2}), true, 7, nullptr);
    EXPECT_EQ(res.openErr, E_OK);
    size_t waitedFor = 0;
    for (const ReplayedRecord &r : passRecords(2))
      waitedFor += r.type == 14 && r.a == 7 ? 1 : 0;
    EXPECT_EQ(waitedFor, plan.forced) << "the log is forced between the two points";
    // The old addresses are in force, every record readable from both.
    ASSERT_EQ(before.size(), static_cast<size_t>(kRepairRegions));
    for (int b = 0; b < kRepairRegions; b++)
    {
      ASSERT_EQ(before[b].nValidDiskAddrs, 2) << b;
      ASSERT_TRUE(on(before[b], 1) != nullptr && on(before[b], 2) != nullptr) << b;
      EXPECT_EQ(onDisk(before[b].da[0]), segmentRecord(b));
      EXPECT_EQ(onDisk(before[b].da[1]), segmentRecord(b));
    }
    stopDisk2();
    unsigned allFixed = 1, lost = 0;
    EXPECT_EQ(repair(&allFixed, &lost), E_OK);
    // A fresh allocator knows nothing of the files' blocks on disks 1 and
    // 2; what matters here is where they went and what they hold.
    std::vector<RepDiskAddr> now = addrs(mapFile);
    for (int b = 0; b < kRepairRegions; b++)
    {
      ASSERT_EQ(now[b].nValidDiskAddrs, 2) << b;
      ASSERT_TRUE(on(now[b], 1) != nullptr && on(now[b], 3) != nullptr) << b;
      EXPECT_EQ(onDisk(*on(now[b], 3)), segmentRecord(b)) << b;
    }
    closeAll();
    d.tearDown(true);
  }
}

// The set repairs the map file of every pool that has a map and counts
// each result under the map's inode; a fatal one (here a map without its
// file, 228) is reported on the command's connection and ends the walk
// before the next pool; the address walk of the file-id search likewise.
// Pool 1's map is a second map over the same file.
TEST_F(AllocMapRepairTest, TheSetRepairsEachPoolsMapAndStopsAtAFatalResult)
{
  SGAllocMap second;
  ASSERT_EQ(second.initGeometry(d.sg, 0), E_OK);
  second.poolId = 1;
  second.allocFileP = mapFile;
  second.allocMapInode = 41;
  SGAllocSet *set = new SGAllocSet(d.sg);
  AttachedAllocSet attached(d.sg, set);
  SGAllocMap *maps[2] = {map, &second};
  for (int p = 0; p < 2; p++)
  {
    set->poolMapP[p] = maps[p];
    set->poolAccess[p].state = PoolValid;
  }
  set->maxPoolIndex = 1;
  set->poolVersion = d.sg->sgDesc.diskDataVersion;
  stopDisk2();
  unsigned allFixed = 1, lost = 0;
  ErrorDetails details;
  EXPECT_EQ(set->repairFiles(REPAIR_REPLICATION | REPAIR_EXPOSED, &allFixed, &lost, &details, -1), E_OK);
  EXPECT_EQ(details.total, 2);
  EXPECT_EQ(details.ok, 2) << "the second pass finds nothing left to do";
  EXPECT_EQ(details.err, E_OK);
  std::vector<RepDiskAddr> now = addrs(mapFile);
  for (int b = 0; b < kRepairRegions; b++)
    EXPECT_TRUE(on(now[b], 3) != nullptr && on(now[b], 2) == nullptr) << b;

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  map->allocFileP = nullptr;
  ErrorDetails fatal;
  EXPECT_EQ(set->repairFiles(REPAIR_REPLICATION, &allFixed, &lost, &fatal, fds[0]), E_LLFILE_NOT_OPEN);
  map->allocFileP = mapFile;
  EXPECT_EQ(fatal.total, 1) << "the walk stopped at the first pool";
  EXPECT_EQ(fatal.other, 1);
  EXPECT_EQ(fatal.err, E_LLFILE_NOT_OPEN);
  close(fds[0]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  close(fds[1]);
  EXPECT_NE(out.find("Error processing allocation map for storage pool '%s'."), std::string::npos) << out.size();

  // The file-id search's walk goes the same way: every pool's map file
  // offers its blocks of addresses to the search's check and the walk
  // goes on; a failed check ends it at that pool.
  static int offered;
  static Errno answer;
  offered = 0;
  answer = E_OK;
  auto check = [](void *, int32_t inodeNum, int32_t, int nEntries, int, const char *, int) -> Errno {
    offered += inodeNum >= 0 && nEntries > 0;
    return answer;
  };
  ErrorDetails walked;
  EXPECT_EQ(set->traverseIndBlocks(0, nullptr, nullptr, &walked, -1, check, nullptr), E_OK);
  EXPECT_EQ(walked.total, 2);
  EXPECT_EQ(walked.ok, 2);
  EXPECT_GE(offered, 2) << "each pool's map file offered its addresses";
  const int firstPass = offered;
  answer = E_IO;
  ErrorDetails failed;
  EXPECT_EQ(set->traverseIndBlocks(0, nullptr, nullptr, &failed, -1, check, nullptr), E_IO);
  EXPECT_EQ(failed.total, 1) << "the walk stopped at the first pool";
  EXPECT_EQ(offered, firstPass + 1);
  EXPECT_EQ(set->traverseIndBlocks(0, nullptr, nullptr, &failed, -1, nullptr, nullptr), E_INVAL);
  for (int p = 0; p < 2; p++)
  {
    set->poolMapP[p] = nullptr;
    set->poolAccess[p].state = -1;
  }
  delete set;
  second.allocFileP = nullptr;
}

// The inode allocation map repairs its file the same way, checking each
// record in use as an inode allocation segment: the block map's records
// are not, so the repair stops with nothing moved; with no record in use
// nothing is checked and the blocks move.
TEST_F(AllocMapRepairTest, TheInodeMapChecksItsRecordsAsItRepairsItsFile)
{
  SGInodeMap imap;
  imap.sgP = d.sg;
  imap.llFileP = mapFile;
  imap.nRegions = kRepairRegions;
  imap.nSegmentsPerIRegion = 1;
  imap.bytesPerSegment = kRepairBlock;
  stopDisk2();
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(imap.repairFile(REPAIR_REPLICATION, &allFixed, &lost, -1), E_NO_REPLICA);
  std::vector<RepDiskAddr> same = addrs(mapFile);
  for (int b = 0; b < kRepairRegions; b++)
    EXPECT_TRUE(same[b] == before[b]) << b;
  imap.nRegions = 0;
  EXPECT_EQ(imap.repairFile(REPAIR_REPLICATION, &allFixed, &lost, -1), E_OK);
  std::vector<RepDiskAddr> now = addrs(mapFile);
  for (int b = 0; b < kRepairRegions; b++)
    EXPECT_TRUE(on(now[b], 3) != nullptr && on(now[b], 2) == nullptr) << b;
  imap.llFileP = nullptr;
}

// The fileset metadata file repairs its file the same way, each 1 KB slot
// checked by its place in the file: the header and the reserved slots of
// block 0 as such, every later slot as a record.  A record that fails
// stops the repair with nothing moved, on every replica as it was; once it
// is whole again the blocks move.
TEST_F(AllocMapRepairTest, TheFilesetFileChecksItsRecordsByTheirPlace)
{
  const int slots = kRepairBlock / FILESET_RECORD_SIZE;
  std::vector<std::string> blocks(kRepairRegions, std::string(kRepairBlock, '\0'));
  auto *b0 = reinterpret_cast<uint8_t *>(blocks[0].data());
  filesetFormatFileHeader(b0, FILESET_HEADER_SIZE, 1);
  filesetFormatRecoveryList(b0 + FILESET_RECLIST_OFFSET);
  for (int k = 1; k < kRepairRegions; k++)
    for (int j = 0; j < slots; j++)
      filesetInitRecord(reinterpret_cast<uint8_t *>(blocks[k].data()) + j * FILESET_RECORD_SIZE,
                        filesetFirstRecordOfBlock(k, slots) + j, 0, -1, nullptr, nullptr);
  const std::string good = blocks[2];
  blocks[2][FILESET_RECORD_SIZE + 3] ^= 0x40;  // slot 1 of block 2: its magic spoilt
  for (int k = 0; k < kRepairRegions; k++)
    for (int r = 0; r < 2; r++)
      d.writeSectors(r, static_cast<int64_t>(before[k].da[r].getSector()), blocks[k]);
  // The file in 1 KB records, as the fileset file is opened.
  mapFile->recordSize = FILESET_RECORD_SIZE;
  mapFile->recordSectors = FILESET_RECORD_SIZE / 512;
  mapFile->recordsPerBlock = slots;
  FilesetMetadata fm(d.sg, inodeFile);
  fm.fileP = mapFile;
  stopDisk2();
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(fm.repairFile(REPAIR_REPLICATION, &allFixed, &lost, -1), E_VALIDATE) << "no replica of the record passes";
  std::vector<RepDiskAddr> same = addrs(mapFile);
  for (int k = 0; k < kRepairRegions; k++)
    EXPECT_TRUE(same[k] == before[k]) << k;
  for (int r = 0; r < 2; r++)
    d.writeSectors(r, static_cast<int64_t>(before[2].da[r].getSector()), good);
  EXPECT_EQ(fm.repairFile(REPAIR_REPLICATION, &allFixed, &lost, -1), E_OK);
  std::vector<RepDiskAddr> now = addrs(mapFile);
  for (int k = 0; k < kRepairRegions; k++)
  {
    const DiskAddr96 *added = on(now[k], 3);
    ASSERT_TRUE(added != nullptr && on(now[k], 2) == nullptr) << k;
    EXPECT_EQ(onDisk(*added), k == 2 ? good : blocks[k]) << k;
  }
  mapFile->recordSize = kRepairBlock;
  mapFile->recordSectors = kBlockSectors;
  mapFile->recordsPerBlock = 1;
  fm.fileP = nullptr;
}

// A map file grown to two levels, with the recovery log open: the data
// blocks and the indirect block above them move off the stopped disk, the
// log forced past the allocation first; the inode addresses the moved
// indirect block, and every block reads back from disk 3 after a reopen.
TEST_F(AllocMapRepairTest, AFileOfTwoLevelsMovesItsIndirectBlockToo)
{
  LogFile *lf = nullptr;
  growToTwoLevels(&lf);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<RepDiskAddr> was = addrs(mapFile, kBlocks);
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  const RepDiskAddr indWas = ibdP->assignedIndDA;
  ibdP->unlockInd();
  ASSERT_TRUE(on(indWas, 1) != nullptr && on(indWas, 2) != nullptr);

  // The allocations wait for a record not yet forced.
  blockMap->reportLsn = appendTest(lf, 0, 14, 1, 2);
  ASSERT_GT(blockMap->reportLsn, lf->getForceLsn());
  stopDisk2();
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(repair(&allFixed, &lost), E_OK);
  EXPECT_GE(lf->getForceLsn(), blockMap->reportLsn) << "the log was forced past the allocations";
  ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  const RepDiskAddr indNow = ibdP->assignedIndDA;
  ibdP->unlockInd();
  ASSERT_TRUE(on(indNow, 1) != nullptr && on(indNow, 3) != nullptr && on(indNow, 2) == nullptr);
  // The copy holds the data blocks' new addresses, written at level 1.
  EXPECT_EQ(d.readSectors(2, static_cast<int64_t>(on(indNow, 3)->getSector()), 1),
            d.readSectors(0, static_cast<int64_t>(on(indNow, 1)->getSector()), 1));
  RepDiskAddr indOld2;
  indOld2.append(*on(indWas, 2));
  EXPECT_FALSE(blockMap->isAllocated(indOld2, 1)) << "the indirect block's old replica was freed";
  closeAll();
  closeLog(d.sg, lf);
  d.tearDown(false);
  openDisks(false);
  std::vector<RepDiskAddr> now = addrs(mapFile, kBlocks);
  for (int i = 0; i < kBlocks; i++)
  {
    SCOPED_TRACE(i);
    ASSERT_TRUE(on(now[i], 1) != nullptr && on(now[i], 3) != nullptr);
    EXPECT_EQ(*on(now[i], 1), *on(was[i], 1));
    EXPECT_EQ(onDisk(*on(now[i], 3)), segmentRecord(i));
  }
  ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  EXPECT_TRUE(ibdP->assignedIndDA == indNow) << "the inode on disk names the moved indirect block";
  ibdP->unlockInd();
}

// An indirect block held dirty in this node's cache with its one replica
// on a disk deleted as lost is not lost: the flush before the walk keeps
// it, the data blocks it maps move with their new addresses kept in the
// cached copy (its write to the lost disk fails and it stays dirty), and
// the level above places it anew and writes it from that copy (the copy
// on the lost disk is spoilt, so nothing is read there).
TEST_F(AllocMapRepairTest, ADirtyIndirectBlockOnALostDiskMovesFromTheCache)
{
  LogFile *lf = nullptr;
  growToTwoLevels(&lf);
  ASSERT_FALSE(HasFatalFailure());
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  const RepDiskAddr indWas = ibdP->assignedIndDA;
  ASSERT_TRUE(on(indWas, 1) != nullptr && on(indWas, 2) != nullptr);
  RepDiskAddr only2;
  only2.append(*on(indWas, 2));
  static_cast<RepDiskAddr &>(ibdP->assignedIndDA) = only2;
  ibdP->indDirty = 1;
  ibdP->unlockInd();
  // The inode's slot names it so too.
  const StripeGroupDesc &g = d.sg->sgDesc;
  DiskAddrContainer dac;
  char *slotsP = dataOf(mapFile->pseudoIbdP.get()->bufferP.get()) + IndirectBlock::headerLen;
  dac.init(slotsP, g.diskAddrSize, g.getDiskAddrsPerInode());
  (void)only2.putIntoArray(&dac, 0, mapFile->maxMetadataReplicas);
  d.writeSectors(1, static_cast<int64_t>(only2.da[0].getSector()), std::string(512, '\0'));
  SGDiskData *lostDisk = d.sg->sgDesc.diskDataPP[1];
  lostDisk->status = BeingDeletedP;
  lostDisk->availability = DiskUnavailable;
  configurationChange(d.sg);
  IB_illReplicated.set(mapFile->inodeP->flagBits, 1);

  unsigned allFixed = 1, lost = 0;
  ASSERT_EQ(map->repairFile(REPAIR_DELETED_DISKS | REPAIR_REPLICATION, &allFixed, &lost, -1), E_OK);
  EXPECT_EQ(lost, 0u);
  ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  const RepDiskAddr indNow = ibdP->assignedIndDA;
  const std::string cached(dataOf(ibdP->bufferP.get()), 512);
  ibdP->unlockInd();
  ASSERT_TRUE(on(indNow, 1) != nullptr && on(indNow, 3) != nullptr && on(indNow, 2) == nullptr);
  for (int r = 0; r < indNow.nValidDiskAddrs; r++)
    EXPECT_EQ(d.readSectors(indNow.da[r].getDiskNum() - 1, static_cast<int64_t>(indNow.da[r].getSector()), 1), cached)
      << "replica " << r << " is not the cached copy";
  EXPECT_FALSE(blockMap->isAllocated(only2, 1)) << "the lost replica was not given back";
  closeAll();
  closeLog(d.sg, lf);
  d.tearDown(false);
  openDisks(false);
  std::vector<RepDiskAddr> now = addrs(mapFile, kBlocks);
  for (int i = 0; i < kBlocks; i++)
  {
    SCOPED_TRACE(i);
    ASSERT_TRUE(on(now[i], 1) != nullptr && on(now[i], 3) != nullptr && on(now[i], 2) == nullptr);
    EXPECT_EQ(onDisk(*on(now[i], 1)), segmentRecord(i));
    EXPECT_EQ(onDisk(*on(now[i], 3)), segmentRecord(i));
  }
  ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  EXPECT_TRUE(ibdP->assignedIndDA == indNow) << "the inode on disk names the moved indirect block";
  ibdP->unlockInd();
}

// A clean cached indirect block is the block's one copy as well when its
// every replica lies on a disk deleted as lost: here the block alone
// moved to disk 3 (its data blocks stay on disks 1 and 2, so nothing at
// level 1 dirties it), disk 3 is lost with its copy spoilt, and the level
// above places the block on disks 1 and 2 and writes it from the cache.
TEST_F(AllocMapRepairTest, ACleanIndirectBlockOnALostDiskMovesFromTheCache)
{
  LogFile *lf = nullptr;
  std::string cached;
  RepDiskAddr only3;
  cleanIndirectBlockOnLostDisk3(&lf, &cached, &only3);
  ASSERT_FALSE(HasFatalFailure());
  indBlockDesc *ibdP = nullptr;
  unsigned allFixed = 1, lost = 0;
  ASSERT_EQ(map->repairFile(REPAIR_DELETED_DISKS | REPAIR_REPLICATION, &allFixed, &lost, -1), E_OK);
  EXPECT_EQ(lost, 0u) << "the clean cached block was taken as lost";
  ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  const RepDiskAddr indNow = ibdP->assignedIndDA;
  EXPECT_EQ(std::string(dataOf(ibdP->bufferP.get()), 512), cached);
  ibdP->unlockInd();
  ASSERT_TRUE(on(indNow, 1) != nullptr && on(indNow, 2) != nullptr && on(indNow, 3) == nullptr);
  for (int r = 0; r < indNow.nValidDiskAddrs; r++)
    EXPECT_EQ(d.readSectors(indNow.da[r].getDiskNum() - 1, static_cast<int64_t>(indNow.da[r].getSector()), 1), cached)
      << "replica " << r << " is not the cached copy";
  EXPECT_FALSE(blockMap->isAllocated(only3, 1)) << "the lost replica was not given back";
  closeAll();
  closeLog(d.sg, lf);
  d.tearDown(false);
  openDisks(false);
  std::vector<RepDiskAddr> now = addrs(mapFile, kBlocks);
  for (int i = 0; i < kBlocks; i++)
  {
    SCOPED_TRACE(i);
    ASSERT_TRUE(on(now[i], 1) != nullptr && on(now[i], 2) != nullptr);
    EXPECT_EQ(onDisk(*on(now[i], 1)), segmentRecord(i));
  }
  ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  EXPECT_TRUE(ibdP->assignedIndDA == indNow) << "the inode on disk names the moved indirect block";
  ibdP->unlockInd();
}

// The same clean block's buffer stolen while its new place is being
// allocated: the block is lost as before (a broken address, the old
// replica given back), and the space taken for its new place is given
// back too.
TEST_F(AllocMapRepairTest, ACleanIndirectBlockStolenWhileBeingPlacedGivesItsNewSpaceBack)
{
  LogFile *lf = nullptr;
  std::string cached;
  RepDiskAddr only3;
  cleanIndirectBlockOnLostDisk3(&lf, &cached, &only3);
  ASSERT_FALSE(HasFatalFailure());
  static indBlockDesc *childP = nullptr;
  static Buffer *stolenP = nullptr;
  stolenP = nullptr;
  ASSERT_EQ(mapFile->getIndirectDescriptor(1, 0, 0, &childP, nullptr), E_OK);
  ASSERT_NE(childP, nullptr);
  childP->unlockInd();
  blockMap->onAlloc = [] {
    Buffer *bufP = childP->bufferP.get();
    uint16_t seq = 0;
    if (bufP != nullptr && childP->stealIndirect(bufP, 1, 1, &seq) == E_OK)
      stolenP = bufP;
  };
  const int64_t freeBefore = blockMap->freeSubblocks();
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(map->repairFile(REPAIR_DELETED_DISKS | REPAIR_REPLICATION, &allFixed, &lost, -1), E_DATA_LOST);
  blockMap->onAlloc = nullptr;
  ASSERT_NE(stolenP, nullptr) << "the placement allocated nothing";
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(blockMap->freeSubblocks(), freeBefore + 1) << "only the lost replica may change the free space";
  EXPECT_EQ(childP->indDirty, 0u) << "a block not placed is not kept";
  delete stolenP;
  closeAll();
  closeLog(d.sg, lf);
}

// The same block, kept dirty for the repair, meets a reset of the file's
// indirect-block cache before the repair runs: the reset would discard
// every cached block, this one the only copy, so the file system stops
// instead and the block stays as it was.
TEST_F(AllocMapRepairTest, AKeptBlockIsNotDiscardedByACacheReset)
{
  LogFile *lf = nullptr;
  growToTwoLevels(&lf);
  ASSERT_FALSE(HasFatalFailure());
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(mapFile->accessIndirectBlock(0, 1, &ibdP, nullptr), E_OK);
  RepDiskAddr only2;
  only2.append(*on(ibdP->assignedIndDA, 2));
  static_cast<RepDiskAddr &>(ibdP->assignedIndDA) = only2;
  ibdP->indDirty = 1;
  const std::string cached(dataOf(ibdP->bufferP.get()), 512);
  ibdP->unlockInd();
  SGDiskData *lostDisk = d.sg->sgDesc.diskDataPP[1];
  lostDisk->status = BeingDeletedP;
  lostDisk->availability = DiskUnavailable;
  configurationChange(d.sg);

  mapFile->initIndCache();
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_NE(ibdP->indDirty, 0) << "the kept block was discarded";
  ASSERT_NE(ibdP->bufferP.get(), nullptr);
  EXPECT_EQ(std::string(dataOf(ibdP->bufferP.get()), 512), cached);
  closeLog(d.sg, lf);
}

// The inode file's own inode lies at the fixed sector of metadata disks:
// its copy on the stopped disk moves to disk 3's sector, written there,
// and the descriptor naming it is written and sent; then the file's block
// moves as any other, its inodes checked.
RepDiskAddr sentInode0Addr;
int descWrites = 0;

TEST_F(AllocMapRepairTest, TheInodeFilesOwnInodeMovesWithTheDescriptor)
{
  const auto saved = sgServices.writeSGDescAndBcast;
  descWrites = 0;
  sgServices.writeSGDescAndBcast = [](StripeGroup *sgP, int) {
    EXPECT_TRUE(sgP->descMutex.isLockedByCaller());
    sentInode0Addr = sgP->sgDesc.inode0Addr;
    descWrites++;
    return E_OK;
  };
  const RepDiskAddr inode0Was = inodeFile->llInode0DA;
  ASSERT_TRUE(on(inode0Was, 1) != nullptr && on(inode0Was, 2) != nullptr);
  const std::vector<RepDiskAddr> blockWas = addrs(inodeFile, 1);
  // Record 0 as a format leaves it: an inode image without a checksum.
  std::string rec0(kRepairInode, '\0');
  StoreBe32(&rec0[12], NoChecksumWord);
  for (int dn : {1, 2})
    d.writeSectors(dn - 1, static_cast<int64_t>(on(blockWas[0], dn)->getSector()), rec0);
  d.sg->sgDesc.diskDataPP[1]->status = Suspended;
  configurationChange(d.sg);
  IB_illReplicated.set(inodeFile->inodeP->flagBits, 1);
  // Records 0 and 1 are in use (the others were never written).
  LLOpenFile::LLRepairHelpers helpers{2, Inode::validateInode, reinterpret_cast<void *>(static_cast<intptr_t>(kRepairInode))};
  unsigned allFixed = 1, lost = 0;
  int lastPct = 0;
  EXPECT_EQ(inodeFile->repairFile(REPAIR_REPLICATION, &helpers, &allFixed, &lost, 0, 1, &lastPct, -1), E_OK);
  sgServices.writeSGDescAndBcast = saved;
  EXPECT_EQ(descWrites, 1);
  const RepDiskAddr inode0Now = inodeFile->llInode0DA;
  ASSERT_TRUE(on(inode0Now, 1) != nullptr && on(inode0Now, 3) != nullptr && on(inode0Now, 2) == nullptr);
  EXPECT_EQ(on(inode0Now, 3)->getSector(), static_cast<uint64_t>(kRepairInode0Sector));
  EXPECT_TRUE(sentInode0Addr == inode0Now) << "the descriptor sent names the new place";
  // The copy on disk 3 is the inode as disk 1 holds it.
  EXPECT_EQ(d.readSectors(2, kRepairInode0Sector, 1), d.readSectors(0, kRepairInode0Sector, 1));
  std::vector<RepDiskAddr> blockNow = addrs(inodeFile, 1);
  ASSERT_TRUE(on(blockNow[0], 3) != nullptr && on(blockNow[0], 2) == nullptr);
  EXPECT_EQ(onDisk(*on(blockNow[0], 3)), onDisk(*on(blockWas[0], 1)));
}

// A snapshot's inode file holds its own inode in its block 0, which the
// snapshot's record names: the block's copy on the stopped disk moves to
// disk 3, the inode is written to every replica of the new place (the one
// kept on disk 1 too), and the record is written naming them all.
int snapDescWrites = 0;

TEST_F(AllocMapRepairTest, ASnapshotsInodeFileMovesItsBlockZeroWithItsRecord)
{
  const auto saved = sgServices.writeSGDescAndBcast;
  snapDescWrites = 0;
  sgServices.writeSGDescAndBcast = [](StripeGroup *, int) {
    snapDescWrites++;
    return E_OK;
  };
  // The snapshot's block 0: the active file's block 0 with, as record 0,
  // the active inode file's inode naming this block as its block 0.
  DiskAddr96 r1, r2;
  int64_t lsn = 0;
  ASSERT_EQ(blockMap->allocRestricted(nullptr, 0, 0, kBlockSectors, 0, &r1, &lsn), E_OK);
  ASSERT_EQ(blockMap->allocRestricted(nullptr, 0, 1, kBlockSectors, 0, &r2, &lsn), E_OK);
  RepDiskAddr block0;
  block0.append(r1);
  block0.append(r2);
  const RepDiskAddr activeBlock0 = addrs(inodeFile, 1)[0];
  std::string content = onDisk(*on(activeBlock0, 1));
  std::string inode = d.readSectors(0, kRepairInode0Sector, 1);
  ASSERT_EQ(inode.size(), static_cast<size_t>(kRepairInode));
  {
    const StripeGroupDesc &g = d.sg->sgDesc;
    DiskAddrContainer dac;
    dac.init(&inode[static_cast<size_t>(Inode::getHeaderLen(&g))], g.diskAddrSize, g.getDiskAddrsPerInode());
    fsDiskAddr f;
    static_cast<RepDiskAddr &>(f) = block0;
    ASSERT_TRUE(f.putIntoArray(&dac, 0, inodeFile->maxDataReplicas));
    Inode::reseal(&inode[0], kRepairInode);
  }
  content.replace(0, kRepairInode, inode);
  for (const DiskAddr96 &r : {r1, r2})
    d.writeSectors(r.getDiskNum() - 1, static_cast<int64_t>(r.getSector()), content);
  StripeGroupDesc &g = d.sg->sgDesc;
  g.maxSGSnapItems = g.nSGSnapItems = 1;
  g.snapDataP = static_cast<SGSnapData *>(sgSharedAlloc(sizeof(SGSnapData)));
  memset(static_cast<void *>(g.snapDataP), 0, sizeof(SGSnapData));
  g.snapDataP[0].snapId = 1;
  g.snapDataP[0].snapStatus = SnapValid;
  g.snapDataP[0].snapMountId = 1;
  g.snapDataP[0].snapInodeDA = block0;
  Errno err = E_OK;
  LLOpenFile *snapFile = LLOpenFile::New(d.sg, &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_EQ(snapFile->open(0, 1, kRepairInode, &block0), E_OK);
  ASSERT_TRUE(addrs(snapFile, 1)[0] == block0);

  d.sg->sgDesc.diskDataPP[1]->status = Suspended;
  configurationChange(d.sg);
  IB_illReplicated.set(snapFile->inodeP->flagBits, 1);
  LLOpenFile::LLRepairHelpers helpers{2, Inode::validateInode, reinterpret_cast<void *>(static_cast<intptr_t>(kRepairInode))};
  unsigned allFixed = 1, lost = 0;
  int lastPct = 0;
  EXPECT_EQ(snapFile->repairFile(REPAIR_REPLICATION, &helpers, &allFixed, &lost, 0, 1, &lastPct, -1), E_OK);
  sgServices.writeSGDescAndBcast = saved;
  const RepDiskAddr now = snapFile->llInode0DA;
  EXPECT_TRUE(on(now, 1) != nullptr && on(now, 3) != nullptr && on(now, 2) == nullptr);
  EXPECT_TRUE(g.snapDataP[0].snapInodeDA == now) << "the record names the new place";
  EXPECT_EQ(g.snapDataP[0].snapStatus, SnapValid);
  EXPECT_GE(snapDescWrites, 1);
  EXPECT_TRUE(addrs(snapFile, 1)[0] == now);
  RepDiskAddr old2;
  old2.append(r2);
  EXPECT_FALSE(blockMap->isAllocated(old2, kBlockSectors)) << "the old replica was freed";
  delete snapFile;
  // Each replica of the new place alone holds the inode naming it.
  for (int dn : {1, 3})
  {
    SCOPED_TRACE(dn);
    ASSERT_TRUE(on(now, dn) != nullptr);
    RepDiskAddr one;
    one.append(*on(now, dn));
    LLOpenFile *again = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    EXPECT_EQ(again->open(0, 1, kRepairInode, &one), E_OK);
    EXPECT_TRUE(addrs(again, 1)[0] == now);
    EXPECT_EQ(IB_illReplicated.get(again->inodeP->flagBits), 0u);
    EXPECT_EQ(onDisk(*on(now, dn)).substr(kRepairInode), content.substr(kRepairInode));
    delete again;
  }
  sgSharedFree(g.snapDataP);
  g.snapDataP = nullptr;
  g.maxSGSnapItems = g.nSGSnapItems = 0;
}

// The progress of a series: after its last file the line with 100 comes
// only when a percentage between 1 and 99 was printed before; an earlier
// file of the series prints nothing at its end.
TEST_F(AllocMapRepairTest, TheLastFileOfASeriesCompletesItsProgress)
{
  struct Case
  {
    int fileIndex, nFiles, lastPct, wantPct;
    bool printed;
  } cases[] = {{2, 3, 40, 100, true}, {2, 3, 0, 0, false}, {1, 3, 40, 40, false}, {0, 1, 100, 100, false}};
  LLOpenFile::LLRepairHelpers helpers{0, nullptr, nullptr};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.fileIndex * 1000 + c.lastPct);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    unsigned allFixed = 1, lost = 0;
    int lastPct = c.lastPct;
    EXPECT_EQ(mapFile->repairFile(REPAIR_REPLICATION, &helpers, &allFixed, &lost, c.fileIndex, c.nFiles, &lastPct,
                                  fds[0]),
              E_OK);
    EXPECT_EQ(lastPct, c.wantPct);
    close(fds[0]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    close(fds[1]);
    EXPECT_EQ(out.find("complete on") != std::string::npos, c.printed) << out.size();
  }
}

// ---- With other nodes mounting the file system (the network double)

class AllocMapRepairAmongNodes : public AllocMapRepairTest, public QxcTestNet
{
 protected:
  void SetUp() override
  {
    AllocMapRepairTest::SetUp();
    startNet();
    ASSERT_EQ(self, kRepairNode);
    d.sg->homeClusterP = cc;
    d.sg->sgUid.word[1] = 0x5151;
    mounting.install(d.sg, {A, B});
    joinedP = d.sg;
  }
  void TearDown() override
  {
    leaveCluster();
    stopNet();
    AllocMapRepairTest::TearDown();
  }
  // The stripe group as the single-node fixture had it, before a reopen
  // replaces it.
  void leaveCluster()
  {
    if (joinedP == nullptr)
      return;
    joinedP->waitExceptionsIdle();
    joinedP->panicked = 0;
    joinedP->homeClusterP = nullptr;
    mounting.remove();
    joinedP = nullptr;
  }
  // The service-5 messages sent to `to`, in order.
  std::vector<SentMsg> sent(NodeAddr to)
  {
    std::vector<SentMsg> v;
    for (const SentMsg &m : link.sentTo(to))
      if (m.hdr.service == LLMsgService)
        v.push_back(m);
    return v;
  }
  static void expectRange(const SentMsg &m, int32_t op, bool migrate)
  {
    ASSERT_EQ(m.hdr.msg_type, llMsgLockRangeOrSet);
    std::string data = m.data;
    rpc_llMsgLockRangeOrSet l(data.data(), data.size());
    ASSERT_EQ(l.cnvmsg(nullptr), E_OK);
    EXPECT_EQ(l.iNum(), 1u);
    EXPECT_EQ(l.lockNode(), kRepairNode);
    EXPECT_EQ(l.operation(), op);
    EXPECT_EQ(l.setSize(), -1);
    EXPECT_EQ(l.record(0), 0u);
    EXPECT_EQ(l.record(1), static_cast<uint32_t>(kRepairRegions));
    EXPECT_EQ(l.migrate(), migrate);
  }
  // The flags update: illReplicated as given, two replicas of each kind.
  static void expectFlags(const SentMsg &m, bool illReplicated)
  {
    ASSERT_EQ(m.hdr.msg_type, llMsgInodeStatUpdate);
    std::string data = m.data;
    rpc_llMsgInodeStatUpdate f(data.data(), data.size());
    ASSERT_EQ(f.cnvmsg(nullptr), E_OK);
    EXPECT_EQ(f.statFlags() & LLStatIllReplicated, illReplicated ? LLStatIllReplicated : 0u);
    EXPECT_EQ(f.currentMetadataReplicas(), 2);
    EXPECT_EQ(f.currentDataReplicas(), 2);
  }

  TestMountingNodes mounting;
  StripeGroup *joinedP = nullptr;
};

// A repair with nothing to do tells the other nodes the file's flags and
// nothing else.  Once the blocks move, every other mounting node sees, in
// order: the records of the batch locked with migration, one update of
// the four new addresses, the unlock, and the flags with illReplicated
// cleared.  This node's own copies follow without a message to itself.
TEST_F(AllocMapRepairAmongNodes, EveryMountingNodeLearnsTheMovedBlocks)
{
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(repair(&allFixed, &lost), E_OK);
  for (NodeAddr to : {A, B})
  {
    std::vector<SentMsg> v = sent(to);
    ASSERT_EQ(v.size(), 1u) << to.value();
    expectFlags(v[0], false);
  }
  stopDisk2();
  EXPECT_EQ(repair(&allFixed, &lost), E_OK);
  std::vector<RepDiskAddr> now = addrs(mapFile);
  for (NodeAddr to : {A, B})
  {
    SCOPED_TRACE(to.value());
    std::vector<SentMsg> v = sent(to);
    ASSERT_EQ(v.size(), 5u);
    expectFlags(v[0], false);
    expectRange(v[1], llLockOp, true);
    ASSERT_EQ(v[2].hdr.msg_type, llMsgIndBlockUpdate);
    std::string data = v[2].data;
    rpc_llMsgIndBlockUpdate u(data.data(), data.size());
    ASSERT_EQ(u.cnvmsg(nullptr), E_OK);
    EXPECT_EQ(u.indirectionLevel(), 1);
    EXPECT_EQ(u.indLevel(), 1);
    EXPECT_EQ(u.indIndex(), 0);
    EXPECT_EQ(static_cast<uint64_t>(u.nFullBlocks()), mapFile->inodeP->nFullBlocks.get());
    ASSERT_EQ(u.nUpdates(), kRepairRegions);
    for (int32_t i = 0; i < kRepairRegions; i++)
    {
      EXPECT_EQ(u.update(i).index, i);
      EXPECT_TRUE(u.update(i).addr == now[static_cast<size_t>(i)]) << i;
    }
    expectRange(v[3], llUnlockOp, false);
    expectFlags(v[4], false);
  }
  EXPECT_TRUE(sent(self).empty());
  EXPECT_EQ(mapFile->lockRangeNode, NodeAddr());
  EXPECT_EQ(d.sg->llLockMask, 0);
  EXPECT_EQ(d.sg->llLockSync.lockStatus(), LLLockSync::llNone);
  leaveCluster();
  expectMovedToDisk3();
}

// A node that fails while it is told the new addresses does not stop the
// repair; one that refuses them panics the file system here and ends the
// repair with 666, the records unlocked everywhere and the file still
// marked for repair.
TEST_F(AllocMapRepairAmongNodes, ANodeThatRefusesTheNewAddressesPanicsTheFileSystem)
{
  link.peer(B).failType = llMsgIndBlockUpdate;
  link.peer(B).failWith = 233;
  stopDisk2();
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(repair(&allFixed, &lost), E_OK);
  EXPECT_FALSE(d.sg->isPanicked());
  for (int b = 0; b < kRepairRegions; b++)
    EXPECT_FALSE(addrs(mapFile)[static_cast<size_t>(b)] == before[static_cast<size_t>(b)]) << b;

  // Back on disk 2 for a second move, refused by B this time.
  link.peer(B).failType = -1;
  link.peer(B).answer = [](const SentMsg &m, int *type, std::string *data) {
    *type = m.hdr.msg_type == llMsgIndBlockUpdate ? MSGT_HANDLER_ERROR : MSGT_REPLY;
    const Errno e = E_INVAL;
    data->assign(reinterpret_cast<const char *>(&e), m.hdr.msg_type == llMsgIndBlockUpdate ? sizeof e : 0);
  };
  d.sg->sgDesc.diskDataPP[1]->status = InUse;
  d.sg->sgDesc.diskDataPP[2]->status = Suspended;
  configurationChange(d.sg);
  IB_illReplicated.set(mapFile->inodeP->flagBits, 1);
  EXPECT_EQ(repair(&allFixed, &lost), E_PANIC);
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_EQ(mapFile->lockRangeNode, NodeAddr());
  EXPECT_EQ(d.sg->llLockSync.lockStatus(), LLLockSync::llNone);
  EXPECT_EQ(IB_illReplicated.get(mapFile->inodeP->flagBits), 1u);
  std::vector<SentMsg> v = sent(A);
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(v[v.size() - 3].hdr.msg_type, llMsgIndBlockUpdate);
  expectRange(v[v.size() - 2], llUnlockOp, false);
  expectFlags(v[v.size() - 1], true);
}

// A file of two levels: each batch of data blocks reaches the other nodes
// inside its own lock and unlock of the batch's records, as one update
// of its level-1 block; the moved level-1 blocks go as one update of the
// inode's slots, under no record lock.
TEST_F(AllocMapRepairAmongNodes, EachLevelsMovesReachEveryNode)
{
  LogFile *lf = nullptr;
  growToTwoLevels(&lf);
  ASSERT_FALSE(HasFatalFailure());
  stopDisk2();
  unsigned allFixed = 1, lost = 0;
  EXPECT_EQ(repair(&allFixed, &lost), E_OK);

  const std::vector<RepDiskAddr> now = addrs(mapFile, kBlocks);
  const int64_t fan = mapFile->dataBlocksPerIndirectBlock;
  std::vector<SentMsg> v = sent(B);
  std::set<int64_t> moved;
  int inodeUpdates = 0;
  for (size_t i = 0; i < v.size(); i++)
  {
    if (v[i].hdr.msg_type != llMsgIndBlockUpdate)
      continue;
    SCOPED_TRACE(i);
    std::string data = v[i].data;
    rpc_llMsgIndBlockUpdate u(data.data(), data.size());
    ASSERT_EQ(u.cnvmsg(nullptr), E_OK);
    EXPECT_EQ(u.indirectionLevel(), 2);
    if (u.indLevel() == 1)
    {
      ASSERT_TRUE(i > 0 && i + 1 < v.size());
      ASSERT_EQ(v[i - 1].hdr.msg_type, llMsgLockRangeOrSet);
      ASSERT_EQ(v[i + 1].hdr.msg_type, llMsgLockRangeOrSet);
      std::string l0 = v[i - 1].data, l1 = v[i + 1].data;
      rpc_llMsgLockRangeOrSet lock(l0.data(), l0.size()), unlock(l1.data(), l1.size());
      ASSERT_EQ(lock.cnvmsg(nullptr), E_OK);
      ASSERT_EQ(unlock.cnvmsg(nullptr), E_OK);
      EXPECT_EQ(lock.operation(), llLockOp);
      EXPECT_TRUE(lock.migrate());
      EXPECT_EQ(unlock.operation(), llUnlockOp);
      for (int32_t k = 0; k < u.nUpdates(); k++)
      {
        const int64_t block = u.indIndex() * fan + u.update(k).index;
        ASSERT_LT(block, kBlocks);
        EXPECT_GE(block * mapFile->recordsPerBlock, static_cast<int64_t>(lock.record(0)));
        EXPECT_LT(block * mapFile->recordsPerBlock, static_cast<int64_t>(lock.record(1)));
        EXPECT_TRUE(u.update(k).addr == now[static_cast<size_t>(block)]) << block;
        moved.insert(block);
      }
      continue;
    }
    inodeUpdates++;
    EXPECT_EQ(u.indLevel(), 2);
    EXPECT_EQ(u.indIndex(), 0);
    for (int32_t k = 0; k < u.nUpdates(); k++)
    {
      indBlockDesc *ibdP = nullptr;
      ASSERT_EQ(mapFile->accessIndirectBlock(u.update(k).index * fan, 1, &ibdP, nullptr), E_OK);
      EXPECT_TRUE(u.update(k).addr == ibdP->assignedIndDA) << k;
      ibdP->unlockInd();
    }
    // No record lock for the inode's slots: the last lock message was an
    // unlock.
    for (size_t j = i; j-- > 0;)
      if (v[j].hdr.msg_type == llMsgLockRangeOrSet)
      {
        std::string l = v[j].data;
        rpc_llMsgLockRangeOrSet last(l.data(), l.size());
        ASSERT_EQ(last.cnvmsg(nullptr), E_OK);
        EXPECT_EQ(last.operation(), llUnlockOp);
        break;
      }
  }
  EXPECT_EQ(moved.size(), static_cast<size_t>(kBlocks));
  EXPECT_EQ(inodeUpdates, 1);
  leaveCluster();
  closeAll();
  closeLog(d.sg, lf);
}

}  // namespace
