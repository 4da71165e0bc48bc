// The requests that clear statistics in place: "reset" in its four forms
// and "nsd_reset"; counting goes on at once.
#ifndef QX_PMON_BXPMONRESET_H
#define QX_PMON_BXPMONRESET_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEReply.h"

// Flag bits of "nsd_reset" and of the reset answer's tag.
const unsigned bxpmonResetTimes = 0x40;     // "l"
const unsigned bxpmonResetExtremes = 0x80;  // "lp"

// "_bxpmon::<request>[ l| lp]_ ... _rc_ <code> ..."; 0 or 12.
[[nodiscard]] Errno bxpmonResetResponse(const char *request, unsigned flags, int code, EEReply *replyP);

// "reset" with none, "l" or "lp" (`word`, null for none): the file
// systems mounted here and their usable disks; the code of the first
// file system that failed, else 0.
[[nodiscard]] Errno processBxpmon_fsReset(const char *request, unsigned flags, EEReply *replyP);
// "reset all": everything the monitor counts, each step answering; the
// first non-zero code of the steps (19 where no NSD disk is served).
[[nodiscard]] Errno processBxpmon_resetAll(const char *request, const char *word, EEReply *replyP);
// "nsd_reset": the disks served here; 19 when there is none.
[[nodiscard]] Errno processBxpmon_nsdReset(const char *request, unsigned flags, EEReply *replyP);

#endif
