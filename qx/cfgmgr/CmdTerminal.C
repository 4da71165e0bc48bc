// The daemon's side of a command's terminal I/O.
#include "qx/cfgmgr/CmdTerminal.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "qx/cfgmgr/CmdPrintFormat.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/TerminalPrint.h"
#include "qx/tasking/Thread.h"

namespace {

// The most text a tool may send for a language item or an error text.
const int kMaxToolText = CMD_PRINT_MAX;

bool isConnection(int sock)
{
  return sock >= 0 && sock != 1 && sock != 2;
}

Errno writeAll(int sock, const void *p, int len)
{
  Errno err = E_OK;
  int n = Thread::write(sock, p, len, nullptr, nullptr, &err);
  return n == len ? E_OK : E_BADMSG;
}

Errno readAll(int sock, void *p, int len)
{
  Errno err = E_OK;
  int n = Thread::read(sock, p, len, nullptr, &err);
  return n == len ? E_OK : E_BADMSG;
}

// Reads the 12-byte answer to `kind`: E_BADMSG when short or of another
// kind, the tool's error when it reports one, else its value word.
Errno readAnswer(int sock, int kind, int32_t *valueP)
{
  CmdAnswer a;
  if (readAll(sock, &a, sizeof a) != E_OK || static_cast<int>(a.kind.get()) != kind)
    return E_BADMSG;
  if (a.error.get() != 0)
    return static_cast<Errno>(a.error.get());
  *valueP = static_cast<int32_t>(a.value.get());
  return E_OK;
}

// Reads an answer text of `length` bytes (checked against `cap`) into buf,
// which is cleared first and always ends with a NUL.
Errno readTextInto(int sock, int32_t length, char *buf, int cap)
{
  if (length < 0 || length > cap)
    return E_BADMSG;
  memset(buf, 0, cap);
  if (readAll(sock, buf, length) != E_OK)
    return E_BADMSG;
  if (cap > 0)
    buf[length < cap ? length : cap - 1] = '\0';
  return E_OK;
}

// Reads an answer text into a new buffer (free()).
Errno readNewText(int sock, int32_t length, char **textP)
{
  if (length < 0 || length > kMaxToolText)
    return E_BADMSG;
  char *buf = static_cast<char *>(malloc(length + 1));
  if (buf == nullptr)
    return E_NOMEM;
  if (readAll(sock, buf, length) != E_OK)
  {
    free(buf);
    return E_BADMSG;
  }
  buf[length] = '\0';
  *textP = buf;
  return E_OK;
}

// Sends a print record of `kind` and reads the answer's value: 22 on the
// daemon's own output, E_BADMSG without a tool.
Errno ask(inMsgType kind, int answerLimit, int sock, int set, int number, const char *format,
          va_list ap, int32_t *valueP)
{
  if (sock == 1 || sock == 2)
    return E_INVAL;
  if (sock < 0)
    return E_BADMSG;
  Errno err = ceprintf(kind, answerLimit, sock, set, number, format, ap);
  if (err != E_OK)
    return err;
  return readAnswer(sock, kind, valueP);
}

}  // namespace

namespace {

// The daemon's printing: on its own standard streams with the time first,
// or as a record to the tool.
Errno daemonPrint(inMsgType kind, int answerLimit, int sock, int set, int number, const char *format,
                  va_list ap)
{
  if (sock < 0)
    return E_OK;
  if (sock == 1 || sock == 2)
  {
    if (kind != CMD_STDOUT && kind != CMD_STDERR)
      return E_INVAL;
    const char *text = (set < 0 && number < 0) ? format : CatGets(set, number, format);
    FILE *stream = kind == CMD_STDERR ? stderr : stdout;
    char timeBuf[CONSOLE_TIME_LEN];
    consoleTime(timeBuf);
    flockfile(stream);
    fprintf(stream, "%s: ", timeBuf);
    va_list args;
    va_copy(args, ap);
    vfprintf(stream, text, args);
    va_end(args);
    funlockfile(stream);
    return E_OK;
  }
  // Debug lines the command printed before keep their place.
  if (set < 0 && number < 0)
    set = number = 0;
  else
    (void)dcflush(sock);
  char buf[CMD_PRINT_MAX];
  int len = 0;
  Errno err = remotePrintFormat(kind, buf, sizeof buf, &len, answerLimit, set, number, format, ap);
  if (err != E_OK)
    return err;
  return writeAll(sock, buf, len);
}

}  // namespace

Errno cprintFormat(char *buf, unsigned size, int *lengthP, int answerLimit, int set, int number,
                   const char *format, va_list ap)
{
  return remotePrintFormat(CMD_STDOUT, buf, size, lengthP, answerLimit, set, number, format, ap);
}

Errno eprintFormat(char *buf, unsigned size, int *lengthP, int answerLimit, int set, int number,
                   const char *format, va_list ap)
{
  return remotePrintFormat(CMD_STDERR, buf, size, lengthP, answerLimit, set, number, format, ap);
}

Errno cgetyesno(int *answerP, int sock, int set, int number, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  Errno err = cgetyesno_v(answerP, sock, set, number, format, ap);
  va_end(ap);
  return err;
}

