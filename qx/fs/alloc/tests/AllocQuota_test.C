// Quota-charged allocation of inodes and blocks, seen through a quota
// client that records every call in order and answers as scripted, and the
// stripe group's pools of file allocators.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/alloc/StripeMethods.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/alloc/tests/scriptedBlockAllocator.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "tests/support/Eventually.h"

namespace {

const Errno E_QUOTA_EXCEEDED = 88;
const char *const TypeName[3] = {"user", "group", "fileset"};

// Records the calls as "get user 0 1", "fix group 0 1 commit 0", "free
// fileset 8 0", "shadow 0 1 at 2/1/3", "shadow blocks -8"; answers each
// "get TYPE" or "free TYPE" from the script (0 when absent).
class RecordingQuota : public QuotaClient
{
 public:
  std::vector<std::string> calls;
  std::map<std::string, Errno> answers;

  Errno answer(const std::string &key)
  {
    auto it = answers.find(key);
    return it == answers.end() ? E_OK : it->second;
  }
  static std::string amounts(int64_t nBlocks, int32_t nInodes)
  {
    return std::to_string(nBlocks) + " " + std::to_string(nInodes);
  }
  Errno GetLocalQuota(uint32_t, int type, int64_t nBlocks, int32_t nInodes, int32_t, int32_t) override
  {
    std::string key = std::string("get ") + TypeName[type];
    calls.push_back(key + " " + amounts(nBlocks, nInodes));
    return answer(key);
  }
  Errno FixLocalQuota(uint32_t, int type, int64_t nBlocks, int32_t nInodes, uint32_t commit) override
  {
    calls.push_back(std::string("fix ") + TypeName[type] + " " + amounts(nBlocks, nInodes) + " commit " +
                    std::to_string(commit));
    return E_OK;
  }
  Errno FreeLocalQuota(uint32_t, int type, int64_t nBlocks, int32_t nInodes, int32_t, int32_t) override
  {
    std::string key = std::string("free ") + TypeName[type];
    calls.push_back(key + " " + amounts(nBlocks, nInodes));
    return answer(key);
  }
  void FixShadowTable(uint32_t, uint32_t, uint32_t, int64_t nBlocks, int32_t nInodes, int32_t r, int32_t s,
                      int32_t b) override
  {
    EXPECT_TRUE(onlineCheckMutex.isLockedByCaller());
    calls.push_back("shadow " + amounts(nBlocks, nInodes) + " at " + std::to_string(r) + "/" + std::to_string(s) +
                    "/" + std::to_string(b));
  }
  void FixShadowTableBlockCount(OpenFile *, int64_t nBlocks) override
  {
    EXPECT_TRUE(onlineCheckMutex.isLockedByCaller());
    calls.push_back("shadow blocks " + std::to_string(nBlocks));
  }
};

// Kept in static storage: shared records point at it through 4-byte words.
RecordingQuota &recorder()
{
  static RecordingQuota q;
  return q;
}

alignas(OpenFile) char fileSpace[sizeof(OpenFile)];

// A stripe group of two metadata disks in failure groups 1 and 2, pool
// slots 0 and 1 valid (pool table of 8 above format 900), an inode map of
// 4 regions x 32 inodes x 2 segments, a bitmap block allocator over 64
// sectors of each disk, and an open file of inode 77.
class QuotaFixture
{
 public:
  std::unique_ptr<StripeGroup> sg;
  std::vector<SGDiskData> disks;
  SGPoolData pools[8] = {};
  std::unique_ptr<ScriptedBlockAllocator> map;
  OpenFile *ofP = nullptr;
  FileSystem fs;
  SGInodeMap imap;

  explicit QuotaFixture(int fmtVersion = 1000)
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    EXPECT_EQ(err, E_OK);
    StripeGroupDesc &d = sg->sgDesc;
    d.curFmtVersion = fmtVersion;
    d.imapLayout = SGInodeMapLayout{0, 4, 32, 8, 128, 32};
    d.nSegmentsPerIRegion = 2;
    d.sumFileInode = 9;
    for (int p = 0; p < 8; p++)
    {
      pools[p].poolId = p < 2 ? p : -1;
      pools[p].poolStatus = p < 2 ? PoolValid : PoolNotInUse;
      pools[p].allocSumInode = p < 2 ? 20 + p : 0;
    }
    d.poolDataP = pools;
    d.maxSGPoolItems = 8;
    disks.resize(2);
    for (int i = 0; i < 2; i++)
    {
      SGDiskData &dd = disks[static_cast<size_t>(i)];
      dd.status = InUse;
      dd.availability = DiskAvailable;
      dd.holdsData = 1;
      dd.holdsMetadata = 1;
      dd.failureGroupId = i + 1;
      dd.storagePoolId = 1;
      d.diskDataPP[i] = &dd;
    }
    d.nDiskDataItems = 2;
    EXPECT_EQ(d.calcStripeGroupParms2(0), E_OK);
    map.reset(new ScriptedBlockAllocator(sg.get(), 1000, 64, 1));
    fileBlockAllocatorP = map.get();
    imap.sgP = sg.get();
    fs.inodeMapP = &imap;

