// Taking over a file's metadata as its new metanode, and putting back
// what was shipped to a metanode that failed or changed.
#include <limits.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndirectUpdateChain.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/stripe/StripeGroup.h"

Errno (*FileMetadata::metaNodeBeginStepP)(int step) = nullptr;

namespace {

const int AU_AUTHORITATIVE = 4;

Errno failAt(int step)
{
  return FileMetadata::metaNodeBeginStepP != nullptr ? FileMetadata::metaNodeBeginStepP(step) : E_OK;
}

// The node-wide inode flush version a new metanode starts from (1, the
// idle value, before the file layer has started).
uint64_t globalFlushVersion()
{
  if (gblFSP == nullptr)
    return 1;
  gblFSP->globalMutex.acquire();
  uint64_t v = static_cast<uint64_t>(gblFSP->stolenFlushVersion);
  gblFSP->globalMutex.release();
  return v;
}

Errno callMetaNodeFailed(void *arg)
{
  return static_cast<FileMetadata *>(arg)->MetaNodeFailed();
}

}  // namespace

bool mnodeStatusIs(const OpenFile *ofP, int mask)
{
  if (mnodeStatusAnswerP != nullptr)
    return mnodeStatusAnswerP(ofP, mask);
  return ofP->mnodeLk.statusIs(ofP->sgP.get(), mask);
}

void MNodeToken::updateMnodeAddrMutexHeld(OpenFile *ofP, NodeAddr newAddr)
{
  updateMnodeAddrMutexHeld(ofP, ofP->sgP.get(), newAddr, callMetaNodeFailed, &ofP->metadata);
}

void MNodeToken::updateMnodeAddr(OpenFile *ofP, NodeAddr newAddr)
{
  ofP->mutex.acquire();
  updateMnodeAddrMutexHeld(ofP, newAddr);
  ofP->mutex.release();
}

Errno FileMetadata::MetaNodeBegin(int flags)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  LOGASSERT_TEXT(fP->inodeLk.lock_state != 0 || fP->inodeLk.lock_flags != 0 ||
                   (fP->mnodeLk.lock_state != 0 && mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE)),
                 "ofP->inodeLk.get_lock_state() != 0 || ofP->inodeLk.get_lock_flags() != 0 || "
                 "(ofP->mnodeLk.get_lock_state() != 0 && ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN))");
  LOGASSERT_TEXT(sg->myAddr.value() != MN_NODE_LOOPBACK, "ofP->sgP->getMyAddr() != NODE_LOOPBACK");
  // From here the dump shows the metanode as about to be, and the status
  // stays becoming until the takeover is complete.
  fP->mnodeLk.updateMnodeAddr(fP, NodeAddr(static_cast<int32_t>(MN_NODE_LOOPBACK)));

  acquireIndAccessFlag();
  Errno err = E_OK;
  if (indirectUpdateMergeWasInProgress == 0)
  {
    // The previous metanode may have changed every indirect block.
    discardIndirects(0, INT64_MAX, 0);
    err = failAt(1);
    if (err == E_OK)
      err = isInodeValid() ? mergeInode() : getInode(static_cast<GenNum>(-1), flags | 0xE, nullptr);
  }

  // The updates queued for the previous metanode, applied here as the
  // metanode; one applied is never applied again.
  SXPtr<IndirectUpdateChunk> head;
  indirectUpdateMutex.acquire();
  head.setStored(indirectUpdateChainP);
  for (IndirectUpdateChunk *chP = head.get(); err == E_OK && chP != nullptr; chP = chP->nextP.get())
  {
    const int n = chP->count < IndirectUpdateChunk::maxEntries ? chP->count : IndirectUpdateChunk::maxEntries;
    for (int i = 0; err == E_OK && i < n; i++)
    {
      IndirectUpdateEntry &e = chP->updates[i];
      const int st = e.getStatus();
      if (st != IndirectUpdateEntry::unsynced && st != IndirectUpdateEntry::shipped)
        continue;
      const fsDiskAddr da = e.fullAddr();
      err = failAt(2);
      if (err == E_OK)
        err = updateDataBlockDiskAddr(e.blockNum, nullptr, da, AU_AUTHORITATIVE, nullptr);
      if (err != E_OK)
        break;
      if (st == IndirectUpdateEntry::unsynced)
        nDirtyIndirectUpdates--;
      e.status = IndirectUpdateEntry::synced;
      indirectUpdateMergeWasInProgress = 1;
    }
  }
  if (err == E_OK)
    err = failAt(3);
  if (err == E_OK)
  {
    inodeUpdateVersion = 0;
    cleanIndirectUpdates();
    LOGASSERT_TEXT(indirectUpdateChainP == 0, "indirectUpdateChainP == NULL");
    LOGASSERT_TEXT(nDirtyIndirectUpdates == 0, "nDirtyIndirectUpdates == 0");
    indirectUpdateMergeWasInProgress = 0;
    dirtyIndirectUpdates = 0;
    flushVersion = globalFlushVersion();
    mnodeChangeCount++;
  }
  indirectUpdateMutex.release();

  if (err == E_OK)
  {
    LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
    fP->mnodeLk.updateMnodeAddr(fP, sg->myAddr);
  }
  releaseIndAccessFlag();
  return err;
}

