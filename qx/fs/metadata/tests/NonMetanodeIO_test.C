// A node that is not a file's metanode reads and writes the file through
// it: leaf indirect blocks fetched in part, address changes shipped in
// batches, the paired change, the file's flush, the sync relay, forced
// flags and the stat attributes.  Two copies of one file in this process
// (metanodeExchangeFixture.h): the metanode's handlers run for real, or
// node A's answers are played through the network double.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/disk/DiskSched.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/FileMsgService.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/MNodeBlockMsgs.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/tests/metanodeExchangeFixture.h"
#include "qx/stripe/StripeGroup.h"

namespace nonMetanodeIOTest {

using namespace mnodeExchangeTest;

class NonMetanodeIO : public MetanodeServiceExchange
{
 protected:
  int D = 0;  // slots of a leaf block

  void SetUp() override
  {
    MetanodeServiceExchange::SetUp();
    if (!HasFatalFailure())
      D = cl->dataBlocksPerIndirectBlock;
  }

  // The file at level 2, its leaf blocks holes at the metanode.
  void levelTwo(int64_t blocks)
  {
    openOnBoth(2, {}, blocks * kBlock, true);
    D = cl->dataBlocksPerIndirectBlock;
  }
  // The other node's copy of leaf block idx cached and valid (empty).
  void cacheLeaf(int64_t idx)
  {
    indBlockDesc *p = nullptr;
    ASSERT_EQ(cl->getIndirectDescriptor(1, idx, 1, &p, nullptr), E_OK);
    ASSERT_EQ(cl->getIndirectBuffer(p, 1, 1), E_OK);
    p->lk.obj_status = LkObj::valid;
    cl->releaseIndirectBlock(p);
  }
  // Whether the other node caches leaf idx, and valid.
  int leafState(int64_t idx)  // 0 none, 1 invalid, 2 valid
  {
    indBlockDesc *p = cached(*cl, 1, idx);
    if (p == nullptr)
      return 0;
    const int st = p->isValid() ? 2 : 1;
    cl->releaseIndirectBlock(p);
    return st;
  }
  std::vector<SentMsg> fetches()
  {
    std::vector<SentMsg> v;
    for (const SentMsg &m : toA())
      if (m.hdr.service == MN_SERVICE && m.hdr.msg_type == mnMsgGetIndBlock)
        v.push_back(m);
    return v;
  }
  static SubIndirectBlock subOf(const SentMsg &m)
  {
    SubIndirectBlock s;
    memcpy(&s, m.data.data() + sizeof(FileKey), sizeof s);
    return s;
  }
  Errno queue(int64_t block, int64_t sector)
  {
    return pushIndirectUpdate(cl, block, full(sector), 0);
  }
  ByteRange blocks(int64_t first, int64_t last)
  {
    return ByteRange{static_cast<uint64_t>(first) * kBlock, static_cast<uint64_t>(last + 1) * kBlock - 1};
  }
  // Node A answers every request with this reply (type, data).
  void answerAs(NodeAddr node, int type, const std::string &data)
  {
    net.link.peer(node).mode = FakeLink::ANSWER;
    net.link.peer(node).answer = [type, data](const SentMsg &, int *t, std::string *d) {
      *t = type;
      *d = data;
    };
  }
  template <typename T>
  static std::string bytes(const T &v)
  {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
  }
  std::vector<SentMsg> batchesTo(NodeAddr node)
  {
    std::vector<SentMsg> v;
    for (const SentMsg &m : net.link.sentTo(node))
      if (m.hdr.service == MN_SERVICE && m.hdr.msg_type == mnMsgUpdateDataBlockDiskAddrs)
        v.push_back(m);
    return v;
  }
  static UpdateDBDA batchHeader(const SentMsg &m)
  {
    UpdateDBDA u;
    memcpy(static_cast<void *>(&u), m.data.data(), sizeof u);
    return u;
  }
  int chainCount(int status)
  {
    int n = 0;
    for (IndirectUpdateChunk *chP = chain(*cl); chP != nullptr; chP = chP->nextP.get())
      for (int i = 0; i < chP->count; i++)
        n += chP->updates[i].getStatus() == status ? 1 : 0;
    return n;
  }
};

// Only the partial leaf blocks at the ends of a range are fetched, and
// only their slots asked for; the blocks inside are marked invalid; a
// request for a whole block sends nothing.
TEST_F(NonMetanodeIO, OnlyThePartialEndsOfARangeAreFetched)
{
  levelTwo(8 * 1361);
  ASSERT_GT(D, 8);
  for (int64_t i = 0; i < 5; i++)
    cacheLeaf(i);

  // Inside leaf 1: one message for its slots 1 and 2; the metanode has no
  // such block and nothing of this node's is in it: no copy left.
  ASSERT_EQ(cl->GetSomeDataBlockDiskAddrs(blocks(D + 1, D + 2)), E_OK);
  std::vector<SentMsg> v = fetches();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].data.size(), sizeof(MnGetIndBlockMsg));
  EXPECT_EQ(subOf(v[0]).indBlockIndex, 1);
  EXPECT_EQ(subOf(v[0]).firstDataBlock, 1);
  EXPECT_EQ(subOf(v[0]).lastDataBlock, 2);
  EXPECT_EQ(leafState(1), 0);

  // From slot 3 of leaf 0 to slot 7 of leaf 4: two messages, the ends;
  // leaves 2 and 3 marked invalid without a message.
  ASSERT_EQ(cl->GetSomeDataBlockDiskAddrs(blocks(3, 4 * D + 7)), E_OK);
  v = fetches();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(subOf(v[1]).indBlockIndex, 0);
  EXPECT_EQ(subOf(v[1]).firstDataBlock, 3);
  EXPECT_EQ(subOf(v[1]).lastDataBlock, D - 1);
  EXPECT_EQ(subOf(v[2]).indBlockIndex, 4);
  EXPECT_EQ(subOf(v[2]).firstDataBlock, 0);
  EXPECT_EQ(subOf(v[2]).lastDataBlock, 7);
  EXPECT_EQ(leafState(2), 1);
  EXPECT_EQ(leafState(3), 1);

  // All of leaf 5's slots: no message, the copy invalid, whether the
  // range asks for them or one block's fetch does.
  cacheLeaf(5);
  ASSERT_EQ(cl->GetSomeDataBlockDiskAddrs(blocks(5 * D, 6 * D - 1)), E_OK);
  EXPECT_EQ(fetches().size(), 3u);
  EXPECT_EQ(leafState(5), 1);
  cacheLeaf(6);
  ASSERT_EQ(cl->mnGetSubIndirectBlock(SubIndirectBlock{6, 0, D - 1}), E_OK);
  EXPECT_EQ(fetches().size(), 3u);
  EXPECT_EQ(leafState(6), 1);
}

