// The manager's changes of a metadata file as a mounting node applies
// them: the cached record addresses of the slots a block update names
// follow them under the range lock that covers their records (and
// nothing moves without it), a change of the tree's height re-reads the
// inode and drops the cached blocks, a repair's inode flags never set
// `unbalanced`, and a re-read inode keeps or releases the range lock as
// its flags say.  Messages of a failed node or of a node that is not the
// manager, and entries that do not fit the file, change nothing.  On the
// manager, over the network double: a block move goes to every mounting
// node and this one, a re-read inode to the others with the blocks of an
// interrupted migration, and an answer other than success or a node's
// failure panics the file system.  On the
// inode file of two file disks (LLFileRecordTest): 16 blocks of 8 inode
// records, at indirection level 1.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/inodeLifeTest.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/SGServices.h"
#include "qx/stripe/tests/testMountingNodes.h"

namespace {

using namespace inodelifetest;

const NodeAddr kMgr(0x00000001);
const NodeAddr kOther(0x00000003);

class LLPropagate : public LLFileRecordTest
{
 protected:
  void SetUp() override
  {
    LLFileRecordTest::SetUp();
    resetSGServices();
    sgServices.getMgrAddr = [](StripeGroup *) { return kMgr; };
    d.sg->myAddr = NodeAddr(0x00000002);
  }
  void TearDown() override
  {
    for (LLCachedRecAddr &r : recs)
      r.setToNULL();
    resetSGServices();
    LLFileRecordTest::TearDown();
  }

  void lockRange(uint32_t from, uint32_t to)
  {
    const uint32_t range[] = {from, to};
    ino->rangeLockMutex.acquire();
    ASSERT_EQ(ino->LocalLock(kMgr, -1, range, false), E_OK);
    ino->rangeLockMutex.release();
  }
  // Cached addresses of every record of the file, as its users hold them.
  void cacheEveryRecord()
  {
    Buffer *b = testBuffer(kLifeInode);
    for (int n = 0; n < 128; n++)
      ASSERT_EQ(ino->readRecord(n, b, 0, kLifeInode, nullptr, nullptr, &recs[n]), E_OK) << n;
    delete b;
  }
  // Where record n lies when its block is at `block`.
  static RepDiskAddr recordAt(const RepDiskAddr &block, int n)
  {
    RepDiskAddr a = block;
    a.incSectorAddress(n % 8);
    return a;
  }
  Errno sendType0(NodeAddr from, int indirectionLevel, int indLevel, int64_t indIndex,
                  const std::vector<LLAddrUpdate> &ups)
  {
    LLIndBlockUpdateLayout fixed = {};
    fixed.prefix.snapId = 0;
    fixed.nFullBlocks = 32;
    fixed.indirectionLevel = indirectionLevel;
    fixed.indLevel = indLevel;
    fixed.indIndex = indIndex;
    fixed.nUpdates = static_cast<int32_t>(ups.size());
    std::string msg(rpc_llMsgIndBlockUpdate::length(fixed.nUpdates), '\0');
    rpc_llMsgIndBlockUpdate::build(msg.data(), fixed, ups.data());
    rpc_llMsgIndBlockUpdate m(msg.data(), msg.size());
    EXPECT_EQ(m.cnvmsg(nullptr), E_OK);
    return ino->indBlockUpdate(NodeIncarnation{from, 0}, m);
  }
  Errno sendType2(int imFlags, int64_t indIndex, const std::vector<LLAddrUpdate> &ups, const Inode *imageP)
  {
    LLFailureUpdateLayout fixed = {};
    fixed.indIndex = indIndex;
    fixed.nUpdates = static_cast<int32_t>(ups.size());
    fixed.inodeSize = kLifeInode;
    std::string msg(rpc_llMsgFailureUpdate::length(kLifeInode, fixed.nUpdates), '\0');
    rpc_llMsgFailureUpdate::build(msg.data(), fixed, reinterpret_cast<const char *>(imageP), ups.data(), imFlags);
    rpc_llMsgFailureUpdate m(msg.data(), msg.size());
    EXPECT_EQ(m.cnvmsg(nullptr), E_OK);
    return ino->failureUpdate(NodeIncarnation{kMgr, 0}, m);
  }
  RepDiskAddr cachedBlockAddr(int64_t block)
  {
    RepDiskAddr a;
    EXPECT_EQ(ino->getBlockAddr(block, &a, LLOpenFile::gbaCachedOnly), E_OK);
    return a;
  }

