// The module's per-file requests through their mailbox records, on files
// and instances of the open-file cache: 52 while the daemon serves no
// requests, 22 for words that name no such object and for bad ranges and
// blocks (the operation never runs), and the forwarded operations' own
// answers otherwise.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/fs/FileCache.h"
#include "qx/fs/FileHandlers.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/FileMapped.h"
#include "qx/fs/tests/openFileBindFixture.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/tm/ClientToken.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// A record in shared memory, as the module posts it.
template <class Rec>
Rec *shared()
{
  auto *p = static_cast<Rec *>(shSeg()->unpinnedMallocPool.shAlloc(sizeof(Rec), mdLong, muGeneral, nullptr, "test"));
  memset(static_cast<void *>(p), 0, sizeof(Rec));
  p->result = -1;
  return p;
}

class FileHandlers : public OpenFileBind
{
 public:
  // What an is-file-mapped request answered 0 must say of the file.
  uint32_t mappedWant = 0;
  void SetUp() override
  {
    OpenFileBind::SetUp();
    sg.sgDesc.inodeSize = 512;
    earlier = fakeTransport.handler;
    // The module pairs every new instance with a record of its own.
    fakeTransport.handler = [this](const FakeCall &c) -> int {
      if (c.cmd != 72)
        return earlier ? earlier(c) : 0;
      auto *oiP = reinterpret_cast<OpenInstance *>(static_cast<uintptr_t>(c.arg));
      oiP->vinfoP = 0xE0000000u + 64u * static_cast<uint32_t>(++records);
      return 0;
    };
    shSeg()->daemonActive = 1;
    // Records hold segment words, as the module writes them.
    SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
    SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kToken - 1);
  }
  void TearDown() override
  {
    SharedSegmentSwizzledBase = SharedSegmentSwizzledMax = 0;
    fakeTransport.handler = earlier;
    GlobalFS *gP = g();
    while (OpenInstance *oiP = gP->freeOpenInstP.get())
    {
      gP->freeOpenInstP = oiP->nextoiP.get();
      delete oiP;
    }
    for (void *p : records_)
      shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
    OpenFileBind::TearDown();
  }
  // The instances go before their files are unbound.
  void closeInstances()
  {
    for (OpenInstance *oiP : instances)
      (void)oiP->deleteOpenInstance();
    instances.clear();
  }
  OpenInstance *open(OpenFile *ofP)
  {
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(NewOpenInstance(&oiP, ofP, 0), E_OK);
    instances.push_back(oiP);
    return oiP;
  }
  template <class Rec>
  Rec *rec()
  {
    Rec *p = shared<Rec>();
    records_.push_back(p);
    return p;
  }
  // A truncate to 0 or a clear of the first 4096 bytes through the
  // instance, open flags without write: the request's result.
  int32_t sizeChange(OpenInstance *oiP, bool clear)
  {
    if (clear)
    {
      auto *p = rec<MBFClearFileParms>();
      p->oiP = oiP;
      p->openFlags = 0x1;
      p->length = 4096;
      HandleMBFClearFile(&p->hdr);
      return p->result;
    }
    auto *p = rec<MBFTruncFileParms>();
    p->oiP = oiP;
    p->openFlags = 0x1;
    HandleMBFTruncFile(&p->hdr);
    return p->result;
  }

  std::function<int(const FakeCall &)> earlier;
  uint32_t records = 0;
  std::vector<OpenInstance *> instances;
  std::vector<void *> records_;
};

// One request of each kind: fills its record with the given objects and
// runs its handler; the record's result.
struct Request
{
  const char *name;
  std::function<int32_t(FileHandlers *, StripeGroup *, OpenFile *, OpenInstance *, MBByteRange, int64_t)> run;
};

