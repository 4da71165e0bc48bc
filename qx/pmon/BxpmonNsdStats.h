// The statistics of the disks this node serves as NSD server: "nsd_ds"
// and "nsd_dst" (per disk) and "nsd_ns" (their sum, with the server's own
// counters).
#ifndef QX_PMON_BXPMONNSDSTATS_H
#define QX_PMON_BXPMONNSDSTATS_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEReply.h"

// How many times the disk statistics requests pass over the disks; up to
// 1 means once ("test ds").
extern int bxpmon_synthetic_test_ds_count;

[[nodiscard]] Errno processBxpmon_nsd_ds_Stats(const char *request, unsigned flags, EEReply *replyP);
[[nodiscard]] Errno processBxpmon_nsd_ns_Stats(const char *request, unsigned flags, EEReply *replyP);

#endif