// A byte-range token taken off the metanode brings the granted range's
// block addresses from it: the fetch of the range's partial leaf blocks;
// a range past the file's blocks is no error of the acquire.  No token
// (nl) and the metanode itself fetch nothing.
TEST_F(NonMetanodeIO, AByteRangeTokenOffTheMetanodeFetchesTheRangesAddresses)
{
  levelTwo(8 * 1361);
  // The file's range token as the open-file cache registers it; the
  // token server grants what is asked.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  (void)SharedHashTab::registerObjType(objClassFile, objTypeBR, offsetof(OpenFile, brLk), 1);
#pragma GCC diagnostic pop
  installOpenFileBRT();
  static const TokenClientCalls grantAsked = {
    fakeAcquire, nullptr,
    [](ClientRangeToken *, CacheObj *, int mode, int *newModeP, int, ByteRange, ByteRange desired,
       ByteRange *grantedP, const void *, int, RevokeReq *) {
      *newModeP = mode;
      if (grantedP != nullptr)
        *grantedP = desired;
      return E_OK;
    },
    nullptr, nullptr, nullptr};
  setTokenClientCalls(&grantAsked);
  OpenFile *cf = cl->ofP.get();
  OpenFile *mf = mn->ofP.get();
  const ByteRange inLeaf1 = blocks(D + 1, D + 2);
  cacheLeaf(1);
  cacheLeaf(20);
  ASSERT_EQ(cf->acquireBRT(inLeaf1, inLeaf1, BRLock::ro), E_OK);
  std::vector<SentMsg> v = fetches();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(subOf(v[0]).indBlockIndex, 1);
  EXPECT_EQ(subOf(v[0]).firstDataBlock, 1);
  EXPECT_EQ(subOf(v[0]).lastDataBlock, 2);

  ASSERT_EQ(cf->acquireBRT(inLeaf1, inLeaf1, BRLock::nl), E_OK);
  ASSERT_EQ(mf->acquireBRT(inLeaf1, inLeaf1, BRLock::xw), E_OK);
  EXPECT_EQ(fetches().size(), 1u) << "no token, or the metanode: nothing fetched";

  const ByteRange past = blocks(20 * D + 1, 20 * D + 2);
  EXPECT_EQ(cf->acquireBRT(past, past, BRLock::xw), E_OK) << "34 is not an error of the acquire";
  EXPECT_EQ(fetches().size(), 2u);
}

