// The inode token revoke of an open file with dirty cached data on two
// file-backed disks with the recovery log open, called as the lock
// manager's revoke worker calls it: what each downgrade writes (its
// flush chosen from the lowered mode, the file's modification time and
// size), what the kernel module is told, and what a relinquish writes,
// keeps and gives up with which release code; a file busy with data
// shipping or the SAN file-sharing service refuses and keeps everything.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/InodeLkObj.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenFileObjTypes.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/tests/writeBackFixture.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/tm/TokenClass.h"

namespace {

using namespace writebacktest;

// What the revoke asked of the flush and of the kernel module.
struct RevokeSeen
{
  std::vector<int> flushOptions;
  std::vector<ByteRange> flushRanges;
  std::vector<int> invalidations;
};
RevokeSeen revokeSeen;

void seeRevokeFlush(OpenFile *, int options, const ByteRange &range)
{
  revokeSeen.flushOptions.push_back(options);
  revokeSeen.flushRanges.push_back(range);
}
int seeInvalidation(OpenFile *, const FileUID &, int flags)
{
  revokeSeen.invalidations.push_back(flags);
  return 0;
}


class OpenInstancesRevoke : public WriteBack
{
 public:
  uint32_t savedDomain = 0;
  TokenClass *domainP = nullptr;

  void SetUp() override
  {
    WriteBack::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeBufferTableForTests());
    gblFS()->bufferDescLimit = 1000;
    ASSERT_EQ(registerOpenFileObjTypes(), E_OK);
    InitOptReqTab();
    // The token client's domain is only named (the releases here tell no
    // server): a blank one, with the file token class's release table.
    savedDomain = d.sg->tokenDomainP.stored();
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(TokenClass), mdPermanent, muGeneral, nullptr, "test domain");
    ASSERT_NE(p, nullptr);
    memset(p, 0, sizeof(TokenClass));
    domainP = static_cast<TokenClass *>(p);
    d.sg->tokenDomainP = domainP;
    revokeSeen = RevokeSeen{};
    revokeFlushSeenHookP = seeRevokeFlush;
    revokeInvalidateHookP = seeInvalidation;
  }
  void TearDown() override
  {
    revokeFlushSeenHookP = nullptr;
    revokeInvalidateHookP = nullptr;
    mnodeStatusAnswerP = nullptr;
    resetOpenFileBRT();
    d.sg->tokenDomainP.setStored(savedDomain);
    shSeg()->unpinnedMallocPool.shFree(domainP, muGeneral);
    d.sg->approxMtime = 0;
    d.sg->dmapiEnabled = 0;
    for (BufferDesc *b : descs)
      drop(b);
    descs.clear();
    for (OpenFile *fP : opened)
      dropCachedBuffersForTests(fP);
    WriteBack::TearDown();
  }

  // A file of two blocks (1000 bytes in its last one of 2 subblocks),
  // read on this node as its metanode holding every token in xw, both of
  // its blocks cached dirty with new bytes (nothing flushed).
  FileMetadata &dirtyFile()
  {
    DiskAddr96 a, b;
    int64_t lsn = 0;
    EXPECT_EQ(fileMap->allocRestricted(nullptr, 0, 0, kSubs, 1, &a, &lsn), E_OK);
    EXPECT_EQ(fileMap->allocRestricted(nullptr, 0, 0, 2, 1, &b, &lsn), E_OK);
    FileMetadata &m = openFile(1, {static_cast<int64_t>(a.getSector()), static_cast<int64_t>(b.getSector())},
                               kBlock + 1000, 2);
    m.inode.nFullBlocks = 1;
    OpenFile *fP = fileOf(m);
    fP->setClassList(objClassFile, 0);
    fP->cached = 1;
    fP->inodeFlushHolder = 0;
    for (LkObj *loP : {static_cast<LkObj *>(&fP->inodeLk), static_cast<LkObj *>(&fP->mnodeLk), &fP->dmLk,
                        static_cast<LkObj *>(&fP->smbOpenLk), static_cast<LkObj *>(&fP->smbOpLkLk)})
    {
      loP->setTokenModes(lm_xw);
      loP->token.mode = lm_xw;
      loP->obj_status = LkObj::valid;
    }
    writeAt(fP, 0, first);
    writeAt(fP, kBlock, last);
    EXPECT_EQ(m.dirtyDataBufs, 2);
    return m;
  }
  static void writeAt(OpenFile *fP, int64_t offset, const std::string &bytes)
  {
    FSOperation w;
    ASSERT_EQ(w.acquireBuffer(offset / kBlock, lm_xw, fP, fsoFetchBlock | LO_CREAT), E_OK);
    FilePosition pos{offset, offset / kBlock, static_cast<int32_t>(offset % kBlock)};
    ASSERT_EQ(w.bgP->modifyBuffer(&w, bytes.data(), static_cast<int32_t>(bytes.size()), &pos, 0), E_OK);
    w.releaseBuffer(0, lm_nl);
  }
  // The revoke as the revoke worker runs it: the file's mutex held, a
  // request from node 7.
  Errno revoke(OpenFile *fP, int *newModeP, uint8_t *codeP, uint32_t reqFlags = 0)
  {
    RevokeParms parms = {NodeAddr(7), NodeAddr(7), lm_xw, reqFlags};
    fP->mutex.acquire();
    Errno err = InodeLkObj::token_revoke(fP, &fP->inodeLk, &parms, newModeP, codeP);
    EXPECT_TRUE(fP->mutex.isLockedByCaller()) << "the mutex is held on return";
    fP->mutex.release();
    return err;
  }
  // Whether the bytes at block n on disk are those written to it.
  bool onDiskAt(FileMetadata &m, int64_t n, const std::string &bytes)
  {
    fsDiskAddr a = lookup(m, n);
    return onDisk(a, n == 0 ? kSubs : 2).compare(0, bytes.size(), bytes) == 0;
  }
  bool dataWritten(int64_t block) const
  {
    for (const WriteEvent &e : events)
      if (e.kind == 'D' && e.block == block)
        return true;
    return false;
  }
  // The file's buffers written clean (off the dirty list) and dropped,
  // the file gone: the next case starts afresh.
  void done(FileMetadata &m)
  {
    OpenFile *fP = fileOf(m);
    fP->openInstCount = 0;
    EXPECT_EQ(flush(m, 0), E_OK);
    dropCachedBuffersForTests(fP);
    m.clearFileAllocators();
    fP->cached = 0;
    dropFile(fP);
    opened.clear();
  }
  bool inodeWritten() const { return kinds().find('N') != std::string::npos; }

  const std::string first = pattern(kBlock, 1);
  const std::string last = pattern(1000, 2);
};

