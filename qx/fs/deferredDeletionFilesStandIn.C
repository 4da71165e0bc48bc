// STAND-IN for the file layer's side of the deferred-deletion scan
// (DeferredFileAccess): opening a marked file through an operation's open
// instance (`FSOperation::createOpenInstance`) and the in-transit check of
// a creation across nodes (`SGInodeMap::CheckIntransitInode`) are not
// built.  The open answers "not supported" (ENOSYS), so every marked file
// that is no fileset metadata file or allocation map stays marked for the
// next recovery; the check answers "not supported" as well.
#include "qx/fs/DeferredDeletions.h"

#include <errno.h>

namespace {

Errno openStandIn(StripeGroup *, int32_t, void **handleP)
{
  *handleP = nullptr;
  return KovaErrno(ENOSYS);
}
Errno getInodeStandIn(void *, int *, uint32_t *) { return KovaErrno(ENOSYS); }
void setNlinkStandIn(void *, uint32_t) {}
void setDestroyStandIn(void *) {}
void closeStandIn(void *) {}
Errno checkIntransitStandIn(StripeGroup *, int32_t) { return KovaErrno(ENOSYS); }

const DeferredFileAccess standIn = {openStandIn,       getInodeStandIn, setNlinkStandIn,
                                    setDestroyStandIn, closeStandIn,    checkIntransitStandIn};

}  // namespace

DeferredFileAccess deferredFileAccess = standIn;

void resetDeferredFileAccess() { deferredFileAccess = standIn; }
