// dm_get_mountinfo: how a file system is mounted, as the mount event
// describes it.  A file system mounted and usable here is described from
// this node's mount; any other is described by the daemon, which asks the
// file system's manager.  The record is staged in the segment and copied
// to the caller only when it fits the caller's buffer.
#include <errno.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"

#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmGlue.h"
#include "qx/kernext/kxDmMountRecord.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/kxFattr.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/stripe/StripeGroup.h"

namespace {

constexpr dmPassList kMountinfoPass = dmPass(EPERM, EIO, E2BIG, EBADF, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);

// The most the call takes from the segment for the record.  Any record
// is far smaller (three handles, a mount point path and a device name),
// so a larger caller's buffer is staged at this size, not refused.
const uint32_t kMaxMountinfoBytes = 64u << 10;

// The most of a file system's device name the record carries.
const int kDevNameBytes = 256;

// The root directory's inode when the mount has no root node yet.
const int32_t kDefaultRootInode = 3;

// The handle of the mount's root directory.
dmHandleRec rootHandleOf(kovaVfsData_t *vfsP, const dmHandleRec &fsH)
{
  FileUID rootId;
  rootId.inodeNum = kDefaultRootInode;
  rootId.gen.set(0);
  GetRootFileId(vfsP, &rootId, nullptr);
  dmHandleRec rootH = fsH;
  rootH.reserved = 0;
  rootH.inode.set(static_cast<uint64_t>(rootId.inodeNum));
  rootH.generation = HostToBe32(rootId.gen.get());  // as stored
  return rootH;
}

// The record of a file system mounted here into `bufP` when it fits
// `bufLen`; its length in every case.
Errno buildLocalRecord(KernelOperation &op, kovaVfsData_t *vfsP, const dmHandleRec &fsH, uint8_t *bufP, uint32_t bufLen,
                       uint32_t *lenP)
{
  uint32_t lenIgnored = 0, nnodes = 0;
  Errno err = kPVXdmGetMountinfo(&op, fsH, 0, 0, &lenIgnored, &nnodes);
  if (err != E_OK)
    return err;
  uint8_t fsBytes[16], coveredBytes[16], rootBytes[16];
  dmMountPieces pc = {fsBytes, 0, coveredBytes, 0, "", "", rootBytes, 0};
  err = dmExportHandleBytes(fsH, fsBytes, &pc.fsHandleLen);
  if (err == E_OK)
    err = dmExportHandleBytes(dmCoveredDirHandle(vfsP), coveredBytes, &pc.coveredHandleLen);
  if (err == E_OK)
    err = dmExportHandleBytes(rootHandleOf(vfsP, fsH), rootBytes, &pc.rootHandleLen);
  if (err != E_OK)
    return err;
  if (vfsP->mountPointP != nullptr)
    pc.mountPoint = vfsP->mountPointP;
  // The local device name when the file system has one, else its name,
  // read through the segment's checks.
  char devName[kDevNameBytes];
  const StripeGroup *sgP = op.getSGP();
  if (copySegmentName(sgP->localDevNameP.get(), devName, kDevNameBytes) < 0 &&
      copySegmentName(sgP->nameP.get(), devName, kDevNameBytes) < 0)
    return E_IO;
  pc.devName = devName;
  *lenP = dmPackMountRecord(pc, dmMountMode(nnodes, (vfsP->flags & VFS_READONLY) != 0), bufP, bufLen);
  return E_OK;
}

// The mount of the handle's file system when it can describe itself:
// found, active, not going away, with its stripe group.
bool usableHere(const kovaVfsData_t *vfsP)
{
  return vfsP != nullptr && (vfsP->flags & VFS_ACTIVE) != 0 && (vfsP->flags & VFS_UNMOUNTING) == 0 &&
         vfsP->sgP != nullptr;
}

// The steps after the caller's checks, with the handle imported and the
// buffer staged: the record's length in *lenP.
Errno describeMount(const dmCallRow &row, const dmToken &token, uint64_t sid, const dmHandleRec &h, uint8_t *bufP,
                    uint32_t bufLen, uint32_t *lenP)
{
  uint64_t sgUid;
  memcpy(&sgUid, &h.fsId, sizeof(sgUid));
  kovaVfsData_t *vfsP = nullptr;
  if (getVfsBySgUid(sgUid, &vfsP, nullptr) != E_OK)
    vfsP = nullptr;
  // A mount the operation cannot begin on (a stale one) is described by
  // the daemon like one that is not here.
  KernelOperation onMount, bare;
  KernelOperation *opP = &onMount;
  if (vfsP == nullptr || onMount.kBegin(vfsP, 0, PudDeclNone, dmCallerContext(row, token)) != E_OK)
  {
    vfsP = nullptr;
    opP = &bare;
    if (bare.kBegin(nullptr, 0, PudDeclNone, dmCallerContext(row, token)) != E_OK)
      return E_NOTREADY;
  }
  bool known = false;
  Errno err = dmCheckSession(opP, sid, false, &known);
  if (err != E_OK)
    return err;
  if (!usableHere(vfsP) || opP->getSGP() == nullptr)
  {
    uint32_t nnodes = 0;
    return kPVXdmGetMountinfo(opP, h, bufP != nullptr ? kAddr(bufP) : 0, bufP != nullptr ? bufLen : 0, lenP, &nnodes);
  }
  if (opP->getSGP()->sgDesc.EnableDmapi == 0)
    return 1;  // EPERM: DMAPI off for this file system
  return buildLocalRecord(*opP, vfsP, h, bufP, bufLen, lenP);
}

}  // namespace

// (session id address, handle address, handle length, token address,
// buffer length, buffer address, result-length address)
int brix_dm_get_mountinfo(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  dmToken token = {};
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  if (int rc = dmCopyInToken(a[3], &token))
    return -rc;
  Errno err = !row.supported ? E_DM_NOSYS : CheckPermission();
  if (err == E_OK)
    err = CheckEnabledNotMapped();
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmImportUserHandle(a[1], a[2], &h);
  if (err == E_OK && (!(token == dmNoToken) || !dmIsFsHandle(h)))
    err = E_INVAL;
  const int64_t bufLen = static_cast<int64_t>(a[4]);
  if (err == E_OK && bufLen < 0)
    err = E_INVAL;
  const uint32_t staged = bufLen > kMaxMountinfoBytes ? kMaxMountinfoBytes : static_cast<uint32_t>(bufLen);
  MemoryPool *poolP = kEphemeralPool();
  uint8_t *bufP = nullptr;
  if (err == E_OK && staged > 0)
  {
    bufP = poolP != nullptr
               ? static_cast<uint8_t *>(poolP->shAlloc(staged, mdTemp, muGeneral, &err, "dm_get_mountinfo record"))
               : nullptr;
    if (bufP == nullptr)
      err = E_NOMEM;
  }
  uint32_t len = 0;
  if (err == E_OK)
    err = describeMount(row, token, sid, h, bufP, staged, &len);
  if (err == E_OK)
  {
    err = dmCopyOut(&len, a[6], sizeof(len));
    if (err == E_OK && len > staged)
      err = E_2BIG;
    if (err == E_OK && len > 0)
      err = dmCopyOut(bufP, a[5], len);
  }
  if (bufP != nullptr)
    poolP->shFree(bufP, muGeneral);
  return dmCallResult(err, kMountinfoPass);
}