    ofP = new (fileSpace) OpenFile(47);  // "InodeCacheObj"
    ofP->key = ObjKey{{0x11111111u, 0x22222222u, 77, 0}};
    ofP->sgP = sg.get();
    CachedInodeHeader &ino = ofP->metadata.inode;
    IB_status.set(ino.statusLevel, INODE_USERFILE);
    ino.currentDataReplicas = 1;
    ino.uid = 500;
    ino.gid = 600;
    ino.filesetId = 3;

    RecordingQuota &q = recorder();
    q.calls.clear();
    q.answers.clear();
    q.onlineQuotacheckRunning = 0;
    sg->quClientP = &q;
    inodeMapDeallocHookP = nullptr;
  }
  ~QuotaFixture()
  {
    inodeMapDeallocHookP = nullptr;
    sg->freeFileAllocPools();
    ofP->~OpenFile();
    fileBlockAllocatorP = nullptr;
    StripeGroupDesc &d = sg->sgDesc;
    for (int i = 0; i < d.nDiskDataItems; i++)
      d.diskDataPP[i] = nullptr;
    d.nDiskDataItems = 0;
    // The pools' disk bitmaps were derived into the fixture's table.
    for (SGPoolData &p : pools)
    {
      delete p.dataDisksBitmapP;
      delete p.metadataDisksBitmapP;
      p.dataDisksBitmapP = p.metadataDisksBitmapP = nullptr;
    }
    d.poolDataP = nullptr;
    d.maxSGPoolItems = 0;
  }

  std::vector<std::string> &calls() { return recorder().calls; }
};

using Calls = std::vector<std::string>;

// ---- Inodes

TEST(AllocQuota, WithoutAQuotaClientNothingIsCharged)
{
  QuotaFixture t;
  t.sg->quClientP = nullptr;
  // Even an inode beyond the map: without quotas nothing is looked at.
  EXPECT_EQ(t.sg->allocInodeQuota(77, 0, 500, 600, 3), E_OK);
  EXPECT_EQ(t.sg->allocInodeQuota(100000, 0, 500, 600, 3), E_OK);

  Errno err = E_OK;
  FileAllocator *a = t.sg->getFileAllocator(0, 1, 0, &err);
  ASSERT_NE(a, nullptr);
  int64_t before = t.map->freeSubblocks();
  fsDiskAddr da;
  ASSERT_EQ(t.sg->allocBlock(t.ofP, a, 2, &da, 4), E_OK);
  EXPECT_TRUE(da.isOK());
  EXPECT_EQ(t.map->freeSubblocks(), before - 4);
  EXPECT_EQ(t.sg->deallocBlock(da, t.ofP, 0, 0), E_OK);
  EXPECT_EQ(t.map->freeSubblocks(), before);
  t.sg->freeFileAllocator(a);

  inodeMapDeallocHookP = [](int32_t, int, int *) { return E_OK; };
  EXPECT_EQ(t.sg->deallocInode(77, 0, 0, &t.fs, 500, 600, 3), E_OK);
  EXPECT_TRUE(t.calls().empty());
}

TEST(AllocQuota, AnInodeIsChargedUserGroupFilesetAndCancelledUserFirst)
{
  struct
  {
    const char *name;
    std::map<std::string, Errno> answers;
    int32_t inodeNum;
    Errno result;
    Calls calls;
  } cases[] = {
      {"charged", {}, 77, E_OK,
       {"get user 0 1", "get group 0 1", "get fileset 0 1", "fix user 0 1 commit 1", "fix group 0 1 commit 1",
        "fix fileset 0 1 commit 1"}},
      {"not counted", {{"get user", E_QUOTA_NOT_COUNTED}}, 77, E_OK, {"get user 0 1"}},
      {"user over quota", {{"get user", E_QUOTA_EXCEEDED}}, 77, E_QUOTA_EXCEEDED, {"get user 0 1"}},
      {"group over quota", {{"get group", E_QUOTA_EXCEEDED}}, 77, E_QUOTA_EXCEEDED,
       {"get user 0 1", "get group 0 1", "fix user 0 1 commit 0"}},
      {"fileset over quota", {{"get fileset", E_QUOTA_EXCEEDED}}, 77, E_QUOTA_EXCEEDED,
       {"get user 0 1", "get group 0 1", "get fileset 0 1", "fix user 0 1 commit 0", "fix group 0 1 commit 0"}},
      // 4 regions x 32 bits x 2 segments hold inodes 0 to 255: 256 lies in
      // segment 2, which the map does not have; nothing stays charged.
      {"beyond the map", {}, 256, E_INVAL,
       {"get user 0 1", "get group 0 1", "get fileset 0 1", "fix user 0 1 commit 0", "fix group 0 1 commit 0",
        "fix fileset 0 1 commit 0"}},
  };
  for (auto &c : cases)
  {
    QuotaFixture t;
    recorder().answers = c.answers;
    EXPECT_EQ(t.sg->allocInodeQuota(c.inodeNum, 0, 500, 600, 3), c.result) << c.name;
    EXPECT_EQ(t.calls(), c.calls) << c.name;
  }
}

