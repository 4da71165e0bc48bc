// The receiver threads (see TcpConnReceiver.h).
#include "qx/classes/qxcomm/TcpConnReceiver.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/MonotonicClock.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ActiveSocket.h"
#include "qx/classes/qxcomm/ConnHandshake.h"
#include "qx/classes/qxcomm/MsgRecord.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/RcvPool.h"
#include "qx/classes/qxcomm/TcpConn.h"
#include "qx/classes/qxcomm/TcpConnTab.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/DebugOutput.h"

TcpConnReceiver *firstReceiverP = nullptr;
TcpConnReceiver *lastReceiverP = nullptr;
int nReceivers = 0;
int nStarted = 0;
StaticThMutex balanceMutex;
StaticThCond balanceCond;
int ReceiverLevel = rmAuto;

namespace {

const MutexName TcpReceiverMutexName = 117;  // "TcpReceiver"
const MutexName TcpSocketMutexName = 8;      // "TCP Socket"
const ThreadName ReceiverThreadName = 95;    // "TcpConnTab receive"
const ThreadName ReceiveWorkerName = 41;     // "Receive worker"
const MutexName RcvWorkerMutexName = 37;     // "RcvWorker"
const CondvarName RcvWorkerCondName = 18;    // "RcvWorker"
const int WaitReceivers = 5 * 1024 + 23;
const int WaitIdleWork = 5 * 1024 + 24;
// Followers started per receiver: one is enough to take the loop over.
const int MaxFollowers = 1;
// A request run by the receiver's thread longer than this leaves the
// sockets to the follower; the follower looks this often while requests
// come, and less often (up to IdleLookNs) while none does.
const int64_t InlineLimitNs = 10 * 1000 * 1000;
const int64_t IdleLookNs = 160 * 1000 * 1000;
// A class of which a request ran longer than this on the receiver's
// thread, or sent a message, goes to workers for its next SlowSkip
// requests: such requests wait for disks, locks or answers, and run side
// by side there instead of one after another on the receiver.
const int64_t InlineSlowNs = 5 * 1000 * 1000;
const int SlowSkip = 100;
int slowLeft[QXC_MSG_CLASSES];

thread_local TcpConnReceiver *inlineReceiverP = nullptr;

// The record whose reply this thread reads off its connection, and the
// thread's wake-up descriptor for that wait (made on its first such wait,
// closed when the thread ends): whoever else completes the record writes
// it, since the thread then waits in poll, not on the condition.
thread_local MsgRecord *ownReplyRecP = nullptr;
struct OwnWakeFd
{
  int fd = -1;
  ~OwnWakeFd()
  {
    if (fd >= 0)
      close(fd);
  }
};
thread_local OwnWakeFd ownWake;
// The longest single poll of a reply wait: the record is looked at again
// at least this often whatever woke it.
const int OwnPollMaxMs = 1000;

}  // namespace

uint32_t ownReplyWaits = 0;
uint32_t ownReplyLate = 0;

namespace {

int ownWakeFd()
{
  if (ownWake.fd < 0)
    ownWake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return ownWake.fd;
}

bool ownRecordDone(MsgRecord *recP)
{
  recP->mutex.acquire();
  bool done = recP->n_pending == 0;
  recP->mutex.release();
  return done;
}

const unsigned HOOK_RCV = 0x30201070;

[[noreturn]] void fatal(Errno e)
{
  logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, e, 0, 0);
}

}  // namespace

TcpConnReceiver::TcpConnReceiver(Errno *errP)
    : lock(TcpReceiverMutexName), tableLock(TcpSocketMutexName), followMutex(RcvWorkerMutexName),
      followCond(&followMutex, RcvWorkerCondName)
{
  for (int &d : DQlist)
    d = -1;
  fds = new (std::nothrow) struct pollfd[MAX_POLLFD_NUM];
  histogram = new (std::nothrow) uint32_t[MAX_POLLFD_NUM + 1]();
  *errP = fds != nullptr && histogram != nullptr ? E_OK : E_NOMEM;
}

void add_receiver(TcpConnReceiver *rP)
{
  balanceMutex.acquire();
  if (firstReceiverP == nullptr)
  {
    firstReceiverP = lastReceiverP = rP;
    rP->next = rP;
  }
  else
  {
    rP->next = firstReceiverP;
    firstReceiverP = rP;
    lastReceiverP->next = rP;
  }
  balanceMutex.release();
}

Errno TcpConnReceiver::startReceive()
{
  if (threadP != nullptr)
    return E_OK;
  threadP = newThread(ReceiverThreadName, receiverBody, this);
  return threadP != nullptr ? E_OK : E_NOMEM;
}

Errno start_all_receivers()
{
  TcpConnReceiver *rP = firstReceiverP;
  for (int i = 0; i < nReceivers; i++, rP = rP->next)
  {
    Errno e = rP->startReceive();
    if (e != E_OK)
      return e;
  }
  return E_OK;
}

