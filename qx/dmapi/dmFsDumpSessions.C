// The node's session list in the file system layer's "fs" dump
// (dmFsDumpSessions.h).  The dump takes no lock, also when it is written
// at a crash: the list's pointer and counts are read again for every
// entry, and no entry past the room allocated is read.
#include "qx/dmapi/dmFsDumpSessions.h"

#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/fs/DumpFS.h"
#include "qx/fs/GlobalFS.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// Entry i of the list as it is now, copied; false once i is past the
// entries the list holds.
bool entryAt(const GlobalFS *g, int i, int end, dmSessionLocatorAndInfo *eP)
{
  const dmSessionLocatorAndInfo *listP = g->dmSessList.get();
  const int allocated = __atomic_load_n(&g->dmNumAllocated, __ATOMIC_RELAXED);
  if (listP == nullptr || i >= end || i >= allocated)
    return false;
  memcpy(eP, &listP[i], sizeof *eP);
  return true;
}

void dumpEntry(const dmSessionLocatorAndInfo &e)
{
  char node[IPADDR_STRLEN + 16];
  char info[sizeof e.info + 1] = {};
  memcpy(info, e.info, sizeof e.info);
  char ticks[16];
  if (e.cleanupTicks == dmInactiveCleanupTicks())
    strcpy(ticks, "inactive");
  else
    snprintf(ticks, sizeof ticks, "%d", e.cleanupTicks);
  dprintf("     sessid:%llX:\n", static_cast<unsigned long long>(e.sid.get()));
  dprintf("          Node:%s, partial_info:%s, CleanupTicks:%s\n", NodeAddr(static_cast<int32_t>(e.node)).tostring(node),
          info, ticks);
}

void dumpSessions(const GlobalFS *g)
{
  const int registered = __atomic_load_n(&g->dmNumSessRegForMount, __ATOMIC_RELAXED);
  dprintf("  DMAPI: %d DM sessions are registered for mount:\n", registered);
  dmSessionLocatorAndInfo e;
  for (int i = 0; entryAt(g, i, __atomic_load_n(&g->dmNumSessRegForMount, __ATOMIC_RELAXED), &e); i++)
    dumpEntry(e);
  const int first = __atomic_load_n(&g->dmNumSessRegForMount, __ATOMIC_RELAXED);
  dprintf("  DMAPI: %d DM sessions are not registered for mount:\n",
          __atomic_load_n(&g->dmNumSess, __ATOMIC_RELAXED) - first);
  for (int i = first; entryAt(g, i, __atomic_load_n(&g->dmNumSess, __ATOMIC_RELAXED), &e); i++)
    dumpEntry(e);
}

}  // namespace

void dmRegisterFsDumpSessions()
{
  fsDumpDmSessionsP = dumpSessions;
}
