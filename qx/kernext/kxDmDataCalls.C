// The module's DMAPI data calls: the invisible read and write, which move
// a file's bytes between the caller's buffer and the file without raising
// an event or touching the file's times, and the probe and punch of holes.
// All four run here on the caller's node through the ordinary read, write
// and clear paths; the daemon is asked only about the session, the token's
// right and, for a punch, to free the range.
#include <errno.h>
#include <string.h>

#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxCallerCred.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmFileCalls.h"
#include "qx/kernext/kxDmFileRequests.h"
#include "qx/kernext/kxDmGlue.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxMmapService.h"
#include "qx/kernext/kxTruncate.h"
#include "qx/kernext/kxWrite.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

constexpr dmPassList kRdWrPass = dmPass(EPERM, ESRCH, EINTR, EIO, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, EFBIG,
                                        ENOSPC, EROFS, ENOSYS, 46);
constexpr dmPassList kPunchPass =
    dmPass(EPERM, ESRCH, EIO, EBADF, EAGAIN, ENOMEM, EACCES, EFAULT, EBUSY, EINVAL, EROFS, ENOSYS, 46);
constexpr dmPassList kProbePass =
    dmPass(EPERM, ESRCH, EIO, E2BIG, EBADF, EAGAIN, ENOMEM, EACCES, EFAULT, EINVAL, EROFS, ENOSYS, 46);

// The largest length of one invisible transfer: the residual count of the
// request is 32 bits wide.
const uint64_t kMaxTransfer = 0x7FFFFFFF;
// Bit 0 of a write's flags: the bytes are on disk when the call returns.
const uint64_t kDmWriteSync = 0x1;

// The handle's file for one of these calls (what dm_init_file_structures
// does): the mount, the operation begun on it in the caller's context with
// events off, DMAPI on, the session and the token's right checked, and
// the file's node, which must be a regular file.  *osNodePP, once the
// lookup found it, is held also when a later check fails, for
// VreleInternal once the operation has ended.
Errno dmInitFileStructures(const dmCallRow &row, const dmFileCallArgs &fa, bool change, KernelOperation &op,
                           dmHandleRec *hP, kovaVfsData_t **vfsPP, void **osNodePP)
{
  Errno err = dmBeginOnFile(row, fa, change, op, hP, vfsPP);
  // Nothing done under the call raises an event, its own open included.
  op.setDmEvents(0);
  if (err == E_OK && !(fa.token == dmNoToken))
    err = kPVXdmCheckAccessRights(&op, fa.sid, fa.token, *hP, row.right);
  kovaNode_t *nodeP = nullptr;
  if (err == E_OK)
    err = dmVgetByHandle(&op, *vfsPP, *hP, osNodePP, &nodeP);
  if (err == E_OK && nodeP->nType != kNodeRegularType)
    err = E_INVAL;
  return err;
}

// `body` on the handle's file within the call's operation; the node is
// given back once the operation has ended.
template <class Body>
Errno onDataFile(const dmCallRow &row, const dmFileCallArgs &fa, bool change, Body body)
{
  kovaVfsData_t *vfsP = nullptr;
  void *osNodeP = nullptr;
  Errno err;
  {
    KernelOperation op;
    dmHandleRec h = {};
    err = dmInitFileStructures(row, fa, change, op, &h, &vfsP, &osNodeP);
    if (err == E_OK)
      err = body(op, vfsP, osNodeP);
  }
  VreleInternal(nullptr, vfsP, osNodeP);
  return err;
}

// The one-segment request over the caller's buffer (dm_init_uio_struct):
// the caller's context in bits 8 to 10 of the flag word marks it as an
// invisible transfer for the read and write paths, which take it out.
void dmInitUio(cxiUio_t *uioP, cxiIovec_t *iovP, int64_t off, uint64_t len, uint64_t bufAddr, cxiContext_t context)
{
  *iovP = cxiIovec_t{reinterpret_cast<void *>(bufAddr), static_cast<unsigned long>(len)};
  *uioP = cxiUio_t{};
  uioP->uio_iov = iovP;
  uioP->uio_iovcnt = 1;
  uioP->uio_resid = static_cast<int32_t>(len);
  uioP->uio_offset = off;
  uioP->uio_flags = static_cast<uint16_t>((static_cast<uint32_t>(context) & 0x7) << 8);
}

