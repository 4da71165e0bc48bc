#include "qx/cfgmgr/CommandObj.h"

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "qx/cfgmgr/CmdPrintFormat.h"
#include "qx/cfgmgr/CmdSocketIO.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const int kEditorNotFullPath = 710;

// n bytes written to a file descriptor that is not a socket.
bool writeFile(int fd, const char *p, int n)
{
  while (n > 0)
  {
    ssize_t w = write(fd, p, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<int>(w);
  }
  return true;
}
const int kMaxLine = 128;
const int kMaxFileLine = 512;

Errno defaultRecheck(int generation)
{
  connectToDaemon();
  Errno err = static_cast<int>(shSeg()->daemonGeneration) != generation ? 72 : E_OK;
  detachDaemon();
  return err;
}

const char *msgLost()
{
  return CatGets(1, 256, "Lost connection to file system daemon.\n");
}
const char *msgUnexpected()
{
  return CatGets(1, 257, "Unexpected message from file system daemon.\n");
}
const char *msgCannotSend()
{
  return CatGets(1, 261, "Could not send message to file system daemon");
}

void printStrerror(const char *what, Errno err)
{
  fprintf(stderr, "%s: %s\n", what, strerror(KovaToSystemErrno(err)));
}

bool isPrefix(const char *word, const char *of)
{
  size_t n = strlen(word);
  return n > 0 && n <= strlen(of) && strncasecmp(word, of, n) == 0;
}

}  // namespace

int CommandObj::periodMs = 30000;
Errno (*CommandObj::recheckP)(int generation) = defaultRecheck;

CommandObj::CommandObj()
  : listenAddr(), conn(-1), listener(-1), pid(0), generation(-1), daemonWatch(-1), code(0), argc(0),
    argv(nullptr),
    hook(nullptr), input(nullptr), inputLen(0), inputPos(0)
{
}

CommandObj::~CommandObj()
{
  closeAll();
}

void CommandObj::closeAll()
{
  for (int *fdP : {&conn, &listener, &daemonWatch})
  {
    if (*fdP >= 0)
      close(*fdP);
    *fdP = -1;
  }
}

int CommandObj::read(int fd, void *buf, int n)
{
  char *p = static_cast<char *>(buf);
  int got = 0;
  while (got < n)
  {
    ssize_t r = recv(fd, p + got, size_t(n - got), 0);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return static_cast<int>(r);
    if (r == 0)
      break;
    got += static_cast<int>(r);
  }
  return got;
}

Errno CommandObj::setupListener()
{
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  listenAddr = {};
  listenAddr.sin_family = AF_INET;
  socklen_t len = sizeof listenAddr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&listenAddr), sizeof listenAddr) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&listenAddr), &len) != 0 || listen(listener, 1) != 0)
  {
    Errno err = KovaErrno(errno);
    perror(CatGets(1, 260, "Could not set up socket"));
    return err;
  }
  return E_OK;
}

Errno CommandObj::sendRequest(const char *argText)
{
  pid = getpid();
  generation = static_cast<int>(shSeg()->daemonGeneration);
  if (daemonWatch >= 0)
    close(daemonWatch);
  daemonWatch = watchSegmentDaemon();
  InitMessage req = {};
  req.hdr.kind = MSG_KIND_COMMAND;
  req.hdr.code = static_cast<uint8_t>(code);
  req.replyQueue = -1;
  req.toolAddr = listenAddr;
  req.toolPid = pid;
  size_t n = strlen(argText);
  memcpy(req.routing, argText, n + 1);
  int rc = SendMessage(&req.hdr, static_cast<int>(n) + CMD_REQUEST_FIXED);
  if (rc != 0)
  {
    errno = rc;
    perror(msgCannotSend());
    return 50;
  }
  return E_OK;
}

