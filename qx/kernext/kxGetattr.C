// The module's getattr (slot 30) and release of a node (slot 36), and the
// attribute load the read and write paths share.
#include "qx/fs/OpenFile.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxLockGetattr.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxSGHold.h"
#include "qx/kernext/kxSnapLinkLookup.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"

Errno kPVXGetattr(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int f1, int f2, cxiVattr_t *vaP)
{
  const int lockFlags = LGA_COMPACT | (f1 != 0 ? LGA_XW : 0) | (f2 != 0 ? LGA_NFS : 0);
  if (nodeP->fileId.snapId == SNAPID_SNAPLINK)
  {
    snapLinkVattr(kopP->getSGP(), vfsP, vaP);
    // FUSE: the layer takes the attributes from the reply, nothing is
    // pushed into an OS inode.
    return E_OK;
  }
  WhatLocked wl;
  OpenFile *ofP = nullptr;
  FileUID fileId = nodeP->fileId;
  Errno err = lockGetattr(kopP, vfsP, &fileId, lockFlags, nullptr, &wl, &ofP, vaP);
  vaP->va_word88 = 0;
  if (err == E_OK)
  {
    markKernelUse(ofP);
    unlockGetattr(ofP, wl);
  }
  return err;
}

void markKernelUse(OpenFile *ofP)
{
  // Seconds, never 0 once used.
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  ofP->vfsAccess = now.tv_sec != 0 ? now.tv_sec : 1;
}

Errno getVattr(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, cxiVattr_t *vaP, int f1, int f2)
{
  if (kopP->getNPages() > 0)
    (void)kopP->resetPageUsage();
  return kPVXGetattr(kopP, vfsP, nodeP, f1, f2, vaP);
}

int kovaGetattr(kovaVfsData_t *vfsP, kovaNode_t *nodeP, cxiVattr_t *vaP, int flags)
{
  if (vfsP == nullptr || nodeP == nullptr || vaP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  if (err == E_OK)
    err = getVattr(&kop, vfsP, nodeP, vaP, flags, 0);
  return PelixToVorixErrno(err);
}

int kovaRele(kovaVfsData_t *vfsP, kovaNode_t *nodeP, void *osNodeP, void *contextP)
{
  KernelOperation kop;
  kop.setOpContext(static_cast<cxiContext_t>(reinterpret_cast<uintptr_t>(contextP)));
  // Under FUSE the OS node is the node; the layer may name only the node.
  return kovaNode_t::rele(&kop, vfsP, osNodeP != nullptr ? osNodeP : nodeP, 1);
}

static_assert(kUpdOfNamedFile == CXI_UPDATE_OF_REQUEST, "the layer's bit of a named file's change");

int statUpdateOSNode(const OpenFile *ofP, kovaNode_t *nodeP, unsigned long mask)
{
  if (ofP == nullptr || nodeP == nullptr)
    return E_INVAL;
  StripeGroup *sgP = stripeGroupFromDaemon(ofP->sgP.stored());
  if (sgP == nullptr)
    return E_INVAL;
  const FileMetadata &md = ofP->metadata;
  StatGeometry g{md.subblocksPerFileBlock, md.dataBytesPerFileBlock, sgP->sgDesc.subblockSize, false,
                 kIsUidRemapNeeded(sgP)};
  cxiVattr_t va = {};
  bool deleted = false;
  Errno err = statFillForUpdate(&va, md.inode, g, static_cast<uint32_t>(mask), &deleted);
  if (err != E_OK)
    return err;
  // Flag 2: the file is deleted, its node goes at its last release.
  if (deleted)
    __atomic_or_fetch(&nodeP->flags, 2u, __ATOMIC_SEQ_CST);
  return cxiUpdateInode(nodeP->osNodeP, &va, static_cast<uint32_t>(mask));
}