const Request requests[] = {
  {"fsync (5)",
   [](FileHandlers *t, StripeGroup *sgP, OpenFile *, OpenInstance *, MBByteRange r, int64_t n) {
     auto *p = t->rec<MBFSyncFileParms>();
     p->sgP = sgP;
     p->inodeNum = static_cast<int32_t>(n);
     p->range = r;
     HandleMBFSyncFile(&p->hdr);
     return p->result;
   }},
  {"set buffering (13)",
   [](FileHandlers *t, StripeGroup *, OpenFile *, OpenInstance *oiP, MBByteRange, int64_t n) {
     auto *p = t->rec<MBSetBuffgFileParms>();
     p->oiP = oiP;
     p->buffering = static_cast<int32_t>(n);
     HandleMBSetBuffgFile(&p->hdr);
     return p->result;
   }},
  {"toss buffers (36)",
   [](FileHandlers *t, StripeGroup *, OpenFile *ofP, OpenInstance *, MBByteRange r, int64_t) {
     auto *p = t->rec<MBTossBuffersParms>();
     p->ofP = ofP;
     p->range = r;
     HandleMBTossBuffers(&p->hdr);
     return p->result;
   }},
  {"acquire byte-range token (38)",
   [](FileHandlers *t, StripeGroup *, OpenFile *ofP, OpenInstance *, MBByteRange r, int64_t) {
     auto *p = t->rec<MBAcquireBRTParms>();
     p->ofP = ofP;
     p->mode = 2;
     p->desired = r;
     p->required = r;
     HandleMBAcquireBRT(&p->hdr);
     return p->result;
   }},
  {"release byte-range token (86)",
   [](FileHandlers *t, StripeGroup *, OpenFile *ofP, OpenInstance *, MBByteRange r, int64_t) {
     auto *p = t->rec<MBReleaseBRTParms>();
     p->ofP = ofP;
     p->range = r;
     HandleMBReleaseBRT(&p->hdr);
     return p->result;
   }},
  {"expand last block (41)",
   [](FileHandlers *t, StripeGroup *, OpenFile *, OpenInstance *oiP, MBByteRange, int64_t n) {
     auto *p = t->rec<MBExpandLastBlockParms>();
     p->oiP = oiP;
     p->offset = n;
     HandleMBExpandLastBlock(&p->hdr);
     return p->result;
   }},
  {"retrieve disk address (121)",
   [](FileHandlers *t, StripeGroup *, OpenFile *ofP, OpenInstance *, MBByteRange, int64_t n) {
     auto *p = t->rec<MBRetrieveDiskAddrParms>();
     p->ofP = ofP;
     p->blockNum = n;
     HandleMBRetrieveDiskAddr(&p->hdr);
     return p->result;
   }},
  {"direct I/O (40)",
   [](FileHandlers *t, StripeGroup *, OpenFile *ofP, OpenInstance *, MBByteRange, int64_t n) {
     auto *p = t->rec<MBDioParms>();
     p->ofP = ofP;
     p->offset = n;
     p->length = 4096;
     p->transferred = 77;
     HandleMBDio(&p->hdr);
     EXPECT_EQ(p->transferred, p->result == E_XVFS_STALE ? 77u : 0u);
     return p->result;
   }},
  {"is file mapped (96)",
   [](FileHandlers *t, StripeGroup *, OpenFile *ofP, OpenInstance *, MBByteRange, int64_t) {
     auto *p = t->rec<MBIsFileMappedParms>();
     p->ofP = ofP;
     HandleMBIsFileMapped(&p->hdr);
     // Unless the daemon answered at once, mapped 0 only with an answer 0.
     if (p->result != E_XVFS_STALE)
     {
       EXPECT_EQ(p->mapped, p->result == E_OK ? t->mappedWant : 1u);
     }
     return p->result;
   }},
  {"copy on write (103)",
   [](FileHandlers *t, StripeGroup *sgP, OpenFile *, OpenInstance *, MBByteRange r, int64_t n) {
     auto *p = t->rec<MBCopyDataOnWriteParms>();
     p->sgP = sgP;
     p->fileUID = MBFileUID{n < 0 ? 0xFFFFFFFFu : 500u, 0, 0, 0};
     p->start = r.start;
     p->length = r.end;
     HandleMBCopyDataOnWrite(&p->hdr);
     return p->result;
   }},
};

const MBByteRange wholeFile = {0, -1};

TEST_F(FileHandlers, ADaemonServingNoRequestsAnswers52)
{
  OpenFile *ofP = bind(500);
  OpenInstance *oiP = open(ofP);
  shSeg()->daemonActive = 0;
  for (const Request &r : requests)
    EXPECT_EQ(r.run(this, nullptr, ofP, oiP, wholeFile, 0), E_XVFS_STALE) << r.name;
  shSeg()->daemonActive = 1;
  closeInstances();
  unbind(ofP, false);
}

