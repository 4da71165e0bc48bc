// The DMAPI calls of the module on one file's managed regions, its file
// attributes and its sync: the checks, the regions' overlap test, the
// records staged in the segment; the daemon stores and applies them.
#include <errno.h>
#include <string.h>

#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmFileCalls.h"
#include "qx/kernext/kxDmFileRequests.h"
#include "qx/kernext/kxDmRequests.h"

namespace {

constexpr dmPassList kGetRegionPass =
    dmPass(EPERM, ESRCH, EIO, E2BIG, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kSetRegionPass =
    dmPass(EPERM, ESRCH, EIO, E2BIG, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, EROFS, ENOSYS, 46);
constexpr dmPassList kSetFileattrPass =
    dmPass(EPERM, ESRCH, EIO, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, EROFS, ENOSYS, 46);
constexpr dmPassList kSyncPass = dmPass(EPERM, ESRCH, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, EROFS, ENOSYS, 46);

// The mask bits dm_set_fileattr takes, and those that carry a time.
const uint32_t kSetFileattrMask = 0x21AD;
const uint32_t kAtAtime = 0x1, kAtCtime = 0x4, kAtDtime = 0x8, kAtMtime = 0x100;

// The last byte a region covers: size 0, and a range that wraps past the
// end of the offsets, reach the end of the file.
uint64_t lastByte(const dmRegion &r)
{
  const uint64_t end = r.offset + r.size;
  return r.size == 0 || end < r.offset || end == 0 ? UINT64_MAX : end - 1;
}

bool overlap(const dmRegion &a, const dmRegion &b, bool checkFlags)
{
  if (a.offset > lastByte(b) || b.offset > lastByte(a))
    return false;
  return !checkFlags || a.flags == b.flags || (a.flags & b.flags) != 0;
}

}  // namespace

bool regionsOverlap(const dmRegion &range, const dmRegion *regionsP, uint32_t n, bool checkFlags)
{
  for (uint32_t i = 0; i < n; i++)
    if (overlap(range, regionsP[i], checkFlags))
      return true;
  return false;
}

bool regionsOverlap(const dmRegion *regionsP, uint32_t n, bool checkFlags)
{
  for (uint32_t i = 0; i + 1 < n; i++)
    if (regionsOverlap(regionsP[i], regionsP + i + 1, n - i - 1, checkFlags))
      return true;
  return false;
}

// (session id address, handle address, handle length, token address,
// element count, region array address, result-count address)
int brix_dm_get_region(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  Errno err = dmFirstChecksAndToken(row, fa);
  KernelOperation op;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmBeginOnFile(row, fa, false, op, &h);
  const uint32_t nelem = a[4] < DM_MAX_MANAGED_REGIONS ? static_cast<uint32_t>(a[4]) : DM_MAX_MANAGED_REGIONS;
  uint8_t *bufP = err == E_OK && nelem > 0
                      ? dmStageBuffer(nelem * sizeof(dmRegion), "dm_get_region regions", &err)
                      : nullptr;
  uint32_t count = 0;
  if (err == E_OK)
    err = kPVXdmGetRegion(&op, fa.sid, h, fa.token, nelem, bufP != nullptr ? kAddr(bufP) : 0, &count);
  if (err == E_OK)
    err = dmCopyOut(&count, a[6], sizeof(count));
  if (err == E_OK && count > nelem)
    err = E_2BIG;
  if (err == E_OK && count > 0)
    err = dmCopyOut(bufP, a[5], count * static_cast<uint32_t>(sizeof(dmRegion)));
  dmUnstageBuffer(bufP);
  return dmCallResult(err, kGetRegionPass, true);
}

// (session id address, handle address, handle length, token address,
// element count, region array address, exact-flag address)
int brix_dm_set_region(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  Errno err = dmFirstChecksAndToken(row, fa);
  KernelOperation op;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmBeginOnFile(row, fa, true, op, &h);
  const uint64_t nelem = a[4];
  if (err == E_OK && nelem > DM_MAX_MANAGED_REGIONS)
    err = E_2BIG;
  const uint32_t n = err == E_OK ? static_cast<uint32_t>(nelem) : 0;
  uint8_t *bufP = n > 0 ? dmStageBuffer(n * sizeof(dmRegion), "dm_set_region regions", &err) : nullptr;
  if (err == E_OK && n > 0)
    err = dmCopyIn(a[5], bufP, n * static_cast<uint32_t>(sizeof(dmRegion)));
  if (err == E_OK && n > 0 && regionsOverlap(reinterpret_cast<const dmRegion *>(bufP), n, false))
    err = E_INVAL;
  uint32_t exact = 1;
  if (err == E_OK)
    err = dmCopyOut(&exact, a[6], sizeof(exact));
  if (err == E_OK)
    err = kPVXdmSetRegion(&op, fa.sid, h, fa.token, n, bufP != nullptr ? kAddr(bufP) : 0, &exact);
  if (err == E_OK && exact != 1)
    err = dmCopyOut(&exact, a[6], sizeof(exact));
  dmUnstageBuffer(bufP);
  return dmCallResult(err, kSetRegionPass, true);
}

// (session id address, handle address, handle length, token address,
// mask, attribute record address)
int brix_dm_set_fileattr(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  Errno err = dmFirstChecks(row);
  dmFileattr64 attr;
  if (err == E_OK)
    err = dmCopyIn(a[5], &attr, sizeof(attr));
  const uint32_t mask = static_cast<uint32_t>(a[4]);
  if (err == E_OK && mask == 0)
    err = E_INVAL;
  // A time asked for must be one: 0 is refused.
  const bool zeroTime = ((mask & kAtAtime) != 0 && attr.atime.get() == 0) ||
                        ((mask & kAtMtime) != 0 && attr.mtime.get() == 0) ||
                        ((mask & kAtCtime) != 0 && attr.ctime.get() == 0) ||
                        ((mask & (kAtDtime | kAtCtime)) == kAtDtime && attr.dtime.get() == 0);
  if (err == E_OK && (zeroTime || (mask & ~kSetFileattrMask) != 0))
    err = E_INVAL;
  if (err == E_OK && fa.token == dmInvalidToken)
    err = E_INVAL;
  KernelOperation op;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmBeginOnFile(row, fa, true, op, &h);
  if (err == E_OK)
    err = kPVXdmSetFileattr(&op, fa.sid, h, fa.token, attr, mask);
  return dmCallResult(err, kSetFileattrPass, true);
}

// (session id address, handle address, handle length, token address)
int brix_dm_sync_by_handle(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  Errno err = dmFirstChecksAndToken(row, fa);
  KernelOperation op;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmBeginOnFile(row, fa, true, op, &h);
  if (err == E_OK)
    err = kPVXdmSyncByHandle(&op, fa.sid, h, fa.token);
  return dmCallResult(err, kSyncPass, true);
}
