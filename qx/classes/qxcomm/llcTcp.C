// The link layer's operations over TCP (see llcLink.h): start-up, sending,
// the connections' error states and the dump.
#include <sys/epoll.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/NodeInterfaces.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ActiveSocket.h"
#include "qx/classes/qxcomm/ConnHandshake.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/RcvPool.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/TcpConn.h"
#include "qx/classes/qxcomm/TcpConnBalancer.h"
#include "qx/classes/qxcomm/TcpConnReceiver.h"
#include "qx/classes/qxcomm/TcpConnTab.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/DebugOutput.h"

uint32_t myDaemonIncarnation;

namespace {

const MutexName BalanceMutexName = 191;  // "Balance Mutex"
const CondvarName BalanceCondName = 141; // "Balance CondVar"

// The result of a refused send: 304 while the node's failure is undecided
// (a deadline runs), else 233.
Errno refused(TcpConn *c)
{
  return c->etime != 0 ? E_CONN_BROKEN : E_NODE_FAILED;
}

}  // namespace

[[nodiscard]] Errno llc_initialize()
{
  if (clusterType == CLUSTER_TYPE_SINGLE)
    return E_OK;
  if (qxcWorkerPool < 1 || bxsdrservWorkerPool < 1 || bxsdrservTimeout <= 0)
  {
    const char *name = qxcWorkerPool < 1 ? "qxcWorkerPool" : bxsdrservWorkerPool < 1 ? "bxsdrservWorkerPool" : "bxsdrservTimeout";
    int v = qxcWorkerPool < 1 ? qxcWorkerPool : bxsdrservWorkerPool < 1 ? bxsdrservWorkerPool : bxsdrservTimeout;
    consprintf(stderr, "Invalid value %d for %s\n", v, name);
    return E_INVAL;
  }
  if (llc_my_interfaces.count() == 0)
  {
    Errno e = llc_init_interfaces();
    if (e != E_OK)
      return e;
  }
  Thread::changeThreadPoolSize(ThPoolRcvWorkers, qxcWorkerPool + 128);
  balanceMutex.init(BalanceMutexName);
  balanceCond.init(&balanceMutex, BalanceCondName);
  bool epollOk = false;
  if (socketMethod != rmPoll)
  {
    int fd = epoll_create(1);
    if (fd >= 0)
    {
      epollOk = true;
      close(fd);
    }
  }
  int nprocs = get_nprocs();
  if (maxReceiverThreads == -1)
    maxReceiverThreads = epollOk ? nprocs : 16;
  Thread::changeThreadPoolSize(ThPoolReceivers, maxReceiverThreads + 1);
  nReceivers = nprocs < maxReceiverThreads ? nprocs : maxReceiverThreads;
  if (nReceivers < 1)
    nReceivers = 1;
  for (int i = 0; i < nReceivers; i++)
  {
    Errno e = E_OK;
    auto *rP = new (std::nothrow) TcpConnReceiver(&e);
    if (rP == nullptr)
      return E_NOMEM;
    if (e != E_OK)
      return e;
    add_receiver(rP);
  }
  Errno e = E_OK;
  theConnTab = new (std::nothrow) TcpConnTab(&e);
  if (theConnTab == nullptr)
    return E_NOMEM;
  if (e != E_OK)
    return e;
  theRcvPool = new (std::nothrow) RcvPool(0, qxcWorkerPool, &e);
  if (theRcvPool == nullptr)
    return E_NOMEM;
  if (e != E_OK)
    return e;
  if (isBalancerEnabled == 0)
  {
    e = startBalancer();
    if (e != E_OK)
      return e;
  }
  myDaemonIncarnation = uint32_t(time(nullptr));
  return E_OK;
}

[[nodiscard]] Errno llc_complete_init()
{
  if (theConnTab == nullptr)
    return E_NETDOWN;
  Errno e = theConnTab->completeInit();
  if (e != E_OK)
    return e;
  return start_all_receivers();
}

bool llc_pick_dest_addr(ClusterConfiguration *ccP, NodeInfo *niP, IpAddr *srcP, IpAddr *dstP)
{
  CommAddr x[NODE_MAX_XADDRS];
  int nx = nodeTable().getXAddrs(niP, x, NODE_MAX_XADDRS);
  bool same = nodeTable().nodeClusterId(niP) == myClusterId;
  const char *name = nodeTable().clusterIdx(ccP) != 0 ? nodeTable().clusterName(ccP) : "";
  return llcChooseAddrs(nodeTable().nodeIpAddr(niP), x, nx, same, name, srcP, dstP);
}

