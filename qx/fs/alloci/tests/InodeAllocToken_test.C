// Inode allocation segments as cached objects of the node's segment table:
// the type-11 revoke as the token client calls it (written, forced and
// dropped for nl, written and kept for a lower mode, the hint left behind),
// a node killed at the revoke's trigger points, the page pool's steal, and
// whether an inode is being created (the local check and the message
// handler's refusals), on file-backed disks with a real log.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/classes/qxcomm/tests/FakeLink.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloci/InodeAllocHashTab.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/tests/inodeAllocFixture.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/KeyHistory.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/TriggerPoint.h"
#include "tests/support/Eventually.h"

namespace {

using namespace ialloctest;

class InodeAllocTokenTest : public InodeAllocSegTest
{
 protected:
  // The revoke the token client calls for a type-11 object, with the
  // object mutex held.
  Errno revoke(InodeAllocSegment *seg, int newMode)
  {
    RevokeCallback rv = ObjTypeCallbackTab[objTypeInodeAlloc].revoke;
    EXPECT_NE(rv, nullptr);
    seg->mutex.acquire();
    int mode = newMode;
    Errno err = rv(seg, &seg->lk, nullptr, &mode, nullptr);
    seg->mutex.release();
    return err;
  }
  // The record as the first replica holds it on disk.
  std::string diskRecord(InodeAllocSegment *seg)
  {
    return d.readSectors(0, static_cast<int64_t>(seg->recda.recDA.da[0].getSector()), 1)
        .substr(0, static_cast<size_t>(map->bytesPerSegment));
  }
  std::string cachedRecord(InodeAllocSegment *seg)
  {
    return std::string(seg->dataP, static_cast<size_t>(map->bytesPerSegment));
  }
  // Takes an inode and finishes it; its segment.
  InodeAllocSegment *createOne(int32_t *inodeP)
  {
    int64_t lsn = 0;
    EXPECT_EQ(map->allocInode(inodeP, &lsn), E_OK);
    EXPECT_GE(*inodeP, 0);
    EXPECT_EQ(map->finishAllocation(*inodeP, lsn), E_OK);
    InodeAllocSegment *seg = nullptr;
    int32_t bit = 0;
    EXPECT_EQ(map->locate(*inodeP, &seg, &bit), E_OK);
    return seg;
  }
};

TEST_F(InodeAllocTokenTest, SegmentsAreObjectsOfTheNodesTableKeyedByFileSystemRegionAndSegment)
{
  setUpMap(kScatter, 2, 256, 16);
  ASSERT_FALSE(HasFatalFailure());
  SharedHashTab *htP = sharedHashTable(objClassInodeAlloc);
  ASSERT_NE(htP, nullptr);
  for (int32_t s = 0; s < 2; s++)
    for (int32_t r = 0; r < 4; r++)
    {
      InodeAllocSegment *seg = map->segment(r, s);
      ASSERT_NE(seg, nullptr);
      EXPECT_EQ(seg->key, IAllocSegmentKey(d.sg->sgDesc.uid.word, r, s));
      EXPECT_EQ(seg->getObjClass(), objClassInodeAlloc);
      EXPECT_EQ(seg->lkObjP(objTypeInodeAlloc), &seg->lk);
      // The map's hold, and the same object when looked up again.
      EXPECT_EQ(seg->getHoldCount(), 1);
      // Bound, it holds contents: the token client calls the revoke
      // callback of such objects only, and without it another node would
      // read the record while this one kept its changes.
      EXPECT_EQ(seg->cached, 1);
      CacheObj *cP = nullptr;
      ASSERT_EQ(htP->lookupAndHold(&cP, seg->key, d.sg, LO_CREAT), E_OK);
      EXPECT_EQ(cP, seg);
      cP->cacheObjReleM();
    }
  // No one fetches a segment.
  EXPECT_EQ(htP->fetch(map->segment(0, 0), objTypeInodeAlloc, lm_ro, 0, nullptr, 0), E_INVAL);
  // An operation leaves no lock behind.
  int32_t ino = -1;
  InodeAllocSegment *seg = createOne(&ino);
  EXPECT_EQ(seg->lk.lock_state, 0u);
  EXPECT_EQ(seg->getHoldCount(), 1);
}

TEST_F(InodeAllocTokenTest, ARevokeToNothingWritesForcesAndDropsAndTheRecordReadsBackTheSame)
{
  setUpMap(kScatter, 2, 256, 16);
  ASSERT_FALSE(HasFatalFailure());
  int32_t a = -1, b = -1;
  InodeAllocSegment *seg = createOne(&a);
  int64_t lsn = 0;
  ASSERT_EQ(map->allocInode(&b, &lsn), E_OK);
  ASSERT_TRUE(seg->isValid());
  ASSERT_EQ(seg->modified, 1);
  const std::string cached = cachedRecord(seg);
  EXPECT_NE(diskRecord(seg), cached);

  // A lower mode writes the record and keeps it; the free count is no
  // longer this node's to report.
  ASSERT_EQ(revoke(seg, lm_ro), E_OK);
  EXPECT_TRUE(seg->isValid());
  EXPECT_EQ(seg->modified, 0);
  EXPECT_EQ(seg->clientFree, -1);
  EXPECT_EQ(diskRecord(seg).substr(16), cachedRecord(seg).substr(16));

  // nl: written, the log forced past the record's changes, dropped.
  FatBit st = -1;
  ASSERT_EQ(seg->queryInode(0, &st), E_OK);
  ASSERT_EQ(revoke(seg, lm_nl), E_OK);
  EXPECT_FALSE(seg->isValid());
  EXPECT_EQ(seg->bufP, nullptr);
  EXPECT_EQ(seg->mapP, nullptr);
  EXPECT_GE(lf->getForceLsn(), static_cast<int64_t>(seg->allocUpdate.doneLsn));
  EXPECT_EQ(map->getHint(seg->regionNo, seg->segNo), ProbablyHasInodes);
  // B is still this node's to finish: its in-transit bit stays.
  EXPECT_EQ(map->IsInTransit(b), E_BUSY);

  // Read again from the disk with the same contents.
  EXPECT_EQ(state(a), InodeUsedBit);
  EXPECT_EQ(state(b), BeingCreatedBit);
  ASSERT_TRUE(seg->isValid());
  const std::string again = cachedRecord(seg);
  EXPECT_EQ(again.substr(16), cached.substr(16)) << "states and version";
  EXPECT_EQ(map->getHint(seg->regionNo, seg->segNo), HasInodes);
  EXPECT_EQ(map->finishAllocation(b, lsn), E_OK);
}

TEST_F(InodeAllocTokenTest, ARevokeOfARecordNotCachedOnlyLowersTheHint)
{
  setUpMap(kScatter, 2, 256, 16);
  ASSERT_FALSE(HasFatalFailure());
  InodeAllocSegment *seg = map->segment(1, 1);
  ASSERT_FALSE(seg->isValid());
  const struct
  {
    int before, after;
  } cases[] = {
    {HasInodes, ProbablyHasInodes},
    {ProbablyHasInodes, ProbablyHasInodes},
    {ProbablyNoInodes, ProbablyNoInodes},
    {NoInodes, ProbablyNoInodes},
  };
  for (const auto &c : cases)
  {
    map->setHint(1, 1, c.before);
    EXPECT_EQ(revoke(seg, lm_nl), E_OK);
    EXPECT_EQ(map->getHint(1, 1), c.after) << c.before;
    EXPECT_EQ(seg->bufP, nullptr);
  }
}

TEST_F(InodeAllocTokenTest, ThePagePoolTakesTheBufferBackAfterTheRecordIsWritten)
{
  setUpMap(kScatter, 2, 256, 16);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(BufferStealingFunctionsArray[IAllocSegStealFunction], nullptr);
  BufferStealFunction steal = BufferStealingFunctionsArray[IAllocSegStealFunction];
  int32_t a = -1;
  InodeAllocSegment *seg = createOne(&a);
  ASSERT_EQ(seg->modified, 1);
  Buffer *bufP = seg->bufP;
  ASSERT_NE(bufP, nullptr);
  EXPECT_EQ(bufP->getStealFuncIndex(), IAllocSegStealFunction);
  const std::string cached = cachedRecord(seg);
  unsigned short tag = 0;

  // Another segment's buffer is not this one's: 2.
  InodeAllocSegment *other = map->segment((seg->regionNo + 1) % 4, seg->segNo);
  FatBit st = -1;
  ASSERT_EQ(other->queryInode(0, &st), E_OK);
  EXPECT_EQ(steal(other->bufP, seg, 0, 1, &tag), E_NOENT);
  // A segment in use keeps its buffer.
  ASSERT_EQ(seg->accessIAlloc(lm_xw, 0, 1), E_OK);
  EXPECT_EQ(steal(bufP, seg, 0, 1, &tag), E_WOULDBLOCK);
  seg->unlockIAlloc(lm_xw);
  EXPECT_EQ(seg->bufP, bufP);

  // A record stolen and read again lately stays, unless forced.
  KeyHistory *histP = PagePoolP != nullptr ? PagePoolP->history() : nullptr;
  if (histP != nullptr)
  {
    uint32_t key = ReaccessKey(d.sg->sgDesc.uid.word[0], GenNum(), 2, seg->recordNo());
    PagePoolP->mutex.acquire();
    histP->record(key, 7);
    PagePoolP->mutex.release();
    EXPECT_EQ(steal(bufP, seg, 0, 0, &tag), E_BUSY);
    EXPECT_EQ(bufP->reaccessKey, key);
    EXPECT_EQ(seg->bufP, bufP);
  }

  ASSERT_EQ(steal(bufP, seg, 0, 1, &tag), E_OK);
  EXPECT_EQ(seg->bufP, nullptr);
  EXPECT_FALSE(seg->isValid());
  EXPECT_EQ(diskRecord(seg).substr(16), cached.substr(16));
  // The pool owns the buffer now: give it back as the pool would.
  bufP->ownerP = nullptr;
  delete bufP;
  EXPECT_EQ(state(a), InodeUsedBit);
  EXPECT_EQ(cachedRecord(seg).substr(16), cached.substr(16));
}

// ---- A node killed in the middle of a revoke

const char *kRevokeKillEnv = "KOVA_IALLOC_REVOKE_KILL_CHILD";

// The child creates inode A and finishes it, takes inode B (being
// created), frees inode C (made and finished before), arms the point and
// has the segment revoked to nl: exit 114 at the point, 3 past it.
TEST_F(InodeAllocTokenTest, KilledInARevokeChild)
{
  const char *childArgs = getenv(kRevokeKillEnv);
  if (childArgs == nullptr)
    GTEST_SKIP() << "run by EachRevokePointLeavesTheChangesInTheLog";
  std::string point;
  std::istringstream(childArgs) >> paths[0] >> paths[1] >> point;
  d.tearDown(true);
  startDisks();
  setUpMap(kCluster, 2, 128, 8);
  ASSERT_FALSE(HasFatalFailure());
  int32_t a = -1, b = -1, c = -1;
  int64_t lsn = 0;
  int wasFree = 0;
  InodeAllocSegment *seg = createOne(&c);
  ASSERT_EQ(map->allocInode(&a, &lsn), E_OK);
  ASSERT_EQ(map->finishAllocation(a, lsn), E_OK);
  ASSERT_EQ(map->allocInode(&b, &lsn), E_OK);
  ASSERT_EQ(map->deallocInode(c, 0, &wasFree), E_OK);
  std::string note = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " ";
  note.resize(512, ' ');
  d.writeSectors(0, kDiskBytes / 512 - 1, note);
  TriggerPoint::arm(point.c_str(), 0);
  Errno err = revoke(seg, lm_nl);
  _exit(err == E_OK ? 3 : 4);
}

TEST_F(InodeAllocTokenTest, EachRevokePointLeavesTheChangesInTheLog)
{
  if (getenv(kRevokeKillEnv) != nullptr)
    GTEST_SKIP();
  for (const char *point : {"InodeAllocSegmenttoken_revokeBeforeforce", "InodeAllocSegmenttoken_revokeAfterforce"})
  {
    SCOPED_TRACE(point);
    runKilledChild(kRevokeKillEnv, point, "InodeAllocTokenTest.KilledInARevokeChild");
    ASSERT_FALSE(HasFatalFailure());
    setGeometry(kCluster, 2, 128);
    int32_t a = -1, b = -1, c = -1;
    std::istringstream(d.readSectors(0, kDiskBytes / 512 - 1, 1)) >> a >> b >> c;
    ASSERT_GE(a, 8);
    ASSERT_GE(b, 8);
    ASSERT_GE(c, 8);
    ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), false);
    ASSERT_EQ(r.openErr, E_OK);
    ASSERT_EQ(r.recoverErr, E_OK);
    openFiles();
    ASSERT_FALSE(HasFatalFailure());
    map = new SGInodeMap;
    ASSERT_EQ(map->build(d.sg, nullptr, mapFile), E_OK);
    // Written before the point (and the log forced after it, or replayed
    // from the log the writes forced): every change is there.
    EXPECT_EQ(state(a), InodeUsedBit);
    EXPECT_EQ(state(b), BeingCreatedBit);
    EXPECT_EQ(state(c), InodeFreeBit);
    for (int32_t i = 0; i < 8; i++)
      EXPECT_EQ(state(i), InodeUsedBit) << i;
    TearDown();
  }
}

