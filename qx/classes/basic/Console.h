// Console lines of the daemon: the local time, ": ", then the message, on
// the daemon's own standard output or standard error.
#ifndef QX_CLASSES_BASIC_CONSOLE_H
#define QX_CLASSES_BASIC_CONSOLE_H

#include <stdio.h>
#include <time.h>

// Room for consoleTime's text ("Tue Dec 15 22:11:43 2026" and its NUL).
const int CONSOLE_TIME_LEN = 26;

// The current local time in ctime form without its newline, in buf
// (CONSOLE_TIME_LEN bytes at least); returns buf.
char *consoleTime(char *buf);
// Where consoleTime reads the time; tests replace it.
extern time_t (*consoleClockP)();

// The time prefix, then the message.  Returns the result of printing the
// message (the prefix not counted).  When the trace class "basic" is at
// level 1 or above the message, without one trailing newline and cut to 2047
// characters, is also written as a trace record; the console always gets it
// whole.
int consprintf(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The same without the trace record.
int consprintf_notrace(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
