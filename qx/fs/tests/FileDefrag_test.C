// The defragmentation of one file by a run's pass (FileMetadata::defragFile
// over BufferDesc::defragBuffer and PrepareDefrag): which blocks are
// examined, that a moved block keeps its bytes and its old space is freed,
// that a dirty buffer reaches every replica and a clean one only the moved
// ones, and that a move that does not complete gives its reservation back.
#include <errno.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/disk/DiskIOParms.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/DefragPrepare.h"
#include "qx/fs/FileHandlers.h"
#include "qx/fs/SetQXfattr.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/tests/createHandlersFixture.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// The run's analysis in place of the per-disk holes and plates: each
// replica it is asked about gets a fresh run of its subblocks on its own
// disk, or the answer it is set to give.
class FreshPlaceAnalysis : public DefragAnalysis
{
 public:
  explicit FreshPlaceAnalysis(StripeGroup *sgArgP) : sgP(sgArgP) {}
  int defragAnalysis(int diskIdx, int nSubblocks, const DiskAddr96 &, DiskAddr96 *destP, int64_t *lsnP) override
  {
    asked.push_back(nSubblocks);
    *destP = *DiskAddr96::invalidDiskAddrP;
    if (movesBeforeStop == 0)
      return DEFRAG_STOP;
    if (movesBeforeStop > 0)
      movesBeforeStop--;
    if (answer != DEFRAG_MOVE)
      return answer;
    if (getAllocP(sgP)->allocRestricted(nullptr, 0, diskIdx, nSubblocks, 1, destP, lsnP) != E_OK)
      return DEFRAG_KEEP_ERROR;
    reservedSectors.insert({destP->getDiskNum(), destP->getSector()});
    return DEFRAG_MOVE;
  }
  StripeGroup *sgP;
  int answer = DEFRAG_MOVE;
  // When not negative: the moves answered before the run is stopped.
  int movesBeforeStop = -1;
  std::vector<int> asked;
  std::set<std::pair<int, uint64_t>> reservedSectors;
};

// The writes the disks were asked for, and whether writes to reserved
// destinations fail.
std::vector<std::pair<int, uint64_t>> diskWrites;
const FreshPlaceAnalysis *failWritesTo = nullptr;
#ifdef KOVA_TEST_HOOKS
int recordingTransfer(const MBDoDiskIOParms *doioP)
{
  if (doioP->op != DiskWrite)
    return 0;
  const std::pair<int, uint64_t> at{doioP->diskAddr.getDiskNum(), doioP->diskAddr.getSector()};
  diskWrites.push_back(at);
  return failWritesTo != nullptr && failWritesTo->reservedSectors.count(at) != 0 ? 5 : 0;
}
#endif

// nFull whole blocks, then a last block of tailBytes (0: none), flushed.
void writeFileBlocks(OpenFile *ofP, int nFull, int tailBytes)
{
  const int bs = ofP->metadata.getDataBytesPerFileBlock();
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, nFull, bs));
  if (tailBytes > 0)
  {
    FSOperation w;
    ASSERT_EQ(w.acquireBuffer(nFull, lm_xw, ofP, fsoFetchBlock | LO_CREAT), E_OK);
    const std::string bytes = blockPattern(tailBytes, nFull);
    FilePosition pos{int64_t{nFull} * bs, nFull, 0};
    EXPECT_EQ(w.bgP->modifyBuffer(&w, bytes.data(), tailBytes, &pos, 0), E_OK);
    // The last block committed as a fragment of what it holds.
    ASSERT_EQ(ofP->AcquireFlushFlag(0, 0), E_OK);
    EXPECT_EQ(w.bgP->shrinkToFit(), E_OK);
    EXPECT_EQ(w.bgP->flushBuffer(1), E_OK);
    ofP->ReleaseFlushFlag(0);
    w.releaseBuffer(0, lm_nl);
    ASSERT_EQ(ofP->metadata.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  }
}

