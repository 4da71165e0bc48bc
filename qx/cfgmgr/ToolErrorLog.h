// The command tools' error log: entries go straight to the system log.
// The calls of the daemon's logger (qx/tasking/Logger.h) reach these in a
// tool: ToolErrorLog.C puts them in the logger's table before main.
#ifndef QX_CFGMGR_TOOLERRORLOG_H
#define QX_CFGMGR_TOOLERRORLOG_H

#include "qx/tasking/Logger.h"

// The entries of one kind, formatted: a specific entry's lines (always
// 0), a generic entry's two lines (always 0).
int LogErrorSpecific(cxiErrorLogEntry_t *entry);
int LogErrorGeneric(cxiErrorLogEntry_t *entry);

// Expands an error log format (d, s with an optional width rounded up to a
// multiple of 4, h as a hexadecimal dump) into buf of size bytes.
void toolExpandFormat(char *buf, int size, const char *format, va_list ap);

// Where the lines go: the host's system log unless a test replaces these.
extern void (*toolSyslogOpenP)(const char *ident, int option, int facility);
extern void (*toolSyslogP)(int level, const char *line);

#endif