// A hole at the metanode with a change of this node's queued in the
// block: the copy is built empty with the change in it, and stays valid;
// the change stays queued.
TEST_F(NonMetanodeIO, AHoleWithAQueuedChangeIsBuiltWithTheChange)
{
  levelTwo(8 * 1361);
  cacheLeaf(1);
  ASSERT_EQ(queue(D + 5, 7000), E_OK);
  ASSERT_EQ(cl->GetSomeDataBlockDiskAddrs(blocks(D + 1, D + 2)), E_OK);
  EXPECT_EQ(fetches().size(), 1u);
  indBlockDesc *p = cached(*cl, 1, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->isValid());
  EXPECT_EQ(slotOf(*cl, p, 5), on1(7000));
  EXPECT_TRUE(slotOf(*cl, p, 1).isNULL() || !slotOf(*cl, p, 1).isOK());
  cl->releaseIndirectBlock(p);
  EXPECT_EQ(cl->nDirtyIndirectUpdates, 1) << "the change stays queued";
}

// The fetch of a file whose addresses are in its inode: the metanode's
// slots, and no more than the inode holds; slots past the file's end are
// 34, the block's header then built empty here, the slots asked for
// invalid and the others as they were.
TEST_F(NonMetanodeIO, AFetchTakesTheMetanodesSlotsAndBeyondTheFileIs34)
{
  OpenFile *cf = cl->ofP.get();
  const int P = cl->dataPtrsPerInode;
  std::string buf(kBlock, '\xAB');
  auto *ibP = reinterpret_cast<IndirectBlock *>(&buf[0]);
  int64_t size = 0;
  int lbs = 0;
  uint64_t fv = 0;
  int64_t synched = 0;
  mn->flushVersion = 17;
  ASSERT_EQ(MNodeMgr::GetSubIndirectBlock(cf, SubIndirectBlock{0, 0, P + 1}, ibP, &size, &lbs, &fv, &synched), E_OK);
  EXPECT_EQ(size, kBlock);
  EXPECT_EQ(fv, 17u);
  EXPECT_EQ(ibP->checksum.get(), NoChecksumWord);
  DiskAddrContainer dac;
  dac.init(ibP->getVar(), kDa, D);
  RepDiskAddr a;
  a.getFromArray(&dac, 0, 1);
  EXPECT_EQ(a, on1(3000));
  for (int i : {P, P + 1})
  {
    a.getFromArray(&dac, i, 1);
    EXPECT_FALSE(a.isOK()) << "slot " << i << " was not received";
  }

  std::string beyond(kBlock, '\xAB');
  ibP = reinterpret_cast<IndirectBlock *>(&beyond[0]);
  EXPECT_EQ(MNodeMgr::GetSubIndirectBlock(cf, SubIndirectBlock{7, 3, 4}, ibP, &size, &lbs, &fv, &synched), E_RANGE);
  EXPECT_EQ(ibP->magic.get(), IndBlockMagic);
  EXPECT_EQ(ibP->checksum.get(), 0x42u);
  EXPECT_EQ(ibP->ibLevel, 0);
  EXPECT_EQ(ibP->ibBlockNum.get(), 7u);
  EXPECT_EQ(ibP->ibInodeNum.get(), cf->getInodeNum());
  dac.init(ibP->getVar(), kDa, D);
  for (int i : {3, 4})
  {
    a.getFromArray(&dac, i, 1);
    EXPECT_FALSE(a.isOK());
  }
  EXPECT_EQ(beyond[IndirectBlock::headerLen + 2 * kDa], '\xAB') << "a slot not asked for is left";
}

// A fetch reply that does not match its request is refused with 22.
TEST_F(NonMetanodeIO, AFetchReplyThatDoesNotMatchIsRefused)
{
  OpenFile *cf = cl->ofP.get();
  struct Case
  {
    const char *what;
    int nDiskAddrs;
    uint64_t blockNum;
    int headerLen;
  } cases[] = {
    {"more slots than asked for", 3, 0, 44},
    {"another block", 2, 5, 44},
    {"a header of another length", 2, 0, 40},
    {"more addresses than came", 200, 0, 44},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    GetDBDA g = {};
    g.headerLen = c.headerLen;
    g.diskAddrSize = kDa;
    g.nDiskAddrs = c.nDiskAddrs;
    IndirectBlock h = {};
    h.ibBlockNum.set(c.blockNum);
    answerAs(net.A, MSGT_REPLY, bytes(g) + bytes(h) + std::string(3 * kDa, '\0'));
    std::string buf(kBlock, '\0');
    int64_t size = 0, synched = 0;
    int lbs = 0;
    uint64_t fv = 0;
    EXPECT_EQ(MNodeMgr::GetSubIndirectBlock(cf, SubIndirectBlock{0, 0, 1}, reinterpret_cast<IndirectBlock *>(&buf[0]),
                                            &size, &lbs, &fv, &synched),
              E_INVAL);
  }
}

