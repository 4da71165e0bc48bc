// The module's error log and assertions.  The module has no log of its
// own: entries go to the daemon as mailbox messages 10 (generic) and 19
// (with packed data).  A failed assertion stops the node: console, trace,
// log, a request that the daemon die, trace flush, ten seconds for the
// daemon to report, then a panic of the host.
#ifndef QX_KERNEXT_BASE_KLOGGER_H
#define QX_KERNEXT_BASE_KLOGGER_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// The thread that asked the daemon to die; 0 until an assertion fails.
extern int32_t AssertedTh;
// The error-log tag counter; 0 at load.
extern uint32_t logRecCounter;

// flags: 2 for assertions (the daemon then writes the entry from the
// daemon-to-die request, not from a message 10).
[[noreturn]] void logAssertFailed(unsigned flags, const char *file, unsigned line,
                                  int retCode, int reasonCode, unsigned tag,
                                  const char *data, const char *expression);
// The assertions of the module's own code: flags 2, no codes, no data.
[[noreturn]] void kAssertFailed(const char *file, int line, const char *expression);

// Detail text through _doprnt (kLogFormat.h) into one static 452-byte
// buffer, for logAssertFailed.
char *logAssertData(const char *format, ...);

// Message 10: the last 32 characters of the path, the first 226 of each
// text.  The send failure or the daemon's answer.
[[nodiscard]] Errno logGenIF(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode,
               const char *data, const char *expression, unsigned tag);
// Message 19: the arguments packed as the format says (FillMailboxLogSpec).
[[nodiscard]] Errno LOGSPECIFIC(void *callerP, unsigned errorId, unsigned tag, const char *format, ...);

// Message 98 from the first failing thread only; 0 when nothing was sent
// for that reason, else a host error number.
int callDaemonToDie(const char *file, unsigned line, int retCode, int reasonCode,
                    const char *data, const char *expression);
[[noreturn]] void DoPanic(const char *expression, const char *file, unsigned line,
                          int retCode, int reasonCode, const char *data);

// The next tag, with 0xFF in its top byte: kernel-made.
unsigned logGetTag();

// The run-time conversion of a double to an unsigned integer: never
// called in the module.
extern "C" unsigned __uitrunc(double);

#endif
