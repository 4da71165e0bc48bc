// STAND-IN for the token manager's resource monitor, whose figures the
// cluster manager weighs when it places a file system's manager.  No
// token server counts its load yet, so:
// - `handleNewHomeQuery` reports a node with nothing in use: every figure
//   0, `pctFreeSpace` 100 (all free), `grade` 0;
// - `handleNewHomeSpace`, the request to shrink this node's token caches
//   to make room for a manager, does nothing: no cache holds anything to
//   give back;
// - `setSGStats`, the statistics of one file system's token domain, answers
//   "not supported", so no file system has statistics yet and the choice
//   of a manager rests on the node figures alone.
#ifndef QX_CFGMGR_RESOURCEMONITORSTANDIN_H
#define QX_CFGMGR_RESOURCEMONITORSTANDIN_H

#include "qx/cfgmgr/LoadStats.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"

void handleNewHomeQuery(newHomeStats *outP);
void handleNewHomeSpace();
[[nodiscard]] Errno setSGStats(SgNewHomeStats *outP, DiskUID id);

#endif
