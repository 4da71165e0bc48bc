// The module's directory listing and symbolic link reading (see
// kxReaddir.h).
#include "qx/fs/BxpmonCount.h"
#include "qx/kernext/kxReaddir.h"

#include <errno.h>
#include <sys/stat.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/DirRead.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxDirSearch.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxSnapLinkLookup.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Node types of the layer's nodes.
const uint32_t kNodeTypeDir = 2;
const uint32_t kNodeTypeLink = 5;

// Hands the listing's entries to the layer's fill function, or without
// one to myFillDir; the image of merged blocks lives in pinned memory for
// the call.
class LayerFiller : public DirFiller
{
 public:
  LayerFiller(cxiFillDir_t fn, void *ctx, int32_t snap) : fillP(fn), ctxP(ctx), snapId(snap) {}
  ~LayerFiller() override
  {
    if (imageP != nullptr)
      cxiFreePinned(imageP);
  }
  LayerFiller(const LayerFiller &) = delete;
  LayerFiller &operator=(const LayerFiller &) = delete;

  int taken = 0;
  uint64_t lastOffset = 0;  // the position after the last entry taken

  int fill(const char *nameP, int nameLen, uint64_t offset, uint32_t inodeNum, uint32_t mode, uint32_t gen) override
  {
    // The module's own listing names files by their inode numbers, which
    // its reader opens by inode with the snapshot it listed.
    int rc = fillP != nullptr
                 ? fillP(ctxP, nameP, nameLen, static_cast<int64_t>(offset), makeExternalInodeNum(inodeNum, snapId))
                 : myFillDir(ctxP, nameP, nameLen, static_cast<int64_t>(offset), inodeNum, mode, gen);
    if (rc >= 0)
    {
      taken++;
      lastOffset = offset;
    }
    return rc;
  }
  cxiFillDir_t layerFill() const { return fillP; }
  void *layerContext() const { return ctxP; }
  char *scratch(int bytes) override
  {
    if (imageP == nullptr || imageBytes < bytes)
    {
      if (imageP != nullptr)
        cxiFreePinned(imageP);
      imageP = static_cast<char *>(cxiMallocPinned(static_cast<unsigned long>(bytes)));
      imageBytes = imageP != nullptr ? bytes : 0;
    }
    return imageP;
  }

 private:
  cxiFillDir_t fillP;
  void *ctxP;
  int32_t snapId;
  char *imageP = nullptr;
  int imageBytes = 0;
};

HiResTime timeOfDay()
{
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  return HiResTime(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec));
}

// A listing or a link read is an access: its file's access time becomes
// now and the node's attributes follow, unless the file system keeps no
// access times, the mount is read-only, the file is a snapshot's or the
// caller is an NFS service (context above 3).  True with the time set.
bool noteAccess(KernelOperation *kopP, const kovaVfsData_t *vfsP, OpenFile *ofP, kovaNode_t *nodeP, int context,
                HiResTime *setP)
{
  const StripeGroup *sgP = kopP->getSGP();
  if (sgP == nullptr || sgP->noAtime != 0 || context > 3 || (vfsP->flags & VFS_READONLY) != 0 ||
      ofP->getSnapId() != 0 || ofP->inodeLk.get_obj_status() != LkObj::valid)
    return false;
  const HiResTime t = timeOfDay();
  ofP->metadata.setAtime(t);
  (void)statUpdateOSNode(ofP, nodeP, kUpdAtimeOnly);
  if (setP != nullptr)
    *setP = t;
  return true;
}

// The end of a listing call: the directory's access time and its last
// readdir time (the new access time, or now when none was set).
void noteListing(KernelOperation *kopP, const kovaVfsData_t *vfsP, OpenFile *ofP, kovaNode_t *dirP, int context)
{
  HiResTime t;
  if (!noteAccess(kopP, vfsP, ofP, dirP, context, &t))
    t = timeOfDay();
  ofP->metadata.ipsReaddirDone(t);
}

