// The inode exchange between two nodes of one file, in one process: the
// file opened twice on the fixture's disks, once as its active metanode
// (this node, its real service-7 handlers run on messaging workers) and
// once as a node that is not (the client halves).  The client's requests
// go to node A through the network double, which hands them to this
// node's service as requests of node B, and the service's answers to B
// back to the client.  (The records in the other byte order are
// MetanodeServiceRecords'.)
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "qx/fs/metadata/tests/metanodeExchangeFixture.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace mnodeExchangeTest {

// B's get brings A's cached inode with A's synched size in it, and A's
// flush version unless the metanode changed while the request was under
// way.
TEST_F(MetanodeServiceExchange, AGetBringsTheMetanodesInodeWithItsSyncedSize)
{
  // A's inode has grown past what it has synced.
  const HiResTime t5000 = at(5000);
  mn->setTimes(FileMetadata::ST_mtime, &t5000);
  (void)mn->setFileSizeIfBigger(3 * kBlock, 2, 1);
  mn->synchedFileSize = kBlock;
  const struct
  {
    const char *what;
    bool metanodeChanged;
    uint64_t flushVersionAfter;
  } cases[] = {
    {"the same metanode", false, 41},
    {"a metanode change meanwhile", true, 3},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    mn->flushVersion = 41;
    cl->flushVersion = 3;
    cl->ofP->mnodeLk.revokeOnNextTry = 1;
    const int32_t changes = cl->mnodeChangeCount;
    meanwhile = [&] {
      if (c.metanodeChanged)
        cl->mnodeChangeCount++;
    };
    const size_t sent = toA().size();
    std::string img(kInode, '\0');
    AuxGetInodeData aux = {};
    ASSERT_EQ(cl->mnGetInode(reinterpret_cast<Inode *>(&img[0]), kInode, &aux), E_OK);
    std::vector<SentMsg> v = toA();
    ASSERT_EQ(v.size(), sent + 1);
    EXPECT_EQ(v.back().hdr.service, MN_SERVICE);
    EXPECT_EQ(v.back().hdr.msg_type, mnMsgGetInode);
    FileKey key(cl->ofP.get());
    EXPECT_EQ(v.back().data, std::string(reinterpret_cast<const char *>(&key), sizeof key));

    // A's inode as A has it, with the size and modified-snapshot id synced.
    std::string want(kInode, '\0');
    mn->copyInodeHeader(reinterpret_cast<Inode *>(&want[0]), 0);
    reinterpret_cast<Inode *>(&want[0])->fileSize.set(kBlock);
    const size_t used = static_cast<size_t>(Inode::getHeaderLen(d.sg) + MN_IMAGE_ADDR_BYTES);
    EXPECT_EQ(img.substr(0, used), want.substr(0, used));
    EXPECT_EQ(reinterpret_cast<Inode *>(&img[0])->mtimeSecs.get(), 5000u);
    EXPECT_EQ(aux.synchedFSize, kBlock);
    EXPECT_EQ(aux.flushVersion, 41u);
    EXPECT_EQ(cl->synchedFileSize, kBlock);
    EXPECT_EQ(cl->flushVersion, c.flushVersionAfter);
    EXPECT_EQ(cl->mnodeChangeCount, changes + (c.metanodeChanged ? 1 : 0));
    EXPECT_EQ(cl->ofP->mnodeLk.revokeOnNextTry, 0) << "an answered request clears the revoke";
  }
}

