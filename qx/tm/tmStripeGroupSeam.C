#include "qx/tm/tmStripeGroupSeam.h"

Errno (*tmUseStripeGroupP)(const DiskUID &uid) = nullptr;
Errno (*tmMountDestsP)(const DiskUID &uid, NodeAddr *mgrP, NodeAddr *dests, int max, int *countP) = nullptr;
Errno (*tmManagerAddrP)(const DiskUID &uid, NodeAddr *mgrP) = nullptr;
void (*tmStoppedServingP)(const DiskUID &uid) = nullptr;
