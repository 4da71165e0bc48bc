// Whether the handler of a registered message type reaches an operation
// in this daemon now, or answers "not supported": the handlers of the
// tables whose operations live above this library run them only once
// their layer has set them (setXVFSHandler, DMAPI's and the SAN service's
// operations, the fileset and quota hooks).
#ifndef QX_TASKING_MBSERVED_H
#define QX_TASKING_MBSERVED_H

#include <stdint.h>

#include <vector>

// Each table's answer for a type: 1 served, 0 "not supported" now, -1
// not a type of the table.
int xvfsTableServes(uint32_t msgType);
int dmTableServes(uint32_t msgType);
int sanTableServes(uint32_t msgType);
int dataShipTableServes(uint32_t msgType);

// The registered types whose handler answers "not supported" now; the
// handlers of the other tables (the lock manager's, the error log's) are
// this library's own and always served.
std::vector<uint32_t> mbUnservedTypes();

#endif