// The changes queued here go in one batch, the log forced to the file's
// last allocation first; the metanode applies them in block order, the
// later change of a block last; they stay until the metanode has flushed
// past the batch's stamp.
TEST_F(NonMetanodeIO, ABatchIsAppliedInBlockOrderAndFreedOnceFlushed)
{
  (void)cl->setFileSizeIfBigger(3 * kBlock, 2, 1);
  ASSERT_EQ(queue(2, 6000), E_OK);
  ASSERT_EQ(queue(1, 5000), E_OK);
  ASSERT_EQ(queue(1, 5032), E_OK);
  EXPECT_EQ(cl->nDirtyIndirectUpdates, 3);
  static size_t sentAtForce;
  static int64_t forcedTo;
  sentAtForce = 0;
  forcedTo = 0;
  static std::function<size_t()> batchesNow;
  batchesNow = [this] { return batchesTo(net.A).size(); };
  // The file's last allocation here (no log is open for the copies: the
  // hook sees the force).
  cl->ofP->lastAllocLsn = 0x1234;
  FileMetadata::batchLogForcedWatchP = [](FileMetadata *, int64_t lsn) {
    forcedTo = lsn;
    sentAtForce = batchesNow() + 1;
  };
  mn->flushVersion = 40;
  ASSERT_EQ(cl->mnUpdateSomeDataBlockDiskAddrs(blocks(0, 2), 0), E_OK);
  std::vector<SentMsg> v = batchesTo(net.A);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(sentAtForce, 1u) << "the log forced before the batch went";
  EXPECT_EQ(forcedTo, 0x1234);
  EXPECT_EQ(batchHeader(v[0]).count, 3);
  EXPECT_EQ(v[0].data.size(), sizeof(UpdateDBDA) + 3 * sizeof(IndirectUpdate96));
  EXPECT_EQ(lookup(*mn, 1), full(5032)) << "the later change of block 1 wins";
  EXPECT_EQ(lookup(*mn, 2), full(6000));
  EXPECT_EQ(mn->getFileSize(), 3 * kBlock);
  EXPECT_EQ(cl->nDirtyIndirectUpdates, 0);
  EXPECT_EQ(chainCount(IndirectUpdateEntry::shipped), 3) << "not flushed at the metanode yet";
  for (IndirectUpdateChunk *chP = chain(*cl); chP != nullptr; chP = chP->nextP.get())
    for (int i = 0; i < chP->count; i++)
      EXPECT_EQ(chP->updates[i].version, 40u) << "stamped with the flush version before the batch";

  // Asked for with nothing queued: a batch of 0; the metanode flushes, and
  // its version passing the stamp frees the shipped changes in this call.
  FileMetadata::batchLogForcedWatchP = nullptr;
  ASSERT_EQ(cl->mnUpdateSomeDataBlockDiskAddrs(blocks(0, 2), 0x20), E_OK);
  v = batchesTo(net.A);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(batchHeader(v[1]).count, 0);
  EXPECT_GT(mn->flushVersion, 40u);
  EXPECT_EQ(cl->flushVersion, mn->flushVersion);
  EXPECT_EQ(cl->indirectUpdateChainP, 0u);
}