void wait_for_receivers()
{
  balanceMutex.acquire();
  while (nStarted == 0 || nStarted != nReceivers)
    (void)balanceCond.wait(WaitReceivers, "wait to join group");
  balanceMutex.release();
}

TcpConnReceiver *add_conn(int sock, IpAddr peer, TcpConn *connP, int deadlineSecs, TcpConnReceiver *rP, bool wakeup)
{
  if (rP == nullptr)
  {
    balanceMutex.acquire();
    rP = lastReceiverP;
    firstReceiverP = firstReceiverP->next;
    lastReceiverP = lastReceiverP->next;
    balanceMutex.release();
  }
  rP->addConn(sock, peer, connP, deadlineSecs, wakeup);
  return rP;
}

TcpConnReceiver *find_receiver(int sock, TcpConnReceiver *startP)
{
  balanceMutex.acquire();
  TcpConnReceiver *start = startP != nullptr ? startP : firstReceiverP;
  TcpConnReceiver *found = start;
  TcpConnReceiver *rP = start;
  for (int i = 0; i < nReceivers; i++, rP = rP->next)
    if (rP->holds(sock))
    {
      found = rP;
      break;
    }
  balanceMutex.release();
  return found;
}

bool shut_sock(int sock, bool linger, TcpConnReceiver *rP)
{
  TcpConnReceiver *holder = find_receiver(sock, rP);
  return holder->shutSock(sock, linger ? TcpConnReceiver::shutLinger : TcpConnReceiver::shutBoth);
}

void wake_cross_connect()
{
  balanceMutex.acquire();
  TcpConnReceiver *rP = firstReceiverP;
  for (int i = 0; i < nReceivers; i++, rP = rP->next)
    rP->wakeCrossConnect();
  balanceMutex.release();
}

ActiveSocket *TcpConnReceiver::findSock(int sock)
{
  for (ActiveSocket *a = table[sock % NBUCKETS]; a != nullptr; a = a->hashNext)
    if (a->sock == sock)
      return a;
  return nullptr;
}

ActiveSocket *TcpConnReceiver::nextInTable(ActiveSocket *a)
{
  return a->hashNext;
}

void TcpConnReceiver::insertSock(ActiveSocket *a)
{
  a->hashNext = table[a->sock % NBUCKETS];
  table[a->sock % NBUCKETS] = a;
  sockCount++;
}

void TcpConnReceiver::removeSock(ActiveSocket *a)
{
  for (ActiveSocket **pp = &table[a->sock % NBUCKETS]; *pp != nullptr; pp = &(*pp)->hashNext)
    if (*pp == a)
    {
      *pp = a->hashNext;
      a->hashNext = nullptr;
      sockCount--;
      return;
    }
}

bool TcpConnReceiver::holds(int sock)
{
  tableLock.acquire();
  bool h = findSock(sock) != nullptr;
  tableLock.release();
  return h;
}

int TcpConnReceiver::takeSlot(int sock)
{
  LOGASSERT(nFDs < MAX_POLLFD_NUM);
  fds[nFDs].fd = sock;
  fds[nFDs].events = POLLIN;
  fds[nFDs].revents = 0;
  return nFDs++;
}

void TcpConnReceiver::markPending(ActiveSocket *a)
{
  if (a->onPendingList || a->onShutList || a->moving)
    return;
  a->onPendingList = true;
  a->nextP = pendingHead;
  pendingHead = a;
}

void TcpConnReceiver::addConn(int sock, IpAddr peer, TcpConn *connP, int deadlineSecs, bool wakeup)
{
  auto *a = new (std::nothrow) ActiveSocket(sock, peer, connP, wakeup);
  if (a == nullptr)
    fatal(E_NOMEM);
  lock.acquire();
  LOGASSERT(ReceiverLevel != rmAuto);
  tableLock.acquire();
  if (ReceiverLevel == rmPoll)
    a->fdListIndex = takeSlot(sock);
  LOGASSERT_TEXT(findSock(sock) == nullptr, "findSock(socket) == NULL");
  insertSock(a);
  if (deadlineSecs > 0)
    a->deadline = time(nullptr) + deadlineSecs;
  tableLock.release();
  if (ReceiverLevel == rmPoll && rcvWaiting)
    wakeUp();
  lock.release();
}

void TcpConnReceiver::enableConn(int sock)
{
  if (ReceiverLevel != rmAsyncNotify)
    return;
  lock.acquire();
  tableLock.acquire();
  ActiveSocket *a = findSock(sock);
  if (a != nullptr)
  {
    a->enabled = true;
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = sock;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, sock, &ev) != 0)
      fatal(KovaErrno(errno));
    if (!a->wakeup)
      markPending(a);
  }
  tableLock.release();
  bool wake = rcvWaiting != 0 && threadP != Thread::currentThP();
  lock.release();
  if (wake)
    wakeUp();
}

void TcpConnReceiver::enableSend(int sock)
{
  if (ReceiverLevel != rmAsyncNotify)
    return;
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
  ev.data.fd = sock;
  if (epoll_ctl(epfd, EPOLL_CTL_MOD, sock, &ev) != 0)
    fatal(KovaErrno(errno));
}