[[nodiscard]] Errno llc_send_msg(ClusterConfiguration *ccP, NodeAddr dest, const struct iovec *iovP, int iovCount,
                                 int lowVersion, int versionLimit, HiResTime *timeoutP)
{
  const auto *hdrP = static_cast<const QxcMsgHeader *>(iovP[0].iov_base);
  LOGASSERT(hdrP->msg_len <= MAX_MSG_LEN);
  LOGASSERT(theConnTab != nullptr);
  TcpConn *c = nullptr;
  Errno rc = theConnTab->acquireConn(ccP, &dest, true, &c);
  if (rc == E_INVAL)
    return rc;  // this node itself: delivered locally, never sent
  if (rc != E_OK)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, rc, 0, 0);
  c->begin_use();
  uint32_t flags = hdrP->service < MAX_SERVICES ? qxcGetMsgHandlerFlags(hdrP) : 0;
  if (c->connstatus == TcpConn::broken || c->was_broken)
  {
    NodeStanding::NodeStatus st = nodeTable().getNodeStatus(ccP, dest);
    bool mayGo = ((flags & QXC_FROM_FAILED_NODE) != 0 && st != NodeStanding::nodeUp) ||
                 (c->connstatus == TcpConn::connected && MSGT_IS_REPLY(hdrP->msg_type));
    if (!mayGo)
    {
      rc = refused(c);
      goto out;
    }
    if (c->connstatus == TcpConn::broken)
    {
      c->connstatus = TcpConn::init;
      c->err = E_OK;
      c->brokenNotify = 0;
      c->was_broken = true;
    }
  }
  if (c->connstatus == TcpConn::init)
  {
    int port = nodeTable().getTcpPort(ccP, dest);
    rc = c->make_connection(port > 0 ? port : qxcTcpPort, timeoutP);
    if (rc != E_OK)
    {
      if ((flags & QXC_NEVER_HOLD) != 0 &&
          (rc == 693 || rc == 694 || rc == 698 || rc == 699 || rc == 718 || rc == 719))
        goto out;
      rc = refused(c);
      goto out;
    }
  }
  if (c->connstatus != TcpConn::connected)
  {
    rc = refused(c);
    goto out;
  }
  if (c->nc.daemonVersion < lowVersion || c->nc.daemonVersion >= versionLimit)
  {
    rc = E_VERSION_RANGE;
    goto out;
  }
  rc = c->writev(iovP, iovCount, timeoutP);
  if (rc == E_OK)
    c->nSent++;
  else
  {
    LOGASSERT(c->connstatus == TcpConn::broken);
    rc = refused(c);
  }
out:
  c->end_use();
  c->mutex.release();
  return rc;
}

[[nodiscard]] Errno llc_await_reply(ClusterConfiguration *ccP, NodeAddr dest, MsgRecord *recP, HiResTime *remainingP)
{
  if (theConnTab == nullptr || ReceiverLevel != rmAsyncNotify || dest.isReserved())
    return E_AGAIN;
  TcpConn *c = nullptr;
  if (theConnTab->acquireConn(ccP, &dest, false, &c) != E_OK)
    return E_AGAIN;
  if (c->connstatus != TcpConn::connected || c->tcSock < 0 || c->rcvP == nullptr)
  {
    c->mutex.release();
    return E_AGAIN;
  }
  int sock = c->tcSock;
  TcpConnReceiver *rP = c->rcvP;
  // Keeps the descriptor open while this thread reads it.
  c->ioInProgress++;
  c->mutex.release();
  Errno e = rP->awaitReply(sock, c, recP, remainingP);
  c->mutex.acquire();
  c->ioInProgress--;
  c->mutex.release();
  return e;
}

void llc_set_error(ClusterConfiguration *ccP, NodeAddr node, Errno err)
{
  if (theConnTab == nullptr)
    return;
  TcpConn *c = nullptr;
  if (theConnTab->acquireConn(ccP, &node, false, &c) != E_OK)
    return;
  c->connShutdown(err);
  c->err = err;
  c->etime = 0;
  if (c->readerP != nullptr)
    (void)c->readerP->wakeup();
  c->connCond.broadcast(E_OK);
  c->mutex.release();
}

void llc_clear_error(ClusterConfiguration *ccP, NodeAddr node)
{
  if (theConnTab == nullptr)
    return;
  TcpConn *c = nullptr;
  if (theConnTab->acquireConn(ccP, &node, false, &c) != E_OK)
    return;
  if (c->connstatus == TcpConn::broken)
  {
    c->connstatus = TcpConn::init;
    c->err = E_OK;
    c->brokenNotify = 0;
    c->etime = 0;
  }
  c->was_broken = nodeTable().getNodeStatus(ccP, node) != NodeStanding::nodeUp;
  c->connCond.broadcast(E_OK);
  c->mutex.release();
}

void llc_break_conn(ClusterConfiguration *ccP, NodeAddr node, Errno err)
{
  if (theConnTab == nullptr)
    return;
  TcpConn *c = nullptr;
  if (theConnTab->acquireConn(ccP, &node, false, &c) != E_OK)
    return;
  if (c->connstatus != TcpConn::broken)
  {
    if (c->tcSock >= 0)
      c->connShutdown(err);
    else
    {
      c->connstatus = TcpConn::broken;
      c->err = err;
    }
  }
  if (c->readerP != nullptr)
    (void)c->readerP->wakeup();
  c->connCond.broadcast(E_OK);
  c->mutex.release();
}

