#include "qx/admin/SdrServPool.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "qx/admin/sdrProto.h"
#include "qx/admin/sdrServ.h"

namespace {

pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t stateCond = PTHREAD_COND_INITIALIZER;
int sharedHolders = 0;
int exclusiveHolders = 0;

}  // namespace

int SdrServPool::init(int maxWorkersArg, SdrHsPrintFn logFnArg)
{
  maxWorkers = maxWorkersArg;
  logFn = logFnArg;
  int rc = pthread_mutex_init(&queueMutex, nullptr);
  if (rc == 0)
    rc = pthread_cond_init(&queueCond, nullptr);
  return rc;
}

int SdrServPool::queue(int sock)
{
  auto *n = new (std::nothrow) Node{nullptr, sock};
  if (n == nullptr)
  {
    logFn("bxsdrserv: Out of memory");
    return SDR_NOMEM;
  }
  int err = 0;
  pthread_mutex_lock(&queueMutex);
  if (tail != nullptr)
    tail->next = n;
  else
    head = n;
  tail = n;
  count++;
  if (idle > 0)
  {
    idle--;
    pthread_cond_signal(&queueCond);
  }
  else if (running < maxWorkers)
  {
    pthread_t t;
    running++;
    err = pthread_create(&t, nullptr, workerBody, this);
    if (err != 0)
    {
      running--;
      // The node is still the last one: the mutex is held.
      Node *prev = nullptr;
      for (Node *p = head; p != n; p = p->next)
        prev = p;
      (prev != nullptr ? prev->next : head) = nullptr;
      tail = prev;
      count--;
      delete n;
      logFn("bxsdrserv: worker thread creation failed; errno %d", err);
    }
  }
  pthread_mutex_unlock(&queueMutex);
  return err;
}

void *SdrServPool::workerBody(void *argP)
{
  int rc = pthread_detach(pthread_self());
  auto *pool = static_cast<SdrServPool *>(argP);
  if (rc != 0)
    pool->logFn("bxsdrserv: worker failed to detach itself; errno %d", rc);
  pool->workerMain();
  return nullptr;
}

void SdrServPool::workerMain()
{
  pthread_mutex_lock(&queueMutex);
  for (;;)
  {
    while (head != nullptr)
    {
      Node *n = head;
      head = n->next;
      if (head == nullptr)
        tail = nullptr;
      count--;
      pthread_mutex_unlock(&queueMutex);
      serve(n->sock);
      delete n;
      pthread_mutex_lock(&queueMutex);
    }
    if (running > 1)
      break;
    // The one worker left waits; queue() takes it off the idle count
    // when it hands it a connection.
    idle++;
    while (head == nullptr)
      pthread_cond_wait(&queueCond, &queueMutex);
  }
  running--;
  pthread_mutex_unlock(&queueMutex);
}

void SdrServPool::serve(int sock)
{
  int on = 1;
  if (ioctl(sock, FIONBIO, &on) != 0)
    logFn("bxsdrserv: ioctl FIONBIO failed");
  struct linger lg = {1, 10};
  if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    logFn("bxsdrserv: setsockopt SO_LINGER failed");
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    logFn("bxsdrserv: setsockopt TCP_NODELAY failed");
  if (sdrServerHandshake(sock, logFn))
    handleRpcReq(sock);
  shutdown(sock, SHUT_RDWR);
  close(sock);
}

void SdrServPool::lockState(int mode)
{
  pthread_mutex_lock(&stateMutex);
  if (mode == 1)
  {
    while (sharedHolders > 0 || exclusiveHolders > 0)
      pthread_cond_wait(&stateCond, &stateMutex);
    exclusiveHolders++;
  }
  else
  {
    while (exclusiveHolders > 0)
      pthread_cond_wait(&stateCond, &stateMutex);
    sharedHolders++;
  }
  pthread_mutex_unlock(&stateMutex);
}

void SdrServPool::unlockState(int mode)
{
  pthread_mutex_lock(&stateMutex);
  if (mode == 1 && exclusiveHolders > 0)
    exclusiveHolders--;
  else if (mode == 0 && sharedHolders > 0)
    sharedHolders--;
  pthread_cond_broadcast(&stateCond);
  pthread_mutex_unlock(&stateMutex);
}