// ---- The map of a file system being opened

TEST_F(InodeAllocTokenTest, TheMapOfAFileSystemBeingOpenedOpensItsOwnFileAndIsPublished)
{
  setUpMap(kScatter, 2, 256, 16);
  ASSERT_FALSE(HasFatalFailure());
  // The segments are the node's: one map of a file system at a time.
  ASSERT_EQ(map->relinquishAll(), E_OK);
  delete map;
  map = nullptr;
  // The map opens the map file itself.
  d.sg->sgDesc.subblocksPerIAllocMapBlock = mapFile->subblocksPerFileBlock;
  delete mapFile;
  mapFile = nullptr;
  Errno err = E_OK;
  EXPECT_EQ(newSGInodeMap(d.sg, lf, inodeFile, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, E_INVAL) << "no mounted file system";

  FileSystem fs;
  d.sg->fsP = &fs;
  AllocMgrServer server(d.sg, &err);
  ASSERT_EQ(err, E_OK);
  // A record larger than a block of the map file: nothing published.
  SGInodeMapLayout &l = d.sg->sgDesc.imapLayout;
  const SGInodeMapLayout saved = l;
  l.nBitsPerSegment = 1 << 20;
  EXPECT_EQ(newSGInodeMap(d.sg, lf, inodeFile, &server, nullptr, &err), nullptr);
  EXPECT_NE(err, E_OK);
  EXPECT_EQ(fs.inodeMapP, nullptr);
  EXPECT_EQ(server.imP, nullptr);
  l = saved;

  map = newSGInodeMap(d.sg, lf, inodeFile, &server, blockMap, &err);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(fs.inodeMapP, map);
  EXPECT_EQ(fs.inodeAllocFileP, map->llFileP);
  EXPECT_EQ(map->llFileP->getInodeNum(), 2);
  EXPECT_EQ(server.imP, map);
  EXPECT_EQ(map->serverP, &server);
  int32_t ino = -1;
  int64_t lsn = 0;
  ASSERT_EQ(map->allocInode(&ino, &lsn), E_OK);
  EXPECT_GE(ino, 16);
  EXPECT_EQ(map->finishAllocation(ino, lsn), E_OK);
  ASSERT_EQ(map->relinquishAll(), E_OK);
  delete map;
  map = nullptr;
  server.imP = nullptr;
  d.sg->fsP = nullptr;
}

// ---- No free inode left

SGInodeMap *growingMap = nullptr;
int addInodesAsked = 0;

TEST_F(InodeAllocTokenTest, WithNoFreeInodeTheManagerIsAskedToAddSomeAndTheSearchRunsAgain)
{
  setUpMap(kScatter, 2, 256, 252);
  ASSERT_FALSE(HasFatalFailure());
  std::set<int32_t> got;
  int64_t lsn = 0;
  for (int i = 0; i < 4; i++)
  {
    int32_t ino = -1;
    ASSERT_EQ(map->allocInode(&ino, &lsn), E_OK);
    got.insert(ino);
  }
  EXPECT_EQ(got, (std::set<int32_t>{252, 253, 254, 255}));
  // The first ask makes two inodes free, the second cannot grow.
  growingMap = map;
  addInodesAsked = 0;
  StripeGroup::addInodesP = [](StripeGroup *, long long n) -> Errno {
    addInodesAsked++;
    EXPECT_EQ(n, -1);
    return addInodesAsked == 1 ? growingMap->markInodeRangeFree(100, 102) : Errno(1);
  };
  got.clear();
  for (int i = 0; i < 2; i++)
  {
    int32_t ino = -1;
    EXPECT_EQ(map->allocInode(&ino, &lsn), E_OK);
    got.insert(ino);
  }
  EXPECT_EQ(got, (std::set<int32_t>{100, 101}));
  EXPECT_EQ(addInodesAsked, 1);
  int32_t ino = 7;
  EXPECT_EQ(map->allocInode(&ino, &lsn), E_OK);
  EXPECT_EQ(ino, -1);
  EXPECT_EQ(addInodesAsked, 2);
  StripeGroup::addInodesP = nullptr;
}

// ---- Being created

TEST_F(InodeAllocTokenTest, AnInodeIsInTransitUntilItsCreationIsFinished)
{
  setUpMap(kScatter, 2, 256, 16);
  ASSERT_FALSE(HasFatalFailure());
  // No other node mounts the file system: nothing is sent.
  int32_t a = -1;
  int64_t lsn = 0;
  ASSERT_EQ(map->allocInode(&a, &lsn), E_OK);
  EXPECT_EQ(map->CheckIntransitInode(a), E_BUSY);
  EXPECT_EQ(map->CheckIntransitInode(a + 1), E_OK);
  ASSERT_EQ(map->finishAllocation(a, lsn), E_OK);
  EXPECT_EQ(map->CheckIntransitInode(a), E_OK);
  // Numbers the map cannot hold.
  EXPECT_EQ(map->CheckIntransitInode(-1), E_INVAL);
  EXPECT_EQ(map->CheckIntransitInode(256 * 4), E_INVAL);
  EXPECT_EQ(map->CheckIntransitInode(int64_t{1} << 40), E_INVAL);
}

TEST(InodeQueryBeingCreated, TheHandlerRefusesWhatDoesNotDecodeOrComesFromOutsideTheCluster)
{
  TestCluster t;
  t.addSelf();
  t.add({1, "10.0.0.2", "nodeA", 2});
  char req[32] = {};
  DiskUID uid;
  uid.word[0] = 0x0A000001;
  uid.word[1] = 0x12345678;
  memcpy(req, &uid, sizeof uid);
  int64_t ino = 77;
  memcpy(req + 8, &ino, sizeof ino);
  const struct
  {
    const char *what;
    bool withData;
    uint32_t len;
    uint32_t sender;
    bool withConfig;
  } cases[] = {
    {"no data", false, 16, 1, true},
    {"empty", true, 0, 1, true},
    {"the id only", true, 8, 1, true},
    {"one byte short", true, 15, 1, true},
    {"one byte long", true, 17, 1, true},
    {"twice the length", true, 32, 1, true},
    {"a sender the node list does not hold", true, 16, 9, true},
    {"no configuration to check the sender in", true, 16, 1, false},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    QxcMsgHeader h{};
    h.msg_len = c.len;
    h.sender = NodeAddr(static_cast<int32_t>(c.sender));
    RpcContext ctx{};
    ctx.msgP = &h;
    ctx.sender.addr = h.sender;
    ctx.ncP = &myNodeChar;
    ctx.ccP = c.withConfig ? t.cc : nullptr;
    EXPECT_EQ(FixIntransitMH(&ctx, c.withData ? req : nullptr), E_INVAL);
    EXPECT_EQ(ctx.replied, 0) << "no reply data";
  }

  // The inode number comes in the sender's byte order.
  DiskUID got;
  int64_t n = 0;
  ASSERT_EQ(IAllocDecodeQueryBeingCreated(req, 16, &myNodeChar, &got, &n), E_OK);
  EXPECT_EQ(n, 77);
  EXPECT_EQ(memcmp(&got, &uid, sizeof uid), 0);
  NodeChar other = myNodeChar;
  other.otherByteOrder = 1;
  ASSERT_EQ(IAllocDecodeQueryBeingCreated(req, 16, &other, &got, &n), E_OK);
  EXPECT_EQ(n, static_cast<int64_t>(ByteSwap64(77)));
  EXPECT_EQ(memcmp(&got, &uid, sizeof uid), 0) << "the id is not converted";
}

}  // namespace