Errno CommandObj::awaitConnection()
{
  int flags = fcntl(listener, F_GETFL);
  fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  int rechecked = 0;
  for (;;)
  {
    // The daemon's end is watched beside the socket: a daemon that died
    // never connects, and waiting for the next re-check would only delay
    // what the re-check finds.
    struct pollfd p[2] = {{listener, POLLIN, 0}, {daemonWatch, POLLIN, 0}};
    int n = poll(p, 2, periodMs);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return KovaErrno(errno);
    if (n > 0 && p[0].revents == 0)
    {
      close(daemonWatch);
      daemonWatch = -1;
      Errno err = recheckP(generation);
      if (err != E_OK)
        return err;
      continue;
    }
    if (n == 0)
    {
      if (rechecked == 10)
        return E_TIMEDOUT;
      rechecked++;
      Errno err = recheckP(generation);
      if (err != E_OK)
        return err;
      continue;
    }
    fcntl(listener, F_SETFL, flags & ~O_NONBLOCK);
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
    {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
      {
        fcntl(listener, F_SETFL, flags | O_NONBLOCK);
        continue;
      }
      return KovaErrno(errno);
    }
    int on = 1;
    setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    CmdControlRecord hello;
    Errno err = E_OK;
    if (read(c, &hello, sizeof hello) != sizeof hello)
      err = E_INVAL;
    else if (static_cast<int>(hello.wordB.get()) != pid)
      err = 72;
    if (err != E_OK)
    {
      close(c);
      return err;
    }
    conn = c;
    return E_OK;
  }
}

int CommandObj::finish(Errno status)
{
  closeAll();
  return KovaToSystemErrno(status);
}

Errno CommandObj::writeAnswer(int kind, int error, int value, const char *text, int textLen)
{
  CmdAnswer a;
  a.kind.set(kind);
  a.error.set(static_cast<uint32_t>(error));
  a.value.set(value);
  std::string bytes(reinterpret_cast<const char *>(&a), sizeof a);
  if (text != nullptr)
    bytes.append(text, textLen);
  return writeFully(conn, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size())
           ? E_OK
           : E_CONNRESET;
}

Errno CommandObj::answerText(int kind, const char *text)
{
  int len = static_cast<int>(strlen(text)) + 1;
  if (len > CMD_NLS_ANSWER_MAX)
    return writeAnswer(kind, E_NOMEM, 0, nullptr, 0);
  return writeAnswer(kind, 0, len, text, len);
}

Errno CommandObj::answerYesNo(const char *question)
{
  const char *yes = new_nl_langinfo(YESSTR);
  const char *no = new_nl_langinfo(NOSTR);
  const char *noall = CatGets(1, 176, "noall");
  for (;;)
  {
    fflush(stderr);
    char line[kMaxLine];
    if (fgets(line, sizeof line, stdin) == nullptr)
      return writeAnswer(CMD_YESNO, ferror(stdin) && errno != 0 ? KovaErrno(errno) : -1, 0, nullptr, 0);
    char *save = nullptr;
    const char *word = strtok_r(line, " \t\n\r\v", &save);
    if (word != nullptr)
    {
      bool isYes = isPrefix(word, yes) || isPrefix(word, "yes");
      bool isNo = isPrefix(word, no) || isPrefix(word, "no");
      if (isYes != isNo)
        return writeAnswer(CMD_YESNO, 0, isYes ? CMD_ANSWER_YES : CMD_ANSWER_NO, nullptr, 0);
      if (isPrefix(word, noall))
        return writeAnswer(CMD_YESNO, 0, CMD_ANSWER_NOALL, nullptr, 0);
      fprintf(stderr, CatGets(1, 302, "Incorrect response.  Valid responses are \"%s\", \"%s\", or \"%s\"\n"), no,
              yes, noall);
    }
    fputs(question, stderr);
  }
}

Errno CommandObj::answerLine(int limit)
{
  fflush(stdout);
  int size = limit < kMaxLine ? limit : kMaxLine;
  char line[kMaxLine] = {};
  if (size < 1 || fgets(line, size, stdin) == nullptr)
    return writeAnswer(CMD_GETS, -1, 0, nullptr, 0);
  int len = static_cast<int>(strlen(line)) + 1;
  return writeAnswer(CMD_GETS, 0, len, line, len);
}