// defragFile as the defragmentation step calls it: the file opened in xw
// with the inode token in xw, the run on its inode; the lock mode it left
// in *modeP.
Errno defragOnce(StripeGroup *sgP, OpenFile *ofP, defragData *runP, int fragm, int *modeP = nullptr)
{
  runP->curInode = static_cast<int32_t>(ofP->getInodeNum());
  runP->curFragmFlags = fragm;
  FSOperation op;
  Errno err = op.CheckSGUse(sgP);
  if (err == E_OK)
    err = lockAsMetanode(op, ofP, 0x9000000);
  if (err != E_OK)
    return err;
  err = ofP->metadata.defragFile(&op, runP);
  if (modeP != nullptr)
    *modeP = op.lockmode;
  op.relFileLock();
  return err;
}

class FileDefrag : public CreateHandlers
{
 public:
  std::vector<OpenInstance *> opened;
  std::vector<int> inPass;
  std::unique_ptr<FreshPlaceAnalysis> analysis;
  defragData run;

  void SetUp() override
  {
    CreateHandlers::SetUp();
    if (d.sg == nullptr)
      return;
    stockInstances(8);
    analysis.reset(new FreshPlaceAnalysis(d.sg));
    inPass.assign(static_cast<size_t>(d.sg->sgDesc.nDiskDataItems), 0);
    run.nDisk = static_cast<int>(inPass.size());
    run.passOfDisk = inPass.data();
    run.curPass = 1;  // the disks marked 1 are in the pass
    run.analysisP = analysis.get();
    diskWrites.clear();
    failWritesTo = nullptr;
#ifdef KOVA_TEST_HOOKS
    DiskSched::directTransferGateP = recordingTransfer;
#endif
  }
  void TearDown() override
  {
#ifdef KOVA_TEST_HOOKS
    DiskSched::directTransferGateP = nullptr;
#endif
    for (OpenInstance *oiP : opened)
      (void)oiP->deleteOpenInstance();
    CreateHandlers::TearDown();
  }
  OpenFile *openFile(const char *name)
  {
    FileUID id;
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(PVXCreate(d.sg, rootId(), name, 0x3, nullptr, 1, kReg, 022, 0, &id, nullptr, &oiP,
                        CREATE_WANT_INSTANCE, 0, nullptr),
              E_OK)
      << name;
    if (oiP == nullptr)
      return nullptr;
    opened.push_back(oiP);
    return oiP->ofP.get();
  }
  void writeFile(OpenFile *ofP, int nFull, int tailBytes) { writeFileBlocks(ofP, nFull, tailBytes); }
  // Block b's first bytes replaced in its buffer, which stays dirty.
  void modifyBlock(OpenFile *ofP, int64_t b, const std::string &bytes)
  {
    FSOperation w;
    ASSERT_EQ(w.acquireBuffer(b, lm_xw, ofP, fsoFetchBlock | LO_CREAT), E_OK);
    FilePosition pos{b * ofP->metadata.getDataBytesPerFileBlock(), b, 0};
    ASSERT_EQ(w.bgP->modifyBuffer(&w, bytes.data(), static_cast<int32_t>(bytes.size()), &pos, 0), E_OK);
    w.releaseBuffer(0, lm_nl);
  }
  Errno defrag(OpenFile *ofP, int fragm, int *modeP = nullptr) { return defragOnce(d.sg, ofP, &run, fragm, modeP); }
  std::vector<fsDiskAddr> mapped(OpenFile *ofP, int n)
  {
    std::vector<fsDiskAddr> v;
    for (int b = 0; b < n; b++)
      v.push_back(mappedBlock(ofP, b));
    return v;
  }
  std::string replicaBytes(const fsDiskAddr &a, int r, int bytes)
  {
    return d.readSectors(a.da[r].getDiskNum() - 1, static_cast<int64_t>(a.da[r].getSector()), bytes / 512);
  }
  int writesAt(const DiskAddr96 &da) const
  {
    int n = 0;
    for (const auto &w : diskWrites)
      n += w.first == da.getDiskNum() && w.second == da.getSector() ? 1 : 0;
    return n;
  }
};

