// STAND-IN: see logReaderStandIn.h.
#include "qx/fs/logReaderStandIn.h"

bool (*standInLogWriterIsBigEndian)(void *logCtx) = nullptr;
