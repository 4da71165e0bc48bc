// The metadata-file message service (service 5): registered once at the
// file system layer's start, after node messaging.  Built apart from the
// metadata files themselves (library kovallmsg): its handlers ask the file
// system manager's state, which programs of the metadata files alone do
// not link.
#ifndef QX_FS_METADATA_LLMSGSERVICE_H
#define QX_FS_METADATA_LLMSGSERVICE_H

#include "qx/classes/basic/Errno.h"

// The registration's result; E_NOTREADY before node messaging started.
[[nodiscard]] Errno LLMsgServiceInit();

#endif