  LLCachedRecAddr recs[128];
};

// With 100 data blocks per indirect block and 4 one-sector records per
// block, slots 3 and 5 of level-1 block 2 are blocks 203 and 205: their
// records 812-815 and 820-823 move, record n to its slot's address plus
// n mod 4 sectors; the records of slot 4 (816-819) keep theirs.  The
// range lock must cover 812 to 823; a snapshot's file needs one only for
// more than one entry.
TEST_F(LLPropagate, CachedRecordAddressesFollowTheSlotsOfTheUpdate)
{
  Errno err = E_OK;
  LLOpenFile *f = LLOpenFile::New(d.sg, &err);
  ASSERT_EQ(err, E_OK);
  f->inodeNum = 0;
  f->dataBlocksPerIndirectBlock = 100;
  f->recordsPerBlock = 4;
  f->recordSectors = 1;
  const LLAddrUpdate ups[] = {{3, addrs[3]}, {5, addrs[5]}};
  struct Case
  {
    int32_t snapId;
    uint32_t lockFrom, lockTo;  // 0, 0: no range lock
    int nUpdates;
    bool moves;
  };
  const Case cases[] = {
      {0, 812, 824, 2, true},   {0, 800, 900, 2, true},  {0, 813, 824, 2, false}, {0, 812, 823, 2, false},
      {0, 0, 0, 2, false},      {7, 0, 0, 1, true},      {7, 0, 0, 2, false},     {7, 1, 2, 2, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "snap " << c.snapId << " lock [" << c.lockFrom << "," << c.lockTo << ") n "
                                    << c.nUpdates);
    f->snapId = c.snapId;
    f->lockRangeNode = c.lockTo != 0 ? kMgr : NodeAddr();
    f->lockFrom = c.lockFrom;
    f->lockTo = c.lockTo;
    std::vector<LLCachedRecAddr> cached(12);
    for (int i = 0; i < 12; i++)
    {
      cached[i].recordNum = 812 + i;
      cached[i].recDA = addrs[15];
      cached[i].attach(f);
    }
    const uint32_t tick = f->asyncUpdateTick;
    f->updateLockAcquire();
    f->rangeLockMutex.acquire();
    EXPECT_EQ(f->updateCachedRecAddrs(2, c.nUpdates, ups), c.moves ? E_OK : E_INVAL);
    f->rangeLockMutex.release();
    f->updateLockRelease();
    for (int i = 0; i < 12; i++)
    {
      const int rec = 812 + i, slot = rec / 4 - 200;
      RepDiskAddr want = addrs[15];
      if (c.moves && (slot == 3 || (slot == 5 && c.nUpdates == 2)))
      {
        want = slot == 3 ? addrs[3] : addrs[5];
        want.incSectorAddress(rec % 4);
      }
      EXPECT_TRUE(cached[i].recDA == want) << rec;
    }
    EXPECT_EQ(f->lastMigrateUpdateTick, c.moves ? tick + 1 : 0u);
    f->lastMigrateUpdateTick = 0;
    for (LLCachedRecAddr &r : cached)
      r.detach();
  }
  f->lockRangeNode = NodeAddr();
  delete f;
}

// A block update from the manager moves the cached parent slot and the
// cached records of the block; one whose tree height differs from the
// cached inode re-reads the inode and drops the cached blocks instead,
// moving no record.
TEST_F(LLPropagate, AHeightChangeRereadsTheInodeAndDropsTheCache)
{
  cacheEveryRecord();
  lockRange(24, 32);
  ASSERT_EQ(sendType0(kMgr, 1, 1, 0, {{3, addrs[9]}}), E_OK);
  EXPECT_TRUE(cachedBlockAddr(3) == addrs[9]);
  for (int n = 24; n < 32; n++)
    EXPECT_TRUE(recs[n].recDA == recordAt(addrs[9], n)) << n;
  EXPECT_TRUE(recs[23].recDA == recordAt(addrs[2], 23));

  // The cached inode differs from the disk's until it is read again.
  const uint64_t onDisk = ino->inodeP->nFullBlocks.get();
  ino->inodeP->nFullBlocks.set(99);
  ASSERT_EQ(sendType0(kMgr, 2, 1, 0, {{4, addrs[9]}}), E_OK);
  EXPECT_EQ(ino->inodeP->nFullBlocks.get(), onDisk);
  EXPECT_TRUE(cachedBlockAddr(3) == addrs[3]);
  EXPECT_TRUE(cachedBlockAddr(4) == addrs[4]);
  for (int n = 32; n < 40; n++)
    EXPECT_TRUE(recs[n].recDA == recordAt(addrs[4], n)) << n;
}

// Only the manager, alive, changes anything; entries that do not fit the
// file or lie outside the range lock are refused with nothing changed.
TEST_F(LLPropagate, UpdatesThatMayNotApplyChangeNothing)
{
  cacheEveryRecord();
  lockRange(24, 32);
  struct Case
  {
    NodeAddr from;
    int indLevel;
    int64_t indIndex;
    int32_t slot;
    Errno want;
  };
  const Case cases[] = {
      {kOther, 1, 0, 3, E_OK},    // not the manager: moot
      {kMgr, 1, 0, 4, E_INVAL},   // records 32-39 are not locked
      {kMgr, 1, 0, -1, E_INVAL},  // before the block
      {kMgr, 1, 0, 1000, E_INVAL},
      {kMgr, 1, 1, 3, E_INVAL},   // level 1 is the inode here: block 0 only
      {kMgr, 2, 0, 3, E_INVAL},   // above the tree
      {kMgr, 0, 0, 3, E_INVAL},
  };
  ino->inodeP->nFullBlocks.set(99);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "level " << c.indLevel << " index " << c.indIndex << " slot " << c.slot);
    EXPECT_EQ(sendType0(c.from, 1, c.indLevel, c.indIndex, {{c.slot, addrs[9]}}), c.want);
    for (int b = 0; b < 16; b++)
      EXPECT_TRUE(cachedBlockAddr(b) == addrs[b]) << b;
    for (int n = 0; n < 128; n++)
      EXPECT_TRUE(recs[n].recDA == recordAt(addrs[n / 8], n)) << n;
    EXPECT_EQ(ino->inodeP->nFullBlocks.get(), 99u);
  }
  EXPECT_EQ(ino->WantUpdate, 0);
}

