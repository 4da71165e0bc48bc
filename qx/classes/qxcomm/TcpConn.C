// The connection to one peer daemon (see TcpConn.h).
#include "qx/classes/qxcomm/TcpConn.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/RandomDraw.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ConnHandshake.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/RcvPool.h"
#include "qx/classes/qxcomm/SecurityImp.h"
#include "qx/classes/qxcomm/TcpConnReceiver.h"
#include "qx/classes/qxcomm/TlsSession.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/DebugOutput.h"

uint32_t nTcpWrite[6];

TriggerPoint ForceBadVersion("ForceBadVersion", "Force TCP connections to fail with bad version error");
TriggerPoint ForceUnknownKey("ForceUnknownKey", "Force TCP connections to fail with unknown key error");
TriggerPoint ForceUnknownCipher("ForceUnknownCipher", "Force TCP connections to fail with unknown cipher error");
TriggerPoint ForceConnectRace("ForceConnectRace", "Delay TCP connections to test crossed connections");

namespace {

const MutexName TcpConnMutexName = 35;      // "TcpConn"
const CondvarName TcpConnectCondName = 17;  // "TcpConnectCondvar"
const CondvarName TcpUseCondName = 115;     // "TcpUseCondvar"
const int WaitTcpConn = 5 * 1024 + 20;
const unsigned HOOK_CONN = 0x30201050;

// Errors a connection may break with without the daemon ending: the
// network's own, the handshake's refusals, and what a misbehaving peer
// causes (a malformed message, a bad length, bytes out of turn).
bool expectedError(Errno e)
{
  switch (e)
  {
    case 0: case 32: case 69: case 70: case 71: case 73: case 78: case 79: case 80: case 81:
    case 233: case 673: case 694: case 698: case 699: case 703: case 717: case 718: case 719:
    case 720: case 726: case 727: case 729:
    case E_BADMSG: case E_MSGSIZE: case E_INVAL: case E_NOTREADY: case E_INPROGRESS:
      return true;
    default:
      return false;
  }
}

}  // namespace

char *toName(char *buf, ClusterConfiguration *ccP, IpAddr addr, NodeAddr node)
{
  char ip[IPADDR_STRLEN];
  IpAddr::tostring(addr, ip);
  const char *name = ccP != nullptr && node != NODE_NONE ? nodeTable().getNodeName(ccP, node) : nullptr;
  if (name != nullptr)
    snprintf(buf, CONN_NAME_LEN, "%s %s", ip, name);
  else
    snprintf(buf, CONN_NAME_LEN, "%s", ip);
  return buf;
}

TcpConn::TcpConn(ClusterConfiguration *ccArg, NodeAddr node)
  : naddr(node), mutex(TcpConnMutexName), connCond(&mutex, TcpConnectCondName), useCond(&mutex, TcpUseCondName),
    nc{0, 32, 0, 1, nodeTable().clusterIdx(ccArg)}, ccP(ccArg), nodeAddr(node)
{
}

const char *TcpConn::status_id2name(int status)
{
  static const char *const names[] = {"init", "connecting", "connected", "broken"};
  return status >= 0 && status < 4 ? names[status] : "???";
}

char *TcpConn::toaddrnamestring(char *buf)
{
  IpAddr a = peerIP;
  if (a.isNone())
  {
    NodeInfo *niP = nodeTable().addr2NodeInfo(ccP, nodeAddr);
    if (niP != nullptr)
      a = nodeTable().nodeIpAddr(niP);
  }
  return toName(buf, ccP, a, nodeAddr);
}

void TcpConn::begin_use()
{
  while (in_use)
    (void)useCond.wait(WaitTcpConn, "waiting for exclusive use of connection for sending msg");
  in_use = true;
}

void TcpConn::end_use()
{
  LOGASSERT_TEXT(in_use, "in_use");
  in_use = false;
  useCond.signal();
}

void TcpConn::begin_handler(bool mutexHeld)
{
  if (!mutexHeld)
    mutex.acquire();
  handlerCount++;
  if (!mutexHeld)
    mutex.release();
}

