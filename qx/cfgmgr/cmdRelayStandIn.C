// STAND-IN for the command dispatcher (see cmdRelayStandIn.h).
#include "qx/cfgmgr/cmdRelayStandIn.h"

int relayedCommands;

Errno RunClientCmd(InitMessage *, int, StripeGroup *, RpcContext *)
{
  relayedCommands++;
  return E_OK;
}