// All four flag bits of a repair's inode change: `exposed`,
// `illReplicated` and `illPlaced` are set, `unbalanced` is not; the
// current replica counts are taken.  From another node nothing changes.
TEST_F(LLPropagate, AnInodeFlagsUpdateNeverSetsUnbalanced)
{
  Inode *ip = ino->inodeP;
  const LLInodeStatUpdateLayout all = {{}, LLStatExposed | LLStatIllReplicated | LLStatUnbalanced | LLStatIllPlaced,
                                       1, 1};
  char msg[sizeof all];
  memcpy(msg, &all, sizeof all);
  rpc_llMsgInodeStatUpdate m(msg, sizeof msg);
  ASSERT_EQ(m.cnvmsg(nullptr), E_OK);
  ino->inodeStatUpdate(NodeIncarnation{kOther, 0}, m);
  EXPECT_EQ(IB_exposed.get(ip->flagBits), 0);
  EXPECT_EQ(ip->currentDataReplicas, 2);
  ino->inodeStatUpdate(NodeIncarnation{kMgr, 0}, m);
  EXPECT_EQ(IB_exposed.get(ip->flagBits), 1);
  EXPECT_EQ(IB_illReplicated.get(ip->flagBits), 1);
  EXPECT_EQ(IB_illPlaced.get(ip->placeBits), 1);
  EXPECT_EQ(IB_unbalanced.get(ip->flagBits), 0);
  EXPECT_EQ(ip->currentMetadataReplicas, 1);
  EXPECT_EQ(ip->currentDataReplicas, 1);
}