namespace {

using namespace ialloctest;

// The map of a manager node whose file system nodes A and B mount too,
// with node messaging over the network double; service 6 carries only
// "queryBeingCreated" here.
const QxcMsgDesc queryTable[IAllocQueryBeingCreated + 1] = {
  {nullptr, "unused 0", 0}, {nullptr, "unused 1", 0}, {nullptr, "unused 2", 0},
  {nullptr, "unused 3", 0}, {nullptr, "unused 4", 0}, {nullptr, "unused 5", 0},
  {nullptr, "unused 6", 0}, {nullptr, "unused 7", 0}, {FixIntransitMH, "queryBeingCreated", 0},
};

class InodeQueryTest : public InodeAllocSegTest
{
 protected:
  std::unique_ptr<TestCluster> t;
  FakeLink link;
  const NodeAddr A = NodeAddr(1), B = NodeAddr(2);
  static inline std::vector<NodeAddr> mounts;

  void SetUp() override
  {
    InodeAllocSegTest::SetUp();
    static bool started = false;
    if (!started)
    {
      ASSERT_EQ(qxcInitialize(), E_OK);
      ASSERT_EQ(qxcRegisterService(IAllocQueryService, IAllocQueryVersion, IAllocQueryBeingCreated + 1, queryTable),
                E_OK);
      started = true;
    }
    t = std::make_unique<TestCluster>();
    t->addSelf();
    t->add({1, "10.0.0.2", "nodeA", 2});
    t->add({2, "10.0.0.3", "nodeB", 3});
    myNodeAddr = NodeAddr(0);
    link.ccP = t->cc;
    link.install();
    setUpMap(kScatter, 2, 256, 16);
    ASSERT_FALSE(HasFatalFailure());
    d.sg->homeClusterP = t->cc;
    // The manager's mount list, as the manager library gives it.
    d.sg->sgMgrDataP = reinterpret_cast<SGMgrData *>(&mounts);
    mounts = {A, B};
    StripeGroup::mgrMountDestsP = [](SGMgrData *, NodeAddr *destsP, int room, int *countP, bool) -> Errno {
      *countP = 0;
      for (NodeAddr a : mounts)
        if (*countP < room)
          destsP[(*countP)++] = a;
      return E_OK;
    };
  }
  void TearDown() override
  {
    StripeGroup::mgrMountDestsP = nullptr;
    if (d.sg != nullptr)
    {
      d.sg->sgMgrDataP = nullptr;
      d.sg->homeClusterP = nullptr;
    }
    InodeAllocSegTest::TearDown();
    link.uninstall();
    t.reset();
  }
  static void answerWith(FakeLink::Peer &p, int type, int32_t code)
  {
    p.mode = FakeLink::ANSWER;
    p.answer = [type, code](const SentMsg &, int *typeP, std::string *data) {
      *typeP = type;
      data->clear();
      if (type == MSGT_HANDLER_ERROR)
        data->assign(reinterpret_cast<const char *>(&code), sizeof code);
    };
  }
};

TEST_F(InodeQueryTest, EveryOtherMountingNodeIsAskedAndOnlyAFailedOneCountsAsNotCreating)
{
  int32_t ino = -1;
  int64_t lsn = 0;
  ASSERT_EQ(map->allocInode(&ino, &lsn), E_OK);
  ASSERT_EQ(map->finishAllocation(ino, lsn), E_OK);
  const struct
  {
    const char *what;
    int bType;  // MSGT_REPLY, MSGT_HANDLER_ERROR, or -1: B has failed
    int32_t bCode;
    Errno result;
  } cases[] = {
    {"neither creates it", MSGT_REPLY, 0, E_OK},
    {"B creates it", MSGT_HANDLER_ERROR, E_BUSY, E_BUSY},
    {"B cannot be reached", MSGT_HANDLER_ERROR, 233, E_OK},
    {"B fails otherwise", MSGT_HANDLER_ERROR, 5, E_BUSY},
    {"B has failed", -1, 0, E_OK},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    answerWith(link.peer(A), MSGT_REPLY, 0);
    if (c.bType < 0)
    {
      link.peer(B).mode = FakeLink::FAIL;
      link.peer(B).failWith = E_NODE_FAILED;
    }
    else
      answerWith(link.peer(B), c.bType, c.bCode);
    size_t before = link.sentTo(A).size();
    EXPECT_EQ(map->CheckIntransitInode(ino), c.result);
    std::vector<SentMsg> toA = link.sentTo(A);
    ASSERT_EQ(toA.size(), before + 1);
    const SentMsg &m = toA.back();
    EXPECT_EQ(m.hdr.service, IAllocQueryService);
    EXPECT_EQ(m.hdr.msg_type, IAllocQueryBeingCreated);
    ASSERT_EQ(m.data.size(), IAllocQueryBeingCreatedLen);
    EXPECT_EQ(memcmp(m.data.data(), &d.sg->sgDesc.uid, sizeof(DiskUID)), 0);
    int64_t asked = 0;
    memcpy(&asked, m.data.data() + 8, sizeof asked);
    EXPECT_EQ(asked, ino);
  }
  // Being created here: no node is asked.
  answerWith(link.peer(B), MSGT_REPLY, 0);
  ASSERT_EQ(map->allocInode(&ino, &lsn), E_OK);
  size_t before = link.count();
  EXPECT_EQ(map->CheckIntransitInode(ino), E_BUSY);
  EXPECT_EQ(link.count(), before);
  ASSERT_EQ(map->finishAllocation(ino, lsn), E_OK);
}

TEST_F(InodeQueryTest, TheHandlerAnswersANodeOfTheClusterWithoutDataOrWithItsError)
{
  // A file system this node does not know: no one here creates the inode.
  char req[16] = {};
  DiskUID other;
  other.word[0] = 0x7F000001;
  other.word[1] = 0x0BADF00D;
  memcpy(req, &other, sizeof other);
  int64_t ino = 40;
  memcpy(req + 8, &ino, sizeof ino);
  const struct
  {
    const char *what;
    size_t len;
    int type;
    uint32_t replyLen;
  } cases[] = {
    {"an unknown file system", 16, MSGT_REPLY, 0},
    {"a short request", 15, MSGT_HANDLER_ERROR, 4},
    {"a long request", 16 + 4, MSGT_HANDLER_ERROR, 4},
  };
  uint32_t id = 90;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string body(req, sizeof req);
    body.resize(c.len, '\0');
    size_t before = link.sentTo(A).size();
    link.request(A, IAllocQueryService, IAllocQueryVersion, IAllocQueryBeingCreated, body, ++id);
    ASSERT_TRUE(eventually([&] { return link.sentTo(A).size() > before; }));
    const SentMsg m = link.sentTo(A).back();
    EXPECT_EQ(m.hdr.msg_id, id);
    EXPECT_EQ(m.hdr.msg_type, c.type);
    EXPECT_EQ(m.hdr.msg_len, c.replyLen);
    if (c.type == MSGT_HANDLER_ERROR)
    {
      int32_t code = 0;
      memcpy(&code, m.data.data(), sizeof code);
      EXPECT_EQ(code, E_INVAL);
    }
  }
}

}  // namespace
