// An NFS file handle's file to an OS node (kova_ops slot 59).
#include "qx/kernext/nfs.h"

#include "qx/classes/basic/GenNum.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxLockGetattr.h"

int kovaNFSIget(kovaVfsData_t *vfsP, cxiIGetArg_t *argP, uint32_t gen, void **osNodePP)
{
  if (osNodePP == nullptr || argP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  *osNodePP = nullptr;
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  FileUID fileId;
  fileId.inodeNum = static_cast<int32_t>(argP->inodeNum);
  fileId.gen = Be32(gen);
  fileId.snapId = argP->snapId;
  fileId.filesetId = argP->filesetId;
  WhatLocked wl;
  OpenFile *ofP = nullptr;
  cxiVattr_t va = {};
  err = lockGetattr(&kop, vfsP, &fileId, 0, &kInitialLookupDetails, &wl, &ofP, &va);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  // A handle of a file removed (here or on another node) or of an earlier
  // file in the same inode names nothing: no node is made for it.
  if (va.va_nlink == 0 || !genMatches(gen, fileId.gen.get()))
  {
    unlockGetattr(ofP, wl);
    return PelixToVorixErrno(E_NOENT);
  }
  // The attributes are the caller's copy: they outlive this call.
  if (argP->attrP != nullptr)
  {
    *argP->attrP = va;
    argP->attrsValid = 1;
  }
  kovaNode_t *nodeP = nullptr;
  err = kovaNode_t::findOrCreateLinux(&kop, vfsP, fileId, ofP, &va, osNodePP, &nodeP);
  unlockGetattr(ofP, wl);
  return PelixToVorixErrno(err);
}
