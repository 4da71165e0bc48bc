// dm_set_return_on_destroy: the DM attribute a file system's destroy
// events carry.  The setting belongs to the whole file system, which need
// not be mounted here: the daemon hands it to the file system's manager.
#include <errno.h>

#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmFileCalls.h"
#include "qx/kernext/kxDmFileRequests.h"

namespace {

constexpr dmPassList kReturnOnDestroyPass = dmPass(EPERM, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46);

}  // namespace

// (session id address, handle address, handle length, token address,
// attribute name address, enable flag)
int brix_dm_set_return_on_destroy(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  Errno err = dmFirstChecks(row);
  if (err == E_OK && !(fa.token == dmNoToken))
    err = E_INVAL;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmImportUserHandle(fa.hanp, fa.hlen, &h);
  if (err == E_OK && !dmIsFsHandle(h))
    err = E_INVAL;
  dmAttrName name;
  if (err == E_OK)
    err = dmCopyIn(a[4], &name, sizeof(name));
  KernelOperation op;
  if (err == E_OK && op.kBegin(nullptr, 0, PudDeclNone, dmCallerContext(row, fa.token)) != E_OK)
    err = E_NOTREADY;
  // A session of another node with a cached-token record here passes.
  if (err == E_OK)
    err = dmCheckSessionOrCached(&op, fa.sid);
  if (err == E_OK)
    err = kPVXdmSetReturnOnDestroy(&op, fa.sid, h, name, static_cast<uint32_t>(a[5]));
  return dmCallResult(err, kReturnOnDestroyPass);
}
