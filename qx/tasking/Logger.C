#include "qx/tasking/daemonExitCodes.h"
#include "qx/tasking/Logger.h"

#include <assert.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/MBELogParms.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/Traceback.h"

const char component_name[] = "brix";
const char component_id[] = "kova";
const char build_level[] = "kova 1.0";

char DumpBanner[DUMP_BANNER_LEN];
int logShutdownEntered = 0;

namespace {

// Trace hooks of the error log (class errlog).
enum : unsigned
{
  TRC_MORE_INFO_FAILED = 0x30703001,
  TRC_GEN_WHERE = 0x30703002,
  TRC_GEN_CODES = 0x30703003,
  TRC_GEN_TEXT = 0x30703004,
  TRC_GEN_TEXT2 = 0x30703005,
  TRC_GEN_FAILED = 0x30703006,
  TRC_SPEC_FAILED = 0x30703007,
  TRC_SHUTDOWN_WHERE = 0x30703008,
  TRC_SHUTDOWN_CODES = 0x30703009,
  TRC_SHUTDOWN_FAILED = 0x3070300A,
  TRC_ASSERT = 0x3070300B,
  TRC_KERNEL_SPEC_FAILED = 0x3070300C,
  TRC_LOG_ERROR = 0x3070C001,
};

// Where the structure-error assertions and the second shut-down say they
// come from.
const char kLoggerSource[] = "Logger";

// Assertion messages keep this much of the expression and of the detail.
const int ASSERT_TAIL = 226;
const int ASSERT_DATA_LEN = 452;

// A string field of a kernel entry without a width.
const int KERNEL_DEFAULT_STRING_WIDTH = 64;

// The shut-down of a second caller waits this long before it fails.
const int SECOND_SHUTDOWN_SLEEP = 300;

void hostSyslogOpen(const char *ident, int option, int facility)
{
  openlog(ident, option, facility);
}

int hostSyslogWrite(int level, const char *line)
{
  syslog(level, "%s", line);
  return 0;
}

std::atomic<bool> syslogOpened{false};
std::atomic<bool> bannerTaken{false};

std::once_flag tagSeeded;
std::atomic<uint32_t> tagCounter{0};

thread_local bool inAssert = false;

SharedSeg *validSeg()
{
  return SharedSegmentValid ? shSeg() : nullptr;
}

bool segmentEnabled()
{
  SharedSeg *segP = validSeg();
  return segP != nullptr && __atomic_load_n(&segP->errLogEnabled, __ATOMIC_RELAXED) != 0;
}

// Counts an entry as written or refused in the segment.
void countEntry(int rc)
{
  SharedSeg *segP = validSeg();
  if (segP != nullptr)
    __atomic_add_fetch(rc == 0 ? &segP->errLogWritten : &segP->errLogRefused, 1,
                       __ATOMIC_SEQ_CST);
}

// The program name for header lines: the segment's, or empty.
void programName(char (&out)[sizeof SharedSeg::programName + 1])
{
  SharedSeg *segP = validSeg();
  size_t n = segP != nullptr ? strnlen(segP->programName, sizeof segP->programName) : 0;
  if (n > 0)
    memcpy(out, segP->programName, n);
  out[n] = '\0';
}

// Appends to a bounded text; false once something did not fit whole.
struct Text
{
  char *buf;
  int cap;  // characters, not counting the NUL
  int len = 0;

