// What the cluster configuration's manager messages need of this node's
// stripe groups, which sit above it: the no-manager notice to a file
// system's manager data (SGMgrData::no_mgr) and the file systems whose
// manager this node knows, for the answer to a new cluster manager's
// takeover query.  The manager library registers them
// (qx/cfgmgr/sgmgr/SGMgrAppoint.C); a program without stripe groups has none
// to tell and none to report.
#ifndef QX_CFGMGR_MGRSGCALLS_H
#define QX_CFGMGR_MGRSGCALLS_H

#include <stdint.h>

#include <functional>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;
struct dmDisp;

// One file system with a known manager: name, id, manager, appointment
// number, and this node's DMAPI disposition table of it (null when the
// node holds none).
using ManagedFSVisitor =
    std::function<void(const char *name, const DiskUID &id, NodeAddr mgr, int32_t seq, const dmDisp *tableP)>;

struct MgrSGCalls
{
  // The stripe group of `name` in `ccP`, when this node has one, learns
  // that the file system has no manager.
  void (*noMgr)(ClusterConfiguration *ccP, const char *name, uint32_t flag, NodeAddr lastMgr, Errno err);
  // Every stripe group of `ccP` whose manager is known (neither -1 nor
  // -2), under the stripe group table mutex.
  void (*forEachManagedFS)(ClusterConfiguration *ccP, const ManagedFSVisitor &visit);
};

// Registers the calls; callsP lives as long as the program.
void setMgrSGCalls(const MgrSGCalls *callsP);
// The registered calls, or calls that do nothing.
const MgrSGCalls &mgrSGCalls();

#endif
