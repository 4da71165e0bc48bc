// The build stamp of another build, for the daemon that the tests start
// against a module it was not built with.
#include "qx/classes/basic/buildStamp.h"

extern "C" const char kovaBuildDate[] = "Jan  1 2000";
extern "C" const char kovaBuildTime[] = "00:00:00";
