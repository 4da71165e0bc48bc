// The end of a SAN hold of a file on its metanode (sanUnlockMnodeState,
// FluxarMNodeState.h): once the latest lease has run out or no controller
// node is counted any more, the blocks SAN clients were given beyond the
// size go back, the file is truncated to its size and the metanode stops
// keeping the file open.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SizeChange.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/synch.h"

namespace {

const unsigned HOOK_SAN_MN_UNLOCK = 0x4B2F0073;

// The file size, both words read as one.
int64_t consistentFileSize(const FileMetadata &m)
{
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->acquire();
  int64_t size = 0;
  int64_t lastBlock = 0;
  m.getFileSizeAndLDB(&size, &lastBlock);
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->release();
  return size;
}

// Whether a hyper-allocated file's blocks now fit its size: its full
// blocks (one copy of them: the inode counts every copy), plus one for a
// last block that is a fragment, against the blocks its size needs.
bool blocksFitSize(const FileMetadata &m)
{
  const int64_t bs = m.getDataBytesPerFileBlock();
  const int replicas = m.getCurrentDataReplicas() > 1 ? m.getCurrentDataReplicas() : 1;
  int64_t blocks = m.inode.nFullBlocks / replicas;
  const int frag = m.getLastBlockSubblocks();
  if (frag != 0 && frag < m.getSubblocksPerFileBlock())
    blocks++;
  const int64_t size = m.getFileSize();
  const int64_t need = bs > 0 ? (size + bs - 1) / bs : 0;
  return blocks <= need;
}

// The file given back to its size: the blocks beyond it freed (which
// clears them up to the allocated size), the file truncated to its size
// again, the hyper-allocated flag cleared when the blocks then fit.  An
// error of the freeing keeps the hold.
Errno releaseSurplus(FSOperation *opP, OpenFile *ofP)
{
  FileMetadata &m = ofP->metadata;
  const int64_t size = consistentFileSize(m);
  const int64_t allocSize = m.sanRetrieveAllocSize(opP);
  const bool hyper = IB_sanHyperAllocated.get(m.inode.summaryBits) != 0;
  if (hyper || allocSize > size + m.getDataBytesPerFileBlock() - 1)
  {
    Errno freeErr = opP->sanTruncFile(ofP, KOPEN_WRITE, size, allocSize, 1);
    if (freeErr != E_OK)
    {
      TRACE_X(TRACE_fluxar, 2, HOOK_SAN_MN_UNLOCK, "sanUnlockMnodeState: inode %u surplus kept, err %d",
              ofP->getInodeNum(), freeErr);
      return freeErr;
    }
  }
  Errno err = opP->truncFile(ofP, KOPEN_WRITE, size, 1, 0, 0);
  if (err == E_OK && hyper && blocksFitSize(m))
  {
    IB_sanHyperAllocated.set(m.inode.summaryBits, 0);
    m.setInodeDirty();
  }
  else if (err != E_OK)
    TRACE_X(TRACE_fluxar, 2, HOOK_SAN_MN_UNLOCK, "sanUnlockMnodeState: inode %u truncation to %lld, err %d",
            ofP->getInodeNum(), static_cast<long long>(size), err);
  return E_OK;
}

}  // namespace

void sanMarkSpacePastSize(OpenFile *ofP)
{
  FileMetadata &m = ofP->metadata;
  if (!mnodeStatusIs(ofP, MN_ACTIVE) || IB_sanHyperAllocated.get(m.inode.summaryBits) != 0)
    return;
  const int spb = m.getSubblocksPerFileBlock();
  const int64_t bpb = m.getDataBytesPerFileBlock();
  const int64_t size = consistentFileSize(m);
  const int64_t last = m.getLastDataBlock();
  if (spb <= 0 || bpb <= 0 || last < 0 || size <= last * bpb)
    return;
  fsDiskAddr a;
  a.setNULL();
  a.nSubblocks = 0;
  if (m.retrieveDataBlockDiskAddr(last, nullptr, &a, nullptr, 0) != E_OK || !a.isOK() || a.isDITTO())
    return;
  const int64_t subblock = bpb / spb;
  const int64_t need = (size - last * bpb + subblock - 1) / subblock;
  if (a.nSubblocks <= need)
    return;
  IB_sanHyperAllocated.set(m.inode.summaryBits, 1);
  m.setInodeDirtyAndVerify(1);
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_UNLOCK, "sanMarkSpacePastSize: inode %u last block %lld holds %d subblocks",
          ofP->getInodeNum(), static_cast<long long>(last), static_cast<int>(a.nSubblocks));
}

Errno sanUnlockMnodeState(OpenFile *ofP, int *mayClearP, FSOperation *opP, int decrement)
{
  *mayClearP = 0;
  LOGASSERT_TEXT(ofP->metadata.isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(mnodeStatusIs(ofP, MN_ACTIVE), "ofP->mnodeStatusIs(0x4)");
  if (ofP->lockSanMNodeState() != E_OK)
  {
    ofP->unlockSanMNodeState();
    return E_NOENT;
  }
  FluxarMNodeState *sP = ofP->sanMNOFStateP.get();
  const bool expired = sP->expired(HiResTime::now());
  if (sP->sanMNState == sanNoFluxarMDC)
  {
    LOGASSERT_TEXT(sP->nMDC == 0 || expired, "(sanMNStateP->nMDC == 0) || (expired == true)");
    ofP->unlockSanMNodeState();
    return E_OK;
  }
  sP->sanMNCall = SAN_FS_UNLOCKMAP;
  if (decrement != 0 && sP->nMDC > 0)
    sP->nMDC--;
  if (!expired && sP->nMDC >= 1)
  {
    sP->sanMNCall = SAN_FS_NONE;
    ofP->unlockSanMNodeState();
    return E_OK;
  }
  // The hold ends.  The truncation may block: done without the state
  // lock, the caller's pin keeping the state.
  ofP->unlockSanMNodeState();
  Errno err = releaseSurplus(opP, ofP);
  (void)ofP->lockSanMNodeState();
  sP = ofP->sanMNOFStateP.get();
  LOGASSERT_TEXT(sP != nullptr, "ofP->sanMNOFStateP != NULL");
  if (err != E_OK)
  {
    sP->sanMNCall = SAN_FS_NONE;
    ofP->unlockSanMNodeState();
    return err;
  }
  sP->sanMNState = sanNoFluxarMDC;
  sP->nMDC = 0;
  sP->latestExpirationTime = *HiResTime::neverP;
  *mayClearP = 1;
  if (OpenInstance *oiP = sP->sanMNOpenInstP)
  {
    sP->sanMNOpenInstP = nullptr;
    ofP->unlockSanMNodeState();
    (void)oiP->deleteOpenInstance();
    (void)ofP->lockSanMNodeState();
    sP = ofP->sanMNOFStateP.get();
    LOGASSERT_TEXT(sP != nullptr, "ofP->sanMNOFStateP != NULL");
  }
  // The cleanup removes the instance later.
  if (sP->sanMNInstP != nullptr)
    sP->sanMNInstP->leaseExpiration = *HiResTime::neverP;
  LOGASSERT_TEXT(sP->sanMNCall == SAN_FS_UNLOCKMAP, "sanMNStateP->sanMNCall == SAN_FS_UNLOCKMAP");
  sP->sanMNCall = SAN_FS_NONE;
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_UNLOCK, "sanUnlockMnodeState: inode %u hold ended", ofP->getInodeNum());
  ofP->unlockSanMNodeState();
  return E_OK;
}
