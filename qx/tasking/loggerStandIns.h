// STAND-INS for the pieces of the daemon core that the error log needs but
// that are not built yet.  Each says what replaces it; replacing one
// changes no caller except for the include and the name at the call.
#ifndef QX_TASKING_LOGGERSTANDINS_H
#define QX_TASKING_LOGGERSTANDINS_H

// `dump_trace_back` (message, file, line) of the crash traceback.  Here:
// only its first line, "*** Assert exp(%s) in line %d of file %s".
void dump_trace_back(const char *message, const char *file, int line);

#endif
