// The module's directory listing and symbolic link reading (see
// kxReaddir.h).
#include "qx/kernext/kxReaddir.h"

#include <errno.h>
#include <sys/stat.h>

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
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Node types of the layer's nodes.
const uint32_t kNodeTypeDir = 2;
const uint32_t kNodeTypeLink = 5;

// Hands the listing's entries to the layer's fill function; the image of
// merged blocks lives in pinned memory for the call.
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

  int fill(const char *nameP, int nameLen, uint64_t offset, uint32_t inodeNum, uint32_t, uint32_t) override
  {
    int rc = fillP(ctxP, nameP, nameLen, static_cast<int64_t>(offset), makeExternalInodeNum(inodeNum, snapId));
    if (rc >= 0)
      taken++;
    return rc;
  }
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

// A listing or a link read is an access: its file's access time becomes
// now and the node's attributes follow, unless the file system keeps no
// access times, the mount is read-only, the file is a snapshot's or the
// caller is an NFS service (context above 3).
void noteAccess(KernelOperation *kopP, const kovaVfsData_t *vfsP, OpenFile *ofP, kovaNode_t *nodeP, int context)
{
  const StripeGroup *sgP = kopP->getSGP();
  if (sgP == nullptr || sgP->noAtime != 0 || context > 3 || (vfsP->flags & VFS_READONLY) != 0 ||
      ofP->getSnapId() != 0 || ofP->inodeLk.get_obj_status() != LkObj::valid)
    return;
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  ofP->metadata.setAtime(HiResTime(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)));
  (void)statUpdateOSNode(ofP, nodeP, kUpdAtimeOnly);
}

// The listing under the directory's inode lock in rf, which no search of
// the directory asks to raise; a listing that needs more ends the call
// once entries went to the layer (the next call goes on from them).
Errno listDir(KernelOperation *kopP, const kovaVfsData_t *vfsP, kovaNode_t *dirP, LayerFiller *fillP,
              uint64_t *offP, int context)
{
  WhatLocked wl = {};
  OpenFile *ofP = nullptr;
  Errno err = lockFile(kopP, opLockRead, dirP->fileId, lm_rf, &ofP, &wl, LF_READDIR);
  if (err != E_OK)
    return err;
  const CachedInodeHeader &ino = ofP->metadata.inode;
  if (!S_ISDIR(ino.mode))
    err = 20;
  // A removed directory lists nothing and keeps the offset.
  else if (ino.nlink != 0 && ino.getStatus() != INODE_DELETED)
  {
    int needed = 0;
    err = kDirList(kopP, ofP, kopP->getSGP(), wl.inodeLockMode, fillP, offP, &needed);
    if (err == E_WOULDBLOCK && fillP->taken > 0)
      err = E_OK;
  }
  if (err == E_OK)
    noteAccess(kopP, vfsP, ofP, dirP, context);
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

int kovaReaddir(void *vfsV, void *nodeV, void *fillCtxP, cxiFillDir_t fillP, int64_t *offsetP, int context)
{
  // The listing into the module's own buffer (the read-directory-by-inode
  // command) is not built: a fill function is required.
  if (vfsV == nullptr || nodeV == nullptr || fillP == nullptr || offsetP == nullptr)
    return EINVAL;
  auto *vfsP = static_cast<kovaVfsData_t *>(vfsV);
  auto *dirP = static_cast<kovaNode_t *>(nodeV);
  if (dirP->nType != 0 && dirP->nType != kNodeTypeDir)
    return ENOTDIR;
  if (*offsetP < 0)
    return EINVAL;
  // The snapshot link directory has no entries of its own yet.
  if (dirP->fileId.snapId == SNAPID_SNAPLINK)
    return EOPNOTSUPP;
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, context);
  uint64_t off = static_cast<uint64_t>(*offsetP);
  if (err == E_OK)
  {
    LayerFiller filler(fillP, fillCtxP, dirP->fileId.snapId);
    err = listDir(&kop, vfsP, dirP, &filler, &off, context);
  }
  if (err != E_OK)
    return hostErrno(err);
  *offsetP = static_cast<int64_t>(off);
  return 0;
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
    noteAccess(&kop, vfsP, ofP, nodeP, 1);
  unlockFile(ofP, wl);
  return err == E_OK ? 0 : hostErrno(err);
}
