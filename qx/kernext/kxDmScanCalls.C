// The DMAPI calls of the module that walk many objects or many extents
// with a cookie the caller keeps: dm_init_attrloc, dm_get_allocinfo,
// dm_get_bulkattr, dm_get_bulkall and dm_get_dirattrs.  The module checks
// the call and the cookie, stages the buffers in the segment and copies
// the results out; the daemon builds the records from the inodes on disk
// (for a directory scan from the entries the module read) and walks the
// block map.  No state stays between calls: the cookie is all of it.
#include <errno.h>
#include <string.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmFileCalls.h"
#include "qx/kernext/kxDmFileRequests.h"
#include "qx/kernext/kxDmGlue.h"
#include "qx/kernext/kxDmScanRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"

namespace {

constexpr dmPassList kAttrlocPass = dmPass(EPERM, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kDirPass = dmPass(EPERM, ESRCH, EIO, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kBulkPass = dmPass(EPERM, EIO, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kAllocPass = dmPass(EPERM, ESRCH, EIO, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46, 124);

// The mask bits a scan may ask for.
const uint32_t kScanMask = 0x165A;
const uint32_t kRightShared = 1;
const uint32_t kNodeTypeDir = 2;
const uint64_t kRootDirInode = 3;

// The most of a caller's buffer staged for one call.  A scan or a walk
// gives what fits and the cookie to go on from, so a larger buffer only
// takes more calls.
const uint32_t kMaxScanBytes = 1u << 20;
const uint32_t kMaxExtents = kMaxScanBytes / sizeof(dmExtent);
// A directory is read in chunks of at least this much.
const uint32_t kMinEntriesBytes = 16384;

uint32_t stagedBytes(uint64_t buflen)
{
  return buflen < kMaxScanBytes ? static_cast<uint32_t>(buflen) : kMaxScanBytes;
}

kovaVfsData_t *vfsOfHandle(const dmHandleRec &h)
{
  uint64_t sgUid;
  memcpy(&sgUid, &h.fsId, sizeof(sgUid));
  kovaVfsData_t *vfsP = nullptr;
  return getVfsBySgUid(sgUid, &vfsP, nullptr) == E_OK ? vfsP : nullptr;
}

// The records, their length and the cookie copied out in that order.
Errno copyScanOut(const uint8_t *bufP, uint32_t len, uint64_t bufp, uint64_t rlenp, int64_t cookie, uint64_t locp)
{
  Errno err = len > 0 ? dmCopyOut(bufP, bufp, len) : E_OK;
  if (err == E_OK)
    err = dmCopyOut(&len, rlenp, sizeof(len));
  if (err == E_OK)
    err = dmCopyOut(&cookie, locp, sizeof(cookie));
  return err;
}

// ---- Allocation information ---------------------------------------------

struct AllocArgs
{
  uint64_t offp;
  uint64_t nelem;
  uint64_t extentp;
  uint64_t nelemp;
};

// The walk asked of the daemon for a regular file; *moreP whether the
// file has more extents after those copied out.
Errno allocinfoOnFile(const dmCallRow &row, const dmFileCallArgs &fa, const AllocArgs &aa, bool *moreP)
{
  kovaVfsData_t *vfsP = nullptr;
  void *osNodeP = nullptr;
  Errno err;
  {
    KernelOperation op;
    dmHandleRec h = {};
    err = dmBeginOnFile(row, fa, false, op, &h);
    if (err == E_OK && (vfsP = vfsOfHandle(h)) == nullptr)
      err = E_BADF;
    int64_t offset = 0;
    if (err == E_OK)
      err = dmCopyIn(aa.offp, &offset, sizeof(offset));
    if (err == E_OK && (aa.nelem < 1 || aa.nelem > 0x7FFFFFFFull / sizeof(dmExtent) || offset < 0))
      err = E_INVAL;
    const uint32_t nelem = aa.nelem < kMaxExtents ? static_cast<uint32_t>(aa.nelem) : kMaxExtents;
    uint8_t *bufP = err == E_OK ? dmStageBuffer(nelem * sizeof(dmExtent), "dm_get_allocinfo extents", &err) : nullptr;
    kovaNode_t *nodeP = nullptr;
    if (err == E_OK)
      err = dmVgetByHandle(&op, vfsP, h, &osNodeP, &nodeP);
    if (err == E_OK && nodeP->nType != kNodeRegularType)
      err = E_INVAL;
    uint32_t count = 0;
    if (err == E_OK)
      err = kPVXdmGetAllocinfo(&op, fa.sid, h, fa.token, &offset, kAddr(bufP), nelem, &count);
    if (err == E_OK && count > nelem)
      err = E_IO;
    if (err == E_OK)
      err = dmCopyOut(&count, aa.nelemp, sizeof(count));
    if (err == E_OK && count > 0)
      err = dmCopyOut(bufP, aa.extentp, count * static_cast<uint32_t>(sizeof(dmExtent)));
    if (err == E_OK)
      err = dmCopyOut(&offset, aa.offp, sizeof(offset));
    *moreP = offset != 0;
    dmUnstageBuffer(bufP);
  }
  VreleInternal(nullptr, vfsP, osNodeP);
  return err;
}

// ---- Bulk scans ------------------------------------------------------------

struct BulkArgs
{
  uint64_t mask;
  uint64_t attrnamep;  // bulk all only; 0 the all-zero name
  uint64_t locp;
  uint64_t buflen;
  uint64_t bufp;
  uint64_t rlenp;
};

Errno bulkScan(const dmCallRow &row, const dmFileCallArgs &fa, const BulkArgs &ba, bool all, bool *moreP)
{
  *moreP = false;
  if (!(fa.token == dmNoToken) || ba.mask == 0 || (ba.mask & ~static_cast<uint64_t>(kScanMask)) != 0)
    return E_INVAL;
  dmHandleRec h = {};
  Errno err = dmImportUserHandle(fa.hanp, fa.hlen, &h);
  if (err == E_OK && !dmIsFsHandle(h))
    err = E_INVAL;
  int64_t cookie = 0;
  if (err == E_OK)
    err = dmCopyIn(ba.locp, &cookie, sizeof(cookie));
  dmAttrName name = {};
  if (err == E_OK && all && ba.attrnamep != 0)
    err = dmCopyIn(ba.attrnamep, &name, sizeof(name));
  kovaVfsData_t *vfsP = err == E_OK ? vfsOfHandle(h) : nullptr;
  if (err == E_OK && vfsP == nullptr)
    err = E_BADF;
  if (err != E_OK)
    return err;
  KernelOperation op;
  if (op.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, dmCallerContext(row, fa.token)) != E_OK)
    return E_BADF;
  if (op.getSGP() == nullptr || op.getSGP()->sgDesc.EnableDmapi == 0)
    return 1;  // EPERM: DMAPI off for this file system
  if (static_cast<int64_t>(ba.buflen) < 0)
    return E_INVAL;
  if (cookie == 0)
    return copyScanOut(nullptr, 0, ba.bufp, ba.rlenp, 0, ba.locp);
  // -1 starts the scan; any other cookie is the inode to go on from.
  if (static_cast<uint64_t>(cookie) + 1 > 0x7FFFFFFFull)
    return E_INVAL;
  const uint32_t room = stagedBytes(ba.buflen);
  uint8_t *bufP = dmStageBuffer(room > 0 ? room : 8, all ? "dm_get_bulkall records" : "dm_get_bulkattr records", &err);
  bool known = false;
  if (err == E_OK)
    err = dmCheckSession(&op, fa.sid, false, &known);
  uint32_t len = 0;
  if (err == E_OK)
    err = kPVXdmGetBulk(&op, h, static_cast<uint32_t>(ba.mask), all ? &name : nullptr, &cookie, kAddr(bufP), room,
                        &len);
  if (err == E_OK && len > room)
    err = E_IO;
  if (err == E_OK)
    err = copyScanOut(bufP, len, ba.bufp, ba.rlenp, cookie, ba.locp);
  *moreP = cookie != 0;
  dmUnstageBuffer(bufP);
  return err;
}

// ---- Directory scan -----------------------------------------------------

// The entries of one directory read, as the daemon takes them: inode
// number, the cookie of the next entry, the record's length, a byte not
// read and the NUL-terminated name, each record 4-aligned.
struct EntriesFill
{
  uint8_t *bufP;
  uint32_t room;
  uint32_t used;
};

int fillDmEntry(void *ctxP, const char *nameP, int nameLen, int64_t offset, uint32_t inodeNum)
{
  auto *f = static_cast<EntriesFill *>(ctxP);
  if (nameLen < 0 || nameLen > 255)
    return -1;
  const uint32_t recLen = (static_cast<uint32_t>(nameLen) + 15) & ~3u;
  if (f->used + recLen > f->room)
    return -1;
  uint8_t *p = f->bufP + f->used;
  const int32_t next = static_cast<int32_t>(offset);
  const uint16_t len16 = static_cast<uint16_t>(recLen);
  memcpy(p, &inodeNum, 4);
  memcpy(p + 4, &next, 4);
  memcpy(p + 8, &len16, 2);
  p[10] = 0;
  memcpy(p + 11, nameP, static_cast<size_t>(nameLen));
  memset(p + 11 + nameLen, 0, recLen - 11 - static_cast<uint32_t>(nameLen));
  f->used += recLen;
  return 0;
}

struct DirArgs
{
  uint64_t mask;
  uint64_t locp;
  uint64_t buflen;
  uint64_t bufp;
  uint64_t rlenp;
};

// After the checks on the directory: its entries read from the cookie's
// offset, the daemon's records copied out.
Errno scanDirectory(KernelOperation &op, kovaVfsData_t *vfsP, kovaNode_t *dirP, const dmHandleRec &h,
                    const DirArgs &da, int64_t cookie, bool *moreP)
{
  const uint32_t room = stagedBytes(da.buflen);
  const uint32_t entriesRoom = room > kMinEntriesBytes ? room : kMinEntriesBytes;
  Errno err = E_OK;
  uint8_t *entriesP = dmStageBuffer(entriesRoom, "dm_get_dirattrs entries", &err);
  uint8_t *bufP = err == E_OK ? dmStageBuffer(room > 0 ? room : 8, "dm_get_dirattrs records", &err) : nullptr;
  EntriesFill fill = {entriesP, entriesRoom, 0};
  int64_t offset = cookie == -1 ? 0 : cookie;
  if (err == E_OK)
    err = DmapiReaddir(&op, vfsP, dirP, dirP, &fill, fillDmEntry, &offset);
  uint32_t len = 0;
  int64_t next = cookie;
  if (err == E_OK && fill.used == 0)
    next = 0;  // the directory is exhausted
  else if (err == E_OK && da.buflen > 0)
  {
    const int64_t from = cookie == -1 ? 0 : cookie;
    next = from;
    err = kPVXdmGetDirAttrs(&op, static_cast<uint32_t>(da.mask), &next, h.fsId, h.inode.get() == kRootDirInode,
                            kAddr(entriesP), fill.used, kAddr(bufP), room, &len);
    // Nothing taken, not even an entry skipped: the cookie stays the
    // caller's (-1 included), so that a larger buffer starts where this
    // one could not.
    if (err == E_OK && len == 0 && next == from)
      next = cookie;
    if (err == E_OK && len > room)
      err = E_IO;
  }
  if (err == E_OK)
    err = copyScanOut(bufP, len, da.bufp, da.rlenp, next, da.locp);
  *moreP = next != 0;
  dmUnstageBuffer(bufP);
  dmUnstageBuffer(entriesP);
  return err;
}

Errno dirAttrs(const dmCallRow &row, const dmFileCallArgs &fa, const DirArgs &da, bool *moreP)
{
  *moreP = false;
  if (fa.token == dmInvalidToken || da.mask == 0 || (da.mask & ~static_cast<uint64_t>(kScanMask)) != 0)
    return E_INVAL;
  kovaVfsData_t *vfsP = nullptr;
  void *osNodeP = nullptr;
  Errno err;
  {
    KernelOperation op;
    dmHandleRec h = {};
    int64_t cookie = 0;
    err = dmBeginOnFile(row, fa, false, op, &h);
    if (err == E_OK)
      err = dmCopyIn(da.locp, &cookie, sizeof(cookie));
    if (err == E_OK && (vfsP = vfsOfHandle(h)) == nullptr)
      err = E_BADF;
    kovaNode_t *dirP = nullptr;
    if (err == E_OK)
      err = dmVgetByHandle(&op, vfsP, h, &osNodeP, &dirP);
    if (err == E_OK && dirP->nType != kNodeTypeDir)
      err = E_INVAL;
    if (err == E_OK && !(fa.token == dmNoToken))
      err = kPVXdmCheckAccessRights(&op, fa.sid, fa.token, h, kRightShared);
    if (err == E_OK && static_cast<int64_t>(da.buflen) < 0)
      err = E_INVAL;
    // A directory's offsets are 31-bit: no listing hands out another.
    if (err == E_OK && cookie != -1 && (cookie < 0 || cookie > 0x7FFFFFFF))
      err = E_INVAL;
    if (err == E_OK && cookie == 0)
      err = copyScanOut(nullptr, 0, da.bufp, da.rlenp, 0, da.locp);
    else if (err == E_OK)
      err = scanDirectory(op, vfsP, dirP, h, da, cookie, moreP);
  }
  VreleInternal(nullptr, vfsP, osNodeP);
  return err;
}

}  // namespace

// (session id address, handle address, handle length, token address,
// cookie address)
int brix_dm_init_attrloc(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  Errno err = dmFirstChecks(row);
  const int64_t start = -1;
  if (err == E_OK)
    err = dmCopyOut(&start, a[4], sizeof(start));
  return dmCallResult(err, kAttrlocPass, true);
}

namespace {

// A call entered through the prefix record: the record copied in, the
// first checks (with the token's for `checkToken`), then `walk`, which
// says whether the caller should call again (1) or the walk is done (0).
template <class Walk>
int prefixedWalk(const dmCallRow &row, const uint64_t *a, bool checkToken, const dmPassList &pass, bool badfRule,
                 Walk walk)
{
  dmFileCallArgs fa;
  Errno err = dmCopyInPrefix(a[0], &fa);
  if (err == E_OK)
    err = checkToken ? dmFirstChecksAndToken(row, fa) : dmFirstChecks(row);
  bool more = false;
  if (err == E_OK)
    err = walk(fa, &more);
  return err == E_OK ? (more ? 1 : 0) : dmCallResult(err, pass, badfRule);
}

}  // namespace

// (prefix record address, offset address, nelem, extents address, count
// address)
int brix_dm_get_allocinfo(const dmCallRow &row, const uint64_t *a)
{
  return prefixedWalk(row, a, true, kAllocPass, true, [&](const dmFileCallArgs &fa, bool *moreP) {
    return allocinfoOnFile(row, fa, {a[1], a[2], a[3], a[4]}, moreP);
  });
}

// (prefix record address, mask, cookie address, buffer length, buffer
// address, length address)
int brix_dm_get_bulkattr(const dmCallRow &row, const uint64_t *a)
{
  return prefixedWalk(row, a, false, kBulkPass, false, [&](const dmFileCallArgs &fa, bool *moreP) {
    return bulkScan(row, fa, {a[1], 0, a[2], a[3], a[4], a[5]}, false, moreP);
  });
}

// (prefix record address, mask, attribute name address, cookie address,
// buffer length, buffer address, length address)
int brix_dm_get_bulkall(const dmCallRow &row, const uint64_t *a)
{
  return prefixedWalk(row, a, false, kBulkPass, false, [&](const dmFileCallArgs &fa, bool *moreP) {
    return bulkScan(row, fa, {a[1], a[2], a[3], a[4], a[5], a[6]}, true, moreP);
  });
}

// (prefix record address, mask, cookie address, buffer length, buffer
// address, length address)
int brix_dm_get_dirattrs(const dmCallRow &row, const uint64_t *a)
{
  return prefixedWalk(row, a, false, kDirPass, true, [&](const dmFileCallArgs &fa, bool *moreP) {
    return dirAttrs(row, fa, {a[1], a[2], a[3], a[4], a[5]}, moreP);
  });
}