  int left() const { return cap - len; }
  bool put(const char *s, int n)
  {
    bool whole = n <= left();
    if (!whole)
      n = left();
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
    return whole;
  }
  bool put(const char *s) { return put(s, static_cast<int>(strlen(s))); }
  bool fill(char c, int n)
  {
    bool whole = n <= left();
    if (!whole)
      n = left();
    memset(buf + len, c, n);
    len += n;
    buf[len] = '\0';
    return whole;
  }
};

void fillDumpBanner(const char *file, unsigned line, int retCode, int reasonCode,
                    const char *text, const char *text2)
{
  if (DumpBanner[0] != '\0' || bannerTaken.exchange(true))
    return;
  Text b{DumpBanner, DUMP_BANNER_LEN - 1};
  char piece[256];
  snprintf(piece, sizeof piece, "\nFailure at line %d in file %s\n", static_cast<int>(line),
           file != nullptr ? file : "");
  b.put(piece);
  if (retCode != 0 || reasonCode != 0)
  {
    snprintf(piece, sizeof piece, "  return code %d, reason code %d\n", retCode, reasonCode);
    b.put(piece);
  }
  for (const char *t : {text2, text})
    if (t != nullptr)
    {
      b.put(t);
      b.put("\n");
    }
}

// The source of a specific entry's arguments: the caller's va_list, or the
// packed bytes of a kernel entry.
struct ArgSource
{
  va_list *argsP;
  const unsigned char *packed;
  int packedLeft;

  bool kernel() const { return argsP == nullptr; }
  // The next n packed bytes, or null when fewer are left.
  const unsigned char *take(int n)
  {
    if (n > packedLeft)
      return nullptr;
    const unsigned char *p = packed;
    packed += n;
    packedLeft -= n;
    return p;
  }
};

// Two upper-case hex digits and a blank per byte, a new line beginning with
// a blank before every 8 bytes, a newline after the dump; as many bytes as
// fit.
void hexDump(Text &t, const unsigned char *bytes, int n)
{
  if (bytes == nullptr || n <= 0)
    return;
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; i++)
  {
    int need = 3 + (i % 8 == 0 ? 2 : 0);
    if (need > t.left())
      return;
    if (i % 8 == 0)
      t.put("\n ");
    char b[3] = {digits[bytes[i] >> 4], digits[bytes[i] & 15], ' '};
    t.put(b, 3);
  }
  t.put("\n");
}

// Expands an ID's format into out (ELOG_TEXT_MAX bytes) with the error log's
// conversions; see the ID table.
void expandFormat(const char *format, ArgSource &src, char *out)
{
  Text t{out, ELOG_TEXT_MAX - 1};
  out[0] = '\0';
  for (const char *p = format; *p != '\0' && t.left() > 0;)
  {
    if (*p != '%')
    {
      t.put(p++, 1);
      continue;
    }
    p++;
    bool hasWidth = *p >= '0' && *p <= '9';
    int width = elogFieldWidth(&p);
    char conv = *p;
    if (conv == '\0')
      break;
    p++;
    if (conv == 'd')
    {
      int32_t v;
      if (src.kernel())
      {
        const unsigned char *b = src.take(4);
        if (b == nullptr)
          return;
        memcpy(&v, b, 4);
      }
      else
        v = va_arg(*src.argsP, int);
      char digits[16];
      int n = snprintf(digits, sizeof digits, "%d", v);
      if (n > t.left())
        return;  // digits that do not fit end the text
      t.put(digits, n);
    }
    else if (conv == 's' && src.kernel())
    {
      int w = hasWidth ? width : KERNEL_DEFAULT_STRING_WIDTH;
      const unsigned char *b = src.take(w);
      if (b == nullptr)
        return;
      // The bytes go in as they are: a NUL among them ends the text.
      const void *nul = memchr(b, '\0', w);
      int n = nul != nullptr ? static_cast<int>(static_cast<const unsigned char *>(nul) - b) : w;
      t.put(reinterpret_cast<const char *>(b), n);
      if (nul != nullptr)
        return;
    }
    else if (conv == 's')
    {
      const char *s = va_arg(*src.argsP, const char *);
      if (s == nullptr)
        s = "";
      if (!hasWidth)
        t.put(s);
      else
      {
        int n = static_cast<int>(strnlen(s, width));
        t.put(s, n);
        t.fill(' ', width - n);
      }
    }
    else if (conv == 'h')
    {
      const unsigned char *b = src.kernel()
          ? src.take(width)
          : va_arg(*src.argsP, const unsigned char *);
      if (b == nullptr && src.kernel())
        return;
      hexDump(t, b, width);
    }
    // Any other conversion is dropped and takes no argument.
  }
}