void TcpConnReceiver::disableSend(int sock)
{
  if (ReceiverLevel != rmAsyncNotify)
    return;
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = sock;
  if (epoll_ctl(epfd, EPOLL_CTL_MOD, sock, &ev) != 0)
    fatal(KovaErrno(errno));
}

bool TcpConnReceiver::shutSock(int sock, int option)
{
  LOGASSERT_TEXT(sock >= 0, "socket >= 0");
  tableLock.acquire();
  ActiveSocket *a = findSock(sock);
  bool result = true;
  if (a != nullptr && a->onShutList)
    result = false;
  else if (a != nullptr)
  {
    LOGASSERT(a->nextShutP == nullptr);
    a->onShutList = true;
    a->nextShutP = shutHead;
    shutHead = a;
  }
  tableLock.release();
  if (result)
  {
    if (option == shutLinger)
    {
      struct linger lg = {1, 10};
      (void)setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    else if (option == shutBoth)
      (void)shutdown(sock, SHUT_RDWR);
  }
  if (result && a != nullptr && threadP != Thread::currentThP())
    wakeUp();
  return result;
}

void TcpConnReceiver::wakeUp()
{
  char b = 1;
  for (;;)
  {
    ssize_t n = write(wakeWrite, &b, 1);
    if (n > 0)
      return;
    if (n == 0)
      fatal(E_CONNRESET);
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return;
    fatal(KovaErrno(errno));
  }
}

void TcpConnReceiver::wakeCrossConnect()
{
  lock.acquire();
  tableLock.acquire();
  bool any = false;
  for (ActiveSocket *b : table)
    for (ActiveSocket *a = b; a != nullptr; a = a->hashNext)
      if (a->waitOutbound)
      {
        a->waitOutbound = false;
        if (ReceiverLevel == rmPoll && a->fdListIndex >= 0)
          fds[a->fdListIndex].events = POLLIN;
        markPending(a);
        any = true;
      }
  tableLock.release();
  bool wake = any && rcvWaiting != 0;
  lock.release();
  // The pending sockets run in the next pass; a waiting receiver starts it
  // now rather than after its wait.
  if (wake)
    wakeUp();
}

void TcpConnReceiver::pushTransfer(ActiveSocket *a)
{
  a->moveNext = transferHead;
  transferHead = a;
}

void TcpConnReceiver::lockBoth()
{
  lock.acquire();
  tableLock.acquire();
}

void TcpConnReceiver::unlockBoth()
{
  tableLock.release();
  lock.release();
}

bool TcpConnReceiver::setReadEvents(int sock, bool on)
{
  // Off: only hang-ups and errors would still be announced, and the
  // receiver skips the socket for them while a caller has it.  On: a
  // socket with bytes waiting is announced at once.
  struct epoll_event ev = {};
  ev.events = on ? EPOLLIN | EPOLLET : EPOLLET;
  ev.data.fd = sock;
  return epoll_ctl(epfd, EPOLL_CTL_MOD, sock, &ev) == 0;
}

MsgRecord *llcOwnReplyRecord()
{
  return ownReplyRecP;
}

Errno TcpConnReceiver::awaitReply(int sock, TcpConn *c, MsgRecord *recP, HiResTime *remainingP)
{
  int efd = ownWakeFd();
  if (efd < 0 || ownReplyRecP != nullptr)
    return E_AGAIN;
  lock.acquire();
  tableLock.acquire();
  ActiveSocket *a = findSock(sock);
  bool mine = a != nullptr && a->connP == c && a->enabled && !a->wakeup && !a->moving && !a->onShutList &&
              !a->onDeletedList && !a->ownedByCaller && !a->leaderReading && a->sendP == nullptr &&
              (a->rstate == ActiveSocket::rcv_idle || a->rstate == ActiveSocket::rcv_header ||
               a->rstate == ActiveSocket::rcv_data);
  tableLock.release();
  if (mine)
    mine = setReadEvents(sock, false);
  // Bytes the receiver read ahead (it leaves them when it runs a request
  // itself) may hold the reply: they are read before any wait.
  bool readNow = false;
  if (mine)
  {
    a->ownedByCaller = true;
    a->missed = false;
    readNow = a->hasBuffered();
  }
  lock.release();
  if (!mine)
    return E_AGAIN;

  __atomic_add_fetch(&ownReplyWaits, 1, __ATOMIC_RELAXED);
  recP->mutex.acquire();
  recP->wakeFd = efd;
  bool done = recP->n_pending == 0;
  recP->mutex.release();
  ownReplyRecP = recP;
  HiResTime deadline;
  if (remainingP != nullptr)
    deadline = HiResTime::now() + *remainingP;
  Errno result = E_OK;
  bool handBack = false;
  while (!done)
  {
    int ms = OwnPollMaxMs;
    if (remainingP != nullptr)
    {
      HiResTime now = HiResTime::now();
      if (now >= deadline)
      {
        result = E_TIMEDOUT;
        break;
      }
      HiResTime left = deadline - now;
      int64_t leftMs = int64_t(left.tv_sec) * 1000 + (left.tv_nsec + 999999) / 1000000;
      if (leftMs < ms)
        ms = int(leftMs);
    }
    struct pollfd p[2] = {{sock, POLLIN, 0}, {efd, POLLIN, 0}};
    int n = readNow ? 1 : ::poll(p, 2, ms);
    if (n < 0 && errno != EINTR)
    {
      result = E_AGAIN;
      break;
    }
    // A quiet second ends with a look at the socket all the same; a
    // message found then is one no wake-up announced: counted (the dump
    // shows it).
    bool late = n == 0 && ms == OwnPollMaxMs;
    if (readNow || n == 0)
    {
      p[0].revents = POLLIN;
      n = 1;
    }
    readNow = false;
    if (n > 0 && p[1].revents != 0)
    {
      uint64_t count;
      ssize_t got = read(efd, &count, sizeof count);
      (void)got;  // emptied: the record says what happened
    }
    if (n > 0 && p[0].revents != 0)
    {
      lock.acquire();
      tableLock.acquire();
      bool gone = a->onShutList || a->onDeletedList;
      tableLock.release();
      Errno r = E_HAND_BACK;
      if (!gone)
      {
        a->drained = false;  // read before concluding it is empty
        // Once the own reply is in, the rest is the receiver's again.
        bool found = false;
        do
        {
          r = a->receiveMsg(this, true);
          found = found || r != E_OK;
        } while (r == E_PROGRESS && __atomic_load_n(&recP->n_pending, __ATOMIC_ACQUIRE) > 0);
        if (late && found)
          __atomic_add_fetch(&ownReplyLate, 1, __ATOMIC_RELAXED);
      }
      lock.release();
      handBack = r == E_HAND_BACK;
    }
    done = ownRecordDone(recP);
    if (handBack)
    {
      result = E_AGAIN;
      break;
    }
  }
  ownReplyRecP = nullptr;
  recP->mutex.acquire();
  recP->wakeFd = -1;
  recP->mutex.release();
  if (remainingP != nullptr)
  {
    HiResTime now = HiResTime::now();
    *remainingP = now < deadline ? deadline - now : HiResTime();
  }

  // The socket goes back to the receiver; what came meanwhile and was not
  // read here is its to read now.
  lock.acquire();
  tableLock.acquire();
  a->ownedByCaller = false;
  bool wake = false;
  if (!a->onShutList && !a->onDeletedList)
  {
    if (!setReadEvents(sock, true) || handBack || a->missed || a->hasBuffered() || a->rstate == ActiveSocket::rcv_data)
    {
      markPending(a);
      wake = rcvWaiting != 0;
    }
  }
  a->missed = false;
  tableLock.release();
  lock.release();
  if (wake)
    wakeUp();
  return done ? E_OK : result;
}

void TcpConnReceiver::drainWakeup()
{
  char buf[16];
  while (recv(wakeSock, buf, sizeof buf, MSG_DONTWAIT) > 0)
  {
  }
}

int TcpConnReceiver::socket_dequeue_next()
{
  LOGASSERT(DQnext >= 0 && DQnext <= 32);
  if (DQnext == 32)
  {
    struct epoll_event ev[32];
    int n = epoll_wait(epfd, ev, 32, rcvWaiting ? 5000 : 0);
    if (n <= 0)
    {
      if (n < 0)
        TRACE_X(TRACE_msg, 2, HOOK_RCV, "epoll_wait failed: errno %d", errno);
      return -1;
    }
    LOGASSERT(n <= 32);
    for (int i = 0; i < n; i++)
      DQlist[i] = ev[i].data.fd;
    if (n < 32)
      DQlist[n] = -1;
    DQnext = 0;
  }
  int v = DQlist[DQnext];
  DQlist[DQnext] = -1;
  DQnext = v == -1 || DQnext == 31 ? 32 : DQnext + 1;
  return v;
}

int TcpConnReceiver::checkForMissingNotifications()
{
  if (DQnext != 32 || theConnTab == nullptr)
    return -1;
  LOGASSERT(ReceiverLevel == rmAsyncNotify);
  rcvWaiting = 1;
  lock.release();
  int n = theConnTab->buildFDlist(fds);
  (void)::poll(fds, nfds_t(n), 0);
  lock.acquire();
  rcvWaiting = 0;
  int candidate = -1;
  tableLock.acquire();
  for (int i = 0; i < n; i++)
  {
    if (fds[i].fd < 0 || fds[i].revents != POLLIN)
      continue;
    ActiveSocket *a = findSock(fds[i].fd);
    if (a != nullptr && a->enabled && !a->onShutList && !a->onPendingList && !a->ownedByCaller)
    {
      candidate = fds[i].fd;
      break;
    }
  }
  tableLock.release();
  if (candidate < 0)
    return -1;
  int got = socket_dequeue_next();
  bool missed = got != candidate;
  if (missed && got >= 0)
    for (int i = DQnext; i < 32 && DQlist[i] != -1; i++)
      if (DQlist[i] == candidate)
        missed = false;
  if (!missed)
    return got;
  consprintf(stdout, "Found socket %d ready without a notification\n", candidate);
  if (got >= 0)
  {
    DQnext = DQnext == 32 ? 31 : DQnext - 1;
    if (DQnext == 31)
      DQlist[31] = -1;
    DQlist[DQnext] = got;
  }
  return candidate;
}

void TcpConnReceiver::checkConnectionTimeouts(time_t now)
{
  for (;;)
  {
    tableLock.acquire();
    ActiveSocket *found = nullptr;
    for (ActiveSocket *b : table)
      for (ActiveSocket *a = b; a != nullptr && found == nullptr; a = a->hashNext)
        if (a->deadline > 0 && a->deadline < now && !a->onShutList)
          found = a;
    if (found == nullptr)
    {
      tableLock.release();
      return;
    }
    LOGASSERT_TEXT(found->connP == nullptr, "asP->connP == __null");
    int sock = found->sock;
    char ip[IPADDR_STRLEN];
    IpAddr::tostring(found->peerIP, ip);
    tableLock.release();
    if (shutSock(sock, shutBoth))
      consprintf(stdout, "Connection from %s timed out\n", ip);
  }
}

void TcpConnReceiver::runPending(int *progressP)
{
  for (;;)
  {
    tableLock.acquire();
    ActiveSocket *a = pendingHead;
    if (a == nullptr)
    {
      tableLock.release();
      return;
    }
    pendingHead = a->nextP;
    a->nextP = nullptr;
    a->onPendingList = false;
    tableLock.release();
    if (a->wakeup)
      continue;
    if (a->ownedByCaller)
    {
      a->missed = true;  // read once the caller gives the socket back
      continue;
    }
    a->drained = false;  // ready again: read before concluding it is empty
    Errno r;
    mayOwn = true;
    a->leaderReading = true;
    do
    {
      r = a->receiveMsg(this);
      if (r == E_PROGRESS)
        (*progressP)++;
    } while (r == E_PROGRESS && ownMsg == nullptr);
    a->leaderReading = false;
    mayOwn = false;
    LOGASSERT_TEXT(r == E_OK || r == E_PROGRESS, "err == E_OK");
    tableLock.acquire();
    if (ReceiverLevel == rmPoll && a->fdListIndex >= 0)
      fds[a->fdListIndex].events =
          short(a->sendP != nullptr || a->tlsWantWrite ? POLLIN | POLLOUT : a->waitOutbound ? 0 : POLLIN);
    // Not drained yet: the next leader reads on.
    if (ownMsg != nullptr)
      markPending(a);
    tableLock.release();
    if (ownMsg != nullptr)
      return;
  }
}

void TcpConnReceiver::runShutList()
{
  while (shutHead != nullptr)
  {
    ActiveSocket *a = shutHead;
    shutHead = a->nextShutP;
    removeSock(a);
    if (a->onPendingList)
    {
      for (ActiveSocket **pp = &pendingHead; *pp != nullptr; pp = &(*pp)->nextP)
        if (*pp == a)
        {
          *pp = a->nextP;
          break;
        }
      a->onPendingList = false;
    }
    a->onDeletedList = true;
    a->nextP = deletedHead;
    deletedHead = a;
    if (ReceiverLevel == rmAsyncNotify)
      (void)epoll_ctl(epfd, EPOLL_CTL_DEL, a->sock, nullptr);
    else if (a->fdListIndex >= 0)
    {
      fds[a->fdListIndex].fd = -1;
      a->fdListIndex = -1;
      holes++;
    }
  }
}

void TcpConnReceiver::runTransfers()
{
  ActiveSocket *list = transferHead;
  transferHead = nullptr;
  while (list != nullptr)
  {
    ActiveSocket *a = list;
    list = a->moveNext;
    a->moveNext = nullptr;
    if (a->moveTarget == this)
    {
      a->moving = false;
      a->moveTarget = nullptr;
      if (ReceiverLevel == rmAsyncNotify)
      {
        struct epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = a->sock;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, a->sock, &ev) != 0)
          fatal(KovaErrno(errno));
      }
      else
        a->fdListIndex = takeSlot(a->sock);
      insertSock(a);
      markPending(a);
      if (ReceiverLevel == rmAsyncNotify)
        wakeUp();
      if (a->connP != nullptr)
        a->connP->rcvP = this;
      continue;
    }
    if (ReceiverLevel == rmAsyncNotify)
    {
      if (epoll_ctl(epfd, EPOLL_CTL_DEL, a->sock, nullptr) != 0)
        fatal(KovaErrno(errno));
    }
    else if (a->fdListIndex >= 0)
    {
      fds[a->fdListIndex].fd = -1;
      a->fdListIndex = -1;
      holes++;
    }
    removeSock(a);
    TcpConnReceiver *t = a->moveTarget;
    tableLock.release();
    lock.release();
    t->lockBoth();
    t->pushTransfer(a);
    t->unlockBoth();
    t->wakeUp();
    lock.acquire();
    tableLock.acquire();
  }
}

