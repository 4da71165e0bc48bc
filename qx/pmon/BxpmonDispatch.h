// The monitor requests ("bxpmon" and a request name): the request table,
// the argument rules of each request and its handler.
#ifndef QX_PMON_BXPMONDISPATCH_H
#define QX_PMON_BXPMONDISPATCH_H

#include <atomic>

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEReply.h"

// Flag bits handed to the handlers.
enum : unsigned
{
  bxpmonReset = 0x01,
  bxpmonPerNode = 0x02,
  bxpmonSummary = 0x04,
  bxpmonLong = 0x08,
  bxpmonNsd = 0x10,
  bxpmonShortDisk = 0x20,
};

// Runs the monitor request `name` (none: the error word "object") with its
// argument and rest for a connection of kind `type`; appends its lines to
// replyP and returns the error word for the response's error line, or
// null.  *errP is E_NOMEM when memory ran out.
class BxpmonNodeList;
const char *processBxpmonCommand(int type, BxpmonNodeList *listP, const char *name, const char *arg, const char *rest,
                                 EEReply *replyP, Errno *errP);

// 1: a request for many nodes goes through the message service even when
// the node list holds this node alone.
extern int bxpmon_nodeList_justMe_disabled;

// The error word of a request's result: null for 0.
const char *xlateErrno(Errno err);

// The "get" objects of the interpreter (EEGet.C); `rest` holds the words
// after the argument (may be null).
const char *eeGetObject(const char *object, const char *arg, const char *rest, EEReply *replyP, bool *respondP,
                        Errno *errP);
// The object "fs" (EEGetFs.C): the named file system's disks, mounting
// nodes and state on its manager; the error word, or null.
const char *eeGetFs(const char *name, EEReply *replyP, Errno *errP);

#endif