void llc_change_addr(ClusterConfiguration *, NodeAddr oldAddr, NodeAddr newAddr)
{
  if (theConnTab != nullptr)
    theConnTab->changeAddr(oldAddr, newAddr);
}

uint32_t llc_get_incarnation(NodeAddr node)
{
  ClusterConfiguration *cc = nodeTable().localCluster();
  if (cc != nullptr && node == nodeTable().myAddr(cc))
    return myDaemonIncarnation;
  return theConnTab != nullptr ? theConnTab->getIncarnation(node) : 0;
}

bool llc_dest_same_subnet(NodeAddr node)
{
  return theConnTab != nullptr && theConnTab->isSameSubnet(node);
}

void llc_clean_oldconn(NodeAddr node, uint32_t incarnation)
{
  if (theConnTab != nullptr)
    theConnTab->cleanOldConn(node, incarnation);
}

void llc_wait_handlers(ClusterConfiguration *ccP)
{
  if (theConnTab != nullptr)
    theConnTab->waitHandlers(ccP);
}

void llc_reprocess_early_messages()
{
  if (theRcvPool == nullptr)
    return;
  balanceMutex.acquire();
  TcpConnReceiver *rP = firstReceiverP;
  for (int i = 0; i < nReceivers && rP != nullptr; i++, rP = rP->next)
    theRcvPool->service_again(rP);
  balanceMutex.release();
}

void llc_get_broken_connection_list(ClusterConfiguration *ccP, NodeArray *nodesP)
{
  if (theConnTab != nullptr)
    theConnTab->getBrokenConnectionList(ccP, nodesP);
}

void llc_dump()
{
  char a[IPADDR_STRLEN], m[IPADDR_STRLEN];
  dprintf("Inter-node communication configuration:\n");
  dprintf("  qxcTcpPort      %d\n", qxcTcpPort);
  dprintf("  my address      %s/%s\n", IpAddr::tostring(llc_my_addr, a), IpAddr::tostring(llc_my_mask, m));
  dprintf("  my addr list  ");
  for (int i = 0; i < llc_my_addr_list.count(); i++)
  {
    dprintf("  %s/%s", IpAddr::tostring(llc_my_addr_list.at(i), a), IpAddr::tostring(llc_my_addr_list.maskAt(i), m));
    if (llc_my_clpatterns != nullptr && llc_my_clpatterns[i].text != nullptr)
      dprintf("/%s", llc_my_clpatterns[i].text);
  }
  dprintf("\n");
  if (clusterType != CLUSTER_TYPE_SINGLE)
    dprintf("  my node number  %d\n", nodeTable().myNodeNumber());
  dprintf("  my interfaces ");
  for (int i = 0; i < llc_my_interfaces.count(); i++)
    dprintf("  %s/%s", IpAddr::tostring(llc_my_interfaces.at(i), a),
            IpAddr::tostring(llc_my_interfaces.maskAt(i), m));
  dprintf("\n");
  dprintf("  my comm version         %d\n", QXC_DAEMON_VERSION);
  dprintf("  compatible version      %d\n", COMPATIBLE_DAEMON_VERSION_NO);
  dprintf("  max compatible version  %d\n", MAX_COMPATIBLE_DAEMON_VERSION_NO);
  dprintf("  max feature level       %d\n", QXC_FEATURES);
  if (theConnTab != nullptr)
  {
    dprintf("Connections between QX nodes:\n");
    theConnTab->dump();
    dprintf("Message receiver state:\n");
    TcpConnReceiver *rP = firstReceiverP;
    for (int i = 0; i < nReceivers; i++, rP = rP->next)
    {
      dprintf("Receiver %d:\n", i);
      rP->dump();
    }
    dprintf("Connect messages being read hold %llu bytes (limit %llu)\n",
            static_cast<unsigned long long>(__atomic_load_n(&ActiveSocket::handshakeBytes, __ATOMIC_RELAXED)),
            static_cast<unsigned long long>(ActiveSocket::HANDSHAKE_BUDGET));
    dprintf("Pool of receive workers:\n");
    theRcvPool->dump();
    MsgBufPool::dump();
  }
  else
    dprintf("Inter-node communication is disabled.\n");
  uint32_t total = 0;
  for (uint32_t n : nTcpWrite)
    total += n;
  dprintf("Message receive statistics:\n");
  dprintf("  replies dropped: %u unwaited, %u of an unknown service\n",
          __atomic_load_n(&qxcRepliesUnwaited, __ATOMIC_RELAXED), __atomic_load_n(&qxcRepliesBadService, __ATOMIC_RELAXED));
  dprintf("  replies read by their callers: %u waits, %u found late\n", __atomic_load_n(&ownReplyWaits, __ATOMIC_RELAXED),
          __atomic_load_n(&ownReplyLate, __ATOMIC_RELAXED));
  dprintf("Message send statistics:\n");
  dprintf("  tcp-write:  %u (1:%u 2:%u 3:%u 4:%u 5:%u 6:%u)\n", total, nTcpWrite[0], nTcpWrite[1], nTcpWrite[2],
          nTcpWrite[3], nTcpWrite[4], nTcpWrite[5]);
}
