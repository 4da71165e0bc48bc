// The disposition table's operations (dmDisp.h).
#include "qx/dmapi/dmDisp.h"

#include <stdio.h>

#include "qx/dmapi/shared/dmRecords.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const char EventStrings[DM_EVENT_MAX][12] = {
  "INVALID", "CLOSE",      "MOUNT",   "PREUNMOUNT", "UNMOUNT", "NOSPACE",     "DEBUT",     "CREATE",
  "POSTCREATE", "REMOVE",  "POSTREMOVE", "RENAME",  "POSTRENAME", "SYMLINK", "POSTSYMLINK", "LINK",
  "POSTLINK", "READ",      "WRITE",   "TRUNCATE",   "ATTRIBUTE", "CANCEL",  "DESTROY",     "USER",
};

const NodeAddr NoNode = NodeAddr(-1);
// The event types that have entries: 1 to 23.
const int FirstType = static_cast<int>(DM_EVENT_INVALID) + 1;
const int EndType = static_cast<int>(DM_EVENT_MAX);

void empty(dmDispEntry &e)
{
  e.sessionId = 0;
  e.owner = NoNode;
  e.unused = 0;
}

}  // namespace

const char *dmEventName(int type)
{
  return type >= FirstType && type < EndType ? EventStrings[type] : EventStrings[DM_EVENT_INVALID];
}

void dmDispInit(dmDisp *tableP)
{
  for (dmDispEntry &e : tableP->entry)
    empty(e);
}

void dmDispUpdate(dmDisp *tableP, uint64_t sid, NodeAddr node, uint32_t events)
{
  for (int t = FirstType; t < EndType; t++)
  {
    dmDispEntry &e = tableP->entry[t];
    if ((events & 1u << (t - 1)) != 0)
    {
      e.sessionId = sid;
      e.owner = node;
    }
    else if (e.sessionId == sid)
      empty(e);
  }
}

uint32_t dmDispEventsOf(const dmDisp *tableP, uint64_t sid)
{
  uint32_t bits = 0;
  for (int t = FirstType; t < EndType; t++)
    if (tableP->entry[t].sessionId == sid)
      bits |= 1u << (t - 1);
  return bits;
}

void dmDispCopy(dmDisp *toP, const dmDisp *fromP)
{
  for (int t = FirstType; t < EndType; t++)
  {
    toP->entry[t].sessionId = fromP->entry[t].sessionId;
    toP->entry[t].owner = fromP->entry[t].owner;
  }
}

bool dmDispRemoveSession(dmDisp *tableP, uint64_t sid)
{
  bool changed = false;
  for (int t = FirstType; t < EndType; t++)
    if (tableP->entry[t].sessionId == sid)
    {
      empty(tableP->entry[t]);
      changed = true;
    }
  return changed;
}

bool dmDispChangeNode(dmDisp *tableP, uint64_t sid, NodeAddr node)
{
  bool changed = false;
  for (int t = FirstType; t < EndType; t++)
  {
    dmDispEntry &e = tableP->entry[t];
    if (e.sessionId == sid && e.owner != node)
    {
      e.owner = node;
      changed = true;
    }
  }
  return changed;
}

void dmDispDump(const dmDisp *tableP)
{
  bool any = false;
  for (int t = FirstType; t < EndType; t++)
  {
    const dmDispEntry &e = tableP->entry[t];
    if (t == static_cast<int>(DM_EVENT_MOUNT) || e.sessionId == 0)
      continue;
    if (!any)
      dprintf("    DMAPI Disposition is set for the following events:\n");
    any = true;
    char node[64];
    char line[100];
    snprintf(line, sizeof line, "      %s event: sessid %llX (node %s).\n", EventStrings[t],
             static_cast<unsigned long long>(e.sessionId), e.owner.tostring(node));
    dprintf("%s", line);
  }
  if (!any)
    dprintf("    DMAPI disposition is not set for any event.\n");
}