// The print head's part after the control record, which the serve loop
// read: 73 when the daemon closed the connection, 120 when it sent less.
Errno CommandObj::readHeadRest(CmdPrintHead *headP)
{
  const int want = static_cast<int>(sizeof *headP - sizeof(CmdControlRecord));
  int got = read(conn, reinterpret_cast<char *>(headP) + sizeof(CmdControlRecord), want);
  if (got != want)
    return got <= 0 ? E_CONNRESET : E_BADMSG;
  return E_OK;
}

Errno CommandObj::showMessage(int kind)
{
  CmdPrintHead head;
  if (Errno err = readHeadRest(&head); err != E_OK)
    return err;
  int fmtLen = static_cast<int32_t>(head.formatLen.get());
  int argLen = static_cast<int32_t>(head.argLen.get());
  int strLen = static_cast<int32_t>(head.strLen.get());
  // Everything the head announces is checked before anything is read.
  if (fmtLen <= 0 || argLen < 0 || strLen < 0 || fmtLen > CMD_PRINT_MAX || argLen > CMD_PRINT_MAX ||
      strLen > CMD_PRINT_MAX || static_cast<int>(sizeof head) + fmtLen + argLen + strLen > CMD_PRINT_MAX)
    return E_BADMSG;
  std::vector<char> body(static_cast<size_t>(fmtLen + argLen + strLen));
  int got = read(conn, body.data(), static_cast<int>(body.size()));
  if (got != static_cast<int>(body.size()))
    return got <= 0 ? E_CONNRESET : E_BADMSG;
  body[fmtLen - 1] = '\0';
  const char *format = body.data();
  std::vector<CmdPrintItem> items;
  Errno err = cmdDecodePrintItems(format, format + fmtLen, argLen, strLen, &items);
  if (err != E_OK)
    return err;
  int set = static_cast<int32_t>(head.set.get());
  int number = static_cast<int32_t>(head.number.get());
  if (kind == CMD_NLS)
  {
    const char *s = new_nl_langinfo(VorixToLinuxNlsVal(number));
    return answerText(kind, s != nullptr ? s : "");
  }
  if (kind == CMD_STRERROR)
    return answerText(kind, strerror(number));
  const char *text = CatGets(set, number, format);
  std::string out;
  err = cmdRenderPrint(text, items, &out);
  if (err != E_OK)
    return err;
  if (kind == CMD_CATTEXT)
    return answerText(kind, out.c_str());
  FILE *stream = (kind == CMD_STDOUT || kind == CMD_GETS) ? stdout : stderr;
  fputs(out.c_str(), stream);
  if (kind == CMD_YESNO)
    return answerYesNo(out.c_str());
  if (kind == CMD_GETS)
    return answerLine(static_cast<int32_t>(head.answerLimit.get()));
  return E_OK;
}

