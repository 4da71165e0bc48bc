// The stand-alone repository server's connections and workers: accepted
// sockets wait in a FIFO for up to `maxWorkers` detached worker threads,
// which each serve one connection at a time (the handshake, then one
// request).  Workers start on demand; when the queue runs empty all but
// one end, and that one waits idle for the next connection.  The
// repository routines' state lock is a readers-writer lock of its own.
#ifndef QX_ADMIN_SDRSERVPOOL_H
#define QX_ADMIN_SDRSERVPOOL_H

#include <pthread.h>

#include "qx/admin/SdrServHandshake.h"

class SdrServPool
{
 public:
  // 0, or the error of the mutex and condition set-up.
  [[nodiscard]] int init(int maxWorkers, SdrHsPrintFn logFn);
  // Queues an accepted socket: 0, or the error (the caller closes the
  // socket then).
  [[nodiscard]] int queue(int sock);

  // The repository routines' lock (mode 1 exclusive, 0 shared).
  static void lockState(int mode);
  static void unlockState(int mode);

 private:
  struct Node
  {
    Node *next;
    int sock;
  };
  static void *workerBody(void *argP);
  void workerMain();
  void serve(int sock);

  pthread_mutex_t queueMutex;
  pthread_cond_t queueCond;
  Node *head = nullptr;
  Node *tail = nullptr;
  int count = 0;
  int maxWorkers = 1;
  int running = 0;
  int idle = 0;
  SdrHsPrintFn logFn = nullptr;
};

#endif
