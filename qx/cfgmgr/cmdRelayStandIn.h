// STAND-IN until the daemon side of the administration commands exists:
// `InitMessage`, the command message a tool sends (36 bytes, the tool's
// socket address at 12), and `RunClientCmd`, the dispatcher that connects
// back to the tool and runs the command.  Here the dispatcher only counts
// the commands relayed to it, which the tests read.
#ifndef QX_CFGMGR_CMDRELAYSTANDIN_H
#define QX_CFGMGR_CMDRELAYSTANDIN_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct RpcContext;
class StripeGroup;

struct InitMessage
{
  uint32_t header[3];
  uint16_t sinFamily;  // the tool's sockaddr_in from here
  uint16_t sinPort;
  uint32_t sinAddr;
  uint8_t sinZero[8];
  uint32_t tail[2];
};
static_assert(sizeof(InitMessage) == 36);
static_assert(offsetof(InitMessage, sinFamily) == 12);

Errno RunClientCmd(InitMessage *msgP, int client, StripeGroup *sgP, RpcContext *rctxP);

extern int relayedCommands;

#endif
