// The module's access entry on nodes.
#include <errno.h>

#include "qx/fs/OpenFile.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAccess.h"
#include "qx/kernext/kxAclRead.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxLockGetattr.h"
#include "qx/kernext/kxRemap.h"

namespace {

constexpr int kWantWrite = 0x2;

}  // namespace

int kovaAccess(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int amode, int who, const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr || credP == nullptr || who != 0)
    return PelixToVorixErrno(E_INVAL);
  if (amode < 0 || amode >= 64)
    return PelixToVorixErrno(E_INVAL);
  const bool write = (amode & kWantWrite) != 0;
  if (nodeP->fileId.snapId == SNAPID_SNAPLINK)
    return write ? EROFS : 0;
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE | (write ? KOP_CHECK_WRITE : 0), PudDeclNone, 1);
  // The caller as the cluster that owns the file system knows it, checked
  // against the owner and group as that cluster numbers them.
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  // The attributes under the file's inode lock in the read mode: the
  // check sees one state of mode, owner and group.
  WhatLocked wl;
  OpenFile *ofP = nullptr;
  FileUID fileId = nodeP->fileId;
  cxiVattr_t va = {};
  err = lockGetattr(&kop, vfsP, &fileId, LGA_COMPACT, nullptr, &wl, &ofP, &va);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  const CachedInodeHeader &in = ofP->metadata.inode;
  if (in.extendedAcl != 0)
    err = kIaccess(&kop, ofP, amode, credP, true);
  else
    err = IaccessNoAcl(&kop, va.va_mode, in.uid, in.gid, amode, credP);
  unlockGetattr(ofP, wl);
  return PelixToVorixErrno(err);
}
