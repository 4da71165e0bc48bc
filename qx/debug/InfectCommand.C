// The fault injector's entry and command loop (Infect.h).
#include "qx/debug/Infect.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/fs/DaemonJobCmd.h"

namespace {

const int InjectLineLen = 1024;
const int CmdInfect = 28;

const char InjectHelp[] =
    "metadata inode# fb [+|-]#|fs [+|-]#|sb [+|-]#|cksm|indlvl|gen # \n"
    " - change metadata information\n"
    "blockAddr inode# [data|ind block# disk#:sector#]\n"
    " - change data or indirect block address to address given\n"
    "log [inode#] \n"
    " - invalidate a log file\n"
    "directory inode# [parent inode#|entry inode# gen #|...] \n"
    " - change the directory information\n"
    "data inode# [offset|blk#:sub#] len [pattern]\n"
    " - change the value of the data\n"
    "imap  \n"
    " - enter inode map manipulation menu\n"
    "help or ? \n"
    " - display help message \n"
    "quit or q \n"
    " - exit program\n"
    "\n"
    "All numbers may be entered in hex by prefixing with '0x'\n"
    "\n";

// An inode number word: hexadecimal after "0x", else decimal; a word that
// is not a number keeps *valP.
void inodeWord(const char *w, int *valP)
{
  if (w == nullptr)
    return;
  const bool hex = w[0] == '0' && w[1] == 'x';
  const char *p = hex ? w + 2 : w;
  char *end = nullptr;
  const long long v = strtoll(p, &end, hex ? 16 : 10);
  if (end != p && v >= INT32_MIN && v <= INT32_MAX)
    *valP = static_cast<int>(v);
}

}  // namespace

namespace infect
{

void DoHelp(int fd)
{
  (void)cprintf(fd, 0, 0, "%s", InjectHelp);
}

void doInject(int fd, StripeGroup *sgP, int argc, char **argv)
{
  int inodeNum = 0;
  bool oneShot = argc > 0;
  for (;;)
  {
    char line[InjectLineLen] = "";
    if (oneShot)
    {
      size_t len = 0;
      for (int i = 0; i < argc && argv[i] != nullptr; i++)
      {
        const size_t w = strlen(argv[i]);
        if (len + w + 2 > sizeof line)
          break;
        memcpy(line + len, argv[i], w);
        len += w;
        line[len++] = ' ';
      }
      line[len] = '\0';
      argc = 0;
    }
    else if (cgets(line, sizeof line, fd, 0, 0, "Enter command.  Type ? for help.\n") != E_OK)
      return;
    line[strcspn(line, "\n")] = '\0';
    char *save = nullptr;
    const char *cmd = strtok_r(line, " \t", &save);
    const char *w1 = cmd != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    const char *w2 = w1 != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
    const char *rest = save != nullptr ? save : "";
    const bool ranOnce = oneShot;
    if (cmd == nullptr)
    {
      if (ranOnce)
        return;
      continue;
    }
    if (strcmp(cmd, "quit") == 0 || strcmp(cmd, "q") == 0)
      return;
    const bool known = strcmp(cmd, "metadata") == 0 || strcmp(cmd, "blockAddr") == 0 || strcmp(cmd, "data") == 0 ||
                       strcmp(cmd, "log") == 0 || strcmp(cmd, "directory") == 0 || strcmp(cmd, "dir") == 0 ||
                       strcmp(cmd, "imap") == 0;
    const bool needsInode = strcmp(cmd, "log") != 0 && strcmp(cmd, "imap") != 0;
    if (!known || (needsInode && w1 == nullptr))
      DoHelp(fd);
    else
    {
      inodeWord(w1, &inodeNum);
      // Without its second word the dialogue goes on at the terminal.
      if (w2 == nullptr)
        oneShot = false;
      const bool showFirst = w2 == nullptr && (strcmp(cmd, "metadata") == 0 || strcmp(cmd, "blockAddr") == 0 ||
                                               strcmp(cmd, "data") == 0);
      if (showFirst)
        DoInode(fd, inodeNum, sgP, 0);
      if (strcmp(cmd, "metadata") == 0)
        DoMetadata(fd, inodeNum, sgP, w2, rest);
      else if (strcmp(cmd, "blockAddr") == 0)
        DoAddr(fd, inodeNum, sgP, w2, rest);
      else if (strcmp(cmd, "data") == 0)
        DoData(fd, sgP, inodeNum, w2, rest);
      else if (strcmp(cmd, "log") == 0)
        (void)cprintf(fd, 0, 0, "Changes to log files not yet implemented\n");
      else if (strcmp(cmd, "imap") == 0)
        DoIMap(fd, sgP);
      else
        (void)cprintf(fd, 0, 0, "Changes to directories not yet implemented\n");
    }
    if (ranOnce && oneShot)
      return;
  }
}

}  // namespace infect

Errno runInfect(int fd, StripeGroup *sgP, int argc, char **argv)
{
  if (sgP == nullptr)
  {
    if (argc >= 2 && argv[1] != nullptr)
      (void)printCLEM(fd, CLEM_BAD_DEVICE, argv[1]);
    else
      (void)printCLEM(fd, CLEM_NO_DEVICE);
    return 19;
  }
  infect::doInject(fd, sgP, argc > 2 ? argc - 2 : 0, argv + 2);
  return E_OK;
}

void registerInfectCommand()
{
  setCmdHandler(CmdInfect, daemonJobCmd<sgCmdHandler<runInfect>>);
}