void TcpConn::end_handler(bool mutexHeld)
{
  if (!mutexHeld)
    mutex.acquire();
  handlerCount--;
  LOGASSERT_TEXT(handlerCount >= 0, "handlerCount >= 0");
  if (handlerCount == 0)
    connCond.broadcast(E_OK);
  if (!mutexHeld)
    mutex.release();
}

Errno TcpConn::writev(const struct iovec *iovP, int iovCount, HiResTime *timeoutP)
{
  if ((connstatus != connecting && connstatus != connected) || tcSock < 0)
    return err;
  LOGASSERT_TEXT(in_use, "in_use");
  LOGASSERT(iovCount >= 1);
  ioInProgress++;
  int sock = tcSock;
  TlsSession *ts = tlsSessP;
  if (ts != nullptr)
    ts->hold();
  mutex.release();
  __atomic_add_fetch(&nTcpWrite[iovCount < 6 ? iovCount - 1 : 5], 1, __ATOMIC_RELAXED);
  int retries = 0;
  Errno rc = ts != nullptr ? ts->writev(iovP, iovCount, timeoutP)
                           : Thread::writev(sock, iovP, iovCount, &retries, timeoutP);
  mutex.acquire();
  if (ts != nullptr)
    ts->release();
  nRetry += retries;
  ioInProgress--;
  if ((connstatus != connecting && connstatus != connected) || tcSock < 0)
    return err != E_OK ? err : E_CONNRESET;
  if (rc == E_OK)
    return E_OK;
  connShutdown(rc);
  return err;
}

Errno TcpConn::read(void *bufP, int len, HiResTime *timeoutP)
{
  if ((connstatus != connecting && connstatus != connected) || tcSock < 0)
    return err;
  // Only the connect exchange is read here, before any session.
  LOGASSERT_TEXT(tlsSessP == nullptr, "tlsSessP == NULL");
  ioInProgress++;
  int sock = tcSock;
  readerP = Thread::currentThP();
  mutex.release();
  Errno rc = E_OK;
  int got = Thread::read(sock, bufP, len, timeoutP, &rc);
  mutex.acquire();
  readerP = nullptr;
  ioInProgress--;
  if ((connstatus != connecting && connstatus != connected) || tcSock < 0)
    return err != E_OK ? err : E_CONNRESET;
  if (got == len)
    return E_OK;
  connShutdown(rc != E_OK ? rc : E_CONNRESET);
  return err;
}

void TcpConn::connShutdown(Errno e)
{
  connstatus = broken;
  if (err == E_OK)
    err = e;
  connCond.broadcast(E_OK);
  if (tcSock < 0)
    return;
  NodeStanding::NodeStatus st = nodeTable().getNodeStatus(ccP, nodeAddr);
  bool notify = st == NodeStanding::nodeUp && !was_broken;
  int sock = tcSock;
  tcSock = -1;
  if (tlsSessP != nullptr)
    tlsSessP->release();
  tlsSessP = nullptr;
  TcpConnReceiver *rP = rcvP;
  bool newlyShut = shut_sock(sock, false, rP);
  char name[CONN_NAME_LEN];
  if (newlyShut && notify)
    consprintf(stdout, CatGets(5, 22, "Close connection to %s\n"), toaddrnamestring(name));
  if (theRcvPool != nullptr)
    theRcvPool->purgeQueuedMessages(this);
  if (!expectedError(err) && etime == 0)
  {
    consprintf(stderr, "%s\n", CatGets(5, 6, "Network error on %s, Check connectivity"));
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, err, int(peerIP.value()), 0);
  }
  if (notify)
    etime = time(nullptr) + 2 * cfgLeaseDuration + randomDraw() % 5;
  brokenNotify = 1;
  if (e != E_CONN_PEER_BROKEN && ccP != nullptr)
    nodeTable().connectionBroke(ccP, nodeAddr);
  TRACE_X(TRACE_msg, 1, HOOK_CONN, "connShutdown node 0x%08X err %d sock %d", naddr.value(), err, sock);
}

