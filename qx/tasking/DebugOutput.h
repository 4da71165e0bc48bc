// The debug output of dumps and administration commands.  Where the text
// goes depends on the calling thread: into its dump file while it writes
// one, else to the command client of its debug-output channel, through a
// buffer that collects small pieces into larger messages on the command
// channel.  A thread with neither prints into the process's default
// file: standard output in tools and tests; the daemon has none, so there
// such a call gets -1 and ENOENT.
//
// The state is the calling thread's own (dump file, current channel) and
// is used without locks.
#ifndef QX_TASKING_DEBUGOUTPUT_H
#define QX_TASKING_DEBUGOUTPUT_H

#include <stdarg.h>
#include <stdio.h>

struct DebugChannel;

// The buffer is sent before an append would reach dpLen bytes.
const int dpBufLen = 4000;
const int dpLen = 3991;

// A channel for `client`, made current (the previous one is restored by
// dprintfTerm); null, changing nothing, when it cannot be allocated.
DebugChannel *dprintfInit(int client);
// Flushes the current channel, makes the previous one current again and
// frees it; nothing without a channel.
void dprintfTerm();

int dprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int dcprintf(int client, const char *format, ...) __attribute__((format(printf, 2, 3)));
int vdcprintf(int client, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
// Sends the buffered text when the channel belongs to `client` (or there
// is no channel); the send's result or 0.
int dcflush(int client);
// Sends the buffered text of the current channel; 0 when there is nothing
// to send.
int dprintfFlush();

// The calling thread's dump file (null: none); returns the previous one.
FILE *dprintfSetDumpFile(FILE *f);
// The process's default for threads without a dump file or a channel
// (null: none); returns the previous one.
FILE *dprintfSetDefaultFile(FILE *f);

#endif