void TcpConnReceiver::closeHoles()
{
  if (ReceiverLevel != rmPoll)
    return;
  int from = 0;
  while (holes > 0)
  {
    holes--;
    while (from < nFDs && fds[from].fd != -1)
      from++;
    if (from >= nFDs)
      break;
    // Trailing holes just shrink the array.
    while (nFDs > 0 && fds[nFDs - 1].fd == -1)
      nFDs--;
    if (from >= nFDs)
      continue;
    fds[from] = fds[nFDs - 1];
    ActiveSocket *a = findSock(fds[from].fd);
    LOGASSERT_TEXT(a != nullptr, "asP != __null");
    LOGASSERT_TEXT(a->fdListIndex == nFDs - 1, "asP->fdListIndex == nFDs-1");
    a->fdListIndex = from;
    nFDs--;
  }
  while (nFDs > 0 && fds[nFDs - 1].fd == -1)
    nFDs--;
  holes = 0;
}

Errno (*eventsExporterConnectionHandlerP)(int sock) = nullptr;

void TcpConnReceiver::runDeleted()
{
  ActiveSocket *list = deletedHead;
  deletedHead = nullptr;
  ActiveSocket *keep = nullptr;
  while (list != nullptr)
  {
    ActiveSocket *a = list;
    list = a->nextP;
    LOGASSERT(a->onDeletedList);
    if (a->countedInbound && a->ccP != nullptr && theConnTab != nullptr)
    {
      TcpConn *c = nullptr;
      NodeAddr na = a->nodeAddr;
      Errno e = theConnTab->acquireConn(a->ccP, &na, false, &c);
      if (e != E_OK)
      {
        NodeAddr other = nodeTable().findIpAddr(a->ccP, a->announcedIP);
        if (other != NODE_NONE && other != na)
          e = theConnTab->acquireConn(a->ccP, &other, false, &c);
      }
      LOGASSERT_TEXT(e == E_OK && c != nullptr, "err == E_OK && tconnP != __null");
      c->inboundCount--;
      LOGASSERT(c->inboundCount >= 0);
      if (c->inboundCount == 0)
        c->connCond.broadcast(E_OK);
      a->countedInbound = false;
      c->mutex.release();
    }
    if (a->connP != nullptr)
    {
      a->connP->mutex.acquire();
      bool busy = a->connP->ioInProgress > 0;
      a->connP->mutex.release();
      if (busy)
      {
        a->nextP = keep;
        keep = a;
        continue;
      }
    }
    // An events-exporter connection goes to the exporter, which serves or
    // closes it; the repository protocol has no server to take its
    // connections yet: closed like the others.
    if (a->kind == CONN_KIND_ANY_VERSION && eventsExporterConnectionHandlerP != nullptr)
      (void)eventsExporterConnectionHandlerP(a->sock);
    else
      close(a->sock);
    delete a;
  }
  if (keep != nullptr)
  {
    lock.acquire();
    tableLock.acquire();
    while (keep != nullptr)
    {
      ActiveSocket *a = keep;
      keep = a->nextP;
      a->nextP = deletedHead;
      deletedHead = a;
    }
    tableLock.release();
    lock.release();
  }
}