TEST(AllocQuota, AnOnlineCheckSeesTheInodeChangeAfterTheCommits)
{
  QuotaFixture t;
  recorder().onlineQuotacheckRunning = 1;
  // Inode 133 of the scattered map: row 128 + 5, region 5 % 4 = 1, bit 1.
  ASSERT_EQ(t.sg->allocInodeQuota(133, 0, 500, 600, 3), E_OK);
  ASSERT_EQ(t.calls().size(), 7u);
  EXPECT_EQ(t.calls()[5], "fix fileset 0 1 commit 1");
  EXPECT_EQ(t.calls()[6], "shadow 0 1 at 1/1/1");

  Errno (*freeHook)(int32_t, int, int *) = [](int32_t, int, int *wasFreeP) {
    *wasFreeP = 0;
    return E_OK;
  };
  inodeMapDeallocHookP = freeHook;
  t.calls().clear();
  ASSERT_EQ(t.sg->deallocInode(133, 0, 0, &t.fs, 500, 600, 3), E_OK);
  EXPECT_EQ(t.calls(), (Calls{"free user 0 1", "free group 0 1", "free fileset 0 1", "shadow 0 -1 at 1/1/1"}));
  // A freed inode beyond the map is refunded, then reported.
  t.calls().clear();
  EXPECT_EQ(t.sg->deallocInode(256, 0, 0, &t.fs, 500, 600, 3), E_INVAL);
  EXPECT_EQ(t.calls(), (Calls{"free user 0 1", "free group 0 1", "free fileset 0 1"}));
}

int lastAcceptFree = -1;

TEST(AllocQuota, AFreedInodeIsRefundedUnlessFreeAlreadyOrKept)
{
  struct
  {
    const char *name;
    int flags;
    Errno mapResult;
    int wasFree;
    std::map<std::string, Errno> answers;
    Errno result;
    Calls calls;
  } cases[] = {
      {"refunded", 0, E_OK, 0, {}, E_OK, {"free user 0 1", "free group 0 1", "free fileset 0 1"}},
      {"already free and accepted", 4, E_OK, 1, {}, E_OK, {}},
      {"quota kept", 8, E_OK, 0, {}, E_OK, {}},
      {"map refuses", 0, E_BUSY, 1, {}, E_BUSY, {}},
      {"not counted", 0, E_OK, 0, {{"free user", E_QUOTA_NOT_COUNTED}}, E_OK, {"free user 0 1"}},
      {"user refund fails", 0, E_OK, 0, {{"free user", E_IO}, {"free group", E_INVAL}}, E_IO,
       {"free user 0 1", "free group 0 1", "free fileset 0 1"}},
  };
  static Errno mapResult;
  static int wasFree;
  for (auto &c : cases)
  {
    QuotaFixture t;
    recorder().answers = c.answers;
    mapResult = c.mapResult;
    wasFree = c.wasFree;
    lastAcceptFree = -1;
    inodeMapDeallocHookP = [](int32_t, int acceptFree, int *wasFreeP) {
      lastAcceptFree = acceptFree;
      *wasFreeP = wasFree;
      return mapResult;
    };
    EXPECT_EQ(t.sg->deallocInode(77, 0, c.flags, &t.fs, 500, 600, 3), c.result) << c.name;
    EXPECT_EQ(t.calls(), c.calls) << c.name;
    EXPECT_EQ(lastAcceptFree, (c.flags & 4) != 0 ? 1 : 0) << c.name;
  }
  // Without an inode map nothing can be freed.
  QuotaFixture t;
  EXPECT_EQ(t.sg->deallocInode(77, 0, 0, nullptr, 500, 600, 3), 109);
  FileSystem none;
  EXPECT_EQ(t.sg->deallocInode(77, 0, 0, &none, 500, 600, 3), 109);
}

