// The NSD entries of a file system's disks as the manager sends them to
// the nodes that add disks or join: each disk's servers, from this node's
// NSD table.
#ifndef QX_CFGMGR_SGMGR_SGNSDINFO_H
#define QX_CFGMGR_SGMGR_SGNSDINFO_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The packed entries (NsdRecords.h) of the disks 1 .. nDisks of sgP's
// descriptor that are in use (only those being formatted when onlyNew)
// and have a device name, one after another, in memory of malloc's
// (*bufPP, null when there is none) of *lenP bytes; E_NOMEM when memory
// runs out.
[[nodiscard]] Errno getSGNsdFromDiskConfig(StripeGroup *sgP, bool onlyNew, int nDisks, char **bufPP, int *lenP);

#endif
