// Growing the inode file on two file-backed disks: when an expansion does
// nothing, how far it grows the inode file and the map, the descriptor's
// figures after it, segments added one per descriptor write, the inodes
// it adds allocatable, the additional reserved inodes made past the end
// of the inode file, and the requests it refuses.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qx/fs/format/Inode.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/alloci/tests/inodeAllocFixture.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "tests/support/Eventually.h"

namespace {

using namespace ialloctest;

// What the descriptor looked like at each write, and the map the
// rebuild of every node's maps reaches (this node is the only one).
struct DescSeen
{
  int32_t nInodes, maxInodes, surplusInodes, nSegmentsPerIRegion, activeInodes, qxchfsVersion;
  int32_t nAddReserved, addReservedNum;
};
std::vector<DescSeen> descWrites;
SGInodeMap *rebuiltMap = nullptr;
Errno descWriteResult = E_OK;

Errno recordDescWrite(StripeGroup *sgP, int)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  descWrites.push_back({g.nInodes, g.maxInodes, g.surplusInodes, g.nSegmentsPerIRegion, g.activeInodesPerISegment,
                        g.qxchfsVersion, g.nAddReservedInodes, g.addReservedInodeNum});
  return descWriteResult;
}

Errno rebuildMaps(StripeGroup *, int flag, const SGPoolIdList *)
{
  EXPECT_EQ(flag, 2);
  return rebuiltMap != nullptr ? rebuiltMap->reinitMap() : E_INVAL;
}

class InodeFileExpandTest : public InodeAllocSegTest
{
 protected:
  SGServices saved{};

  void SetUp() override
  {
    InodeAllocSegTest::SetUp();
    saved = sgServices;
    sgServices.writeSGDescAndBcast = recordDescWrite;
    sgServices.reinitAllocMaps = rebuildMaps;
    descWrites.clear();
    descWriteResult = E_OK;
  }
  void TearDown() override
  {
    sgServices = saved;
    rebuiltMap = nullptr;
    InodeAllocSegTest::TearDown();
  }
  // A map in the scattered layout (4 regions of 32 elements: 128 inodes
  // a segment row) with nSegs segments per region over an inode file of
  // nInodes, inodes firstFree on free; the files can grow.
  void setUpSmall(int nSegs, int32_t nInodes, int32_t firstFree, int32_t maxInodes)
  {
    setUpMap(kScatter, nSegs, nInodes, firstFree);
    ASSERT_FALSE(HasFatalFailure());
    StripeGroupDesc &g = d.sg->sgDesc;
    g.maxInodes = maxInodes;
    g.inodesPerBlock = inodeFile->recordsPerBlock;
    g.calcActiveInodesPerISegment();
    ASSERT_EQ(inodeFile->useAllocator(blockMap), E_OK);
    ASSERT_EQ(mapFile->useAllocator(blockMap), E_OK);
    // The inode file holds its inodes.
    while (inodeFile->nBlocks() * g.inodesPerBlock < nInodes)
      ASSERT_EQ(inodeFile->append(nullptr, nullptr), E_OK);
    ASSERT_EQ(inodeFile->sync(), E_OK);
    reopen();
    rebuiltMap = map;
  }
  int64_t freeInodes()
  {
    int64_t n = -1;
    EXPECT_EQ(map->getTotalNumberOfFreeInodes(&n), E_OK);
    return n;
  }
  int32_t allocOne()
  {
    int32_t inode = -1;
    int64_t lsn = 0;
    EXPECT_EQ(map->allocInode(&inode, &lsn), E_OK);
    if (inode >= 0)
    {
      EXPECT_EQ(map->finishAllocation(inode, lsn), E_OK);
    }
    return inode;
  }
};