namespace {

// The authentication attachment of a reply: only where this side asked
// for authentication, and never a list that turns it off.
Errno replyAuth(bool auth, const ConnAttachments &atts, TcpConn::AuthReply *arP)
{
  if (!auth)
    return E_CONN_AUTH;
  const char *list = atts.authText != nullptr ? atts.authText : "";
  if (strcasecmp(list, "EMPTY") == 0)
  {
    consprintf(stderr, "Insecure cipherList sent.  Man in the middle attacker detected.\n");
    return E_CONN_AUTH;
  }
  if (strlen(list) >= sizeof(arP->cipherList) || secImpP == nullptr || !secImpP->isSupportedCipher(list))
  {
    consprintf(stderr, CatGets(5, 37, "Unsupported cipherList %s requested.\n"), list);
    return E_CONN_AUTH;
  }
  arP->have = true;
  arP->keyGeneration = atts.keyGeneration;
  snprintf(arP->cipherList, sizeof(arP->cipherList), "%s", list);
  return E_OK;
}

}  // namespace

// Reads the connect reply and its attachments; the answer.
Errno TcpConn::readReply(int sock, HiResTime *timeoutP, int *answerP, bool auth, AuthReply *arP)
{
  (void)sock;
  ConnReply rep;
  Errno rc = read(&rep, sizeof rep, timeoutP);
  if (rc != E_OK)
    return rc;
  ConnAttachments atts;
  uint32_t size = rep.firstAttachSize.get();
  uint8_t *buf = nullptr;
  while (size != 0)
  {
    if (!connAttachSizeValid(size))
    {
      delete[] buf;
      return E_BADMSG;  // a peer's length we do not trust
    }
    delete[] buf;
    buf = new (std::nothrow) uint8_t[size];
    if (buf == nullptr)
      return E_NOMEM;
    rc = read(buf, int(size), timeoutP);
    if (rc != E_OK)
      break;
    rc = connParseAttachment(buf, size, &atts, &size);
    if (rc != E_OK)
      break;
    if (atts.haveAuth && !arP->have)
    {
      rc = replyAuth(auth, atts, arP);
      if (rc != E_OK)
        break;
    }
  }
  delete[] buf;
  if (rc != E_OK)
    return rc;
  int answer = int(rep.answer.get());
  int version = int(rep.my_version.get());
  *answerP = answer;
  char name[CONN_NAME_LEN];
  if (answer == ConnReply::Accepted)
  {
    if (rep.magic.get() != CONN_MAGIC || version < COMPATIBLE_DAEMON_VERSION_NO ||
        version > MAX_COMPATIBLE_DAEMON_VERSION_NO)
    {
      consprintf(stderr, CatGets(5, 7, "Incompatible daemon version. My version = %d, repl.my_version = %d\n"),
                 QXC_DAEMON_VERSION, version);
      return E_CONN_VERSION;
    }
    if (version != QXC_DAEMON_VERSION)
      compatibleVersionTraces(toaddrnamestring(name), version, atts.lowest, atts.highest);
    if (atts.haveAttrs && (atts.features & 0xFFFF) != 0)
    {
      NodeChar n = connDecodeFeatures(atts.features, version);
      n.clusterIdx = nc.clusterIdx;
      nc = n;
    }
    peerIncarnation = atts.incarnation;
    return E_OK;
  }
  char mine[IPADDR_STRLEN];
  switch (answer)
  {
    case ConnReply::BadMagic:
    case ConnReply::VersionIncompatible:
      consprintf(stderr, CatGets(5, 7, "Incompatible daemon version. My version = %d, repl.my_version = %d\n"),
                 QXC_DAEMON_VERSION, version);
      if (answer == ConnReply::VersionIncompatible)
        incompatibleVersionMessages(toaddrnamestring(name), version, atts.lowest, atts.highest);
      break;
    case ConnReply::BadReceiverAddr:
      consprintf(stderr,
                 CatGets(5, 36,
                         "Remote host %s refused connection because it is not configured to accept connections "
                         "from the IP address %s.  Ensure the local nodes name service is returning the same IP "
                         "address which the host is configured to use for Kova communication.\n"),
                 toaddrnamestring(name), IpAddr::tostring(llc_my_addr, mine));
      break;
    case ConnReply::NotInNodeList:
      consprintf(stderr, CatGets(5, 8, "Remote host %s refused connection because IP address %s was not in node list file\n"),
                 toaddrnamestring(name), IpAddr::tostring(llc_my_addr, mine));
      break;
    default:
      break;
  }
  return connAnswerErrno(answer);
}

