// The check command's words (FsckOptions.h).
#include "qx/pfsck/FsckOptions.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/pfsck/Fsck.h"

namespace {

bool isValueWord(const char *w)
{
  return w != nullptr && w[0] != '-';
}

// A -x value: a base-10 number beginning with a digit, within int.
bool readNumber(const char *w, int *outP)
{
  if (w == nullptr || w[0] < '0' || w[0] > '9')
    return false;
  char *end = nullptr;
  long long v = strtoll(w, &end, 10);
  if (end == nullptr || *end != '\0' || v > 0x7FFFFFFF)
    return false;
  *outP = static_cast<int>(v);
  return true;
}

}  // namespace

void fsckUsage(int sock, const char *progName)
{
  (void)eprintf(sock, FsckMsgSet, 6,
                "Usage: %s Device [-n | -y] [-v | -V] [-c | -o] [-t Directory] [-N {all | mount | "
                "NodeName[,NodeName...]}]\n",
                progName);
}

void fsckDebugUsage(int sock, const char *progName)
{
  fsckUsage(sock, progName);
  (void)eprintf(sock, 0, 0, "%s",
                "\nIn addition the following are available\n\nSingle inode to check:           -xi <inodeNumber>\n"
                "Perform unneeded dup frag check: -xl\nNumber of regions per pass:      -xr <regions>\n"
                "Number of threads to use:        -xt <threadCount>\nManager does no parallel steps:  -xx\n"
                "dotdot array mmap size           -xm <bytes>\nJump to a phase                  -xp <phaseNumber>\n"
                "Allow unrecovered lost blocks    -xa\nThis usage:                      -x?\n");
}

Errno FsckOptions::parse(int sock, int argc, char **argv)
{
  const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "qxfsck";
  const auto refuse = [&](CmdLineErrMsg code, const char *word) {
    (void)printCLEM(sock, code, word);
    fsckUsage(sock, prog);
    return E_INVAL;
  };
  bool nodesGiven = false;
  for (int i = 2; i < argc; i++)
  {
    const char *w = argv[i];
    if (w == nullptr || w[0] != '-' || w[1] == '\0')
      return refuse(CLEM_BAD_OPTION, w != nullptr ? w : "");
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    const auto once = [&](unsigned bit, unsigned conflicting) {
      if ((flags & conflicting) != 0)
        return refuse(CLEM_BAD_OPTION, w);
      if ((flags & bit) != 0)
        return refuse(CLEM_OPT_TWICE, w);
      flags |= bit;
      return E_OK;
    };
    Errno err = E_OK;
    switch (w[1])
    {
      case 'n': err = once(FsckNoChanges, FsckYesToAll); break;
      case 'y': err = once(FsckYesToAll, FsckNoChanges); break;
      case 'c': err = once(FsckCompareReplicas, FsckOnline); break;
      case 'o': err = once(FsckOnline, FsckCompareReplicas); break;
      case 'v':
        if ((flags & FsckVeryVerbose) != 0)
          return refuse(CLEM_BAD_OPTION, w);
        err = once(FsckVerbose, 0);
        break;
      case 'V':
        if ((flags & FsckVerbose) != 0 && (flags & FsckVeryVerbose) == 0)
          return refuse(CLEM_BAD_OPTION, w);
        err = once(FsckVeryVerbose, 0);
        flags |= FsckVerbose;
        break;
      case 't':
        if (scratchDir != nullptr)
          return refuse(CLEM_OPT_TWICE, w);
        if (!isValueWord(next))
          return refuse(CLEM_VALUE_MISSING, w);
        scratchDir = argv[++i];
        break;
      case 'N':
        if (nodesGiven)
          return refuse(CLEM_BAD_OPTION, w);
        if (!isValueWord(next))
          return refuse(CLEM_VALUE_MISSING, "-N");
        nodesGiven = true;
        flags |= FsckNodeList;
        i++;
        if (strcmp(next, "all") == 0)
          nodes = FsckNodesAll;
        else if (strcmp(next, "mount") == 0)
          nodes = FsckNodesMount;
        else
        {
          nodes = FsckNodesList;
          nodeList = next;
        }
        break;
      case 'x':
        err = parseDebug(sock, prog, w, next, &i);
        break;
      default:
        return refuse(CLEM_BAD_OPTION, w);
    }
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

Errno FsckOptions::parseDebug(int sock, const char *prog, const char *w, const char *next, int *iP)
{
  int *valueP = nullptr;
  switch (w[2])
  {
    case 'a': flags |= FsckAllowLostBlocks; return E_OK;
    case 'l': flags |= FsckFirstRefScan; return E_OK;
    case 'x': flags |= FsckManagerNoSteps; return E_OK;
    case 'i': valueP = &singleINum; break;
    case 'm': valueP = &windowBytes; break;
    case 'p': valueP = &startPhase; break;
    case 'r': valueP = &regionsPerPass; break;
    case 't': valueP = &nThreads; break;
    case '?':
      fsckDebugUsage(sock, prog);
      return E_INVAL;
    default:
      fsckUsage(sock, prog);
      return E_INVAL;
  }
  if (!readNumber(next, valueP))
  {
    fsckDebugUsage(sock, prog);
    return E_INVAL;
  }
  (*iP)++;
  if (w[2] == 'i')
    flags |= FsckSingleInode;
  return E_OK;
}
