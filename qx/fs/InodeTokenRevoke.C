// The inode token revoke of an open file and the DMAPI token's revoke
// (InodeLkObj.h).
#include <sys/stat.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/InodeLkObj.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/Conflict.h"

void (*revokeFlushSeenHookP)(OpenFile *ofP, int options, const ByteRange &range) = nullptr;
int (*revokeInvalidateHookP)(OpenFile *ofP, const FileUID &id, int flags) = nullptr;

namespace {

// The whole-file byte-range lock of the token offer: local only, never
// waits, fetches no token.
const int OfferLockFlags = BRF_NO_TOKEN_CHECK | BRF_NO_CONFLICT_WAIT | BRF_IGNORED | BRF_NO_FETCH | BRF_NO_FETCH_WAIT;
// The DMAPI lock of a full relinquish: never waits, acquires no token,
// never lx.
const int DmapiTryFlags = LK_NOWAIT | LK_NO_TOKEN_CHANGE | LK_NO_LX;

// The flush a downgrade to mode runs: a changed fragment is written from
// the last data block on; otherwise only what the lowered mode no longer
// covers of the inode (the modification time, a size beyond the synched
// one), or at least the log forced through the inode's status change.
int revokeFlushOptions(const FileMetadata &m, int mode, ByteRange *rangeP)
{
  *rangeP = WholeFileRange;
  if (m.fragmentChanged != 0)
  {
    LOGASSERT_TEXT(m.isInodeValid(), "ofP->metadata.isInodeValid()");
    const int64_t last = m.getLastDataBlock();
    const int64_t bytes = m.getDataBytesPerFileBlock();
    // An empty file or a block size not known yet: the whole file.
    if (last > 0 && bytes > 0 && last <= INT64_MAX / bytes)
      rangeP->start = static_cast<uint64_t>(last * bytes);
    return 0;
  }
  int options = 0;
  if (m.mtimeDirty != 0 && ((mode & 0x04) == 0 || (mode & 0x08) == 0))
    options = FLUSH_IF_MTIME;
  const int sizeBits = S_ISDIR(m.getMode()) ? 0x1E : 0x1C;
  const int64_t size = __atomic_load_n(&m.inode.fileSize, __ATOMIC_SEQ_CST);
  const int64_t synched = __atomic_load_n(&m.synchedFileSize, __ATOMIC_SEQ_CST);
  if ((mode & sizeBits) != sizeBits && size > synched)
    options |= FLUSH_IF_GREW;
  if (options == (FLUSH_IF_MTIME | FLUSH_IF_GREW))
    options = FLUSH_IF_GREW_OR_MTIME;
  else if (options == 0)
    options = FLUSH_REVOKE;
  return options;
}

int invalidateKernelNode(OpenFile *ofP, int flags)
{
  FileUID id = fileUIDOf(ofP);
  if (revokeInvalidateHookP != nullptr)
    return revokeInvalidateHookP(ofP, id, flags);
  return kxInvalidateOSNode(sgKernelForm(ofP->sgP.get()), &id, flags);
}

// A whole-file byte-range lock in brMode without waiting; false when a
// local lock conflicts.  The file's mutex is held throughout.
bool lockWholeFile(OpenFile *ofP, BRL *brlP, int brMode, BRLock **lockPP)
{
  Errno err = brlP->brLockM(WholeFileRange, brMode, lockPP, OfferLockFlags, 0, nullptr);
  if (err == E_DAEMON_DEATH)
    ofP->mutex.acquire();
  return err == E_OK;
}

// With the file's mutex held and no instance open: a prefetched
// byte-range token whose full mode went unused is offered back, dropped
// (code 3, the kernel's negative names under the file go with it) or
// lowered to ro (code 4).  The release's error.
Errno offerByteRangeToken(OpenFile *ofP, LkObj *loP, uint8_t *codeP, int *invalidateP)
{
  BRL *brlP = openFileBRT.brlOf(ofP);
  if (brlP == nullptr)
    return E_OK;  // no byte-range lock state: no token to offer
  const uint8_t flags = ofP->brLk.flags;
  Errno err = E_OK;
  bool tryShared = (flags & ClientToken::CTF_PREFETCH_UNUSED) != 0;
  BRLock *lockP = nullptr;
  if ((flags & ClientToken::CTF_PREFETCH_MODE) != 0 && lockWholeFile(ofP, brlP, br_xw, &lockP))
  {
    tryShared = false;
    if (ofP->metadata.okToRelinquishBRT())
    {
      err = loP->token.ctReleaseTokens(ofP, relByteRange, 0);
      *codeP = relByteRange;
      *invalidateP |= InvalidateNegNames;
    }
    else if ((flags & ClientToken::CTF_PREFETCH_UNUSED) != 0 && ofP->metadata.okToDowngradeBRT())
    {
      err = loP->token.ctReleaseTokens(ofP, relByteRangeRo, 0);
      *codeP = relByteRangeRo;
    }
    brlP->brUnlockM(WholeFileRange, br_xw, lockP);
  }
  if (tryShared && lockWholeFile(ofP, brlP, br_ro, &lockP))
  {
    if (ofP->metadata.okToDowngradeBRT())
    {
      err = loP->token.ctReleaseTokens(ofP, relByteRangeRo, 0);
      *codeP = relByteRangeRo;
    }
    brlP->brUnlockM(WholeFileRange, br_ro, lockP);
  }
  return err;
}

// The downgrade to mode, without the file's mutex (held on return when
// *mutexHeldP says so).
Errno downgradeInode(OpenFile *ofP, LkObj *loP, int mode, uint8_t *codeP, bool *mutexHeldP)
{
  FileMetadata &m = ofP->metadata;
  StripeGroup *sgP = ofP->sgP.get();
  Errno err = E_OK;
  if (loP->obj_status == LkObj::valid)
  {
    ByteRange range;
    const int options = revokeFlushOptions(m, mode, &range);
    if (revokeFlushSeenHookP != nullptr)
      revokeFlushSeenHookP(ofP, options, range);
    err = m.flushFile(options, range, nullptr, nullptr, nullptr);
  }
  // The kernel module keeps the attributes it cached while this node
  // holds rs (rf when modification times are not kept exactly).
  const int keepAttrs = sgP->approxMtime != 0 ? lm_rf : lm_rs;
  int invalidate = 0;
  if ((loP->eff_token_mode & keepAttrs) == keepAttrs && (mode & keepAttrs) != keepAttrs)
    invalidate = InvalidateAttrs;
  if (codeP != nullptr)
  {
    ofP->mutex.acquire();
    if (ofP->openInstCount <= 0)
    {
      Errno relErr = offerByteRangeToken(ofP, loP, codeP, &invalidate);
      if (err == E_OK)
        err = relErr;
    }
    ofP->mutex.release();
  }
  if (invalidate != 0)
  {
    int rc = invalidateKernelNode(ofP, invalidate);
    TRACE_X(TRACE_fs, 3, 0x4F465401, "token_revoke: inode %u kernel invalidation 0x%X rc %d", ofP->getInodeNum(),
            invalidate, rc);
  }
  *mutexHeldP = false;
  return err;
}

// Whether the file is busy with data shipping (254) or the SAN
// file-sharing service (318); an expired Fluxar metanode state is cleared
// first.  Nothing else changes.
Errno refuseBusyFile(OpenFile *ofP)
{
  StripeGroup *sgP = ofP->sgP.get();
  if (ofP->dsMNStateP.get() != nullptr)
  {
    LOGASSERT_TEXT(ofP->mnodeLk.statusIs(sgP, MN_BECOMING | MN_ACTIVE), "ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");
    return E_DATA_SHIPPING;
  }
  if (ofP->sanOFState.sanState == inFluxarActiveMapState)
    return E_FLUXAR_LOCK;
  // The metanode's SAN state: kept while a lease runs; an expired (or
  // never set) lease's state is cleared first, unless a command pins it.
  Errno err = E_OK;
  if (ofP->lockSanMNodeState() == E_OK)
  {
    LOGASSERT_TEXT(ofP->mnodeLk.statusIs(sgP, MN_BECOMING | MN_ACTIVE), "ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");
    if (!ofP->sanMNOFStateP.get()->expired(HiResTime::now()))
      err = E_FLUXAR_LOCK;
    else
    {
      ofP->doSanClearMNState();
      if (ofP->sanMNOFStateP.get() != nullptr)
        err = E_FLUXAR_LOCK;
    }
    TRACE_X(TRACE_fs, 3, 0x4F465402, "token_revoke: inode %u SAN metanode state, err %d", ofP->getInodeNum(), err);
  }
  ofP->unlockSanMNodeState();
  return err;
}

// The token goes entirely (or, keeping the file cached, its exclusive
// rights): without the file's mutex on entry, with it on return unless
// *mutexHeldP says otherwise; *mnLockedP when mnodeLk is held in lx.
Errno relinquishInode(OpenFile *ofP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *codeP,
                      bool *mutexHeldP, bool *mnLockedP)
{
  StripeGroup *sgP = ofP->sgP.get();
  FileMetadata &m = ofP->metadata;
  Errno err = refuseBusyFile(ofP);
  if (err != E_OK)
    return err;
  const NodeAddr newMnode = parmsP->fromAddr == sgP->myAddr ? parmsP->reqAddr : parmsP->fromAddr;
  const bool keepCached = (parmsP->reqFlags & RevokeKeepCached) != 0;

  if (!keepCached)
  {
    (void)ofP->invalidateVFSReference(0x4000000);
    err = ofP->PrepareForMnodeRelinquish(0);
  }
  else
    err = ofP->PrepareForMnodeRelinquish(RF_FLUSH_FOR_REVOKE);
  if (err != E_OK)
    return err;
  *mnLockedP = true;

  if (ofP->cached != 0)
  {
    if (!sgP->logFileP.isNull())
    {
      err = m.forceDoneRecords(0);
      if (err != E_OK)
        return err;
    }
    // A file that stays cached keeps the inode's own addresses with its
    // inode: without them its block map could not be read again.
    m.discardIndirects(0, INT64_MAX, 0, keepCached ? 1 : 0);
    if (!keepCached)
    {
      m.clearFileAllocators();
      loP->obj_status = LkObj::invalid;
    }
  }

  if (keepCached)
  {
    ofP->mutex.acquire();
    *mutexHeldP = true;
    ofP->mnodeLk.mnDowngrade(ofP, newMnode, lm_ro);
    err = loP->token.ctReleaseTokens(ofP, relKeepCached, 0);
    *newModeP = loP->token.mode;
    loP->setTokenModes(loP->token.mode);
    if (codeP != nullptr)
      *codeP = relKeepCached;
    return err;
  }

  m.invalidateInodeHeader();
  LOGASSERT_TEXT(codeP != nullptr, "relinquishFlagsP != NULL");
  ofP->mutex.acquire();
  *mutexHeldP = true;
  if (ofP->openInstCount > 0 || ofP->vfsReference != 0)
  {
    // Still open here: the metanode token stays ro for the instances.
    ofP->mnodeLk.mnDowngrade(ofP, newMnode, lm_ro);
    err = loP->token.ctReleaseTokens(ofP, relKeepMnodeRo, 0);
    *codeP = relKeepMnodeRo;
    return err;
  }
  LOGASSERT_TEXT((ofP->cacheObjFlags & CO_IS_COMPACTED) == 0, "!ofP->isCompacted()");
  ofP->mnodeLk.mnDowngrade(ofP, newMnode, lm_nl);
  uint8_t code = relAllTokens;
  int dmGot = lm_nl;
  if (sgP->dmapiIsEnabled() && (ofP->dmLk.lock_state & lsAcqPend) == 0)
  {
    Errno dmErr = ofP->dmLk.lock_pelix_m(ofP, lm_xw, &dmGot, DmapiTryFlags, 0);
    if (dmErr == E_DAEMON_DEATH)
      ofP->mutex.acquire();
    if (dmErr == E_OK)
      ofP->dmLk.setTokenModes(lm_nl);
    else
      dmGot = lm_nl;
  }
  // Without the DMAPI lock its token stays, and with it the SMB ones.
  if (dmGot == lm_nl)
    code = relKeepDmapi;
  ofP->smbOpenLk.setTokenModes(lm_nl);
  ofP->smbOpLkLk.setTokenModes(lm_nl);
  err = loP->token.ctReleaseTokens(ofP, code, 0);
  *codeP = code;
  if (dmGot != lm_nl)
    ofP->dmLk.unlock_pelix_m(ofP, dmGot);
  return err;
}

}  // namespace

