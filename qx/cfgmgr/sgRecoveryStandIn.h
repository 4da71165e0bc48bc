// STAND-INS for what membership asks of the network shared disks when
// nodes fail, until that subsystem takes them over.
#ifndef QX_CFGMGR_SGRECOVERYSTANDIN_H
#define QX_CFGMGR_SGRECOVERYSTANDIN_H

#include "qx/cfgmgr/NodeArray.h"

// The NSD layer's steps when nodes fail (`doNsdServerTakeover`,
// `NsdNodeLeavePhaseOne`), set when it starts: this library does not link
// it.  Null: no NSD layer runs, nothing to take over.
extern void (*nsdServerTakeoverP)(NodeAddr failed);
extern void (*nsdNodeLeavePhaseOneP)(const NodeArray *failed);

#endif