// B's put: A takes later times and a larger size, never a smaller size,
// and no access time on a file system mounted without them; B's dirty
// count falls by what the put carried, and its versions move only when
// its metanode stayed.
TEST_F(MetanodeServiceExchange, APutMergesLaterTimesAndALargerSizeAtTheMetanode)
{
  const HiResTime t1000 = at(1000);
  mn->setTimes(FileMetadata::ST_atime | FileMetadata::ST_mtime, &t1000);
  const struct
  {
    const char *what;
    int64_t size;            // B's
    uint32_t atime, mtime;   // B's
    bool noAtime;
    bool changedMeanwhile;   // B's inode, while the put is under way
    bool metanodeChanged;    // meanwhile
    int64_t wantSize;        // A's afterwards
    uint32_t wantAtime, wantMtime;
  } cases[] = {
    {"later mtime and larger size", 2 * kBlock, 900, 2000, false, false, false, 2 * kBlock, 1000, 2000},
    {"a smaller size and earlier times", kBlock, 800, 1500, false, false, false, 2 * kBlock, 1000, 2000},
    {"noatime: the access time stays", 2 * kBlock, 3000, 2000, true, false, false, 2 * kBlock, 1000, 2000},
    {"a later access time", 2 * kBlock, 3000, 2500, false, false, false, 2 * kBlock, 3000, 2500},
    {"a local change meanwhile stays counted", 3 * kBlock, 3000, 2600, false, true, false, 3 * kBlock, 3000, 2600},
    {"a metanode change meanwhile", 3 * kBlock, 3000, 2700, false, false, true, 3 * kBlock, 3000, 2700},
  };
  uint64_t version = 10;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    d.sg->noAtime = c.noAtime ? 1 : 0;
    // B's inode as B holds it: the sender's image.
    cl->inode.fileSize = c.size;
    cl->inode.atimeSecs = c.atime;
    cl->inode.mtimeSecs = c.mtime;
    cl->inodeDirtyCount = 2;
    cl->atimeDirty = cl->mtimeDirty = 1;
    cl->inodeUpdateVersion = 1;
    cl->flushVersion = 2;
    mn->flushVersion = ++version;
    meanwhile = [&] {
      if (c.changedMeanwhile)
        __atomic_add_fetch(&cl->inodeDirtyCount, 1, __ATOMIC_SEQ_CST);
      if (c.metanodeChanged)
        cl->mnodeChangeCount++;
    };
    const size_t sent = toA().size();
    ASSERT_EQ(cl->mnPutInode(), E_OK);
    std::vector<SentMsg> v = toA();
    ASSERT_EQ(v.size(), sent + 1);
    EXPECT_EQ(v.back().hdr.msg_type, mnMsgPutInode);
    EXPECT_EQ(v.back().data.size(), sizeof(MnPutInodeMsg));
    EXPECT_EQ(mn->getFileSize(), c.wantSize);
    EXPECT_EQ(mn->inode.atimeSecs, c.wantAtime);
    EXPECT_EQ(mn->inode.mtimeSecs, c.wantMtime);
    EXPECT_EQ(cl->synchedFileSize, mn->synchedFileSize);
    EXPECT_EQ(cl->inodeDirtyCount, c.changedMeanwhile ? 1u : 0u);
    EXPECT_EQ(cl->atimeDirty, 0);
    EXPECT_EQ(cl->mtimeDirty, 0);
    EXPECT_EQ(cl->inodeUpdateVersion, c.metanodeChanged ? 1u : mn->flushVersion);
    EXPECT_EQ(cl->flushVersion, c.metanodeChanged ? 2u : mn->flushVersion);
  }
  d.sg->noAtime = 0;
}

