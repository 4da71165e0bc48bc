// The read entry (slot 28), its fast path and the buffer access of that
// path.  Everything a read takes is given back on every path; the daemon's
// records in the segment (the instance, the open file, the buffer and its
// data) are checked before they are used, and damage is 214, never a halt.
#include "qx/kernext/kxRequestHist.h"
#include "qx/kernext/kxRead.h"
#include "qx/fs/BxpmonCount.h"

#include <errno.h>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmDataEvent.h"
#include "qx/kernext/kxBRL.h"
#include "qx/kernext/kxDataShipRdWr.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/nfs.h"
#include "qx/kernext/kxPrefetchAcct.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

KReadStats kReadStats;
#ifdef KOVA_TEST_HOOKS
int32_t kCopyFaults;

bool kxTakeCopyFault()
{
  int32_t n = __atomic_load_n(&kCopyFaults, __ATOMIC_SEQ_CST);
  while (n > 0)
    if (__atomic_compare_exchange_n(&kCopyFaults, &n, n - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return true;
  return false;
}
#endif

namespace {

// The VFS statistics item of reads the fast path completed.
constexpr int kVfsStatFastRead = 50;
// The open instance of a record: 52 for a record cut loose from its
// instance, 22 for a word that does not name an instance in the segment.
Errno instanceOf(const BRIXVInfo *vinfoP, OpenInstance **oiPP)
{
  *oiPP = nullptr;
  if (vinfoP->disconnected != 0 || vinfoP->oiP == VINFO_OI_DISCONNECTED)
    return E_STALE;
  if (vinfoP->oiP == 0 || !kInSegment(vinfoP->oiP, sizeof(OpenInstance)) || vinfoP->oiP % alignof(OpenInstance) != 0)
    return E_INVAL;
  *oiPP = kPtr<OpenInstance>(vinfoP->oiP);
  return E_OK;
}

// The open file of an instance, checked the same way.
Errno openFileOfInstance(const OpenInstance *oiP, OpenFile **ofPP)
{
  const uint32_t w = oiP->ofP.stored();
  *ofPP = nullptr;
  if (w == 0 || !kInSegment(w, sizeof(OpenFile)) || w % alignof(OpenFile) != 0)
    return E_VALIDATE;
  *ofPP = kPtr<OpenFile>(w);
  return E_OK;
}

// The mode a read asks of the inode lock: rf for an invisible read or one
// whose last byte lies in (or beyond) the file's last block, which may
// change size under it; ro otherwise.
int readLockMode(bool invisible, int64_t offset, int32_t count, const OpenFile *ofP)
{
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  if (invisible || bs <= 0)
    return lm_rf;
  return offset + count - 1 >= ofP->metadata.inode.fileSize - bs ? lm_rf : lm_ro;
}

void countVfsStat(int item)
{
  if (vfsStats.enabled != 0)
    vfsStats.items[item].count++;
}

// The end of a failed read: the caller's attributes are marked not valid.
int failExit(Errno err, cxiVattr_t *postAttrP)
{
  if (postAttrP != nullptr)
    postAttrP->va_pad30 = 1;
  return PelixToVorixErrno(err);
}

// Whether the buffer holds valid data for [offInBlock, offInBlock + len)
// of its block, in a data buffer that reaches that far.
bool bufferCovers(const BufferDesc *bdP, int32_t offInBlock, int32_t len)
{
  const int64_t validStart = static_cast<int64_t>(bdP->blockOffset) + bdP->bufferOffset;
  const int64_t end = static_cast<int64_t>(offInBlock) + len;
  return bdP->dataValid != 0 && bdP->dataBufP.stored() != 0 && offInBlock >= validStart &&
         end <= validStart + bdP->validBufferLength && end <= bdP->initializedDataLength;
}

// Attaches the buffer's data for the access; 214 when the daemon's record
// of the data does not hold the bytes the descriptor says are valid.
Errno attachFor(BufferDesc *bdP, int32_t offInBlock, int32_t len, cxiIOBufferAttachment_t *attP)
{
  Buffer *bufP = bdP->dataBufP.get();
  Errno err = cxiAttachIOBuffer(bufP, attP);
  if (err == E_OK &&
      (offInBlock < bdP->blockOffset || static_cast<int64_t>(offInBlock) - bdP->blockOffset + len > attP->dataLen))
  {
    cxiDetachIOBuffer(attP);
    err = E_VALIDATE;
  }
  return err;
}

}  // namespace

void noteBlockRead(StripeGroup *sgP, bool hit, int32_t len)
{
  if (hit)
    bxpmonCount(sgP, &Bxpmon_FS_Statistics::cacheReads, &Bxpmon_FS_Statistics::bytesCached, uint64_t(len));
  else
    bxpmonCount(sgP, &Bxpmon_FS_Statistics::reads, &Bxpmon_FS_Statistics::bytesRead, uint64_t(len));
  pmonCountBlockRead(sgP, hit, uint64_t(len));
  if (hit)
  {
    kReadStats.c++;
    kReadStats.bc += static_cast<uint64_t>(len);
  }
  else
  {
    kReadStats.r++;
    kReadStats.br += static_cast<uint64_t>(len);
  }
}

Errno setReadAccessTime(const OpenInstance *oiP, OpenFile *ofP, const cxiTimeStruc_t &now)
{
  if ((oiP->flags & OI_UPDATES_ATIME) == 0)
    return E_OK;
  if (ofP->inodeLk.get_obj_status() != LkObj::valid)
    return E_VALIDATE;
  ofP->metadata.setAtime(HiResTime(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)));
  return E_OK;
}

// ---- Special callers

bool isFileSysMetadataFile(const StripeGroup *sgP, const OpenFile *ofP)
{
  const int32_t n = static_cast<int32_t>(ofP->getInodeNum());
  const StripeGroupDesc &d = sgP->sgDesc;
  if (ofP->metadata.metadataFile != 0 || n == 4 || n < d.nReservedInodes)
    return true;
  for (int32_t special : {d.userQFInode, d.groupQFInode, d.filesetQFInode, d.xAttrFileInode, d.sumFileInode,
                          d.policyInode, d.filesetMetadataFileInode})
    if (special > 0 && special == n)
      return true;
  return false;
}

Errno checkSpecialCaller(KernelOperation *kopP, const StripeGroup *sgP, const OpenFile *ofP)
{
  if (kopP->getOpContext() <= 3)
    return E_OK;
  if (ofP->inodeLk.get_obj_status() != LkObj::valid)
    return E_VALIDATE;
  const uint32_t mode = ofP->metadata.inode.mode;
  if ((mode & 0170000u) != 0100000u || isFileSysMetadataFile(sgP, ofP))
    return E_SPECIAL_CALLER;
  return E_OK;
}

// ---- Buffers

namespace {

// The buffer access of both paths.  keepKind: the request's kind and file
// word are the caller's (the full path's random fetches); else a fetch
// asks for a read of the instance.
Errno lockReadBuffer(KernelOperation *kopP, OpenFile *ofP, const ObjKey &key, int flags, BufferReq *reqP,
                     int32_t offInBlock, bool keepKind, BufferDesc **bdPP, cxiIOBufferAttachment_t *attP, bool *hitP)
{
  *bdPP = nullptr;
  *hitP = false;
  cxiDetachIOBuffer(attP);
  OpenInstance *oiP = reqP->oiP != 0 && kInSegment(reqP->oiP, sizeof(OpenInstance)) ? kPtr<OpenInstance>(reqP->oiP)
                                                                                     : nullptr;
  const int32_t len = static_cast<int32_t>(reqP->nBytes);
  SharedHashTab *htP = kSharedHashTable(objClassData);
  if (htP == nullptr || len <= 0)
    return E_INVAL;
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, key, kopP->getSGP(), flags & LBR_NO_FETCH);
  if (err != E_OK)
  {
    if (oiP != nullptr)
      oiP->flags |= OI_NO_FAST_RDWR;
    return err;
  }
  LkObj *loP = cP->getObjClass() == objClassData ? kLkObjOf(cP, objTypeData) : nullptr;
  if (loP == nullptr)
  {
    cP->cacheObjReleM();
    return E_VALIDATE;
  }
  auto *bdP = static_cast<BufferDesc *>(cP);
  err = loP->lock_vfs_m(cP, lm_ro, flags & LBR_NO_FETCH);
  if (err == E_OK && bufferCovers(bdP, offInBlock, len))
  {
    cP->cacheObjReleM();
    bdP->dataBufP.get()->setRecentlyUsed(1);
    err = attachFor(bdP, offInBlock, len, attP);
    if (err != E_OK)
    {
      loP->unlock_vfs(cP, lm_ro);
      return err;
    }
    *bdPP = bdP;
    *hitP = true;
    return E_OK;
  }
  if (oiP != nullptr)
    oiP->flags |= OI_NO_FAST_RDWR;
  if (err == E_DAEMON_DEATH)
    return err;
  if (err == E_OK)
  {
    // Held, but without the bytes asked for: the daemon reads them.
    loP->unlock_vfs_m(cP, lm_ro);
    err = E_TOKEN_NEEDED;
  }
  if (err != E_TOKEN_NEEDED || (flags & LBR_NO_FETCH) != 0)
  {
    cP->cacheObjReleM();
    return err;
  }
  cP->mutex.release();
  if (!keepKind)
  {
    reqP->reqType = brFileBlockRead;
    reqP->ofP = 0;
  }
  reqP->quotaFlags = 7;
  err = kShHashFetch(kopP, cP, objTypeData, lm_ro, 0, reqP, static_cast<int32_t>(sizeof(BufferReq)), 0);
  // Without the mutex the daemon is gone, and the descriptor with it.
  Errno merr = cP->mutex.kAcquire();
  if (merr != E_OK)
    return merr;
  if (err != E_OK)
  {
    cP->cacheObjReleM();
    return err;
  }
  // The daemon hands the mode over with the block valid; what it left is
  // checked all the same before the bytes are copied.
  if (!bufferCovers(bdP, offInBlock, len))
  {
    loP->unlock_vfs_m(cP, lm_ro);
    cP->cacheObjReleM();
    return E_VALIDATE;
  }
  cP->cacheObjReleM();
  bdP->dataBufP.get()->setRecentlyUsed(1);
  err = attachFor(bdP, offInBlock, len, attP);
  if (err != E_OK)
  {
    loP->unlock_vfs(cP, lm_ro);
    return err;
  }
  *bdPP = bdP;
  return E_OK;
}

}  // namespace

