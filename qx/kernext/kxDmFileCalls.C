// The DMAPI calls of the module on one file's DM attributes: set, get,
// remove and get all.  The module checks the caller, the token and the
// handle, makes sure the file system is mounted here with DMAPI, stages
// names and values in the segment and copies results out; the daemon
// keeps the attributes.
#include <errno.h>
#include <string.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmFileCalls.h"
#include "qx/kernext/kxDmFileRequests.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/stripe/StripeGroup.h"

namespace {

constexpr dmPassList kSetAttrPass =
    dmPass(EPERM, ESRCH, EIO, E2BIG, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSPC, EROFS, ENOSYS, 46);
constexpr dmPassList kGetAttrPass = dmPass(EPERM, ENOENT, ESRCH, EIO, E2BIG, EBADF, ENOMEM, EACCES, EFAULT, EINVAL,
                                           ENOSYS, 46);
constexpr dmPassList kRemoveAttrPass =
    dmPass(EPERM, ESRCH, EIO, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, EROFS, ENOSYS, 46);
constexpr dmPassList kGetAllAttrPass =
    dmPass(EPERM, ESRCH, EIO, E2BIG, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46);

// A value moves through a buffer of this size.
const uint32_t kValueBuffer = 1023;
const uint32_t kMaxValue = 1022;

// The most of a caller's buffer the list is staged in: far more than one
// file's attributes take, so a larger buffer is staged at this size.
const uint32_t kMaxListBytes = 256u << 10;

}  // namespace

Errno dmCopyInPrefix(uint64_t addr, dmFileCallArgs *aP)
{
  dmCallPrefix prefix;
  Errno err = dmCopyIn(addr, &prefix, sizeof(prefix));
  if (err != E_OK)
    return err;
  aP->sid = prefix.sid;
  aP->hanp = prefix.hanp;
  aP->hlen = prefix.hlen;
  memcpy(&aP->token, prefix.token, sizeof(aP->token));
  return E_OK;
}

int dmCopyInSidAndToken(const uint64_t *a, dmFileCallArgs *aP)
{
  aP->hanp = a[1];
  aP->hlen = a[2];
  if (int rc = dmCopyInSid(a[0], &aP->sid))
    return rc;
  return dmCopyInToken(a[3], &aP->token);
}

Errno dmFirstChecks(const dmCallRow &row)
{
  Errno err = !row.supported ? E_DM_NOSYS : CheckPermission();
  return err == E_OK ? CheckEnabledNotMapped() : err;
}

Errno dmFirstChecksAndToken(const dmCallRow &row, const dmFileCallArgs &fa)
{
  Errno err = dmFirstChecks(row);
  return err == E_OK && fa.token == dmInvalidToken ? E_INVAL : err;
}

Errno dmBeginOnFile(const dmCallRow &row, const dmFileCallArgs &fa, bool change, KernelOperation &op,
                    dmHandleRec *hP, kovaVfsData_t **vfsPP)
{
  Errno err = dmImportUserHandle(fa.hanp, fa.hlen, hP);
  if (err == E_OK && (dmIsGlobalHandle(*hP) || dmIsInvalidHandle(*hP) || dmIsFsHandle(*hP)))
    err = E_INVAL;
  if (err != E_OK)
    return err;
  uint64_t sgUid;
  memcpy(&sgUid, &hP->fsId, sizeof(sgUid));
  kovaVfsData_t *vfsP = nullptr;
  if (getVfsBySgUid(sgUid, &vfsP, nullptr) != E_OK || vfsP == nullptr)
    return E_BADF;
  if (vfsPP != nullptr)
    *vfsPP = vfsP;
  if (op.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, dmCallerContext(row, fa.token)) != E_OK)
    return E_BADF;
  if (op.getSGP() == nullptr || op.getSGP()->sgDesc.EnableDmapi == 0)
    return 1;  // EPERM: DMAPI off for this file system
  if (change && (vfsP->flags & VFS_READONLY) != 0)
    return 30;  // EROFS
  return dmCheckSessionOrCached(&op, fa.sid);
}

uint8_t *dmStageBuffer(uint32_t bytes, const char *tag, Errno *errP)
{
  MemoryPool *poolP = kEphemeralPool();
  auto *p = poolP != nullptr ? static_cast<uint8_t *>(poolP->shAlloc(bytes, mdTemp, muGeneral, errP, tag)) : nullptr;
  if (p == nullptr)
    *errP = E_NOMEM;
  return p;
}

void dmUnstageBuffer(uint8_t *p)
{
  if (p != nullptr)
    kEphemeralPool()->shFree(p, muGeneral);
}

