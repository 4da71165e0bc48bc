// STAND-IN (see sgUseStandIn.h).
#include "qx/tm/sgUseStandIn.h"

Errno (*standInUseStripeGroup)(const DiskUID &uid) = nullptr;
Errno (*standInMountDests)(const DiskUID &uid, NodeAddr *mgrP, NodeAddr *dests, int max, int *countP) = nullptr;