TEST_F(InodeFileExpandTest, GrowsOnlyBelowAQuarterFreeAndThenByWholeInodeBlocks)
{
  setUpSmall(4, 256, 16, 2000);
  ASSERT_FALSE(HasFatalFailure());
  StripeGroupDesc &g = d.sg->sgDesc;
  // Blocks of 128 inodes on 2 metadata disks: the file grows by 256 at a
  // time.
  ASSERT_EQ(g.inodesPerBlock, 128);
  ASSERT_EQ(inodeFile->nBlocks(), 2);
  const int64_t mapBlocks = mapFile->nBlocks();

  // 240 of 256 free, then exactly a quarter: nothing to do.
  EXPECT_EQ(map->Expand(0, 0, -1, 0), E_OK);
  while (freeInodes() > 64)
    ASSERT_GE(allocOne(), 0);
  EXPECT_EQ(map->Expand(0, 0, -1, 0), E_OK);
  EXPECT_EQ(g.nInodes, 256);
  EXPECT_TRUE(descWrites.empty());
  EXPECT_EQ(inodeFile->nBlocks(), 2);

  // One more taken: a quarter of 256 is 64, at least 32 a region (128),
  // rounded up to whole blocks on every metadata disk: 256 more, which the
  // 4 segments a region still describe; one descriptor write.
  ASSERT_GE(allocOne(), 0);
  ASSERT_EQ(map->Expand(0, 0, -1, 0), E_OK);
  EXPECT_EQ(g.nInodes, 512);
  EXPECT_EQ(g.nSegmentsPerIRegion, 4);
  EXPECT_EQ(g.surplusInodes, 0);
  ASSERT_EQ(descWrites.size(), 1u);
  EXPECT_EQ(descWrites[0].nInodes, 512);
  EXPECT_EQ(inodeFile->nBlocks(), 4);
  EXPECT_EQ(freeInodes(), 63 + 256);
  for (int32_t i = 256; i < 512; i++)
    EXPECT_EQ(state(i), InodeFreeBit) << i;
  // The new inodes are blank: every address slot unused, no checksum.
  std::string inodeImage;
  {
    Buffer *bufP = newBuffer(inodeFile->dataBytesPerFileBlock, btData, 0, nullptr, 0, 0);
    ASSERT_NE(bufP, nullptr);
    ASSERT_EQ(inodeFile->readBlock(3, bufP, 0, nullptr, nullptr), E_OK);
    const char *p = reinterpret_cast<const char *>(dataOf(bufP)) + 5 * kInode;
    inodeImage.assign(p, kInode);
    delete bufP;
  }
  const int header = Inode::getHeaderLen(&g);
  EXPECT_EQ(inodeImage.substr(0, 12), std::string(12, '\0'));
  EXPECT_EQ(inodeImage.substr(12, 4), std::string("\0\0\0\x42", 4));
  EXPECT_EQ(inodeImage.substr(static_cast<size_t>(header), static_cast<size_t>(g.getDiskAddrsPerInode() * g.diskAddrSize)),
            std::string(static_cast<size_t>(g.getDiskAddrsPerInode() * g.diskAddrSize), '\xFF'));

  // All of them handed out.
  std::set<int32_t> got;
  for (int i = 0; i < 319; i++)
    got.insert(allocOne());
  EXPECT_EQ(got.size(), 319u);
  EXPECT_EQ(*got.rbegin(), 511);
  EXPECT_EQ(freeInodes(), 0);

  // Forced with a target that needs two more segments a region: each
  // added with its own descriptor write, the maps rebuilt after each.
  descWrites.clear();
  ASSERT_EQ(map->Expand(1, 1, 700, 0), E_OK);
  ASSERT_EQ(descWrites.size(), 2u);
  EXPECT_EQ(descWrites[0].nInodes, 640);
  EXPECT_EQ(descWrites[0].nSegmentsPerIRegion, 5);
  EXPECT_EQ(descWrites[1].nInodes, 768);
  EXPECT_EQ(descWrites[1].nSegmentsPerIRegion, 6);
  EXPECT_EQ(descWrites[1].surplusInodes, 0);
  EXPECT_EQ(g.nInodes, 768);
  EXPECT_EQ(map->nSegmentsPerIRegion, 6);
  EXPECT_EQ(freeInodes(), 256);
  EXPECT_EQ(state(700), InodeFreeBit);
  EXPECT_EQ(inodeFile->nBlocks(), 6);
  // 24 records of one sector still share the map file's first block.
  EXPECT_EQ(mapFile->nBlocks(), mapBlocks);
  // The records of the new segments are on disk: a new map object (as at
  // the next mount) reads them.
  reopen();
  rebuiltMap = map;
  EXPECT_EQ(freeInodes(), 256);
  EXPECT_EQ(state(767), InodeFreeBit);
}