// A fresh image of A's inode merged into B's cached one (the inode
// token's change on B): the size and later times raised without making
// B's inode dirty, an earlier time left; an image of another generation
// is refused and changes nothing.
TEST_F(MetanodeServiceExchange, AFreshImageMergesIntoTheOtherNodesInodeWithoutDirtyingIt)
{
  const HiResTime later = at(5000);
  mn->setTimes(FileMetadata::ST_atime | FileMetadata::ST_mtime, &later);
  (void)mn->setFileSizeIfBigger(3 * kBlock, 2, 1);
  mn->synchedFileSize = 3 * kBlock;
  const HiResTime lastChange = at(9000);
  cl->setTimes(FileMetadata::ST_ctime, &lastChange);
  cl->inodeDirtyCount = 0;
  std::string img(kInode, '\0');
  AuxGetInodeData aux = {};
  ASSERT_EQ(cl->mnGetInode(reinterpret_cast<Inode *>(&img[0]), kInode, &aux), E_OK);
  auto *imageP = reinterpret_cast<Inode *>(&img[0]);

  std::string other = img;
  auto *otherP = reinterpret_cast<Inode *>(&other[0]);
  otherP->generation.set(kGen + 0x10000u);
  otherP->fileSize.set(9 * kBlock);
  // As the token's change merges it: file mutex and flush flag held.
  OpenFile *cf = cl->ofP.get();
  auto merge = [&](const Inode *p) {
    cf->mutex.acquire();
    cf->inodeFlushHolder = 0;
    EXPECT_EQ(cf->AcquireFlushFlag(1, 0), E_OK);
    Errno err = cl->mnUpdateInode(p);
    cf->ReleaseFlushFlag(1);
    cf->mutex.release();
    return err;
  };
  EXPECT_EQ(merge(otherP), E_VALIDATE);
  EXPECT_EQ(cl->getFileSize(), kBlock);
  EXPECT_EQ(merge(imageP), E_OK);
  EXPECT_EQ(cl->getFileSize(), 3 * kBlock);
  EXPECT_EQ(cl->getLastDataBlock(), 2);
  EXPECT_EQ(cl->inode.atimeSecs, 5000u);
  EXPECT_EQ(cl->inode.mtimeSecs, 5000u);
  EXPECT_EQ(cl->inode.ctimeSecs, 9000u) << "an earlier time does not lower a later one";
  EXPECT_EQ(cl->inodeDirtyCount, 0u);
}

// A size past what A's indirection level addresses: A prepares the level's
// increase before it takes the size.
TEST_F(MetanodeServiceExchange, APutPastTheIndirectionLevelRaisesTheLevelFirst)
{
  // At level 1 the inode's slots address the data blocks themselves.
  const int64_t blocks = d.sg->getSGDescP()->getDiskAddrsPerInode();
  ASSERT_EQ(mn->inode.getIndirectionLevel(), 1);
  cl->inode.fileSize = (blocks + 8) * kBlock;
  cl->inodeDirtyCount = 1;
  ASSERT_EQ(cl->mnPutInode(), E_OK);
  EXPECT_EQ(mn->inode.getIndirectionLevel(), 2);
  EXPECT_EQ(mn->getFileSize(), (blocks + 8) * kBlock);
  EXPECT_EQ(mn->getLastDataBlock(), blocks + 7);
  // The block the file had is still there.
  EXPECT_EQ(lookup(*mn, 0), full(3000));
}

// The chain of updates queued for the metanode: the 33rd opens a second
// chunk; a chunk whose updates are all durable at the metanode is freed
// while a later one with a queued update stays; the file's dump shows the
// merge flag, and the chain's updates only while there are any.
TEST_F(MetanodeServiceExchange, TheQueuedUpdatesChainInChunksOf32AndTheirDump)
{
  auto dump = [&] { return capturedOutput([&] { cl->xcdb(0); }); };
  std::string empty = dump();
  EXPECT_NE(empty.find("  indirectUpdateMergeWasInProgress 0\n"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("Indirect updates"), std::string::npos) << empty;

  // Block 1 written 33 times here, each address queued.
  (void)cl->setFileSizeIfBigger(2 * kBlock, 1, 1);
  multiNode = savedMultiNode;
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; };
  for (int i = 0; i < 33; i++)
    ASSERT_EQ(cl->updateDataBlockDiskAddr(1, nullptr, full(4000 + 32 * i), 0, nullptr), E_OK) << i;
  mnodeStatusAnswerP = nullptr;
  multiNode = 1;
  IndirectUpdateChunk *first = chain(*cl);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->count, 32);
  IndirectUpdateChunk *second = first->nextP.get();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->count, 1);
  EXPECT_EQ(second->nextP.get(), nullptr);

  // The first chunk shipped at version 5, all but its last update now
  // durable there; the last one shipped at 9.
  for (int i = 0; i < 32; i++)
  {
    first->updates[i].status = IndirectUpdateEntry::shipped;
    first->updates[i].version = i < 31 ? 5 : 9;
  }
  first->updates[0].status = IndirectUpdateEntry::synced;
  cl->nDirtyIndirectUpdates = 1;
  std::string d = dump();
  EXPECT_NE(d.find("  indirectUpdateMergeWasInProgress 0\n  Indirect updates (1 dirty):\n"
                   "    data block 1 status synced  version 5\n      new addr:"),
            std::string::npos) << d;
  EXPECT_NE(d.find("    data block 1 status sent    version 9\n      new addr:"), std::string::npos) << d;
  EXPECT_NE(d.find("    data block 1 status dirty   version 0\n      new addr:"), std::string::npos) << d;

  // Flushed past 5 only, the update shipped at 9 keeps the first chunk;
  // flushed past 9, the first chunk goes and the second stays.
  for (uint64_t flushed : {6, 10})
  {
    SCOPED_TRACE(flushed);
    cl->flushVersion = flushed;
    cl->indirectUpdateMutex.acquire();
    cl->cleanIndirectUpdates();
    cl->indirectUpdateMutex.release();
    EXPECT_EQ(chain(*cl), flushed == 6 ? first : second);
    EXPECT_EQ(second->nextP.get(), nullptr);
    if (flushed == 6)
    {
      EXPECT_EQ(first->updates[30].getStatus(), IndirectUpdateEntry::synced);
      EXPECT_EQ(first->updates[31].getStatus(), IndirectUpdateEntry::shipped);
    }
  }
}

