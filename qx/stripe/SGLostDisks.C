#include "qx/stripe/SGLostDisks.h"

#include <stdio.h>

#include "qx/classes/basic/Console.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"

bool unreachableOnlyOnLostDisks(StripeGroup *sgP)
{
  bool down = false;
  sgP->descMutex.acquire();
  for (int i = 0; i < sgP->sgDesc.nDiskDataItems && !down; i++)
  {
    const SGDiskData *r = sgP->sgDesc.diskDataPP[i];
    down = r != nullptr && r->status != NotInUse && r->status != BeingDeleted && r->status != BeingDeletedP &&
           r->status != ReferencesBeingRemoved && r->availability == DiskUnavailable;
  }
  sgP->descMutex.release();
  return !down;
}

void sayChangesLostWithDisks(StripeGroup *sgP, Errno err, bool dropped)
{
  if ((err != E_NO_REPLICA && err != E_DATA_LOST) || !unreachableOnlyOnLostDisks(sgP))
    return;
  consprintf(stdout,
             dropped ? "Changes of file system %s are lost: blocks they change had every replica on a disk deleted as "
                       "lost.\n"
                     : "Changes of file system %s cannot be written: blocks they change had every replica on a disk "
                       "deleted as lost.\n",
             sgP->getFullName());
}
