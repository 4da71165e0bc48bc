// The current time of day broken down, as the "now" selectors of dates,
// times and timestamps read it.
#ifndef QX_PC_FC_FCNOW_H
#define QX_PC_FC_FCNOW_H

#include <time.h>

// The clock's current second broken down in local time or in UTC.
void fcBrokenDownNow(bool local, struct tm *out);

#endif