Errno lockBufferForRead(KernelOperation *kopP, OpenFile *ofP, const ObjKey &key, int flags, BufferReq *reqP,
                        int32_t offInBlock, BufferDesc **bdPP, cxiIOBufferAttachment_t *attP, bool *hitP)
{
  Errno err = lockReadBuffer(kopP, ofP, key, flags, reqP, offInBlock, false, bdPP, attP, hitP);
  if (err == E_OK)
    noteBlockRead(kopP->getSGP(), *hitP, static_cast<int32_t>(reqP->nBytes));
  return err;
}

Errno lockBufferForFullRead(KernelOperation *kopP, OpenFile *ofP, const ObjKey &key, int flags, BufferReq *reqP,
                            int32_t offInBlock, BufferDesc **bdPP, cxiIOBufferAttachment_t *attP, bool *hitP)
{
  return lockReadBuffer(kopP, ofP, key, flags, reqP, offInBlock, true, bdPP, attP, hitP);
}

void releaseReadBuffer(BufferDesc *bdP, cxiIOBufferAttachment_t *attP)
{
  cxiDetachIOBuffer(attP);
  LkObj *loP = kLkObjOf(bdP, objTypeData);
  if (loP != nullptr)
    loP->unlock_vfs(bdP, lm_ro);
}

