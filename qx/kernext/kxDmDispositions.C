// The DMAPI disposition and event-list calls of the module: which events
// a session is given for a file system (and the mount event for the
// global handle), all the dispositions of a session, and the event list of
// a file system or a file.  The daemon keeps dispositions and lists; the
// module checks the caller, the token and the handle, keeps the session's
// mount registration in its copy of the node's sessions in step, and
// copies results out.
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmGlue.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/stripe/StripeGroup.h"

namespace {

constexpr dmPassList kSetDispPass = dmPass(EPERM, ENXIO, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kGetAllDispPass = dmPass(EPERM, E2BIG, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kSetListPass =
    dmPass(EPERM, ESRCH, ENXIO, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, EROFS, ENOSYS, 46);
constexpr dmPassList kGetListPass = dmPass(EPERM, ESRCH, E2BIG, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46);

// The largest buffer dm_getall_disp takes from the segment for the
// caller: the dispositions of a few thousand file systems.  A larger
// buffer is refused rather than allowed to drain the segment.
const uint32_t kMaxDispBytes = 1u << 20;

// The arguments of the event-list calls, from either entry form.
struct ListArgs
{
  uint64_t sid;
  uint64_t hanp;
  uint64_t hlen;
  dmToken token;
};

// An event-list call on a file's handle: the token, the mount, the
// file's kernel object and the strict session check, then `ask`; the
// object is given back once the operation has ended.
template <class Ask>
Errno onFileListHandle(const dmCallRow &row, const ListArgs &la, const dmHandleRec &h, bool set, Ask ask)
{
  if (la.token == dmInvalidToken)
    return E_INVAL;
  uint64_t sgUid;
  __builtin_memcpy(&sgUid, &h.fsId, sizeof(sgUid));
  kovaVfsData_t *vfsP = nullptr;
  if (getVfsBySgUid(sgUid, &vfsP, nullptr) != E_OK || vfsP == nullptr)
    return E_BADF;
  void *osNodeP = nullptr;
  Errno err;
  {
    KernelOperation op;
    err = op.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, dmCallerContext(row, la.token));
    if (err == E_OK && (op.getSGP() == nullptr || op.getSGP()->sgDesc.EnableDmapi == 0))
      err = 1;
    if (err == E_OK && set && (vfsP->flags & VFS_READONLY) != 0)
      err = 30;
    kovaNode_t *nodeP = nullptr;
    if (err == E_OK)
      err = dmVgetByHandle(&op, vfsP, h, &osNodeP, &nodeP);
    bool known = false;
    if (err == E_OK)
      err = dmCheckSession(&op, la.sid, false, &known);
    if (err == E_OK)
      err = ask(op, h);
  }
  VreleInternal(nullptr, vfsP, osNodeP);
  return err;
}

// The event-list calls after their own first steps: the handle, the
// session, the operation on the right mount; then `ask` with the begun
// operation and the imported handle.  `set` refuses read-only mounts.
template <class Ask>
Errno onListHandle(const dmCallRow &row, const ListArgs &la, bool set, Ask ask)
{
  dmHandleRec h = {};
  Errno err = dmImportUserHandle(la.hanp, la.hlen, &h);
  if (err == E_OK && (dmIsGlobalHandle(h) || dmIsInvalidHandle(h)))
    err = E_INVAL;
  if (err != E_OK)
    return err;
  if (!dmIsFsHandle(h))
    return onFileListHandle(row, la, h, set, ask);
  if (!(la.token == dmNoToken))
    return E_INVAL;
  KernelOperation op;
  if (op.kBegin(nullptr, 0, PudDeclNone, dmCallerContext(row, la.token)) != E_OK)
    return E_NOTREADY;
  bool known = false;
  err = dmCheckSession(&op, la.sid, true, &known);
  return err != E_OK ? err : ask(op, h);
}

// ENOENT and the stale mount are EBADF.
int listResult(Errno err, const dmPassList &pass)
{
  return dmCallResult(err, pass, true);
}

}  // namespace

// (session id address, handle address, handle length, token address,
// event set address, maximum event)
int brix_dm_set_disp(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  dmToken token = {};
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  if (int rc = dmCopyInToken(a[3], &token))
    return -rc;
  KernelOperation op;
  Errno err = !row.supported ? E_DM_NOSYS : CheckPermission();
  if (err == E_OK)
    err = dmBeginAndCheck(op, dmCallerContext(row, token));
  uint32_t eventSet = 0;
  if (err == E_OK)
    err = dmCopyIn(a[4], &eventSet, sizeof(eventSet));
  if (err == E_OK && !(token == dmNoToken))
    err = E_INVAL;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmImportUserHandle(a[1], a[2], &h);
  if (err == E_OK && !dmIsGlobalHandle(h) && !dmIsFsHandle(h))
    err = E_INVAL;
  eventSet &= dmAllEvents;
  bool known = true;
  if (err == E_OK)
    err = dmCheckSession(&op, sid, !dmIsGlobalHandle(h), &known);
  if (err == E_OK)
    err = kPVXdmSetDisp(&op, sid, h, eventSet, token, known ? 1 : 0);
  if (err == E_OK && dmIsGlobalHandle(h))
    err = dmChangeRegForMount(sid, (eventSet & 1u << (DM_EVENT_MOUNT - 1)) != 0);
  return dmCallResult(err, kSetDispPass);
}

// (session id address, buffer length, buffer address, result-length
// address)
int brix_dm_getall_disp(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  const int32_t bufLen = static_cast<int32_t>(a[1]);
  if (err == E_OK && bufLen < 0)
    err = E_INVAL;
  if (err == E_OK && static_cast<uint32_t>(bufLen) > kMaxDispBytes)
    err = E_NOMEM;
  MemoryPool *poolP = kEphemeralPool();
  void *bufP = nullptr;
  if (err == E_OK && bufLen > 0)
  {
    bufP = poolP != nullptr ? poolP->shAlloc(bufLen, mdTemp, muGeneral, &err, "dm_getall_disp records") : nullptr;
    if (bufP == nullptr)
      err = E_NOMEM;
  }
  bool known = false;
  if (err == E_OK)
    err = dmCheckSession(&op, sid, true, &known);
  uint32_t len = 0;
  if (err == E_OK)
    err = kPVXdmGetAllDisp(&op, sid, bufP != nullptr ? kAddr(bufP) : 0, static_cast<uint32_t>(bufLen), &len);
  if (err == E_OK || err == E_2BIG)
  {
    Errno copyErr = dmCopyOut(&len, a[3], sizeof(len));
    if (copyErr == E_OK && err == E_OK && len > 0)
      copyErr = dmCopyOut(bufP, a[2], len);
    if (copyErr != E_OK)
      err = copyErr;
  }
  if (bufP != nullptr)
    poolP->shFree(bufP, muGeneral);
  return dmCallResult(err, kGetAllDispPass);
}

// (session id address, handle address, handle length, token address,
// event set address, maximum event)
int brix_dm_set_eventlist(const dmCallRow &row, const uint64_t *a)
{
  ListArgs la = {0, a[1], a[2], {}};
  if (int rc = dmCopyInSid(a[0], &la.sid))
    return -rc;
  if (int rc = dmCopyInToken(a[3], &la.token))
    return -rc;
  Errno err = !row.supported ? E_DM_NOSYS : CheckPermission();
  if (err == E_OK)
    err = CheckEnabledNotMapped();
  uint32_t eventSet = 0;
  if (err == E_OK)
    err = dmCopyIn(a[4], &eventSet, sizeof(eventSet));
  if (err == E_OK)
    err = onListHandle(row, la, true, [&](KernelOperation &op, const dmHandleRec &h) {
      return kPVXdmSetEventList(&op, la.sid, h, eventSet & dmAllEvents, la.token);
    });
  return listResult(err, kSetListPass);
}

// (prefix record address, element count, event set address, result-count
// address)
int brix_dm_get_eventlist(const dmCallRow &row, const uint64_t *a)
{
  dmCallPrefix prefix;
  if (a[0] == 0)
    return -EFAULT;
  if (int rc = cxiCopyIn(reinterpret_cast<const void *>(a[0]), &prefix, sizeof(prefix)))
    return -rc;
  ListArgs la = {prefix.sid, prefix.hanp, prefix.hlen, {}};
  __builtin_memcpy(&la.token, prefix.token, sizeof(la.token));
  Errno err = !row.supported ? E_DM_NOSYS : CheckPermission();
  if (err == E_OK)
    err = CheckEnabledNotMapped();
  if (err == E_OK)
    err = onListHandle(row, la, false, [&](KernelOperation &op, const dmHandleRec &h) {
      uint32_t set = 0, nelem = 0;
      Errno e = kPVXdmGetEventList(&op, la.sid, h, &set, la.token, &nelem);
      if (e == E_OK)
        e = dmCopyOut(&set, a[2], sizeof(set));
      return e == E_OK ? dmCopyOut(&nelem, a[3], sizeof(nelem)) : e;
    });
  return listResult(err, kGetListPass);
}