TEST_F(FileHandlers, WordsNamingNoObjectBadRangesAndBlocksAre22)
{
  OpenFile *ofP = bind(500);
  OpenInstance *oiP = open(ofP);
  OpenFile *other = bind(501);
  // An instance of the right shape that no file lists, and a file's
  // bytes that are no cached object.
  OpenInstance *stray = nullptr;
  ASSERT_EQ(NewOpenInstance(&stray, other, 0), E_OK);
  instances.push_back(stray);
  stray->ofP = ofP;
  auto *fake = static_cast<OpenFile *>(shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdLong, muGeneral,
                                                                           nullptr, "test"));
  memset(static_cast<void *>(fake), 0, sizeof(OpenFile));
  records_.push_back(fake);
  auto *fakeSg = static_cast<StripeGroup *>(shSeg()->unpinnedMallocPool.shAlloc(sizeof(StripeGroup), mdLong,
                                                                                muGeneral, nullptr, "test"));
  memset(static_cast<void *>(fakeSg), 0, sizeof(StripeGroup));
  records_.push_back(fakeSg);
  struct Case
  {
    const char *what;
    StripeGroup *sgP;
    OpenFile *ofP;
    OpenInstance *oiP;
    MBByteRange range;
    int64_t n;
    std::vector<int> requests;  // indexes into requests
  };
  const Case cases[] = {
    {"no object", nullptr, nullptr, nullptr, wholeFile, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"no cached object", fakeSg, fake, stray, wholeFile, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"an end before the start", nullptr, ofP, oiP, {100, 99}, 0, {2, 3, 4}},
    {"a negative start", nullptr, ofP, oiP, {-1, 99}, 0, {2, 3, 4}},
    {"a negative offset or block", nullptr, ofP, oiP, wholeFile, -1, {5, 6, 7}},
  };
  for (const Case &c : cases)
    for (int i : c.requests)
      EXPECT_EQ(requests[i].run(this, c.sgP, c.ofP, c.oiP, c.range, c.n), E_INVAL) << c.what << ": "
                                                                                    << requests[i].name;
  // A stray instance's buffering is never set.
  EXPECT_EQ(stray->userSetBuffering, -1);
  stray->ofP = other;
  closeInstances();
  unbind(other, false);
  unbind(ofP, false);
}

TEST_F(FileHandlers, TheForwardedOperationsAnswerForThemselves)
{
  OpenFile *ofP = bind(500);
  OpenInstance *oiP = open(ofP);
  // Set buffering: the instance's target, -1 clears it, below -1 is 22.
  EXPECT_EQ(requests[1].run(this, nullptr, ofP, oiP, wholeFile, 7), E_OK);
  EXPECT_EQ(oiP->userSetBuffering, 7);
  EXPECT_EQ(requests[1].run(this, nullptr, ofP, oiP, wholeFile, -2), E_INVAL);
  EXPECT_EQ(oiP->userSetBuffering, 7);
  EXPECT_EQ(requests[1].run(this, nullptr, ofP, oiP, wholeFile, -1), E_OK);
  EXPECT_EQ(oiP->userSetBuffering, -1);
  // Toss of a file without buffers: nothing to do, the flush flag back.
  EXPECT_EQ(requests[2].run(this, nullptr, ofP, oiP, wholeFile, 0), E_OK);
  EXPECT_EQ(ofP->inodeFlushFlag, 0);
  // Byte-range tokens: see ByteRangeTokensInEveryModeInWholeBlocks.
  // A disk address of a file whose inode was never read: 22.
  EXPECT_EQ(requests[6].run(this, nullptr, ofP, oiP, wholeFile, 0), E_INVAL);
  // Direct I/O of a file whose inode was never read: 22, nothing moved.
  EXPECT_EQ(requests[7].run(this, nullptr, ofP, oiP, wholeFile, 8192), E_INVAL);
  // Whether another node maps the file, asked under the module's inode
  // lock: 16 from the holders means one does, and the request is
  // answered; not knowing counts as mapped.  On one node nobody else can.
  struct Mapping
  {
    bool locked;
    Errno (*answer)(OpenFile *);
    uint32_t mapped;
    Errno want;
  } mappings[] = {
    {true, [](OpenFile *) { return E_OK; }, 0, E_OK},
    {true, [](OpenFile *) { return E_BUSY; }, 1, E_OK},
    {true, [](OpenFile *) { return E_NOMEM; }, 1, E_NOMEM},
    {true, nullptr, 0, E_OK},
    {false, nullptr, 1, E_INVAL},
  };
  for (const Mapping &m : mappings)
  {
    fileMappedAnswerP = m.answer;
    mappedWant = m.mapped;
    const uint64_t held = ofP->inodeLk.lock_state;
    if (m.locked)
      ofP->inodeLk.lock_state = held + lsIncrement(lm_ro);
    EXPECT_EQ(requests[8].run(this, nullptr, ofP, oiP, wholeFile, 0), m.want);
    ofP->inodeLk.lock_state = held;
  }
  fileMappedAnswerP = nullptr;
  closeInstances();
  unbind(ofP, false);
}

