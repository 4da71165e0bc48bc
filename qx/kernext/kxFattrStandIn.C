// STAND-INS: the file-control commands of subsystems not built yet (see
// kxFattrStandIn.h).
#include "qx/kernext/kxFattrStandIn.h"

#include <errno.h>
#include <stdint.h>

namespace {

Errno notSupported()
{
  return KovaErrno(EOPNOTSUPP);
}

}  // namespace

Errno kPVXXAttrList(KernelOperation *, OpenFile *, void *, const ext_cred_t *) { return notSupported(); }
Errno kPVXXAttrGet(KernelOperation *, OpenFile *, void *, const ext_cred_t *) { return notSupported(); }
Errno kPVXXAttrSet(KernelOperation *, OpenFile *, void *, const ext_cred_t *) { return notSupported(); }
Errno kPVXRemoteStat(KernelOperation *, OpenFile *, void *) { return notSupported(); }
Errno processFcntlRequest(KernelOperation *, kovaNode_t *, OpenInstance *, void *) { return notSupported(); }
Errno kPVXGetAttrs(KernelOperation *, OpenFile *, uint32_t, uint32_t, uint32_t) { return notSupported(); }
Errno kPVXPutAttrs(KernelOperation *, OpenFile *, uint32_t) { return notSupported(); }
Errno inodeScanCommand(KernelOperation *, kovaNode_t *, int, void *) { return notSupported(); }
