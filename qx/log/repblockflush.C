// The replay's flush hook of replicated blocks (see updateLoggerStandIn.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/log/InodeRecoveryList.h"
#include "qx/log/updateLoggerStandIn.h"

Errno UpdateLogger::RepBlockFlushCallback(StripeGroup *, LogRecovery *recP, LogRecovery::FlushCBReason reason,
                                          Buffer *, void *handle, Errno status, void *flushArg)
{
  if (reason != LogRecovery::flushAfterWrite || status != E_DISK_UNAVAIL)
    return status;
  int inodeNum = -1;
  const RepDiskAddr *inodeAddrP = nullptr;
  recP->getBufAuxData(handle, &inodeNum, &inodeAddrP);
  if (inodeNum < 0)
    return status;
  auto *listP = static_cast<InodeRecoveryList *>(recP->callerArgP);
  LOGASSERT_TEXT(listP != nullptr, "recP->callerArgP != NULL");
  return listP->addInode(inodeNum, 0, *inodeAddrP,
                         flushArg != nullptr ? InodeRecoveryList::setMetadataMissed : InodeRecoveryList::setDataMissed);
}
