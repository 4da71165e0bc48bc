#include "qx/pmon/EECommand.h"

#include <stdlib.h>
#include <string.h>

#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"
#include "qx/pmon/exporter/StrLLItem.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const char kSeparators[] = " \t\n";
const int kMaxTestLine = 1022;

struct Words
{
  char *verb = nullptr;
  char *object = nullptr;
  char *argument = nullptr;
  char *rest = nullptr;
};

// Splits the copy into verb, object, argument and the untouched rest.
Words splitLine(char *copyP)
{
  Words w;
  char *stateP = nullptr;
  w.verb = strtok_r(copyP, kSeparators, &stateP);
  if (w.verb == nullptr)
    return w;
  w.object = strtok_r(nullptr, kSeparators, &stateP);
  if (w.object == nullptr)
    return w;
  w.argument = strtok_r(nullptr, kSeparators, &stateP);
  if (w.argument != nullptr && stateP != nullptr && *stateP != '\0')
    w.rest = stateP;
  return w;
}

// A decimal count of a "test" request; 0 when absent or not a number.
long testCount(const char *text)
{
  if (text == nullptr)
    return 0;
  char *endP = nullptr;
  long v = strtol(text, &endP, 10);
  if (endP == text || *endP != '\0')
    return 0;
  return v;
}

Errno runTest(const Words &w, EEReply *replyP, bool *respondP)
{
  long length = testCount(w.object);
  long count = testCount(w.argument);
  if (length > kMaxTestLine)
    length = kMaxTestLine;
  if (length < 1 || count < 1)
  {
    *respondP = false;
    return E_OK;
  }
  char line[kMaxTestLine + 1];
  memset(line, 'x', static_cast<size_t>(length));
  line[length] = '\0';
  for (long i = 0; i < count; i++)
  {
    Errno err = replyP->add("%s\n", line);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

const char *runTmMonitor(const Words &w, bool *respondP)
{
  if (w.object != nullptr && strcmp(w.object, "on") == 0)
    eeTokenMgrEventsFlag.store(1, std::memory_order_relaxed);
  else if (w.object != nullptr && strcmp(w.object, "off") == 0)
    eeTokenMgrEventsFlag.store(0, std::memory_order_relaxed);
  else
    return "object";
  *respondP = false;
  return nullptr;
}

// Runs the split line; returns the error word, if any.
const char *runVerb(int type, BxpmonNodeList *listP, const Words &w, EEReply *replyP, bool *respondP, Errno *errP)
{
  if (w.verb == nullptr)
    return "verb";
  if (strcmp(w.verb, "bxpmon") == 0)
    return processBxpmonCommand(type, listP, w.object, w.argument, w.rest, replyP, errP);
  if (strcmp(w.verb, "get") == 0)
    return eeGetObject(w.object, w.argument, w.rest, replyP, respondP, errP);
  if (strcmp(w.verb, "tmmonitor") == 0)
    return runTmMonitor(w, respondP);
  if (strcmp(w.verb, "test") == 0)
  {
    *errP = runTest(w, replyP, respondP);
    return nullptr;
  }
  return "verb";
}

}  // namespace

Errno doEventsExporterCmd(int type, BxpmonNodeList *listP, const char *line, EEReply *replyP, bool *respondP)
{
  *respondP = true;
  char *copyP = strdup(line);
  if (copyP == nullptr)
    return E_NOMEM;
  Errno err = E_OK;
  const char *errWord = runVerb(type, listP, splitLine(copyP), replyP, respondP, &err);
  free(copyP);
  if (err == E_NOMEM)
  {
    // A reply that could not be built whole is not sent in part.
    replyP->clear();
    if (errWord == nullptr)
      return E_NOMEM;
    errWord = "storage";
  }
  if (errWord != nullptr && replyP->add("_error_ '%s'\n", errWord) != E_OK)
  {
    replyP->clear();
    return E_NOMEM;
  }
  return E_OK;
}

void DoEventsExporterCmd(const char *line)
{
  EEReply reply;
  bool respond = true;
  const Errno err = doEventsExporterCmd(eeAdminRequest, nullptr, line, &reply, &respond);
  if ((err != E_OK || reply.lines() == 0) && respond)
  {
    dprintf("_event_ exception _type_ mallocfailure\n");
    return;
  }
  for (const StrLLItem *itemP = reply.first(); itemP != nullptr; itemP = itemP->next())
    if (itemP->text() != nullptr)
      dprintf("%s", itemP->text());
}

Errno eeFrameResponse(int type, BxpmonNodeList *listP, const char *line, EEReply *outP)
{
  EEReply reply;
  bool respond = true;
  Errno err = doEventsExporterCmd(type, listP, line, &reply, &respond);
  if (err != E_OK || reply.lines() == 0)
    return err;
  if (type != eeRpcRequest)
  {
    // The echo keeps the request's own spacing; a line longer than one
    // reply line is cut like any other.
    err = outP->add("_response_ begin %s\n", line);
    if (err != E_OK)
      return err;
  }
  outP->take(&reply);
  err = outP->add(type == eeRpcRequest ? "_subresponse_ end\n" : "_response_ end\n");
  if (err != E_OK)
    outP->clear();
  return err;
}
