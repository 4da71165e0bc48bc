// The limits a monitor client may change ("clientLimit", "moreRanges")
// and the diagnostic request "test".
#ifndef QX_PMON_BXPMONLIMITS_H
#define QX_PMON_BXPMONLIMITS_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEReply.h"

[[nodiscard]] Errno processBxpmon_clientLimit(const char *request, const char *number, EEReply *replyP);
[[nodiscard]] Errno processBxpmon_moreRanges(const char *request, const char *number, EEReply *replyP);
// Only a client of the named socket (`type`) may use it.
[[nodiscard]] Errno processBxpmon_test(int type, const char *request, const char *sub, const char *rest,
                                       EEReply *replyP);

#endif
