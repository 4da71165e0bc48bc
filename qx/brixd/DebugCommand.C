// The debug command's dispatcher and its top-level sub-commands
// (DebugCommand.h).
#include "qx/brixd/DebugCommand.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/RunTimeConfig.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/FSOperation.h"
#include "qx/pmon/EECommand.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxWindow.h"
#include "qx/tasking/synch.h"
#include "qx/tm/TokenServer.h"

int (*debugTestCommandP)(const char *rest) = nullptr;

bool debugResolveNode(ClusterConfiguration *ccP, const char *text, NodeAddr *addrP)
{
  if (ccP != nullptr && text[0] != '\0' && ccP->parseNodeAddr(text, addrP, -1) == E_OK)
    return true;
  dprintf("invalid node name/ipaddr \"%s\".\n", text);
  return false;
}

namespace {

const size_t kScratchLen = 4096;

// Whether `thP` is a thread of the thread table (under its mutex, so the
// table does not change while it is searched).
bool knownThread(const Thread *thP)
{
  bool found = false;
  TH.stateMutex.acquire();
  for (int i = 0; i < MAX_KOVA_THREADS && !found; i++)
    found = TH.slots[i] == thP;
  TH.stateMutex.release();
  return found;
}

// "resumethread ADDR": only a thread the table knows is resumed.
int resumeThreadCommand(const char *rest)
{
  unsigned long addr = 0;
  if (sscanf(rest, "%lx", &addr) != 1)
    return debugCmdNotHandled;
  auto *thP = reinterpret_cast<Thread *>(addr);
  if (addr == 0 || !knownThread(thP))
  {
    dprintf("0x%lX is not the address of a thread; nothing resumed\n", addr);
    return 0;
  }
  dprintf("Resuming thread 0x%lX\n", addr);
  Thread::resume(thP);
  return 0;
}

// Whether [addr, addr + len) lies inside the mapped window on the shared
// segment.
bool inWindow(unsigned long addr, size_t len)
{
  return SharedSegmentSwizzledMax != 0 && addr >= SharedSegmentSwizzledBase &&
         addr + len - 1 <= SharedSegmentSwizzledMax && addr + len > addr;
}

// "signalcond ADDR": only a live condition variable of the segment, and
// only when its associated mutex, also in the segment, can be taken.
int signalCondCommand(const char *rest)
{
  unsigned long addr = 0;
  if (sscanf(rest, "%lx", &addr) != 1)
    return debugCmdNotHandled;
  auto *cvP = reinterpret_cast<ThCond *>(addr);
  if (addr % 4 != 0 || !inWindow(addr, sizeof(ThCond)) ||
      __atomic_load_n(&cvP->condvarMagic, __ATOMIC_ACQUIRE) != CONDVAR_MAGIC)
  {
    dprintf("0x%lX is not the address of a condition variable in the shared segment; nothing signalled\n", addr);
    return 0;
  }
  dprintf("Signalling condition variable 0x%lX\n", addr);
  unsigned long mutexAddr = __atomic_load_n(&cvP->ctlMutexP, __ATOMIC_ACQUIRE);
  if (mutexAddr >= SharedSegmentKernelBase && mutexAddr <= SharedSegmentKernelMax)
    mutexAddr = static_cast<uint32_t>(mutexAddr + SharedSegmentOffset);
  auto *mutexP = reinterpret_cast<BaseMutexClass *>(mutexAddr);
  if (mutexAddr % 4 == 0 && inWindow(mutexAddr, sizeof(BaseMutexClass)) &&
      __atomic_load_n(&mutexP->mutexMagic, __ATOMIC_ACQUIRE) == MUTEX_MAGIC && mutexP->tryAcquire())
  {
    cvP->signal();
    mutexP->release();
  }
  else
    dprintf("Could not acquire associated mutex at 0x%lX; did not signal condvar\n", mutexAddr);
  return 0;
}

// Whether `word` is `name`: exact compares the terminating zero too.
bool matches(const char *word, const char *name)
{
  return strcmp(word, name) == 0;
}

// The dispatch of one sub-command; 0, debugCmdNotHandled or
// debugCmdQuiet.
int dispatch(const char *word, const char *rest)
{
  // The words that open or lock files (the test words) run as a job of
  // the daemon's, whichever form brought them.
  DaemonJobOpContext job;
  int rc = debugCmdNotHandled;
  if (matches(word, "dump"))
    rc = DoDumpCommand(rest, nullptr, 0, 1) == 1 ? 0 : debugCmdNotHandled;
  if (matches(word, "saferdump"))
    rc = DoDumpCommand(rest, nullptr, 1, 0) == 1 ? 0 : debugCmdNotHandled;
  else if (matches(word, "tokenmgr"))
  {
    DoTokenMgrCmd(rest);
    rc = 0;
  }
  else if (matches(word, "resumethread"))
    rc = resumeThreadCommand(rest);
  else if (matches(word, "signalcond"))
    rc = signalCondCommand(rest);
  else if (matches(word, "test"))
    rc = debugTestCommand(rest);
  else if (matches(word, "quorum"))
  {
    (void)SetNodeQuorum(rest[0] == '\0' ? 0 : 1, rest);
    rc = 0;
  }
  else if (matches(word, "eventsExporter"))
  {
    DoEventsExporterCmd(rest);
    rc = 0;
  }
  else if (matches(word, "showCfgValue"))
    rc = showConfig(rest) == E_OK ? 0 : debugCmdNotHandled;
  else if (matches(word, "resetstats"))
  {
    debugResetStats();
    rc = 0;
  }
  return rc;
}

// The end every form shares: the unrecognized-command line when not
// handled; 0 or 22.
int finish(int rc, const char *word, const char *rest)
{
  if (rc == debugCmdNotHandled)
    dprintf("Unrecognized command: %s %s\n", word, rest);
  return rc == 0 ? 0 : debugCmdNotHandled;
}

thread_local int commandClient = -1;

}  // namespace

int debugCommandClient()
{
  return commandClient;
}

Errno runQXDebug(int client, int argc, char **argv)
{
  // The scratch buffers the sub-commands may use; without them nothing
  // runs and nothing is printed.
  char *scratch1 = static_cast<char *>(malloc(kScratchLen));
  char *scratch2 = static_cast<char *>(malloc(kScratchLen));
  if (scratch1 == nullptr || scratch2 == nullptr)
  {
    free(scratch1);
    free(scratch2);
    return E_NOMEM;
  }
  const char *word = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const char *rest = argc > 1 && argv[1] != nullptr ? argv[1] : "";
  dprintfInit(client);
  const int prevClient = commandClient;
  commandClient = client;
  const int rc = finish(dispatch(word, rest), word, rest);
  commandClient = prevClient;
  dprintfTerm();
  free(scratch1);
  free(scratch2);
  return rc == 0 ? E_OK : E_INVAL;
}

int runQXDebugWords(const char *words)
{
  FILE *prev = dprintfSetDumpFile(stdout);
  const size_t len = strcspn(words, " \t");
  const std::string word(words, len);
  const char *rest = words + len;
  while (*rest == ' ' || *rest == '\t')
    rest++;
  const int rc = finish(dispatch(word.c_str(), rest), word.c_str(), rest);
  fflush(stdout);
  (void)dprintfSetDumpFile(prev);
  return rc;
}

// The dispatcher runs the debug command (code 14) through here.
static const bool registered =
    (debugRoutingWordsP = runQXDebugWords, setCmdHandler(CMD_DEBUG, cmdHandlerNoSG<runQXDebug>), true);
