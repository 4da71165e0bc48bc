// STAND-INS for the pieces of the daemon core that the error log needs but
// that are not built yet.  Each says what replaces it; replacing one
// changes no caller except for the include and the name at the call.
#ifndef QX_TASKING_LOGGERSTANDINS_H
#define QX_TASKING_LOGGERSTANDINS_H

#include <stdint.h>

// The shared segment's error-log words (shared segment: `SharedSegmentValid`
// and the root record's bytes 376, 380, 384 and 404).  Here: a record of
// their own that errLogSegWordsP points to while "the segment" is valid;
// null when there is none.
struct ErrLogSegWords
{
  int32_t enabled;       // 376: 1 lets entries be written
  int32_t nWritten;      // 380
  int32_t nRefused;      // 384
  char programName[64];  // 404
};
extern ErrLogSegWords *errLogSegWordsP;

// `PreClean` (flag) and `CleanupState` (reason) of signals, shut-down and
// clean-up.  Here: nothing happens, except that a test may watch PreClean.
void preCleanStandIn(unsigned flag);
void cleanupStateStandIn(const char *reason);
extern void (*preCleanStandInHookP)(unsigned flag);

// `dump_trace_back` (message, file, line) of the crash traceback.  Here:
// only its first line, "*** Assert exp(%s) in line %d of file %s".
void dumpTraceBackStandIn(const char *message, const char *file, int line);

#endif