// The listing under the directory's inode lock in rf, which no search of
// the directory asks to raise; a listing that needs more ends the call
// once entries went to the layer (the next call goes on from them).
Errno listDir(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *dirP, LayerFiller *fillP,
              uint64_t *offP, int context)
{
  WhatLocked wl = {};
  OpenFile *ofP = nullptr;
  Errno err = lockFile(kopP, opLockRead, dirP->fileId, lm_rf, &ofP, &wl, LF_READDIR);
  if (err != E_OK)
    return err;
  __atomic_add_fetch(&kReaddirCalls, 1, __ATOMIC_RELAXED);
  bxpmonCount(kopP->getSGP(), &Bxpmon_FS_Statistics::readdirCalls);
  __atomic_add_fetch(&vfsP->readdirCalls, 1, __ATOMIC_RELAXED);
  const CachedInodeHeader &ino = ofP->metadata.inode;
  if (!S_ISDIR(ino.mode))
    err = 20;
  // A removed directory lists nothing and keeps the offset.
  else if (ino.nlink != 0 && ino.getStatus() != INODE_DELETED)
  {
    int needed = 0;
    const uint64_t start = *offP;
    err = kDirList(kopP, ofP, kopP->getSGP(), wl.inodeLockMode, fillP, offP, &needed);
    if (err == E_OK)
      err = listSnapLinkEntry(kopP, ofP, dirP, wl.inodeLockMode, fillP->layerFill(), fillP->layerContext(), start,
                              fillP->taken > 0 ? fillP->lastOffset : start, offP);
    if (err == E_WOULDBLOCK && fillP->taken > 0)
      err = E_OK;
  }
  if (err == E_OK)
    noteListing(kopP, vfsP, ofP, dirP, context);
  unlockFile(ofP, wl);
  return err;
}

int hostErrno(Errno err)
{
  // A directory or link that contradicts itself is an I/O error to the
  // caller (its error-log entry is written).
  return err == E_VALIDATE ? EIO : PelixToVorixErrno(err);
}

}  // namespace

uint64_t kReaddirCalls;

int myFillDir(void *ctxP, const char *nameP, int nameLen, int64_t, uint32_t inodeNum, uint32_t mode, uint32_t gen)
{
  auto *st = static_cast<MyFillDirState *>(ctxP);
  if (st == nullptr || nameP == nullptr || nameLen < 0)
    return -1;
  const int kMaxName = static_cast<int>(sizeof(kova_idirent::d_name)) - 1;
  if (nameLen > kMaxName)
    nameLen = kMaxName;
  const int len = idirentLength(nameLen);
  // Strictly below: a record that would end at the buffer's end is not
  // written (the bytes used never reach the length).
  if (st->used > st->bufLen || static_cast<uint64_t>(len) >= st->bufLen - st->used)
    return -1;
  kova_idirent rec;
  __builtin_memset(&rec, 0, static_cast<size_t>(len));
  rec.d_version = kIdirentVersion;
  rec.d_reclen = static_cast<uint16_t>(len);
  rec.d_file_type = static_cast<uint16_t>(mode >> 12);
  rec.d_ino = inodeNum;
  rec.d_gen = gen;
  __builtin_memcpy(rec.d_name, nameP, static_cast<size_t>(nameLen));
  const int rc = cxiCopyOut(&rec, static_cast<char *>(st->bufP) + st->used, static_cast<unsigned long>(len));
  if (rc != 0)
  {
    st->copyErr = KovaErrno(rc);
    return -1;
  }
  st->count++;
  st->used += static_cast<uint64_t>(len);
  return 0;
}

Errno kReaddirInOp(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *dirP, void *fillCtxP, cxiFillDir_t fillP,
                   int64_t *offsetP, int context)
{
  if (kopP == nullptr || vfsP == nullptr || dirP == nullptr || offsetP == nullptr ||
      (fillP == nullptr && fillCtxP == nullptr))
    return E_INVAL;
  if (dirP->nType != 0 && dirP->nType != kNodeTypeDir)
    return 20;
  if (*offsetP < 0)
    return E_INVAL;
  // The snapshot link directory lists the snapshots; the module's own
  // listing by inode has no use for it.
  if (dirP->fileId.snapId == SNAPID_SNAPLINK)
    return fillP != nullptr ? readSnapLinkDir(kopP, dirP, fillP, fillCtxP, offsetP) : KovaErrno(EOPNOTSUPP);
  uint64_t off = static_cast<uint64_t>(*offsetP);
  LayerFiller filler(fillP, fillCtxP, dirP->fileId.snapId);
  Errno err = listDir(kopP, vfsP, dirP, &filler, &off, context);
  if (err == E_OK)
    *offsetP = static_cast<int64_t>(off);
  return err;
}

