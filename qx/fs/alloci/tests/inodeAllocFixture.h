// A stripe group of two file-backed disks with an inode file and an
// inode allocation map file (inode 2), a log on both disks and the map
// built over them, for the tests and the benchmark of the inode
// allocation map.
#ifndef QX_FS_ALLOCI_TESTS_INODEALLOCFIXTURE_H
#define QX_FS_ALLOCI_TESTS_INODEALLOCFIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include <sys/wait.h>

#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/alloci/InodeAllocHashTab.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"

namespace ialloctest {

inline const int kInode = 512;
inline const int64_t kInode0Sector = 32;
inline const int64_t kFilesStart = 256;
inline const long long kDiskBytes = 16LL << 20;

inline const SGInodeMapLayout kScatter{0, 4, 32, 0, 128, 0};
inline const SGInodeMapLayout kCluster{1, 2, 32, 4, 64, 8};

class InodeAllocSegTest : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[2];
  BaseAllocMap *blockMap = nullptr;
  LLOpenFile *inodeFile = nullptr;
  LLOpenFile *mapFile = nullptr;
  LogFile *lf = nullptr;
  SGInodeMap *map = nullptr;
  int logBlocks = 8;

  void SetUp() override
  {
    registerTestTypes();
    ASSERT_EQ(startMetadataFilesForTests(), E_OK);
    static bool once = false;
    if (!once)
    {
      once = true;
      SGInodeMap::classInit();
      ASSERT_EQ(InodeAllocHashTab::registerObjType(), E_OK);
      ASSERT_NE(InodeAllocHashTab::create(), nullptr);
    }
    indBlockDesc::cacheLimit = 512;
    AssertOnStructureError = 0;
    maxInodeDeallocHistory = 0;
    for (auto &p : paths)
      p = makeTempDisk(kDiskBytes);
    startDisks();
  }
  // The stripe group over the disks at `paths`.
  void startDisks()
  {
    d.setUp(kInode, 4096, 6, paths);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.indirectBlockSize = 512;
    g.sectorsPerIndBlock = 1;
    g.subblocksPerIndBlock = 1;
    g.filesetMetadataFileInode = -1;
    g.curFmtVersion = 1000;
    g.addReservedInodeNum = -1;
    g.nAddReservedInodes = 0;
    placeInodeFileOnTwoDisks(g, kInode0Sector);
    blockMap = new BitmapBlockAllocator(d.sg, kFilesStart, kDiskBytes / 512 - kFilesStart, 1);
  }
  // Runs childTest in a child process over this fixture's disks, with
  // envName naming the disks and the trigger point that must stop it
  // (exit 114); the disks are started again afterwards.
  void runKilledChild(const char *envName, const char *point, const char *childTest)
  {
    if (d.sg == nullptr)
    {
      for (auto &p : paths)
        p = makeTempDisk(kDiskBytes);
      startDisks();
    }
    std::string kept[2] = {paths[0], paths[1]};
    delete blockMap;
    blockMap = nullptr;
    d.tearDown(false);
    d.sg = nullptr;
    std::string env = std::string(envName) + "=" + kept[0] + " " + kept[1] + " " + point;
    int status = runChildTest(env, childTest);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 114) << "stopped at the point";
    paths[0] = kept[0];
    paths[1] = kept[1];
    startDisks();
  }
  void TearDown() override
  {
    if (d.sg == nullptr)
      return;
    // As at unmount: every change written before the map goes.
    if (map != nullptr && !d.sg->isPanicked())
    {
      EXPECT_EQ(map->relinquishAll(), E_OK);
    }
    delete map;
    map = nullptr;
    if (lf != nullptr)
      closeLog(d.sg, lf);
    delete mapFile;
    delete inodeFile;
    delete blockMap;
    mapFile = inodeFile = nullptr;
    blockMap = nullptr;
    maxInodeDeallocHistory = 0;
    d.tearDown(true);
    d.sg = nullptr;
  }
  // The files of a map that exists on the disks, opened again.
  void openFiles()
  {
    Errno err = E_OK;
    inodeFile = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(inodeFile->open(0, 0, kInode, nullptr), E_OK);
    openMapFile();
  }

  // The inode file and the map file (inode 2) with `replicas` replicas.
  void makeFiles(int replicas)
  {
    Errno err = E_OK;
    LLOpenFile *maker = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(maker->create(0, 0, blockMap, 8, 2, 2, 1, -1), E_OK);
    ASSERT_EQ(maker->append(nullptr, nullptr), E_OK);
    ASSERT_EQ(maker->sync(), E_OK);
    delete maker;
    inodeFile = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(inodeFile->open(0, 0, kInode, nullptr), E_OK);
    maker = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    maker->inode0FileP = inodeFile;
    ASSERT_EQ(maker->create(2, 0, blockMap, 8, replicas, 2, 1, -1), E_OK);
    ASSERT_EQ(maker->append(nullptr, nullptr), E_OK);
    ASSERT_EQ(maker->sync(), E_OK);
    delete maker;
  }

  // A map over the file in `layout` with nSegs segments per region, its
  // records formatted with inodes firstFree to nInodes - 1 free; then the
  // map opened again with a log.
  void setGeometry(const SGInodeMapLayout &layout, int nSegs, int32_t nInodes)
  {
    StripeGroupDesc &g = d.sg->sgDesc;
    g.imapLayout = layout;
    g.nSegmentsPerIRegion = nSegs;
    g.nInodes = nInodes;
    g.activeInodesPerISegment = layout.nBitsPerSegment;
  }
  void setUpMap(const SGInodeMapLayout &layout, int nSegs, int32_t nInodes, int32_t firstFree, int replicas = 2)
  {
    setGeometry(layout, nSegs, nInodes);
    makeFiles(replicas);
    ASSERT_FALSE(HasFatalFailure());
    openMapFile();
    map = new SGInodeMap;
    ASSERT_EQ(map->build(d.sg, nullptr, mapFile), E_OK);
    ASSERT_EQ(map->formatIAlloc(firstFree), E_OK);
    d.formatLog(logBlocks, {1, 2});
    lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
    reopen();
  }
  void openMapFile()
  {
    Errno err = E_OK;
    delete mapFile;
    mapFile = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    mapFile->inode0FileP = inodeFile;
    ASSERT_EQ(mapFile->open(2, 0, IAllocCalcBytesPerSegment(d.sg->sgDesc.imapLayout.nBitsPerSegment), nullptr),
              E_OK);
  }
  // A new map object (as at the next mount) over the same file and log.
  void reopen()
  {
    if (map != nullptr)
    {
      ASSERT_EQ(map->relinquishAll(), E_OK);
    }
    delete map;
    map = new SGInodeMap;
    ASSERT_EQ(map->build(d.sg, lf, mapFile), E_OK);
  }

  // The record of a segment as the disk holds it (replica 0 or 1).
  std::string onDisk(int32_t r, int32_t s, int replica = 0)
  {
    InodeAllocSegment *seg = map->segment(r, s);
    FatBit st = 0;
    EXPECT_EQ(seg->queryInode(0, &st), E_OK);
    return d.readSectors(replica, static_cast<int64_t>(seg->recda.recDA.da[replica].getSector()), 1)
        .substr(0, static_cast<size_t>(map->bytesPerSegment));
  }
  void writeOnDisk(int32_t r, int32_t s, const std::string &rec)
  {
    InodeAllocSegment *seg = map->segment(r, s);
    for (int i = 0; i < 2; i++)
    {
      int64_t sector = static_cast<int64_t>(seg->recda.recDA.da[i].getSector());
      std::string sec = d.readSectors(i, sector, 1);
      sec.replace(0, rec.size(), rec);
      d.writeSectors(i, sector, sec);
    }
  }
  FatBit state(int32_t inode)
  {
    FatBit st = -1;
    EXPECT_EQ(map->queryInode(inode, &st), E_OK) << inode;
    return st;
  }
  int64_t lastLsn() { return lf->getLastLsn(); }
  // The node stops: the log is forced (unless not asked), the segments
  // never written.
  void crash(bool forced = true)
  {
    if (forced)
    {
      ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
    }
    for (int i = 0; i < map->nRegions * map->nSegmentsPerIRegion; i++)
      map->segs[i]->allocUpdate.cleanup(1);
    delete map;
    map = nullptr;
    closeLog(d.sg, lf);
    lf = nullptr;
  }
};

}  // namespace ialloctest

#endif
