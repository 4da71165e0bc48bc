// The command tools' error log and assertion: system-log lines written by
// the tool itself.  Tools are single-threaded; the buffers are the
// process's.  Every tool links this file, which puts these calls in the
// error log's table (errorLogCalls) before main.
#include "qx/cfgmgr/ToolErrorLog.h"

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/logAssert.h"

namespace {

// Set 48: the error-log texts of the tools.
const int kLogSet = 48;

void hostOpenlog(const char *ident, int option, int facility)
{
  openlog(ident, option, facility);
}
void hostSyslog(int level, const char *line)
{
  syslog(level, "%s", line);
}

bool logOpened = false;
char formatBuf[ELOG_TEXT_MAX];

void logLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char *format, ...)
{
  char line[ELOG_TEXT_MAX + 128];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  toolSyslogP(LOG_ERR, line);
}

}  // namespace

void (*toolSyslogOpenP)(const char *ident, int option, int facility) = hostOpenlog;
void (*toolSyslogP)(int level, const char *line) = hostSyslog;

void toolExpandFormat(char *buf, int size, const char *format, va_list ap)
{
  int at = 0;
  buf[0] = '\0';
  auto room = [&] { return size - 1 - at; };
  for (const char *p = format; *p != '\0' && room() > 0; p++)
  {
    if (*p != '%')
    {
      buf[at++] = *p;
      continue;
    }
    int width = 0;
    while (p[1] >= '0' && p[1] <= '9')
      width = width * 10 + (*++p - '0');
    width = (width + 3) / 4 * 4;
    char conv = *++p;
    if (conv == '\0')
      break;
    if (conv == 'd')
    {
      char num[16];
      int n = snprintf(num, sizeof num, "%d", va_arg(ap, int));
      if (n > room())
        break;
      memcpy(buf + at, num, n);
      at += n;
    }
    else if (conv == 's')
    {
      const char *s = va_arg(ap, const char *);
      if (s == nullptr)
        s = "";
      int len = static_cast<int>(strlen(s));
      int take = width > 0 && len > width ? width : len;
      if (take > room())
        take = room();
      memcpy(buf + at, s, take);
      at += take;
      if (width > 0 && take == len)
        for (int i = len; i < width && room() > 0; i++)
          buf[at++] = ' ';
    }
    else if (conv == 'h')
    {
      const unsigned char *bytes = va_arg(ap, const unsigned char *);
      for (int i = 0; i < width && bytes != nullptr; i++)
      {
        char hex[8];
        int n = snprintf(hex, sizeof hex, "%s%02X ", i % 8 == 0 ? "\n " : "", bytes[i]);
        if (n > room())
          break;
        memcpy(buf + at, hex, n);
        at += n;
      }
      if (room() > 0)
        buf[at++] = '\n';
    }
  }
  buf[at] = '\0';
}

int LogErrorSpecific(cxiErrorLogEntry_t *entry)
{
  const ErrorLogIdInfo &info = errorLogIdInfo(entry->errorId);
  const char *format = CatGets(kLogSet, info.number, info.format);
  va_list ap;
  va_copy(ap, *entry->argsP);
  toolExpandFormat(formatBuf, sizeof formatBuf, format, ap);
  va_end(ap);
  for (char *line = formatBuf; line != nullptr && *line != '\0';)
  {
    char *nl = strchr(line, '\n');
    if (nl != nullptr)
      *nl = '\0';
    if (*line != '\0')
      logLine("Error=%s, ID=0x%X, Tag=%d:   %s", info.label, entry->errorId, entry->tag, line);
    line = nl != nullptr ? nl + 1 : nullptr;
  }
  return 0;
}

int LogErrorGeneric(cxiErrorLogEntry_t *entry)
{
  logLine("%s: Error=%s, ID=0x%X, Tag=%d", toolProgramName != nullptr ? toolProgramName : "", "BRIX_GENERIC",
          BRIX_GENERIC, entry->tag);
  logLine("Generic error in %s line %d  retCode %d, reasonCode %d", entry->file != nullptr ? entry->file : "",
          entry->line, entry->retCode, entry->reasonCode);
  return 0;
}

namespace {

int toolLogError(unsigned, cxiErrorLogEntry_t *entry)
{
  if (!logOpened)
  {
    logOpened = true;
    toolSyslogOpenP(entry->componentName, 0, 0);
  }
  switch (entry->kind)
  {
    case ELOG_KIND_SPECIFIC:
      return entry->argsP != nullptr ? LogErrorSpecific(entry) : -1;
    case ELOG_KIND_GENERIC:
      return LogErrorGeneric(entry);
    default:
      return -1;
  }
}

cxiErrorLogEntry_t toolEntry(ErrorLogKind kind, unsigned tag)
{
  cxiErrorLogEntry_t e = {};
  e.kind = kind;
  e.tag = tag;
  e.componentName = "brix";
  e.componentId = "kova";
  e.buildLevel = "kova 1.0";
  return e;
}

int toolGenIF(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode, const char *text,
              const char *text2, unsigned tag)
{
  cxiErrorLogEntry_t e = toolEntry(ELOG_KIND_GENERIC, tag);
  e.file = file;
  e.line = static_cast<int>(line);
  e.retCode = retCode;
  e.reasonCode = reasonCode;
  e.text = text;
  e.text2 = text2;
  int rc = LogError(flags, &e);
  if (rc != 0)
    fprintf(stderr, "%s: errlog() failed, error %d\n", toolProgramName, rc);
  return rc;
}

int toolSpecific(unsigned flags, unsigned errorId, unsigned tag, const char *format, va_list ap)
{
  va_list args;
  va_copy(args, ap);
  cxiErrorLogEntry_t e = toolEntry(ELOG_KIND_SPECIFIC, tag);
  e.errorId = errorId;
  e.format = format;
  e.argsP = &args;
  int rc = LogError(flags, &e);
  va_end(args);
  if (rc != 0)
    fprintf(stderr, "%s: LogError() failed, error %d\n", toolProgramName, rc);
  return rc;
}

void toolAssertFailed(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode,
                      unsigned tag, const char *detail, const char *expression)
{
  (void)logGenIF(flags, file, line, retCode, reasonCode, detail, expression, tag);
  __assert_fail(expression != nullptr ? expression : "", file, line,
                "void logAssertFailed(unsigned int, char*, unsigned int, int, int, unsigned int, char*, char*)");
}

void toolShutdownCalled(unsigned flags, const char *file, unsigned line, Errno errorCode, int reasonCode,
                        unsigned tag)
{
  // A tool has no daemon to stop: the entry, then the tool ends as the
  // daemon's fatal stop would.
  (void)logGenIF(flags, file, line, errorCode, reasonCode, nullptr, nullptr, tag);
  exit(116);
}

const bool toolErrorLogInstalled = [] {
  errorLogCalls = {toolLogError, toolGenIF, toolSpecific, toolAssertFailed, toolShutdownCalled};
  return true;
}();

}  // namespace