Errno FileMetadata::MetaNodeFailed()
{
  indirectUpdateMutex.acquire();
  if (isInodeValid())
  {
    if (inodeDirtyCount != 0 || inodeUpdateVersion >= flushVersion)
      setInodeDirtyAndVerify(1);
    SXPtr<IndirectUpdateChunk> head;
    head.setStored(indirectUpdateChainP);
    for (IndirectUpdateChunk *chP = head.get(); chP != nullptr; chP = chP->nextP.get())
    {
      const int n = chP->count < IndirectUpdateChunk::maxEntries ? chP->count : IndirectUpdateChunk::maxEntries;
      for (int i = 0; i < n; i++)
      {
        IndirectUpdateEntry &e = chP->updates[i];
        if (e.getStatus() != IndirectUpdateEntry::shipped)
          continue;
        e.status = IndirectUpdateEntry::unsynced;
        e.version = 0;
        nDirtyIndirectUpdates++;
        dirtyIndirectUpdates = 1;
      }
    }
  }
  // Replies still on their way from the old metanode must not move the
  // versions.
  mnodeChangeCount++;
  inodeUpdateVersion = 0;
  flushVersion = 1;
  indirectUpdateMutex.release();
  return E_OK;
}

namespace {

const Errno E_MNODE_NOT_HERE = 235;  // the file has no usable metanode
const Errno E_MNODE_ACTIVE_HERE = 223;

}  // namespace

Errno FileMetadata::mnGetAttrSub()
{
  OpenFile *fP = ofP.get();
  if (fP == nullptr || fP->cached == 0 || __atomic_load_n(&fP->inodeLk.lock_state, __ATOMIC_ACQUIRE) == 0)
    return E_INVAL;
  for (;;)
  {
    if (mnodeStatusIs(fP, MN_ACTIVE))
      return E_MNODE_ACTIVE_HERE;
    MtimeAttrs a = {};
    int full = 0;
    Errno err = MNodeMgr::GetMtime(fP, &a, &full);
    if (err == E_MNODE_NOT_HERE)
    {
      err = mnTryToBecomeMnode(fP, lm_ww, 0);
      if (err != E_OK)
        return err;
      if (mnodeStatusIs(fP, MN_ACTIVE))
        return E_MNODE_ACTIVE_HERE;
      continue;  // another node is the metanode now: ask it
    }
    if (err != E_OK)
    {
      fP->mnodeLk.revokeOnNextTry = 0;
      return err;
    }
    set_mtimeUpdate();
    HiResTime t(a.mtimeSecs, a.mtimeNsecs);
    setTimes(ST_forwardOnly | ST_mtime | ST_noDirty, &t);
    if (full)
    {
      HiResTime at(a.atimeSecs, a.atimeNsecs), ct(a.ctimeSecs, a.ctimeNsecs);
      setTimes(ST_forwardOnly | ST_atime | ST_noDirty, &at);
      setTimes(ST_forwardOnly | ST_ctime | ST_noDirty, &ct);
      __atomic_store_n(&inode.nFullBlocks, a.nFullBlocks, __ATOMIC_RELEASE);
    }
    return E_OK;
  }
}