// A request while another expansion runs: at once without wait; with
// wait only once the running one has ended.  Neither grows anything.
struct ExpandCall
{
  SGInodeMap *map;
  std::atomic<int> result{-1};
};

TEST_F(InodeFileExpandTest, ARequestWhileAnExpansionRunsWaitsForItOnlyWhenAskedTo)
{
  setUpSmall(4, 256, 16, 2000);
  ASSERT_FALSE(HasFatalFailure());
  StripeGroupDesc &g = d.sg->sgDesc;
  map->expandMutex.acquire();
  map->inodeFileExpansionRunning = 1;
  map->expandMutex.release();
  EXPECT_EQ(map->Expand(0, 1, 300, 0), E_OK);
  EXPECT_EQ(g.nInodes, 256);

  ExpandCall call{map};
  Thread *thP = newThread(
    113,  // "Test thread"
    [](void *p) {
      auto *c = static_cast<ExpandCall *>(p);
      c->result = c->map->Expand(1, 1, 300, 0);
    },
    &call);
  ASSERT_NE(thP, nullptr);
  ASSERT_TRUE(eventually([this] {
    map->expandMutex.acquire();
    bool waiting = map->expandCond.waitCount == 1;
    map->expandMutex.release();
    return waiting;
  }));
  EXPECT_EQ(call.result.load(), -1);
  // The running expansion ends.
  map->expandMutex.acquire();
  map->inodeFileExpansionRunning = 0;
  map->expandCond.broadcast(E_OK);
  map->expandMutex.release();
  ASSERT_TRUE(eventually([&call] { return call.result.load() != -1; }));
  EXPECT_EQ(call.result.load(), E_OK);
  EXPECT_EQ(g.nInodes, 256);
  EXPECT_TRUE(descWrites.empty());
  EXPECT_EQ(map->inodeFileExpansionRunning, 0);
}

TEST_F(InodeFileExpandTest, RefusesWhatCannotGrow)
{
  setUpSmall(1, 64, 16, 64);
  ASSERT_FALSE(HasFatalFailure());
  StripeGroupDesc &g = d.sg->sgDesc;
  struct
  {
    const char *what;
    int32_t maxInodes;
    int32_t fmt;
    int force;
    int32_t target;
    Errno want;
  } cases[] = {
      {"at the limit", 64, 1000, 0, -1, 1},
      {"at the limit, forced", 64, 1000, 1, 70, 1},
      {"an old format", 1000, 6, 1, -1, 1},
      {"a forced target at the limit", 1000, 1000, 1, 1000, 1},
      {"a forced target past it", 1000, 1000, 1, 5000, 1},
  };
  for (auto &c : cases)
  {
    g.maxInodes = c.maxInodes;
    g.curFmtVersion = c.fmt;
    EXPECT_EQ(map->Expand(0, c.force, c.target, 0), c.want) << c.what;
    EXPECT_EQ(g.nInodes, 64) << c.what;
    EXPECT_EQ(map->inodeFileExpansionRunning, 0) << c.what;
  }
  g.curFmtVersion = 1000;
  EXPECT_TRUE(descWrites.empty());
  EXPECT_EQ(inodeFile->nBlocks(), 1);
  EXPECT_EQ(map->expandInodeFile(-1), E_INVAL);

  // Another expansion runs: without wait the caller returns at once.
  map->inodeFileExpansionRunning = 1;
  EXPECT_EQ(map->Expand(0, 1, 100, 0), E_OK);
  EXPECT_EQ(g.nInodes, 64);
  map->inodeFileExpansionRunning = 0;

  // A limit that would pass 0x7FFFFFFD is not raised.
  g.nInodes = 0x7FFFFFF0;
  EXPECT_EQ(map->createReservedInodes(4000), E_NOSPC);
  g.nInodes = 64;
  EXPECT_EQ(map->nAddReservedInodes, 0);
  EXPECT_EQ(g.maxInodes, 1000);
  EXPECT_EQ(map->createReservedInodes(0), E_INVAL);

  // A descriptor that cannot be written: no reserved range is kept.
  descWriteResult = E_NODEV;
  g.maxInodes = 64;
  EXPECT_EQ(map->createReservedInodes(100), E_NODEV);
  EXPECT_EQ(map->nAddReservedInodes, 0);
  EXPECT_EQ(map->addReservedInodeNum, -1);
  EXPECT_EQ(g.nAddReservedInodes, 0);
}