// One attempt: socket, connect, connect message, reply.  On success the
// socket is the connection's and a receiver has it.
Errno TcpConn::attempt(int port, HiResTime *timeoutP, int *sockP, int *answerP)
{
  *answerP = -1;
  // A port beyond 16 bits (from the settings or a peer's record) is not
  // dialled as its low bits.
  if (port < 1 || port > 65535)
    return E_INVAL;
  int sock = Thread::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0)
  {
    Errno e = KovaErrno(errno);
    consprintf(stderr, "Socket creation failed: %s\n", strerror(errno));
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, e, 0, 0);
  }
  *sockP = sock;
  int on = 1;
  (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (SocketRcvBufferSize != 0)
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &SocketRcvBufferSize, sizeof(int));
  if (SocketSndBufferSize != 0)
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &SocketSndBufferSize, sizeof(int));
  struct linger lg = {1, 0};
  if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 ||
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return KovaErrno(errno);
  LOGASSERT_TEXT(!peerIP.isNone(), "peerIP != INADDR_NONE");
  char name[CONN_NAME_LEN];
  if (!announced)
  {
    consprintf(stdout, CatGets(5, 18, "Connecting to %s\n"), toaddrnamestring(name));
    announced = true;
  }
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = peerIP.value();
  mutex.release();
  Errno rc = Thread::connect(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, 0, timeoutP);
  if (rc == E_OK || rc == E_POLL_ERROR)
  {
    // A connect in progress ends in writability; its outcome is the
    // socket's pending error.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
      soerr = errno;
    rc = soerr != 0 ? KovaErrno(soerr) : E_OK;
  }
  mutex.acquire();
  if (rc == E_INVAL)
  {
    consprintf(stderr, CatGets(5, 21, "EINVAL trap from connect call to %s (socket %d)\n"), toaddrnamestring(name),
               sock);
    rc = E_CONNRESET;
  }
  if (rc != E_OK)
    return rc;
  if (connstatus != connecting)
  {
    LOGASSERT_TEXT(err != E_OK, "err != E_OK");
    return err;
  }
  nSent = nRecvd = 0;
  nRetry = 0;
  if ((nodeTable().clusterIdx(ccP) != 0 || !nodeTable().isLocalNode(ccP, nodeAddr)) && !allowRemoteConnections)
  {
    consprintf(stderr, "Remote mounts are not enabled within this cluster.\n");
    return E_CONN_AUTH;
  }
  NodeInfo *niP = nodeTable().addr2NodeInfo(ccP, nodeAddr);
  ConnMsgParams p;
  p.sender = llc_my_addr;
  p.receiver = niP != nullptr ? nodeTable().nodeIpAddr(niP) : IpAddr();
  if (nodeTable().clusterIdx(ccP) != 0 || !nodeTable().isLocalNode(ccP, nodeAddr))
    p.flags |= CONN_ATTR_CROSS_CLUSTER;
  p.clusterId = nodeTable().clusterId(ccP);
  p.incarnation = myDaemonIncarnation;
  p.clusterName = nodeTable().clusterNameOrNull(ccP);
  // With authentication, the peer is told which of its keys this side
  // has registered, and which cluster this side is.
  bool auth = nodeTable().authIsRequired(ccP);
  int32_t peerGen = -1;
  if (auth)
  {
    const char *nodeCluster = niP != nullptr ? nodeTable().nodeClusterName(niP) : nullptr;
    const char *peerCluster = nodeCluster != nullptr ? nodeCluster : nodeTable().clusterName(ccP);
    peerGen = nodeTable().getKeyGenNumber(ccP, peerCluster);
    if (peerGen == -1)
    {
      consprintf(stderr, "No key of cluster %s is registered; cannot authenticate %s.\n", peerCluster,
                 toaddrnamestring(name));
      return E_CONN_AUTH;
    }
    p.flags |= CONN_ATTR_AUTH_REQUIRED;
    p.auth = true;
    p.keyGeneration = uint32_t(peerGen);
    p.authName = myClusterNameP;
  }
  uint8_t msg[512];
  size_t len = connEncodeMsg(p, msg, sizeof msg);
  LOGASSERT(len > 0);
  tcSock = sock;
  // A session belongs to one socket: none from an earlier one carries on.
  if (tlsSessP != nullptr)
    tlsSessP->release();
  tlsSessP = nullptr;
  struct iovec iov = {msg, len};
  rc = writev(&iov, 1, timeoutP);
  AuthReply ar;
  if (rc == E_OK)
    rc = readReply(sock, timeoutP, answerP, auth, &ar);
  secureConn_t *keep = nullptr;
  if (rc == E_OK && auth)
    rc = authenticate(sock, timeoutP, peerGen, ar, &keep);
  if (rc == E_OK && keep != nullptr && connstatus == connecting)
  {
    tlsSessP = new (std::nothrow) TlsSession(secImpP, keep, sock);
    if (tlsSessP == nullptr)
      rc = E_NOMEM;
    else
      keep = nullptr;
  }
  if (keep != nullptr)
    (void)secImpP->close(&keep, true);
  if (rc != E_OK)
    return rc;
  if (connstatus != connecting)
    return err != E_OK ? err : E_CONNRESET;
  snprintf(cipherList, sizeof(cipherList), "%s", auth ? ar.cipherList : "EMPTY");
  consprintf(stdout, CatGets(5, 19, "Connected to %s\n"), toaddrnamestring(name));
  connstatus = connected;
  err = E_OK;
  etime = 0;
  nSent = nRecvd = 0;
  nRetry = 0;
  announced = false;
  mutex.release();
  wait_for_receivers();
  mutex.acquire();
  LOGASSERT_TEXT(ReceiverLevel != rmAuto, "ReceiverLevel != rmAuto");
  if (tcSock != sock)
    return err != E_OK ? err : E_CONNRESET;
  rcvP = add_conn(sock, peerIP, this, 0, nullptr);
  LOGASSERT_TEXT(rcvP != nullptr, "rP != __null");
  rcvP->enableConn(sock);
  *sockP = -1;
  return E_OK;
}

