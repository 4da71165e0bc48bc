#include "qx/pmon/exporter/EventsExporterAnchor.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/TcpConnReceiver.h"
#include "qx/pmon/exporter/EEConnType.h"
#include "qx/pmon/exporter/EEListener.h"
#include "qx/tasking/Signals.h"
#include "qx/pmon/exporter/EEPaths.h"
#include "qx/pmon/exporter/EventsExporter.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

EventsExporterAnchor *theEventsExporterAnchor = nullptr;
int maxEventsExporterConcurrentConnections = 5;
std::atomic<int> eventsExporter_edpc{0};
std::atomic<int> eeTokenMgrEventsFlag{0};
const char *eventsExporterNamedSocketFile = "/var/brix/bxpmon/bxpmonSocket";

namespace {

const MutexName EEListMutexName = 124;  // "Events Exporter linked list mutex"
const ThreadName EEListenerThreadName = 133;  // "Events exporter listener"
const ThreadName EEReceiverThreadName = 134;  // "Events exporter sender", the receiver too
const int kMaxPollFds = 4096;
const int kPollTimeoutMs = 5000;

const char *const kReceiverStates[] = {"uninitialized", "waiting in poll", "awake", "processing socket",
                                       "processing msgq"};

}  // namespace

EventsExporterAnchor::EventsExporterAnchor(EERequestRunner runnerA) : listMutex(EEListMutexName), runner(runnerA) {}

EventsExporterAnchor::~EventsExporterAnchor()
{
  (void)unlink(eventsExporterNamedSocketFile);
}

Errno EventsExporterAnchor::init(EERequestRunner runner)
{
  LOGASSERT_TEXT(theEventsExporterAnchor == nullptr, "theEventsExporterAnchor == NULL");
  auto *anchorP = new (std::nothrow) EventsExporterAnchor(runner);
  if (anchorP == nullptr)
    return E_NOMEM;
  theEventsExporterAnchor = anchorP;
  eventsExporterConnectionHandlerP = connectionHandler;
  eventsExporterTermP = term;
  Errno err = anchorP->start();
  if (err != E_OK)
    TRACE_X(TRACE_eventsExporter, 1, 0, "EventsExporterAnchor::init: %d", err);
  return err;
}

// Threads that started keep running on a failure: they hold the anchor,
// which therefore stays.
Errno EventsExporterAnchor::start()
{
  if (newThread(EEListenerThreadName, listenerBody, reinterpret_cast<void *>(intptr_t(eeNamedSocket))) == nullptr)
    return E_NOMEM;
  if (eventsExporterTcpPort != qxcTcpPort &&
      newThread(EEListenerThreadName, listenerBody, reinterpret_cast<void *>(intptr_t(eeExporterPort))) == nullptr)
    return E_NOMEM;
  receiverThP = newThread(EEReceiverThreadName, receiverBody, this);
  return receiverThP == nullptr ? E_NOMEM : E_OK;
}

void EventsExporterAnchor::term()
{
  // The threads are not stopped: the daemon exits right after.  Only the
  // socket file goes.
  if (theEventsExporterAnchor != nullptr)
    (void)unlink(eventsExporterNamedSocketFile);
}

Errno EventsExporterAnchor::connectionHandler(int sock)
{
  if (theEventsExporterAnchor != nullptr && eventsExporter_edpc.load() != 0 &&
      eventsExporterTcpPort == qxcTcpPort)
    return EventsExporter::init(sock, eeDaemonPort);
  TRACE_X(TRACE_eventsExporter, 1, 0, "EE: disallow bxpmon daemon port connection on port %d, sock %d", qxcTcpPort, sock);
  close(sock);
  return E_OK;
}

void EventsExporterAnchor::listenerBody(void *argP)
{
  int kind = static_cast<int>(reinterpret_cast<intptr_t>(argP));
  if (kind == eeNamedSocket)
    eeListenNamed(eventsExporterNamedSocketFile, &theEventsExporterAnchor->namedSock);
  else if (kind == eeExporterPort)
    eeListenTcp(eventsExporterTcpPort, &theEventsExporterAnchor->tcpSock);
}

void EventsExporterAnchor::appendExporterEvent(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vappendExporterEvent(fmt, ap);
  va_end(ap);
}

void EventsExporterAnchor::vappendExporterEvent(const char *fmt, va_list ap)
{
  char line[kMaxEventLine + 1];
  (void)vsnprintf(line, sizeof line, fmt, ap);
  listMutex.acquire();
  queueForAll(line);
  listMutex.release();
}

void EventsExporterAnchor::queueForAll(const char *line)
{
  for (EventsExporter *eeP = headP; eeP != nullptr; eeP = eeP->nextP)
  {
    eeP->getMutex();
    eeP->queueLine(line);
    eeP->relMutex();
  }
}