Errno cgetyesno_v(int *answerP, int sock, int set, int number, const char *format, va_list ap)
{
  int32_t value = 0;
  Errno err = ask(CMD_YESNO, 0, sock, set, number, format, ap, &value);
  if (err != E_OK)
    return err;
  if (value < CMD_ANSWER_NO || value > CMD_ANSWER_NOALL)
    return E_BADMSG;
  *answerP = value;
  return E_OK;
}

Errno cgets(char *buf, int bufLen, int sock, int set, int number, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int32_t length = 0;
  Errno err = ask(CMD_GETS, bufLen, sock, set, number, format, ap, &length);
  va_end(ap);
  if (err != E_OK)
    return err;
  return readTextInto(sock, length, buf, bufLen);
}

Errno cedits(char *buf, int bufLen, int sock, const char *text)
{
  if (sock < 0)
    return E_OK;
  if (sock == 1 || sock == 2)
    return E_INVAL;
  size_t textLen = strlen(text) + 1;
  if (textLen > static_cast<size_t>(kMaxToolText) * 1024)
    return E_INVAL;
  char *recP = new (std::nothrow) char[sizeof(CmdPrintHead) + textLen];
  if (recP == nullptr)
    return E_NOMEM;
  CmdPrintHead head = {};
  head.magic = CMD_MAGIC;
  head.kind = CMD_EDIT;
  head.formatLen.set(static_cast<uint32_t>(textLen));
  head.answerLimit.set(bufLen);
  memcpy(recP, &head, sizeof head);
  memcpy(recP + sizeof head, text, textLen);
  Errno err = writeAll(sock, recP, static_cast<int>(sizeof head + textLen));
  delete[] recP;
  int32_t length = 0;
  if (err == E_OK)
    err = readAnswer(sock, CMD_EDIT, &length);
  if (err != E_OK)
    return err;
  return readTextInto(sock, length, buf, bufLen);
}

Errno creads(char *buf, int len, int sock)
{
  if (!isConnection(sock) || len < 0)
    return E_INVAL;
  memset(buf, 0, len);
  CmdReadRequest req = {};
  req.head = cmdControlRecord(CMD_READ, 0, 0);
  req.want.set(len);
  if (writeAll(sock, &req, sizeof req) != E_OK)
    return E_BADMSG;
  CmdReadAnswer a;
  if (readAll(sock, &a, sizeof a) != E_OK || a.kind.get() != CMD_READ)
    return E_BADMSG;
  if (a.error.get() != 0)
    return static_cast<Errno>(a.error.get());
  return readAll(sock, buf, len);
}

namespace {

Errno daemonNlsString(int sock, int item, char **textP)
{
  if (!isConnection(sock))
    return E_INVAL;
  va_list none{};
  int32_t length = 0;
  Errno err = ceprintf(CMD_NLS, 0, sock, 0, LinuxToVorixNlsVal(item), "\n", none);
  if (err != E_OK)
    return E_INVAL;
  err = readAnswer(sock, CMD_NLS, &length);
  if (err != E_OK)
    return err;
  return readNewText(sock, length, textP);
}

Errno daemonStrError(int sock, int hostErrno, char **textP)
{
  if (!isConnection(sock))
    return hostStrerror(hostErrno, textP);
  va_list none{};
  int32_t length = 0;
  Errno err = ceprintf(CMD_STRERROR, 0, sock, 0, hostErrno, "\n", none);
  if (err == E_OK)
    err = readAnswer(sock, CMD_STRERROR, &length);
  if (err != E_OK)
    return err;
  return readNewText(sock, length, textP);
}

}  // namespace

// Constant-initialised: a tool's own calls, put in by a dynamic
// initialiser, always come after.
CmdTerminalCalls cmdTerminalCalls = {daemonPrint, daemonNlsString, daemonStrError};

namespace {

Errno printAtTerminal(int kind, int sock, int set, int number, const char *format, va_list ap)
{
  if (kind != TERMINAL_STDOUT && kind != TERMINAL_STDERR)
    return E_INVAL;
  return ceprintf(kind == TERMINAL_STDOUT ? CMD_STDOUT : CMD_STDERR, 0, sock, set, number, format, ap);
}

const bool terminalPrintInstalled = [] {
  cmdTerminalInstall();
  return true;
}();

}  // namespace

void cmdTerminalInstall()
{
  terminalPrintP = printAtTerminal;
}

Errno ceprintf(inMsgType kind, int answerLimit, int sock, int set, int number, const char *format,
               va_list ap)
{
  return cmdTerminalCalls.print(kind, answerLimit, sock, set, number, format, ap);
}

Errno get_std_nls_str(int sock, int item, char **textP)
{
  return cmdTerminalCalls.nlsString(sock, item, textP);
}

Errno get_strerror(int sock, int hostErrno, char **textP)
{
  return cmdTerminalCalls.strError(sock, hostErrno, textP);
}

Errno chk_for_client_term(int sock)
{
  LOGASSERT_TEXT(sock >= 0, "socket >= 0");
  struct pollfd p = {sock, POLLIN, 0};
  int n;
  do
    n = poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return KovaErrno(errno);
  if (n == 0)
    return E_OK;
  if (!(p.revents & POLLIN))
    return E_IO;
  char c;
  ssize_t got = recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0)
    return 50;
  if (got == 1)
    return E_OK;
  return KovaErrno(errno);
}