bool sameAddr(const fsDiskAddr &a, const fsDiskAddr &b)
{
  return a.nSubblocks == b.nSubblocks && static_cast<const RepDiskAddr &>(a) == static_cast<const RepDiskAddr &>(b);
}

// Which data blocks are examined: with 32 subblocks per block (what every
// file system has) only the last; none for a fragment in a full block or
// on a disk outside the pass.  Each examined block moves, keeps its bytes, and
// its old space is free.
struct ExamineCase
{
  const char *name;
  int fragm;
  bool diskInPass;
  std::vector<int> moved;  // the blocks of 0..3 whose address changes
};

void checkExamined(FileDefrag *t, const ExamineCase &c)
{
  SCOPED_TRACE(c.name);
  OpenFile *ofP = t->openFile(c.name);
  ASSERT_NE(ofP, nullptr);
  const int bs = ofP->metadata.getDataBytesPerFileBlock();
  const int sub = t->d.sg->sgDesc.subblockSize;
  ASSERT_NO_FATAL_FAILURE(t->writeFile(ofP, 3, 3 * sub));
  const std::vector<fsDiskAddr> before = t->mapped(ofP, 4);
  ASSERT_EQ(before[3].nSubblocks, 3) << "the last block is a fragment of 3 subblocks";
  for (const fsDiskAddr &a : before)
    ASSERT_EQ(a.nValidDiskAddrs, 1);
  t->inPass.assign(t->inPass.size(), 0);
  if (c.diskInPass)
    for (const fsDiskAddr &a : before)
      t->inPass[static_cast<size_t>(a.da[0].getDiskNum() - 1)] = 1;
  const int64_t freeBefore = t->blocks->freeSubblocks();
  t->analysis->asked.clear();

  int mode = -1;
  ASSERT_EQ(t->defrag(ofP, c.fragm, &mode), E_OK);
  EXPECT_EQ(mode, lm_rf) << "the file lock went down to rf";

  const std::vector<fsDiskAddr> after = t->mapped(ofP, 4);
  EXPECT_EQ(t->analysis->asked.size(), c.moved.size()) << "replicas analysed";
  for (int b = 0; b < 4; b++)
  {
    SCOPED_TRACE("block " + std::to_string(b));
    const bool moves = std::find(c.moved.begin(), c.moved.end(), b) != c.moved.end();
    const fsDiskAddr &was = before[static_cast<size_t>(b)];
    const fsDiskAddr &now = after[static_cast<size_t>(b)];
    EXPECT_EQ(!sameAddr(was, now), moves);
    ASSERT_EQ(now.nValidDiskAddrs, 1);
    EXPECT_EQ(now.nSubblocks, was.nSubblocks);
    EXPECT_EQ(now.da[0].getDiskNum(), was.da[0].getDiskNum()) << "a fragment stays on its disk";
    const int len = b == 3 ? 3 * sub : bs;
    EXPECT_TRUE(t->replicaBytes(now, 0, len) == blockPattern(len, b)) << "the block keeps its bytes";
    EXPECT_TRUE(t->blocks->isAllocated(now, now.nSubblocks));
    if (moves)
    {
      EXPECT_FALSE(t->blocks->isAllocated(was, was.nSubblocks)) << "the old space is free";
    }
  }
  EXPECT_EQ(t->blocks->freeSubblocks(), freeBefore) << "a move neither takes nor leaks space";
  EXPECT_FALSE(t->blocks->holdsNewSpace());
}

TEST_F(FileDefrag, OnlyTheLastBlockIsExaminedWithThirtyTwoSubblocksPerBlock)
{
  const ExamineCase cases[] = {
    {"last", FRAGM_LAST_BLOCK, true, {3}},
    {"fullBlock", FRAGM_IN_FULL_BLK, true, {}},
    {"otherDisk", FRAGM_LAST_BLOCK, false, {}},
  };
  for (const ExamineCase &c : cases)
    ASSERT_NO_FATAL_FAILURE(checkExamined(this, c));
}