TEST(AllocQuota, InodePlacesOfBothLayouts)
{
  struct
  {
    SGInodeMapLayout layout;
    int32_t inodeNum;
    Errno result;
    int32_t r, s, b;
  } cases[] = {
      // Scattered, 4 regions x 32 bits: numbers go to the regions in turn.
      {{0, 4, 32, 8, 0, 0}, 0, E_OK, 0, 0, 0},
      {{0, 4, 32, 8, 0, 0}, 7, E_OK, 3, 0, 1},
      {{0, 4, 32, 8, 0, 0}, 133, E_OK, 1, 1, 1},
      // Clustered, subsegments of 8: runs of 8 numbers per region.
      {{1, 4, 32, 8, 0, 0}, 7, E_OK, 0, 0, 7},
      {{1, 4, 32, 8, 0, 0}, 8, E_OK, 1, 0, 0},
      {{1, 4, 32, 8, 0, 0}, 33, E_OK, 0, 0, 9},
      {{1, 4, 32, 8, 0, 0}, 128 + 25, E_OK, 3, 1, 1},
      // Layouts that cannot place a number.
      {{0, 0, 32, 8, 0, 0}, 7, E_INVAL, 0, 0, 0},
      {{0, 4, 0, 8, 0, 0}, 7, E_INVAL, 0, 0, 0},
      {{1, 4, 32, 0, 0, 0}, 7, E_INVAL, 0, 0, 0},
      {{1, 4, 30, 8, 0, 0}, 119, E_INVAL, 0, 0, 0},  // 30 bits: the last run has only 6
      {{2, 4, 32, 8, 0, 0}, 7, E_INVAL, 0, 0, 0},
      {{0, 4, 32, 8, 0, 0}, -1, E_INVAL, 0, 0, 0},
  };
  for (auto &c : cases)
  {
    int32_t r = -1, s = -1, b = -1;
    ASSERT_EQ(SGInodeMap::inode2IAllocSeg(c.inodeNum, c.layout, &r, &s, &b), c.result)
        << c.layout.imType << " " << c.inodeNum;
    if (c.result == E_OK)
    {
      EXPECT_EQ(r, c.r) << c.layout.imType << " " << c.inodeNum;
      EXPECT_EQ(s, c.s) << c.layout.imType << " " << c.inodeNum;
      EXPECT_EQ(b, c.b) << c.layout.imType << " " << c.inodeNum;
    }
  }
}

// ---- Blocks

TEST(AllocQuota, ABlockIsChargedInSubblocksTimesReplicas)
{
  struct
  {
    const char *name;
    int status;
    int replicas;
    std::map<std::string, Errno> answers;
    Errno allocResult;  // the block allocator's answer; -1: allocate
    Errno result;
    bool allocated;
    Calls calls;
  } cases[] = {
      {"charged", INODE_USERFILE, 2, {}, -1, E_OK, true,
       {"get user 8 0", "get group 8 0", "get fileset 8 0", "fix user 8 0 commit 1", "fix group 8 0 commit 1",
        "fix fileset 8 0 commit 1"}},
      {"not counted", INODE_USERFILE, 1, {{"get user", E_QUOTA_NOT_COUNTED}}, -1, E_OK, true, {"get user 4 0"}},
      {"group over quota", INODE_USERFILE, 1, {{"get group", E_QUOTA_EXCEEDED}}, -1, E_QUOTA_EXCEEDED, false,
       {"get user 4 0", "get group 4 0", "fix user 4 0 commit 0"}},
      {"fileset over quota", INODE_USERFILE, 1, {{"get fileset", E_QUOTA_EXCEEDED}}, -1, E_QUOTA_EXCEEDED, false,
       {"get user 4 0", "get group 4 0", "get fileset 4 0", "fix user 4 0 commit 0", "fix group 4 0 commit 0"}},
      {"no space", INODE_USERFILE, 1, {}, E_NOSPC, E_NOSPC, false,
       {"get user 4 0", "get group 4 0", "get fileset 4 0", "fix user 4 0 commit 0", "fix group 4 0 commit 0",
        "fix fileset 4 0 commit 0"}},
      {"log file", INODE_LOGFILE, 1, {}, -1, E_OK, true, {}},
      {"reserved file", INODE_RESERVED, 1, {}, -1, E_OK, true, {}},
  };
  for (auto &c : cases)
  {
    QuotaFixture t;
    recorder().answers = c.answers;
    IB_status.set(t.ofP->metadata.inode.statusLevel, static_cast<unsigned>(c.status));
    t.ofP->metadata.inode.currentDataReplicas = static_cast<uint8_t>(c.replicas);
    t.map->script({c.allocResult});
    Errno err = E_OK;
    FileAllocator *a = t.sg->getFileAllocator(1, 1, 0, &err);
    ASSERT_NE(a, nullptr) << c.name;
    int64_t before = t.map->freeSubblocks();
    fsDiskAddr da;
    EXPECT_EQ(t.sg->allocBlock(t.ofP, a, 2, &da, 4), c.result) << c.name;
    EXPECT_EQ(t.calls(), c.calls) << c.name;
    EXPECT_EQ(da.isOK(), c.allocated) << c.name;
    EXPECT_EQ(t.map->freeSubblocks(), before - (c.allocated ? 4 * c.replicas : 0)) << c.name;
    if (c.result != E_OK && c.allocResult == -1)
    {
      EXPECT_EQ(da.nSubblocks, 4) << c.name << ": the address keeps the count asked for";
    }
    t.sg->freeFileAllocator(a);
  }
}