// Requests 38 and 86 on one node: the token is granted in every mode
// from nl to sx; ranges not in whole blocks, a required range outside the
// desired one, a mode above sx and a file whose block size is unknown
// are 22 with nothing taken.  A release is rounded out to whole blocks,
// so it needs the block size unless it is of the whole file; it leaves
// no lock behind.
TEST_F(FileHandlers, ByteRangeTokensInEveryModeInWholeBlocks)
{
  installOpenFileBRT();
  OpenFile *ofP = bind(500);
  auto acquire = [this, ofP](MBByteRange desired, MBByteRange required, uint32_t mode) {
    auto *p = rec<MBAcquireBRTParms>();
    p->ofP = ofP;
    p->desired = desired;
    p->required = required;
    p->mode = mode;
    HandleMBAcquireBRT(&p->hdr);
    return p->result;
  };
  auto release = [this, ofP](MBByteRange range) {
    auto *p = rec<MBReleaseBRTParms>();
    p->ofP = ofP;
    p->range = range;
    HandleMBReleaseBRT(&p->hdr);
    return p->result;
  };
  const MBByteRange block1{4096, 8191}, inBlock1{4196, 4296};
  const uint8_t status = ofP->inodeLk.obj_status;
  ofP->inodeLk.obj_status = LkObj::invalid;
  EXPECT_EQ(acquire(wholeFile, wholeFile, 1), E_INVAL) << "block size unknown";
  EXPECT_EQ(release(inBlock1), E_INVAL) << "cannot be rounded";
  EXPECT_EQ(release(wholeFile), E_OK) << "the whole file needs no rounding";

  ofP->inodeLk.obj_status = LkObj::valid;
  ofP->metadata.dataBytesPerFileBlock = 4096;
  for (uint32_t mode : {0u, 1u, 2u, 3u})
    EXPECT_EQ(acquire(wholeFile, block1, mode), E_OK) << "mode " << mode;
  struct Bad
  {
    const char *what;
    MBByteRange desired, required;
    uint32_t mode;
  } bad[] = {
    {"a mode above sx", wholeFile, block1, 4},
    {"desired not whole blocks", {1, -1}, block1, 2},
    {"required not whole blocks", wholeFile, {4096, 8192}, 2},
    {"required outside desired", block1, wholeFile, 2},
  };
  for (const Bad &c : bad)
    EXPECT_EQ(acquire(c.desired, c.required, c.mode), E_INVAL) << c.what;
  ofP->inodeLk.obj_status = status;
  EXPECT_TRUE(ofP->brl.heldListHeadPP[BRLock::xw].isNull() && ofP->brl.fetchingThread == 0) << "nothing held";
  unbind(ofP, false);
}

