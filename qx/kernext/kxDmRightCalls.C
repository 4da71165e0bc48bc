// The DMAPI calls of the module on a token's access rights to one file:
// request, query, upgrade, downgrade and release.  The module checks the
// caller, the token (a real one) and the handle, and that the file system
// is mounted here with DMAPI; the daemon at the token's session keeps the
// rights.  No kernel object of the file is looked up.
#include <errno.h>

#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmFileCalls.h"
#include "qx/kernext/kxDmFileRequests.h"

namespace {

constexpr dmPassList kRequestPass =
    dmPass(EPERM, ESRCH, EINTR, EBADF, EAGAIN, ENOMEM, EACCES, EFAULT, EBUSY, EINVAL, ENOSYS, 46);
constexpr dmPassList kQueryPass = dmPass(EPERM, ENOENT, ESRCH, EBADF, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kUpgradePass = dmPass(EPERM, ESRCH, EBADF, ENOMEM, EFAULT, EBUSY, EINVAL, ENOSYS, 46);
constexpr dmPassList kDowngradePass = dmPass(EPERM, ESRCH, EBADF, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kReleasePass =
    dmPass(EPERM, ESRCH, EBADF, EAGAIN, ENOMEM, EACCES, EFAULT, EBUSY, EINVAL, ENOSYS, 46);

const uint32_t kRightShared = 1;
const uint32_t kRightExcl = 2;

// What every right call does before it asks the daemon: the first
// checks, a real token (DM_NO_TOKEN and DM_INVALID_TOKEN: EINVAL), the
// operation begun on the handle's mount in the right calls' context
// with the strict session check.
Errno beginRightCall(const dmCallRow &row, const dmFileCallArgs &fa, KernelOperation &op, dmHandleRec *hP)
{
  Errno err = dmFirstChecks(row);
  if (err == E_OK && (fa.token == dmNoToken || fa.token == dmInvalidToken))
    err = E_INVAL;
  return err == E_OK ? dmBeginOnFile(row, fa, false, op, hP) : err;
}

int changeRight(const dmCallRow &row, const uint64_t *a, uint32_t code, const dmPassList &pass)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  KernelOperation op;
  dmHandleRec h = {};
  Errno err = beginRightCall(row, fa, op, &h);
  if (err == E_OK)
    err = kPVXdmChangeRight(&op, code, fa.sid, h, fa.token);
  return dmCallResult(err, pass, true);
}

}  // namespace

// (session id address, handle address, handle length, token address,
// flags, right)
int brix_dm_request_right(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  KernelOperation op;
  dmHandleRec h = {};
  Errno err = beginRightCall(row, fa, op, &h);
  const uint32_t right = static_cast<uint32_t>(a[5]);
  if (err == E_OK && right != kRightShared && right != kRightExcl)
    err = E_INVAL;
  // The flags, with their bit to wait for the right, go on unexamined.
  if (err == E_OK)
    err = kPVXdmRequestRight(&op, fa.sid, h, fa.token, right, static_cast<uint32_t>(a[4]));
  return dmCallResult(err, kRequestPass, true);
}

// (session id address, handle address, handle length, token address,
// right address)
int brix_dm_query_right(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  KernelOperation op;
  dmHandleRec h = {};
  Errno err = beginRightCall(row, fa, op, &h);
  uint32_t right = 0;
  if (err == E_OK)
    err = kPVXdmQueryRight(&op, fa.sid, h, fa.token, &right);
  if (err == E_OK)
    err = dmCopyOut(&right, a[4], sizeof(right));
  return dmCallResult(err, kQueryPass);
}

// (session id address, handle address, handle length, token address)
int brix_dm_upgrade_right(const dmCallRow &row, const uint64_t *a)
{
  return changeRight(row, a, kDmUpgradeRight, kUpgradePass);
}

int brix_dm_downgrade_right(const dmCallRow &row, const uint64_t *a)
{
  return changeRight(row, a, kDmDowngradeRight, kDowngradePass);
}

int brix_dm_release_right(const dmCallRow &row, const uint64_t *a)
{
  return changeRight(row, a, kDmReleaseRight, kReleasePass);
}
