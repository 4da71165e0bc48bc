// The interpreter of one monitor request line: the verbs "get",
// "tmmonitor", "test" and "bxpmon".  Every line comes from a client and is
// checked here; what is wrong is answered by an "_error_" line.
#ifndef QX_PMON_EECOMMAND_H
#define QX_PMON_EECOMMAND_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEConnType.h"
#include "qx/pmon/exporter/EEReply.h"

class BxpmonNodeList;

// Runs `line` for a connection of kind `type` with its node list (null:
// none) and appends its reply lines
// to replyP.  *respondP is false when the request legitimately produced no
// line; E_NOMEM (with an empty reply) when memory ran out.
[[nodiscard]] Errno doEventsExporterCmd(int type, BxpmonNodeList *listP, const char *line, EEReply *replyP, bool *respondP);

// The administration's request (the debug command's "eventsExporter"):
// `line` run as the administration's connection, every reply line printed
// unchanged on the command's debug output, without begin or end lines;
// when memory ran out before any line, the malloc failure event instead.
void DoEventsExporterCmd(const char *line);

// The framed response of `line` for a connection of kind `type`: the begin
// line echoing the request as received, the reply, the end line (for an
// RPC request only the sub-response end).  An empty reply when there is
// nothing to send; E_NOMEM when memory ran out on the way.
[[nodiscard]] Errno eeFrameResponse(int type, BxpmonNodeList *listP, const char *line, EEReply *outP);

#endif