TEST(AllocQuota, AFreedBlockIsRefundedUnlessKeptOrReserved)
{
  struct
  {
    const char *name;
    int status;
    int flags;
    std::map<std::string, Errno> answers;
    bool running;
    Errno result;
    Calls calls;
  } cases[] = {
      {"refunded", INODE_USERFILE, 0, {}, false, E_OK, {"free user 8 0", "free group 8 0", "free fileset 8 0"}},
      {"during a check", INODE_USERFILE, 0, {}, true, E_OK,
       {"free user 8 0", "free group 8 0", "free fileset 8 0", "shadow blocks -8"}},
      {"quota kept", INODE_USERFILE, 1, {}, false, E_OK, {}},
      {"reserved file", INODE_RESERVED, 0, {}, false, E_OK, {}},
      {"log file", INODE_LOGFILE, 0, {}, false, E_OK, {"free user 8 0", "free group 8 0", "free fileset 8 0"}},
      {"not counted", INODE_USERFILE, 0, {{"free user", E_QUOTA_NOT_COUNTED}}, false, E_OK, {"free user 8 0"}},
  };
  for (auto &c : cases)
  {
    QuotaFixture t;
    t.sg->quClientP = nullptr;
    t.ofP->metadata.inode.currentDataReplicas = 2;
    Errno err = E_OK;
    FileAllocator *a = t.sg->getFileAllocator(0, 1, 0, &err);
    ASSERT_NE(a, nullptr);
    fsDiskAddr da;
    ASSERT_EQ(t.sg->allocBlock(t.ofP, a, 2, &da, 4), E_OK);
    t.sg->freeFileAllocator(a);
    ASSERT_EQ(da.nValidDiskAddrs, 2);
    int64_t before = t.map->freeSubblocks();

    t.sg->quClientP = &recorder();
    recorder().answers = c.answers;
    recorder().onlineQuotacheckRunning = c.running ? 1 : 0;
    IB_status.set(t.ofP->metadata.inode.statusLevel, static_cast<unsigned>(c.status));
    EXPECT_EQ(t.sg->deallocBlock(da, t.ofP, 0, c.flags), c.result) << c.name;
    EXPECT_EQ(t.calls(), c.calls) << c.name;
    EXPECT_EQ(t.map->freeSubblocks(), before + 8) << c.name;
  }
}

TEST(AllocQuota, AnOnlineCheckSeesTheBlockChargeAndAFailedFreeChargesNothingBack)
{
  QuotaFixture t;
  recorder().onlineQuotacheckRunning = 1;
  Errno err = E_OK;
  FileAllocator *a = t.sg->getFileAllocator(0, 1, 0, &err);
  ASSERT_NE(a, nullptr);
  fsDiskAddr da;
  ASSERT_EQ(t.sg->allocBlock(t.ofP, a, 2, &da, 4), E_OK);
  EXPECT_EQ(t.calls().back(), "shadow blocks 4");
  // The map refuses a second free of the same space: no refund.
  ASSERT_EQ(t.sg->deallocBlock(da, t.ofP, 0, 0), E_OK);
  t.calls().clear();
  EXPECT_EQ(t.sg->deallocBlock(da, t.ofP, 0, 0), E_INVAL);
  EXPECT_TRUE(t.calls().empty());
  t.sg->freeFileAllocator(a);
}

// ---- File allocator pools

TEST(FileAllocPool, OnlyValidPoolsAreServed)
{
  struct
  {
    int fmtVersion;
    int32_t poolId;
    Errno result;
  } cases[] = {
      {900, 0, E_OK},
      {900, 1, E_NOSPC},  // old file systems have only the system pool
      {1000, 0, E_OK},
      {1000, 1, E_OK},
      {1000, 0x10001, E_NOSPC},  // slot 1 holds another pool
      {1000, 2, E_NOSPC},        // not in use
      {1000, 9, E_NOSPC},        // beyond the table
      {1000, -1, E_NOSPC},
  };
  for (auto &c : cases)
  {
    QuotaFixture t(c.fmtVersion);
    Errno err = -1;
    FileAllocator *a = t.sg->getFileAllocator(c.poolId, 1, 0, &err);
    EXPECT_EQ(err, c.result) << c.fmtVersion << " " << c.poolId;
    EXPECT_EQ(a != nullptr, c.result == E_OK) << c.fmtVersion << " " << c.poolId;
    EXPECT_EQ(t.sg->dataAllocAcquired, c.result == E_OK ? 1 : 0) << c.fmtVersion << " " << c.poolId;
    EXPECT_EQ(t.sg->dataAllocInUse, c.result == E_OK ? 1 : 0) << c.fmtVersion << " " << c.poolId;
    if (a != nullptr)
    {
      EXPECT_EQ(a->getPoolId(), c.poolId);
      EXPECT_TRUE(a->isDataAllocator());
      t.sg->freeFileAllocator(a);
    }
  }
  // A pool being deleted is not served either.
  QuotaFixture t;
  t.pools[1].poolStatus = PoolBeingDeleted;
  Errno err = E_OK;
  EXPECT_EQ(t.sg->getFileAllocator(1, 0, 0, &err), nullptr);
  EXPECT_EQ(err, E_NOSPC);
}

