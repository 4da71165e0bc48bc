// The module's fetch of a buffer (mailbox requests 18 and 106): the
// request is decoded and checked, the file system entered, and the block
// made valid under the lock mode the module asked for, which the buffer
// keeps for the module on success.  The record lives in shared memory and
// is read once into a local copy; a record of the wrong length, an
// unknown type, block -1, a file or instance that is not a segment object
// or that does not name the descriptor the module passed is refused with
// 22.  Every buffer the operation took is given back on every error path.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/bufferIOStandIn.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxWindow.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// The object a record's segment word names, or null when the word is 0,
// lies outside the shared segment or is misaligned for T.
template <class T>
T *segmentObject(uint32_t w)
{
  if (w == 0)
    return nullptr;
  if (SharedSegmentSwizzledSize != 0 &&
      (w < SharedSegmentKernelBase || w > SharedSegmentKernelMax - static_cast<uint32_t>(sizeof(T))))
    return nullptr;
  if (w % alignof(T) != 0)
    return nullptr;
  return static_cast<T *>(sxPtr(w));
}

// The mode a block is acquired in for the module: the requested one when
// it holds one of the bits of rs, wo and xw (so it excludes other
// writers), else ww.
int acquireModeFor(int mode)
{
  return (mode & 0x29) != 0 ? mode : lm_ww;
}

// The file's stripe group and the key check: the descriptor the module
// passed must be block `block` of ofP.  22 when it is not.
Errno checkFileAndKey(OpenFile *ofP, CacheObj *cP, int64_t block, StripeGroup **sgPP)
{
  *sgPP = nullptr;
  if (ofP == nullptr)
    return E_INVAL;
  StripeGroup *sgP = ofP->sgP.get();
  if (sgP == nullptr)
    return E_INVAL;
  if (!(cP->key == bufferDescKey(ofP->key, static_cast<uint16_t>(sgP->localSGId), block)))
    return E_INVAL;
  // A descriptor already bound to a file belongs to that file only.
  OpenFile *boundP = static_cast<BufferDesc *>(cP)->ofP.get();
  if (boundP != nullptr && boundP != ofP)
    return E_INVAL;
  *sgPP = sgP;
  return E_OK;
}

// Types 4, 5 and 7: the whole block of a directory, symbolic link or
// extended-attribute file.  A directory or attribute block without data
// and without a usable address is a hole: 238, its lock status valid.
Errno fetchMetadataBlock(FSOperation *opP, OpenFile *ofP, CacheObj *cP, uint32_t reqType, int64_t block,
                         int mode)
{
  Errno err = opP->acquireBuffer(block, acquireModeFor(mode), ofP, fsoFetchBlock | LO_CREAT);
  if (err != E_OK)
    return err;
  BufferDesc *bdP = opP->bgP;
  if (bdP != static_cast<BufferDesc *>(cP))
  {
    opP->releaseBuffer(1, lm_nl);
    return E_INVAL;
  }
  if ((reqType == brDirBlockRead || reqType == brXattrBlock) && !bdP->dataValid &&
      (bdP->assigned.isNULL() || bdP->assigned.isBroken()))
  {
    bdP->bufLk.obj_status = LkObj::valid;
    opP->releaseBuffer(1, lm_nl);
    return E_HOLE;
  }
  err = bdP->makeBufferValid(opP, 0, -1, reqType == brDirBlockRead ? 0x20 : 0);
  if (err != E_OK)
  {
    opP->releaseBuffer(1, lm_nl);
    return err;
  }
  opP->releaseBuffer(0, mode);
  return E_OK;
}

// Type 1: the bytes [fileOffset, + nBytes) of one block of a file read
// without prefetch.  The range must lie in the block and the block within
// the file (22 otherwise: reads never create blocks).
Errno fetchRandomRead(FSOperation *opP, OpenFile *ofP, CacheObj *cP, int64_t block, int64_t fileOffset,
                      int32_t nBytes, int mode)
{
  int32_t bpb = ofP->metadata.getDataBytesPerFileBlock();
  if (bpb <= 0 || fileOffset < 0 || nBytes <= 0 || fileOffset / bpb != block)
    return E_INVAL;
  int32_t blockOffset = static_cast<int32_t>(fileOffset % bpb);
  if (nBytes > bpb - blockOffset || block > ofP->metadata.getLastDataBlock())
    return E_INVAL;
  Errno err = opP->acquireBuffer(block, acquireModeFor(mode), ofP, fsoFetchBlock | LO_CREAT);
  if (err != E_OK)
    return err;
  BufferDesc *bdP = opP->bgP;
  if (bdP != static_cast<BufferDesc *>(cP) || bdP->bufferdataBlockNum != block)
  {
    opP->releaseBuffer(1, lm_nl);
    return E_INVAL;
  }
  err = bdP->makeBufferValid(opP, blockOffset, nBytes, 0);
  if (err != E_OK)
  {
    opP->releaseBuffer(1, lm_nl);
    return err;
  }
  opP->releaseBuffer(0, mode);
  return E_OK;
}

}  // namespace

