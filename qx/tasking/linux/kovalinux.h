// Platform part of tracing: the trace device and the two record writers.
// Built into the daemon and, unchanged, into the command tools.
#ifndef QX_TASKING_LINUX_KOVALINUX_H
#define QX_TASKING_LINUX_KOVALINUX_H

#include <stdarg.h>
#include <stdint.h>

// Descriptor of "/dev/trace0", -1 until it is opened.
extern int TraceDevHandle;

// Opens the trace device write-only and close-on-exec when it is not open
// yet; returns the handle or -1 (records are then dropped).  The open never
// waits for a reader.
int TraceDevOpen();

// A record of `nWords` 32-bit words.  `pos` 0..19: one more argument, the
// address of a string, stands after the first `pos` words; 250: no string;
// 251: a double follows the words.
void _STrace(unsigned int hookId, int nWords, int pos, ...);

// A text record: the printf-formatted text.
void _XTrace(unsigned int hookId, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The same with the arguments in a va_list.
void _STraceV(unsigned int hookId, int nWords, int pos, va_list ap);
void _XTraceV(unsigned int hookId, const char *fmt, va_list ap);

// Routine entry and exit hooks: nothing is recorded in the daemon.
void cxiTraceEntry();
void cxiTraceExit();

// Asynchronous socket I/O does not exist here: -1 with Errno 109.
int socket_aio_dequeue();

// Records dropped because the trace device could not take them.
uint64_t traceRecordsDropped();

#endif
