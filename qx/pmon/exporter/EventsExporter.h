// One monitor client of the events exporter: its socket, the lines queued
// for it and the sender thread that writes them.  The exporter's mutex
// guards the queue, the partial request line and the flags; the anchor's
// list mutex is always taken before it.
#ifndef QX_PMON_EXPORTER_EVENTSEXPORTER_H
#define QX_PMON_EXPORTER_EVENTSEXPORTER_H

#include <stdint.h>
#include <time.h>

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/BxpmonNodeList.h"
#include "qx/pmon/exporter/EECollList.h"
#include "qx/pmon/exporter/EEReply.h"
#include "qx/pmon/exporter/EERequestCache.h"
#include "qx/tasking/synch.h"

class EventsExporter
{
 public:
  // Makes a client of the accepted socket `sock` of kind `type` and starts
  // its sender thread, which owns both from then on; E_NOMEM when the
  // thread cannot start (the socket is closed then).
  [[nodiscard]] static Errno init(int sock, int type);

  EventsExporter(int sock, int type);
  ~EventsExporter();
  EventsExporter(const EventsExporter &) = delete;
  EventsExporter &operator=(const EventsExporter &) = delete;

  void getMutex() { mutex.acquire(); }
  void relMutex() { mutex.release(); }

  // Caller holds the mutex: queue one event line, or count its loss.
  void queueLine(const char *line);
  // Caller holds the mutex: runs one request line and queues its framed
  // response as one unit.
  void handleClientRequest(const char *line);
  // Caller holds the mutex: reads what the socket has and runs every
  // completed request line.  False when the connection has ended.
  bool receive();
  // Caller holds the mutex: the connection is finished; the sender drops
  // what is queued and ends it.
  void setIOError(Errno err);
  bool hasIOError() const { return ioError; }
  void dump();

  EventsExporter *nextP = nullptr;  // the anchor's list, under its mutex
  int socket() const { return sock; }

 private:
  static void sendHandlerBody(void *argP);
  void sendLoop();
  void sendQueued();
  // Writes lineP and the lines queued after it (buf: the sender's 1024-byte
  // buffer); false when the connection failed.
  bool sendFrom(char *lineP, char *buf);
  // The name of this end of the connection ("local_node" for the named
  // socket), and the peer's address; false for a kind that is no client.
  bool connectionNames(char *local);
  void signalSender();
  void queueReply(EEReply *replyP);
  static void runLine(void *argP, char *line);

  ThMutex mutex;
  ThCond cond;
  time_t created;
  uint32_t peerAddr = 0;
  int type;
  int sock;
  bool ioError = false;
  bool senderWaits = false;
  EECollList coll;
  EERequestCache cache;
  BxpmonNodeList nodeList;
};

#endif