EventsExporter *EventsExporterAnchor::getEEP(int sock)
{
  LOGASSERT_TEXT(listMutex.isLockedByCaller(), "listMutex.isLockedByCaller()");
  for (EventsExporter *eeP = headP; eeP != nullptr; eeP = eeP->nextP)
    if (eeP->socket() == sock)
      return eeP;
  return nullptr;
}

bool EventsExporterAnchor::addToList(EventsExporter *eeP, const char *local)
{
  LOGASSERT_TEXT(eeP != nullptr, "eeP != NULL");
  char line[kMaxEventLine + 1];
  if (local != nullptr)
    (void)snprintf(line, sizeof line, "_event_ newconnection _node_ %s\n", local);
  listMutex.acquire();
  eeP->nextP = headP;
  headP = eeP;
  count++;
  if (local != nullptr)
    queueForAll(line);
  bool accepted = local != nullptr && count <= __atomic_load_n(&maxEventsExporterConcurrentConnections, __ATOMIC_RELAXED);
  listMutex.release();
  wakeupReceiver();
  return accepted;
}

void EventsExporterAnchor::remFromList(EventsExporter *eeP)
{
  listMutex.acquire();
  LOGASSERT_TEXT(eeP != nullptr, "eeP != NULL");
  LOGASSERT_TEXT(headP != nullptr, "eeListHeadP != NULL");
  eeP->getMutex();
  EventsExporter **pp = &headP;
  while (*pp != nullptr && *pp != eeP)
    pp = &(*pp)->nextP;
  LOGASSERT_TEXT(*pp == eeP, "exporter on the list");
  *pp = eeP->nextP;
  count--;
  listMutex.release();
  eeP->relMutex();
  wakeupReceiver();
}

void EventsExporterAnchor::wakeupReceiver()
{
  if (receiverThP != nullptr)
    (void)receiverThP->wakeup();
}

void EventsExporterAnchor::receiverBody(void *argP)
{
  static_cast<EventsExporterAnchor *>(argP)->receiveLoop();
}

int EventsExporterAnchor::buildPollList(struct pollfd *fds, int max)
{
  int n = 0;
  listMutex.acquire();
  for (EventsExporter *eeP = headP; eeP != nullptr && n < max; eeP = eeP->nextP)
  {
    eeP->getMutex();
    if (!eeP->hasIOError())
      fds[n++] = {eeP->socket(), POLLIN, 0};
    eeP->relMutex();
  }
  listMutex.release();
  return n;
}

// One thread reads the requests of all clients; each request runs under
// its client's mutex, so its response is queued before any later event.
void EventsExporterAnchor::receiveLoop()
{
  auto *fds = new (std::nothrow) struct pollfd[kMaxPollFds];
  if (fds == nullptr)
    return;
  for (;;)
  {
    receiverState = 1;
    int n = buildPollList(fds, kMaxPollFds);
    int ready = ::poll(fds, static_cast<nfds_t>(n), kPollTimeoutMs);
    receiverState = 2;
    if (ready <= 0)
      continue;  // a time-out, or a wake-up to rebuild the list
    receiverState = 3;
    for (int i = 0; i < n && ready > 0; i++)
    {
      if (fds[i].revents == 0)
        continue;
      ready--;
      listMutex.acquire();
      EventsExporter *eeP = getEEP(fds[i].fd);
      if (eeP == nullptr)
      {
        listMutex.release();
        continue;
      }
      eeP->getMutex();
      listMutex.release();
      (void)eeP->receive();
      eeP->relMutex();
    }
  }
}

void EventsExporterAnchor::dump()
{
  dprintf("Events Exporter Anchor:\n");
  dprintf("  Listen named socket path is %s\n", eventsExporterNamedSocketFile);
  dprintf("  Listen named socket is %d\n", namedSock);
  if (eventsExporter_edpc.load() != 0)
    dprintf("  Listen port is %d\n", eventsExporterTcpPort);
  dprintf("  Listen socket is %d\n", tcpSock);
  dprintf("  Token mgr events flow %s active\n", eeTokenMgrEventsFlag.load() != 0 ? "is" : "is not");
  listMutex.acquire();
  dprintf("  %d active Events Exporter objects\n", count);
  for (EventsExporter *eeP = headP; eeP != nullptr; eeP = eeP->nextP)
  {
    eeP->getMutex();
    eeP->dump();
    eeP->relMutex();
  }
  listMutex.release();
  dprintf("Events Exporter Receiver\n");
  dprintf("  State is %s\n", receiverState >= 0 && receiverState <= 4 ? kReceiverStates[receiverState] : "**invalid**");
}

void publishExporterEvent(const char *fmt, ...)
{
  EventsExporterAnchor *anchorP = theEventsExporterAnchor;
  if (anchorP == nullptr)
    return;
  va_list ap;
  va_start(ap, fmt);
  anchorP->vappendExporterEvent(fmt, ap);
  va_end(ap);
}