// The close request (2) serves even while the daemon serves nothing else,
// but a word that names no live instance of a cached file is refused with
// 22 and nothing is closed: a null word, an instance no file lists, an
// instance whose file is no cached object, a misaligned word.
TEST_F(FileHandlers, ACloseOfAWordNamingNoLiveInstanceIs22)
{
  OpenFile *ofP = bind(500);
  OpenInstance *oiP = open(ofP);
  OpenFile *other = bind(501);
  OpenInstance *stray = nullptr;
  ASSERT_EQ(NewOpenInstance(&stray, other, 0), E_OK);
  instances.push_back(stray);
  stray->ofP = ofP;
  auto *fake = static_cast<OpenInstance *>(
      shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenInstance), mdLong, muGeneral, nullptr, "test"));
  memset(static_cast<void *>(fake), 0, sizeof(OpenInstance));
  records_.push_back(fake);
  auto word = [](OpenInstance *q) {
    KPtr<OpenInstance> k;
    k = q;
    return static_cast<uint32_t>(k.kernelForm());
  };
  const int32_t openers = ofP->openInstCount;
  struct Case
  {
    const char *what;
    uint32_t word;
  } cases[] = {
    {"a null word", 0},
    {"an instance its file does not list", word(stray)},
    {"an instance of no cached file", word(fake)},
    {"a misaligned word", word(oiP) + 1},
  };
  for (const Case &c : cases)
  {
    auto *p = rec<MBCloseFileParms>();
    // The word as the module wrote it, unchecked.
    memcpy(static_cast<void *>(&p->oiP), &c.word, sizeof c.word);
    HandleMBCloseFile(&p->hdr);
    EXPECT_EQ(p->result, E_INVAL) << c.what;
  }
  EXPECT_EQ(ofP->openInstCount, openers);
  EXPECT_EQ(stray->ofP.get(), ofP);
  // A live instance on a panicked file system: 666, the instance kept.
  sg.panicked = 1;
  auto *p = rec<MBCloseFileParms>();
  p->oiP = oiP;
  HandleMBCloseFile(&p->hdr);
  sg.panicked = 0;
  EXPECT_EQ(p->result, E_PANIC);
  EXPECT_EQ(ofP->openInstCount, openers);
  EXPECT_EQ(oiP->ofP.get(), ofP);
  stray->ofP = other;
  closeInstances();
  unbind(other, false);
  unbind(ofP, false);
}

// Truncate (6) and clear (4) of a file in a data-shipping run: only a
// client instance of that very run may change its size (and, for clear,
// a data-management application through any instance); every other
// instance is answered 254 at once, nothing is asked of the operation or
// of any other node, and no lock is left.  The requests' open flags lack
// write, so a request let through gets the operation's own 9.
TEST_F(FileHandlers, ASizeChangeOfADataShippedFileGoesOnlyThroughItsRunsClients)
{
  OpenFile *ofP = bind(502);
  CachedInodeHeader &h = ofP->metadata.inode;
  h.hdrComplete = civHeader;
  h.nlink = 1;
  IB_status.set(h.statusLevel, INODE_USERFILE);
  const DiskUID run{{0x1111, 0x2222}}, otherRun{{0x1111, 0x3333}};
  enum Req
  {
    truncate,
    clear,
  };
  struct Case
  {
    const char *what;
    int fileMode;
    int instType;
    DiskUID instRun;
    Req req;
    int context;
    int32_t want;
  } cases[] = {
    {"an ordinary file truncated", notDataShipping, nonDS, {{0, 0}}, truncate, 1, E_BADF},
    {"an ordinary file cleared", notDataShipping, nonDS, {{0, 0}}, clear, 1, E_BADF},
    {"an ordinary instance truncating", inDataShipping, nonDS, {{0, 0}}, truncate, 1, E_DATA_SHIPPING},
    {"an ordinary instance clearing", enteringP1DataShipping, nonDS, {{0, 0}}, clear, 1, E_DATA_SHIPPING},
    {"the run's client truncating", inDataShipping, dsClient, run, truncate, 1, E_BADF},
    {"the run's client clearing", exitingDataShipping, dsClient, run, clear, 1, E_BADF},
    {"a client of another run", inDataShipping, dsClient, otherRun, truncate, 1, E_DATA_SHIPPING},
    {"the run's agent", inDataShipping, dsAgent, run, clear, 1, E_DATA_SHIPPING},
    {"a data-management clear", inDataShipping, nonDS, {{0, 0}}, clear, 4, E_BADF},
    {"a data-management truncate", inDataShipping, nonDS, {{0, 0}}, truncate, 4, E_DATA_SHIPPING},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenInstance *oiP = open(ofP);
    ofP->dsOFState.dsMode = static_cast<DataShippingMode>(c.fileMode);
    ofP->dsOFState.dataShipID = run;
    oiP->dsOIState.dsInstanceType = c.instType;
    oiP->dsOIState.localDataShipID = c.instRun;
    setThreadOpContext(c.context);
    const int32_t result = sizeChange(oiP, c.req == clear);
    setThreadOpContext(unknownOp);
    EXPECT_EQ(result, c.want);
    EXPECT_TRUE(inodeFree(502)) << "no lock is left";
    EXPECT_EQ(oiP->flags & OI_HAS_WRITTEN, 0);
    closeInstances();
  }
  ofP->dsOFState.init();
  unbind(ofP, false);
}