// Blocks on two disks, the pass on the first only: a clean buffer is
// written to the moved replica alone, a dirty one to both, so the replica
// that stays gets the change too.
TEST_F(FileDefrag, ADirtyBufferReachesEveryReplicaAndACleanOneOnlyTheMovedOne)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the writes are seen through a test-build hook of the disk layer";
#endif
  StripeGroupDesc &g = d.sg->sgDesc;
  g.nDataFailureGroups = g.nMetadataFailureGroups = 2;
  g.poolDataP[0].nDataFGs = g.poolDataP[0].nMetadataFGs = 2;
  g.poolDataP[0].nDataDisks = g.poolDataP[0].nMetadataDisks = 2;
  const ext_cred_t root = {};
  for (const bool dirty : {false, true})
  {
    SCOPED_TRACE(dirty ? "dirty" : "clean");
    OpenFile *ofP = openFile(dirty ? "dirty" : "clean");
    ASSERT_NE(ofP, nullptr);
    const int sub = g.subblockSize;
    ASSERT_NO_FATAL_FAILURE(writeFile(ofP, 1, 4 * sub));
    qxfattrReasonCodeInfo rc = {-1, -1, -1};
    const QXfattrChange two = {QX_CHANGE_REPLICATION | QX_RESTRIPE, 0, 2, 0, 0, 0, nullptr};
    ASSERT_EQ(PVXSetQXfattr(opened.back(), two, &root, &rc), E_OK);
    ASSERT_EQ(ofP->metadata.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
    const fsDiskAddr before = mappedBlock(ofP, 1);
    ASSERT_EQ(before.nValidDiskAddrs, 2);
    const std::string bytes = dirty ? blockPattern(4 * sub, 17) : blockPattern(4 * sub, 1);
    if (dirty)
    {
      ASSERT_NO_FATAL_FAILURE(modifyBlock(ofP, 1, bytes));
    }
    inPass.assign(inPass.size(), 0);
    inPass[static_cast<size_t>(before.da[0].getDiskNum() - 1)] = 1;
    diskWrites.clear();

    ASSERT_EQ(defrag(ofP, FRAGM_LAST_BLOCK), E_OK);
    const fsDiskAddr after = mappedBlock(ofP, 1);
    ASSERT_EQ(after.nValidDiskAddrs, 2);
    EXPECT_FALSE(after.da[0] == before.da[0]) << "the replica in the pass moved";
    EXPECT_TRUE(after.da[1] == before.da[1]) << "the other stayed";
    EXPECT_EQ(writesAt(before.da[1]), dirty ? 1 : 0) << "writes of the replica that stayed";
    for (int r = 0; r < 2; r++)
      EXPECT_TRUE(replicaBytes(after, r, 4 * sub) == bytes) << "replica " << r;
    fsDiskAddr movedFrom = before;
    movedFrom.nValidDiskAddrs = 1;
    EXPECT_FALSE(blocks->isAllocated(movedFrom, before.nSubblocks)) << "the moved-from replica is free";
    EXPECT_TRUE(blocks->isAllocated(after, after.nSubblocks));
  }
}

