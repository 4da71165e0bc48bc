// Opening a stripe group: the flags of StripeGroup::openSG, the parser of
// the "disks=" mount option and where the excluded-disk files live.
#ifndef QX_STRIPE_SGOPEN_H
#define QX_STRIPE_SGOPEN_H

#include "qx/classes/basic/Errno.h"
#include "qx/stripe/StripeGroupDesc.h"

class ClusterConfiguration;

// openSG's flags: read the descriptor when it has not been read yet; do
// not report the disks whose open failed; list the unavailable disks.
const int OpenSGReadDesc = 0x1;
const int OpenSGNoFailReport = 0x2;
const int OpenSGListUnavailable = 0x4;

// The seed disks of the "disks=" item of `options`: a new array (free())
// of *nOutP entries whose texts point into workBuf (at least 1025 bytes).
// 22 with its message for a missing item, an empty list, a clause
// without a name or a sector size that is not a power of two from 512 to
// 8192; 12.  On failure *nOutP is -1 and *seedsOutP null.
[[nodiscard]] Errno parseMInfoForDisks(const char *options, ClusterConfiguration *clusterP, char *workBuf,
                                       int *nOutP, StripeGroupDesc::SeedDiskInfo **seedsOutP, int msgDest);

// The directory of the excluded-disk files "exclDiskFile.<file system>":
// "/var/brix/gen"; tests point it elsewhere.
extern const char *exclDiskFileDir;

#endif
