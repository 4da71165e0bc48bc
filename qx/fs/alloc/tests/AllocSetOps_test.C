// The operations the allocation map set routes to its pools' maps: frees
// whose replicas lie in several pools, the sync period, the pools' sample
// rings, and the flush of deallocation queues on every mounting node with
// its message on the wire.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/tests/allocSetFixture.h"
#include "qx/fs/fsDiskAddr.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/sgUseStandIn.h"

namespace {

const Errno E_NO_POOL_MAP = 244;

// Disk 1 in pool 0, disk 2 in pool 1, both pools with an open map.
class TwoPools
{
 public:
  SetFixture t{2, 1000};
  std::unique_ptr<SGAllocSet> set;

  TwoPools()
  {
    t.disks[1].storagePoolId = 1;
    set = std::make_unique<SGAllocSet>(t.sg.get());
    EXPECT_EQ(set->openAllocMap(0, nullptr), E_OK);
    EXPECT_EQ(set->openAllocMap(1, nullptr), E_OK);
  }
  SGAllocMap *map(int i) { return set->poolMapP[i]; }
};

fsDiskAddr address(std::vector<int> diskNums)
{
  fsDiskAddr a;
  a.nSubblocks = 1;
  for (int d : diskNums)
    a.da[a.nValidDiskAddrs++] = d < 0 ? *DiskAddr96::invalidDiskAddrP : DiskAddr96(static_cast<uint32_t>(d), 64);
  return a;
}

TEST(AllocSetOps, AFreeIsSplitByPoolAndEveryReplicaIsTried)
{
  // No region cache: a replica its map takes gives 2 (no region).
  struct
  {
    std::vector<int> disks;  // -1: a replica naming no disk, so no pool
    Errno result;
    int replicasPool0, replicasPool1;
  } cases[] = {
    {{1, 1}, E_NOENT, 2, 0},       // one pool: one use of its map
    {{2, 1}, E_NOENT, 1, 1},       // two pools: one replica each
    {{-1, 2}, E_NO_POOL_MAP, 0, 1},  // the first error, after trying both
    {{2, -1}, E_NOENT, 0, 1},
    {{}, E_OK, 0, 0},             // nothing valid: nothing to do
  };
  for (auto &c : cases)
  {
    TwoPools p;
    fsDiskAddr a = address(c.disks);
    EXPECT_EQ(p.set->dealloc(a, 0, 0), c.result) << c.disks.size();
    EXPECT_EQ(p.map(0)->deallocStats.addrs, c.replicasPool0);
    EXPECT_EQ(p.map(1)->deallocStats.addrs, c.replicasPool1);
    EXPECT_EQ(p.set->poolAccess[0].sharedInUse + p.set->poolAccess[1].sharedInUse, 0);
  }
}

int64_t fakeNow = 0;

TEST(AllocSetOps, APeriodicSyncReachesTheMapsOncePerPeriod)
{
  fakeNow = 1000;
  SGAllocSet::setClockForTest([] { return fakeNow; });
  TwoPools p;
  EXPECT_EQ(p.set->syncPeriodStart, 1000);
  const int Periodic = 4626, Closing = 530;  // with and without bit 0x1000
  struct
  {
    int64_t now;
    int options;
    bool reaches;
    int period;
  } steps[] = {
    {1059, Periodic, false, 0},
    {1060, Periodic, true, 1},
    {1119, Periodic, false, 1},
    {1119, Closing, true, 1},
    {1119, Closing, true, 1},
    {5000, Periodic, true, 2},  // one new period however long the gap
  };
  for (auto &s : steps)
  {
    fakeNow = s.now;
    int before[2] = {p.map(0)->histIndex, p.map(1)->histIndex};
    EXPECT_EQ(p.set->sync(s.options), E_OK);
    for (int i = 0; i < 2; i++)
      EXPECT_EQ(p.map(i)->histIndex, (before[i] + (s.reaches ? 1 : 0)) % SGAllocMap::HistEntries)
        << s.now << " " << s.options;
    EXPECT_EQ(p.set->syncPeriod, s.period) << s.now;
  }
  SGAllocSet::setClockForTest(nullptr);
}


TEST(AllocSetOps, TheHistogramPrintsOnlyStampedSamples)
{
  TwoPools p;
  SGAllocMap *m = p.map(1);
  // Opened: entry 0 filled without a stamp, entry 1 open.
  EXPECT_EQ(m->histIndex, 1);
  std::vector<std::string> lines = dumpLines([m] { m->displayHist(); });
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "\n");
  EXPECT_EQ(lines[1].rfind("Space allocation histogram for fs1 poolId 1 '", 0), 0u) << lines[1];
  m->hist[m->histIndex].counts[9] = 26;   // allocations via remote, shown in hex
  m->hist[m->histIndex].counts[19] = 3;   // queued frees
  ASSERT_EQ(m->sync(530), E_OK);
  lines = dumpLines([m] { m->displayHist(); });
  ASSERT_EQ(lines.size(), 13u) << "two stamped entries";
  // Newest first: the entry just opened, then the one the sync closed.
  char stamp[64];
  std::string head = std::string("  ") + printAMRealTime(m->hist[2].stamp, stamp, sizeof stamp) +
                     " nReg owned 0 w/free 0 active 0\n";
  EXPECT_EQ(lines[2], head);
  EXPECT_EQ(lines[10], "      nLocal via remote active 0 excl 0 alloc 1a deal 0\n");
  EXPECT_EQ(lines[11], "      nReqs 0 rel 0 rev 0 qFre 3 qRem 0\n");
  EXPECT_EQ(lines[12], "\n");
}