// When the file lock itself answers 254 (the run's node keeps the file's
// lock), a live client instance of the run sends the change whole to the
// file's recorded metanode and takes its answer, trying the lock again
// on 235 or 254; a data-management clear through any instance goes to the
// node the token server names, the lock tried again while none is known;
// any other instance ends with 254 and sends nothing; a metanode that
// keeps redirecting ends the request after 10000 tries with its 235.
TEST_F(FileHandlers, ASizeChangeTheRunKeepsLockedGoesToTheMetanode)
{
  OpenFile *ofP = bind(503);
  CachedInodeHeader &h = ofP->metadata.inode;
  h.hdrComplete = civHeader;
  h.nlink = 1;
  IB_status.set(h.statusLevel, INODE_USERFILE);
  static int locks = 0, forwards = 0, queries = 0;
  static std::vector<Errno> answers;
  static std::vector<NodeAddr> dests;
  static NodeAddr named;
  sizeChangeAnswers.lock = [](OpenFile *) -> Errno {
    locks++;
    return E_DATA_SHIPPING;
  };
  sizeChangeAnswers.forward = [](NodeAddr dest) -> Errno {
    dests.push_back(dest);
    const Errno e = forwards < static_cast<int>(answers.size()) ? answers[static_cast<size_t>(forwards)]
                                                                 : answers.back();
    forwards++;
    return e;
  };
  mnodeHolderQueryP = [](StripeGroup *, uint32_t, int32_t, NodeAddr *addrP) -> Errno {
    *addrP = queries++ == 0 ? NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN)) : named;
    return E_OK;
  };
  named = NodeAddr(5);
  struct Case
  {
    const char *what;
    int instType;
    int stale;
    bool clear;
    int context;
    std::vector<Errno> answers;
    int32_t want;
    int wantLocks, wantForwards;
    bool toNamed;
  } cases[] = {
    {"a live client's truncate", dsClient, 0, false, 1, {E_OK}, E_OK, 1, 1, false},
    {"a live client's clear, the metanode moved once", dsClient, 0, true, 1, {E_MNODE_REDIRECT, 17}, 17, 2, 2,
     false},
    {"the run still on once", dsClient, 0, false, 1, {E_DATA_SHIPPING, E_OK}, E_OK, 2, 2, false},
    {"an ordinary instance", nonDS, 0, false, 1, {E_OK}, E_DATA_SHIPPING, 1, 0, false},
    {"a stale client", dsClient, 1, true, 1, {E_OK}, E_DATA_SHIPPING, 1, 0, false},
    {"a data-management clear", nonDS, 0, true, 4, {E_OK}, E_OK, 2, 1, true},
    {"a metanode that keeps redirecting", dsClient, 0, false, 1, {E_MNODE_REDIRECT}, E_MNODE_REDIRECT, 10000,
     10000, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    locks = forwards = queries = 0;
    answers = c.answers;
    dests.clear();
    OpenInstance *oiP = open(ofP);
    oiP->dsOIState.dsInstanceType = c.instType;
    oiP->dsOIState.dsStale = c.stale;
    setThreadOpContext(c.context);
    const int32_t result = sizeChange(oiP, c.clear);
    setThreadOpContext(unknownOp);
    EXPECT_EQ(result, c.want);
    EXPECT_EQ(locks, c.wantLocks);
    EXPECT_EQ(forwards, c.wantForwards);
    for (NodeAddr d : dests)
      EXPECT_EQ(d, c.toNamed ? named : MNodeMgr::metanodeOf(ofP));
    EXPECT_TRUE(inodeFree(503)) << "no lock is left";
    closeInstances();
  }
  sizeChangeAnswers = {nullptr, nullptr};
  mnodeHolderQueryP = nullptr;
  ofP->dsOFState.init();
  unbind(ofP, false);
}

}  // namespace

