// STAND-IN for the command dispatcher (see cmdRelayStandIn.h).
#include "qx/cfgmgr/cmdRelayStandIn.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/ControlCmd.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/Thread.h"

int relayedCommands;
int (*standInDebugCommand)(const char *words) = nullptr;
Errno (*standInDebugHandler)(int client, int argc, char **argv) = nullptr;

void runDebugStandIn(const InitMessage *msgP)
{
  // A tool that sends its words as the argument vector leaves the text
  // empty.
  if (msgP->hdr.code == CMD_DEBUG && standInDebugCommand != nullptr && msgP->routing[0] != '\0')
    (void)standInDebugCommand(msgP->routing);
}
Errno (*cmdHandlerStandInP)(int code, int fd, int argc, char **argv) = nullptr;

namespace {

const int CONTROL_COMMAND = 26;

#ifdef KOVA_TEST_HOOKS
// Test builds only.
Errno testHook(int, int fd, int argc, char **argv)
{
  const char *what = argc > 1 ? argv[1] : "";
  if (strcmp(what, "print") == 0)
  {
    Errno err = cprintf(fd, -1, -1, "%s has %d disks\n", argc > 2 ? argv[2] : "", argc);
    if (err == E_OK)
      err = eprintf(fd, -1, -1, "%ld|%lld|%.1f|%x%%\n", -1L, 1LL << 40, 2.5, 255u);
    return err;
  }
  if (strcmp(what, "ask") == 0)
  {
    int answer = -1;
    Errno err = cgetyesno(&answer, fd, -1, -1, "Go on? ");
    return err != E_OK ? err : cprintf(fd, -1, -1, "answer %d\n", answer);
  }
  if (strcmp(what, "gets") == 0)
  {
    char line[64];
    Errno err = cgets(line, sizeof line, fd, -1, -1, "Name: ");
    return err != E_OK ? err : cprintf(fd, -1, -1, "line %s", line);
  }
  if (strcmp(what, "read") == 0 && argc > 2)
  {
    int n = atoi(argv[2]);
    if (n < 0 || n > 4000)
      return E_INVAL;
    char buf[4001];
    Errno err = creads(buf, n, fd);
    buf[n] = '\0';
    return err != E_OK ? err : cprintf(fd, -1, -1, "read %s\n", buf);
  }
  if (strcmp(what, "status") == 0 && argc > 2)
    return atoi(argv[2]);
  if (strcmp(what, "wait") == 0)
  {
    Errno err;
    while ((err = chk_for_client_term(fd)) == E_OK)
      Thread::delayFor(HiResTime(0, 10000000), 0, "waiting for the tool to go");
    return err == 50 ? E_OK : err;
  }
  return KovaErrno(ENOSYS);
}
#endif

Errno controlCommand(int, int fd, int argc, char **argv)
{
  return runQXControl(fd, argc, argv);
}

Errno debugCommand(int, int fd, int argc, char **argv)
{
  return standInDebugHandler(fd, argc, argv);
}

Errno (*handlerFor(int code))(int, int, int, char **)
{
  if (cmdHandlerStandInP != nullptr)
    return cmdHandlerStandInP;
  if (code == CONTROL_COMMAND)
    return controlCommand;
  if (code == CMD_DEBUG && standInDebugHandler != nullptr)
    return debugCommand;
#ifdef KOVA_TEST_HOOKS
  const char *hook = getenv("KOVA_CMD_TEST_HOOK");
  return hook != nullptr && strcmp(hook, "1") == 0 ? testHook : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace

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
  {
    Errno (*handler)(int, int, int, char **) = handlerFor(msgP->hdr.code);
    err = handler != nullptr ? handler(msgP->hdr.code, fd, argc, argv) : KovaErrno(ENOSYS);
  }
  (void)resetConnection(fd, msgP->toolPid, CMD_STATUS, err);
  delete[] argv;
  free(argBuf);
  return err;
}
