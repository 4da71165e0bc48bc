// Whether SAN clients hold a file's block map (SanClients.h).
#include "qx/fs/SanClients.h"

#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/OpenFile.h"

bool sanClientsActive(OpenFile *ofP)
{
  bool active = false;
  if (ofP->lockSanMNodeState() == E_OK)
  {
    // A lease that ran out (or was never set) holds nothing: its state
    // goes first, unless a command pins it.
    if (!ofP->sanMNOFStateP.get()->expired(HiResTime::now()))
      active = true;
    else
    {
      ofP->doSanClearMNState();
      active = ofP->sanMNOFStateP.get() != nullptr;
    }
  }
  ofP->unlockSanMNodeState();
  return active;
}
