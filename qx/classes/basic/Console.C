// Console lines with the local-time prefix.
#include "qx/classes/basic/Console.h"

#include <stdarg.h>
#include <string.h>

#include "qx/classes/basic/BasicTrace.h"

namespace {

time_t hostClock()
{
  return time(nullptr);
}

// The trace copy of a console message: 2047 characters at most (and no
// more than a record holds).
const int CONSOLE_TRACE_LEN = 2048;
const unsigned kHookConsole = 0x30700001;

int vconsprintf(FILE *stream, bool trace, const char *format, va_list ap)
{
  char timeBuf[CONSOLE_TIME_LEN];
  fprintf(stream, "%s: ", consoleTime(timeBuf));
  if (trace && basicTraceEnabled(TRACE_basic, 1))
  {
    // On the stack: console lines are printed on the crash path too, where
    // the heap may be what failed.
    char text[CONSOLE_TRACE_LEN];
    va_list copy;
    va_copy(copy, ap);
    vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n')
      text[len - 1] = '\0';
    basicTraceWords(kHookConsole, 0, 0, text);
  }
  return vfprintf(stream, format, ap);
}

}  // namespace

time_t (*consoleClockP)() = hostClock;

char *consoleTime(char *buf)
{
  time_t now = consoleClockP();
  if (ctime_r(&now, buf) == nullptr)
  {
    buf[0] = '\0';
    return buf;
  }
  char *nl = strchr(buf, '\n');
  if (nl != nullptr)
    *nl = '\0';
  return buf;
}

int consprintf(FILE *stream, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vconsprintf(stream, true, format, ap);
  va_end(ap);
  return rc;
}

int consprintf_notrace(FILE *stream, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vconsprintf(stream, false, format, ap);
  va_end(ap);
  return rc;
}