void TcpConnReceiver::receiverBody(void *arg)
{
  static_cast<TcpConnReceiver *>(arg)->receiver();
}

void TcpConnReceiver::receiver()
{
  int level = rmPoll;
  if (socketMethod != rmPoll)
  {
    ClusterConfiguration *cc = nodeTable().localCluster();
    epfd = epoll_create(cc != nullptr && nodeTable().nodeCount(cc) > 0 ? nodeTable().nodeCount(cc) : 1);
    if (epfd >= 0)
    {
      (void)fcntl(epfd, F_SETFD, FD_CLOEXEC);
      level = rmAsyncNotify;
    }
  }
  balanceMutex.acquire();
  LOGASSERT(ReceiverLevel == rmAuto || ReceiverLevel == level);
  ReceiverLevel = level;
  balanceMutex.release();

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    fatal(KovaErrno(errno));
  wakeSock = sv[0];
  wakeWrite = sv[1];
  (void)fcntl(wakeWrite, F_SETFL, fcntl(wakeWrite, F_GETFL) | O_NONBLOCK);
  TcpConnTab::newConn(wakeSock, true, this);

  nextCheck = time(nullptr);
  balanceMutex.acquire();
  nStarted++;
  balanceCond.broadcast(E_OK);
  balanceMutex.release();
  lock.acquire();
  serve(true);
}

