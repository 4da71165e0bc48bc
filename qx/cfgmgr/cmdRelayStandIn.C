// STAND-IN for the command dispatcher (see cmdRelayStandIn.h).
#include "qx/cfgmgr/cmdRelayStandIn.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/CmdChannel.h"

int relayedCommands;
Errno (*cmdHandlerStandInP)(int code, int fd, int argc, char **argv) = nullptr;

[[nodiscard]] Errno RunClientCmd(InitMessage *msgP, int fd, StripeGroup *, RpcContext *)
{
  __atomic_add_fetch(&relayedCommands, 1, __ATOMIC_SEQ_CST);
  if (fd == -1)
  {
    Errno err = socketConnect(msgP->toolAddr, msgP->toolPid, &fd);
    if (err != E_OK)
      return err;
  }
  int argc = 0, argLen = 0;
  char *argBuf = nullptr;
  Errno err = getParams(fd, msgP->toolPid, &argc, &argBuf, &argLen);
  char **argv = nullptr;
  if (err == E_OK)
  {
    argv = new (std::nothrow) char *[argc + 1];
    if (argv == nullptr)
      err = E_NOMEM;
    else
    {
      char *p = argBuf;
      for (int i = 0; i < argc; i++, p += strlen(p) + 1)
        argv[i] = p;
      argv[argc] = nullptr;
    }
  }
  if (err == E_OK)
    err = cmdHandlerStandInP != nullptr ? cmdHandlerStandInP(msgP->hdr.code, fd, argc, argv)
                                         : KovaErrno(ENOSYS);
  (void)resetConnection(fd, msgP->toolPid, CMD_STATUS, err);
  delete[] argv;
  free(argBuf);
  return err;
}
