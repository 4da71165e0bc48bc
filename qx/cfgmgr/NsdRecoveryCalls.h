// What membership asks of the network shared disks when nodes fail.  The
// NSD layer sets these when it starts: this library does not link it.
#ifndef QX_CFGMGR_NSDRECOVERYCALLS_H
#define QX_CFGMGR_NSDRECOVERYCALLS_H

#include "qx/cfgmgr/NodeArray.h"

// This node takes over the disks it serves together with a failed node
// (`doNsdServerTakeover`), and the first phase of the NSD recovery of
// leaving nodes (`NsdNodeLeavePhaseOne`).  Null: no NSD layer runs, nothing
// to take over.
extern void (*nsdServerTakeoverP)(NodeAddr failed);
extern void (*nsdNodeLeavePhaseOneP)(const NodeArray *failed);

#endif
