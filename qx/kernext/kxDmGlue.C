// The DMAPI calls' road to a file named by a handle (kxDmGlue.h).
#include "qx/kernext/kxDmGlue.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxCallerCred.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxReaddir.h"
#include "qx/kernext/kxWrite.h"
#include "qx/kernext/nfs.h"
#include "qx/stripe/StripeGroup.h"

Errno VgetInternal(KernelOperation *opP, kovaVfsData_t *vfsP, void **osNodePP, const dmFileId &fid,
                   kovaNode_t **nodePP)
{
  if (vfsP == nullptr)
    return E_NOENT;
  *osNodePP = nullptr;
  *nodePP = nullptr;
  if (fid.len < kDmFileIdMinLen)
    return E_INVAL;
  Errno err = opP->holdDaemonSeg(vfsP, 1);
  if (err != E_OK)
    return err;
  FileUID id;
  id.inodeNum = static_cast<int32_t>(fid.inode);
  id.gen = dmFileIdGen(fid).gen;
  id.snapId = 0;
  id.filesetId = -1;
  err = findOrCreateDmapi(opP, vfsP, id, osNodePP, nodePP);
  if (err != E_OK)
  {
    *osNodePP = nullptr;
    *nodePP = nullptr;
    return err;
  }
  if (*osNodePP == nullptr)
    kAssertFailed("qx/kernext/kxDmGlue", __LINE__, "*vPP != NULL");
  if (*nodePP == nullptr)
    kAssertFailed("qx/kernext/kxDmGlue", __LINE__, "*mPP != NULL");
  return E_OK;
}

Errno findOrCreateDmapi(KernelOperation *opP, kovaVfsData_t *vfsP, const FileUID &fileId, void **osNodePP,
                        kovaNode_t **nodePP)
{
  return kovaNode_t::findOrCreateWithAttrs(opP, vfsP, fileId, osNodePP, nodePP, nullptr);
}

Errno dmFileUidOfHandle(StripeGroup *sgP, const dmHandleRec &h, bool withQuota, FileUID *idP)
{
  const uint64_t ino = h.inode.get();
  if (sgP == nullptr || ino == 0 || ino > 0x7FFFFFFFull || h.generation == AnyGeneration ||
      static_cast<int64_t>(ino) >= sgP->sgDesc.maxInodes)
    return E_BADF;
  const bool quota = sgP->isActiveQuotaFile(static_cast<int32_t>(ino));
  if ((quota && !withQuota) || (!quota && sgP->isMetadataFileNumber(static_cast<uint32_t>(ino), 0)))
    return E_BADF;
  *idP = FileUID::anyGeneration(static_cast<int32_t>(ino), 0);
  // The handle carries the generation as the inode stores it.
  GenNum gen;
  gen.set(HostToBe32(h.generation));
  idP->gen = gen.gen;
  return E_OK;
}

Errno dmVgetByHandle(KernelOperation *opP, kovaVfsData_t *vfsP, const dmHandleRec &h, void **osNodePP,
                     kovaNode_t **nodePP)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  FileUID id;
  Errno err = vfsP != nullptr ? dmFileUidOfHandle(opP->getSGP(), h, false, &id) : E_BADF;
  if (err != E_OK)
    return err;
  dmFileId fid;
  (void)fidDmapi(static_cast<uint32_t>(id.inodeNum), GenNum(id.gen.get()), &fid);
  return VgetInternal(opP, vfsP, osNodePP, fid, nodePP);
}

void VreleInternal(KernelOperation *opP, kovaVfsData_t *vfsP, void *osNodeP)
{
  if (opP != nullptr && opP->getNPages() > 0)
    (void)opP->resetPageUsage();
  if (osNodeP != nullptr)
    (void)kovaNode_t::rele(nullptr, vfsP, osNodeP, 1);
}

DmCallOpen::~DmCallOpen()
{
  if (ownP != nullptr)
    (void)closeForCall(&op, vfsP, static_cast<kovaNode_t *>(osNodeP), ownP);
  if (borrowed)
    (void)ReleaseNFS(osNodeP);
}

