// The debug command's test words that write error-log entries, take
// memory from the daemon's pools, or parse a SAN client cache manager's
// requests (DebugTestCommand.h).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const int kNotHandled = debugCmdNotHandled;
const int kCedeDuringErrlog = 13315;
const unsigned kSenseLen = 156;

// The specific entry of the tests: a disk data structure entry whose
// sense block counts up from 0.
void specificEntry(unsigned tag, int code, const char *volume)
{
  unsigned char sense[kSenseLen];
  for (unsigned i = 0; i < kSenseLen; i++)
    sense[i] = static_cast<unsigned char>(i);
  (void)LOGSPECIFIC(1, BRIX_FSSTRUCT, tag,
                    "Invalid disk data structure.  Error code %d.  Volume %64s.  Sense Data %156h.", code, volume,
                    sense);
}

}  // namespace

// "errlog generic|specific|pair|shutdown|traceback"; any form yields
// once afterwards.
int debugErrlogCommand(const char *text, const char *)
{
  int rc = 0;
  if (strcmp(text, "errlog generic") == 0)
    (void)logGenIF(ELOG_KIND_GENERIC, __FILE__, __LINE__, 1, -1, nullptr, nullptr, 2);
  else if (strcmp(text, "errlog specific") == 0)
    specificEntry(logGetTag(), 101, "testspecific");
  else if (strcmp(text, "errlog pair") == 0)
  {
    const unsigned tag = logGetTag();
    (void)logGenIF(ELOG_KIND_GENERIC, __FILE__, __LINE__, 1, -1, nullptr, nullptr, tag);
    specificEntry(tag, 102, "testpair");
  }
  else if (strcmp(text, "errlog shutdown") == 0)
    logShutdownCalled(6, __FILE__, __LINE__, E_OK, 3, logGetTag());
  else if (strcmp(text, "errlog traceback") == 0)
    LOGASSERT_TEXT(0 != 0, "0 != 0");
  else
    rc = kNotHandled;
  Thread::cede(kCedeDuringErrlog, "cede during errlog command");
  return rc;
}

// "malloc NBLOCKS BLOCKSIZE SEGMENT": blocks taken one after the other and
// never given back, from the daemon's heap (2), the shared segment's
// unpinned pool (3) or the token manager's pool (4).
int debugMallocCommand(const char *, const char *after)
{
  int nBlocks = 0, blockSize = 0, segment = 0;
  const int got = sscanf(after, "%d %d %d", &nBlocks, &blockSize, &segment);
  if (got < 3)
  {
    dprintf("missing or invalid parameters. %d parameters out of 3\n", got < 0 ? 0 : got);
    dprintf("Syntax:\n");
    dprintf("brixadm test malloc nBlocks blockSize segment\n");
    dprintf("Where:\n");
    dprintf("nBlocks   - number of blocks to allocate\n");
    dprintf("blockSize - size of each block'\n");
    dprintf("segment   - segment number: 3 shared segment,\n");
    dprintf("                            4 token manager segment\n");
    dprintf("                            2 daemon segment\n");
    return 0;
  }
  if (nBlocks < 1 || blockSize < 1 || segment < 2 || segment > 4 || (segment != 2 && !SharedSegmentValid))
  {
    dprintf("bad parameters. %d %d %d\n", nBlocks, blockSize, segment);
    return 0;
  }
  for (int i = 0; i < nBlocks; i++)
  {
    void *p = nullptr;
    if (segment == 2)
      p = malloc(static_cast<size_t>(blockSize));
    else
    {
      MemoryPool &pool = segment == 3 ? shSeg()->unpinnedMallocPool : shSeg()->tmMallocPool;
      p = pool.shAlloc(blockSize, mdPermanent, muGeneral, nullptr,
                       segment == 3 ? "test malloc 3" : "test malloc 4");
    }
    if (p == nullptr)
    {
      dprintf("no more memory: nBlocks %d got %d\n", nBlocks, i);
      break;
    }
  }
  return 0;
}

// "assert [NODE]": an assertion failure here, or first on the node named
// (which fails with it) and then here.
int debugAssertCommand(const char *, const char *after)
{
  const char *p = after;
  while (*p == ' ' || *p == '\t')
    p++;
  if (*p == '\0')
    LOGASSERT_TEXT(false, "!\"test assert\"");
  char node[129] = "";
  NodeAddr a;
  if (sscanf(p, "%128s", node) != 1 || !debugResolveNode(myClusterCfg(), node, &a))
    return 0;
  RemoteLogAssert(myClusterCfg(), a, "!\"test assert\"", __FILE__, __LINE__, 0, 0, 0);
}

// "sigsegv": the fatal-signal path, as a real fault would take it.
int debugSigsegvCommand(const char *, const char *)
{
  (void)raise(SIGSEGV);
  return 0;
}
