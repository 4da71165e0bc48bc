#include "qx/classes/basic/buildStamp.h"

extern "C" const char kovaBuildDate[] = __DATE__;
extern "C" const char kovaBuildTime[] = __TIME__;