TEST(FileAllocPool, AllocatorsWaitOnTheirPoolsListOrTheFreeList)
{
  struct
  {
    int fmtVersion;
    int pool1Status;  // when the allocator comes back
    bool onPoolList;
  } cases[] = {
      {1000, PoolValid, true},
      {1000, PoolBeingDeleted, false},  // its slot no longer holds a valid pool
      {900, PoolValid, false},          // no pools on old file systems
  };
  for (auto &c : cases)
  {
    QuotaFixture t(c.fmtVersion);
    int32_t pool = c.fmtVersion > 900 ? 1 : 0;
    Errno err = E_OK;
    FileAllocator *a = t.sg->getFileAllocator(pool, 0, 0, &err);
    ASSERT_NE(a, nullptr);
    t.pools[1].poolStatus = c.pool1Status;
    t.sg->freeFileAllocator(a);
    EXPECT_EQ(t.sg->metaAllocFree, 1);
    EXPECT_EQ(t.sg->metaAllocInUse, 0);
    EXPECT_EQ(t.sg->getFreeAllocatorListP(1, 0) == a, c.onPoolList) << c.fmtVersion << " " << c.pool1Status;
    EXPECT_EQ(t.sg->metaAllocFreeListP == a, !c.onPoolList) << c.fmtVersion << " " << c.pool1Status;
    EXPECT_EQ(t.sg->getFreeAllocatorListP(1, 1), nullptr);
    t.pools[1].poolStatus = PoolValid;
    // Taken again for the same pool: the same object, reused once.
    FileAllocator *b = t.sg->getFileAllocator(pool, 0, 0, &err);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->useCount, 1);
    EXPECT_EQ(t.sg->metaAllocCreated, 1);
    EXPECT_EQ(t.sg->metaAllocAcquired, 2);
    EXPECT_EQ(t.sg->metaAllocFree, 0);
    t.sg->freeFileAllocator(b);
  }
}

TEST(FileAllocPool, AnAllocatorOfAnotherPoolIsResetToTheOneAskedFor)
{
  QuotaFixture t;
  Errno err = E_OK;
  FileAllocator *a = t.sg->getFileAllocator(1, 1, 0, &err);
  ASSERT_NE(a, nullptr);
  a->useCount = 17;
  t.sg->freeFileAllocator(a);
  ASSERT_EQ(t.sg->getFreeAllocatorListP(1, 1), a);

  // Pool 0 has none: pool 1's is taken and rebound, not a new one made.
  FileAllocator *b = t.sg->getFileAllocator(0, 1, 0, &err);
  ASSERT_EQ(b, a);
  EXPECT_EQ(b->getPoolId(), 0);
  EXPECT_EQ(b->getStripeMethod(), StripeRoundRobin);
  EXPECT_EQ(b->useCount, 0);
  EXPECT_EQ(t.sg->dataAllocReset, 1);
  EXPECT_EQ(t.sg->dataAllocCreated, 1);
  EXPECT_EQ(t.sg->getFreeAllocatorListP(1, 1), nullptr);
  // A metadata request does not take a data allocator.
  FileAllocator *m = t.sg->getFileAllocator(0, 0, 0, &err);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m, b);
  EXPECT_FALSE(m->isDataAllocator());
  t.sg->freeFileAllocator(m);
  t.sg->freeFileAllocator(b);
}

TEST(FileAllocPool, AllocatorsOfADeletedPoolAreStillFound)
{
  QuotaFixture t;
  Errno err = E_OK;
  FileAllocator *a = t.sg->getFileAllocator(1, 1, 0, &err);
  ASSERT_NE(a, nullptr);
  t.sg->freeFileAllocator(a);
  ASSERT_EQ(t.sg->sgDesc.deleteStoragePool(1), E_OK);
  ASSERT_EQ(t.pools[1].poolStatus, PoolNotInUse);
  // Counted free and found again for another pool, not lost with the slot.
  FileAllocator *b = t.sg->getFileAllocator(0, 1, 0, &err);
  EXPECT_EQ(b, a);
  EXPECT_EQ(t.sg->dataAllocCreated, 1);
  t.sg->freeFileAllocator(b);
}