// A dirty last block in new space its commit has not logged yet: the
// block moves from that new space, the map's change replaces the
// committed place, and both are free after it (none left taken by no
// file); the destination holds the bytes not written before.
TEST_F(FileDefrag, ADirtyBlockInUncommittedNewSpaceMovesAndFreesBothOldPlaces)
{
  OpenFile *ofP = openFile("renewed");
  ASSERT_NE(ofP, nullptr);
  const int sub = d.sg->sgDesc.subblockSize;
  ASSERT_NO_FATAL_FAILURE(writeFile(ofP, 1, 4 * sub));
  const fsDiskAddr committed = mappedBlock(ofP, 1);
  const int64_t freeBefore = blocks->freeSubblocks();
  const std::string bytes = blockPattern(4 * sub, 23);
  ASSERT_NO_FATAL_FAILURE(modifyBlock(ofP, 1, bytes));
  fsDiskAddr fresh;
  {
    FSOperation w;
    ASSERT_EQ(w.acquireBuffer(1, lm_xw, ofP, fsoFetchBlock), E_OK);
    ASSERT_EQ(ofP->AcquireFlushFlag(0, 0), E_OK);
    EXPECT_EQ(w.bgP->reallocAssigned(4, 1), E_OK);
    fresh = w.bgP->assigned;
    EXPECT_EQ(w.bgP->addrDirty, 1);
    ofP->ReleaseFlushFlag(0);
    w.releaseBuffer(0, lm_nl);
  }
  ASSERT_FALSE(sameAddr(fresh, committed));
  ASSERT_TRUE(sameAddr(mappedBlock(ofP, 1), committed)) << "the new space is not committed yet";
  inPass.assign(inPass.size(), 0);
  inPass[static_cast<size_t>(fresh.da[0].getDiskNum() - 1)] = 1;
  inPass[static_cast<size_t>(committed.da[0].getDiskNum() - 1)] = 1;

  ASSERT_EQ(defrag(ofP, FRAGM_LAST_BLOCK), E_OK);
  const fsDiskAddr after = mappedBlock(ofP, 1);
  EXPECT_FALSE(sameAddr(after, committed));
  EXPECT_FALSE(sameAddr(after, fresh)) << "the block moved from its new space";
  EXPECT_TRUE(replicaBytes(after, 0, 4 * sub) == bytes) << "the destination holds the dirty bytes";
  EXPECT_FALSE(blocks->isAllocated(committed, committed.nSubblocks)) << "the committed place is free";
  EXPECT_FALSE(blocks->isAllocated(fresh, fresh.nSubblocks)) << "the new space is free";
  EXPECT_TRUE(blocks->isAllocated(after, after.nSubblocks));
  EXPECT_EQ(blocks->freeSubblocks(), freeBefore) << "a move neither takes nor leaks space";
}

// A move whose destination cannot be written leaves the block where it
// was and gives the reservation back; an analysis that stops the run ends
// the call with 666 and nothing taken.
TEST_F(FileDefrag, AMoveThatDoesNotCompleteGivesItsReservationBack)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "the write error comes from a test-build hook of the disk layer";
#endif
  OpenFile *ofP = openFile("failing");
  ASSERT_NE(ofP, nullptr);
  const int sub = d.sg->sgDesc.subblockSize;
  ASSERT_NO_FATAL_FAILURE(writeFile(ofP, 1, 2 * sub));
  const fsDiskAddr before = mappedBlock(ofP, 1);
  inPass.assign(inPass.size(), 1);
  const int64_t freeBefore = blocks->freeSubblocks();

  failWritesTo = analysis.get();
  EXPECT_EQ(defrag(ofP, FRAGM_LAST_BLOCK), E_OK) << "a failed move is only traced";
  failWritesTo = nullptr;
  EXPECT_EQ(analysis->asked.size(), 1u);
  EXPECT_TRUE(sameAddr(mappedBlock(ofP, 1), before));
  EXPECT_EQ(blocks->freeSubblocks(), freeBefore) << "the reservation is given back";
  EXPECT_TRUE(replicaBytes(before, 0, 2 * sub) == blockPattern(2 * sub, 1));

  analysis->answer = DEFRAG_STOP;
  EXPECT_EQ(defrag(ofP, FRAGM_LAST_BLOCK), E_PANIC);
  EXPECT_TRUE(sameAddr(mappedBlock(ofP, 1), before));
  EXPECT_EQ(blocks->freeSubblocks(), freeBefore);
}

