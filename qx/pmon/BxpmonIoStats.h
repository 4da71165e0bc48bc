// The file I/O counter requests: "tis" and "tgis" (the node's cumulative
// record), "is" and "gis" (summed over the file systems mounted here),
// "fis" and "gfis" (one line per mounted file system).
#ifndef QX_PMON_BXPMONIOSTATS_H
#define QX_PMON_BXPMONIOSTATS_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEReply.h"
#include "qx/stripe/BxpmonFSStats.h"

// One file I/O line of `s` (long with bxpmonLong); fsName and clusterName
// add the file system's fields (with its number of disk slots).
[[nodiscard]] Errno bxpmonIoStatsLine(const char *request, const Bxpmon_FS_Statistics &s, unsigned flags,
                                      const char *fsName, const char *clusterName, int nDisks, EEReply *replyP);

class StripeGroup;
// The name of the cluster that owns the file system, "*" when it has none.
const char *bxpmonClusterNameOf(StripeGroup *sgP);

// The answer of a request with nothing to report: code 1 and the names.
[[nodiscard]] Errno bxpmonNoOutput(const char *request, const char *fs, const char *cl, EEReply *replyP);

[[nodiscard]] Errno processBxpmon_ioStats(const char *request, unsigned flags, EEReply *replyP);
[[nodiscard]] Errno ioStats_loop(const char *request, unsigned flags, EEReply *replyP);
[[nodiscard]] Errno fs_ioStats_loop(const char *request, unsigned flags, EEReply *replyP);

#endif
