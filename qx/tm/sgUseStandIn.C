// STAND-IN (see sgUseStandIn.h).
#include "qx/tm/sgUseStandIn.h"

Errno (*standInUseStripeGroup)(const DiskUID &uid) = nullptr;
