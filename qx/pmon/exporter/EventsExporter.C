#include "qx/pmon/exporter/EventsExporter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/pmon/exporter/EEConnType.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"

namespace {

const MutexName EEClassMutexName = 120;  // "Events Exporter class mutex"
const CondvarName EEMoreEventsCondName = 66;  // "wait for more events to be exported"
const ThreadName EESenderThreadName = 134;  // "Events exporter sender"
const int kSendBufLen = 1024;

// The text of one end of an IPv4 connection; all ones when unknown.
uint32_t endAddress(int sock, bool peer, char *text)
{
  struct sockaddr_in sin{};
  socklen_t len = sizeof sin;
  int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr *>(&sin), &len)
                : getsockname(sock, reinterpret_cast<sockaddr *>(&sin), &len);
  uint32_t a = (rc == 0 && sin.sin_family == AF_INET) ? sin.sin_addr.s_addr : 0xFFFFFFFFu;
  (void)IpAddr::tostring(IpAddr(a), text);
  return a;
}

}  // namespace

EventsExporter::EventsExporter(int sockA, int typeA)
  : mutex(EEClassMutexName), cond(&mutex, EEMoreEventsCondName), created(time(nullptr)), type(typeA),
    sock(sockA)
{
}

EventsExporter::~EventsExporter()
{
  LOGASSERT_TEXT(!mutex.isLockedByCaller(), "!mutex.isLockedByCaller()");
}

Errno EventsExporter::init(int sock, int type)
{
  auto *eeP = new (std::nothrow) EventsExporter(sock, type);
  if (eeP == nullptr || newThread(EESenderThreadName, sendHandlerBody, eeP) == nullptr)
  {
    delete eeP;
    close(sock);
    return E_NOMEM;
  }
  return E_OK;
}

void EventsExporter::sendHandlerBody(void *argP)
{
  auto *eeP = static_cast<EventsExporter *>(argP);
  EventsExporterAnchor *anchorP = theEventsExporterAnchor;
  char local[IPADDR_STRLEN];
  bool legitimate = eeP->connectionNames(local);
  bool accepted = anchorP->addToList(eeP, legitimate ? local : nullptr);
  if (accepted)
    eeP->sendLoop();
  anchorP->remFromList(eeP);
  if (!accepted)
    eeP->sendQueued();  // a refused client still hears of itself, once
  close(eeP->sock);
  delete eeP;
}

bool EventsExporter::connectionNames(char *local)
{
  char peer[IPADDR_STRLEN];
  if (type == eeNamedSocket)
  {
    strcpy(local, "local_node");
    return true;
  }
  if (type != eeDaemonPort && type != eeExporterPort)
    return false;
  (void)endAddress(sock, false, local);
  peerAddr = endAddress(sock, true, peer);
  return true;
}

// Writes with no lock held, so a client that does not read holds up only
// its own sender; its lines are counted as lost once its queue is full.
void EventsExporter::sendLoop()
{
  char buf[kSendBufLen];
  for (;;)
  {
    mutex.acquire();
    if (!coll.hasWork() && !ioError)
    {
      senderWaits = true;
      (void)cond.wait(EEMoreEventsCondName, "waiting for exporter events");
      senderWaits = false;
    }
    char *lineP = coll.take(buf, sizeof buf);
    bool stop = ioError;
    mutex.release();
    if (stop)
    {
      if (lineP != buf)
        free(lineP);
      return;
    }
    if (!sendFrom(lineP, buf))
      return;
  }
}

bool EventsExporter::sendFrom(char *lineP, char *buf)
{
  while (lineP != nullptr)
  {
    int len = static_cast<int>(strlen(lineP));
    Errno err = E_OK;
    int sent = Thread::write(sock, lineP, len, nullptr, nullptr, &err);
    if (lineP != buf)
      free(lineP);
    if (sent < len)
      return false;
    mutex.acquire();
    lineP = ioError ? nullptr : coll.take(buf, kSendBufLen);
    mutex.release();
  }
  return true;
}

void EventsExporter::sendQueued()
{
  char buf[kSendBufLen];
  mutex.acquire();
  char *lineP = ioError ? nullptr : coll.take(buf, sizeof buf);
  mutex.release();
  (void)sendFrom(lineP, buf);
}

void EventsExporter::signalSender()
{
  if (senderWaits)
    cond.signal();
}

void EventsExporter::queueLine(const char *line)
{
  StrLLItem *itemP = StrLLItem::strdup(line);
  if (itemP == nullptr)
    coll.noteMallocFailure();
  else
    (void)coll.append(itemP, itemP, 1, strlen(line) + 1);
  signalSender();
}

void EventsExporter::queueReply(EEReply *replyP)
{
  int lines = replyP->lines();
  size_t bytes = replyP->bytes();
  StrLLItem *lastP = replyP->last();
  (void)coll.append(replyP->release(), lastP, lines, bytes);
  signalSender();
}

void EventsExporter::handleClientRequest(const char *line)
{
  LOGASSERT_TEXT(mutex.isLockedByCaller(), "mutex.isLockedByCaller()");
  EEReply reply;
  Errno err = theEventsExporterAnchor->requestRunner()(type, &nodeList, line, &reply);
  if (err != E_OK)
  {
    coll.noteMallocFailure();
    signalSender();
  }
  else if (reply.lines() > 0)
    queueReply(&reply);
}

void EventsExporter::runLine(void *argP, char *line)
{
  static_cast<EventsExporter *>(argP)->handleClientRequest(line);
}

bool EventsExporter::receive()
{
  for (;;)
  {
    ssize_t n = recv(sock, cache.receiveArea(), cache.receiveRoom(), 0);
    if (n > 0)
    {
      cache.received(static_cast<size_t>(n), runLine, this);
      return true;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return true;  // nothing after all; the next poll tells
    setIOError(n == 0 ? E_OK : KovaErrno(errno));
    return false;
  }
}

void EventsExporter::setIOError(Errno)
{
  ioError = true;
  cache.clear();
  signalSender();
}

void EventsExporter::dump()
{
  char when[32];
  ctime_r(&created, when);
  when[strcspn(when, "\n")] = '\0';
  char peer[IPADDR_STRLEN];
  const char *to = "OOPS!";
  if (type == eeDaemonPort || type == eeExporterPort)
    to = IpAddr::tostring(IpAddr(peerAddr), peer);
  else if (type == eeNamedSocket)
    to = "local node via named socket";
  else if (type == eeRpcRequest)
    to = "local node via RPC connection";
  else if (type == eeAdminRequest)
    to = "local node via brixadm";
  dprintf("Events Exporter created %s:\n", when);
  dprintf("  Connected to node %s\n", to);
  dprintf("  Socket to external task is %d\n", sock);
  dprintf("  %u unreported collection buffer overflow events pending\n", coll.overflowsPending());
  dprintf("  Collection buffer has overflowed a total of %u times\n", coll.overflowsTotal());
  dprintf("  %u unreported collection buffer malloc failure events pending\n", coll.mallocPending());
  dprintf("  Collection buffer malloc failures have occurred a total of %u times\n", coll.mallocTotal());
  dprintf("  %u items have been processed since object created\n", coll.linesQueued());
  dprintf("  %d bytes are presently in the collection buffer linked list\n", static_cast<int>(coll.bytes()));
  dprintf("  %d items are presently in the collection buffer linked list\n", coll.lines());
  dprintf("  I/O error %s occurred\n", ioError ? "has" : "has not");
  dprintf("  %d bytes presently in receiver cache\n", static_cast<int>(cache.cached()));
}