// The 13108th change queued on a file first ships the 13107 queued in one
// message; after the metanode fails, every shipped change goes again to
// the next one.
TEST_F(NonMetanodeIO, AFullQueueShipsInOneMessageAndANewMetanodeGetsItAgain)
{
  MnBatchReply r = {3, 3, 0};
  answerAs(net.A, MSGT_REPLY, bytes(r));
  cl->flushVersion = 3;
  for (int i = 0; i < MN_MAX_BATCH; i++)
    ASSERT_EQ(queue(i % 16, 4000 + 32 * i), E_OK) << i;
  EXPECT_TRUE(batchesTo(net.A).empty());
  ASSERT_EQ(queue(3, 9999), E_OK);
  std::vector<SentMsg> v = batchesTo(net.A);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(batchHeader(v[0]).count, MN_MAX_BATCH);
  EXPECT_EQ(v[0].data.size(), sizeof(UpdateDBDA) + MN_MAX_BATCH * sizeof(IndirectUpdate96));
  EXPECT_EQ(cl->nDirtyIndirectUpdates, 1);

  // A fails; C is the metanode now.
  ASSERT_EQ(cl->MetaNodeFailed(), E_OK);
  EXPECT_EQ(cl->nDirtyIndirectUpdates, MN_MAX_BATCH + 1);
  OpenFile *cf = cl->ofP.get();
  cf->mnodeLk.mnodeAddr = net.C;
  cf->mnodeLk.mnodeFailCount = d.sg->getNodeFailurePlusSGPanicCount(net.C);
  answerAs(net.C, MSGT_REPLY, bytes(MnBatchReply{1, 1, 0}));
  cl->flushVersion = 1;
  ASSERT_EQ(cl->mnUpdateSomeDataBlockDiskAddrs(blocks(0, 15), 0), E_OK);
  v = batchesTo(net.C);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(batchHeader(v[0]).count, MN_MAX_BATCH);
  EXPECT_EQ(batchHeader(v[1]).count, 1);
  EXPECT_EQ(cl->nDirtyIndirectUpdates, 0);
}

// A pair of blocks moved off the metanode: the metanode changes both in
// one request and this node's copy shows them too; on the metanode the
// pair is its own record and nothing is sent.
TEST_F(NonMetanodeIO, APairCommittedOffTheMetanodeChangesBothThereAndHere)
{
  OpenFile *cf = cl->ofP.get();
  OpenFile *mf = mn->ofP.get();
  cf->inodeLk.obj_status = LkObj::valid;
  fsDiskAddr none;
  int64_t lsn = 0;
  auto pairs = [&] {
    size_t n = 0;
    for (const SentMsg &m : toA())
      n += m.hdr.service == MN_SERVICE && m.hdr.msg_type == mnMsgDoubleUpdateDiskAddr ? 1 : 0;
    return n;
  };
  ASSERT_EQ(cl->commitAddrPair(1, none, full(5000), 2, none, full(5064), &lsn, nullptr, nullptr), E_OK);
  EXPECT_EQ(pairs(), 1u);
  EXPECT_EQ(lookup(*mn, 1), full(5000));
  EXPECT_EQ(lookup(*mn, 2), full(5064));
  EXPECT_EQ(lookup(*cl, 1), full(5000)) << "this node's copy follows";
  EXPECT_EQ(lookup(*cl, 2), full(5064));

  ASSERT_EQ(mf->AcquireFlushFlag(0, 0), E_OK);
  EXPECT_EQ(mn->commitAddrPair(1, full(5000), full(5128), 2, full(5064), full(5192), &lsn, nullptr, nullptr), E_OK);
  mf->ReleaseFlushFlag(0);
  EXPECT_EQ(pairs(), 1u) << "the metanode sends nothing";
  EXPECT_EQ(lookup(*mn, 1), full(5128));
  EXPECT_EQ(lookup(*mn, 2), full(5192));

#ifdef KOVA_TEST_HOOKS
  // No metanode known: this node runs for it, learns node A's name, and
  // the next round reaches it.
  static OpenFile *runner = nullptr;
  static NodeAddr nodeA;
  static int runs = 0;
  runner = cf;
  nodeA = net.A;
  runs = 0;
  cf->mnodeLk.mnodeAddr = NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
  mnTryToBecomeMnodeAnswerP = [](OpenFile *fP, int lm, int flags) -> Errno {
    EXPECT_EQ(fP, runner);
    EXPECT_EQ(lm, lm_ww);
    EXPECT_EQ(flags, 0);
    runs++;
    fP->mnodeLk.mnodeAddr = nodeA;
    return E_OK;
  };
  EXPECT_EQ(cl->commitAddrPair(3, none, full(6000), 4, none, full(6064), &lsn, nullptr, nullptr), E_OK);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(pairs(), 2u);
  EXPECT_EQ(lookup(*mn, 3), full(6000));
  EXPECT_EQ(lookup(*cl, 4), full(6064));
  mnTryToBecomeMnodeAnswerP = nullptr;
#endif
}