Errno BufferHashTab::fetch(CacheObj *cP, int, int mode, int, void *argsP, int len)
{
  if (cP == nullptr || argsP == nullptr || len != static_cast<int>(sizeof(BufferReq)))
    return E_INVAL;
  BufferReq req;
  memcpy(&req, argsP, sizeof req);
  if (Thread::currentThP() != nullptr)
  {
    Thread::changeName(BufferReqThreadName(req.reqType));
    setQuotaFlags(req.quotaFlags);
  }
  const int64_t block = req.dataBlockNum();
  TRACE_X(TRACE_fs, 3, 0x42464601, "BufferHashTab::fetch: type %u block %lld mode %d", req.reqType,
          static_cast<long long>(block), mode);
  if (block < 0)
    return E_INVAL;

  OpenInstance *oiP = nullptr;
  OpenFile *ofP = nullptr;
  switch (req.reqType)
  {
    case brFileBlockRead:
    case brFileBlockWrite:
      oiP = segmentObject<OpenInstance>(req.oiP);
      if (oiP == nullptr)
        return E_INVAL;
      ofP = oiP->ofP.get();
      break;
    case brFileBlockRandomRead:
    case brFileBlockRandomWrite:
    case brDirBlockRead:
    case brSymlinkBlockRead:
    case brAclBlock:
    case brXattrBlock:
      ofP = segmentObject<OpenFile>(req.ofP);
      break;
    default:
      return E_INVAL;
  }
  StripeGroup *sgP = nullptr;
  Errno err = checkFileAndKey(ofP, cP, block, &sgP);
  if (err != E_OK)
    return err;

  FSOperation op;
  err = op.CheckSGUse(sgP);
  if (err == E_OK)
  {
    switch (req.reqType)
    {
      case brFileBlockRead:
      case brFileBlockWrite:
      {
        if (req.reqType == brFileBlockWrite)
        {
          err = OpenInstance_fetchBufferM(oiP, block, mode, req.fileOffset(), static_cast<int32_t>(req.nBytes),
                                          false, &op);
          break;
        }
        BufferDesc *bdP = nullptr;
        err = gblFS()->prefetchListMutex.kAcquire();
        if (err != E_OK)
          break;
        err = oiP->fetchBufferM(block, mode, req.fileOffset(), static_cast<int32_t>(req.nBytes), &op, &bdP);
        LOGASSERT_TEXT(err != E_OK || bdP == static_cast<BufferDesc *>(cP), "err != E_OK || bdP == cP");
        break;
      }
      case brFileBlockRandomRead:
        err = fetchRandomRead(&op, ofP, cP, block, req.fileOffset(), static_cast<int32_t>(req.nBytes), mode);
        break;
      case brFileBlockRandomWrite:
        err = OpenFile_fetchRandomBuffer(ofP, block, mode, req.fileOffset(), static_cast<int32_t>(req.nBytes),
                                         false, &op);
        break;
      case brAclBlock:
      {
        FileSystem *fsP = ofP->fsP.get();
        if (fsP == nullptr || fsP->aclDataFileP == nullptr)
          err = E_IO;
        else
          err = AclDataFile_fetchAclBuffer(fsP->aclDataFileP, block, mode, &op);
        break;
      }
      default:
        err = fetchMetadataBlock(&op, ofP, cP, req.reqType, block, mode);
        break;
    }
  }
  op.relAllLocks();
  TRACE_X(TRACE_fs, 3, 0x42464602, "BufferHashTab::fetch: type %u block %lld err %d", req.reqType,
          static_cast<long long>(block), err);
  return err;
}

// ---- Sequential read fetches through an open instance

namespace {

// The instance leaves the ineligible list for the list its budget allows
// (the caller holds the "Prefetch list" mutex).
void requeueInstM(OpenInstance *oiP, FileSystem *fsP, int32_t blockSize)
{
  (void)oiP->unlinkInstM();
  oiP->ineligibilityReason = inelNone;
  oiP->pre.resetPrefetchCursorM(blockSize);
  if (oiP->enoughBuffersForAnotherPrefetchM(fsP))
  {
    oiP->enqueueInstM(fsP, belowTargetInstList);
    fsP->reclassifyInstsBelowTargetMaxM(true);
  }
  else
    oiP->enqueueInstM(fsP, aboveTargetInstList);
}

}  // namespace