Errno TcpConn::authenticate(int sock, HiResTime *timeoutP, int32_t peerGen, const AuthReply &ar,
                            secureConn_t **keepP)
{
  char name[CONN_NAME_LEN];
  if (!ar.have || strcasecmp(ar.cipherList, "UNKNOWN") == 0)
  {
    consprintf(stderr, "No cipherList sent.  Man in the middle attack detected.  Aborting connection.\n");
    return E_CONN_HANDSHAKE;
  }
  SecurityCtx *ctxP = secImpP->acquireCtx(int32_t(ar.keyGeneration));
  if (ctxP == nullptr)
  {
    consprintf(stderr,
               CatGets(5, 31,
                       "The key used by the cluster named %s has changed.  Contact the administrator to obtain the "
                       "new key and register it using \"bxauth update\".\n"),
               toaddrnamestring(name));
    return E_CONN_HANDSHAKE;
  }
  ioInProgress++;
  mutex.release();
  secureConn_t *secP = nullptr;
  Errno rc = secImpP->connect(sock, ctxP, &secP, timeoutP, ar.cipherList);
  secImpP->releaseCtx(ctxP);
  if (rc != E_OK)
    rc = E_CONN_HANDSHAKE;
  else if (!nodeTable().isAuthorized(ccP, secP, peerGen))
  {
    consprintf(stderr,
               CatGets(5, 30,
                       "The key used by the cluster named %s has changed.  Contact the administrator to obtain the "
                       "new key and register it using \"bxremotecluster update\".\n"),
               toaddrnamestring(name));
    (void)secImpP->close(&secP, true);
    rc = E_CONN_NOT_AUTHORIZED;
  }
  // An encrypting list keeps the session for the traffic.
  if (rc == E_OK && nodeTable().securityIsRequired(ar.cipherList))
  {
    *keepP = secP;
    secP = nullptr;
  }
  // Authentication only: the session ends in order and the connection
  // goes on over plain TCP.
  while (rc == E_OK && secP != nullptr)
  {
    Errno c = secImpP->close(&secP, false);
    if (c == E_AGAIN || c == E_OK)
      continue;
    if (c == E_SEC_WANT_READ || c == E_SEC_WANT_WRITE)
    {
      if (Thread::select(sock, c == E_SEC_WANT_READ ? 1 : 2, timeoutP) == E_OK)
        continue;
      (void)secImpP->close(&secP, true);
    }
    rc = E_SEC_CLOSE;
  }
  if (secP != nullptr)
    (void)secImpP->close(&secP, true);
  mutex.acquire();
  ioInProgress--;
  return rc;
}