// A pair committed off the metanode flushes every written disk first; a
// failed flush of a disk that is not this file system's (another file
// system's, or one no file system here holds, served to clients) is left
// to its own writers: the commit goes on, and that disk stays up.
TEST_F(NonMetanodeIO, APairCommitLeavesAnotherFileSystemsFailedFlushAlone)
{
  OpenFile *cf = cl->ofP.get();
  cf->inodeLk.obj_status = LkObj::valid;
  Errno err = E_OK;
  auto *other = new StripeGroup("/dev/fs9", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  other->sgDesc.longIOWarnLen = HiResTime();
  const std::string path = makeTempDisk(1 << 20);
  Buffer *buf = testBuffer(4096, 'p');
  fsDiskAddr none;
  int64_t lsn = 0;
  const struct
  {
    const char *name;
    StripeGroup *sgP;
  } cases[] = {{"a disk of another file system", other}, {"a disk of no file system", nullptr}};
  int64_t block = 10;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    Disk *disk = c.sgP != nullptr ? addTestDiskToSG(c.sgP, 0, path, &err)
                                  : openTestDisk(path, "file", 512, nullptr, -1, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(disk->doIO(DiskWrite, c.sgP != nullptr ? 1 : -1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 1, 0, -1, 0),
              E_OK);
    __atomic_store_n(&disk->getSched()->flushFailed, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(cl->commitAddrPair(block, none, full(7000 + 128 * block), block + 1, none, full(7064 + 128 * block),
                                 &lsn, nullptr, nullptr),
              E_OK);
    EXPECT_EQ(lookup(*mn, block), full(7000 + 128 * block));
    if (c.sgP != nullptr)
    {
      EXPECT_EQ(c.sgP->getDiskAvailability(0), DiskAvailable);
      c.sgP->diskPP[0] = nullptr;
    }
    __atomic_store_n(&disk->getSched()->flushFailed, 0, __ATOMIC_SEQ_CST);
    dropTestDisk(disk);
    block += 2;
  }
  delete buf;
  delete other;
  unlink(path.c_str());
}

// The paired change: both addresses at the metanode after the reply; the
// redirect flag of the metanode token is left as it was.
TEST_F(NonMetanodeIO, APairedChangeIsMadeAtTheMetanodeAndLeavesTheRevokeFlag)
{
  OpenFile *cf = cl->ofP.get();
  cf->mnodeLk.revokeOnNextTry = 1;
  fsDiskAddr none;
  ASSERT_EQ(MNodeMgr::DoubleUpdateDiskAddr(cf, 3 * kBlock, 1, none, full(5000), 2, none, full(5064)), E_OK);
  std::vector<SentMsg> v = toA();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().hdr.msg_type, mnMsgDoubleUpdateDiskAddr);
  EXPECT_EQ(v.back().data.size(), 176u);
  EXPECT_EQ(lookup(*mn, 1), full(5000));
  EXPECT_EQ(lookup(*mn, 2), full(5064));
  EXPECT_EQ(mn->getFileSize(), 3 * kBlock);
  EXPECT_EQ(cf->mnodeLk.revokeOnNextTry, 1);
}

// The file's flush at the metanode: its flush version taken and the
// shipped changes freed, unless the metanode changed meanwhile.
TEST_F(NonMetanodeIO, AFileSyncTakesTheMetanodesVersionUnlessItChanged)
{
  for (bool changed : {true, false})
  {
    SCOPED_TRACE(changed);
    ASSERT_EQ(queue(0, 8000), E_OK);
    chain(*cl)->updates[chain(*cl)->count - 1].status = IndirectUpdateEntry::shipped;
    chain(*cl)->updates[chain(*cl)->count - 1].version = 2;
    cl->nDirtyIndirectUpdates--;
    cl->flushVersion = 2;
    cl->inodeUpdateVersion = 1;
    mn->flushVersion = 30;
    meanwhile = [&] {
      if (changed)
        cl->mnodeChangeCount++;
    };
    const size_t before = toA().size();
    ASSERT_EQ(cl->mnFileSync(lm_ro), E_OK);
    std::vector<SentMsg> v = toA();
    ASSERT_EQ(v.size(), before + 1);
    EXPECT_EQ(v.back().hdr.msg_type, mnMsgFileSync);
    EXPECT_EQ(v.back().data.size(), sizeof(MnFileSyncMsg));
    if (changed)
    {
      EXPECT_EQ(cl->flushVersion, 2u);
      EXPECT_NE(cl->indirectUpdateChainP, 0u);
    }
    else
    {
      EXPECT_EQ(cl->flushVersion, mn->flushVersion);
      EXPECT_EQ(cl->indirectUpdateChainP, 0u);
    }
    EXPECT_EQ(cl->synchedFileSize, mn->synchedFileSize);
    meanwhile = nullptr;
  }
}

// The flush of the file here ships its queued changes and then asks the
// metanode to flush it there; the reply frees the shipped changes.
TEST_F(NonMetanodeIO, AFlushHereShipsTheChangesAndAsksTheMetanodeToFlush)
{
  (void)cl->setFileSizeIfBigger(2 * kBlock, 1, 1);
  ASSERT_EQ(queue(1, 5000), E_OK);
  const size_t before = toA().size();
  const ByteRange all = {0, ~0ULL};
  ASSERT_EQ(cl->flushFile(0, all, nullptr, nullptr, nullptr), E_OK);
  std::vector<int> types;
  std::vector<SentMsg> v = toA();
  for (size_t i = before; i < v.size(); i++)
    types.push_back(v[i].hdr.msg_type);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), mnMsgUpdateDataBlockDiskAddrs);
  EXPECT_EQ(types.back(), mnMsgFileSync);
  EXPECT_EQ(lookup(*mn, 1), full(5000));
  EXPECT_EQ(cl->flushVersion, mn->flushVersion);
  EXPECT_EQ(cl->indirectUpdateChainP, 0u);
}

