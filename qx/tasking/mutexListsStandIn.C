// STAND-IN until the daemon's mutexes exist (see mutexListsStandIn.h).
#include "qx/tasking/mutexListsStandIn.h"

void standInInitMutexLists() {}
