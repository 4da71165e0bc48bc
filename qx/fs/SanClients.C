// Whether SAN clients hold a file's block map (SanClients.h).
#include "qx/fs/SanClients.h"

#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/inodeRevokeStandIn.h"

bool sanClientsActive(OpenFile *ofP)
{
  HiResTime expiry = *HiResTime::neverP;
  if (!inodeRevokeStandIns.sanMNOFState(ofP, &expiry))
    return false;
  if (expiry != *HiResTime::neverP && expiry > HiResTime::now())
    return true;
  inodeRevokeStandIns.clearSanMNState(ofP);
  return inodeRevokeStandIns.sanMNOFState(ofP, &expiry);
}
