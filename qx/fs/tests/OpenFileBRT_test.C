// The open file's byte-range token on the write-back fixture's file (two
// file-backed disks, the recovery log open): a give-back for a reader
// writes the range back and keeps its data without forcing the log, one
// for a writer drops the data and forces the log through the range's
// last logged change, a directory's makes the module forget its cached
// misses, a failed write-back panics the file system and answers the
// revoke 666 with the token kept; and the module's release is rounded
// to whole blocks.
#include <gtest/gtest.h>

#include <vector>

#include "qx/disk/DiskSched.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/tests/writeBackFixture.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/tmrpc/TokenRequest.h"

namespace {

using namespace writebacktest;

// What reached the token client.
struct TokenCall
{
  int mode;
  int flags;
  ByteRange required;
  RevokeReq *revokeP;
};
std::vector<TokenCall> tokenCalls;
std::vector<Errno> revokeReplies;

Errno recordRangeAcquire(ClientRangeToken *, CacheObj *, int mode, int *newModeP, int flags, ByteRange required,
                         ByteRange, ByteRange *, const void *, int, RevokeReq *revokeP)
{
  tokenCalls.push_back({mode, flags, required, revokeP});
  if (newModeP != nullptr)
    *newModeP = mode;
  return E_OK;
}

void recordReply(RevokeReq *, Errno err)
{
  revokeReplies.push_back(err);
}

const TokenClientCalls recordingCalls = {nullptr, nullptr, recordRangeAcquire, nullptr, nullptr, recordReply};

// A revoke request as the token client would hand one over; only its
// address is used here.
RevokeReq *const aRevoke = reinterpret_cast<RevokeReq *>(static_cast<uintptr_t>(0x1000));

class OpenFileBRTTest : public WriteBack
{
 public:
  void SetUp() override
  {
    WriteBack::SetUp();
    // The file's range token, as the open-file cache registers it (the
    // write-back fixture registers only lock objects); again is refused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    (void)SharedHashTab::registerObjType(objClassFile, objTypeBR, offsetof(OpenFile, brLk), 1);
#pragma GCC diagnostic pop
    installOpenFileBRT();
    setTokenClientCalls(&recordingCalls);
    tokenCalls.clear();
    revokeReplies.clear();
    fakeTransport.calls.clear();
  }
  void TearDown() override
  {
    DiskSched::directTransferGateP = nullptr;
    ClientToken::registerLockManagerCalls();
    resetMnodeAnswers();
    WriteBack::TearDown();
  }

