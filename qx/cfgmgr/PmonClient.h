// The monitor client program `bxpmon`: one connection to the daemon's
// monitor socket, the requests the user types (or a command file holds)
// translated into request lines, and the framed responses rendered as
// readable text or as keyword lines.  Single-threaded; every wait on the
// socket is a bounded poll.
#ifndef QX_CFGMGR_PMONCLIENT_H
#define QX_CFGMGR_PMONCLIENT_H

#include <stdio.h>

#include <string>
#include <vector>

// Results of the program (its exit status is the result modulo 256).
const int PMON_OK = 0;
const int PMON_NOMEM = 1;
const int PMON_EMPTY = 3;
const int PMON_XLATE = 4;
const int PMON_NOT_ROOT = 5;
const int PMON_DIRECTIVE = 6;
const int PMON_UNEXPECTED = 111;
const int PMON_CONNECTION = 255;
const int PMON_NOT_HELLO = -111;
const int PMON_FAILURE_ALONE = 32767;
// What one answer may say besides success: the cluster lost quorum (not
// an error), or a node failed to answer.
const int PMON_LOST_QUORUM = 668;
const int PMON_FAILURE_REPORTED = 32766;

// One line of a response: at most this many characters before the newline.
const int PMON_LINE_BUFFER = 51200;
const int PMON_MAX_LINE = PMON_LINE_BUFFER - 2;
const int PMON_RECV_BUFFER = 256;
// An input line is read this many characters at a time.
const int PMON_INPUT_BUFFER = 10240;

// The message catalogue's set of the program's texts.
const int PMON_MSG_SET = 1;

// A response renderer: what the tag line's wire name selects.
enum PmonRenderer
{
  PR_FS_IO,
  PR_IO,
  PR_RESET,
  PR_VERSION,
  PR_HIST,
  PR_TEST,
  PR_NODE_LIST,
};

// One row of the command table.
struct PmonCommand
{
  const char *userWord;
  const char *wireName;
  int words;        // the word count, the command word included
  bool atLeast;     // `words` is a minimum, not the exact count
  const char *const *keywords;  // null-ended; null when the command takes none
  bool perNode;     // answered by every listed node
  PmonRenderer renderer;
};

// The command whose wire name is `name` (`len` bytes of it), or null.
const PmonCommand *pmonCommandByWire(const char *name, size_t len);

// A translated request as the request list keeps it.
struct PmonRequest
{
  std::string line;  // ends in a newline
  const PmonCommand *command = nullptr;
  bool once = false;
  bool active = true;
};

class PmonClient
{
 public:
  // The seven arguments.
  long long delayUsec = 0;
  bool parseable = false;
  int repeat = 1;
  int debug = 0;
  bool prompt = false;
  int recvTimeoutMs = 0;
  int helloTimeoutMs = 5000;
  std::string socketPath;

  // The connection.
  int fd = -1;
  char recvBuf[PMON_RECV_BUFFER];
  int cursor = 0;
  int fill = 0;
  // The response line being handled (no newline), and its length.
  char *line = nullptr;
  int lineLen = 0;
  // The count of names in the daemon's node list of this connection.
  int nodeCount = 0;

  // Socket (PmonSocket.C).
  int connectSocket(const std::string &path);
  int findPortToUse();
  int sendRequest(const std::string &text);
  // The next line that is neither empty of meaning nor an event; 0, or the
  // result that ends the run.
  int readLine(int timeoutMs, bool helloFirst = false);
  void closeSocket();

  // Responses (PmonResponse.C, PmonRender.C).
  int processResponse(const PmonCommand &cmd);
  int handleTagLine();
  int renderFsIo();
  int renderIo();
  int renderReset();
  int renderVersion();
  int renderHist();
  int renderNodeList();
  int renderFailure();
  bool lineIs(const char *text) const;
  bool lineStarts(const char *prefix) const;

 private:
  int socketPollRead(int timeoutMs, unsigned char *byteP);
  int histSection(const std::vector<std::string> &f, const std::string &kind, bool write, bool sizes);
  int nodeListNames(const std::vector<std::string> &head, const std::string &keyword, const std::string &sym);
  int nodeListMembers(const std::vector<std::string> &head, const std::string &keyword);
};

// Messages: the catalogue's text (set 1) for `num` or the built-in one,
// on standard error (pmonMsg) or standard output (pmonOut).
void pmonMsg(int num, const char *text, ...);
void pmonOut(int num, const char *text, ...);
// A debug trace on standard error when `level` is below the debug level.
void pmonTrace(const PmonClient &c, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Message 393, and at debug level above 0 the line; the result 111.
int pmonUnexpected(const PmonClient &c);

// The values after `keys` (each with its trailing blank), searched in
// order in `line`, each from where the previous value ended; false when
// one is missing.  `restP` (may be null) gets the offset after the last.
bool pmonFields(const char *line, const std::vector<const char *> &keys, std::vector<std::string> *valuesP,
                size_t *restP = nullptr);

// The user's input: a stack of open command inputs, standard input at the
// bottom (PmonInput.C).
class PmonInput
{
 public:
  explicit PmonInput(const PmonClient &c) : client(c) {}
  ~PmonInput();
  void pushStdin();
  // The next request line, with its once mark: 0, 1 at the end of every
  // input, or a request error (negative).
  int readRequest(std::string *lineP, bool *onceP);

 private:
  struct Entry
  {
    FILE *fileP;
    std::string name;
    bool once;
  };
  int readOneLine(std::string *lineP, bool *onceP);
  int sourceFile(const std::string &rest, bool once);
  void pop();
  const PmonClient &client;
  std::vector<Entry> stack;
};

// The user's request `text` as a request line; 0 or the request error
// (negative), after the message (PmonTranslate.C).
int xlateCommand(const PmonClient &c, const std::string &text, PmonRequest *requestP);

#endif