// The relay at the metanode: the open-file service's sync request to every
// token holder but the requester; a failing holder's error is the answer.
TEST_F(NonMetanodeIO, TheRelayReachesEveryHolderButTheRequester)
{
  static NodeAddr holders[3];
  holders[0] = net.A;
  holders[1] = net.B;
  holders[2] = net.C;
  MNodeMgr::tokenDestsP = [](OpenFile *, NodeAddr *destsP, int, int *countP) {
    for (int i = 0; i < 3; i++)
      destsP[i] = holders[i];
    *countP = 3;
    return E_OK;
  };
  FileKey key(mn->ofP.get());
  const int32_t flags = 0;
  const std::string req = bytes(key) + bytes(flags);
  struct Case
  {
    const char *what;
    Errno cAnswers;
    int wantType;
  } cases[] = {
    {"every holder answers", E_OK, MSGT_REPLY},
    {"one fails", E_IO, MSGT_HANDLER_ERROR},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    answerAs(net.A, MSGT_REPLY, "");
    if (c.cAnswers == E_OK)
      answerAs(net.C, MSGT_REPLY, "");
    else
      answerAs(net.C, MSGT_HANDLER_ERROR, bytes(c.cAnswers));
    const size_t toB = net.link.sentTo(net.B).size();
    const size_t toAc = toA().size(), toC = net.link.sentTo(net.C).size();
    const uint32_t id = ++msgId;
    net.link.request(net.B, MN_SERVICE, MN_VERSION, mnMsgRelaySyncMsg, req, id);
    ASSERT_TRUE(eventually([&] { return net.link.sentTo(net.B).size() > toB; }));
    std::vector<SentMsg> b = net.link.sentTo(net.B);
    EXPECT_EQ(b.size(), toB + 1) << "the requester gets the answer only";
    EXPECT_EQ(b.back().hdr.msg_type, c.wantType);
    if (c.cAnswers != E_OK)
    {
      EXPECT_EQ(b.back().data, bytes(c.cAnswers));
    }
    for (auto [node, was] : {std::pair{net.A, toAc}, std::pair{net.C, toC}})
    {
      std::vector<SentMsg> v = net.link.sentTo(node);
      ASSERT_EQ(v.size(), was + 1);
      EXPECT_EQ(v.back().hdr.service, FileMsgService);
      EXPECT_EQ(v.back().hdr.msg_type, fileMsgSyncFile);
      EXPECT_EQ(v.back().data, req);
    }
  }
}

