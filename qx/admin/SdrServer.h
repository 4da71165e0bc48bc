// The daemon's repository server: connections of repository clients
// (handed over by the link layer) wait in a queue for up to
// `bxsdrservworkerpool` worker threads ("SDR server worker"), which serve
// each with the server core, or answer 148 while `takeoversdrserv` is off.
// One worker always stays; others end when the queue is empty.
#ifndef QX_ADMIN_SDRSERVER_H
#define QX_ADMIN_SDRSERVER_H

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"

class SdrServer
{
 public:
  // Starts the core and the first worker; *errP 0, the core's error, or 12.
  explicit SdrServer(Errno *errP);
  ~SdrServer();
  SdrServer(const SdrServer &) = delete;
  SdrServer &operator=(const SdrServer &) = delete;

  // Queues the socket for a worker (which closes it): 0, or 12 (the caller
  // closes it).
  Errno serviceConnection(int sock);

  // The core's lock callbacks.
  static void lockServerStateMutex(int mode);
  static void unlockServerStateMutex(int mode);
  void lockState(int mode);
  void unlockState(int mode);

  // Workers now and idle (for tests and the dump).
  int workers() const { return nWorkers; }

 private:
  struct QueuedSock
  {
    int sock;
    QueuedSock *next;
  };
  static void workerThrBody(void *argP);
  void workerMain();
  bool startWorker();

  ThMutex queueMutex;
  ThCond queueCond;
  ThMutex stateMutex;
  ThCond stateCond;
  QueuedSock *head = nullptr;
  QueuedSock *tail = nullptr;
  int maxWorkers;
  int nWorkers = 0;
  int nIdle = 0;
  int readers = 0;
  int writers = 0;
  bool stopping = false;
};

extern SdrServer *theSdrServer;

// Stops a running server program when the daemon takes its place.
void killSdrServDaemon();

#endif