void fillReadRequest(BufferReq *reqP, uint32_t kind, uint32_t oiK, uint32_t ofK, int64_t block, int64_t offset,
                     int32_t len)
{
  *reqP = {};
  reqP->reqType = kind;
  reqP->oiP = oiK;
  reqP->ofP = ofK;
  reqP->dataBlockNumLo = static_cast<uint32_t>(static_cast<uint64_t>(block));
  reqP->dataBlockNumHi = static_cast<uint32_t>(static_cast<uint64_t>(block) >> 32);
  reqP->fileOffsetLo = static_cast<uint32_t>(static_cast<uint64_t>(offset));
  reqP->fileOffsetHi = static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32);
  reqP->nBytes = static_cast<uint32_t>(len);
  reqP->quotaFlags = 7;
}

Errno copyBlockToCaller(const BufferDesc *bdP, const cxiIOBufferAttachment_t &att, int32_t offInBlock, int32_t n,
                        cxiUio_t *uioP)
{
#ifdef KOVA_TEST_HOOKS
  if (kxTakeCopyFault())
    return KovaErrno(EFAULT);
#endif
  const int rc = cxiUXfer(att.dataP + (offInBlock - bdP->blockOffset), n, CXI_UIO_TO_CALLER, uioP);
  return rc == 0 ? E_OK : KovaErrno(rc);
}