// The stat attributes: none fetched on the metanode; the current reply
// takes every time forward and the block count; an old reply the
// modification time only.
TEST_F(NonMetanodeIO, TheStatAttributesComeFromTheMetanodeAndNeverGoBack)
{
  OpenFile *mf = mn->ofP.get();
  mf->inodeLk.lock_state = 1;
  const size_t before = net.link.count();
  EXPECT_EQ(mn->mnGetAttrSub(), 223);
  EXPECT_EQ(net.link.count(), before);
  mf->inodeLk.lock_state = 0;

  const HiResTime t5000 = at(5000), t9000 = at(9000);
  mn->setTimes(FileMetadata::ST_mtime | FileMetadata::ST_atime | FileMetadata::ST_ctime, &t5000);
  __atomic_store_n(&mn->inode.nFullBlocks, 7, __ATOMIC_SEQ_CST);
  ASSERT_EQ(cl->mnGetAttrSub(), E_OK);
  EXPECT_EQ(toA().back().hdr.msg_type, mnMsgGetMtime);
  EXPECT_EQ(cl->inode.mtimeSecs, 5000u);
  EXPECT_EQ(cl->inode.atimeSecs, 5000u);
  EXPECT_EQ(cl->inode.ctimeSecs, 5000u);
  EXPECT_EQ(cl->inode.nFullBlocks, 7);

  // An old metanode's reply: the modification time alone, and a time older
  // than the cached one does not lower it.
  cl->setTimes(FileMetadata::ST_ctime, &t9000);
  const uint32_t old[2] = {6000, 0};
  answerAs(net.A, MSGT_REPLY, std::string(reinterpret_cast<const char *>(old), sizeof old));
  __atomic_store_n(&cl->inode.nFullBlocks, 3, __ATOMIC_SEQ_CST);
  ASSERT_EQ(cl->mnGetAttrSub(), E_OK);
  EXPECT_EQ(cl->inode.mtimeSecs, 6000u);
  EXPECT_EQ(cl->inode.atimeSecs, 5000u);
  EXPECT_EQ(cl->inode.ctimeSecs, 9000u);
  EXPECT_EQ(cl->inode.nFullBlocks, 3);
  const MtimeAttrs older = {1000, 0, 1000, 0, 1000, 0, 9};
  answerAs(net.A, MSGT_REPLY, bytes(older));
  ASSERT_EQ(cl->mnGetAttrSub(), E_OK);
  EXPECT_EQ(cl->inode.mtimeSecs, 6000u) << "an older time is not taken";
  EXPECT_EQ(cl->inode.nFullBlocks, 9);
}

// Inode flags forced on the other node are set at the metanode.
TEST_F(NonMetanodeIO, ForcedFlagsAreSetAtTheMetanode)
{
  ASSERT_EQ(cl->forceInodeFlags(IF_illReplicated, 0, 0), E_OK);
  EXPECT_EQ(toA().back().hdr.msg_type, mnMsgForceInodeFlags);
  EXPECT_EQ(toA().back().data.size(), sizeof(MnForceInodeFlagsMsg));
  EXPECT_NE(mn->assignedInodeFlags & IF_illReplicated, 0u);
  EXPECT_NE(cl->committedInodeFlags & IF_illReplicated, 0u);
}

// Requests another node makes that no sender makes are refused with 22
// and change nothing.
TEST_F(NonMetanodeIO, BadRequestsGetErrorReplies)
{
  FileKey key(mn->ofP.get());
  UpdateDBDA u = {};
  u.key = key;
  u.count = 3;
  IndirectUpdate96 one = {};
  one.blockNum = 0;
  IndirectUpdate96 far = {};
  far.blockNum = 1 << 20;
  far.nSubblocks = 1;
  UpdateDBDA u1 = u;
  u1.count = 1;
  UpdateDBDA neg = u;
  neg.count = -1;
  const std::string keyB = bytes(key);
  MnGetIndBlockMsg badSub = {key, {0, 5, 2}};
  struct Case
  {
    const char *what;
    int type;
    std::string data;
  } cases[] = {
    {"a batch whose count passes the data", mnMsgUpdateDataBlockDiskAddrs, bytes(u) + bytes(one) + bytes(one)},
    {"a batch of a negative count", mnMsgUpdateDataBlockDiskAddrs, bytes(neg)},
    {"a change past the file's end", mnMsgUpdateDataBlockDiskAddrs, bytes(u1) + bytes(far)},
    {"a fetch short of its slots", mnMsgGetIndBlock, keyB},
    {"a fetch of slots out of order", mnMsgGetIndBlock, bytes(badSub)},
    {"a paired update a byte short", mnMsgDoubleUpdateDiskAddr, std::string(175, '\0')},
    {"a paired update a byte long", mnMsgDoubleUpdateDiskAddr, std::string(177, '\0')},
    {"a relay without its flags", mnMsgRelaySyncMsg, keyB},
    {"a file sync short", mnMsgFileSync, keyB},
    {"forced flags short", mnMsgForceInodeFlags, keyB},
  };
  const int64_t size = mn->getFileSize();
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const size_t toB = net.link.sentTo(net.B).size();
    net.link.request(net.B, MN_SERVICE, MN_VERSION, c.type, c.data, ++msgId);
    ASSERT_TRUE(eventually([&] { return net.link.sentTo(net.B).size() > toB; }));
    SentMsg m = net.link.sentTo(net.B).back();
    EXPECT_EQ(m.hdr.msg_type, MSGT_HANDLER_ERROR);
    EXPECT_EQ(m.data, bytes(E_INVAL));
  }
  EXPECT_EQ(mn->getFileSize(), size);
  EXPECT_EQ(lookup(*mn, 0), full(3000));
}

}  // namespace nonMetanodeIOTest