Errno DmCallOpen::get(int32_t mode, int flags, const ext_cred_t *credP)
{
  int32_t modeFlags = mode;
  BRIXVInfo *p = nullptr;
  Errno err = GetNFS(osNodeP, &p, &modeFlags);
  if (err != E_OK)
    return err;
  borrowed = true;
  const auto *entryP = static_cast<const NFSData *>(cxiGetNfsP(osNodeP));
  const bool stale = p->oiP != 0 && (isStaleMountVersion(vfsP, p) || entryP == nullptr ||
                                     (entryP->openMountId != 0 && entryP->openMountId != vfsP->mountId));
  if (!stale)
  {
    vinfoP = p;
    return E_OK;
  }
  err = openForCall(&op, vfsP, static_cast<kovaNode_t *>(osNodeP), flags, credP, &ownP);
  vinfoP = ownP;
  return err;
}

Errno KovaRdwr(kovaVfsData_t *vfsP, kovaNode_t *nodeP, void *osNodeP, cxiRdWr_t rw, int oflags, cxiUio_t *uioP,
               KernelOperation *opP)
{
  const bool write = rw == CXI_WRITE;
  const bool sync = write && (oflags & KOVA_FSYNC) != 0;
  // The sync is this routine's, over the bytes moved: the cached open is
  // one the write path does not sync for.
  const int flags = (oflags & ~KOVA_FSYNC) | (write ? KOPEN_WRITE : KOPEN_READ);
  DmCallOpen open(*opP, vfsP, osNodeP);
  CallerCred cred;
  Errno err = cred.capture();
  if (err == E_OK)
    err = open.get(write ? 3 : 1, flags, cred.get());
  if (err != E_OK)
    return err;
  const int32_t asked = uioP->uio_resid;
  const int64_t start = uioP->uio_offset;
  const int rc = write ? kovaWrite(vfsP, opP, nodeP, flags, uioP, open.vinfoP, nullptr, nullptr, cred.get(), 1, 0)
                       : kovaRead(vfsP, opP, nodeP, flags, uioP, open.vinfoP, nullptr, nullptr, cred.get(), 1, 0);
  const int64_t moved = asked - uioP->uio_resid;
  err = rc == 0 ? E_OK : KovaErrno(rc);
  if (err == E_FAULT && moved > 0)
    err = E_OK;
  if (err == E_OK && sync && moved > 0)
    err = kPVXFsync(opP, static_cast<int32_t>(nodeP->fileId.inodeNum), 0, MBByteRange{start, start + moved - 1},
                    cred.get(), fsyncInstanceOf(open.vinfoP));
  return err;
}

Errno DmapiReaddir(KernelOperation *opP, kovaVfsData_t *vfsP, kovaNode_t *dirP, void *, void *fillCtxP,
                   cxiFillDir_t fillP, int64_t *offsetP)
{
  return kReaddirInOp(opP, vfsP, dirP, fillCtxP, fillP, offsetP, opP->getOpContext());
}

void GetMountedOverOSNode(kovaVfsData_t *, FileUID *, kovaVfsData_t **coveredVfsPP, kovaNode_t **nodePP)
{
  if (coveredVfsPP != nullptr)
    *coveredVfsPP = nullptr;
  if (nodePP != nullptr)
    *nodePP = nullptr;
}

dmHandleRec dmCoveredDirHandle(kovaVfsData_t *vfsP)
{
  FileUID coveredId;
  kovaVfsData_t *coveredVfsP = nullptr;
  kovaNode_t *coveredP = nullptr;
  GetMountedOverOSNode(vfsP, &coveredId, &coveredVfsP, &coveredP);
  if (coveredP == nullptr || coveredVfsP == nullptr)
    return dmAbsentHandle();
  dmHandleRec h = {};
  memcpy(&h.fsId, &coveredVfsP->sgUid, sizeof(h.fsId));
  h.inode.set(static_cast<uint64_t>(coveredId.inodeNum));
  h.generation = HostToBe32(coveredId.gen.get());  // as stored
  return h;
}

void GetRootFileId(kovaVfsData_t *vfsP, FileUID *fileIdP, kovaNode_t **nodePP)
{
  kovaNode_t *rootP = vfsP != nullptr ? vfsP->gnRootP : nullptr;
  if (rootP != nullptr && fileIdP != nullptr)
    *fileIdP = rootP->fileId;
  if (nodePP != nullptr)
    *nodePP = rootP;
}