// ---- The fast path

Errno kPVXReadFast(KernelOperation *kopP, kovaVfsData_t *, BRIXVInfo *vinfoP, cxiUio_t *uioP, int, kovaNode_t *,
                   OpenFile *ofP)
{
  if (vinfoP->disconnected != 0)
    return E_STALE;
  OpenInstance *oiP = nullptr;
  Errno err = instanceOf(vinfoP, &oiP);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = kopP->getSGP();
  err = checkSpecialCaller(kopP, sgP, ofP);
  if (err != E_OK)
    return err;
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  err = setReadAccessTime(oiP, ofP, now);
  if (err != E_OK)
    return err;

  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  if (bs <= 0)
    return E_VALIDATE;
  const int64_t size = ofP->metadata.inode.fileSize;
  const int64_t offset = uioP->uio_offset;
  if (offset >= size)
  {
    countVfsStat(kVfsStatFastRead);
    return E_OK;
  }
  int64_t n = size - offset < uioP->uio_resid ? size - offset : uioP->uio_resid;
  int64_t block = offset / bs;
  int32_t offInBlock = static_cast<int32_t>(offset % bs);
  // A read over two blocks locks its byte range; a lock that would have
  // to fetch the token sends the read to the full path.
  KBRLHold range;
  if (offInBlock + n > bs)
  {
    err = kBrLock(ofP, offset, offset + n - 1, BRLock::ro, BRF_NO_FETCH, &range);
    if (err != E_OK)
      return err == E_WOULDBLOCK ? E_TOKEN_NEEDED : err;
  }

  const uint16_t sgLocalId = static_cast<uint16_t>(sgP->localSGId);
  int flags = LBR_NO_FETCH;
  bool first = true;
  while (n > 0)
  {
    const int32_t len = static_cast<int32_t>(n < bs - offInBlock ? n : bs - offInBlock);
    BufferReq req;
    fillReadRequest(&req, brFileBlockRead, vinfoP->oiP, 0, block, block * bs + offInBlock, len);
    BufferDesc *bdP = nullptr;
    cxiIOBufferAttachment_t att;
    bool hit = false;
    err = lockBufferForRead(kopP, ofP, bufferDescKey(ofP->key, sgLocalId, block), flags, &req, offInBlock, &bdP, &att,
                            &hit);
    if (err != E_OK)
      break;
    // The access, for the daemon's prefetch and write-behind decisions.
    if (first)
      kxFastPathAccess(oiP, true, offset, block, n);
    err = copyBlockToCaller(bdP, att, offInBlock, len, uioP);
    bdP->accessTime = HiResTime(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec));
    releaseReadBuffer(bdP, &att);
    if (err != E_OK)
      break;
    n -= len;
    block++;
    offInBlock = 0;
    flags = 0;
    first = false;
  }
  kBrUnlock(&range);
  if (err != E_OK)
    return err;
  countVfsStat(kVfsStatFastRead);
  return E_OK;
}

// ---- The entry