namespace {

// What a byte-range request asked of the token client.
struct RangeCall
{
  int calls = 0;
  ClientRangeToken *tokP = nullptr;
  CacheObj *cP = nullptr;
  int mode = -1, flags = -1, dataLen = -1;
  bool mutexHeld = false;
  ByteRange required{}, desired{};
  std::string data;
  RevokeReq *revokeP = reinterpret_cast<RevokeReq *>(1);
  Errno answer = E_OK;
} rangeCall;

Errno scriptedRangeAcquire(ClientRangeToken *tokP, CacheObj *cP, int mode, int *newModeP, int flags,
                           ByteRange required, ByteRange desired, ByteRange *grantedP, const void *dataP, int dataLen,
                           RevokeReq *revokeP)
{
  RangeCall &c = rangeCall;
  c.calls++;
  c.tokP = tokP;
  c.cP = cP;
  c.mode = mode;
  c.flags = flags;
  c.mutexHeld = cP->mutex.isLockedByCaller();
  c.required = required;
  c.desired = desired;
  c.data.assign(static_cast<const char *>(dataP), static_cast<size_t>(dataLen));
  c.dataLen = dataLen;
  c.revokeP = revokeP;
  *newModeP = 3;
  *grantedP = ByteRange{0, 65535};
  return c.answer;
}

}  // namespace

// Byte-range requests (44; 124 is the same without the reply) take the
// file's fcntl token under the file's mutex over the record's range, with
// the mode's low byte, the flags of the option word's request kind and the
// 12 bytes of acquire data;
// the granted range and the mode reached come back.  A refused token keeps
// the granted range of the record; bad words and ranges are 22 without a
// token request; a daemon not serving writes 52 into the second result
// word only.
TEST_F(FileHandlers, AByteRangeRequestTakesTheFilesRangeToken)
{
  static const TokenClientCalls calls = {nullptr, nullptr, scriptedRangeAcquire, nullptr, nullptr, nullptr};
  setTokenClientCalls(&calls);
  OpenFile *ofP = bind(500);
  struct Case
  {
    const char *what;
    OpenFile *ofP;
    MBByteRange range;
    bool active;
    Errno answer;
    int32_t result, result2;
    int calls;
  } cases[] = {
    {"granted", ofP, {100, 199}, true, E_OK, E_OK, 0, 1},
    {"refused", ofP, {100, 199}, true, E_NOMEM, E_NOMEM, 0, 1},
    {"an end before the start", ofP, {200, 100}, true, E_OK, E_INVAL, 0, 0},
    {"no file", nullptr, {100, 199}, true, E_OK, E_INVAL, 0, 0},
    {"daemon not serving", ofP, {100, 199}, false, E_OK, 0, E_XVFS_STALE, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    rangeCall = RangeCall{};
    rangeCall.answer = c.answer;
    auto *p = rec<MBByteRangeParms>();
    p->result = 0;
    p->ofP = c.ofP;
    p->mode = 0x1F02;
    p->option = 6;  // a set that does not wait
    p->range = c.range;
    p->granted = {-7, -7};
    memcpy(p->acquireData, "abcdefghijkl", 12);
    shSeg()->daemonActive = c.active ? 1 : 0;
    HandleMBByteRange(&p->hdr);
    shSeg()->daemonActive = 1;
    const int32_t result = p->result, result2 = p->result2;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(result2, c.result2);
    EXPECT_EQ(rangeCall.calls, c.calls);
    const bool granted = c.calls == 1 && c.answer == E_OK;
    // The record is the module's packed layout: its words are read out
    // before they are compared.
    const int64_t grantedStart = p->granted.start, grantedEnd = p->granted.end;
    EXPECT_EQ(grantedStart, granted ? 0 : -7);
    EXPECT_EQ(grantedEnd, granted ? 65535 : -7);
    if (c.calls == 1)
    {
      const uint32_t reached = p->byteValue;
      EXPECT_EQ(reached, 3u);
      EXPECT_EQ(rangeCall.tokP, static_cast<ClientRangeToken *>(&ofP->fcntlLk));
      EXPECT_EQ(rangeCall.cP, ofP);
      EXPECT_EQ(rangeCall.mode, 2);
      EXPECT_EQ(rangeCall.flags, 0x2080);
      EXPECT_TRUE(rangeCall.mutexHeld);
      EXPECT_EQ(rangeCall.required.start, 100u);
      EXPECT_EQ(rangeCall.required.end, 199u);
      EXPECT_EQ(rangeCall.desired.start, 100u);
      EXPECT_EQ(rangeCall.desired.end, 199u);
      EXPECT_EQ(rangeCall.data, "abcdefghijkl");
      EXPECT_EQ(rangeCall.revokeP, nullptr);
    }
  }
  ClientToken::registerLockManagerCalls();
  unbind(ofP, false);
}
