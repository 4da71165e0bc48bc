#include "qx/kernext/base/kLogger.h"

#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/kLogFormat.h"
#include "qx/kernext/base/kTrace.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/mbKernel.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/MBELogParms.h"

int32_t AssertedTh = 0;
uint32_t logRecCounter = 0;

namespace {

// Trace points of the error log.
enum : uint32_t
{
  kTrcAssertExpr = 0xA01,   // expression, return and reason codes
  kTrcAssertWhere = 0xA02,  // file, line
  kTrcLogGen = 0xA03,       // file name, line, codes of a generic entry
  kTrcLogSendFailed = 0xA04,
  kTrcLogRefused = 0xA05,
};

const int ASSERT_DATA_LEN = 452;
const int PANIC_MSG_LEN = 2048;
// Time the daemon gets to report a kernel assertion before the panic.
const int ASSERT_SLEEP_MS = 10000;

char assertDataBuf[ASSERT_DATA_LEN];
char PanicMsgBuf[PANIC_MSG_LEN];

const char *baseName(const char *path)
{
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// At most maxChars of text and a NUL; a single NUL for none.
void putText(char *field, const char *text, size_t maxChars)
{
  size_t n = text != nullptr ? strnlen(text, maxChars) : 0;
  memcpy(field, text != nullptr ? text : "", n);
  field[n] = '\0';
}

// A record of the class must hold the message: the daemon sizes class
// records by what it registered, and the module must not write past one.
bool recordHolds(int cls, size_t bytes)
{
  MailboxState *st = mailboxState();
  return st != nullptr && st->mailboxMaxSize[cls] >= static_cast<int32_t>(bytes);
}

// Takes a class-4 record for an error-log message.
[[nodiscard]] Errno takeLogRecord(uint32_t msgType, size_t bytes, KernelMailbox **mbPP)
{
  Errno err = KernelMailbox::getFree(nullptr, MBKernelWorker, true, mbPP, msgType);
  if (err != E_OK)
    return err;
  if (!recordHolds(MBKernelWorker, bytes))
  {
    (*mbPP)->kFree();
    return E_INVAL;
  }
  return E_OK;
}

// Sends with reply; the send failure or the reply word, which is preset to
// an error so that an unanswered request never reads as a success.
[[nodiscard]] Errno sendLogRecord(KernelMailbox *mbP, int32_t *replyP)
{
  *replyP = E_IO;
  Errno err = mbP->sendToDaemonWithReply();
  uint32_t w = static_cast<uint32_t>(err);
  if (err != E_OK)
    kTraceWords(kTrcKxvfs, 1, kTrcLogSendFailed, 1, &w);
  else if (*replyP != E_OK)
  {
    err = *replyP;
    w = static_cast<uint32_t>(err);
    kTraceWords(kTrcKxvfs, 1, kTrcLogRefused, 1, &w);
  }
  mbP->kFree();
  return err;
}

}  // namespace

char *logAssertData(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  _doprnt(format, ap, assertDataBuf, sizeof assertDataBuf);
  va_end(ap);
  return assertDataBuf;
}

[[nodiscard]] Errno logGenIF(unsigned flags, const char *file, unsigned line, int retCode, int reasonCode,
               const char *data, const char *expression, unsigned tag)
{
  if (file == nullptr)
    file = "";
  uint32_t words[3] = {line, static_cast<uint32_t>(retCode), static_cast<uint32_t>(reasonCode)};
  kTraceString(kTrcKxvfs, 2, kTrcLogGen, 3, words, baseName(file));
  KernelMailbox *mbP;
  Errno err = takeLogRecord(MB_ELOG_GEN, sizeof(MBELogGenParms), &mbP);
  if (err != E_OK)
    return err;
  auto *p = reinterpret_cast<MBELogGenParms *>(mbP);
  // Nothing of an earlier request stays behind the texts.
  memset(&p->flags, 0, offsetof(MBELogGenParms, reply) - offsetof(MBELogGenParms, flags));
  p->flags = flags;
  size_t n = strlen(file);
  putText(p->fileName, n > ELOG_FILE_CHARS ? file + n - ELOG_FILE_CHARS : file, ELOG_FILE_CHARS);
  p->line = static_cast<int32_t>(line);
  p->retCode = retCode;
  p->reasonCode = reasonCode;
  p->tag = tag;
  putText(p->text, data, ELOG_TEXT_CHARS);
  putText(p->text2, expression, ELOG_TEXT_CHARS);
  return sendLogRecord(mbP, &p->reply);
}

[[nodiscard]] Errno LOGSPECIFIC(void *callerP, unsigned errorId, unsigned tag, const char *format, ...)
{
  KernelMailbox *mbP;
  Errno err = takeLogRecord(MB_ELOG_SPEC, sizeof(MBELogSpecParms), &mbP);
  if (err != E_OK)
    return err;
  auto *p = reinterpret_cast<MBELogSpecParms *>(mbP);
  memset(p->data, 0, sizeof p->data);
  // Only the low word of the pointer fits; the daemon does not use it.
  p->callerP = addrLowWord(callerP);
  p->errorId = errorId;
  p->tag = tag;
  va_list ap;
  va_start(ap, format);
  FillMailboxLogSpec(p, format, ap);
  va_end(ap);
  return sendLogRecord(mbP, &p->reply);
}

int callDaemonToDie(const char *file, unsigned line, int retCode, int reasonCode,
                    const char *data, const char *expression)
{
  if (cxiGetPid() == -1)
    return 0;
  // Only the first failing thread asks.
  int32_t self = cxiGetThreadId();
  if (self == 0)
    self = -1;
  int32_t none = 0;
  if (!__atomic_compare_exchange_n(&AssertedTh, &none, self, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return 0;

  SegMapStatus status = SegNotMapped;
  int32_t saved = 0;
  Errno err = HoldDaemonSeg(&status, &saved);
  if (err != E_OK)
    return PelixToVorixErrno(err);
  KernelMailbox *mbP;
  err = KernelMailbox::getFree(nullptr, MBKernelDaemonToDie, false, &mbP, MB_DAEMON_TO_DIE);
  if (err == E_WOULDBLOCK)
  {
    // Another request is on its way; wait for its record only to learn
    // that the daemon took it, and give the record back.
    err = KernelMailbox::getFree(nullptr, MBKernelDaemonToDie, true, &mbP, MB_DAEMON_TO_DIE);
    if (err == E_OK)
      mbP->kFree();
  }
  else if (err == E_OK && !recordHolds(MBKernelDaemonToDie, sizeof(MBDaemonToDieParms)))
  {
    mbP->kFree();
    err = E_INVAL;
  }
  else if (err == E_OK)
  {
    auto *p = reinterpret_cast<MBDaemonToDieParms *>(mbP);
    p->threadId = cxiGetThreadId();
    putText(p->file, file, DAEMON_TO_DIE_TEXT - 1);
    p->line = static_cast<int32_t>(line);
    p->retCode = retCode;
    p->reasonCode = reasonCode;
    // No text is an empty one: the daemon must not read an earlier one.
    putText(p->data, data, DAEMON_TO_DIE_TEXT - 1);
    putText(p->expression, expression, DAEMON_TO_DIE_TEXT - 1);
    p->reply = E_IO;
    err = mbP->sendToDaemonWithReply();
    if (err == E_OK)
      err = p->reply;
    mbP->kFree();
  }
  ReleaseDaemonSeg(status, saved);
  return PelixToVorixErrno(err);
}

void DoPanic(const char *expression, const char *file, unsigned line, int retCode,
             int reasonCode, const char *data)
{
  formatPanicText(PanicMsgBuf, sizeof PanicMsgBuf, expression, file, line, retCode, reasonCode,
                  data, reinterpret_cast<uintptr_t>(&Symbol_table));
  cxiPanic(PanicMsgBuf);
}

void logAssertFailed(unsigned flags, const char *file, unsigned line, int retCode,
                     int reasonCode, unsigned tag, const char *data, const char *expression)
{
  if (file == nullptr)
    file = "";
  if (expression == nullptr)
    expression = "";
  printk("Kova logAssertFailed: %s file %s line %d\n", expression, file, static_cast<int>(line));
  uint32_t codes[2] = {static_cast<uint32_t>(retCode), static_cast<uint32_t>(reasonCode)};
  kTraceString(kTrcErrlog, 0, kTrcAssertExpr, 2, codes, expression);
  uint32_t where = line;
  kTraceString(kTrcErrlog, 0, kTrcAssertWhere, 1, &where, file);
  if (flags != 2)
    (void)logGenIF(flags, file, line, retCode, reasonCode, data, expression, tag);
  callDaemonToDie(file, line, retCode, reasonCode, data, expression);
  trc_fsync();
  cxiSleep(ASSERT_SLEEP_MS);
  DoPanic(expression, file, line, retCode, reasonCode, data);
}

void kAssertFailed(const char *file, int line, const char *expression)
{
  logAssertFailed(2, file, static_cast<unsigned>(line), 0, 0, 0, nullptr, expression);
}

unsigned logGetTag()
{
  uint32_t zero = 0;
  if (__atomic_load_n(&logRecCounter, __ATOMIC_RELAXED) == 0)
  {
    cxiTimeStruc_t now;
    cxiGetTOD(&now);
    __atomic_compare_exchange_n(&logRecCounter, &zero, now.tv_sec & 0xFFFFFF, false,
                                __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  }
  return __atomic_add_fetch(&logRecCounter, 1, __ATOMIC_RELAXED) | 0xFF000000u;
}

unsigned __uitrunc(double)
{
  cxiPanic("Unsigned int from double conversion routine called");
}
