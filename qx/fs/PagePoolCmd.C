// The page pool command (code 27): shows this node's page pool, or
// changes its size ("-s", at least 4 MiB) and the dirty-buffer limit
// that follows from it.
#include "qx/fs/PagePoolCmd.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/fs/GlobalFS.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const int PoolMsgSet = 1;
const long long MinPoolBytes = 4194304;
// The pool counts in KiB words of 32 bits.
const long long MaxPoolBytes = static_cast<long long>(INT32_MAX) * 1024;

void usageQXChangePool(int fd, const char *prog)
{
  (void)cprintf(fd, PoolMsgSet, 40, "Usage: %s [-s new_pagepool] [-h[elp]]\n", prog);
}

Errno poolUsageError(int fd, const char *prog)
{
  usageQXChangePool(fd, prog);
  return E_INVAL;
}

// The new size in bytes, or -1 when none is asked for.
Errno parsePoolArgs(int fd, int argc, char **argv, long long *bytesP)
{
  const char *prog = argv[0];
  *bytesP = -1;
  if (argc < 2)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    return poolUsageError(fd, prog);
  }
  unsigned seenS = 0;
  for (int i = 1; i < argc; i++)
  {
    const char *o = argv[i];
    if (strcmp(o, "-s") == 0)
    {
      if (dup_opt_chk(fd, &seenS, o, usageQXChangePool, prog, argc - i) != E_OK)
        return E_INVAL;
      if (validate_and_cvt_int64(fd, o, argv[++i], bytesP, 1, 1, MinPoolBytes, MaxPoolBytes, 1) != E_OK)
        return E_INVAL;
    }
    else if (strcmp(o, "-h") == 0 || strcmp(o, "-help") == 0)
      return poolUsageError(fd, prog);
    else
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, o);
      return poolUsageError(fd, prog);
    }
  }
  return E_OK;
}

}  // namespace

Errno runQXChangePool(int fd, int argc, char **argv)
{
  long long bytes = -1;
  Errno err = parsePoolArgs(fd, argc, argv, &bytes);
  if (err != E_OK)
    return err;
  PageAllocator *poolP = PagePoolP;
  if (poolP == nullptr)
    return E_NOTREADY;
  if (bytes < 0)
  {
    const int kb = poolP->totalPages * 4, blockKB = shSeg()->maxblocksize / 1024;
    return cprintf(fd, PoolMsgSet, 204, "Current pool size %dK = %.2fM\nmax block size: %dK = %.2fM\n", kb,
                   kb / 1024.0, blockKB, blockKB / 1024.0);
  }
  int sizeKB = static_cast<int>(bytes / 1024);
  err = poolP->changePoolSize(&sizeKB);
  if (err != E_OK)
  {
    (void)eprintf(fd, PoolMsgSet, 202, "Error changing pool size.\n");
    (void)printErrnoMsg(fd, err, nullptr);
    return err;
  }
  (void)cprintf(fd, PoolMsgSet, 342, "Pool size changed to %dK = %.2fM\n", sizeKB, sizeKB / 1024.0);
  PagePoolSize = static_cast<int64_t>(sizeKB) * 1024;
  if (GlobalFS *gP = gblFS())
    gP->recalcMaxDirtyBuffers();
  return E_OK;
}

void registerPagePoolCommand()
{
  setCmdHandler(27, cmdHandlerNoSG<runQXChangePool>);
}