// One system-log line per non-empty line of an expanded text.
int logSpecificText(const char *label, uint32_t id, uint32_t tag, const char *text)
{
  int rc = 0;
  for (const char *p = text; *p != '\0';)
  {
    const char *nl = strchr(p, '\n');
    int n = nl != nullptr ? static_cast<int>(nl - p) : static_cast<int>(strlen(p));
    if (n > 0)
      rc |= doSyslog(LOG_ERR, "Error=%s, ID=0x%X, Tag=%d:   %.*s", label, id,
                     static_cast<int>(tag), n, p);
    p += n;
    if (*p == '\n')
      p++;
  }
  return rc;
}

int logSpecific(cxiErrorLogEntry_t *e)
{
  if (e->kind == ELOG_KIND_SPECIFIC && e->argsP == nullptr)
    return -1;
  const ErrorLogIdInfo &info = errorLogIdInfo(e->errorId);
  const char *format = CatGets(12, info.number, info.format);
  ArgSource src{e->kind == ELOG_KIND_SPECIFIC ? e->argsP : nullptr, e->packedArgs,
                e->packedArgs != nullptr && e->packedLen > 0 ? e->packedLen : 0};
  char text[ELOG_TEXT_MAX];
  expandFormat(format, src, text);
  return logSpecificText(info.label, e->errorId, e->tag, text);
}

// "Tag=%d   %s" for each line of the text; a newline at its start is
// skipped.
int logMoreInfoText(uint32_t tag, const char *text)
{
  if (text == nullptr)
    return 0;
  const char *p = text[0] == '\n' ? text + 1 : text;
  int rc = 0;
  while (*p != '\0')
  {
    const char *nl = strchr(p, '\n');
    int n = nl != nullptr ? static_cast<int>(nl - p) : static_cast<int>(strlen(p));
    rc |= doSyslog(LOG_ERR, "Tag=%d   %.*s", static_cast<int>(tag), n, p);
    p += n;
    if (*p == '\n')
      p++;
  }
  return rc;
}

int logHeader(const char *label, uint32_t id, uint32_t tag)
{
  char prog[sizeof SharedSeg::programName + 1];
  programName(prog);
  return doSyslog(LOG_ERR, "%s: Error=%s, ID=0x%X, Tag=%d", prog, label, id,
                  static_cast<int>(tag));
}

void fillEntry(cxiErrorLogEntry_t &e, ErrorLogKind kind, unsigned tag)
{
  memset(&e, 0, sizeof e);
  e.kind = kind;
  e.tag = tag;
  e.componentName = component_name;
  e.componentId = component_id;
  e.buildLevel = build_level;
}

void fillWhere(cxiErrorLogEntry_t &e, const char *file, unsigned line, int retCode,
               int reasonCode)
{
  e.file = file;
  e.line = static_cast<int>(line);
  e.retCode = retCode;
  e.reasonCode = reasonCode;
}

// Writes the entry, counts it in the segment and traces a refusal (when
// the kind has a hook for it).
int writeEntry(unsigned flags, cxiErrorLogEntry_t &e, unsigned failedHook)
{
  int rc = LogError(flags, &e);
  countEntry(rc);
  if (rc != 0 && failedHook != 0)
    TRACE_S(TRACE_errlog, 1, failedHook, 1, 250, rc);
  return rc;
}

// A structure error fails an assertion when the configuration asks for it,
// except in the file system check, which reports them on purpose.
void checkStructureError(uint32_t errorId, unsigned line, const char *expression)
{
  if (errorId == BRIX_FSSTRUCT && AssertOnStructureError != 0 &&
      !Thread::currentIs(QxfsckCommandThread))
    logAssertFailed(ELOG_FLAG_FATAL, kLoggerSource, line, 0, 0, 0, nullptr, expression);
}

// A text field of a kernel record: at most `width` bytes, NUL or not; an
// empty text is no text.
const char *recordText(char *out, const char *field, size_t width)
{
  size_t n = strnlen(field, width);
  memcpy(out, field, n);
  out[n] = '\0';
  return n > 0 ? out : nullptr;
}

}  // namespace

void (*syslogOpenP)(const char *ident, int option, int facility) = hostSyslogOpen;
int (*syslogWriteP)(int level, const char *line) = hostSyslogWrite;