// The re-read inode of a recovery or a growth replaces the cached one and
// drops the cached blocks; flags 2 keep a range lock held, 0 release it,
// and entries move the records the lock covers.  An inode of another
// geometry changes nothing.
TEST_F(LLPropagate, AReReadInodeKeepsTheRangeLockOnlyWhenAsked)
{
  cacheEveryRecord();
  std::string disk(reinterpret_cast<const char *>(ino->inodeP), kLifeInode);
  const uint64_t onDisk = ino->inodeP->nFullBlocks.get();
  struct Case
  {
    int imFlags;
    bool withEntry;
    bool lockKept;
  };
  for (const Case c : {Case{LLIMKeepRangeLock, false, true}, Case{0, false, false}, Case{LLIMAddrsUpdated, true, false}})
  {
    SCOPED_TRACE(c.imFlags);
    lockRange(24, 32);
    ino->inodeP->nFullBlocks.set(99);
    std::vector<LLAddrUpdate> ups;
    if (c.withEntry)
      ups.push_back({3, addrs[9]});
    ASSERT_EQ(sendType2(c.imFlags, 0, ups, reinterpret_cast<const Inode *>(disk.data())), E_OK);
    EXPECT_EQ(ino->inodeP->nFullBlocks.get(), onDisk);
    EXPECT_EQ(ino->lockRangeNode, c.lockKept ? kMgr : NodeAddr());
    for (int n = 24; n < 32; n++)
      EXPECT_TRUE(recs[n].recDA == recordAt(c.withEntry ? addrs[9] : addrs[3], n)) << n;
    if (c.lockKept)
    {
      const uint32_t range[] = {24, 32};
      ino->rangeLockMutex.acquire();
      ino->LocalUnlock(kMgr, -1, range, false);
      ino->rangeLockMutex.release();
    }
  }

  std::string other = disk;
  // Valid (not checksummed), but with one data replica where the file has two.
  reinterpret_cast<Inode *>(other.data())->maxDataReplicas = 1;
  StoreBe32(&other[12], NoChecksumWord);
  ino->inodeP->nFullBlocks.set(99);
  EXPECT_EQ(sendType2(0, 0, {}, reinterpret_cast<const Inode *>(other.data())), E_INVAL);
  EXPECT_EQ(ino->inodeP->nFullBlocks.get(), 99u);
  EXPECT_EQ(ino->inodeP->maxDataReplicas, 2);
}

// ---- The manager's side

// This node's own service 5, type 0: applied to ownFileP when set.
LLOpenFile *ownFileP = nullptr;
int ownUpdates = 0;

Errno applyOwnUpdate(RpcContext *rctxP, char *dataP)
{
  rpc_llMsgIndBlockUpdate m(dataP, rctxP->msgP->msg_len);
  Errno err = m.cnvmsg(rctxP->ncP);
  if (err == E_OK && ownFileP != nullptr)
    err = ownFileP->indBlockUpdate(rctxP->sender, m);
  if (err != E_OK)
    return err;
  ownUpdates++;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, 0);
  return E_OK;
}
const QxcMsgDesc ownService[] = {{applyOwnUpdate, "llMsgIndBlockUpdate", 0}};

class LLPropagateAtManager : public LLPropagate, public QxcTestNet
{
 protected:
  void SetUp() override
  {
    LLPropagate::SetUp();
    startNet();
    savedCluster = d.sg->homeClusterP.get();
    d.sg->homeClusterP = cc;
    d.sg->myAddr = self;
    d.sg->sgUid.word[1] = 0x11223344;
    sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(0); };
    mounting.install(d.sg, {A, B});
    ASSERT_EQ(qxcRegisterService(LLMsgService, LLMsgVersion, 1, ownService), E_OK);
    ownFileP = nullptr;
    ownUpdates = 0;
  }
  void TearDown() override
  {
    mounting.remove();
    d.sg->homeClusterP = savedCluster;
    stopNet();
    LLPropagate::TearDown();
  }
  // The messages of `type` sent to `to`.
  std::vector<std::string> sent(NodeAddr to, int type) { return link.dataSentTo(to, LLMsgService, type); }

  ClusterConfiguration *savedCluster = nullptr;
  TestMountingNodes mounting;
};

// The manager's own message moves its cached records of the block; its
// blocks already hold the change (here: the cached slot is not touched).
TEST_F(LLPropagateAtManager, TheManagerMovesOnlyItsCachedRecords)
{
  cacheEveryRecord();
  lockRange(24, 32);
  ownFileP = ino;
  LLMsgIndBlockUpdate none;
  ASSERT_EQ(ino->sendIndBlockUpdate(3, addrs[9], &none), E_OK);
  EXPECT_EQ(ownUpdates, 1);
  for (NodeAddr to : {A, B})
    EXPECT_EQ(sent(to, llMsgIndBlockUpdate).size(), 1u) << to.value();
  EXPECT_TRUE(cachedBlockAddr(3) == addrs[3]);
  for (int n = 24; n < 32; n++)
    EXPECT_TRUE(recs[n].recDA == recordAt(addrs[9], n)) << n;
  EXPECT_TRUE(recs[32].recDA == recordAt(addrs[4], 32));
}