const char *InodeReleaseCodeName(int code)
{
  switch (code)
  {
    case relNone:
      return "none";
    case relAllTokens:
      return "all";
    case relKeepMnodeRo:
      return "keepMnodeRo";
    case relByteRange:
      return "byteRange";
    case relByteRangeRo:
      return "byteRangeRo";
    case relKeepDmapi:
      return "keepDmapi";
    case relKeepCached:
      return "keepCached";
    default:
      return "unknown";
  }
}

Errno InodeLkObj::token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP,
                               uint8_t *relinquishFlagsP)
{
  LOGASSERT_TEXT(cP != nullptr && loP != nullptr && parmsP != nullptr && newModeP != nullptr, "ofP != NULL");
  LOGASSERT_TEXT(loP->get_obj_type() == objTypeInode, "loP->get_obj_type() == 2");
  auto *ofP = static_cast<OpenFile *>(cP);
  LOGASSERT_TEXT(ofP->mnodeLk.get_obj_status() == LkObj::valid || loP->obj_status != LkObj::valid,
                 "ofP->mnodeLk.get_obj_status() == valid || loP->obj_status != valid");
  ASSERT_OBJ_MUTEX_HELD(ofP);
  TRACE_X(TRACE_fs, 3, 0x4F465402, "token_revoke: inode %u snap %d eff 0x%X new 0x%X wanted 0x%X flags 0x%X",
          ofP->getInodeNum(), ofP->getSnapId(), loP->eff_token_mode, *newModeP, parmsP->reqMode, parmsP->reqFlags);
  ofP->mutex.release();
  bool mutexHeld = false;
  bool mnLocked = false;
  Errno err;
  if (*newModeP != lm_nl)
    err = downgradeInode(ofP, loP, *newModeP, relinquishFlagsP, &mutexHeld);
  else
    err = relinquishInode(ofP, loP, parmsP, newModeP, relinquishFlagsP, &mutexHeld, &mnLocked);
  if (!mutexHeld)
    ofP->mutex.acquire();
  if (mnLocked)
    ofP->mnodeLk.unlock_pelix_m(ofP, lm_lx);
  // The compaction asked for at the last hold needs the header the
  // relinquish threw away.
  if ((ofP->cacheObjFlags & CO_COMPACT_ON_RELEASE) != 0 && !ofP->metadata.isInodeHeaderValid())
    ofP->cacheObjFlags &= static_cast<uint8_t>(~CO_COMPACT_ON_RELEASE);
  TRACE_X(TRACE_fs, 3, 0x4F465403, "token_revoke: inode %u new 0x%X release %s rc %d", ofP->getInodeNum(), *newModeP,
          InodeReleaseCodeName(relinquishFlagsP != nullptr ? *relinquishFlagsP : 0), err);
  return err;
}

Errno DmapiLkObj::token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *)
{
  auto *ofP = static_cast<OpenFile *>(cP);
  TRACE_X(TRACE_fs, 3, 0x4F465404, "DmapiLkObj::token_revoke: inode %u eff 0x%X wanted 0x%X new 0x%X",
          ofP != nullptr ? ofP->getInodeNum() : 0u, loP != nullptr ? loP->eff_token_mode : 0,
          parmsP != nullptr ? parmsP->reqMode : 0, newModeP != nullptr ? *newModeP : 0);
  return E_OK;
}
