// File system dispositions between daemons: the session manager's
// handlers of dm_set_disp on a file system handle and dm_getall_disp
// (service-14 types 2 and 7), the changed tables it sends to each file
// system's manager (type 4) after its record locks are dropped, the
// manager's copy forwarded to the mounting nodes (type 5), and the
// manager's mount check (type 20, without its record).
#ifndef QX_DMAPI_DMDISPMSGS_H
#define QX_DMAPI_DMDISPMSGS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/classes/basic/Errno.h"

class ClusterConfiguration;
class SGMgrData;
class SGInfo;
struct RpcContext;

// A changed table of one file system, sent after the locks are dropped.
struct dmSGInfo
{
  dmDisp disp;
  NodeAddr sgmgr;
  DiskUID fsId;
  std::string fsName;
};
using dmSGInfoChain = std::vector<dmSGInfo>;

// The record's table onto the chain when the record names a manager; the
// caller holds the record's exclusive access.
void dmUpdateDispToSend(const SGInfo *sgiP, dmSGInfoChain *chainP);
// Each table to its manager (type 4); replies are not examined.
void dmSendAllDisp(ClusterConfiguration *ccP, const dmSGInfoChain &chain);
// Every record of the configuration: `sid` out of every table (remove) or
// its entries moved to `node`; the changed ones onto the chain.  The
// caller holds the manager mutex.
void dmDispForEverySG(ClusterConfiguration *ccP, uint64_t sid, bool remove, NodeAddr node, dmSGInfoChain *chainP);

// Session manager handlers of types 2 and 7; the manager mutex is free.
[[nodiscard]] Errno dmHandleSetDisp(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP);
[[nodiscard]] Errno dmHandleGetAllDisp(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP);
// Handlers of types 4, 5 and 20 (a file system's manager and its mounting
// nodes).
[[nodiscard]] Errno dmHandleSgmgrSetDisp(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno dmHandleMountSetDisp(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno dmHandleSgmgrGetMountinfo(RpcContext *rctxP, char *dataP);

// This node's copy of a file system's table, under "SGMGR Disp mutex".
[[nodiscard]] Errno dmSetDisp(SGMgrData *mgrP, const dmDisp *tableP);
// The entry of event type `type` (1 to 23): 22 outside, an empty entry
// while the node has no table.
[[nodiscard]] Errno dmGetDispForEvent(SGMgrData *mgrP, int type, dmDispEntry *outP);
// On the manager: installed and sent to the mounting nodes; a node no
// longer manager changes nothing and answers 0.
[[nodiscard]] Errno dmUpdateSgmgrDisp(SGMgrData *mgrP, const dmDisp *tableP);
// The table for the dump, when the node has one.
void dmDumpSgmgrDisp(SGMgrData *mgrP);

// Client calls to the session manager.
[[nodiscard]] Errno dmSetDispAtMgr(ClusterConfiguration *ccP, uint64_t sid, const DiskUID &fsId, uint32_t events);
// The needed length into *rlenP; the entries into `buf` when they fit.
[[nodiscard]] Errno dmGetAllDispAtMgr(ClusterConfiguration *ccP, uint64_t sid, char *buf, uint64_t buflen,
                                      uint64_t *rlenP);

#endif