Errno CommandObj::sendArgs()
{
  std::string strings;
  for (int i = 0; i < argc; i++)
  {
    strings += argv[i];
    strings.push_back('\0');
  }
  CmdArgsHead h;
  h.code.set(code);
  h.argc.set(argc);
  h.length.set(static_cast<uint32_t>(strings.size()));
  h.pid.set(pid);
  std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
  bytes += strings;
  if (writeFully(conn, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
    return KovaErrno(errno != 0 ? errno : EPIPE);
  return E_OK;
}

Errno CommandObj::editText()
{
  CmdPrintHead head;
  if (Errno err = readHeadRest(&head); err != E_OK)
    return err;
  int textLen = static_cast<int32_t>(head.formatLen.get());
  int limit = static_cast<int32_t>(head.answerLimit.get());
  if (textLen <= 0 || textLen > (64 << 20) || limit <= 0 || limit > (64 << 20))
    return E_BADMSG;
  std::vector<char> text(static_cast<size_t>(textLen));
  if (read(conn, text.data(), textLen) != textLen)
    return E_BADMSG;
  text[textLen - 1] = '\0';

  const char *editor = getenv("EDITOR");
  if (editor == nullptr)
    editor = "/bin/vi";
  if (editor[0] != '/')
    return kEditorNotFullPath;

  char path[] = "/tmp/EdPXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return writeAnswer(CMD_EDIT, KovaErrno(errno), 0, nullptr, 0);
  Errno err = E_OK;
  // The text goes to a file, not a socket: plain writes.
  if (fchown(fd, getuid(), getgid()) != 0 || !writeFile(fd, text.data(), textLen - 1))
    err = KovaErrno(errno != 0 ? errno : EIO);
  if (err == E_OK)
  {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGQUIT);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t child = fork();
    if (child == 0)
    {
      sigprocmask(SIG_SETMASK, &old, nullptr);
      if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
        _exit(1);
      execl(editor, editor, path, static_cast<char *>(nullptr));
      perror(editor);
      _exit(1);
    }
    if (child < 0)
      err = KovaErrno(errno);
    else
    {
      int status;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR)
      {
      }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  std::string result;
  if (err == E_OK)
  {
    FILE *f = fopen(path, "r");
    if (f == nullptr)
      err = KovaErrno(errno);
    else
    {
      char line[160];
      while (fgets(line, sizeof line, f) != nullptr)
        result += line;
      fclose(f);
      // What does not fit the daemon's buffer is refused, not cut.
      if (static_cast<int>(result.size()) + 1 > limit)
        err = E_FBIG;
    }
  }
  close(fd);
  unlink(path);
  if (err != E_OK)
    return writeAnswer(CMD_EDIT, err, 0, nullptr, 0);
  int len = static_cast<int>(result.size()) + 1;
  return writeAnswer(CMD_EDIT, 0, len, result.c_str(), len);
}

Errno CommandObj::sendFile()
{
  const char *pathP = nullptr;
  for (int i = 2; i + 1 < argc; i++)
    if (strcmp(argv[i], "-F") == 0)
    {
      pathP = argv[i + 1];
      break;
    }
  if (pathP == nullptr)
    return E_NOENT;
  FILE *f = fopen(pathP, "r");
  struct stat st;
  if (f == nullptr || fstat(fileno(f), &st) != 0)
  {
    Errno err = errno != 0 ? KovaErrno(errno) : E_NOENT;
    if (f != nullptr)
      fclose(f);
    return err;
  }
  size_t limit = static_cast<size_t>(st.st_size) * 11 / 10 + 32;
  const char *base = strrchr(argv[0], '/');
  base = base != nullptr ? base + 1 : argv[0];
  char sep = (strstr(base, "snapshot") != nullptr || strstr(base, "fileset") != nullptr) ? ',' : ';';
  std::string out;
  char line[kMaxFileLine];
  Errno err = E_OK;
  bool first = true;
  while (err == E_OK && fgets(line, sizeof line, f) != nullptr)
  {
    if (line[0] == '\n' || line[0] == '#' || line[0] == '*')
      continue;
    if (!first)
      out.push_back(sep);
    first = false;
    for (const char *p = line; *p != '\0'; p++)
    {
      out.push_back(*p);
      if (*p == sep)
        out.push_back(sep);
    }
    while (!out.empty() && strchr(" \t\n\r\v\f", out.back()) != nullptr)
      out.pop_back();
    if (out.size() > limit)
      err = E_INVAL;
  }
  fclose(f);
  if (err != E_OK)
    return err;
  CmdArgsHead h;
  h.code.set(code);
  h.argc.set(0);
  h.length.set(static_cast<uint32_t>(out.size() + 1));
  h.pid.set(pid);
  std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
  bytes += out;
  bytes.push_back('\0');
  if (writeFully(conn, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
    return E_CONNRESET;
  return E_OK;
}

Errno CommandObj::sendInput()
{
  Be32 want;
  if (read(conn, &want, sizeof want) != sizeof want)
    return E_BADMSG;
  int n = static_cast<int32_t>(want.get());
  CmdReadAnswer a;
  a.kind.set(CMD_READ);
  // More than is held (or a negative count) is refused with an error word.
  bool ok = n >= 0 && n <= inputLen - inputPos;
  a.error.set(ok ? 0 : E_INVAL);
  std::string bytes(reinterpret_cast<const char *>(&a), sizeof a);
  if (ok)
  {
    bytes.append(input + inputPos, n);
    inputPos += n;
  }
  if (writeFully(conn, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
    return E_CONNRESET;
  return E_OK;
}

Errno CommandObj::serve()
{
  for (;;)
  {
    CmdControlRecord r;
    int got = readFully(conn, &r, sizeof r);
    if (got == 0)
    {
      fputs(msgLost(), stderr);
      return E_CONNRESET;
    }
    if (got != sizeof r)
    {
      fputs(msgUnexpected(), stderr);
      return E_BADMSG;
    }
    Errno err = E_OK;
    const char *what = nullptr;
    switch (r.kind)
    {
      case CMD_STDOUT:
      case CMD_STDERR:
      case CMD_YESNO:
      case CMD_GETS:
      case CMD_NLS:
      case CMD_CATTEXT:
      case CMD_STRERROR:
        err = showMessage(r.kind);
        what = CatGets(1, 253, "Error displaying message from brixd");
        break;
      case CMD_GETPARAMS:
        err = sendArgs();
        if (err != E_OK)
          printStrerror(msgCannotSend(), err);
        continue;
      case CMD_RECONNECT:
        close(conn);
        conn = -1;
        err = awaitConnection();
        if (err != E_OK)
        {
          fprintf(stderr, CatGets(1, 258, "Failed to connect to file system daemon: %s\n"),
                  strerror(KovaToSystemErrno(err)));
          return err;
        }
        continue;
      case CMD_EDIT:
        err = editText();
        what = CatGets(1, 328, "Error editing string from brixd\n");
        break;
      case CMD_STATUS:
        return static_cast<Errno>(r.wordA.get());
      case CMD_GETFILE:
        err = sendFile();
        if (err != E_OK)
        {
          printStrerror(msgCannotSend(), err);
          return err;
        }
        continue;
      case CMD_CALLBACK:
        if (hook != nullptr)
        {
          err = hook(this, static_cast<int32_t>(r.wordA.get()));
          if (err != E_OK)
            return err;
        }
        continue;
      case CMD_READ:
        if (input == nullptr)
        {
          fputs(msgUnexpected(), stderr);
          return E_BADMSG;
        }
        err = sendInput();
        what = CatGets(1, 347, "Error reading string for brixd\n");
        break;
      default:
        fputs(msgUnexpected(), stderr);
        return E_BADMSG;
    }
    if (err == E_OK)
      continue;
    if (err == E_CONNRESET)
    {
      fputs(msgLost(), stderr);
      return err;
    }
    if (err == E_BADMSG)
    {
      fputs(msgUnexpected(), stderr);
      return err;
    }
    if (err == kEditorNotFullPath)
    {
      fputs(CatGets(1, 251, "EDITOR environment variable must be full pathname.\n"), stderr);
      return err;
    }
    // The texts of kinds 10 and 14 end in a newline of their own.
    std::string head(what);
    if (!head.empty() && head.back() == '\n')
      head.pop_back();
    printStrerror(head.c_str(), err);
  }
}

int CommandObj::runCommand(int codeArg, const char *argText, int argcArg, char **argvArg, Hook hookArg,
                           const char *inputArg, int inputLenArg)
{
  code = codeArg;
  argc = argcArg;
  argv = argvArg;
  hook = hookArg;
  input = inputArg;
  inputLen = inputLenArg;
  inputPos = 0;
  if (argText == nullptr)
    argText = "";
  if (strlen(argText) > static_cast<size_t>(CMD_MAX_ROUTING))
    return finish(E_INVAL);
  Errno err = setupListener();
  if (err != E_OK)
    return finish(err);
  err = sendRequest(argText);
  if (err != E_OK)
    return finish(err);
  detachDaemon();
  err = awaitConnection();
  if (err != E_OK)
  {
    fprintf(stderr, CatGets(1, 258, "Failed to connect to file system daemon: %s\n"),
            strerror(KovaToSystemErrno(err)));
    return finish(err);
  }
  return finish(serve());
}
