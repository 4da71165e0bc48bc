// The operations on a file system's DMAPI disposition table (the layout
// lives with the cluster manager's records): which session receives each
// event type.  None takes a lock: the caller holds the lock of whatever
// contains the table.
#ifndef QX_DMAPI_DMDISP_H
#define QX_DMAPI_DMDISP_H

#include <stdint.h>

#include "qx/cfgmgr/MgrMsgs.h"

// The set of every event, bits 0 to 22 (type t is bit t - 1).
const uint32_t DM_ALL_EVENTS = 0x7FFFFF;

// The name of event type `type` ("INVALID" for one outside 0 to 23).
const char *dmEventName(int type);

// Every entry empty, the unused bytes zero.
void dmDispInit(dmDisp *tableP);
// Types 1 to 23: a set bit gives the type to {sid, node}; a clear bit
// empties the type where `sid` holds it.  Bits 23 to 31 mean nothing.
void dmDispUpdate(dmDisp *tableP, uint64_t sid, NodeAddr node, uint32_t events);
// The event set `sid` holds.
uint32_t dmDispEventsOf(const dmDisp *tableP, uint64_t sid);
// Types 1 to 23 of `fromP` (session and node) into `toP`.
void dmDispCopy(dmDisp *toP, const dmDisp *fromP);
// Every entry of `sid` emptied; whether any was.
bool dmDispRemoveSession(dmDisp *tableP, uint64_t sid);
// Every entry of `sid` naming another node moved to `node`; whether any
// was.
bool dmDispChangeNode(dmDisp *tableP, uint64_t sid, NodeAddr node);
// The table for the dump command (the MOUNT entry is never shown).
void dmDispDump(const dmDisp *tableP);

#endif