// A downgrade writes back only what the lowered mode stops covering: the
// modification time (a mode without both 0x04 and 0x08), a size beyond
// the synched one (a mode without all of 0x1C), both, or at least the
// log through the inode's status change; a changed fragment is written
// from the last data block on, with the inode.  The data of the other
// blocks stays cached and dirty.
TEST_F(OpenInstancesRevoke, ADowngradeFlushesWhatTheLoweredModeNoLongerCovers)
{
  struct Case
  {
    const char *name;
    int to;
    bool mtimeDirty, grew, fragment;
    int options;
    bool lastWritten, inodeWritten, statusForced;
  };
  const Case cases[] = {
      {"mtime dirty, size synched", lm_ro, true, false, false, FLUSH_IF_MTIME, false, true, true},
      {"size grew only", lm_ro, false, true, false, FLUSH_IF_GREW, false, true, true},
      {"mtime dirty and size grew", lm_ro, true, true, false, FLUSH_IF_GREW_OR_MTIME, false, true, true},
      {"neither", lm_ro, false, false, false, FLUSH_REVOKE, false, false, true},
      {"to wo the mtime stays covered", lm_wo, true, false, false, FLUSH_REVOKE, false, false, true},
      {"to wo a grown size is written", lm_wo, true, true, false, FLUSH_IF_GREW, false, true, true},
      {"to wf both stay covered", lm_wf, true, true, false, FLUSH_REVOKE, false, false, true},
      {"a changed fragment", lm_ro, true, true, true, 0, true, true, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileMetadata &m = dirtyFile();
    OpenFile *fP = fileOf(m);
    m.mtimeDirty = c.mtimeDirty ? 1 : 0;
    m.synchedFileSize = c.grew ? kBlock : m.getFileSize();
    m.fragmentChanged = c.fragment ? 1 : 0;
    // A status change the log has not forced yet.
    const int64_t lsn = appendTest(lf, SingleLogRec, 14, 1, 2);
    ASSERT_LT(lf->getForceLsn(), lsn);
    fP->inodeStatusFieldChangeLSN = static_cast<uint64_t>(lsn);
    m.setInodeDirtyAndVerify(0);
    events.clear();
    revokeSeen = RevokeSeen{};

    int newMode = c.to;
    uint8_t code = 0;
    EXPECT_EQ(revoke(fP, &newMode, &code), E_OK);

    ASSERT_EQ(revokeSeen.flushOptions.size(), 1u);
    EXPECT_EQ(revokeSeen.flushOptions[0], c.options);
    EXPECT_EQ(revokeSeen.flushRanges[0].start, c.fragment ? static_cast<uint64_t>(kBlock) : 0u);
    EXPECT_EQ(revokeSeen.flushRanges[0].end, kAll);
    EXPECT_EQ(newMode, c.to) << "a downgrade keeps the mode asked for";
    EXPECT_EQ(code, relNone) << "no byte-range token to offer";
    EXPECT_EQ(dataWritten(1), c.lastWritten) << kinds();
    EXPECT_EQ(onDiskAt(m, 1, last), c.lastWritten);
    EXPECT_FALSE(dataWritten(0)) << "block 0 is not flushed by a revoke downgrade";
    EXPECT_FALSE(onDiskAt(m, 0, first));
    EXPECT_EQ(m.dirtyDataBufs, c.lastWritten ? 1 : 2);
    EXPECT_EQ(inodeWritten(), c.inodeWritten) << kinds();
    EXPECT_EQ(lf->getForceLsn() >= lsn, c.statusForced);
    EXPECT_EQ(fP->inodeLk.obj_status, LkObj::valid);
    EXPECT_EQ(fP->mnodeLk.eff_token_mode, lm_xw) << "the metanode role stays";
    done(m);
  }
}

// The kernel module revalidates the attributes it cached once this node
// no longer holds rs, or rf when the file system is mounted nomtime.
TEST_F(OpenInstancesRevoke, LosingTheAttributeModeInvalidatesTheKernelsAttributes)
{
  struct Case
  {
    int from, to;
    bool nomtime;
    bool invalidated;
  };
  const Case cases[] = {
      {lm_rs, lm_rf, false, true}, {lm_rs, lm_rf, true, false}, {lm_rs, lm_ro, false, true},
      {lm_rs, lm_ro, true, true},  {lm_rf, lm_ro, false, false}, {lm_rf, lm_ro, true, true},
      {lm_xw, lm_rs_wa, false, false}, {lm_xw, lm_wo, false, true},
  };
  FileMetadata &m = dirtyFile();
  OpenFile *fP = fileOf(m);
  // Not valid: nothing is flushed, only the kernel told.
  fP->inodeLk.obj_status = LkObj::invalid;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << c.from << " to 0x" << c.to << (c.nomtime ? " nomtime" : ""));
    d.sg->approxMtime = c.nomtime ? 1 : 0;
    fP->inodeLk.setTokenModes(c.from);
    revokeSeen = RevokeSeen{};
    events.clear();
    int newMode = c.to;
    EXPECT_EQ(revoke(fP, &newMode, nullptr), E_OK);
    EXPECT_EQ(revokeSeen.invalidations, c.invalidated ? std::vector<int>{InvalidateAttrs} : std::vector<int>{});
    EXPECT_TRUE(revokeSeen.flushOptions.empty()) << "an invalid inode is not flushed";
    EXPECT_EQ(kinds(), "");
  }
  done(m);
}

