// Where the dump methods of the basic classes print: into the calling
// thread's debug output (vdcprintf of qx/tasking/DebugOutput.h: its dump
// file, its command client's channel, or the process's default file),
// which the thread library puts in when a program links it
// (DebugOutput.C).  A program without it has no dump file or channel
// either: text without a client goes to standard output, as the debug
// output's would, and text for a client answers -1 with ENOSYS.
#ifndef QX_CLASSES_BASIC_DUMPOUTPUT_H
#define QX_CLASSES_BASIC_DUMPOUTPUT_H

#include <stdarg.h>

// The debug output's print for `client` (negative: the calling thread's
// own output); null until the thread library puts it in.
extern int (*dumpOutputP)(int client, const char *format, va_list ap);

// As dprintf and dcprintf: the length printed, or -1.
int dumpPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int dumpClientPrintf(int client, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