// A fails while B has two updates queued, one shipped and not yet
// confirmed.  B's recorded address goes stale without a message; its
// request gives 235; the server still names A, so B takes A's failure
// (the shipped update is queued again) and asks again; A's node is gone
// (235), and B's next attempt asks for a revoke and wins.  The takeover,
// once interrupted by a failed inode read, applies both updates once.
void MetanodeServiceExchange::takeOverAfterTheMetanodeFailed(Takeover how)
{
  const bool readFails = how == AFTER_FAILED_READ;
  {
    OpenFile *cf = cl->ofP.get();
    // Blocks 1 and 2 written here, their addresses queued for the
    // metanode.
    (void)cl->setFileSizeIfBigger(3 * kBlock, 2, 1);
    multiNode = savedMultiNode;
    mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; };
    ASSERT_EQ(cl->updateDataBlockDiskAddr(1, nullptr, full(3032), 0, nullptr), E_OK);
    ASSERT_EQ(cl->updateDataBlockDiskAddr(2, nullptr, full(3064), 0, nullptr), E_OK);
    mnodeStatusAnswerP = nullptr;
    multiNode = 1;
    IndirectUpdateChunk *chP = chain(*cl);
    ASSERT_NE(chP, nullptr);
    ASSERT_EQ(chP->count, 2);
    // The first went to A in a batch; A has not flushed it yet.
    chP->updates[0].status = IndirectUpdateEntry::shipped;
    chP->updates[0].version = 9;
    cl->nDirtyIndirectUpdates = 1;
    cl->flushVersion = 9;

    // A's node fails.
    net.cc->failureCounts[net.A.getNodePart()]++;
    net.link.peer(net.A).mode = FakeLink::FAIL;
    net.link.peer(net.A).failWith = E_NODE_FAILED;
    cf->mutex.acquire();
    EXPECT_EQ(cf->mnodeLk.MnodeAddr(d.sg).value(), MN_NODE_UNKNOWN);
    cf->mutex.release();
    const size_t sent = net.link.count();
    std::string img(kInode, '\0');
    AuxGetInodeData aux = {};
    EXPECT_EQ(cl->mnGetInode(reinterpret_cast<Inode *>(&img[0]), kInode, &aux), E_MNODE_REDIRECT);
    EXPECT_EQ(net.link.count(), sent) << "no message to a metanode known to have failed";

    if (how == AT_ONCE)
    {
      // A's token was taken from it: the sent update is still sent, and
      // the takeover applies it with the dirty one.
      fakeServer.grant = lm_ww;
      EXPECT_EQ(chP->updates[0].getStatus(), IndirectUpdateEntry::shipped);
    }
    else
    {
      // The server has not seen A go: ro, A named.  Recording A again takes
      // its failure: the shipped update is queued again.
      fakeServer.grant = lm_ro;
      fakeServer.named = net.A.value();
      const int32_t changes = cl->mnodeChangeCount;
      EXPECT_EQ(cf->mnodeLk.tryToBecomeMnode(cf, lm_ww, 0), E_OK);
      EXPECT_EQ(fakeServer.lastFlags & 0x20, 0);
      EXPECT_EQ(cf->mnodeLk.getMetanodeStatus(d.sg), MN_NOT);
      EXPECT_EQ(cf->mnodeLk.revokeOnNextTry, 1);
      EXPECT_EQ(cl->mnodeChangeCount, changes + 1);
      EXPECT_EQ(chP->updates[0].getStatus(), IndirectUpdateEntry::unsynced);
      EXPECT_EQ(chP->updates[0].version, 0u);
      EXPECT_EQ(cl->nDirtyIndirectUpdates, 2);
      EXPECT_EQ(cl->mnGetInode(reinterpret_cast<Inode *>(&img[0]), kInode, &aux), E_MNODE_REDIRECT);
      EXPECT_EQ(net.link.count(), sent + 1) << "sent to A, whose node failed";
      EXPECT_EQ(cf->mnodeLk.revokeOnNextTry, 1);
      fakeServer.grant = lm_ww;
    }

    // The next attempt wins; after an ro grant it asks the server to
    // revoke A's token.
    const int revoke = how == AT_ONCE ? 0 : 0x20;
    const size_t sentBefore = net.link.count();
    if (readFails)
    {
      failMetaNodeBeginAt(1, 0, 5);
      EXPECT_EQ(cf->mnodeLk.tryToBecomeMnode(cf, lm_ww, 0), 5);
      EXPECT_EQ(fakeServer.lastFlags & 0x20, 0x20);
      EXPECT_EQ(cf->mnodeLk.getMetanodeStatus(d.sg), MN_BECOMING);
      char line[160];
      std::string dump = cf->mnodeLk.xcdb(d.sg, line, sizeof line);
      EXPECT_EQ(dump.rfind("  metanode about to be (this node)", 0), 0u) << dump;
      EXPECT_EQ(chP->updates[0].getStatus(), IndirectUpdateEntry::unsynced);
      EXPECT_EQ(chP->updates[1].getStatus(), IndirectUpdateEntry::unsynced);
      clearMetaNodeBeginFault();
    }
    EXPECT_EQ(cf->mnodeLk.tryToBecomeMnode(cf, lm_ww, 0), E_OK);
    EXPECT_EQ(fakeServer.lastFlags & 0x1020, 0x1000 | revoke);
    EXPECT_EQ(cf->mnodeLk.getMetanodeStatus(d.sg), MN_ACTIVE);
    EXPECT_EQ(cf->mnodeLk.takeovers, 1);
    EXPECT_EQ(cl->indirectUpdateChainP, 0u);
    EXPECT_EQ(cl->nDirtyIndirectUpdates, 0);
    EXPECT_EQ(cl->indirectUpdateMergeWasInProgress, 0);
    EXPECT_EQ(lookup(*cl, 0), full(3000));
    EXPECT_EQ(lookup(*cl, 1), full(3032));
    EXPECT_EQ(lookup(*cl, 2), full(3064));
    EXPECT_EQ(net.link.count(), sentBefore) << "the takeover sends nothing";
  }
}

