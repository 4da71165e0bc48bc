// The per-disk request-size histograms: "dh" for the disks of the file
// systems mounted here, "nsd_dh" for the disks this node serves.  Each
// request visits the disks and runs one operation on each.
#ifndef QX_PMON_BXPMONDISKHIST_H
#define QX_PMON_BXPMONDISKHIST_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEReply.h"

class Bxpmon_HistogramControl;

// `sub` the first word after the request name (may be null), `data` the
// rest (may be null).  216 without a line for data a subcommand refuses.
[[nodiscard]] Errno processBxpmon_diskHistogram(Bxpmon_HistogramControl *ctlP, const char *request,
                                                const char *sub, const char *data, EEReply *replyP);

#endif
