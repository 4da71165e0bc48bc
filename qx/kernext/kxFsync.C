// The flush entries of a file: fsync (slot 7), fsync of a byte range
// (slot 21) and the NFS server's commit (slot 8).  The daemon writes the file's dirty data of the range and its
// inode; the module only asks.
#include "qx/kernext/brix.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxWrite.h"
#include "qx/stripe/StripeGroup.h"

Errno fsyncRangeOf(int64_t offset, int64_t length, MBByteRange *rP)
{
  if (offset < 0 || length < 0)
    return E_INVAL;
  rP->start = offset;
  // 64-bit arithmetic: a range that would pass the largest offset runs to
  // the end as a length of 0 does.
  if (length == 0 || offset > INT64_MAX - length + 1)
    rP->end = kRangeToEnd;
  else
    rP->end = offset + length - 1;
  return E_OK;
}

namespace {

int fsyncNode(kovaVfsData_t *vfsP, kovaNode_t *nodeP, const MBByteRange &r, const ext_cred_t *credP,
              uint32_t oiK)
{
  __atomic_add_fetch(&kWriteStats.fsyncCalls, 1u, __ATOMIC_RELAXED);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclMount, 1);
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  if (err == E_OK)
    err = kPVXFsync(&kop, static_cast<int32_t>(nodeP->fileId.inodeNum), 0, r, credP, oiK);
  return PelixToVorixErrno(err);
}

}  // namespace

int kovaFsync(kovaVfsData_t *vfsP, BRIXVInfo *vinfoP, kovaNode_t *nodeP, int, const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  return fsyncNode(vfsP, nodeP, MBByteRange{0, kRangeToEnd}, credP, fsyncInstanceOf(vinfoP));
}

int kovaFsyncRange(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int, int64_t offset, int64_t length,
                   const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  MBByteRange r;
  Errno err = fsyncRangeOf(offset, length, &r);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  return fsyncNode(vfsP, nodeP, r, credP, 0);
}

int kovaSyncNFS(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int, const ext_cred_t *credP)
{
  if (vfsP == nullptr || nodeP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE | KOP_CHECK_WRITE, PudDeclMount, 1);
  ext_cred_t mapped;
  if (err == E_OK)
    err = kCheckCredRemap(&kop, credP, &mapped, &credP);
  // Only a file system mounted to sync for NFS (nfssync) flushes at the
  // commit, through the daemon's fsync with its NFS flag (0x8000).
  if (err == E_OK && kop.getSGP() != nullptr && kop.getSGP()->nfsSync != 0)
    err = kPVXFsync(&kop, static_cast<int32_t>(nodeP->fileId.inodeNum), 0x8000, MBByteRange{0, 0}, credP);
  return PelixToVorixErrno(err);
}
