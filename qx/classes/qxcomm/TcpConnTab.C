// The connection table and the listener (see TcpConnTab.h).
#include "qx/classes/qxcomm/TcpConnTab.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/TcpConnReceiver.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"

TcpConnTab *theConnTab = nullptr;
int (*TcpConnTab::acceptDeadlineSecsP)() = nullptr;

namespace {

const MutexName TcpConnTabMutexName = 38;  // "TcpConnTab"
const ThreadName ListenThreadName = 42;    // "TcpConnTab listen"
const int WaitHandlers = 5 * 1024 + 21;

// How long an accepted socket may take to send its connect message: the
// full deadline unless the seam answers a shorter one (1 or more).
int acceptDeadlineSecs()
{
  if (TcpConnTab::acceptDeadlineSecsP != nullptr)
  {
    int secs = TcpConnTab::acceptDeadlineSecsP();
    if (secs >= 1 && secs <= connectTimeout)
      return secs;
  }
  return connectTimeout;
}

}  // namespace

TcpConnTab::TcpConnTab(Errno *errP) : mutex(TcpConnTabMutexName)
{
  *errP = E_OK;
  listenSock = Thread::socket(AF_INET, SOCK_STREAM, 0);
  if (listenSock < 0)
  {
    *errP = KovaErrno(errno);
    return;
  }
  int on = 1;
  struct linger lg = {1, 0};
  if (setsockopt(listenSock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(listenSock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 ||
      (SocketRcvBufferSize != 0 &&
       setsockopt(listenSock, SOL_SOCKET, SO_RCVBUF, &SocketRcvBufferSize, sizeof(int)) != 0) ||
      (SocketSndBufferSize != 0 &&
       setsockopt(listenSock, SOL_SOCKET, SO_SNDBUF, &SocketSndBufferSize, sizeof(int)) != 0))
    *errP = KovaErrno(errno);
}

Errno TcpConnTab::completeInit()
{
  // A setting beyond a port's range is refused, not listened on as its low
  // 16 bits.
  if (qxcTcpPort < 1 || qxcTcpPort > 65535)
  {
    consprintf(stderr, "qxcTcpPort %d is not a TCP port (1 through 65535)\n", qxcTcpPort);
    return E_INVAL;
  }
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(qxcTcpPort));
  sa.sin_addr.s_addr = listenOnAllInterfaces ? htonl(INADDR_ANY) : llc_my_addr.value();
  if (bind(listenSock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(listenSock, 128) != 0)
    return KovaErrno(errno);
  if (newThread(ListenThreadName, listenBody, this) == nullptr)
    return E_NOMEM;
  return E_OK;
}

void TcpConnTab::listenBody(void *arg)
{
  static_cast<TcpConnTab *>(arg)->listen_accept();
}

void TcpConnTab::listen_accept()
{
  wait_for_receivers();
  LOGASSERT_TEXT(ReceiverLevel != rmAuto, "ReceiverLevel != rmAuto");
  for (;;)
  {
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    int s = Thread::coAccept(listenSock, reinterpret_cast<struct sockaddr *>(&sa), &len);
    if (s >= 0)
      newConn(s, false, nullptr);
  }
}

void TcpConnTab::newConn(int sock, bool wakeup, TcpConnReceiver *rP)
{
  IpAddr peer;
  struct sockaddr_in sa = {};
  socklen_t len = sizeof sa;
  if (!wakeup && getpeername(sock, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0)
    peer = IpAddr(sa.sin_addr.s_addr);
  int step = 0;
  Errno e = E_OK;
  int on = 1;
  struct linger lg = {1, 0};
  if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0)
    step = -2;
  else if (!wakeup && setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    step = -3;
  else if (!wakeup && setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    step = -4;
  if (step != 0)
  {
    e = KovaErrno(errno);
    char ip[IPADDR_STRLEN];
    consprintf(stdout, "Kill accepted connection from %s, err %d rc %d\n", IpAddr::tostring(peer, ip), int(e), step);
    consprintf(stdout, "%s\n", strerror(KovaToSystemErrno(e)));
    close(sock);
    return;
  }
  TcpConnReceiver *got = add_conn(sock, peer, nullptr, wakeup ? 0 : acceptDeadlineSecs(), rP, wakeup);
  got->enableConn(sock);
}

TcpConn *TcpConnTab::find(NodeAddr a)
{
  for (TcpConn *c = buckets[hash(a)]; c != nullptr; c = c->hashNext)
    if (c->naddr == a)
      return c;
  return nullptr;
}

void TcpConnTab::insert(TcpConn *c)
{
  int h = hash(c->naddr);
  c->hashNext = buckets[h];
  buckets[h] = c;
}

void TcpConnTab::remove(TcpConn *c)
{
  for (TcpConn **pp = &buckets[hash(c->naddr)]; *pp != nullptr; pp = &(*pp)->hashNext)
    if (*pp == c)
    {
      *pp = c->hashNext;
      c->hashNext = nullptr;
      return;
    }
}

Errno TcpConnTab::acquireConn(ClusterConfiguration *ccP, NodeAddr *addrP, bool create, TcpConn **connPP)
{
  mutex.acquire();
  LOGASSERT(!addrP->isReserved());
  TcpConn *c = find(*addrP);
  if (c == nullptr && addrP->isProvisional())
  {
    NodeInfo *niP = nodeTable().addr2NodeInfo(ccP, *addrP);
    if (niP != nullptr && !nodeTable().nodeAddr(niP).isProvisional())
    {
      *addrP = nodeTable().nodeAddr(niP);
      c = find(*addrP);
    }
  }
  if (c == nullptr)
  {
    if (!create)
    {
      mutex.release();
      return E_NOENT;
    }
    // This node has no connection to itself: an entry for it could only
    // break and have the node report itself.
    if (*addrP == nodeTable().myAddr(ccP))
    {
      mutex.release();
      return E_INVAL;
    }
    c = new (std::nothrow) TcpConn(ccP, *addrP);
    if (c == nullptr)
    {
      mutex.release();
      return E_NOMEM;
    }
    NodeStanding::NodeStatus st = nodeTable().getNodeStatus(ccP, *addrP);
    if (st == NodeStanding::nodeDown || st == NodeStanding::nodeFailed)
    {
      c->connstatus = TcpConn::broken;
      c->err = E_NODE_FAILED;
    }
    c->was_broken = st != NodeStanding::nodeUp;
    insert(c);
  }
  c->mutex.acquire();
  mutex.release();
  LOGASSERT(c->ccP == ccP);
  *connPP = c;
  return E_OK;
}

void TcpConnTab::changeAddr(NodeAddr oldAddr, NodeAddr newAddr)
{
  mutex.acquire();
  TcpConn *c = find(oldAddr);
  if (c != nullptr)
  {
    c->mutex.acquire();
    remove(c);
    c->naddr = newAddr;
    c->nodeAddr = newAddr;
    insert(c);
    c->mutex.release();
  }
  mutex.release();
}

uint32_t TcpConnTab::getIncarnation(NodeAddr addr)
{
  uint32_t inc = 0;
  mutex.acquire();
  if (TcpConn *c = find(addr))
    inc = c->peerIncarnation;
  mutex.release();
  return inc;
}

bool TcpConnTab::isSameSubnet(NodeAddr addr)
{
  bool same = false;
  mutex.acquire();
  if (TcpConn *c = find(addr))
  {
    c->mutex.acquire();
    same = c->localSubnet;
    c->mutex.release();
  }
  mutex.release();
  return same;
}

void TcpConnTab::cleanOldConn(NodeAddr addr, uint32_t incarnation)
{
  mutex.acquire();
  if (TcpConn *c = find(addr))
  {
    c->mutex.acquire();
    if (c->peerIncarnation != 0 && c->peerIncarnation != incarnation)
      c->connShutdown(E_NODE_FAILED);
    c->mutex.release();
  }
  mutex.release();
}

void TcpConnTab::waitHandlers(ClusterConfiguration *ccP)
{
  mutex.acquire();
  for (int b = 0; b < NBUCKETS; b++)
  {
  again:
    for (TcpConn *c = buckets[b]; c != nullptr; c = c->hashNext)
    {
      if (c->ccP != ccP)
        continue;
      c->mutex.acquire();
      if (c->handlerCount > 0)
      {
        mutex.release();
        while (c->handlerCount > 0)
          (void)c->connCond.wait(WaitHandlers, "waiting for message handlers to finish");
        c->mutex.release();
        mutex.acquire();
        goto again;
      }
      c->mutex.release();
    }
  }
  mutex.release();
}

void TcpConnTab::checkBrokenConnectionTimeouts(time_t now)
{
  mutex.acquire();
  for (TcpConn *b : buckets)
    for (TcpConn *c = b; c != nullptr; c = c->hashNext)
    {
      c->mutex.acquire();
      if (c->connstatus == TcpConn::broken && c->etime != 0 && c->etime < now)
      {
        c->brokenNotify = 2;
        c->etime = now + 15;
        if (c->ccP != nullptr)
          nodeTable().connectionBroke(c->ccP, c->nodeAddr);
      }
      c->mutex.release();
    }
  mutex.release();
}

void TcpConnTab::getBrokenConnectionList(ClusterConfiguration *ccP, NodeArray *nodesP)
{
  mutex.acquire();
  for (TcpConn *b : buckets)
    for (TcpConn *c = b; c != nullptr; c = c->hashNext)
    {
      c->mutex.acquire();
      if (c->ccP == ccP && c->connstatus == TcpConn::broken && c->brokenNotify != 0)
      {
        nodeTable().addNodeOnce(nodesP, c->naddr, c->brokenNotify == 1 ? 1 : 0);
        c->brokenNotify = 0;
      }
      c->mutex.release();
    }
  mutex.release();
}

int TcpConnTab::buildFDlist(struct pollfd *fds)
{
  int n = 0;
  mutex.acquire();
  for (TcpConn *b : buckets)
    for (TcpConn *c = b; c != nullptr; c = c->hashNext)
    {
      LOGASSERT(n < MAX_POLLFD_NUM - 1);
      fds[n].fd = c->tcSock;
      fds[n].events = POLLIN;
      fds[n].revents = 0;
      n++;
    }
  mutex.release();
  fds[n].fd = -1;
  fds[n].events = 0;
  fds[n].revents = 0;
  return n;
}

void TcpConnTab::dump()
{
  dprintf("  cl  nidx destination     status     err b  sock      sent     recvd  retry   ver  ostype   sndbuf  rcvbuf "
          "cipherList localsubnet\n");
  int n = 0;
  mutex.acquire();
  for (TcpConn *b : buckets)
    for (TcpConn *c = b; c != nullptr; c = c->hashNext, n++)
      c->dump();
  if (n == 0)
    dprintf("  (none)\n");
  else
  {
    dprintf("TCP details:\n");
    for (TcpConn *b : buckets)
      for (TcpConn *c = b; c != nullptr; c = c->hashNext)
        c->dumpDetails();
  }
  mutex.release();
}