TEST(FileAllocPool, The507thReuseResetsTheAllocator)
{
  QuotaFixture t;
  Errno err = E_OK;
  FileAllocator *a = t.sg->getFileAllocator(0, 1, 0, &err);
  ASSERT_NE(a, nullptr);
  for (int reuse = 1; reuse <= FileAllocatorReuseLimit; reuse++)
  {
    t.sg->freeFileAllocator(a);
    FileAllocator *b = t.sg->getFileAllocator(0, 1, 0, &err);
    ASSERT_EQ(b, a);
    if (reuse < FileAllocatorReuseLimit)
    {
      ASSERT_EQ(a->useCount, reuse);
      ASSERT_EQ(t.sg->dataAllocReset, 0);
    }
  }
  EXPECT_EQ(a->useCount, 0);
  EXPECT_EQ(t.sg->dataAllocReset, 1);
  EXPECT_EQ(a->getPoolId(), 0);
  t.sg->freeFileAllocator(a);
}

TEST(FileAllocPool, TheNinthMetadataAllocatorBackIsDeleted)
{
  QuotaFixture t;
  std::vector<FileAllocator *> held;
  Errno err = E_OK;
  for (int i = 0; i < 9; i++)
  {
    held.push_back(t.sg->getFileAllocator(i % 2, 0, 0, &err));
    ASSERT_NE(held.back(), nullptr);
  }
  EXPECT_EQ(t.sg->metaAllocMaxInUse, 9);
  EXPECT_EQ(t.sg->metaAllocCreated, 9);
  for (FileAllocator *a : held)
    t.sg->freeFileAllocator(a);
  EXPECT_EQ(t.sg->metaAllocFree, 8);
  EXPECT_EQ(t.sg->metaAllocDeleted, 1);
  EXPECT_EQ(t.sg->metaAllocInUse, 0);
  EXPECT_EQ(t.sg->metaAllocMaxInUse, 9);
  testing::internal::CaptureStdout();
  t.sg->dump();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  metadata Allocator: inUse 0 max 9 free 8 max 8\n"
                     "  metadata Allocator: acquired 9 created 9 reset 0 deleted 1\n"),
            std::string::npos)
      << out;

  // The close deletes them all and clears the counts, not the limits.
  t.sg->freeFileAllocPools();
  EXPECT_EQ(t.sg->getFreeAllocatorListP(0, 0), nullptr);
  EXPECT_EQ(t.sg->getFreeAllocatorListP(1, 0), nullptr);
  EXPECT_EQ(t.sg->metaAllocFree, 0);
  EXPECT_EQ(t.sg->metaAllocDeleted, 0);
  EXPECT_EQ(t.sg->metaAllocCreated, 0);
  EXPECT_EQ(t.sg->metaAllocMaxInUse, 0);
  EXPECT_EQ(t.sg->metaAllocMaxFree, 8);
}

StripeGroup *sharedSgP = nullptr;
std::atomic<int> threadsDone{0};
std::atomic<int> threadFailures{0};
const int kThreads = 4;
const int kRounds = 300;

// Threads take and give back allocators of both kinds for pools 0 and 1,
// holding up to three at a time.
TEST(FileAllocPool, ThreadsSharingThePoolsKeepTheCountsWhole)
{
  QuotaFixture t;
  t.sg->dataAllocMaxFree = 5;
  sharedSgP = t.sg.get();
  threadsDone = 0;
  threadFailures = 0;
  for (int k = 0; k < kThreads; k++)
    ASSERT_NE(newThread(113, [](void *arg) {  // "Test thread"
                int k = static_cast<int>(reinterpret_cast<intptr_t>(arg));
                for (int i = 0; i < kRounds; i++)
                {
                  FileAllocator *held[3] = {};
                  for (int j = 0; j < 3; j++)
                  {
                    Errno err = E_OK;
                    int isData = (i + j) % 2;
                    int32_t pool = (k + j) % 2;
                    held[j] = sharedSgP->getFileAllocator(pool, isData, 0, &err);
                    if (held[j] == nullptr || held[j]->getPoolId() != pool ||
                        held[j]->isDataAllocator() != (isData != 0))
                      threadFailures++;
                  }
                  for (FileAllocator *a : held)
                    if (a != nullptr)
                      sharedSgP->freeFileAllocator(a);
                }
                threadsDone++;
              }, reinterpret_cast<void *>(static_cast<intptr_t>(k))),
              nullptr);
  ASSERT_TRUE(eventually([] { return threadsDone == kThreads; }));
  EXPECT_EQ(threadFailures, 0);
  StripeGroup *sg = t.sg.get();
  EXPECT_EQ(sg->dataAllocInUse, 0);
  EXPECT_EQ(sg->metaAllocInUse, 0);
  EXPECT_EQ(sg->dataAllocAcquired + sg->metaAllocAcquired, kThreads * kRounds * 3);
  // Every allocator made is idle or deleted, and no idle one is lost.
  EXPECT_EQ(sg->dataAllocCreated - sg->dataAllocDeleted, sg->dataAllocFree);
  EXPECT_EQ(sg->metaAllocCreated - sg->metaAllocDeleted, sg->metaAllocFree);
  EXPECT_LE(sg->dataAllocFree, 5);
  EXPECT_LE(sg->metaAllocFree, 8);
  int idle[2] = {0, 0};
  for (int isData : {0, 1})
  {
    for (FileAllocator *a = isData ? sg->dataAllocFreeListP : sg->metaAllocFreeListP; a != nullptr; a = a->nextFreeP)
      idle[isData]++;
    for (int slot = 0; slot < 8; slot++)
      for (FileAllocator *a = sg->getFreeAllocatorListP(slot, isData); a != nullptr; a = a->nextFreeP)
        idle[isData]++;
  }
  EXPECT_EQ(idle[1], sg->dataAllocFree);
  EXPECT_EQ(idle[0], sg->metaAllocFree);
}

