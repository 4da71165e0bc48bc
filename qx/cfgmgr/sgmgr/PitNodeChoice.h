// The nodes a parallel inode traversal works on, as a command chooses
// them: every other node that has the file system mounted, every other
// node of this cluster that is up or of unknown status, or a list the
// administrator gives (names separated by commas, or "-" to read them
// from the command's terminal).  Each node comes once, this node never.
#ifndef QX_CFGMGR_SGMGR_PITNODECHOICE_H
#define QX_CFGMGR_SGMGR_PITNODECHOICE_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;
class StripeGroup;

enum WhichNodes
{
  PitMountedNodes = 0,  // the nodes that have the file system mounted
  PitClusterNodes = 1,  // this cluster's nodes that are up or unknown
  PitListedNodes = 2,   // an explicit list
};

// The arrays below have room for every node of a cluster.
const int PitMaxNodes = NODEADDR_MAX_NODES;
// The longest line read from the terminal, its terminator included.
const int PitMaxNodeLine = 1024;

// The nodes of `which` into nodes and *countP; `list` and `sock` (the
// command connection) serve PitListedNodes.  Another value of which fills
// in nothing and gives 0.  22 for a file system of another cluster.
[[nodiscard]] Errno PIT_getNodes(StripeGroup *sgP, int which, int *countP, NodeAddr *nodes, const char *list,
                                 int sock);

// The nodes of a list of names separated by commas, in the order given:
// each name resolved by the configuration (which prints its message for a
// bad one: the first failure is the result), this node and repeats left
// out.  22 for no text or more than PitMaxNodes names (after "Too many
// values specified for option '-N'."), 12 without memory.
[[nodiscard]] Errno ParseNodeList(int sock, ClusterConfiguration *ccP, const char *list, NodeAddr *nodes,
                                  int *countP);

// The same from lines the command's terminal gives after the prompt
// "host: " (white-space separated names), until an empty line or a read
// error; 0 once reading stopped, else the first failure.
[[nodiscard]] Errno PIT_getNodesStdin(int sock, ClusterConfiguration *ccP, NodeAddr *nodes, int *countP);

#endif
