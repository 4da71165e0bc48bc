// STAND-IN until DMAPI exists: `dmInitDmapi` (knob 129, standInKnob.h),
// which sets up only the identifiers' counters (qx/dmapi/dmSeqGen.h) and
// computes no wait ticks, and
// ClusterConfiguration::dmGetSessRecoveryInfo, which collects nothing.
#ifndef QX_BRIXD_DMAPISTANDIN_H
#define QX_BRIXD_DMAPISTANDIN_H

#include "qx/classes/basic/Errno.h"

[[nodiscard]] Errno dmInitDmapi();

#endif