TEST(FileAllocPool, RestrictedAllocatorsAreNeverPooled)
{
  QuotaFixture t;
  Errno err = E_OK;
  FileAllocator *r = t.sg->getRestrictedAllocator(1, &err);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->isRestrictedAlloc());
  EXPECT_FALSE(r->isDataAllocator());
  EXPECT_EQ(r->getPoolId(), 1) << "the disk's pool";
  EXPECT_EQ(static_cast<RestrictedStripeMethod *>(r->stripeMethodP)->restrictedAllocationDisk, 1);
  t.sg->freeFileAllocator(r);
  EXPECT_EQ(t.sg->metaAllocFree, 0);
  EXPECT_EQ(t.sg->metaAllocFreeListP, nullptr);
  EXPECT_EQ(t.sg->getFreeAllocatorListP(1, 0), nullptr);

  for (int disk : {-1, 2, 64})
  {
    EXPECT_EQ(t.sg->getRestrictedAllocator(disk, &err), nullptr) << disk;
    EXPECT_EQ(err, E_INVAL) << disk;
  }
  QuotaFixture old(900);
  FileAllocator *r0 = old.sg->getRestrictedAllocator(0, &err);
  ASSERT_NE(r0, nullptr);
  EXPECT_EQ(r0->getPoolId(), 0);
  old.sg->freeFileAllocator(r0);
}

TEST(FileAllocPool, RestripeStateIsDroppedUnlessTheCallerKeepsIt)
{
  for (int keep : {0, 1})
  {
    QuotaFixture t;
    Errno err = E_OK;
    FileAllocator *a = t.sg->getFileAllocator(0, 1, 0, &err);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->stripeMethodP->resetRestripeData(StripeRoundRobin), E_OK);
    ASSERT_TRUE(a->hasRestripeData());
    t.sg->freeFileAllocator(a);
    FileAllocator *b = t.sg->getFileAllocator(0, 1, keep, &err);
    ASSERT_EQ(b, a);
    EXPECT_EQ(b->hasRestripeData(), keep != 0);
    t.sg->freeFileAllocator(b);
  }
}

TEST(FileAllocPool, ClosingWithAnAllocatorInUseStops)
{
  EXPECT_DEATH(
      {
        QuotaFixture t;
        Errno err = E_OK;
        (void)t.sg->getFileAllocator(0, 1, 0, &err);
        t.sg->freeFileAllocPools();
      },
      "dataAllocInUse == 0");
}

TEST(FileAllocPool, TheDumpListsEveryIdleAllocator)
{
  QuotaFixture t;
  Errno err = E_OK;
  FileAllocator *a = t.sg->getFileAllocator(1, 1, 0, &err);
  FileAllocator *b = t.sg->getFileAllocator(0, 0, 0, &err);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  t.sg->freeFileAllocator(a);
  t.sg->freeFileAllocator(b);
  testing::internal::CaptureStdout();
  t.sg->dumpFreeFileAllocators();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("\n  Free data file allocators: (1 on free list)\n  Dump of data FileAllocator"), 0u) << out;
  EXPECT_NE(out.find("\n  Free metadata file allocators: (1 in free pool)\n  Dump of metadata FileAllocator"), std::string::npos)
      << out;
}

// ---- Allocation summary files

TEST(FileAllocPool, SummaryFilesByInodeNumber)
{
  struct
  {
    int fmtVersion;
    int32_t inodeNum;
    bool isSum;
    int32_t pool;
  } cases[] = {
      {900, 0, false, -1},
      {900, -1, false, -1},
      {900, 9, true, 0},   // the single summary file
      {900, 20, false, -1},
      {1000, 0, false, -1},  // unused slots hold 0
      {1000, -1, false, -1},
      {1000, 20, true, 0},
      {1000, 21, true, 1},
      {1000, 9, false, -1},
  };
  for (auto &c : cases)
  {
    QuotaFixture t(c.fmtVersion);
    EXPECT_EQ(t.sg->isAllocSumFile(c.inodeNum), c.isSum) << c.fmtVersion << " " << c.inodeNum;
    if (c.inodeNum != 0)
    {
      EXPECT_EQ(t.sg->whichAllocSumFile(c.inodeNum), c.pool) << c.fmtVersion << " " << c.inodeNum;
    }
  }
}

}  // namespace