// Answer 4: the peer's own attempt is the one that survives; wait for it
// to arrive and be attached, no longer than the sender's own time-out.
Errno TcpConn::waitCrossed(const HiResTime *timeoutP)
{
  connstatus = init;
  in_conn = false;
  mutex.release();
  wake_cross_connect();
  mutex.acquire();
  HiResTime left(uint32_t(connectTimeout), 0);
  if (timeoutP != nullptr && *timeoutP < left)
    left = *timeoutP;
  while (connstatus == init || connstatus == connecting)
  {
    if (connCond.waitTimed(WaitTcpConn, "wait for crossed connection", &left) == E_TIMEDOUT)
      break;
  }
  if (connstatus == connected)
    return E_OK;
  if (connstatus == broken)
    return err;
  connstatus = init;
  return E_TIMEDOUT;
}

Errno TcpConn::make_connection(int port, HiResTime *timeoutP)
{
  LOGASSERT_TEXT(connstatus == init, "connstatus == init");
  LOGASSERT_TEXT(in_use, "in_use");
  LOGASSERT_TEXT(!in_conn, "!in_conn");
  NodeInfo *niP = nodeTable().addr2NodeInfo(ccP, nodeAddr);
  if (niP != nullptr)
  {
    IpAddr src, dst;
    localSubnet = llc_pick_dest_addr(ccP, niP, &src, &dst);
    peerIP = dst;
  }
  while (inboundCount > 0)
    (void)connCond.wait(WaitTcpConn, "wait for inbound connect");
  if (connstatus != init)
    return err;

  int attempts = 0;
  Errno rc;
  bool crossed = false;
  for (;;)
  {
    connstatus = connecting;
    in_conn = true;
    int sock = -1, answer = -1;
    rc = attempt(port, timeoutP, &sock, &answer);
    if (rc == E_OK)
      break;
    if (answer == ConnReply::CrossedConnections)
    {
      if (tcSock == sock)
        tcSock = -1;
      close(sock);
      rc = waitCrossed(timeoutP);
      crossed = true;
      break;
    }
    connShutdown(rc);
    if (sock >= 0)
    {
      if (tcSock == sock)
        tcSock = -1;
      close(sock);
    }
    if (nodeTable().getNodeStatus(ccP, nodeAddr) != NodeStanding::nodeUp)
      etime = 0;
    if (answer == ConnReply::InfoChanging)
    {
      consprintf(stdout, "Waiting for node to complete info change\n");
      mutex.release();
      Thread::delayFor(HiResTime(5u, 0u), WaitTcpConn, "Waiting for node to complete info change");
      mutex.acquire();
    }
    else
      attempts++;
    bool noRetry = rc == E_NODE_FAILED || (answer > 0 && !connAnswerRetries(answer));
    bool peerUp = nodeTable().getNodeStatus(ccP, nodeAddr) == NodeStanding::nodeUp || rc == E_CONN_INFO_CHANGE;
    if (noRetry || tcSock >= 0 || !in_conn || !peerUp || attempts >= 2)
      break;
    connstatus = init;
    err = E_OK;
    etime = 0;
    brokenNotify = 0;
    char name[CONN_NAME_LEN];
    consprintf(stdout, "Retry connection to %s\n", toaddrnamestring(name));
  }
  if (!crossed)
  {
    in_conn = false;
    mutex.release();
    wake_cross_connect();
    mutex.acquire();
  }
  return connFinalErrno(rc);
}