void TcpConnReceiver::followerBody(void *arg)
{
  static_cast<TcpConnReceiver *>(arg)->serve(false);
}

void TcpConnReceiver::serve(bool leading)
{
  for (;;)
  {
    if (!leading && !waitToLead())
      return;
    RcvMsg *m = lead();
    if (m == nullptr)
      return;
    int cls = m->msgClass;
    inlineReceiverP = this;
    RcvPool::run(m);
    inlineReceiverP = nullptr;
    followMutex.acquire();
    bool kept = inlineRunning;
    inlineRunning = false;
    if (monotonicNs() - inlineStartNs > InlineSlowNs || !kept)
      __atomic_store_n(&slowLeft[cls], SlowSkip, __ATOMIC_RELAXED);
    followMutex.release();
    leading = kept;
    if (kept)
    {
      lock.acquire();
      resume = true;  // events may have come meanwhile
    }
  }
}

bool TcpConnReceiver::takeRequest(RcvMsg *m)
{
  // mayOwn is the leader's: a caller reading its reply runs nothing.
  if (!mayOwn || ownMsg != nullptr || ownReplyRecP != nullptr)
    return false;
  int *skipP = &slowLeft[m->msgClass];
  if (__atomic_load_n(skipP, __ATOMIC_RELAXED) > 0)
  {
    __atomic_fetch_sub(skipP, 1, __ATOMIC_RELAXED);
    return false;
  }
  followMutex.acquire();
  bool got = idleFollowers > 0;
  bool start = idleFollowers == 0 && followerThreads < MaxFollowers;
  if (start)
    followerThreads++;
  followMutex.release();
  if (start)
  {
    // Ready for the next request; this one goes to a worker.
    Thread *thP = newThread(ReceiveWorkerName, followerBody, this, ThPoolRcvWorkers);
    if (thP == nullptr)
      thP = newThread(ReceiveWorkerName, followerBody, this, ThPoolNonCritical);
    if (thP == nullptr)
    {
      followMutex.acquire();
      followerThreads--;
      followMutex.release();
    }
  }
  if (got)
    ownMsg = m;
  return got;
}

