// The data-management events of the file metadata (DmEventCalls.h): none
// until the data-management layer sets its own.
#include "qx/fs/metadata/DmEventCalls.h"

DmEventCalls dmEventCalls = {nullptr, nullptr};