// A run stopped while a block of two replicas in the pass had its first
// destination reserved: 666, the reservation given back, the block where
// it was; for a data block and for an indirect block.
TEST_F(FileDefrag, ARunStoppedBetweenTwoReplicasGivesTheFirstReservationBack)
{
  StripeGroupDesc &g = d.sg->sgDesc;
  g.nDataFailureGroups = g.nMetadataFailureGroups = 2;
  g.poolDataP[0].nDataFGs = g.poolDataP[0].nMetadataFGs = 2;
  g.poolDataP[0].nDataDisks = g.poolDataP[0].nMetadataDisks = 2;
  OpenFile *ofP = openFile("stopped");
  ASSERT_NE(ofP, nullptr);
  FileMetadata &m = ofP->metadata;
  const int bs = m.getDataBytesPerFileBlock();
  const int nBlocks = m.dataPtrsPerInode + 3;
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, nBlocks, bs));
  const ext_cred_t root = {};
  qxfattrReasonCodeInfo rc = {-1, -1, -1};
  const QXfattrChange two = {QX_CHANGE_REPLICATION | QX_RESTRIPE, 0, 2, 0, 0, 0, nullptr};
  ASSERT_EQ(PVXSetQXfattr(opened.back(), two, &root, &rc), E_OK);
  ASSERT_EQ(m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessNextIndBlock(1, 0, 1, &ibdP), E_OK);
  ASSERT_NE(ibdP, nullptr);
  const fsDiskAddr indBefore = ibdP->assignedIndDA;
  m.releaseIndirectBlock(ibdP);
  ASSERT_EQ(indBefore.nValidDiskAddrs, 2);
  const fsDiskAddr lastBefore = mappedBlock(ofP, nBlocks - 1);
  ASSERT_EQ(lastBefore.nValidDiskAddrs, 2);
  inPass.assign(inPass.size(), 1);
  const int64_t freeBefore = blocks->freeSubblocks();
  struct Case
  {
    const char *name;
    int fragm;
  };
  for (const Case &c : {Case{"data", FRAGM_LAST_BLOCK}, Case{"indirect", FRAGM_IN_FULL_BLK}})
  {
    SCOPED_TRACE(c.name);
    analysis->asked.clear();
    analysis->movesBeforeStop = 1;
    EXPECT_EQ(defrag(ofP, c.fragm), E_PANIC);
    EXPECT_EQ(analysis->asked.size(), 2u) << "both replicas analysed";
    EXPECT_EQ(blocks->freeSubblocks(), freeBefore) << "the first destination is given back";
    EXPECT_TRUE(sameAddr(mappedBlock(ofP, nBlocks - 1), lastBefore));
    ASSERT_EQ(m.accessNextIndBlock(1, 0, 1, &ibdP), E_OK);
    ASSERT_NE(ibdP, nullptr);
    EXPECT_TRUE(static_cast<const RepDiskAddr &>(ibdP->assignedIndDA) == static_cast<const RepDiskAddr &>(indBefore));
    m.releaseIndirectBlock(ibdP);
  }
}

