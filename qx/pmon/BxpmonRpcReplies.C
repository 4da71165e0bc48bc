#include "qx/pmon/BxpmonRpcReplies.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/ControlCmd.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/pmon/BxpmonNodeNugget.h"

char *bxpmon_reassembleRequest(const char *name, const char *arg, const char *rest)
{
  size_t len = strlen("bxpmon ") + strlen(name) + 1;
  if (arg != nullptr)
    len += 1 + strlen(arg);
  if (rest != nullptr)
    len += 1 + strlen(rest);
  char *lineP = static_cast<char *>(malloc(len));
  if (lineP == nullptr)
    return nullptr;
  strcpy(lineP, "bxpmon ");
  strcat(lineP, name);
  for (const char *part : {arg, rest})
    if (part != nullptr)
    {
      strcat(lineP, " ");
      strcat(lineP, part);
    }
  return lineP;
}

bool bxpmonHaveQuorum(ClusterConfiguration *ccP)
{
  return ccP != nullptr && ccP->IHaveJoined && !ccP->quorumLossStarted;
}

Errno bxpmon_quorumLossResponse(const char *requestLine, EEReply *replyP)
{
  BxpmonNodeNugget me;
  uint32_t sec = 0, usec = 0;
  bxpmon_TOD(&sec, &usec);
  return replyP->add("_bxpmon::rpc-failure_ _n_ %s _nn_ %s _req_ %s _rc_ %d _t_ %u _tu_ %u\n", me.addr, me.name,
                     requestLine, E_QUORUM_NOT_REACHED, sec, usec);
}

Errno bxpmon_rpcFailure(const char *failedAddr, const char *failedName, const char *requestLine, int code,
                        EEReply *replyP)
{
  BxpmonNodeNugget me;
  uint32_t sec = 0, usec = 0;
  bxpmon_TOD(&sec, &usec);
  EEReply lines;
  Errno err = lines.add("_bxpmon::rpc-failure_ _n_ %s _nn_ %s _fn_ %s _fnn_ %s _req_ %s _rc_ %d _t_ %u _tu_ %u\n",
                        me.addr, me.name, failedAddr, failedName, requestLine, code, sec, usec);
  if (err == E_OK)
    err = lines.add("_subresponse_ end\n");
  if (err == E_OK)
    replyP->take(&lines);
  return err;
}