void TcpConnReceiver::handOver()
{
  followMutex.acquire();
  if (inlineRunning)
  {
    inlineRunning = false;
    promoted++;
    followCond.signal();
  }
  followMutex.release();
}

void receiverHandOver()
{
  if (inlineReceiverP != nullptr)
  {
    inlineReceiverP->handOver();
    inlineReceiverP = nullptr;
  }
}

bool TcpConnReceiver::waitToLead()
{
  Thread *me = Thread::currentThP();
  if (me != nullptr)
    me->name = ReceiveWorkerName;
  followMutex.acquire();
  idleFollowers++;
  int64_t period = InlineLimitNs;
  uint32_t seen = inlineSeq;
  for (;;)
  {
    if (promoted > 0)
    {
      promoted--;
      break;
    }
    if (inlineRunning && monotonicNs() - inlineStartNs >= InlineLimitNs)
    {
      // The request runs long: the sockets are read meanwhile.
      inlineRunning = false;
      break;
    }
    if (logShutdownEntered)
    {
      idleFollowers--;
      followMutex.release();
      return false;
    }
    if (inlineSeq != seen || inlineRunning)
      period = InlineLimitNs;
    else if (period < IdleLookNs)
      period *= 2;
    seen = inlineSeq;
    HiResTime look(0, uint32_t(period));
    Errno e;
    {
      ExpectedWait idle;
      e = followCond.waitTimed(WaitIdleWork, "idle waiting for work", &look);
    }
    if (e != E_OK && e != E_TIMEDOUT)
    {
      // The daemon goes away: the thread ends (the loop keeps its leader).
      idleFollowers--;
      followMutex.release();
      return false;
    }
  }
  idleFollowers--;
  followMutex.release();
  lock.acquire();
  threadP = me;
  if (me != nullptr)
    me->name = ReceiverThreadName;
  resume = true;
  return true;
}