// (prefix record address, attribute name address, set-dtime flag, value
// length, value address)
int brix_dm_set_dmattr(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  Errno err = dmCopyInPrefix(a[0], &fa);
  if (err == E_OK)
    err = dmFirstChecks(row);
  const uint64_t len = a[3];
  if (err == E_OK && len > kMaxValue)
    err = E_2BIG;
  else if (err == E_OK && len == 0)
    err = E_INVAL;
  if (err == E_OK && fa.token == dmInvalidToken)
    err = E_INVAL;
  dmAttrName name;
  if (err == E_OK)
    err = dmCopyIn(a[1], &name, sizeof(name));
  KernelOperation op;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmBeginOnFile(row, fa, true, op, &h);
  uint8_t *valueP = err == E_OK ? dmStageBuffer(kValueBuffer, "dm_set_dmattr value", &err) : nullptr;
  if (err == E_OK)
    err = dmCopyIn(a[4], valueP, static_cast<uint32_t>(len));
  if (err == E_OK)
    err = kPVXdmSetDmattr(&op, fa.sid, h, fa.token, name, kAddr(valueP), static_cast<uint32_t>(len),
                          a[2] != 0 ? 1 : 0);
  dmUnstageBuffer(valueP);
  return dmCallResult(err, kSetAttrPass, true);
}

// (prefix record address, attribute name address, buffer length, buffer
// address, result-length address)
int brix_dm_get_dmattr(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  Errno err = dmCopyInPrefix(a[0], &fa);
  if (err == E_OK)
    err = dmFirstChecksAndToken(row, fa);
  dmAttrName name;
  if (err == E_OK)
    err = dmCopyIn(a[1], &name, sizeof(name));
  KernelOperation op;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmBeginOnFile(row, fa, false, op, &h);
  uint8_t *bufP = err == E_OK ? dmStageBuffer(kValueBuffer, "dm_get_dmattr value", &err) : nullptr;
  const uint32_t room = a[2] < kValueBuffer ? static_cast<uint32_t>(a[2]) : kValueBuffer;
  uint32_t len = 0;
  if (err == E_OK)
    err = kPVXdmGetDmattr(&op, fa.sid, h, fa.token, name, kAddr(bufP), room, &len);
  if (err == E_OK || err == E_2BIG)
  {
    Errno copyErr = dmCopyOut(&len, a[4], sizeof(len));
    if (copyErr == E_OK && err == E_OK && len > 0)
      copyErr = len <= room ? dmCopyOut(bufP, a[3], len) : E_2BIG;
    if (copyErr != E_OK)
      err = copyErr;
  }
  dmUnstageBuffer(bufP);
  return dmCallResult(err, kGetAttrPass);
}

// (session id address, handle address, handle length, token address,
// set-dtime flag, attribute name address)
int brix_dm_remove_dmattr(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  Errno err = dmFirstChecksAndToken(row, fa);
  dmAttrName name;
  if (err == E_OK)
    err = dmCopyIn(a[5], &name, sizeof(name));
  KernelOperation op;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmBeginOnFile(row, fa, true, op, &h);
  if (err == E_OK)
    err = kPVXdmRemoveDmattr(&op, fa.sid, h, fa.token, name, a[4] != 0 ? 1 : 0);
  return dmCallResult(err, kRemoveAttrPass, true);
}

// (session id address, handle address, handle length, token address,
// buffer length, buffer address, result-length address)
int brix_dm_getall_dmattr(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  Errno err = dmFirstChecksAndToken(row, fa);
  KernelOperation op;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmBeginOnFile(row, fa, false, op, &h);
  const int64_t bufLen = static_cast<int64_t>(a[4]);
  if (err == E_OK && bufLen < 0)
    err = E_INVAL;
  const uint32_t staged = bufLen > kMaxListBytes ? kMaxListBytes : static_cast<uint32_t>(bufLen);
  uint8_t *bufP = err == E_OK && staged > 0 ? dmStageBuffer(staged, "dm_getall_dmattr list", &err) : nullptr;
  // The length is an estimate that may pass the records written: what
  // lies between them and it reaches the caller as zeros.
  if (bufP != nullptr)
    memset(bufP, 0, staged);
  uint32_t len = 0;
  if (err == E_OK)
    err = kPVXdmGetAllDmattr(&op, fa.sid, h, fa.token, bufP != nullptr ? kAddr(bufP) : 0, staged, &len);
  if (err == E_OK || err == E_2BIG)
  {
    Errno copyErr = dmCopyOut(&len, a[6], sizeof(len));
    if (copyErr == E_OK && err == E_OK && len > 0)
      copyErr = len <= staged ? dmCopyOut(bufP, a[5], len) : E_2BIG;
    if (copyErr != E_OK)
      err = copyErr;
  }
  dmUnstageBuffer(bufP);
  return dmCallResult(err, kGetAllAttrPass, true);
}