// The 64-bit offset and length at the caller's addresses, then the
// prefix record.
Errno dmCopyInRange(uint64_t prefixAddr, uint64_t offAddr, uint64_t lenAddr, int64_t *offP, uint64_t *lenP,
                    dmFileCallArgs *faP)
{
  Errno err = dmCopyIn(offAddr, offP, sizeof(*offP));
  if (err == E_OK)
    err = dmCopyIn(lenAddr, lenP, sizeof(*lenP));
  return err == E_OK ? dmCopyInPrefix(prefixAddr, faP) : err;
}

// (prefix record address, flags (write only), offset address, length
// address, buffer address, count address) through brix_dm_rdwr_invis.
int dmRdWrEntry(const dmCallRow &row, const uint64_t *a, bool write)
{
  // A write's flags stand before the fields the read has too.
  const uint64_t flags = write ? a[1] : 0;
  const uint64_t *f = write ? a + 2 : a + 1;
  const uint64_t bufAddr = f[2], countAddr = f[3];
  int64_t off = 0;
  uint64_t len = 0;
  dmFileCallArgs fa;
  Errno err = dmCopyInRange(a[0], f[0], f[1], &off, &len, &fa);
  if (err != E_OK)
    return -KovaToSystemErrno(err);

  err = dmFirstChecks(row);
  if (err == E_OK && (off < 0 || len > kMaxTransfer))
    err = E_INVAL;
  else if (err == E_OK && write && static_cast<uint64_t>(off) + len > static_cast<uint64_t>(cxiGetMaxFileSize()))
    err = E_FBIG;
  else if (err == E_OK && (flags & ~kDmWriteSync) != 0)
    err = E_INVAL;
  else if (err == E_OK && fa.token == dmInvalidToken)
    err = E_INVAL;
  int64_t moved = 0;
  if (err == E_OK)
    err = onDataFile(row, fa, write, [&](KernelOperation &op, kovaVfsData_t *vfsP, void *osNodeP) {
      cxiIovec_t iov;
      cxiUio_t uio;
      dmInitUio(&uio, &iov, off, len, bufAddr, dmCallerContext(row, fa.token));
      const int oflags = (flags & kDmWriteSync) != 0 ? KOVA_FSYNC : 0;
      Errno rc = KovaRdwr(vfsP, static_cast<kovaNode_t *>(osNodeP), osNodeP, write ? CXI_WRITE : CXI_READ, oflags,
                          &uio, &op);
      moved = static_cast<int64_t>(len) - uio.uio_resid;
      return rc;
    });
  if (err == E_OK)
    err = dmCopyOut(&moved, countAddr, sizeof(moved));
  return dmCallResult(err, kRdWrPass, true);
}

// The offset and length checks punch and probe share: a negative offset,
// or a length whose high word passes 0x7FFFFFFF, is EINVAL.
Errno dmHoleRangeCheck(int64_t off, uint64_t len)
{
  return off < 0 || len > static_cast<uint64_t>(INT64_MAX) ? E_INVAL : E_OK;
}