// The token goes entirely: the file's dirty data and inode are written
// first, then its metadata thrown away and the metanode role given up
// (ro while the file stays open here); the DMAPI token goes with it only
// when DMAPI is enabled and its lock is free at once.  Keeping the file
// cached, only the exclusive rights and the metanode role go.
TEST_F(OpenInstancesRevoke, ARelinquishWritesTheFileAndNamesTheTokensThatGo)
{
  struct Case
  {
    const char *name;
    bool open, dmapi, dmBusy, keepCached;
    uint8_t code;
    int newMode, mnode, inodeToken, dmToken;
  };
  const Case cases[] = {
      {"open here", true, false, false, false, relKeepMnodeRo, lm_nl, lm_ro, lm_nl, lm_xw},
      {"not open, DMAPI disabled", false, false, false, false, relKeepDmapi, lm_nl, lm_nl, lm_nl, lm_xw},
      {"not open, DMAPI lock free", false, true, false, false, relAllTokens, lm_nl, lm_nl, lm_nl, lm_nl},
      {"not open, DMAPI lock busy", false, true, true, false, relKeepDmapi, lm_nl, lm_nl, lm_nl, lm_xw},
      {"keeping the file cached", false, false, false, true, relKeepCached, lm_rs_wa, lm_ro, lm_rs_wa, lm_xw},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileMetadata &m = dirtyFile();
    OpenFile *fP = fileOf(m);
    m.mtimeDirty = 1;
    d.sg->dmapiEnabled = c.dmapi ? 1 : 0;
    fP->openInstCount = c.open ? 1 : 0;
    // Asked to compact at its last hold (as a removal asks).
    fP->cacheObjFlags |= CO_COMPACT_ON_RELEASE;
    int dmHeld = lm_nl;
    if (c.dmBusy)
    {
      fP->mutex.acquire();
      ASSERT_EQ(fP->dmLk.lock_pelix_m(fP, lm_ro, &dmHeld, LK_NOWAIT, 0), E_OK);
      fP->mutex.release();
    }
    events.clear();
    int newMode = lm_nl;
    uint8_t code = 0;
    EXPECT_EQ(revoke(fP, &newMode, &code, c.keepCached ? RevokeKeepCached : 0), E_OK);
    if (c.dmBusy)
      fP->dmLk.unlock_pelix(fP, dmHeld);

    EXPECT_EQ(code, c.code) << InodeReleaseCodeName(code);
    EXPECT_EQ(newMode, c.newMode);
    EXPECT_EQ(fP->mnodeLk.eff_token_mode, c.mnode);
    EXPECT_EQ(fP->inodeLk.token.mode, c.inodeToken);
    EXPECT_EQ(fP->dmLk.eff_token_mode, c.dmToken);
    // The SMB tokens go with the last use here.
    EXPECT_EQ(fP->smbOpenLk.eff_token_mode, c.open || c.keepCached ? lm_xw : lm_nl);
    EXPECT_EQ(fP->smbOpLkLk.eff_token_mode, c.open || c.keepCached ? lm_xw : lm_nl);
    EXPECT_EQ(fP->inodeLk.obj_status, c.keepCached ? LkObj::valid : LkObj::invalid);
    EXPECT_EQ(m.isInodeHeaderValid(), c.keepCached) << "the header goes unless the file stays cached";
    EXPECT_EQ((fP->cacheObjFlags & CO_COMPACT_ON_RELEASE) != 0, c.keepCached) << "no compaction without the header";
    fP->cacheObjFlags &= static_cast<uint8_t>(~CO_COMPACT_ON_RELEASE);
    if (c.keepCached)
    {
      EXPECT_EQ(fP->inodeLk.eff_token_mode, lm_rs_wa);
    }
    EXPECT_EQ(fP->mnodeLk.lock_state, 0u) << "the metanode lock is given back";
    EXPECT_EQ(m.dirtyDataBufs, 0);
    EXPECT_TRUE(inodeWritten()) << kinds();
    // Read back from the disks (the block map read again unless kept).
    EXPECT_TRUE(onDiskAt(m, 0, first)) << "dirty data written before the token goes";
    EXPECT_TRUE(onDiskAt(m, 1, last));
    done(m);
  }
}

