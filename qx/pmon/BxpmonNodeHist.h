// The node's request-size histograms ("rh" for the application reads and
// writes of this node, "nh" for the disk I/O of its file systems, "nsd_nh"
// for the disks it serves) and "all_h", which runs one subcommand on all
// five histogram controls.
#ifndef QX_PMON_BXPMONNODEHIST_H
#define QX_PMON_BXPMONNODEHIST_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/BxpmonNodeNugget.h"
#include "qx/pmon/exporter/EEReply.h"

class Bxpmon_HistogramControl;

// The control of request `name` ("rh", "nh", "nsd_nh", "dh", "nsd_dh"),
// null for another name or before the controls exist.
Bxpmon_HistogramControl *bxpmonHistogramControl(const char *name);

// One node histogram request: `sub` the first word after the name (may be
// null), `data` the rest (may be null).  216 without a line for data a
// subcommand refuses.
[[nodiscard]] Errno processBxpmon_histogram(Bxpmon_HistogramControl *ctlP, const char *request, const char *sub,
                                            const char *data, EEReply *replyP);
[[nodiscard]] Errno processBxpmon_allHistograms(const char *request, const char *sub, const char *data,
                                                EEReply *replyP);

// Takes both histograms out of the control; after the recorders' grace
// period frees them.  0, or 19 when there were none.
[[nodiscard]] Errno bxpmonHistogramZap(Bxpmon_HistogramControl *ctlP);
// "reset" of one control (also the reset-everything request's).
[[nodiscard]] Errno bxpmonHistogramReset(Bxpmon_HistogramControl *ctlP, const char *request, const char *sub,
                                         const BxpmonNodeNugget &me, EEReply *replyP);

// The grace periods before histograms taken out of use are freed, in
// milliseconds: a recorder that read a pointer just before it was cleared
// finishes its count first.  Tests make them short.
extern int bxpmonZapGraceMs;
extern int bxpmonDiskOffGraceMs;

#endif