void TcpConn::dump()
{
  char dest[IPADDR_STRLEN] = "-1";
  IpAddr a = peerIP;
  if (a.isNone())
  {
    NodeInfo *niP = nodeTable().addr2NodeInfo(ccP, nodeAddr);
    if (niP != nullptr)
      a = nodeTable().nodeIpAddr(niP);
  }
  if (!a.isNone())
    IpAddr::tostring(a, dest);
  int sndbuf = -1, rcvbuf = -1;
  socklen_t l = sizeof(int);
  if (tcSock < 0 || getsockopt(tcSock, SOL_SOCKET, SO_SNDBUF, &sndbuf, &l) != 0)
    sndbuf = -1;
  l = sizeof(int);
  if (tcSock < 0 || getsockopt(tcSock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &l) != 0)
    rcvbuf = -1;
  uint32_t nidx = naddr.isReserved() ? naddr.value() : naddr.getNodePart();
  dprintf("  %2d %5d %-15s %-10s %3d %c %5d %9d %9d %6d %5d  %-5s/%c %7d %7d %10s %1d\n", naddr.getClusterIdx(),
          int(nidx), dest, status_id2name(connstatus), int(err), was_broken ? '!' : '-', tcSock, int(nSent),
          int(nRecvd), nRetry, nc.daemonVersion, nc.daemonVersion == 0 ? "unknown" : nc.isLinux ? "Linux" : "Vorix",
          nc.otherByteOrder ? 'B' : 'L', sndbuf, rcvbuf, tlsSessP != nullptr ? tlsSessP->cipherName() : cipherList,
          localSubnet ? 1 : 0);
  if (etime != 0)
  {
    char when[32];
    struct tm tmv;
    localtime_r(&etime, &tmv);
    strftime(when, sizeof when, "%c", &tmv);
    dprintf("    failure notification deadline: %s = now + %d sec\n", when, int(etime - time(nullptr)));
  }
}

void TcpConn::dumpDetails()
{
  struct tcp_info ti = {};
  socklen_t l = sizeof ti;
  if (tcSock < 0 || getsockopt(tcSock, IPPROTO_TCP, TCP_INFO, &ti, &l) != 0)
    return;
  static const char *const caNames[] = {"open", "disorder", "cwr", "recovery", "loss"};
  char ip[IPADDR_STRLEN];
  dprintf("  %s\n", IpAddr::tostring(peerIP, ip));
  dprintf("    state %u %s snd_wscale %u rcv_wscale %u rto %u ato %u \n", ti.tcpi_state,
          ti.tcpi_state == 1 ? "established" : "??", unsigned(ti.tcpi_snd_wscale), unsigned(ti.tcpi_rcv_wscale),
          ti.tcpi_rto, ti.tcpi_ato);
  dprintf("    retransmits %u probes %u backoff %u options: %s%s%s%s\n", ti.tcpi_retransmits, ti.tcpi_probes,
          ti.tcpi_backoff, (ti.tcpi_options & 1) ? "TSTAMP " : "", (ti.tcpi_options & 2) ? "SACK " : "",
          (ti.tcpi_options & 4) ? "WSCALE " : "", (ti.tcpi_options & 8) ? "ECN " : "");
  dprintf("    rtt %u rttvar %u snd_ssthresh %u snd_cwnd %u unacked %u\n", ti.tcpi_rtt, ti.tcpi_rttvar,
          ti.tcpi_snd_ssthresh, ti.tcpi_snd_cwnd, ti.tcpi_unacked);
  dprintf("    snd_mss %u rcv_mss %u pmtu %u advmss %u rcv_ssthresh %u\n", ti.tcpi_snd_mss, ti.tcpi_rcv_mss,
          ti.tcpi_pmtu, ti.tcpi_advmss, ti.tcpi_rcv_ssthresh);
  dprintf("    sacked %u lost %u retrans %u fackets %u reordering %u ca_state '%s'\n", ti.tcpi_sacked, ti.tcpi_lost,
          ti.tcpi_retrans, ti.tcpi_fackets, ti.tcpi_reordering,
          ti.tcpi_ca_state < 5 ? caNames[ti.tcpi_ca_state] : "??");
}
