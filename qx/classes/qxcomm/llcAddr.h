// The link layer's addresses, chosen among this node's interfaces
// (qx/classes/basic/NodeInterfaces.h): its primary address, the usable
// local addresses chosen by the "subnets" setting with their cluster-name
// patterns, and the choice of the local and remote address of a
// connection.  Written at start-up and on configuration changes only.
#ifndef QX_CLASSES_QXCOMM_LLCADDR_H
#define QX_CLASSES_QXCOMM_LLCADDR_H

#include <regex.h>
#include <stddef.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/IpArray.h"

// The usable local addresses with their masks.
extern IpArrayX llc_my_addr_list;
// This node's primary address (127.0.0.1 on a single node) and the mask of
// its interface; none until the cluster configuration chooses it.
extern IpAddr llc_my_addr;
extern IpAddr llc_my_mask;

// A cluster-name pattern of a "subnets" entry, parallel to llc_my_addr_list.
struct LlcClPattern
{
  char *text = nullptr;  // null: the entry has none
  regex_t re;
};
extern LlcClPattern *llc_my_clpatterns;

// Sets the primary address and rebuilds the address list from "subnets".
// Bad words are reported and skipped; the last error is returned.
[[nodiscard]] Errno llc_set_my_addr(IpAddr addr);

// The extended regular expression of a cluster-name pattern, anchored at
// both ends; a pattern beginning with "+" is one already.  The result is
// allocated with new[] (null: no memory).
char *pattern2regex(const char *pattern);

// Whether an address is private (10/8, 172.16/12, 192.168/16).
bool llcIsPrivate(IpAddr a);

// The address choice of a connection to a peer with primary address
// `primary` and published addresses xaddrs[0..nx): the source and
// destination address and whether they share a subnet.  `sameCluster`: the
// peer belongs to this node's own cluster; `peerClusterName` (may be null)
// is matched against the entries' patterns.
bool llcChooseAddrs(IpAddr primary, const IpAddr *xaddrs, int nx, bool sameCluster,
                    const char *peerClusterName, IpAddr *srcP, IpAddr *dstP);

#endif