int kovaRead(kovaVfsData_t *vfsP, KernelOperation *kopP, kovaNode_t *nodeP, int openFlags, cxiUio_t *uioP,
             BRIXVInfo *vinfoP, cxiVattr_t *, cxiVattr_t *postAttrP, const ext_cred_t *credP, int internalCall,
             int remapCheck)
{
  if (uioP == nullptr)
    return failExit(E_INVAL, postAttrP);
  if (uioP->uio_resid <= 0 || uioP->uio_offset < 0)
    return failExit(uioP->uio_resid == 0 ? E_OK : E_INVAL, postAttrP);
  if (vfsP == nullptr || nodeP == nullptr || vinfoP == nullptr)
    return failExit(E_INVAL, postAttrP);
  if (vinfoP->disconnected != 0)
    return failExit(E_STALE, postAttrP);
  KernelOperation ownOp;
  if (kopP == nullptr)
  {
    Errno err = ownOp.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclMount, 1);
    if (err != E_OK)
      return failExit(err, postAttrP);
    kopP = &ownOp;
  }
  if (vinfoP->disconnected != 0)
    return failExit(E_STALE, postAttrP);
  if (remapCheck != 0)
    return failExit(KovaNotSupported(), postAttrP);
  pmonCountCall(kopP->getSGP(), false);

  // An invisible read carries its caller's context in the flag word's
  // high byte.
  const bool invisible = (uioP->uio_flags >> 8) != 0;
  if (invisible)
  {
    kopP->setOpContext(static_cast<cxiContext_t>(uioP->uio_flags >> 8));
    uioP->uio_flags &= 0xFF;
    kopP->setDmEvents(0);
    kopP->setInvisRdWr(1);
  }

  // An NFS entry's record gets its instance at its first data operation.
  if (vinfoP->viIsNFS != 0 && vinfoP->oiP == 0)
  {
    Errno err = openNFS(kopP, vfsP, nodeP, vinfoP, KOPEN_READ, credP, 1);
    if (err != E_OK)
      return failExit(err, postAttrP);
    // An internal read leaves the access time alone.
    if (internalCall != 0 && kInSegment(vinfoP->oiP, sizeof(OpenInstance)))
    {
      auto *oiP = kPtr<OpenInstance>(vinfoP->oiP);
      oiP->flags = static_cast<uint8_t>(oiP->flags & ~OI_UPDATES_ATIME);
    }
  }
  const int32_t index = vinfoP->openMountIndex;
  if (index < 0 || index >= MOUNT_VERSIONS)
    return failExit(E_INVAL, postAttrP);
  if (vinfoP->openMountVersion != vfsP->mountVersion[index])
    return failExit(E_STALE, postAttrP);
  OpenInstance *oiP = nullptr;
  OpenFile *ofP = nullptr;
  Errno err = instanceOf(vinfoP, &oiP);
  if (err == E_OK)
    err = openFileOfInstance(oiP, &ofP);
  // The node must be the instance's file.
  if (err == E_OK && ofP->getInodeNum() != static_cast<uint32_t>(nodeP->fileId.inodeNum))
    err = E_INVAL;
  if (err != E_OK)
    return failExit(err, postAttrP);
  if (internalCall == 0)
    kReadStats.rdc++;
  KxRequestTimer histTimer(true, uioP->uio_resid, internalCall == 0);

  // A read that a managed region asks for waits for the application's
  // answer first, holding no lock of the file; an NFS server's only as
  // long as the NFS event time-out allows.
  int dmFlags = 0;
  dmGenTimeoutFlag(openFlags, &dmFlags, vinfoP);
  err = dmRdWrEvent(DM_EVENT_READ, kopP, static_cast<uint32_t>(dmFlags), vfsP, nodeP, ofP, uioP->uio_offset,
                    uioP->uio_resid);
  if (err != E_OK)
    return failExit(err, postAttrP);

  // The DMAPI mode (none without DMAPI) is held across the whole read.
  int dmMode = lm_nl;
  err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return failExit(err, postAttrP);
  err = dmLockFileHeld(kopP, ofP, opLockRead, &dmMode);
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  if (err != E_OK)
    return failExit(err, postAttrP);

  vinfoLock(vinfoP);
  int lm = readLockMode(invisible, uioP->uio_offset, uioP->uio_resid, ofP);
  bool done = false;
  // Pages a mapping may store into are read under the write token of
  // their range: only the full path takes it.
  const bool forStore = (uioP->uio_flags & CXI_UIO_MAPPED_WRITABLE) != 0;
  const int pageIn = (uioP->uio_flags & CXI_UIO_PAGE_IN) != 0 ? RDWR_PAGE_IN : 0;
  // A file shipping its data is read through the run's agents only.
  if ((oiP->flags & (OI_NO_FAST_RDWR | OI_OPEND_DIRECT)) == 0 && !forStore && !dsShipsCall(kopP, ofP))
  {
    err = ofP->mutex.kAcquire();
    if (err != E_OK)
    {
      vinfoUnlock(vinfoP);
      return failExit(err, postAttrP);
    }
    Errno lerr = lockFileHeldNoFetch(kopP, ofP, lm);
    if (lerr == E_DAEMON_DEATH)
    {
      vinfoUnlock(vinfoP);
      return failExit(lerr, postAttrP);
    }
    if (lerr != E_OK)
      ofP->mutex.release();
    else
    {
      const int64_t size = ofP->metadata.inode.fileSize;
      const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
      if (invisible && uioP->uio_offset > size)
      {
        unlockFileHeld(ofP, lm);
        dmUnlockFileHeld(ofP, dmMode);
        ofP->mutex.release();
        vinfoUnlock(vinfoP);
        return failExit(E_INVAL, postAttrP);
      }
      if (bs <= 0 || uioP->uio_resid > 2 * bs ||
          (lm == lm_ro && uioP->uio_offset + uioP->uio_resid - 1 >= size - bs))
      {
        unlockFileHeld(ofP, lm);
        ofP->mutex.release();
      }
      else
      {
        ofP->mutex.release();
        err = kPVXReadFast(kopP, vfsP, vinfoP, uioP, openFlags, nodeP, ofP);
        Errno merr = ofP->mutex.kAcquire();
        if (merr == E_OK)
        {
          unlockFileHeld(ofP, lm);
          ofP->mutex.release();
        }
        else
          err = merr;
        if (err != E_TOKEN_NEEDED)
        {
          done = true;
          kReadStats.fastReads++;
          vinfoUnlock(vinfoP);
          if (dmMode != lm_nl && ofP->mutex.kAcquire() == E_OK)
          {
            dmUnlockFileHeld(ofP, dmMode);
            ofP->mutex.release();
          }
        }
      }
    }
  }

  if (!done)
  {
    // The full path, from now on for every read of this instance.
    oiP->flags |= OI_NO_FAST_RDWR;
    kReadStats.fullReads++;
    WhatLocked wl;
    wl.reset();
    wl.dmLockMode = static_cast<uint8_t>(dmMode);
    OpenFile *lockedOfP = nullptr;
    err = lockFile2(kopP, opLockRead, nodeP->fileId, lm, invisible ? lm_rf : lm_ro, &lockedOfP, &wl, LF_READDIR);
    if (err != E_OK)
    {
      vinfoUnlock(vinfoP);
      return failExit(err, postAttrP);
    }
    if (lockedOfP != ofP)
    {
      // The node's file is not the instance's: a record of another file.
      unlockFile(lockedOfP, wl);
      vinfoUnlock(vinfoP);
      return failExit(E_INVAL, postAttrP);
    }
    if (invisible && uioP->uio_offset > ofP->metadata.inode.fileSize)
    {
      unlockFile(ofP, wl);
      vinfoUnlock(vinfoP);
      return failExit(E_INVAL, postAttrP);
    }
    // A file shipping its data: the run's agents move it.  When the file
    // leaves the run the rest of the request takes the normal path; when
    // an agent no longer ships it the state is looked at again.
    int recordLocked = 1;
    for (int pass = 0;; pass++)
    {
      if (!dsShipsCall(kopP, ofP))
      {
        int holeRead = 0;
        err = kPVXRead(kopP, vfsP, nodeP, vinfoP, RDWR_READ | (forStore ? RDWR_EXCLUSIVE : 0) | pageIn, uioP, openFlags,
                       nodeP->fileId, ofP, credP, &wl, &holeRead, 0, &recordLocked);
        break;
      }
      int held = wl.inodeLockMode;
      int diag = 0;
      err = dsRdWr(kopP, vinfoP, ofP, oiP, openFlags, uioP, nodeP->fileId, &held, true, nodeP, credP, &diag);
      wl.inodeLockMode = static_cast<uint8_t>(held);
      if (err != E_OK && err != E_DS_RESTART)
        dsTraceRdWrFailure(err, diag, true);
      if (err != E_DS_RESTART || uioP->uio_resid == 0 || pass >= kDSMaxRestarts)
      {
        if (err == E_DS_RESTART)
          err = uioP->uio_resid == 0 ? E_OK : E_STALE;
        break;
      }
      held = wl.inodeLockMode;
      err = dsRetakeCallerLock(kopP, ofP, nodeP->fileId, lm, &held);
      wl.inodeLockMode = static_cast<uint8_t>(held);
      if (err != E_OK)
        break;
    }
    if (recordLocked != 0)
      vinfoUnlock(vinfoP);
    unlockFile(ofP, wl);
  }

  if (err != E_OK)
    return failExit(err, postAttrP);
  if (internalCall == 0)
    bxpmonCount(kopP->getSGP(), &Bxpmon_FS_Statistics::readCalls);
  histTimer.countSuccess();
  if (postAttrP != nullptr)
    err = getVattr(kopP, vfsP, nodeP, postAttrP, 0, vinfoP->viIsNFS);
  return PelixToVorixErrno(err);
}
