// The figures of this node's token load that the cluster manager weighs
// when it places a file system's manager: the node's free token memory,
// the request to shrink its token caches to make room for a manager, and
// one file system's token statistics.  The token manager sits above the
// cluster configuration and puts its own calls in when it starts
// (qx/tm/TokenLoad.C); a daemon without one (alone in its cluster) serves
// no tokens: it reports nothing in use (zeros, pctFreeSpace 100), has no
// cache to shrink, and knows no file system's statistics (2).
#ifndef QX_CFGMGR_LOADFIGURES_H
#define QX_CFGMGR_LOADFIGURES_H

#include "qx/cfgmgr/LoadStats.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"

struct LoadFigureCalls
{
  void (*query)(newHomeStats *outP);
  void (*makeSpace)();
  Errno (*sgStats)(SgNewHomeStats *outP, DiskUID id);
};
extern LoadFigureCalls loadFigureCalls;

inline void handleNewHomeQuery(newHomeStats *outP)
{
  loadFigureCalls.query(outP);
}
inline void handleNewHomeSpace()
{
  loadFigureCalls.makeSpace();
}
[[nodiscard]] inline Errno setSGStats(SgNewHomeStats *outP, DiskUID id)
{
  return loadFigureCalls.sgStats(outP, id);
}

#endif
