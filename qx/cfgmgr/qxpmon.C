// bxpmon, the performance monitor's client: run by root on one node with
// seven arguments (delay between passes in ms, parseable output, repeat
// count, debug level, prompt mode, response time-out in s, the monitor
// socket's path).  It reads requests from standard input, sends them to
// the daemon and prints the answers, over as many passes as asked.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <list>

#include "qx/cfgmgr/PmonClient.h"
#include "qx/classes/basic/Catalog.h"

namespace {

const int kArgCount = 7;

// A decimal argument; false when it is not one or does not fit an int.
bool decimalArg(const char *text, long long *valueP)
{
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX)
    return false;
  *valueP = v;
  return true;
}

// The seven arguments; false, with a message naming the bad one, when one
// is not a number or a delay or time-out is negative (a negative time-out
// would make every wait endless).
bool readArgs(char **argv, PmonClient *cP)
{
  long long v[kArgCount - 1] = {};
  for (int i = 0; i < kArgCount - 1; i++)
    if (!decimalArg(argv[i + 1], &v[i]) || ((i == 0 || i == 5) && v[i] < 0))
    {
      fprintf(stderr, "bxpmon: argument %d ('%s') is not a valid number.\n", i + 1, argv[i + 1]);
      return false;
    }
  cP->delayUsec = v[0] * 1000;
  cP->parseable = v[1] != 0;
  cP->repeat = int(v[2]);
  cP->debug = int(v[3]);
  cP->prompt = v[4] != 0;
  cP->recvTimeoutMs = v[5] > INT_MAX / 1000 ? INT_MAX : int(v[5] * 1000);
  cP->helloTimeoutMs = cP->recvTimeoutMs > 5000 ? cP->recvTimeoutMs : 5000;
  cP->socketPath = argv[kArgCount];
  return true;
}

// The requests of the first pass, for the later ones.  With a repeat count
// of 1 it keeps only the latest.
class RequestList
{
 public:
  explicit RequestList(bool keepAll) : keep(keepAll) {}
  PmonRequest *add(const PmonRequest &r)
  {
    if (!keep)
      entries.clear();
    entries.push_back(r);
    return &entries.back();
  }
  std::list<PmonRequest> entries;
  bool reading = true;

 private:
  bool keep;
};

// The next request of the first pass: 0 with *reqPP set, 1 at the end of
// input, or a request error (negative).
int readNext(const PmonClient &c, PmonInput *inputP, RequestList *listP, PmonRequest **reqPP)
{
  std::string text;
  bool once = false;
  int rc = inputP->readRequest(&text, &once);
  if (rc != 0)
    return rc;
  PmonRequest r;
  if ((rc = xlateCommand(c, text, &r)) != PMON_OK)
    return rc;
  r.once = once;
  *reqPP = listP->add(r);
  return 0;
}

// One pass over the requests: 0 at the end of the list, or the result
// that ends the run.  `requestErrP` gets a request error as a positive
// number; `sentP` whether anything was sent.
int onePass(PmonClient *cP, PmonInput *inputP, RequestList *listP, int *requestErrP, bool *sentP)
{
  std::list<PmonRequest>::iterator it = listP->entries.begin();
  PmonRequest *reqP = nullptr;
  if (listP->reading)
  {
    int rc = readNext(*cP, inputP, listP, &reqP);
    if (rc == 1)
    {
      pmonMsg(392, "The bxpmon command file is empty.\n");
      return PMON_EMPTY;
    }
    if (rc < 0)
    {
      *requestErrP = -rc;
      return PMON_OK;
    }
  }
  else if (it != listP->entries.end())
    reqP = &*it;
  while (reqP != nullptr)
  {
    if (reqP->active)
    {
      if (reqP->once)
        reqP->active = false;
      *sentP = true;
      int rc = cP->sendRequest(reqP->line);
      if (rc == PMON_OK)
        rc = cP->processResponse(*reqP->command);
      if (rc != PMON_OK)
        return rc;
    }
    reqP = nullptr;
    if (listP->reading)
    {
      int rc = readNext(*cP, inputP, listP, &reqP);
      if (rc == 1)
        listP->reading = false;
      else if (rc < 0)
        *requestErrP = -rc;
    }
    else if (++it != listP->entries.end())
      reqP = &*it;
  }
  return PMON_OK;
}

int commandLoop(PmonClient *cP, PmonInput *inputP)
{
  const int r = cP->repeat;
  RequestList list(r != 1);
  for (int p = r == 0 ? 0 : 1; r == 0 || p <= r; p = r == 0 ? 0 : p + 1)
  {
    int requestErr = 0;
    bool sent = false;
    int rc = onePass(cP, inputP, &list, &requestErr, &sent);
    if (requestErr != 0)
      return requestErr;
    if (r != 1)
    {
      if (!sent)
      {
        if (rc == PMON_OK)
          pmonMsg(175, "All commands were prefixed by 'once'. Nothing left to do. Exiting.\n");
        return rc;
      }
      // No pause after the last pass or one that failed.
      if (rc == PMON_OK && (r == 0 || p < r))
        usleep(useconds_t(cP->delayUsec));
    }
    if (rc != PMON_OK)
      return rc;
  }
  return PMON_OK;
}

void vmessage(FILE *f, int num, const char *text, va_list ap)
{
  vfprintf(f, CatGets(PMON_MSG_SET, num, text), ap);
}

}  // namespace

void pmonMsg(int num, const char *text, ...)
{
  va_list ap;
  va_start(ap, text);
  vmessage(stderr, num, text, ap);
  va_end(ap);
}

void pmonOut(int num, const char *text, ...)
{
  va_list ap;
  va_start(ap, text);
  vmessage(stdout, num, text, ap);
  va_end(ap);
}

void pmonTrace(const PmonClient &c, int level, const char *format, ...)
{
  if (c.debug <= level)
    return;
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

int main(int argc, char **argv)
{
  InitPelixNLS();
  if (getuid() != 0)
  {
    pmonMsg(395, "Permission failure.  The command requires root authority to execute.\n");
    return PMON_NOT_ROOT;
  }
  if (argc != kArgCount + 1)
    return PMON_UNEXPECTED;
  PmonClient c;
  if (!readArgs(argv, &c))
    return PMON_UNEXPECTED;
  int rc = c.connectSocket(c.socketPath);
  if (rc != PMON_OK)
    return rc;
  c.line = new (std::nothrow) char[PMON_LINE_BUFFER];
  if (c.line == nullptr)
  {
    pmonMsg(291, "Not enough memory to allocate internal data structure.\n");
    c.closeSocket();
    return PMON_NOMEM;
  }
  c.line[0] = '\0';
  rc = c.findPortToUse();
  if (rc == PMON_OK)
  {
    PmonInput input(c);
    input.pushStdin();
    rc = commandLoop(&c, &input);
    pmonTrace(c, 0, "exit cmd loop rc %d\n", rc);
  }
  c.closeSocket();
  delete[] c.line;
  if (c.prompt)
    fputc('\n', stderr);
  return rc;
}
