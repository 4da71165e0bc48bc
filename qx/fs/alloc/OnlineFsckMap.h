// The report of an allocation a node holds in memory only (a cached
// block or indirect block whose address is not on disk yet) to an online
// check that watches the allocation map of the address's regions.
#ifndef QX_FS_ALLOC_ONLINEFSCKMAP_H
#define QX_FS_ALLOC_ONLINEFSCKMAP_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;
class fsDiskAddr;

// Each valid replica of the address in order, with the flag bits of its
// disk word cleared (-1 for the all-ones word), its sector and the
// address's subblock count, given to the allocation set, which passes it
// on when the check covers its region.  Always 0.
Errno updateOnlineFsckMap(StripeGroup *sgP, const fsDiskAddr &da);

#endif