  // The file as a cached one with a valid inode, its flush flag free.
  OpenFile *cachedFile(FileMetadata &m)
  {
    OpenFile *fP = fileOf(m);
    fP->cached = 1;
    fP->inodeLk.obj_status = LkObj::valid;
    fP->inodeFlushHolder = 0;
    return fP;
  }
  // The file's fixture hold of the flush flag back before it leaves.
  void done(OpenFile *fP)
  {
    fP->cached = 0;
    fP->inodeFlushHolder = LkObj::myWriterId();
  }
  static int invalidations(uint64_t flags)
  {
    int n = 0;
    for (const FakeCall &c : fakeTransport.calls)
      n += c.cmd == 69 && c.w[2] == flags ? 1 : 0;
    return n;
  }
};

// A revoke for ro writes the range back and keeps its data, and needs no
// log force: the next reader reads what was written.  One for xw drops
// the range's buffers and forces the log through the largest done LSN of
// the range's buffers, though they were written already; a buffer
// outside the range neither counts nor is written or dropped.
TEST_F(OpenFileBRTTest, AReaderKeepsTheDataAndTheLogAWriterForcesIt)
{
  FileMetadata &m = openFile(1);
  OpenFile *fP = cachedFile(m);
  BufferDesc *inside = dirtyBlock(m, 1);
  BufferDesc *outside = dirtyBlock(m, 5);
  const ByteRange range{kBlock, 2 * kBlock - 1};
  EXPECT_EQ(fP->relinquishBRT(range, BRLock::ro, aRevoke, 0, nullptr), E_OK);
  EXPECT_EQ(inside->dataDirty, 0u) << "written back";
  EXPECT_NE(inside->dataValid, 0) << "a reader elsewhere: the data kept";
  EXPECT_EQ(outside->dataDirty, 1u) << "outside the range";
  ASSERT_EQ(tokenCalls.size(), 1u);
  EXPECT_EQ(tokenCalls[0].mode, BRLock::ro);
  EXPECT_EQ(tokenCalls[0].flags, static_cast<int>(CTM_A_RELINQUISH));
  EXPECT_EQ(tokenCalls[0].required.start, range.start);
  EXPECT_EQ(tokenCalls[0].required.end, range.end);
  EXPECT_EQ(tokenCalls[0].revokeP, aRevoke);
  EXPECT_EQ(fP->brl.nXLocksOrRelinquishes, 0u);

  // Logged changes of block 1 and of block 5 the log has not forced yet.
  const int64_t lsn = appendTest(lf, SingleLogRec, 14, 1, 2);
  const int64_t later = appendTest(lf, SingleLogRec, 14, 1, 2);
  inside->dataUpdate.doneLsn = lsn;
  outside->dataUpdate.doneLsn = later;
  const int64_t forcedBefore = lf->getForceLsn();
  ASSERT_LT(forcedBefore, lsn);
  EXPECT_EQ(fP->relinquishBRT(range, BRLock::ro, aRevoke, 0, nullptr), E_OK);
  EXPECT_EQ(lf->getForceLsn(), forcedBefore) << "a reader needs no log force";

  EXPECT_EQ(fP->relinquishBRT(range, BRLock::xw, aRevoke, 0, nullptr), E_OK);
  EXPECT_GE(lf->getForceLsn(), lsn) << "forced through the range's change";
  EXPECT_LT(lf->getForceLsn(), later) << "not through a change outside it";
  ASSERT_EQ(tokenCalls.size(), 3u);
  EXPECT_EQ(tokenCalls[2].mode, BRLock::nl);
  EXPECT_EQ(fP->brl.nXLocksOrRelinquishes, 1u);
  EXPECT_EQ(inside->dataValid, 0) << "a writer elsewhere: the range's data dropped";
  EXPECT_NE(outside->dataValid, 0);
  EXPECT_EQ(outside->dataDirty, 1u);
  EXPECT_TRUE(revokeReplies.empty()) << "the token client answers the revoke";
  EXPECT_EQ(invalidations(0x20000), 0) << "not a directory";
  done(fP);
}

// A directory's give-back makes the module drop its cached misses
// (request 69, 0x20000); an open file that has left the cache gives the
// token back to nl without writing anything; an unknown mode is refused
// with the revoke answered 22 and the token kept.
TEST_F(OpenFileBRTTest, ADirectoryAnUncachedFileAndABadMode)
{
  FileMetadata &m = openFile(1);
  OpenFile *fP = cachedFile(m);
  m.inode.mode = 040755;
  EXPECT_EQ(fP->relinquishBRT({0, kAll}, BRLock::ro, aRevoke, 0, nullptr), E_OK);
  EXPECT_EQ(invalidations(0x20000), 1);

  m.inode.mode = 0100644;
  BufferDesc *b = dirtyBlock(m, 0);
  fP->cached = 0;
  events.clear();
  tokenCalls.clear();
  EXPECT_EQ(fP->relinquishBRT({0, kAll}, BRLock::ro, aRevoke, 0, nullptr), E_OK);
  EXPECT_EQ(kinds(), "") << "nothing written";
  EXPECT_EQ(b->dataDirty, 1u);
  ASSERT_EQ(tokenCalls.size(), 1u);
  EXPECT_EQ(tokenCalls[0].mode, BRLock::nl) << "an uncached file keeps nothing";

  fP->cached = 1;
  tokenCalls.clear();
  EXPECT_EQ(fP->relinquishBRT({0, kAll}, BRLock::sx, aRevoke, 0, nullptr), E_INVAL);
  EXPECT_TRUE(tokenCalls.empty());
  ASSERT_EQ(revokeReplies.size(), 1u);
  EXPECT_EQ(revokeReplies[0], E_INVAL);
  b->dataDirty = 0;
  m.dirtyDataBufs = 0;
  done(fP);
}

// A write-back that fails cannot let the token go: the file system
// panics, the revoke is answered 666 and the token client is not asked.
TEST_F(OpenFileBRTTest, AFailedWriteBackPanicsAndAnswers666)
{
  FileMetadata &m = openFile(1);
  OpenFile *fP = cachedFile(m);
  (void)dirtyBlock(m, 0);
  DiskSched::directTransferGateP = [](const MBDoDiskIOParms *) { return 5; };
  EXPECT_NE(fP->relinquishBRT({0, kAll}, BRLock::xw, aRevoke, 0, nullptr), E_OK);
  DiskSched::directTransferGateP = nullptr;
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_TRUE(tokenCalls.empty()) << "the token is kept";
  ASSERT_EQ(revokeReplies.size(), 1u);
  EXPECT_EQ(revokeReplies[0], E_PANIC);
  done(fP);
}

// With its last range token gone a node that is not the file's metanode
// drops the file's cached indirect blocks, which it can no longer trust;
// the metanode keeps them.
TEST_F(OpenFileBRTTest, TheLastTokenOffTheMetanodeDropsTheIndirectBlocks)
{
  FileMetadata &m = openFile(2);
  (void)dirtyBlock(m, 0);
  ASSERT_EQ(flush(m, FLUSH_WRITE_INDIRECTS), E_OK);
  ASSERT_EQ(m.dirtyIndBufs, 0);
  OpenFile *fP = cachedFile(m);
  // Looked up as the fixture does, holding the flush flag.
  auto isCached = [&] {
    fP->inodeFlushHolder = LkObj::myWriterId();
    indBlockDesc *p = cached(m, 1, 0);
    if (p != nullptr)
      p->unlockInd();
    fP->inodeFlushHolder = 0;
    return p != nullptr;
  };
  ASSERT_TRUE(isCached());
  static bool metanode;
  for (bool mn : {true, false})
  {
    metanode = mn;
    mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & (metanode ? MN_ACTIVE : MN_NOT)) != 0; };
    EXPECT_EQ(fP->relinquishBRT({0, kAll}, BRLock::ro, aRevoke, 0, nullptr), E_OK);
    mnodeStatusAnswerP = nullptr;
    EXPECT_EQ(isCached(), mn) << (mn ? "the metanode" : "another node");
  }
  done(fP);
}

// A voluntary release of a range rounded out to whole blocks (as request
// 86 rounds the module's) writes the rounded range back; it gives the token
// back of its own accord (flags 1, nothing to answer) under a release
// lock it gives back after.
TEST_F(OpenFileBRTTest, AReleaseIsRoundedToWholeBlocks)
{
  FileMetadata &m = openFile(1);
  OpenFile *fP = cachedFile(m);
  BufferDesc *b = dirtyBlock(m, 1);
  EXPECT_EQ(fP->releaseBRT(fP->brl.stretch({kBlock + 100, kBlock + 200}), 0), E_OK);
  EXPECT_EQ(b->dataDirty, 0u) << "the block around the range written back";
  EXPECT_TRUE(fP->brl.heldListHeadPP[BRLock::xw].isNull()) << "the release lock given back";
  EXPECT_EQ(fP->brl.fetchingThread, 0u);
  EXPECT_TRUE(revokeReplies.empty());
  EXPECT_EQ(fP->brl.nXLocksOrRelinquishes, 2u) << "the release lock and the give-back to nl";
  done(fP);
}

}  // namespace
