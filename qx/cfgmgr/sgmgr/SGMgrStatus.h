// The status command (code 24: which node manages each file system and
// which nodes mount it, shown by the manager itself on the command tool's
// connection) and the remote unmount (code 59: the manager tells chosen
// mounting nodes to unmount by force).
#ifndef QX_CFGMGR_SGMGR_SGMGRSTATUS_H
#define QX_CFGMGR_SGMGR_SGMGRSTATUS_H

#include <netinet/in.h>

#include "qx/classes/basic/Errno.h"

class ClusterConfiguration;
class SGMgrData;
class StripeGroup;
struct RpcContext;

// The file system's status on connection fd, on its manager: the header,
// a line per mounting node (managersOnly: the header and the node lines
// only), the panics, the mount options and the disks.  clusterFilter
// (null: none) keeps the nodes of one cluster, "all_remote" those of
// other clusters.  *shownP: whether a node line was printed.  Nothing
// when the file system is not online here.
void displayStatus(SGMgrData *mgrP, int fd, unsigned managersOnly, const char *clusterFilter, unsigned *shownP);

// On the cluster manager: the status of every file system that has a
// manager, shown here or by its manager (message 28), which connects back
// to the tool itself (*fdP is closed for it and opened again after).
// The error of the last local stripe group lookup that failed.
[[nodiscard]] Errno listAllSGMgr(ClusterConfiguration *ccP, int *fdP, const struct sockaddr_in &toolAddr, int toolPid,
                                 unsigned managersOnly);

// On the manager: the nodes of nodeList (comma-separated names) or of
// the cluster clusterName ("all": every mounting node) unmount the file
// system by force (message 35).  0 when the file system is not online
// here; a name that does not resolve is passed over.  The first error
// answered when a node answered neither success nor failed; 12.
[[nodiscard]] Errno qxUnmount(SGMgrData *mgrP, int fd, const char *clusterName, const char *nodeList);

// Type 28: the status shown on the tool's call-back connection.
[[nodiscard]] Errno SGHandleDispStatus(RpcContext *rctxP, char *dataP);

// The handlers of codes 24 and 59.
void registerStatusCommands();

#endif