TEST_F(MetanodeServiceExchange, AFailedMetanodeIsTakenOverAtOnceWithTheQueuedUpdatesApplied)
{
  takeOverAfterTheMetanodeFailed(AT_ONCE);
}

TEST_F(MetanodeServiceExchange, AFailedMetanodeIsTakenOverThrough235WithTheQueuedUpdatesAppliedOnce)
{
  takeOverAfterTheMetanodeFailed(AFTER_RO);
}

TEST_F(MetanodeServiceExchange, ATakeoverWhoseInodeReadFailedIsFinishedByTheNextAttempt)
{
  takeOverAfterTheMetanodeFailed(AFTER_FAILED_READ);
}

// B's attempt is granted ro naming no metanode, and the token server's
// holders name B itself (the token is on its way to it): B gives its ro
// back and asks again, and never records itself as the metanode; the
// next grant names A.
TEST_F(MetanodeServiceExchange, AHolderNamedAsThisNodeIsAskedAgainAndNotRecorded)
{
  OpenFile *cf = cl->ofP.get();
  cf->mutex.acquire();
  cf->mnodeLk.updateMnodeAddrMutexHeld(cf, NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN)));
  cf->mutex.release();
  fakeServer.grant = lm_ro;
  fakeServer.named = net.A.value();
  fakeServer.unnamedRoGrants = 1;
  static int queries;
  static NodeAddr self;
  queries = 0;
  self = net.self;
  mnodeHolderQueryP = [](StripeGroup *, uint32_t, int32_t, NodeAddr *aP) {
    queries++;
    *aP = self;
    return E_OK;
  };
  const int calls = fakeServer.calls;
  EXPECT_EQ(cf->mnodeLk.tryToBecomeMnode(cf, lm_ww, 0), E_OK);
  mnodeHolderQueryP = nullptr;
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(fakeServer.calls, calls + 2) << "asked again once its ro was given back";
  EXPECT_EQ(cf->mnodeLk.mnodeAddr, net.A) << "this node is not recorded as the metanode";
  EXPECT_EQ(cf->mnodeLk.getMetanodeStatus(d.sg), MN_NOT);
  EXPECT_EQ(cf->mnodeLk.lock_state, 0u) << "no lock left held";
}

