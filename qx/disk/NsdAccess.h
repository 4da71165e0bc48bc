// The disk access types of the "useNSDserver" mount option: how a node
// reaches a file system's disks, locally or through their NSD servers.  The
// disk layer's I/O chooses its path by them; a stripe group keeps its own
// (StripeGroup::useNsdServer).
#ifndef QX_DISK_NSDACCESS_H
#define QX_DISK_NSDACCESS_H

#include <stdint.h>

enum : int32_t
{
  NsdAccessNever = 0,
  NsdAccessAlways = 1,
  NsdAccessAsNeeded = 2,
  NsdAccessAsFound = 3,
  NsdAccessUnknown = 4,
};

#endif