Errno OpenInstance::fetchBufferM(int64_t block, int mode, int64_t fileOffset, int32_t nBytes, FSOperation *opP,
                                 BufferDesc **bdPP)
{
  OpenFile *fileP = ofP.get();
  FileSystem *fsP = fileP->fsP.get();
  fsP->stealFromInactiveInstancesM();
  fetchFlowControlM();
  int32_t bpb = fileP->metadata.getDataBytesPerFileBlock();
  if (active && whichInstList == ineligibleInstList && ineligibilityReason == inelFileEOF && block >= inelBlock &&
      block < fileP->metadata.getLastDataBlock())
  {
    TRACE_X(TRACE_fs, 4, 0x42464603, "fetchBufferM: instance requeued, was %s at block %lld",
            IneligibilityReasonName(ineligibilityReason), static_cast<long long>(inelBlock));
    requeueInstM(this, fsP, bpb);
  }
  int32_t blockOffset = bpb > 0 && fileOffset >= 0 ? static_cast<int32_t>(fileOffset % bpb) : -1;
  return fetchOrPrefetchM(fileOffset, block, blockOffset, nBytes, mode, opP, bdPP);
}

Errno OpenInstance::fetchOrPrefetchM(int64_t fileOffset, int64_t block, int32_t blockOffset, int32_t nBytes,
                                     int mode, FSOperation *opP, BufferDesc **bdPP)
{
  GlobalFS *gP = gblFS();
  OpenFile *fileP = ofP.get();
  FileSystem *fsP = fileP->fsP.get();
  *bdPP = nullptr;
  LOGASSERT_TEXT(nBuffersClaimedByFetchThreads > 0, "nBuffersClaimedByFetchThreads > 0");
  const int32_t bpb = fileP->metadata.getDataBytesPerFileBlock();
  const int64_t lastBlock = fileP->metadata.getLastDataBlock();
  Errno err = E_OK;
  if (bpb <= 0 || blockOffset < 0 || nBytes <= 0 || nBytes > bpb - blockOffset || fileOffset / bpb != block ||
      block > lastBlock)
    err = E_INVAL;

  BufferDesc *bdP = nullptr;
  int validFlags = 0;
  if (err == E_OK)
  {
    FetchRange r{fileOffset, blockOffset, nBytes, 0};
    WidenReadFetch(&r, block, bpb, lastBlock, fileP->metadata.getFileSize(), pre.accPattern == accDSAgent,
                   active && (pre.prefetchStrategy == preBlockUp || pre.prefetchStrategy == preBlockDown));
    blockOffset = r.blockOffset;
    nBytes = r.nBytes;
    validFlags = r.validFlags;
    // Never held across the lock of the buffer or its I/O.
    gP->prefetchListMutex.release();
    err = opP->acquireBuffer(block, acquireModeFor(mode), fileP, fsoFetchBlock | LO_CREAT);
    gP->prefetchListMutex.acquire();
    if (err == E_OK)
    {
      bdP = opP->bgP;
      if (bdP->bufferdataBlockNum != block)
      {
        opP->releaseBuffer(1, lm_nl);
        bdP = nullptr;
        err = E_INVAL;
      }
    }
  }

  if (err != E_OK)
  {
    // No I/O: the claimed buffer goes back.
    LOGASSERT_TEXT(nBuffersClaimedByFetchThreads > 0, "nBuffersClaimedByFetchThreads > 0");
    nBuffersClaimedByFetchThreads--;
    fsP->totalBuffersInUse--;
    if (active)
    {
      (void)releaseOwnedBuffersM(false);
      deactivateM();
    }
    rescheduleM();
    gP->prefetchListMutex.release();
    return err;
  }

  // A fetch of a stored block ends an ineligibility for a hole it passed.
  const fsDiskAddr &da = bdP->readAddr();
  if (!da.isNULL() && !da.isBroken() && active && whichInstList == ineligibleInstList &&
      ineligibilityReason == inelHole && pre.prefetchInPastM(inelFileOffset, inelBlock, this))
    requeueInstM(this, fsP, bpb);

  // The claimed buffer becomes this instance's, or goes back.
  nBuffersClaimedByFetchThreads--;
  bdP->removeFromDoneOrWritebehindM();
  OpenInstance *prevOwnerP = bdP->ownerInstP.get();
  bdP->breakInstanceOwnershipM(0);
  if (active)
  {
    nPrefetchedBuffers++;
    bdP->setPrefetched(1);
    bdP->ownerInstP = this;
  }
  else
  {
    fsP->totalBuffersInUse--;
    rescheduleM();
  }
  if (prevOwnerP != nullptr && prevOwnerP != this)
    prevOwnerP->rescheduleM();
  gP->prefetchListMutex.release();

  err = bdP->makeBufferValid(opP, blockOffset, nBytes, validFlags | (active ? 0x01 : 0));

  gP->prefetchListMutex.acquire();
  if (err != E_OK && bdP->ownerInstP.get() == this)
  {
    bdP->breakInstanceOwnershipM(1);
    bdP->moveToDoneM();
  }
  rescheduleM();
  gP->prefetchListMutex.release();
  if (err != E_OK)
  {
    opP->releaseBuffer(0, lm_nl);
    TRACE_X(TRACE_fs, 3, 0x42464604, "fetchOrPrefetchM: block %lld err %d", static_cast<long long>(block), err);
    return err;
  }
  *bdPP = bdP;
  opP->releaseBuffer(0, mode);
  return E_OK;
}