// A file past what its inode maps, with only its indirect blocks to treat:
// each level-1 block moves (one of its two replicas, the one in the pass),
// its parent names the new place, the old space is free, and the data
// blocks read through the block read back from disk are those of before.
TEST_F(FileDefrag, AMovedIndirectBlockIsNamedByItsParentAndItsOldSpaceFreed)
{
  OpenFile *ofP = openFile("big");
  ASSERT_NE(ofP, nullptr);
  FileMetadata &m = ofP->metadata;
  const int bs = m.getDataBytesPerFileBlock();
  const int nBlocks = m.dataPtrsPerInode + 3;
  ASSERT_NO_FATAL_FAILURE(writeBlocks(ofP, nBlocks, bs));
  ASSERT_EQ(m.getIndirectionLevel(), 2);
  const std::vector<fsDiskAddr> dataBefore = mapped(ofP, nBlocks);
  const int indBytes = d.sg->sgDesc.indirectBlockSize;
  auto indirectAddrs = [&] {
    std::vector<fsDiskAddr> v;
    int64_t next = 0;
    for (;;)
    {
      indBlockDesc *ibdP = nullptr;
      EXPECT_EQ(m.accessNextIndBlock(1, next, 1, &ibdP), E_OK);
      if (ibdP == nullptr)
        break;
      v.push_back(ibdP->assignedIndDA);
      next = ibdP->getIndIndex() + 1;
      m.releaseIndirectBlock(ibdP);
    }
    return v;
  };
  const std::vector<fsDiskAddr> indBefore = indirectAddrs();
  ASSERT_FALSE(indBefore.empty());
  inPass.assign(inPass.size(), 0);
  inPass[static_cast<size_t>(indBefore[0].da[0].getDiskNum() - 1)] = 1;
  const int64_t freeBefore = blocks->freeSubblocks();

  ASSERT_EQ(defrag(ofP, FRAGM_IN_FULL_BLK), E_OK);
  const std::vector<fsDiskAddr> indAfter = indirectAddrs();
  ASSERT_EQ(indAfter.size(), indBefore.size());
  EXPECT_EQ(analysis->asked.size(), indBefore.size()) << "only the indirect blocks were examined";
  for (size_t i = 0; i < indAfter.size(); i++)
  {
    SCOPED_TRACE("indirect block " + std::to_string(i));
    const fsDiskAddr &was = indBefore[i];
    const fsDiskAddr &now = indAfter[i];
    ASSERT_EQ(now.nValidDiskAddrs, was.nValidDiskAddrs);
    EXPECT_FALSE(now.da[0] == was.da[0]) << "the replica in the pass moved";
    for (int r = 1; r < now.nValidDiskAddrs; r++)
      EXPECT_TRUE(now.da[r] == was.da[r]) << "the others stayed";
    ASSERT_GE(now.nValidDiskAddrs, 2);
    EXPECT_TRUE(replicaBytes(now, 0, indBytes) == replicaBytes(now, 1, indBytes))
      << "the moved replica holds what the one that stayed holds";
    fsDiskAddr oldReplica = was;
    oldReplica.nValidDiskAddrs = 1;
    EXPECT_FALSE(blocks->isAllocated(oldReplica, d.sg->sgDesc.subblocksPerIndBlock)) << "the old space is free";
  }
  EXPECT_EQ(blocks->freeSubblocks(), freeBefore);
  // The inode on disk (the level-1 blocks' parent) names the new places.
  const std::string img = inodeImage(static_cast<int>(ofP->getInodeNum()));
  const auto *ip = reinterpret_cast<const Inode *>(img.data());
  const StripeGroupDesc &g = d.sg->sgDesc;
  const auto *slots = reinterpret_cast<const DiskAddr96 *>(img.data() + Inode::getHeaderLen(&g));
  for (size_t i = 0; i < indAfter.size(); i++)
  {
    RepDiskAddr a;
    a.getFromArray(slots, static_cast<int>(i), ip->maxMetadataReplicas, g.diskAddrSize);
    EXPECT_TRUE(a == static_cast<const RepDiskAddr &>(indAfter[i])) << "the inode's slot " << i;
  }
  // Read back from its new place, the block maps what it mapped.
  for (size_t i = 0; i < indAfter.size(); i++)
    m.invalidateIndirectBlock(static_cast<int64_t>(i));
  const std::vector<fsDiskAddr> dataAfter = mapped(ofP, nBlocks);
  for (int b = 0; b < nBlocks; b++)
    EXPECT_TRUE(sameAddr(dataAfter[static_cast<size_t>(b)], dataBefore[static_cast<size_t>(b)])) << b;
}

// ---- A move killed at either of its trigger points: the child makes a
// file of a block and a 3-subblock fragment and defragments it with every
// disk in the pass; after the replay of its log the file reads the same.
OpenFile *childFileP = nullptr;