// A file busy with data shipping or the SAN file-sharing service keeps
// its token and everything cached: the metanode's SAN state stays while
// its lease runs or a command pins it; an expired (or never set) lease's
// state is cleared and the relinquish goes on.
TEST_F(OpenInstancesRevoke, ABusyFileRefusesTheRelinquishAndKeepsEverything)
{
  const HiResTime now = HiResTime::now();
  struct Case
  {
    const char *name;
    bool dataShipping;
    int fluxarState;
    bool sanMNState;
    HiResTime expiry;
    int pin;
    Errno want;
    bool stateStays;
  };
  const Case cases[] = {
      {"data shipping", true, noFluxarMDC, false, HiResTime(), 0, E_DATA_SHIPPING, false},
      {"in the active map", false, inFluxarActiveMapState, false, HiResTime(), 0, E_FLUXAR_LOCK, false},
      {"a lease in the future", false, noFluxarMDC, true, HiResTime(now.tv_sec + 3600, 0), 0, E_FLUXAR_LOCK, true},
      {"an expired lease", false, noFluxarMDC, true, HiResTime(now.tv_sec - 3600, 0), 0, E_OK, false},
      {"a lease that never expires", false, noFluxarMDC, true, *HiResTime::neverP, 0, E_OK, false},
      {"an expired lease, pinned", false, noFluxarMDC, true, HiResTime(now.tv_sec - 3600, 0), 1, E_FLUXAR_LOCK,
       true},
      {"entering the active map", false, enteringFluxarActiveMap, false, HiResTime(), 0, E_OK, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileMetadata &m = dirtyFile();
    OpenFile *fP = fileOf(m);
    fP->sanOFState.sanState = c.fluxarState;
    if (c.sanMNState)
    {
      auto *sP = new FluxarMNodeState;
      sP->sanMNState = sanInActiveMap;
      sP->latestExpirationTime = c.expiry;
      sP->sanMNStatePin = c.pin;
      fP->sanMNOFStateP = sP;
    }
    if (c.dataShipping)
    {
      // This node holds the run's bookkeeping.
      auto *mnP = new DataShipMetaNodeState;
      mnP->init();
      fP->dsMNStateP = mnP;
    }
    events.clear();
    int newMode = lm_nl;
    uint8_t code = 0;
    EXPECT_EQ(revoke(fP, &newMode, &code), c.want);
    EXPECT_EQ(fP->sanMNOFStateP.get() != nullptr, c.stateStays);
    if (FluxarMNodeState *sP = fP->sanMNOFStateP.get())
    {
      EXPECT_EQ(sP->sanMNStateLocked, 0) << "the state lock given back";
      delete sP;
      fP->sanMNOFStateP = nullptr;
    }
    const bool refused = c.want != E_OK;
    EXPECT_EQ(code, refused ? relNone : relKeepDmapi);
    EXPECT_EQ(fP->inodeLk.obj_status, refused ? LkObj::valid : LkObj::invalid);
    EXPECT_EQ(fP->mnodeLk.eff_token_mode, refused ? lm_xw : lm_nl);
    EXPECT_EQ(m.isInodeHeaderValid(), refused);
    EXPECT_EQ(m.dirtyDataBufs, refused ? 2 : 0) << "nothing written on a refusal";
    EXPECT_EQ(kinds().empty(), refused) << kinds();
    EXPECT_EQ(fP->mnodeLk.lock_state, 0u);
    if (DataShipMetaNodeState *mnP = fP->dsMNStateP.get())
    {
      delete mnP;
      fP->dsMNStateP = nullptr;
    }
    fP->sanOFState.init();
    done(m);
  }
}

// A write-back that fails (here: the file system panicked) is the
// revoke's result: a downgrade still tells the kernel module, a
// relinquish gives nothing up and leaves the metanode lock free.
TEST_F(OpenInstancesRevoke, AFailedWriteBackIsTheRevokesResult)
{
  struct Case
  {
    const char *name;
    int newMode;
    std::vector<int> invalidations;
  };
  const Case cases[] = {
      {"a downgrade", lm_ro, {InvalidateAttrs}},
      {"a relinquish", lm_nl, {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileMetadata &m = dirtyFile();
    OpenFile *fP = fileOf(m);
    m.fragmentChanged = 1;
    d.sg->panicked = 1;
    revokeSeen = RevokeSeen{};
    int newMode = c.newMode;
    uint8_t code = 0;
    EXPECT_EQ(revoke(fP, &newMode, &code), E_PANIC);
    d.sg->panicked = 0;
    EXPECT_EQ(revokeSeen.invalidations, c.invalidations);
    EXPECT_EQ(code, relNone);
    EXPECT_EQ(fP->mnodeLk.lock_state, 0u) << "the metanode lock is given back";
    EXPECT_EQ(fP->mnodeLk.eff_token_mode, lm_xw) << "the metanode role stays";
    EXPECT_EQ(fP->inodeLk.obj_status, LkObj::valid);
    EXPECT_TRUE(m.isInodeHeaderValid());
    done(m);
  }
}

// The file's own byte-range token checks: a token may be lowered without
// a write-back only while nothing of the file is dirty or stale, and given
// up only while nothing of it is cached, clean buffers included.
TEST_F(OpenInstancesRevoke, TheByteRangeTokenChecksReadTheFilesBuffersAndCounters)
{
  FileMetadata &m = dirtyFile();
  OpenFile *fP = fileOf(m);
  EXPECT_FALSE(m.okToDowngradeBRT()) << "two dirty buffers";
  EXPECT_FALSE(m.okToRelinquishBRT()) << "two dirty buffers";
  ASSERT_EQ(flush(m, 0), E_OK);
  ASSERT_EQ(m.dirtyDataBufs, 0);
  EXPECT_TRUE(m.okToDowngradeBRT()) << "written clean";
  EXPECT_FALSE(m.okToRelinquishBRT()) << "clean buffers still cached";
  const struct
  {
    const char *name;
    int32_t FileMetadata::*counter;
  } counters[] = {{"a dirty indirect block", &FileMetadata::dirtyIndBufs},
                  {"a dirty indirect update", &FileMetadata::dirtyIndirectUpdates},
                  {"a dirty data buffer", &FileMetadata::dirtyDataBufs},
                  {"a stale data buffer", &FileMetadata::staleDataBufs}};
  for (const auto &c : counters)
  {
    m.*c.counter = 1;
    EXPECT_FALSE(m.okToDowngradeBRT()) << c.name;
    m.*c.counter = 0;
  }
  dropCachedBuffersForTests(fP);
  // No buffer left, but the file's indirect-block descriptors stay
  // cached: only a metanode (or one becoming it) with none of them dirty
  // may give the token up.
  EXPECT_FALSE(m.indBlockListEmpty());
  static bool isMetanode;
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return isMetanode && (mask & (MN_ACTIVE | MN_BECOMING)) != 0; };
  isMetanode = true;
  EXPECT_TRUE(m.okToRelinquishBRT()) << "metanode, nothing dirty";
  m.dirtyIndBufs = 1;
  EXPECT_FALSE(m.okToRelinquishBRT()) << "metanode, an indirect block dirty";
  m.dirtyIndBufs = 0;
  isMetanode = false;
  EXPECT_FALSE(m.okToRelinquishBRT()) << "not the metanode, indirect blocks cached";
  mnodeStatusAnswerP = nullptr;
  done(m);
}

// With no instance open here, a downgrade offers back a prefetched
// byte-range token whose full mode went unused: dropped when the file
// agrees (the kernel's negative names under it go too), else lowered to
// ro, as far as the local byte-range locks let a whole-file lock through
// at once.  The file answers from its own state: written back and its
// buffers gone, with its indirect blocks still cached, it may give the
// token up only as its metanode, and lower it either way.
TEST_F(OpenInstancesRevoke, ADowngradeOffersBackAnUnusedPrefetchedByteRangeToken)
{
  const uint8_t mode = ClientToken::CTF_PREFETCH_MODE, unused = ClientToken::CTF_PREFETCH_UNUSED;
  struct Case
  {
    const char *name;
    uint8_t flags;
    bool metanode, open;
    int held;  // a local whole-file lock in this byte-range mode (nl: none)
    uint8_t code;
    std::vector<int> invalidations;
  };
  const Case cases[] = {
      {"prefetched and unused: it goes", uint8_t(mode | unused), true, false, br_nl, relByteRange,
       {InvalidateNegNames}},
      {"not the metanode: only lowered", uint8_t(mode | unused), false, false, br_nl, relByteRangeRo, {}},
      {"its mode used, it may not go", mode, false, false, br_nl, relNone, {}},
      {"never used: lowered under a shared lock", unused, true, false, br_nl, relByteRangeRo, {}},
      {"a local reader refuses the exclusive lock", uint8_t(mode | unused), true, false, br_ro, relByteRangeRo, {}},
      {"a local writer refuses both", uint8_t(mode | unused), true, false, br_xw, relNone, {}},
      {"open here: kept", uint8_t(mode | unused), true, true, br_nl, relNone, {}},
      {"not prefetched", 0, true, false, br_nl, relNone, {}},
  };
  FileMetadata &m = dirtyFile();
  OpenFile *fP = fileOf(m);
  ASSERT_EQ(flush(m, 0), E_OK);
  dropCachedBuffersForTests(fP);
  ASSERT_FALSE(m.indBlockListEmpty());
  static BRL *brlP;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(BRL), mdPermanent, muGeneral, nullptr, "test BRL");
  ASSERT_NE(p, nullptr);
  brlP = new (p) BRL(fP);
  brlP->InitBRL(fP, nullptr);
  openFileBRT.brlOf = [](CacheObj *) { return brlP; };
  static bool isMetanode;
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return isMetanode && (mask & (MN_ACTIVE | MN_BECOMING)) != 0; };
  // Nothing to flush, and rs kept: only the offer reaches the module.
  fP->inodeLk.obj_status = LkObj::invalid;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    fP->inodeLk.setTokenModes(lm_xw);
    fP->brLk.flags = c.flags;
    isMetanode = c.metanode;
    fP->openInstCount = c.open ? 1 : 0;
    BRLock *heldP = nullptr;
    if (c.held != br_nl)
    {
      fP->mutex.acquire();
      ASSERT_EQ(brlP->brLockM(WholeFileRange, c.held, &heldP, BRF_NO_TOKEN_CHECK | BRF_NO_FETCH, 0, nullptr), E_OK);
      fP->mutex.release();
    }
    revokeSeen = RevokeSeen{};
    int newMode = lm_rs_wa;
    uint8_t code = 0;
    EXPECT_EQ(revoke(fP, &newMode, &code), E_OK);
    EXPECT_EQ(code, c.code) << InodeReleaseCodeName(code);
    EXPECT_EQ(revokeSeen.invalidations, c.invalidations);
    fP->mutex.acquire();
    if (heldP != nullptr)
      brlP->brUnlockM(WholeFileRange, c.held, heldP);
    EXPECT_TRUE(brlP->heldListHeadPP[BRLock::xw].isNull()) << "the offer's lock given back";
    EXPECT_TRUE(brlP->heldListHeadPP[BRLock::ro].isNull());
    fP->mutex.release();
  }
  // An indirect block dirty: the token neither goes nor is lowered.
  m.dirtyIndBufs = 1;
  fP->brLk.flags = uint8_t(mode | unused);
  isMetanode = true;
  fP->openInstCount = 0;
  int newMode = lm_rs_wa;
  uint8_t code = 0;
  EXPECT_EQ(revoke(fP, &newMode, &code), E_OK);
  EXPECT_EQ(code, relNone) << InodeReleaseCodeName(code);
  m.dirtyIndBufs = 0;
  mnodeStatusAnswerP = nullptr;
  resetOpenFileBRT();
  brlP->CleanBRL();
  shSeg()->unpinnedMallocPool.shFree(brlP, muGeneral);
  done(m);
}

}  // namespace