// The change of a higher-level pointer goes first, then the data block's
// own slot, to every mounting node and to this one.
TEST_F(LLPropagateAtManager, ABlockMoveGoesToEveryMountingNodeAndThisOne)
{
  LLMsgIndBlockUpdate higher;
  higher.indLevel = 2;
  higher.indIndex = 0;
  higher.index = 1;
  higher.addr = addrs[8];
  ASSERT_EQ(ino->sendIndBlockUpdate(3, addrs[9], &higher), E_OK);
  EXPECT_EQ(ownUpdates, 2);
  for (NodeAddr to : {A, B})
  {
    SCOPED_TRACE(to.value());
    std::vector<std::string> v = sent(to, llMsgIndBlockUpdate);
    ASSERT_EQ(v.size(), 2u);
    struct Want
    {
      int32_t indLevel, index;
      RepDiskAddr addr;
    };
    const Want wants[] = {{2, 1, addrs[8]}, {1, 3, addrs[9]}};
    for (size_t i = 0; i < 2; i++)
    {
      rpc_llMsgMetadataUpdate pre(v[i].data(), v[i].size());
      ASSERT_EQ(pre.cnvmsg(nullptr), E_OK);
      EXPECT_EQ(pre.uid().word[1], 0x11223344u);
      EXPECT_EQ(pre.inodeNum(), 0u);
      rpc_llMsgIndBlockUpdate m(v[i].data(), v[i].size());
      ASSERT_EQ(m.cnvmsg(nullptr), E_OK);
      EXPECT_EQ(m.indirectionLevel(), 1);
      EXPECT_EQ(static_cast<uint64_t>(m.nFullBlocks()), ino->inodeP->nFullBlocks.get());
      EXPECT_EQ(m.indLevel(), wants[i].indLevel);
      EXPECT_EQ(m.indIndex(), 0);
      ASSERT_EQ(m.nUpdates(), 1);
      EXPECT_EQ(m.update(0).index, wants[i].index);
      EXPECT_TRUE(m.update(0).addr == wants[i].addr);
    }
  }
}

// A re-read inode goes to the other mounting nodes only, with the current
// addresses of an interrupted migration's blocks (flags 1), whose cached
// records move here as the range lock is released; with flags 2 the lock
// stays and no address goes along.
TEST_F(LLPropagateAtManager, AReReadInodeGoesToTheOtherNodes)
{
  cacheEveryRecord();
  lockRange(24, 40);
  std::string disk(reinterpret_cast<const char *>(ino->inodeP), kLifeInode);
  ino->inodeP->nFullBlocks.set(99);
  ASSERT_EQ(ino->updateOrInvalidateMetadata(LLIMKeepRangeLock, 0, 0), E_OK);
  EXPECT_EQ(ino->lockRangeNode, kMgr);
  ASSERT_EQ(ino->updateOrInvalidateMetadata(LLIMAddrsUpdated, 3, 5), E_OK);
  EXPECT_EQ(ino->lockRangeNode, NodeAddr());
  EXPECT_EQ(ino->WantUpdate, 0);
  EXPECT_TRUE(sent(self, llMsgFailureUpdate).empty());
  for (NodeAddr to : {A, B})
  {
    SCOPED_TRACE(to.value());
    std::vector<std::string> v = sent(to, llMsgFailureUpdate);
    ASSERT_EQ(v.size(), 2u);
    rpc_llMsgFailureUpdate keep(v[0].data(), v[0].size());
    ASSERT_EQ(keep.cnvmsg(nullptr), E_OK);
    EXPECT_EQ(keep.imFlags(), LLIMKeepRangeLock);
    EXPECT_EQ(keep.nUpdates(), 0);
    EXPECT_EQ(std::string(keep.inodeImage(), kLifeInode), disk);
    rpc_llMsgFailureUpdate moved(v[1].data(), v[1].size());
    ASSERT_EQ(moved.cnvmsg(nullptr), E_OK);
    EXPECT_EQ(moved.imFlags(), LLIMAddrsUpdated);
    EXPECT_EQ(moved.indIndex(), 0);
    ASSERT_EQ(moved.nUpdates(), 2);
    for (int32_t i = 0; i < 2; i++)
    {
      EXPECT_EQ(moved.update(i).index, 3 + i);
      EXPECT_TRUE(moved.update(i).addr == addrs[3 + i]);
    }
  }
}

// A node that answers otherwise than with success or its own failure:
// the file system is panicked here and the result is 666.
TEST_F(LLPropagateAtManager, AnyOtherAnswerPanicsTheFileSystem)
{
  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    Errno e = E_INVAL;
    data->assign(reinterpret_cast<const char *>(&e), sizeof e);
  };
  LLMsgIndBlockUpdate none;
  EXPECT_EQ(ino->sendIndBlockUpdate(3, addrs[9], &none), E_PANIC);
  EXPECT_TRUE(d.sg->isPanicked());
  d.sg->waitExceptionsIdle();
  d.sg->panicked = 0;
}

}  // namespace