int doSyslog(int level, const char *format, ...)
{
  char line[2 * ELOG_TEXT_MAX];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // The daemon interrupts threads with SIGUSR1; it must not arrive inside
  // the C library's system-log call.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  int rc = syslogWriteP(level, line);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

int GetDefFormatStr(char *formatOut, int errorId, char *labelOut)
{
  const ErrorLogIdInfo &info = errorLogIdInfo(static_cast<uint32_t>(errorId));
  snprintf(formatOut, ELOG_FORMAT_MAX, "%s", info.format);
  snprintf(labelOut, ELOG_LABEL_MAX, "%s", info.label);
  return info.number;
}

namespace {

int daemonLogError(unsigned flags, cxiErrorLogEntry_t *e)
{
  TRACE_S(TRACE_errlog, 1, TRC_LOG_ERROR, 2, 250, e->kind, e->tag);
  if (!syslogOpened.exchange(true))
    syslogOpenP(e->componentName, 0, 0);
  const char *file = e->file != nullptr ? e->file : "";
  int rc;
  switch (e->kind)
  {
    case ELOG_KIND_GENERIC:
      rc = logHeader("BRIX_GENERIC", BRIX_GENERIC, e->tag);
      rc |= doSyslog(LOG_ERR, "Generic error in %s line %d  retCode %d, reasonCode %d", file,
                     e->line, e->retCode, e->reasonCode);
      break;
    case ELOG_KIND_SHUTDOWN:
      rc = logHeader("BRIX_ABNORMAL_SHUTDOWN", BRIX_ABNORMAL_SHUTDOWN, e->tag);
      rc |= doSyslog(LOG_ERR,
                     "Shutting down abnormally due to error in %s line %d  retCode %d, reasonCode %d",
                     file, e->line, e->retCode, e->reasonCode);
      break;
    case ELOG_KIND_TRACEBACK:
      rc = logHeader("BRIX_TRACEBACK", BRIX_TRACEBACK, e->tag);
      rc |= doSyslog(LOG_ERR, "LogTraceback() called. Not currently implemented in Linux\n");
      break;
    case ELOG_KIND_MORE_INFO:
      rc = logMoreInfoText(e->tag, e->text);
      break;
    case ELOG_KIND_SPECIFIC:
    case ELOG_KIND_KERNEL:
      rc = logSpecific(e);
      break;
    default:
      return -1;
  }
  return rc != 0 ? -1 : 0;
}

}  // namespace

unsigned logGetTag()
{
  std::call_once(tagSeeded, [] {
    HiResTime now = HiResTime::now();
    tagCounter.store(now.tv_sec & 0xFFFFFF);
  });
  return (tagCounter.fetch_add(1) + 1) & 0xFFFFFF;
}

namespace {

int daemonGenIF(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode,
                const char *text, const char *text2, unsigned tag)
{
  if (tag == 0 && (flags & ELOG_FLAG_FATAL) != 0)
    tag = logGetTag();
  if ((flags & ELOG_FLAG_FATAL) != 0)
    fillDumpBanner(file, line, retCode, reasonCode, text, text2);
  TRACE_S(TRACE_errlog, 0, TRC_GEN_WHERE, 1, 1, line, file != nullptr ? file : "");
  TRACE_S(TRACE_errlog, 0, TRC_GEN_CODES, 3, 250, retCode, reasonCode, tag);
  if (text != nullptr)
    TRACE_S(TRACE_errlog, 0, TRC_GEN_TEXT, 0, 0, text);
  if (text2 != nullptr)
    TRACE_S(TRACE_errlog, 0, TRC_GEN_TEXT2, 0, 0, text2);
  if (!segmentEnabled())
    return 0;

  cxiErrorLogEntry_t e;
  fillEntry(e, ELOG_KIND_GENERIC, tag);
  fillWhere(e, file, line, retCode, reasonCode);
  e.text = text;
  e.text2 = text2;
  int rc = writeEntry(flags, e, TRC_GEN_FAILED);
  if (text2 != nullptr)
    logMoreInfo(tag, text2);
  if (text != nullptr)
    logMoreInfo(tag, text);
  return rc;
}

int daemonSpecific(unsigned flags, unsigned errorId, unsigned tag, const char *format, va_list ap)
{
  if (tag == 0 && (flags & ELOG_FLAG_FATAL) != 0)
    tag = logGetTag();
  va_list args;
  va_copy(args, ap);
  cxiErrorLogEntry_t e;
  fillEntry(e, ELOG_KIND_SPECIFIC, tag);
  e.errorId = errorId;
  e.format = format;
  e.argsP = &args;
  int rc = writeEntry(flags, e, TRC_SPEC_FAILED);
  va_end(args);
  checkStructureError(errorId, 493, "!\"Assert on Structure Error\"");
  return rc;
}

}  // namespace

int logMoreInfo(unsigned tag, const char *text)
{
  cxiErrorLogEntry_t e;
  fillEntry(e, ELOG_KIND_MORE_INFO, tag);
  e.text = text;
  return writeEntry(0, e, TRC_MORE_INFO_FAILED);
}

int logTraceback(unsigned tag)
{
  cxiErrorLogEntry_t e;
  fillEntry(e, ELOG_KIND_TRACEBACK, tag);
  return writeEntry(0, e, 0);
}

char *logAssertData(const char *format, ...)
{
  static char buf[ASSERT_DATA_LEN];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

namespace {

void daemonAssertFailed(unsigned flags, const char *file, unsigned line, int retCode,
                        int reasonCode, unsigned tag, const char *detail, const char *expression)
{
  if (expression == nullptr)
    expression = "";
  if (file == nullptr)
    file = "";
  // A check that fails while this thread reports one must not report again.
  bool nested = inAssert;
  inAssert = true;
  if (!nested)
  {
    TRACE_S(TRACE_errlog, 0, TRC_ASSERT, 0, 0, expression);
    logGenIF(flags, file, line, retCode, reasonCode, detail, expression, tag);
  }

  // The ends of the texts: with a long expression and a long detail, the
  // interesting part is usually last.
  char message[2 * ASSERT_TAIL + 3];
  const char *msg = expression;
  if (detail != nullptr)
  {
    Text m{message, sizeof message - 1};
    for (const char *t : {expression, detail})
    {
      size_t n = strlen(t);
      m.put(n > ASSERT_TAIL ? t + n - ASSERT_TAIL : t);
      m.put("\n");
    }
    msg = message;
  }
  if (!nested)
    dump_trace_back(msg, file, static_cast<int>(line));
  __assert_fail(msg, file, line, nullptr);
}

}  // namespace

int logShutdownIF(unsigned flags, const char *file, unsigned line, Errno errorCode,
                  int reasonCode, unsigned tag)
{
  TRACE_S(TRACE_errlog, 0, TRC_SHUTDOWN_WHERE, 1, 1, line, file != nullptr ? file : "");
  TRACE_S(TRACE_errlog, 0, TRC_SHUTDOWN_CODES, 3, 250, errorCode, reasonCode, tag);
  if (errorCode < 200)
  {
    char buf[256];
    fprintf(stderr, "%s\n", strerror_r(errorCode, buf, sizeof buf));
  }
  fputs(CatGets(12, 1, "The brix daemon is shutting down abnormally.\n"), stderr);
  fflush(stderr);
  if (!segmentEnabled())
    return 0;
  cxiErrorLogEntry_t e;
  fillEntry(e, ELOG_KIND_SHUTDOWN, tag);
  fillWhere(e, file, line, errorCode, reasonCode);
  return writeEntry(flags, e, TRC_SHUTDOWN_FAILED);
}

namespace {

void daemonShutdownCalled(unsigned flags, const char *file, unsigned line, Errno errorCode,
                          int reasonCode, unsigned tag)
{
  if (__atomic_fetch_add(&logShutdownEntered, 1, __ATOMIC_SEQ_CST) != 0)
  {
    // Another thread is already ending the daemon; it exits long before
    // this wait is over.
    struct timespec left = {SECOND_SHUTDOWN_SLEEP, 0};
    while (nanosleep(&left, &left) != 0)
    {
    }
    logAssertFailed(ELOG_FLAG_FATAL, kLoggerSource, 677, 0, 0, 0, nullptr,
                    "logShutdownEntered == 1");
  }
  PreClean(0);
  logShutdownIF(flags, file, line, errorCode, reasonCode, tag);
  CleanupState("LOGSHUTDOWN called");
  exitAfterCleanup(EXIT_LOG_SHUTDOWN);
}

}  // namespace

// Constant-initialised: a tool's own calls, put in by a dynamic
// initialiser, always come after.
ErrorLogCalls errorLogCalls = {daemonLogError, daemonGenIF, daemonSpecific, daemonAssertFailed,
                               daemonShutdownCalled};

int LogError(unsigned flags, cxiErrorLogEntry_t *e)
{
  return errorLogCalls.logError(flags, e);
}

int logGenIF(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode,
             const char *text, const char *text2, unsigned tag)
{
  return errorLogCalls.genIF(flags, file, line, retCode, reasonCode, text, text2, tag);
}

int LOGSPECIFIC(unsigned flags, unsigned errorId, unsigned tag, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = errorLogCalls.specific(flags, errorId, tag, format, ap);
  va_end(ap);
  return rc;
}

void logAssertFailed(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode,
                     unsigned tag, const char *detail, const char *expression)
{
  errorLogCalls.assertFailed(flags, file, line, retCode, reasonCode, tag, detail, expression);
  abort();  // a table whose call returned
}

void logShutdownCalled(unsigned flags, const char *file, unsigned line, Errno errorCode,
                       int reasonCode, unsigned tag)
{
  errorLogCalls.shutdownCalled(flags, file, line, errorCode, reasonCode, tag);
  abort();  // a table whose call returned
}

// "Kernel logGenIF handler" and "Kernel logSpecIF handler".
const ThreadName KernelLogGenIFHandler = 107;
const ThreadName KernelLogSpecIFHandler = 108;

void clearDumpBanner()
{
  memset(DumpBanner, 0, sizeof DumpBanner);
  bannerTaken.store(false);
}

void registerELogMBHandlers()
{
  clearDumpBanner();
  Mailbox::registerHandler(MB_ELOG_GEN, MBKernelWorker, HandleELogGenMB, sizeof(MBELogGenParms),
                           KernelLogGenIFHandler, sendReply);
  Mailbox::registerHandler(MB_ELOG_SPEC, MBKernelWorker, HandleELogSpecMB, sizeof(MBELogSpecParms),
                           KernelLogSpecIFHandler, sendReply);
}

void HandleELogGenMB(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBELogGenParms *>(mbP);
  char file[sizeof p->fileName + 1];
  char text[sizeof p->text + 1];
  char text2[sizeof p->text2 + 1];
  recordText(file, p->fileName, sizeof p->fileName);
  int rc = logGenIF(0, file, p->line, p->retCode, p->reasonCode,
                    recordText(text, p->text, sizeof p->text),
                    recordText(text2, p->text2, sizeof p->text2), p->tag);
  // The module presets the word to an error; success must be written.
  p->reply = rc != 0 ? E_IO : E_OK;
}

void HandleELogSpecMB(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBELogSpecParms *>(mbP);
  uint32_t errorId = p->errorId;
  int32_t len = p->dataLen;
  if (len < 0)
    len = 0;
  if (len > ELOG_SPEC_DATA_MAX)
    len = ELOG_SPEC_DATA_MAX;
  unsigned char data[ELOG_SPEC_DATA_MAX];
  memcpy(data, p->data, len);

  cxiErrorLogEntry_t e;
  fillEntry(e, ELOG_KIND_KERNEL, p->tag);
  e.errorId = errorId;
  e.packedArgs = data;
  e.packedLen = len;
  int rc = writeEntry(0, e, TRC_KERNEL_SPEC_FAILED);
  // The module presets the word to an error; success must be written.
  p->reply = rc != 0 ? E_IO : E_OK;
  checkStructureError(errorId, 745, "!\"Assert on Structure Error, called from the kernel\"");
}
