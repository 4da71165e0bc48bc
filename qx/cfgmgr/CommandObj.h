// One command exchange of a command tool with the daemon: the tool queues
// its request, waits on a listening socket of its own for the daemon to
// connect back, and serves the daemon's records (print, ask, edit, send
// the arguments, a file or input) until the final status, which becomes
// the tool's exit code.  Owned by the tool's main program; one thread.
#ifndef QX_CFGMGR_COMMANDOBJ_H
#define QX_CFGMGR_COMMANDOBJ_H

#include <netinet/in.h>

#include "qx/cfgmgr/CmdRecords.h"
#include "qx/classes/basic/Errno.h"

class CommandObj
{
 public:
  // A command-specific hook for kind 13: the record's value; a nonzero
  // result ends the exchange with it.
  typedef Errno (*Hook)(CommandObj *cmdP, int value);

  CommandObj();
  ~CommandObj();
  CommandObj(const CommandObj &) = delete;
  CommandObj &operator=(const CommandObj &) = delete;

  // Runs the exchange: code 1 to 59, the routing text (null: empty; at
  // most CMD_MAX_ROUTING characters, else 22 without sending), the whole
  // command line, the hook and the input data for kind 14 (may be null).
  // The caller is attached.  Returns the host errno of the final status.
  int runCommand(int code, const char *argText, int argc, char **argv, Hook hook, const char *input,
                 int inputLen);

  // Receives until n bytes have come or the peer has closed: the count, or
  // the negative result of a failed receive.
  static int read(int fd, void *buf, int n);

  // The connection a hook exchanges data blocks on.
  int connection() const { return conn; }

  // The length of one wait for the daemon's connection, in milliseconds
  // (30 seconds); the tool waits eleven of them at most.
  static int periodMs;
  // Called at the end of every period that brought no connection, and at
  // once when the daemon the request went to ends: E_OK to wait on,
  // anything else ends the wait with it.  By default it attaches
  // again (ending the tool with 50 when the daemon is gone) and answers 72
  // when the daemon's generation changed.
  static Errno (*recheckP)(int generation);

 private:
  Errno setupListener();
  Errno sendRequest(const char *argText);
  Errno awaitConnection();
  Errno serve();
  Errno readHeadRest(CmdPrintHead *headP);
  Errno showMessage(int kind);
  Errno answerYesNo(const char *question);
  Errno answerLine(int limit);
  Errno answerText(int kind, const char *text);
  Errno sendArgs();
  Errno editText();
  Errno sendFile();
  Errno sendInput();
  Errno writeAnswer(int kind, int error, int value, const char *text, int textLen);
  int finish(Errno status);
  // Closes the connection, the listener and the daemon watch.
  void closeAll();

  struct sockaddr_in listenAddr;
  int conn;
  int listener;
  int pid;
  int generation;
  // Readable once the daemon the request was queued for has ended.
  int daemonWatch;
  int code;
  int argc;
  char **argv;
  Hook hook;
  const char *input;
  int inputLen;
  int inputPos;
};

#endif