// Probe within the call's operation: the file locked in rf, an inode in
// use, the range within the file's size; then the range is given back as
// asked, since a punch frees exactly the range it is given.
Errno dmProbe(KernelOperation &op, void *osNodeP, int64_t off, uint64_t len, uint64_t roffAddr, uint64_t rlenAddr)
{
  auto *nodeP = static_cast<kovaNode_t *>(osNodeP);
  FileUID id = nodeP->fileId;
  id.snapId = 0;
  WhatLocked wl;
  wl.reset();
  OpenFile *ofP = nullptr;
  if (lockFile(&op, opLockRead, id, lm_rf, &ofP, &wl, 0) != E_OK)
    return E_BADF;
  Errno err = ofP->metadata.inode.getStatus() == INODE_USERFILE ? E_OK : E_BADF;
  const int64_t size = __atomic_load_n(&ofP->metadata.inode.fileSize, __ATOMIC_SEQ_CST);
  if (err == E_OK && (size < off || len > static_cast<uint64_t>(size - off)))
    err = E_2BIG;
  if (err == E_OK)
    err = dmCopyOut(&off, roffAddr, sizeof(off));
  if (err == E_OK)
    err = dmCopyOut(&len, rlenAddr, sizeof(len));
  unlockFile(ofP, wl);
  return err;
}

// Punch within the call's operation: refused while any node may have the
// file mapped, then the clear of the range through the node's cached open
// in the caller's context, which frees its blocks and leaves the size and
// the times alone.  What lies past the largest file size is a hole
// already: the range stops there.
Errno dmPunch(KernelOperation &op, kovaVfsData_t *vfsP, void *osNodeP, int64_t off, uint64_t len)
{
  auto *nodeP = static_cast<kovaNode_t *>(osNodeP);
  FileUID id = nodeP->fileId;
  id.snapId = 0;
  id.filesetId = -1;
  if (mmIsFileMapped(&op, id) != 0)
    return E_BUSY;
  const int64_t maxSize = cxiGetMaxFileSize();
  if (off >= maxSize)
    return E_OK;
  if (len > static_cast<uint64_t>(maxSize - off))
    len = static_cast<uint64_t>(maxSize - off);
  DmCallOpen open(op, vfsP, osNodeP);
  CallerCred cred;
  Errno err = cred.capture();
  if (err == E_OK)
    err = open.get(2, KOPEN_WRITE, cred.get());
  if (err == E_OK)
    err = fclearInternal(&op, vfsP, nodeP, KOPEN_WRITE, off, static_cast<int64_t>(len), open.vinfoP, cred.get());
  return err;
}

// What probe and punch share: their offset, length and prefix copied in,
// the first checks, the token and the range, then `body` on the file.
template <class Body>
int dmHoleEntry(const dmCallRow &row, const uint64_t *a, const dmPassList &pass, Body body)
{
  int64_t off = 0;
  uint64_t len = 0;
  dmFileCallArgs fa;
  Errno err = dmCopyInRange(a[0], a[1], a[2], &off, &len, &fa);
  if (err != E_OK)
    return -KovaToSystemErrno(err);
  err = dmFirstChecksAndToken(row, fa);
  if (err == E_OK)
    err = dmHoleRangeCheck(off, len);
  if (err == E_OK)
    err = onDataFile(row, fa, true, [&](KernelOperation &op, kovaVfsData_t *vfsP, void *osNodeP) {
      return body(op, vfsP, osNodeP, off, len);
    });
  return dmCallResult(err, pass, true);
}

}  // namespace

int brix_dm_read_invis(const dmCallRow &row, const uint64_t *a)
{
  return dmRdWrEntry(row, a, false);
}

int brix_dm_write_invis(const dmCallRow &row, const uint64_t *a)
{
  return dmRdWrEntry(row, a, true);
}

// (prefix record address, offset address, length address, result offset
// address, result length address)
int brix_dm_probe_hole(const dmCallRow &row, const uint64_t *a)
{
  return dmHoleEntry(row, a, kProbePass,
                     [&](KernelOperation &op, kovaVfsData_t *, void *osNodeP, int64_t off, uint64_t len) {
                       return dmProbe(op, osNodeP, off, len, a[3], a[4]);
                     });
}

// (prefix record address, offset address, length address)
int brix_dm_punch_hole(const dmCallRow &row, const uint64_t *a)
{
  return dmHoleEntry(row, a, kPunchPass, dmPunch);
}