int kovaReaddir(void *vfsV, void *nodeV, void *fillCtxP, cxiFillDir_t fillP, int64_t *offsetP, int context)
{
  if (vfsV == nullptr || nodeV == nullptr || offsetP == nullptr || (fillP == nullptr && fillCtxP == nullptr))
    return EINVAL;
  auto *vfsP = static_cast<kovaVfsData_t *>(vfsV);
  auto *dirP = static_cast<kovaNode_t *>(nodeV);
  if (dirP->nType != 0 && dirP->nType != kNodeTypeDir)
    return ENOTDIR;
  if (*offsetP < 0)
    return EINVAL;
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, context);
  if (err == E_OK)
    err = kReaddirInOp(&kop, vfsP, dirP, fillCtxP, fillP, offsetP, context);
  return err != E_OK ? hostErrno(err) : 0;
}

int kovaReadlink(void *vfsV, void *nodeV, cxiUio_t *uioP)
{
  if (vfsV == nullptr || nodeV == nullptr || uioP == nullptr || uioP->uio_iov == nullptr ||
      uioP->uio_iovcnt < 1 || uioP->uio_resid < 0)
    return EINVAL;
  auto *vfsP = static_cast<kovaVfsData_t *>(vfsV);
  auto *nodeP = static_cast<kovaNode_t *>(nodeV);
  if (nodeP->nType != 0 && nodeP->nType != kNodeTypeLink)
    return EINVAL;
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  if (err != E_OK)
    return hostErrno(err);
  WhatLocked wl = {};
  OpenFile *ofP = nullptr;
  err = lockFile(&kop, opLockRead, nodeP->fileId, lm_rf, &ofP, &wl, LF_READDIR);
  if (err != E_OK)
    return hostErrno(err);
  if (!S_ISLNK(ofP->metadata.inode.mode))
  {
    unlockFile(ofP, wl);
    return EINVAL;
  }
  const int64_t size = ofP->metadata.inode.fileSize;
  const int32_t blockBytes = ofP->metadata.dataBytesPerFileBlock;
  if (size > 0)
  {
    if (blockBytes <= 0 || size > blockBytes)
      err = E_VALIDATE;
    else
    {
      HeldFileBlock blk;
      err = kHoldFileBlock(&kop, ofP, kop.getSGP(), 0, brSymlinkBlockRead, &blk);
      if (err == E_OK && blk.dataLen < size)
        err = E_VALIDATE;
      if (err == E_OK)
      {
        cxiIovec_t &iov = uioP->uio_iov[0];
        uint64_t n = static_cast<uint64_t>(size);
        if (n > iov.iov_len)
          n = iov.iov_len;
        if (n > static_cast<uint64_t>(uioP->uio_resid))
          n = static_cast<uint64_t>(uioP->uio_resid);
        int rc = cxiCopyOut(blk.dataP, iov.iov_base, n);
        if (rc != 0)
          err = KovaErrno(rc);
        else
        {
          iov.iov_base = static_cast<char *>(iov.iov_base) + n;
          iov.iov_len -= n;
          uioP->uio_resid -= static_cast<int32_t>(n);
          uioP->uio_offset += static_cast<int64_t>(n);
        }
      }
      kReleaseFileBlock(&blk);
    }
  }
  if (err == E_OK && size > 0)
    (void)noteAccess(&kop, vfsP, ofP, nodeP, 1, nullptr);
  unlockFile(ofP, wl);
  return err == E_OK ? 0 : hostErrno(err);
}