// ---- Flushing the deallocation queues of every mounting node

std::vector<NodeAddr> mounted;

Errno mountDests(const DiskUID &, NodeAddr *mgrP, NodeAddr *dests, int max, int *countP)
{
  *mgrP = NodeAddr(1);
  *countP = 0;
  for (NodeAddr n : mounted)
    if (*countP < max)
      dests[(*countP)++] = n;
  return E_OK;
}

class FlushDeallocQueues : public QxcTest
{
 protected:
  SetFixture f{2, 1000};
  StripeGroup *sg = nullptr;
  SGPoolIdList pools;

  void SetUp() override
  {
    QxcTest::SetUp();
    sg = f.sg.get();
    sg->homeClusterP = cc;
    memset(&sg->sgUid, 0x5A, sizeof sg->sgUid);
    standInMountDests = mountDests;
    ASSERT_EQ(pools.addToList(0), E_OK);
    ASSERT_EQ(pools.addToList(0x10001), E_OK);
  }
  void TearDown() override
  {
    standInMountDests = nullptr;
    mounted.clear();
    sg->homeClusterP = nullptr;
    QxcTest::TearDown();
  }
  void answerError(NodeAddr n, Errno e)
  {
    link.peer(n).answer = [e](const SentMsg &, int *type, std::string *data) {
      *type = MSGT_HANDLER_ERROR;
      *data = std::string(reinterpret_cast<const char *>(&e), sizeof e);
    };
  }
};

TEST_F(FlushDeallocQueues, EveryMountingNodeGetsTheRequestAndMayHaveUnmountedOrFailed)
{
  mounted = {A, B, C};
  answerError(B, 46);
  link.peer(C).mode = FakeLink::FAIL;
  link.peer(C).failWith = E_CONNRESET;
  EXPECT_EQ(sg->flushDeallocQueues(pools), E_OK);
  EXPECT_EQ(sg->panicked, 0);

  std::vector<SentMsg> sent = link.sentTo(A);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].hdr.msg_type, allocMsgTypeFlushDealloc);
  // The file system's id, the header (type, length, time 0) and the body
  // (option 18, 0, the pool count, the ids).
  std::string want(sizeof(DiskUID), '\x5A');
  int32_t words[] = {18, 36, 0, 0, 18, 0, 2, 0, 0x10001};
  want.append(reinterpret_cast<const char *>(words), sizeof words);
  EXPECT_EQ(sent[0].data, want);
  EXPECT_EQ(link.sentTo(B).size(), 1u);
  EXPECT_FALSE(sent[0].timed);
}

TEST_F(FlushDeallocQueues, AnyOtherRefusalPanicsTheFileSystem)
{
  mounted = {A, B};
  answerError(B, E_INVAL);
  EXPECT_EQ(sg->flushDeallocQueues(pools), E_PANIC);
  EXPECT_EQ(sg->panicked, 1);
  EXPECT_EQ(sg->panicReason, 0x10000) << "the send's result";
}

TEST_F(FlushDeallocQueues, NoMountingNodeSendsNothing)
{
  EXPECT_EQ(sg->flushDeallocQueues(pools), E_OK);
  EXPECT_EQ(link.count(), 0u);
}

}  // namespace
