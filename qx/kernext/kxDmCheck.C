// What every DMAPI call of the module shares (see kxDmCall.h): the caller
// and enabled checks, the caller context, the copies of its arguments and
// the one translation of its result.
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/tasking/SharedSeg.h"

namespace {

// The five access-right calls, whose context is their own.
bool isRightCall(uint32_t fn)
{
  return fn == 6 || fn == 49 || fn == 52 || fn == 54 || fn == 66;
}

}  // namespace

int dmCallResult(Errno err, const dmPassList &pass, bool badfRule)
{
  if (badfRule && (err == E_NOENT || err == E_STALE))
    err = E_BADF;
  if (err == E_OK)
    return 0;
  const int host = KovaToSystemErrno(err);
  if (pass.has(host))
    return -host;
  return -KovaToSystemErrno(E_DM_OTHER);
}

Errno CheckPermission()
{
  return cxiIsSuperUser() ? E_OK : 1;
}

// The segment outlives a daemon that dies (the next one takes it over),
// ready flag and all: a node whose daemon is gone is not ready either.
Errno CheckEnabled()
{
  const SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || segP->ready == 0 || DaemonPID < 1)
    return E_NOTREADY;
  return segP->dmapiEnable == 0 ? 1 : E_OK;
}

Errno CheckEnabledNotMapped()
{
  KernelOperation op;
  return dmBeginAndCheck(op, 4);
}

Errno dmBeginAndCheck(KernelOperation &op, cxiContext_t context)
{
  if (op.kBegin(nullptr, 0, PudDeclNone, context) != E_OK)
    return E_NOTREADY;
  return CheckEnabled();
}

Errno dmOfferedAndBegun(const dmCallRow &row, KernelOperation &op)
{
  if (!row.supported)
    return E_DM_NOSYS;
  Errno err = CheckPermission();
  return err != E_OK ? err : dmBeginAndCheck(op, 4);
}

cxiContext_t dmCallerContext(const dmCallRow &row, const dmToken &token)
{
  if (isRightCall(dmCallNumber(row)))
    return 8;
  if (row.right == 0)
    return 4;
  if (token == dmNoToken)
    return 6;
  return token == dmInvalidToken ? 7 : 5;
}

Errno dmCopyIn(uint64_t userAddr, void *dst, uint32_t len)
{
  if (userAddr == 0)
    return E_FAULT;
  int rc = cxiCopyIn(reinterpret_cast<const void *>(userAddr), dst, len);
  return rc == 0 ? E_OK : KovaErrno(rc);
}

Errno dmCopyOut(const void *src, uint64_t userAddr, uint32_t len)
{
  if (userAddr == 0)
    return E_FAULT;
  int rc = cxiCopyOut(src, reinterpret_cast<void *>(userAddr), len);
  return rc == 0 ? E_OK : KovaErrno(rc);
}

int dmCopyInSid(uint64_t userAddr, uint64_t *sidP)
{
  if (userAddr == 0)
    return EFAULT;
  return cxiCopyIn(reinterpret_cast<const void *>(userAddr), sidP, sizeof(*sidP));
}

int dmCopyInToken(uint64_t userAddr, dmToken *tokenP)
{
  if (userAddr == 0)
    return EFAULT;
  return cxiCopyIn(reinterpret_cast<const void *>(userAddr), tokenP, sizeof(*tokenP));
}

Errno dmImportUserHandle(uint64_t hanp, uint64_t hlen, dmHandleRec *hP)
{
  dmUserHandleKind kind;
  Errno err = dmClassifyUserHandle(hanp, hlen, &kind);
  if (err != E_OK)
    return err;
  if (kind != dmUserHandleBytes)
  {
    *hP = kind == dmUserHandleGlobal ? dmGlobalFileHandle : dmInvalidFileHandle;
    return E_OK;
  }
  uint8_t bytes[DM_HANDLE_LONG_LEN];
  err = dmCopyIn(hanp, bytes, static_cast<uint32_t>(hlen));
  return err != E_OK ? err : dmDecodeUserHandle(bytes, hlen, hP);
}

Errno dmWriteUserHandle(const dmHandleRec &h, uint64_t hanpp, uint64_t hlenp, uint64_t storage)
{
  if (hanpp == 0 || hlenp == 0)
    return E_FAULT;
  uint8_t bytes[DM_HANDLE_LONG_LEN] = {};
  uint64_t hanp = 0;
  uint32_t hlen = 0;
  Errno err = dmExportHandle(h, &hanp, &hlen, bytes);
  if (err != E_OK)
    return err;
  if (hlen != 0)
  {
    // The export names our buffer: the caller's storage takes its place.
    if ((err = dmCopyOut(bytes, storage, sizeof(bytes))) != E_OK)
      return err;
    hanp = storage;
  }
  if ((err = dmCopyOut(&hlen, hlenp, sizeof(hlen))) != E_OK)
    return err;
  return dmCopyOut(&hanp, hanpp, sizeof(hanp));
}

Errno dmExportHandleBytes(const dmHandleRec &h, uint8_t *buf, uint32_t *lenP)
{
  uint64_t hanp = 0;
  return dmExportHandle(h, &hanp, lenP, buf);
}

const dmHandleRec &dmAbsentHandle()
{
  return dmInvalidFileHandle;
}

bool dmIsFsHandle(const dmHandleRec &h)
{
  return (h.fsId.word[0] != 0 || h.fsId.word[1] != 0) && h.inode.get() == 0 && h.generation == 0xFFFFFFFF;
}

bool dmIsGlobalHandle(const dmHandleRec &h)
{
  return dmSameHandle(h, dmGlobalFileHandle);
}

bool dmIsInvalidHandle(const dmHandleRec &h)
{
  return dmSameHandle(h, dmInvalidFileHandle);
}
