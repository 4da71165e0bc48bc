// The tell a token client sends the server of an object's token (see
// ServerTell.h).
#include "qx/tm/client/ServerTell.h"

#include "qx/tm/ClientToken.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/tmMessage.h"
#include "qx/tm/tmrpc/Copyset.h"

namespace {

// After a server's answer *codeP: waits out a recovery the answer (82) or
// the domain's state calls for, and takes a change of the object's server
// as 82 (*changedP true).  False when the domain was disabled meanwhile:
// the tell ends with 2.
bool settleAnswer(TokenClass *tcP, const ObjKey &key, int16_t *serverP, int32_t *changeP, int *codeP,
                  bool *changedP)
{
  tcP->tcLock();
  if (*codeP == 82 || (*codeP == E_OK && tcP->tcRecoveryState == DOMAIN_RECOVERING))
    tcP->tcAwaitRecovery();
  if (tcP->tcRecoveryState == DOMAIN_DISABLED && (*codeP == 82 || *codeP == E_OK))
  {
    tcP->tcUnlock();
    return false;
  }
  if (tcP->tcServerChanged(key, *serverP, *changeP))
  {
    tcP->tcGetServer(key, serverP, changeP);
    *codeP = 82;
    *changedP = true;
  }
  tcP->tcUnlock();
  return true;
}

}  // namespace

Errno awaitDomainRecovery(TokenClass *tcP)
{
  tcP->tcLock();
  tcP->tcAwaitRecovery();
  Errno rc = tcP->tcRecoveryState == DOMAIN_DISABLED ? 2 : E_OK;
  tcP->tcUnlock();
  return rc;
}

Errno runServerTell(TokenClass *tcP, const ObjKey &key, int16_t *serverP, int32_t *changeP, bool awaitFirst,
                    ServerTell &kind)
{
  if (awaitFirst && tcP->tcRecoveryState == DOMAIN_RECOVERING)
  {
    if (awaitDomainRecovery(tcP) != E_OK)
      return 2;
    if (tcP->tcServerChanged(key, *serverP, *changeP))
      tcP->tcGetServer(key, serverP, changeP);
  }
  for (;;)
  {
    // The message holds the answer until the grant or copyset is read.
    int code = E_OK;
    int len = kind.length();
    tcP->tcClientStats.nTellServers++;
    Errno err = E_OK;
    Message m(tcP->tcClusterP, *serverP, 1, len, nullptr, 0, &err);
    if (err != E_OK)
      return 82;
    kind.encode(m.data());
    Errno sendRc = m.Send(kind.type());
    if (sendRc == E_OK)
      code = kind.answerCode(m);
    else if (sendRc == 82)
      code = 82;
    else
      return sendRc;
    kind.trace(code);
    if (kind.endsUnsettled(code))
      return code;
    bool changed = false;
    if (!settleAnswer(tcP, key, serverP, changeP, &code, &changed))
      return 2;
    if (code == E_OK)
      return kind.granted(m);
    if (code == ST_COPYSET)
      return kind.copyset(m);
    if (code == 82 || code == 242)
    {
      Errno rc = kind.refresh(changed || code == 242);
      if (rc != E_OK)
        return rc;
      if (code == 82 && !changed && tcP->tcRecoveryState == DOMAIN_NORMAL)
        tmClientPause(kind.pauseReason());
      continue;
    }
    if (code != 301)
      return code;
    tmClientPause(kind.pauseReason());
  }
}