TEST_F(InodeFileExpandTest, AdditionalReservedInodesArePastTheEndOfTheInodeFile)
{
  setUpSmall(1, 64, 16, 100);
  ASSERT_FALSE(HasFatalFailure());
  StripeGroupDesc &g = d.sg->sgDesc;
  const int32_t v = g.qxchfsVersion;
  int32_t inode = -1;
  int64_t lsn = 0;
  ASSERT_EQ(map->allocReservedInode(&inode, &lsn), E_OK);
  // The limit rose to 64 + 4000, the inode file grew over them and the
  // range went into the descriptor.
  EXPECT_EQ(g.maxInodes, 4064);
  EXPECT_EQ(g.nInodes, 4064);
  EXPECT_EQ(g.addReservedInodeNum, 64);
  EXPECT_EQ(g.nAddReservedInodes, 4000);
  EXPECT_EQ(g.qxchfsVersion, v + 2);
  ASSERT_FALSE(descWrites.empty());
  EXPECT_EQ(descWrites.front().maxInodes, 4064);
  EXPECT_EQ(descWrites.back().addReservedNum, 64);
  EXPECT_EQ(map->nSegmentsPerIRegion, (4064 + 127) / 128);
  EXPECT_EQ(inode, 64);
  EXPECT_EQ(state(64), BeingCreatedBit);
  // The rest of the range stays in use: no plain allocation finds it.
  EXPECT_EQ(state(65), InodeUsedBit);
  EXPECT_EQ(state(4063), InodeUsedBit);
  EXPECT_EQ(freeInodes(), 48);
  EXPECT_EQ(inodeFile->nBlocks(), 32);
  EXPECT_EQ(map->inodeFileExpansionRunning, 0);
}

}  // namespace

namespace {

// ---- A node killed in the middle of an expansion

const char *kExpandKillEnv = "KOVA_IEXPAND_KILL_CHILD";

// The child makes a map of 256 inodes (0 to 15 in use, 4 segments of 128
// per region row), arms the point and grows the inode file to hold inode
// 600, which needs a segment more per region: exit 114 at the point, 3
// when the expansion ended without reaching it.
TEST_F(InodeFileExpandTest, KilledInAnExpansionChild)
{
  const char *childArgs = getenv(kExpandKillEnv);
  if (childArgs == nullptr)
    GTEST_SKIP() << "run by EachExpansionPointStopsTheNodeAtItsStep";
  std::string point;
  std::istringstream(childArgs) >> paths[0] >> paths[1] >> point;
  d.tearDown(true);
  startDisks();
  setUpSmall(4, 256, 16, 2000);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(map->flushIAlloc(), E_OK);
  TriggerPoint::arm(point.c_str(), 0);
  (void)map->Expand(0, 1, 600, 0);
  _exit(3);
}

TEST_F(InodeFileExpandTest, EachExpansionPointStopsTheNodeAtItsStep)
{
  if (getenv(kExpandKillEnv) != nullptr)
    GTEST_SKIP();
  for (const char *point : {"beforeInodeFileUpdateBc", "beforeInodeMapUpdateBc", "beforeSGDescUpdateBroadcast"})
  {
    SCOPED_TRACE(point);
    runKilledChild(kExpandKillEnv, point, "InodeFileExpandTest.KilledInAnExpansionChild");
    ASSERT_FALSE(HasFatalFailure());
    // The descriptor was never written: the map of 256 inodes reads as it
    // was, whatever blocks the files gained.
    setGeometry(kScatter, 4, 256);
    openFiles();
    ASSERT_FALSE(HasFatalFailure());
    map = new SGInodeMap;
    ASSERT_EQ(map->build(d.sg, nullptr, mapFile), E_OK);
    int64_t n = 0;
    ASSERT_EQ(map->getTotalNumberOfFreeInodes(&n), E_OK);
    EXPECT_EQ(n, 256 - 16);
    for (int32_t i = 0; i < 256; i++)
      EXPECT_EQ(state(i), i < 16 ? InodeUsedBit : InodeFreeBit) << i;
    TearDown();
  }
}

}  // namespace
