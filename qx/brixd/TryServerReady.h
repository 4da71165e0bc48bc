// The start-up's last step: reports the daemon ready once the cluster
// manager is known.  A single node is its own manager; in a cluster the
// manager is known at start only when the obsolete setting qxcprimary
// names it, otherwise the node becomes ready when it joins the group.
#ifndef QX_BRIXD_TRYSERVERREADY_H
#define QX_BRIXD_TRYSERVERREADY_H

void TryServerReady();

class ClusterConfiguration;
class NodeAddr;
// What membership calls once this node joined and knows the manager.
void (*serverReadyOnJoinHook())(ClusterConfiguration *, NodeAddr);

#endif
