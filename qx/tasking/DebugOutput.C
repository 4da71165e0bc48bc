#include "qx/tasking/DebugOutput.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/DumpOutput.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/ErrnoHost.h"
#include "qx/tasking/TerminalPrint.h"

struct DebugChannel
{
  int client;  // negative: none, never sent
  char *writeP;
  DebugChannel *prevP;
  char buffer[dpBufLen];
};

namespace {

const int kFormatLen = 2048;

FILE *defaultFileP = stdout;
thread_local FILE *dumpFileP = nullptr;
thread_local DebugChannel *channelP = nullptr;

// The basic classes' dumps print here too, in every program with this
// debug output (qx/classes/basic/DumpOutput.h).
const bool dumpOutputInstalled = [] {
  dumpOutputP = vdcprintf;
  return true;
}();

}  // namespace

FILE *dprintfSetDumpFile(FILE *f)
{
  FILE *old = dumpFileP;
  dumpFileP = f;
  return old;
}

FILE *dprintfSetDefaultFile(FILE *f)
{
  return __atomic_exchange_n(&defaultFileP, f, __ATOMIC_SEQ_CST);
}

DebugChannel *dprintfInit(int client)
{
  DebugChannel *c = new (std::nothrow) DebugChannel;
  if (c == nullptr)
    return nullptr;
  c->client = client;
  c->writeP = c->buffer;
  c->prevP = channelP;
  channelP = c;
  return c;
}

void dprintfTerm()
{
  DebugChannel *c = channelP;
  if (c == nullptr)
    return;
  dcflush(c->client);
  channelP = c->prevP;
  delete c;
}

int dprintfFlush()
{
  DebugChannel *c = channelP;
  if (dumpFileP != nullptr || c == nullptr || c->client < 0 || c->writeP == c->buffer)
    return 0;
  *c->writeP = '\0';
  int rc = terminalPrintf(TERMINAL_STDOUT, c->client, -1, -1, "%s", c->buffer);
  c->writeP = c->buffer;
  return rc;
}

int dcflush(int client)
{
  if (channelP == nullptr || channelP->client == client)
    return dprintfFlush();
  return 0;
}

int vdcprintf(int client, const char *format, va_list ap)
{
  if (dumpFileP != nullptr)
    return vfprintf(dumpFileP, format, ap);
  DebugChannel *c = channelP;
  if (c == nullptr && client < 0)
  {
    FILE *f = __atomic_load_n(&defaultFileP, __ATOMIC_SEQ_CST);
    if (f != nullptr)
      return vfprintf(f, format, ap);
    cxiSetErrno(E_NOENT);
    return -1;
  }
  char text[kFormatLen];
  int len = vsnprintf(text, sizeof text, format, ap);
  if (len <= 0)
    return len;
  if (len >= kFormatLen)
    len = kFormatLen - 1;  // one call prints at most this much
  if (c != nullptr && (client < 0 || client == c->client))
  {
    if (c->writeP + len >= c->buffer + dpLen)
      dprintfFlush();
    // A channel without a client is never sent: what does not fit is
    // dropped rather than written past the buffer.
    if (c->writeP + len >= c->buffer + dpBufLen)
    {
      cxiSetErrno(E_NOSPC);
      return -1;
    }
    memcpy(c->writeP, text, len);
    c->writeP += len;
    return len;
  }
  return terminalPrintf(TERMINAL_STDOUT, client, -1, -1, "%s", text) == E_OK ? len : -1;
}

int dprintf(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vdcprintf(-1, format, ap);
  va_end(ap);
  return rc;
}

int dcprintf(int client, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vdcprintf(client, format, ap);
  va_end(ap);
  return rc;
}