// The receiver loop, entered with the receiver lock held.  Returns with
// the lock released: null when the daemon shuts down, else a request this
// thread runs now that a follower has the loop.
RcvMsg *TcpConnReceiver::lead()
{
  for (;;)
  {
    // A pass the previous leader left unfinished goes on without waiting.
    bool wait = !resume && pendingHead == nullptr;
    resume = false;
    rcvWaiting = wait ? 1 : 0;
    int n = nFDs;
    lock.release();
    int fd = -1;
    int ready = 0;
    int pollErr = 0;
    if (ReceiverLevel == rmAsyncNotify)
      fd = socket_dequeue_next();
    else
    {
      ready = ::poll(fds, nfds_t(n), wait ? 5000 : 0);
      pollErr = errno;
    }
    lock.acquire();
    rcvWaiting = 0;
    if (logShutdownEntered)
    {
      lock.release();
      followMutex.acquire();
      followCond.broadcast(E_OK);
      followMutex.release();
      return nullptr;
    }
    if (ReceiverLevel == rmAsyncNotify)
    {
      if (fd < 0 && wait)
        fd = checkForMissingNotifications();
      tableLock.acquire();
      while (fd >= 0)
      {
        if (fd == wakeSock)
        {
          tableLock.release();
          drainWakeup();
          tableLock.acquire();
        }
        else if (ActiveSocket *a = findSock(fd); a != nullptr && a->enabled)
          markPending(a);
        fd = socket_dequeue_next();
      }
      tableLock.release();
    }
    else if (ready < 0)
    {
      if (pollErr != EINTR && pollErr != EBADF)
      {
        if (pollErr == ENOMEM)
          consprintf(stderr, "System kernel out of memory\n");
        fatal(KovaErrno(pollErr));
      }
    }
    else
    {
      tableLock.acquire();
      for (int i = 0; i < nFDs && ready > 0; i++)
      {
        if (fds[i].revents == 0)
          continue;
        ready--;
        short rev = fds[i].revents;
        fds[i].revents = 0;
        if ((rev & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0)
          continue;
        if (fds[i].fd == wakeSock)
        {
          tableLock.release();
          drainWakeup();
          tableLock.acquire();
          continue;
        }
        ActiveSocket *a = findSock(fds[i].fd);
        if (a == nullptr)
          continue;
        LOGASSERT_TEXT(a->fdListIndex == i, "asP->fdListIndex == fdListIndex");
        markPending(a);
      }
      tableLock.release();
    }

    int progress = 0;
    runPending(&progress);
    if (ownMsg != nullptr)
    {
      histogram[progress < MAX_POLLFD_NUM ? progress : MAX_POLLFD_NUM]++;
      RcvMsg *m = ownMsg;
      ownMsg = nullptr;
      resume = true;
      followMutex.acquire();
      inlineRunning = true;
      inlineSeq++;
      inlineStartNs = monotonicNs();
      followMutex.release();
      lock.release();
      return m;
    }
    if (theRcvPool != nullptr && theRcvPool->anyHeld())
    {
      lock.release();
      theRcvPool->service_again(this);
      lock.acquire();
    }
    histogram[progress < MAX_POLLFD_NUM ? progress : MAX_POLLFD_NUM]++;

    tableLock.acquire();
    runShutList();
    runTransfers();
    closeHoles();
    tableLock.release();
    if (deletedHead != nullptr)
    {
      lock.release();
      runDeleted();
      lock.acquire();
    }

    time_t now = time(nullptr);
    if (now >= nextCheck)
    {
      nextCheck = now + 5;
      checkConnectionTimeouts(now);
      lock.release();
      if (theConnTab != nullptr)
        theConnTab->checkBrokenConnectionTimeouts(now);
      nodeTable().checkLeaseLoss();
      lock.acquire();
    }
  }
}

void TcpConnReceiver::dump()
{
  if (threadP == nullptr)
  {
    dprintf("Message receiving is not yet enabled.\n");
    return;
  }
  tableLock.acquire();
  for (ActiveSocket *b : table)
    for (ActiveSocket *a = b; a != nullptr; a = a->hashNext)
    {
      if (a->wakeup)
        continue;
      if (a->expected > 0 && !(a->rstate == ActiveSocket::rcv_header && a->received == 0))
      {
        const char *type = "not yet known";
        uint32_t id = 0;
        dprintf("  sock %d %s: expecting %d bytes, received %d, type %s, msg_id %d\n", a->sock,
                ActiveSocket::stateName(a->rstate), a->expected, a->received, type, int(id));
      }
      if (a->sendP != nullptr)
        dprintf("  sock %d %s: sent %d bytes of %d, pendingState %s\n", a->sock, ActiveSocket::stateName(a->rstate),
                a->sent, a->toSend, ActiveSocket::stateName(a->pendingState));
      if (a->waitOutbound)
        dprintf("  sock %d: waiting for outbound connection\n", a->sock);
    }
  if (ReceiverLevel == rmAsyncNotify)
  {
    dprintf("  rcvWaiting %d\n", rcvWaiting);
    if (DQnext != 32)
    {
      dprintf("  slot     fd   \n");
      for (int i = DQnext; i < 32; i++)
      {
        dprintf(" %5d  %5d\n", i, DQlist[i]);
        if (DQlist[i] == -1)
          break;
      }
    }
  }
  else
  {
    dprintf("  rcvWaiting %d nFDs %d\n", rcvWaiting, nFDs);
    dprintf("  slot     fd      events    revents\n");
    for (int i = 0; i < nFDs; i++)
      dprintf(" %5d  %5d        %04X       %04X\n", i, fds[i].fd, unsigned(fds[i].events) & 0xFFFF,
              unsigned(fds[i].revents) & 0xFFFF);
  }
  tableLock.release();
  dprintf("  Histogram: messages processed upon return from %s\n",
          ReceiverLevel == rmAsyncNotify ? "sigwait" : "kxPoll");
  for (int i = 0; i <= MAX_POLLFD_NUM; i++)
    if (histogram[i] != 0)
      dprintf("    %d messages processed %d times\n", i, int(histogram[i]));
}