// The adoption of a file this node does not cache, by a request for it.
std::atomic<int> theBinds{0};
std::atomic<bool> theBindMayGo{false};
std::atomic<int> theAdoptWaits{0};
int (*theRealSleepUsec)(uint64_t) = nullptr;

// Two requests of B for a file A does not cache, A its designated
// metanode: the first wins the check, holds the inode lock while it binds
// the file, and the second sleeps 1 ms a round until the first is done;
// both are then served from the adopted file.  A node that is not the
// designated metanode, or that the server does not agree is, answers 235
// and adopts nothing.
TEST_F(MetanodeServiceExchange, TwoRequestsAdoptingAnUncachedFileMeetAndTheSecondWaits)
{
  OpenFile *mf = mn->ofP.get();
  mn->synchedFileSize = kBlock;
  FileKey key(cl->ofP.get());
  const std::string keyBytes(reinterpret_cast<const char *>(&key), sizeof key);
  // A forgot the file: uncached, no metanode token.
  auto forget = [&] {
    mf->cached = 0;
    mf->mnodeLk.setTokenModes(lm_nl);
    mf->mnodeLk.obj_status = LkObj::invalid;
    mf->mnodeLk.mnodeAddr = NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
    mf->inodeLk.setTokenModes(lm_nl);
  };
  static bool designated = false;
  MNodeMgr::potentialDesignatedP = [](const ObjKey &) { return designated; };
  theBinds = 0;
  theBindMayGo = false;
  MNodeMgr::bindKeyFileP = [](OpenFile *ofP, const FileUID &id) {
    EXPECT_EQ(static_cast<uint32_t>(id.inodeNum), ofP->getInodeNum());
    EXPECT_EQ(id.gen.get(), AnyFileGen.get());
    theBinds++;
    while (!theBindMayGo)
      sched_yield();
    ofP->cached = 1;
    return E_OK;
  };
  auto answerTo = [&](uint32_t id) {
    for (const SentMsg &m : net.link.sentTo(net.B))
      if (m.hdr.msg_id == id)
        return m;
    return SentMsg{};
  };

  const struct
  {
    const char *what;
    bool designated;
    Errno serverSays;
  } refused[] = {
    {"not the designated metanode", false, E_OK},
    {"the server names another", true, E_MNODE_REDIRECT},
  };
  for (const auto &c : refused)
  {
    SCOPED_TRACE(c.what);
    forget();
    designated = c.designated;
    fakeServer.designatedAnswer = c.serverSays;
    theBindMayGo = true;
    const uint32_t id = ++msgId;
    net.link.request(net.B, MN_SERVICE, MN_VERSION, mnMsgGetInode, keyBytes, id);
    ASSERT_TRUE(eventually([&] { return answerTo(id).hdr.msg_type != 0; }));
    SentMsg a = answerTo(id);
    EXPECT_EQ(a.hdr.msg_type, MSGT_HANDLER_ERROR);
    int32_t code = 0;
    memcpy(&code, a.data.data(), std::min(a.data.size(), sizeof code));
    EXPECT_EQ(code, E_MNODE_REDIRECT);
    EXPECT_EQ(theBinds.load(), 0);
    EXPECT_EQ(mf->cached, 0);
  }

  // Both adopt: the first stops in the binding, the second meets its
  // inode lock.
  forget();
  designated = true;
  fakeServer.designatedAnswer = E_OK;
  fakeServer.grant = lm_ww;
  theBindMayGo = false;
  theAdoptWaits = 0;
  theRealSleepUsec = Thread::platform.sleepUsec;
  Thread::platform.sleepUsec = [](uint64_t usec) {
    Thread *thP = Thread::currentThP();
    if (thP != nullptr && thP->reason != nullptr &&
        strcmp(thP->reason, "lockMnodeByKey waiting on inode lock conflict") == 0)
    {
      EXPECT_LE(usec, 1000u);
      theAdoptWaits++;
    }
    return theRealSleepUsec(usec);
  };
  // Each request on a thread of its own, as on two message workers.
  const uint32_t first = ++msgId, second = ++msgId;
  Job firstJob([&] { net.link.request(net.B, MN_SERVICE, MN_VERSION, mnMsgGetInode, keyBytes, first); });
  Job secondJob([&] { net.link.request(net.B, MN_SERVICE, MN_VERSION, mnMsgGetInode, keyBytes, second); });
  firstJob.start();
  EXPECT_TRUE(eventually([&] { return theBinds.load() == 1; }));
  secondJob.start();
  EXPECT_TRUE(eventually([&] { return theAdoptWaits.load() >= 3; }));
  EXPECT_EQ(answerTo(second).hdr.msg_type, 0) << "the second waits for the first";
  EXPECT_EQ(answerTo(first).hdr.msg_type, 0);
  theBindMayGo = true;
  firstJob.done.wait();
  secondJob.done.wait();
  Thread::platform.sleepUsec = theRealSleepUsec;
  EXPECT_EQ(theBinds.load(), 1) << "bound once";
  EXPECT_EQ(mf->cached, 1);
  EXPECT_EQ(mf->mnodeLk.getMetanodeStatus(d.sg), MN_ACTIVE);
  EXPECT_TRUE((fakeServer.lastFlags & 0x801000) == 0x801000) << std::hex << fakeServer.lastFlags;
  for (uint32_t id : {first, second})
  {
    SCOPED_TRACE(id);
    SentMsg a = answerTo(id);
    EXPECT_EQ(a.hdr.msg_type, MSGT_REPLY);
    ASSERT_EQ(a.data.size(), sizeof(AuxGetInodeData) + sizeof(Inode96));
    AuxGetInodeData aux;
    memcpy(&aux, a.data.data(), sizeof aux);
    EXPECT_EQ(aux.synchedFSize, kBlock);
    std::string want(kInode, '\0');
    mn->copyInodeHeader(reinterpret_cast<Inode *>(&want[0]), 0);
    reinterpret_cast<Inode *>(&want[0])->fileSize.set(kBlock);
    const size_t used = static_cast<size_t>(Inode::getHeaderLen(d.sg) + MN_IMAGE_ADDR_BYTES);
    EXPECT_EQ(a.data.substr(sizeof aux, used), want.substr(0, used));
  }
}

}  // namespace mnodeExchangeTest
