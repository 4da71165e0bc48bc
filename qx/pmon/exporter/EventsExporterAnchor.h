// The daemon's server for monitor clients: the listeners on the named
// socket and on the exporter's TCP port, the list of connected clients, the
// receiver that reads their requests, and the publishing of event lines to
// every client.
#ifndef QX_PMON_EXPORTER_EVENTSEXPORTERANCHOR_H
#define QX_PMON_EXPORTER_EVENTSEXPORTERANCHOR_H

#include <stdarg.h>

#include <atomic>

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEReply.h"
#include "qx/tasking/synch.h"

class BxpmonNodeList;
class EventsExporter;
class Thread;

// Runs one request line of a client of kind `type` with the connection's
// node list (null: none), giving its framed response (empty when there is
// none); E_NOMEM when memory ran out.
using EERequestRunner = Errno (*)(int type, BxpmonNodeList *listP, const char *line, EEReply *outP);

class EventsExporterAnchor
{
 public:
  static constexpr int kMaxEventLine = 1023;
  static constexpr int kCeilingConnections = 30;

  // Creates the anchor and starts its threads; E_NOMEM when a thread
  // cannot start.  `runner` executes the clients' request lines.
  [[nodiscard]] static Errno init(EERequestRunner runner);
  static void term();
  // A connection that arrived on the daemon's port as a monitor client;
  // the exporter owns the socket from now on.
  [[nodiscard]] static Errno connectionHandler(int sock);

  // Formats an event line (cut to kMaxEventLine characters) and queues it
  // for every client; never waits for a client.
  void appendExporterEvent(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void vappendExporterEvent(const char *fmt, va_list ap);
  void dump();

  void getListMutex() { listMutex.acquire(); }
  void relListMutex() { listMutex.release(); }
  // Under the list mutex: the client with socket `sock`, or null.
  EventsExporter *getEEP(int sock);
  // Lists the client and announces it ("newconnection", naming `local`)
  // to every client, itself included, before the receiver may read its
  // first request; false when it is to be refused: no name, or beyond the
  // connection limit.
  bool addToList(EventsExporter *eeP, const char *local);
  void remFromList(EventsExporter *eeP);
  void wakeupReceiver();
  EERequestRunner requestRunner() const { return runner; }
  int connectedCount() const { return count; }  // under the list mutex

 private:
  EventsExporterAnchor(EERequestRunner runner);
  ~EventsExporterAnchor();
  [[nodiscard]] Errno start();
  static void listenerBody(void *argP);
  static void receiverBody(void *argP);
  void listenNamed();
  void listenTcp();
  void receiveLoop();
  int buildPollList(struct pollfd *fds, int max);
  void queueForAll(const char *line);  // under the list mutex

  ThMutex listMutex;
  EventsExporter *headP = nullptr;
  int count = 0;
  int namedSock = -1;
  int tcpSock = -1;
  int receiverState = 0;
  Thread *receiverThP = nullptr;
  EERequestRunner runner;
};

extern EventsExporterAnchor *theEventsExporterAnchor;
// Whether monitor clients may connect through TCP ("edpc" sets it, "ddpc"
// clears it; only the named socket may change it).
extern std::atomic<int> eventsExporter_edpc;
// Whether clients asked for token-manager events ("tmmonitor on").
extern std::atomic<int> eeTokenMgrEventsFlag;
// How many clients may be connected at once: 1 to 29.
extern int maxEventsExporterConcurrentConnections;

// Publishes an event line when the exporter runs; nothing otherwise.
void publishExporterEvent(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