const std::vector<NamespaceOps::Scenario> &NamespaceOps::scenarios()
{
  static const std::vector<Scenario> all = {
    {"defrag",
     [](NamespaceOps *t) {
       stockInstances(8);
       // What the handlers' fixture gives a mounted file system.
       auto *ccP = new ClusterConfiguration(0, 100);
       ccP->ccUseCount = 1;
       t->d.sg->homeClusterP = ccP;
       SharedSegmentSwizzledBase = 1;
       SharedSegmentSwizzledMax = 0xFFFFFFFEu;
       shSeg()->daemonActive = 1;
       FileUID id;
       OpenInstance *oiP = nullptr;
       ASSERT_EQ(PVXCreate(t->d.sg, rootId(), "f", 0x3, nullptr, 1, kReg, 022, 0, &id, nullptr, &oiP,
                           CREATE_WANT_INSTANCE, 0, nullptr),
                 E_OK);
       childFileP = oiP->ofP.get();
       ASSERT_NO_FATAL_FAILURE(writeFileBlocks(childFileP, 1, 3 * t->d.sg->sgDesc.subblockSize));
     },
     [](NamespaceOps *t) {
       std::vector<int> inPass(static_cast<size_t>(t->d.sg->sgDesc.nDiskDataItems), 1);
       FreshPlaceAnalysis analysis(t->d.sg);
       defragData run;
       run.nDisk = static_cast<int>(inPass.size());
       run.passOfDisk = inPass.data();
       run.curPass = 1;  // the disks marked 1 are in the pass
       run.analysisP = &analysis;
       (void)defragOnce(t->d.sg, childFileP, &run, FRAGM_LAST_BLOCK);
     }},
  };
  return all;
}

TEST_F(NamespaceOps, KilledChild)
{
  if (child == nullptr)
    GTEST_SKIP() << "run as a child only";
  std::vector<std::string> f = split(child);
  for (const Scenario &sc : scenarios())
    if (f[1] == sc.name)
    {
      sc.before(this);
      TriggerPoint::arm(f[0].c_str(), 1);
      sc.op(this);
      ADD_FAILURE() << "the operation went past " << f[0];
      return;
    }
  ADD_FAILURE() << "no scenario " << f[1];
}

void expectSameAfterKill(FileDefrag *t, const char *point)
{
  ASSERT_NO_FATAL_FAILURE(t->killAndReplay(point, "defrag"));
  std::map<std::string, int> tree = t->checkTreeOnDisk();
  ASSERT_EQ(tree.count("/f"), 1u);
  const std::string img = t->inodeImage(tree["/f"]);
  const auto *ip = reinterpret_cast<const Inode *>(img.data());
  const StripeGroupDesc &g = t->d.sg->sgDesc;
  ASSERT_EQ(ip->lastBlockSubblocks, 3);
  const auto *slots = reinterpret_cast<const DiskAddr96 *>(img.data() + Inode::getHeaderLen(&g));
  const int bs = g.fullBlockSize;
  for (int b = 0; b < 2; b++)
  {
    fsDiskAddr a;
    a.getFromArray(slots, b, ip->maxDataReplicas, g.diskAddrSize);
    ASSERT_TRUE(a.isOK()) << "block " << b;
    const int len = b == 1 ? 3 * g.subblockSize : bs;
    EXPECT_TRUE(t->replicaBytes(a, 0, len) == blockPattern(len, b)) << "block " << b;
  }
}

TEST_F(FileDefrag, AMoveKilledAfterTheMapChangeReadsTheSameAfterTheReplay)
{
  if (child != nullptr)
    GTEST_SKIP();
  ASSERT_NO_FATAL_FAILURE(expectSameAfterKill(this, "defragBufferAfterupdateDataBlockDiskAddr"));
}

TEST_F(FileDefrag, AMoveKilledAfterTheOldSpaceWasFreedReadsTheSameAfterTheReplay)
{
  if (child != nullptr)
    GTEST_SKIP();
  ASSERT_NO_FATAL_FAILURE(expectSameAfterKill(this, "defragBufferAfterdeallocBlock"));
}

}  // namespace
