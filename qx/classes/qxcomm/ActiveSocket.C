// A socket a receiver watches and its receive state machine (see
// ActiveSocket.h).
#include "qx/classes/qxcomm/ActiveSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/RcvPool.h"
#include "qx/classes/qxcomm/SecurityImp.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/TcpConn.h"
#include "qx/classes/qxcomm/TcpConnReceiver.h"
#include "qx/classes/qxcomm/TlsSession.h"
#include "qx/classes/qxcomm/TcpConnTab.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

uint32_t ActiveSocket::serialCounter;
uint64_t ActiveSocket::handshakeBytes;
char junkBuff[1];

namespace {

const unsigned HOOK_SOCK = 0x30201060;
// Room for a connect message's parts before the buffer grows.
const uint32_t CONN_BUF_ROOM = 1028;
const int WaitRace = 5 * 1024 + 22;

// Whether `src` is one of the node's addresses: its primary address or an
// extra one (from the node list or its join).
bool nodeOwnsAddr(ClusterConfiguration *ccP, NodeAddr node, IpAddr src)
{
  if (src.isNone())
    return false;
  bool owns = false;
  nodeTable().lockNodeTable(ccP);
  NodeInfo *niP = nodeTable().addr2NodeInfo(ccP, node);
  if (niP != nullptr)
  {
    owns = nodeTable().nodeIpAddr(niP) == src;
    CommAddr x[NODE_MAX_XADDRS];
    int n = nodeTable().getXAddrs(niP, x, NODE_MAX_XADDRS);
    for (int i = 0; i < n && !owns; i++)
      owns = x[i] == src;
  }
  nodeTable().unlockNodeTable(ccP);
  return owns;
}

}  // namespace

const char *ActiveSocket::stateName(int s)
{
  static const char *const names[] = {"none",          "conn wait",      "reading conn msg", "reading attachment",
                                      "got conn msg",  "dispatching",    "connecting",       "ignoring everything",
                                      "authenticating", "shutting down security", "conn done", "shutting down",
                                      "idle",          "reading header", "reading data"};
  return s >= 0 && s <= rcv_data ? names[s] : "???";
}

ActiveSocket::ActiveSocket(int s, IpAddr peer, TcpConn *c, bool w)
  : sock(s), peerIP(peer), serial(__atomic_add_fetch(&serialCounter, 1, __ATOMIC_RELAXED)), connP(c), wakeup(w),
    rstate(c != nullptr ? rcv_idle : rcv_conn_wait)
{
  // An outgoing connection's socket (its mutex held): what it reads goes
  // through the connection's session.
  if (c != nullptr && c->tlsSessP != nullptr && c->tcSock == s)
  {
    tlsSessP = c->tlsSessP;
    tlsSessP->hold();
  }
}

ActiveSocket::~ActiveSocket()
{
  dropAuth();
  if (tlsSessP != nullptr)
    tlsSessP->release();
  delete rmsgP;
  delete[] sendP;
  delete[] stage;
  freeConnBuf();
}

ssize_t ActiveSocket::sockRecv(void *bufP, size_t len)
{
  return tlsSessP != nullptr ? tlsSessP->read(bufP, len) : recv(sock, bufP, len, MSG_DONTWAIT);
}

bool ActiveSocket::hasBuffered()
{
  return stageLen > 0 || (tlsSessP != nullptr && tlsSessP->hasBuffered());
}

ssize_t ActiveSocket::readSome()
{
  char *to = readP + received;
  size_t want = size_t(expected - received);
  bool staged = stage != nullptr && (rstate == rcv_header || rstate == rcv_data);
  if (!staged)
    return sockRecv(to, want);
  // A session returns one record at a time: a short read of it says
  // nothing about what the socket holds.
  bool plain = tlsSessP == nullptr;
  if (stageLen == 0)
  {
    if (drained)
    {
      errno = EAGAIN;
      return -1;
    }
    if (want >= size_t(STAGE_SIZE))
    {
      ssize_t n = sockRecv(to, want);
      drained = plain && n > 0 && size_t(n) < want;
      return n;
    }
    ssize_t n = sockRecv(stage, STAGE_SIZE);
    if (n <= 0)
      return n;
    drained = plain && n < STAGE_SIZE;
    stageOff = 0;
    stageLen = int(n);
  }
  size_t n = want < size_t(stageLen) ? want : size_t(stageLen);
  memcpy(to, stage + stageOff, n);
  stageOff += int(n);
  stageLen -= int(n);
  return ssize_t(n);
}

void ActiveSocket::freeConnBuf()
{
  delete[] connBuf;
  connBuf = nullptr;
  capacity = 0;
  if (charged != 0)
    __atomic_sub_fetch(&handshakeBytes, uint64_t(charged), __ATOMIC_RELAXED);
  charged = 0;
}

bool ActiveSocket::growConnBuf(uint32_t room)
{
  if (connBuf != nullptr && room <= capacity)
    return true;
  uint32_t total = uint32_t(sizeof(ConnMsg)) + room;
  uint64_t delta = total - charged;
  uint8_t *nb = nullptr;
  if (__atomic_add_fetch(&handshakeBytes, delta, __ATOMIC_RELAXED) > HANDSHAKE_BUDGET ||
      (nb = new (std::nothrow) uint8_t[total]) == nullptr)
  {
    __atomic_sub_fetch(&handshakeBytes, delta, __ATOMIC_RELAXED);
    freeConnBuf();
    queueError(E_NOMEM, ConnReply::SetupFailed);
    return false;
  }
  if (connBuf != nullptr)
    memcpy(nb, connBuf, sizeof(ConnMsg) + partOffset + partGot);
  delete[] connBuf;
  connBuf = nb;
  capacity = room;
  charged = total;
  return true;
}

char *ActiveSocket::toaddrnamestring(char *buf)
{
  return toName(buf, ccP, announcedIP.isNone() ? peerIP : announcedIP, nodeAddr);
}

void ActiveSocket::expect(void *p, int n)
{
  readP = static_cast<char *>(p);
  received = 0;
  expected = n;
}

int ActiveSocket::queueReply(int nextState, ...)
{
  LOGASSERT_TEXT(sendP == nullptr, "sendP == NULL");
  va_list ap;
  va_start(ap, nextState);
  int total = 0;
  for (;;)
  {
    int len = va_arg(ap, int);
    if (len < 0)
      break;
    (void)va_arg(ap, const void *);
    total += len;
  }
  va_end(ap);
  sendP = new (std::nothrow) char[total > 0 ? total : 1];
  if (sendP == nullptr)
    return receiveShut(E_NOMEM);
  va_start(ap, nextState);
  int off = 0;
  for (;;)
  {
    int len = va_arg(ap, int);
    if (len < 0)
      break;
    const void *p = va_arg(ap, const void *);
    memcpy(sendP + off, p, size_t(len));
    off += len;
  }
  va_end(ap);
  toSend = total;
  sent = 0;
  pendingState = nextState;
  return nextState;
}

void ActiveSocket::queueError(Errno e, int ans)
{
  replyAndShut(e, ans, ConnReplyNone);
}

void ActiveSocket::refuse(int ans)
{
  replyAndShut(connAnswerServerErrno(ans), ans, ConnReplyRangeOnly);
}

// The reply goes out, everything after it is ignored, then the socket
// closes with a linger that lets the reply leave.
void ActiveSocket::replyAndShut(Errno e, int ans, int attach)
{
  ConnReplyParams rp;
  rp.answer = ans;
  rp.attach = ConnReplyAttach(attach);
  uint8_t reply[64];
  size_t len = connEncodeReply(rp, reply, sizeof reply);
  LOGASSERT(len > 0);
  error = e;
  answer = ans;
  errorReply = true;
  expect(junkBuff, 1);
  rstate = rcv_ignoring;
  (void)queueReply(rcv_shutting, int(len), reply, -1);
}

int ActiveSocket::receiveShut(Errno e)
{
  freeConnBuf();
  stageLen = 0;
  error = e;
  answer = 0;
  errorReply = false;
  readP = nullptr;
  received = expected = 0;
  rstate = rcv_shutting;
  return 0;
}

// The fixed part is checked before anything of the size it announces is
// held; the parts are then read in pieces into a buffer that grows with
// what has arrived (at most doubling), within the handshake budget.
Errno ActiveSocket::connHeader()
{
  ConnMsg m;
  Errno e = connParseMsg(connBuf, &m);
  if (e != E_OK)
  {
    queueError(E_BADMSG, ConnReply::BadMagic);
    return E_OK;
  }
  uint32_t len = m.firstAttachSize.get();
  if (len == 0)
  {
    rstate = rcv_got_conn;
    return E_OK;
  }
  if (len < sizeof(ConnAttachHead))
  {
    queueError(E_BADMSG, ConnReply::BadMagic);
    return E_OK;
  }
  rstate = rcv_conn_part;
  readPart(len);
  return E_OK;
}

void ActiveSocket::readPart(uint32_t size)
{
  partWant = size;
  partGot = 0;
  nextPiece();
}

void ActiveSocket::nextPiece()
{
  uint32_t used = partOffset + partGot;
  uint32_t whole = partOffset + partWant;
  if (used >= capacity)
  {
    // Full: double it, up to the part's end.
    uint32_t room = capacity * 2 < whole ? capacity * 2 : whole;
    if (!growConnBuf(room))
      return;
  }
  uint32_t piece = (whole < capacity ? whole : capacity) - used;
  expect(connBuf + sizeof(ConnMsg) + used, int(piece));
}

Errno ActiveSocket::connPart()
{
  partGot += uint32_t(expected);
  if (partGot < partWant)
  {
    nextPiece();
    return E_OK;
  }
  uint8_t *part = connBuf + sizeof(ConnMsg) + partOffset;
  partOffset += partWant;
  partWant = partGot = 0;
  uint32_t next = LoadBe32(part + offsetof(ConnAttachHead, nextSize));
  if (next == 0)
  {
    rstate = rcv_got_conn;
    return E_OK;
  }
  // A next size that is negative, too small to hold a part's head, or that
  // would make the message larger than any part may be: refused like a bad
  // header.
  if (!connAttachSizeValid(next) || uint64_t(partOffset) + next > CONN_MAX_ATTACH_SIZE)
  {
    queueError(next > CONN_MAX_ATTACH_SIZE && next < 0x80000000u ? E_MSGSIZE : E_BADMSG,
               next > CONN_MAX_ATTACH_SIZE && next < 0x80000000u ? int(ConnReply::SetupFailed)
                                                                  : int(ConnReply::BadMagic));
    return E_OK;
  }
  readPart(next);
  return E_OK;
}

// The answers the trigger points force: to those of the authentication
// and node steps an unknown key or cipher list, to every one a bad version.
int ActiveSocket::forcedAnswer(int ans, int reqKind)
{
  if (ccP != nullptr && reqKind == 0 && !dummy && ans != ConnReply::SetupFailed &&
      (ans == ConnReply::Accepted || ans == ConnReply::NotAuthorized || ans == ConnReply::KeyChanged ||
       ans == ConnReply::AuthRequired || ans == ConnReply::AuthNotRequired || ans == ConnReply::RemoteNotEnabled))
  {
    if (ForceUnknownKey.goesOff())
      ans = ConnReply::KeyChanged;
    else if (ForceUnknownCipher.goesOff())
      ans = ConnReply::NotAuthorized;
  }
  if (ForceBadVersion.goesOff())
    ans = ConnReply::VersionIncompatible;
  return ans;
}

// The configuration and node a connect message names (ccP, nodeAddr);
// *selfP and *foreignP when it names this node, or a node whose addresses
// the socket does not come from.
void ActiveSocket::findPeer(const ConnAttachments &a, bool cross, bool allowed, bool *selfP, bool *foreignP)
{
  ClusterConfiguration *local = nodeTable().localCluster();
  ccP = nullptr;
  nodeAddr = NODE_NONE;
  if (a.kind == 0 && allowed && local != nullptr)
  {
    if (dummy)
      ccP = local;
    else if (a.clusterId == 0)
    {
      const char *localName = nodeTable().clusterNameOrNull(local);
      ccP = a.clusterName != nullptr && localName != nullptr && strcmp(a.clusterName, localName) == 0 ? local : nullptr;
    }
    else if (a.clusterId == nodeTable().clusterId(local))
      ccP = local;
    else
      ccP = nodeTable().clusterById(a.clusterId);
    if (ccP != nullptr)
    {
      nodeAddr = nodeTable().findIpAddr(ccP, announcedIP);
      // An address the table does not know gets a placeholder record.
      if (dummy && nodeAddr == NODE_NONE && nodeTable().addDummyNode(ccP, announcedIP) == E_OK)
        nodeAddr = nodeTable().findIpAddr(ccP, announcedIP);
      if (!cross && !dummy && (nodeAddr == NODE_NONE || !nodeTable().isLocalNode(ccP, nodeAddr)))
      {
        // The node list may have changed since it was read: it is read
        // again, but not here and now on behalf of a peer nobody knows
        // (that runs the administration script); this peer is refused
        // and may try again once the list is read.
        nodeTable().requestPeerRefresh(ccP);
        nodeAddr = NODE_NONE;
      }
    }
  }
  // Until the connection is authenticated, the node list and the socket's
  // source address are the peer's only identity: a connection announcing
  // this node itself, or a node none of whose addresses the socket comes
  // from, is not that node.
  if (a.kind == 0 && nodeAddr != NODE_NONE)
  {
    *selfP = nodeAddr == nodeTable().myAddr(ccP) || announcedIP == llc_my_addr;
    *foreignP = !*selfP && !nodeOwnsAddr(ccP, nodeAddr, peerIP);
  }

  // A node first known from its own connection has only the address it
  // connects from.
  if (a.kind == 0 && cross && nodeAddr == NODE_NONE && ccP != nullptr && announcedIP != peerIP)
    *foreignP = true;
}

void ActiveSocket::handleConnMsg()
{
  ConnMsg m;
  (void)connParseMsg(connBuf, &m);
  ConnAttachments a;
  if (connParseAttachments(connBuf + sizeof(ConnMsg), partOffset, m.firstAttachSize.get(), &a) != E_OK)
  {
    queueError(E_BADMSG, ConnReply::BadMagic);
    return;
  }
  announcedIP = IpAddr(m.senderAddr);
  version = int(m.version.get());
  lowVersion = a.haveRange ? a.lowest : int(m.lowVersion.get());
  highVersion = a.highest;
  dummy = (a.flags & CONN_ATTR_DUMMY) != 0;
  bool cross = (a.flags & CONN_ATTR_CROSS_CLUSTER) != 0;
  peerIncarnation = a.incarnation;
  features = a.features;
  int reqKind = a.kind;
  bool allowed;
  if (dummy)
    allowed = allowDummyConnections != 0;
  else if (reqKind != 0)
    allowed = reqKind == CONN_KIND_REPOSITORY || reqKind == CONN_KIND_ANY_VERSION;
  else
    allowed = a.clusterId == myClusterId || allowRemoteConnections != 0;

  bool self = false, foreign = false;
  findPeer(a, cross, allowed, &self, &foreign);

  Errno setupErr = E_OK;
  int ans;
  if (m.magic.get() != CONN_MAGIC)
    ans = ConnReply::BadMagic;
  else if (reqKind == 0 && IpAddr(m.receiverAddr) != llc_my_addr)
    ans = ConnReply::BadReceiverAddr;
  else if (connCheckVersions(version, lowVersion, highVersion, reqKind) != ConnReply::Accepted)
    ans = ConnReply::VersionIncompatible;
  else if (!allowed)
    ans = ConnReply::RemoteNotEnabled;
  else if (reqKind == 0 && !cross && nodeAddr == NODE_NONE)
    ans = ConnReply::NotInNodeList;
  else if (self || foreign)
    ans = ConnReply::NotInNodeList;
  else if (reqKind != 0)
    ans = ConnReply::Accepted;
  else if (ccP == nullptr)
    ans = ConnReply::ClusterNameMismatch;
  else if ((ans = authAnswer(a)) != ConnReply::Accepted)
    ;
  else if (nodeAddr == NODE_NONE && !dummy && allowRemoteConnections == 0)
    ans = ConnReply::RemoteNotEnabled;  // a node of another cluster is entered only with remote connections on
  else if (nodeAddr == NODE_NONE && (dummy || (setupErr = addForeign()) != E_OK))
    ans = ConnReply::SetupFailed;
  else
    ans = ConnReply::Accepted;
  ans = forcedAnswer(ans, reqKind);

  char name[CONN_NAME_LEN];
  if (ans == ConnReply::NotInNodeList && (self || foreign))
  {
    char src[IPADDR_STRLEN];
    IpAddr::tostring(peerIP, src);
    if (self)
      consprintf(stdout, "Connection from %s refused because it announced this node's own address %s\n", src,
                 toaddrnamestring(name));
    else
      consprintf(stdout, "Connection from %s refused because it announced %s, which is not an address of that node\n",
                 src, toaddrnamestring(name));
    // What is printed about it from now on names the socket's address.
    announcedIP = IpAddr();
    nodeAddr = NODE_NONE;
  }
  if (ans == ConnReply::SetupFailed)
  {
    queueError(setupErr != E_OK ? setupErr : E_NOMEM, ans);
    return;
  }
  if (ans != ConnReply::Accepted)
  {
    refuse(ans);
    return;
  }
  if (reqKind != 0)
  {
    kind = reqKind;
    ConnReplyParams rp;
    uint8_t reply[sizeof(ConnReply)];
    size_t len = connEncodeReply(rp, reply, sizeof reply);
    LOGASSERT(len > 0);
    (void)queueReply(rcv_dispatching, int(len), reply, -1);
    return;
  }
  if (version != QXC_DAEMON_VERSION)
    compatibleVersionTraces(toaddrnamestring(name), version, lowVersion, highVersion);
  if (ForceConnectRace.goesOff())
  {
    printf("handleConnMsg: sleeping for 5 seconds\n");
    fflush(stdout);
    Thread::delayFor(HiResTime(5u, 0u), WaitRace, "handleConnMsg: sleeping");
    printf("handleConnMsg: woke up\n");
    fflush(stdout);
  }
  TcpConn *c = nullptr;
  NodeAddr na = nodeAddr;
  Errno e = theConnTab->acquireConn(ccP, &na, true, &c);
  if (e != E_OK)
  {
    queueError(e, ConnReply::SetupFailed);
    return;
  }
  nodeAddr = na;
  if ((c->connstatus == TcpConn::connecting ||
       (c->connstatus == TcpConn::connected && (c->peerIncarnation == peerIncarnation || c->peerIncarnation == 0))) &&
      ntohl(llc_my_addr.value()) < ntohl(announcedIP.value()))
    ans = ConnReply::CrossedConnections;
  else if (c->connstatus == TcpConn::broken && c->etime != 0)
    ans = ConnReply::ConnectionBroken;
  if (ans != ConnReply::Accepted)
  {
    c->mutex.release();
    refuse(ans);
    return;
  }
  c->inboundCount++;
  countedInbound = true;
  c->mutex.release();
  ConnReplyParams rp;
  rp.answer = 0;
  rp.attach = ConnReplyFull;
  rp.clusterId = nodeTable().clusterId(ccP);
  rp.incarnation = myDaemonIncarnation;
  if (secCtxP != nullptr)
  {
    rp.auth = true;
    rp.keyGeneration = uint32_t(peerKeyGen);
    rp.cipherList = cipherListP;
  }
  uint8_t reply[512];
  size_t len = connEncodeReply(rp, reply, sizeof reply);
  LOGASSERT(len > 0);
  (void)queueReply(rcv_authenticating, int(len), reply, -1);
}

Errno ActiveSocket::addForeign()
{
  Errno err = nodeTable().addForeignNode(ccP, announcedIP);
  if (err != E_OK)
    return err;
  nodeAddr = nodeTable().findIpAddr(ccP, announcedIP);
  LOGASSERT_TEXT(nodeAddr != NODE_NONE, "naddr != NODE_NONE");
  return E_OK;
}

Errno ActiveSocket::completeConn()
{
  TcpConn *c = nullptr;
  NodeAddr na = nodeAddr;
  Errno e = theConnTab->acquireConn(ccP, &na, false, &c);
  if (e != E_OK)
  {
    NodeAddr again = nodeTable().findIpAddr(ccP, announcedIP);
    if (again == NODE_NONE || again == nodeAddr)
      return e;
    na = again;
    e = theConnTab->acquireConn(ccP, &na, false, &c);
    if (e != E_OK)
      return e;
  }
  nodeAddr = na;
  if (c->connstatus == TcpConn::connecting && c->in_conn)
  {
    waitOutbound = true;
    c->mutex.release();
    return E_AGAIN;
  }
  if (c->connstatus == TcpConn::broken && c->etime != 0)
  {
    c->mutex.release();
    return E_NOTREADY;
  }
  if (c->connstatus == TcpConn::connected)
  {
    if (c->peerIncarnation != 0 && c->peerIncarnation != peerIncarnation)
      c->connShutdown(E_NODE_FAILED);
    if (c->connstatus == TcpConn::connected)
    {
      c->mutex.release();
      return E_NOTREADY;
    }
  }
  if ((features & 0xFFFF) != 0)
  {
    NodeChar n = connDecodeFeatures(features, version);
    n.clusterIdx = c->nc.clusterIdx;
    c->nc = n;
  }
  LOGASSERT_TEXT(c->tcSock == -1, "connP->tcSock == -1");
  c->tcSock = sock;
  c->peerIP = peerIP;
  c->was_broken = c->connstatus == TcpConn::broken;
  c->connstatus = TcpConn::connected;
  c->err = E_OK;
  c->etime = 0;
  c->nSent = c->nRecvd = 0;
  c->nRetry = 0;
  c->announced = false;
  c->peerIncarnation = peerIncarnation;
  snprintf(c->cipherList, sizeof(c->cipherList), "%s", cipherListP != nullptr ? cipherListP : "EMPTY");
  if (c->tlsSessP != nullptr)
    c->tlsSessP->release();
  c->tlsSessP = tlsSessP;
  if (tlsSessP != nullptr)
    tlsSessP->hold();
  c->rcvP = find_receiver(sock, nullptr);
  NodeInfo *niP = nodeTable().addr2NodeInfo(ccP, nodeAddr);
  LOGASSERT_TEXT(niP != nullptr, "niP != NULL");
  IpAddr src, dst;
  c->localSubnet = llc_pick_dest_addr(ccP, niP, &src, &dst);
  if (countedInbound)
  {
    c->inboundCount--;
    LOGASSERT_TEXT(c->inboundCount >= 0, "connP->inboundCount >= 0");
    countedInbound = false;
  }
  c->connCond.broadcast(E_OK);
  connP = c;
  deadline = 0;
  c->mutex.release();
  return E_OK;
}

Errno ActiveSocket::msgHeader()
{
  QxcMsgHeader &h = rmsgP->hdr;
  Errno e = qxcDecodeHeader(&h, connP->nc.otherByteOrder);
  rmsgP->inc.init(connP->ccP, connP->nodeAddr);
  h.sender = connP->nodeAddr;
  if (e == E_BADMSG)
  {
    analyzeBadMagic();
    return E_BADMSG;
  }
  if (e != E_OK)
    return e;
  rmsgP->msgClass = qxcClassify(&h);
  LOGASSERT(rmsgP->msgClass < QXC_MSG_CLASSES);
  LOGASSERT(rmsgP->msgBuf.dataP == nullptr);
  if (h.msg_len > 0)
  {
    e = rmsgP->msgBuf.allocBuf(&h);
    if (e != E_OK)
      return e;
    expect(rmsgP->msgBuf.dataP, int(h.msg_len));
  }
  else
    expect(nullptr, 0);
  return E_OK;
}

namespace {

void dumpBlob(const uint8_t *p, int n)
{
  for (int off = 0; off < n; off += 24)
  {
    char line[24 * 2 + 6 + 1];
    int len = 0;
    for (int i = off; i < n && i < off + 24; i++)
    {
      len += snprintf(line + len, sizeof line - size_t(len), "%02X", p[i]);
      if ((i - off) % 4 == 3)
        line[len++] = ' ';
    }
    line[len] = '\0';
    consprintf(stdout, "Raw data dump: %s\n", line);
  }
}

}  // namespace

void ActiveSocket::analyzeBadMagic()
{
  const QxcMsgHeader &h = rmsgP->hdr;
  const auto *raw = reinterpret_cast<const uint8_t *>(&h);
  uint32_t last;
  memcpy(&last, raw + 28, 4);
  consprintf(stdout,
             "Unexpected data in message. Header dump: %08x %04x %04x %08x %08x %02x %02x %04x %08x %08x %08x\n",
             h.magic, h.service, h.version, h.sender.value(), h.msg_id, h.rsvd16, h.msg_type, h.replyBufFlag,
             h.msg_len, h.groupSeq, last);
  dumpBlob(raw, int(sizeof h));
  uint8_t more[512];
  memset(more, 0x11, sizeof more);
  // What was read ahead comes first.
  ssize_t n = stageLen < int(sizeof more) ? stageLen : int(sizeof more);
  if (n > 0)
    memcpy(more, stage + stageOff, size_t(n));
  if (n < ssize_t(sizeof more))
  {
    ssize_t m = sockRecv(more + n, sizeof more - size_t(n));
    if (m > 0)
      n += m;
    else if (n == 0)
      n = m;
  }
  if (n >= 0)
  {
    consprintf(stdout, "[%d/%d] %d more bytes were available:\n", connP->nc.otherByteOrder, 0, int(n));
    dumpBlob(more, int(n));
  }
}

Errno ActiveSocket::shutting(TcpConnReceiver *rP)
{
  expect(junkBuff, 1);
  rstate = rcv_ignoring;
  if (connP != nullptr)
  {
    TcpConn *c = connP;
    rP->unlockRcv();
    c->mutex.acquire();
    bool mine = c->tcSock == sock;
    c->connShutdown(error);
    c->mutex.release();
    rP->lockRcv();
    if (!mine)
      (void)rP->shutSock(sock, TcpConnReceiver::shutBoth);
    return E_OK;
  }
  bool newly = rP->shutSock(sock, errorReply ? TcpConnReceiver::shutLinger : TcpConnReceiver::shutBoth);
  if (newly && error != E_INPROGRESS)
  {
    char name[CONN_NAME_LEN];
    const char *why = connAnswerReason(answer);
    if (why != nullptr)
    {
      consprintf(stdout, "Kill accepted connection from %s because %s, err %d\n", toaddrnamestring(name), why,
                 int(error));
      if (answer == ConnReply::VersionIncompatible)
        incompatibleVersionMessagesCached(toaddrnamestring(name), version, lowVersion, highVersion);
    }
    else
    {
      consprintf(stdout, "Kill accepted connection from %s, err %d\n", toaddrnamestring(name), int(error));
      consprintf(stdout, "%s\n", strerror(KovaToSystemErrno(error)));
    }
  }
  return E_OK;
}

bool ActiveSocket::notForCaller() const
{
  if (sendP != nullptr || connP == nullptr)
    return true;
  if (rstate == rcv_data)
    return !MSGT_IS_REPLY(rmsgP->hdr.msg_type);
  return rstate != rcv_idle && rstate != rcv_header;
}

Errno ActiveSocket::receiveMsg(TcpConnReceiver *rP, bool repliesOnly)
{
  for (;;)
  {
    // A request's data is left to the receiver that runs it.
    if (repliesOnly && notForCaller())
      return E_HAND_BACK;
    // A handshake reply goes out before anything else is read.
    if (sendP != nullptr)
    {
      LOGASSERT(connP == nullptr);
      Errno e = E_OK;
      bool blocked = false;
      while (sent < toSend)
      {
        ssize_t n = send(sock, sendP + sent, size_t(toSend - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
          sent += int(n);
          continue;
        }
        if (n == 0)
        {
          e = E_CONNRESET;
          break;
        }
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
          blocked = true;
          break;
        }
        e = KovaErrno(errno);
        break;
      }
      if (!blocked)
      {
        delete[] sendP;
        sendP = nullptr;
        sent = toSend = 0;
        if (e != E_OK)
          receiveShut(e);
        else
        {
          readP = nullptr;
          received = expected = 0;
          LOGASSERT(pendingState != rcv_none);
          rstate = pendingState;
          pendingState = rcv_none;
        }
      }
    }

    while (received < expected)
    {
      ssize_t n = readSome();
      if (n == 0)
      {
        receiveShut(E_CONNRESET);
        break;
      }
      if (n < 0)
      {
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
          if (received == 0 && rstate == rcv_header)
          {
            delete rmsgP;
            rmsgP = nullptr;
            rstate = rcv_idle;
            readP = nullptr;
            expected = 0;
          }
          return E_OK;
        }
        receiveShut(KovaErrno(errno));
        break;
      }
      received += int(n);
      byteTotal += uint64_t(n);
      rP->byteCount += uint64_t(n);
    }

    if (repliesOnly && notForCaller())
      return E_HAND_BACK;
    switch (rstate)
    {
      case rcv_conn_wait:
        partOffset = partGot = partWant = 0;
        if (!growConnBuf(CONN_BUF_ROOM - sizeof(ConnMsg)))
          break;
        expect(connBuf, sizeof(ConnMsg));
        rstate = rcv_conn_hdr;
        break;
      case rcv_conn_hdr:
        (void)connHeader();
        break;
      case rcv_conn_part:
        (void)connPart();
        break;
      case rcv_got_conn:
        expect(junkBuff, 1);
        rstate = rcv_connecting;
        rP->unlockRcv();
        handleConnMsg();
        rP->lockRcv();
        freeConnBuf();
        if (sendP != nullptr)
          rP->enableSend(sock);
        break;
      case rcv_dispatching:
        (void)rP->shutSock(sock, TcpConnReceiver::shutDetach);
        expect(junkBuff, 1);
        rstate = rcv_connecting;
        return E_OK;
      case rcv_connecting:
        receiveShut(E_INVAL);
        break;
      case rcv_ignoring:
        expect(junkBuff, 1);
        break;
      case rcv_authenticating:
      {
        Errno e = authStep(rP);
        if (e != E_OK)
          return e == E_PROGRESS ? E_PROGRESS : E_OK;
        break;
      }
      case rcv_shut_security:
      {
        Errno e = authCloseStep(rP);
        if (e != E_OK)
          return e == E_PROGRESS ? E_PROGRESS : E_OK;
        break;
      }
      case rcv_conn_done:
      {
        rP->unlockRcv();
        Errno e = completeConn();
        rP->lockRcv();
        if (e == E_AGAIN)
          return E_OK;
        if (e != E_OK)
        {
          receiveShut(e);
          break;
        }
        expect(nullptr, 0);
        rstate = rcv_idle;
        break;
      }
      case rcv_shutting:
        return shutting(rP);
      case rcv_idle:
        // Nothing buffered and the socket empty at the last read: no
        // message to start before the socket is ready again.
        if (stage != nullptr && stageLen == 0 && drained)
          return E_OK;
        if (stage == nullptr && connP != nullptr)
          stage = new (std::nothrow) char[STAGE_SIZE];  // without it, read as it comes
        rmsgP = new (std::nothrow) RcvMsg;
        if (rmsgP == nullptr)
        {
          receiveShut(E_NOMEM);
          break;
        }
        rmsgP->connP = connP;
        memset(static_cast<void *>(&rmsgP->hdr), 0x11, sizeof rmsgP->hdr);
        expect(&rmsgP->hdr, sizeof rmsgP->hdr);
        rstate = rcv_header;
        break;
      case rcv_header:
      {
        Errno e = msgHeader();
        if (e != E_OK)
          receiveShut(e);
        else
          rstate = rcv_data;
        break;
      }
      case rcv_data:
      {
        RcvMsg *m = rmsgP;
        rmsgP = nullptr;
        expect(nullptr, 0);
        rstate = rcv_idle;
        TRACE_X(TRACE_msg, 3, HOOK_SOCK, "sock %d message type %d service %d len %u", sock, m->hdr.msg_type,
                m->hdr.service, m->hdr.msg_len);
        theRcvPool->service_message(m, rP);
        return E_PROGRESS;
      }
      default:
        LOGASSERT_TEXT(false, "Invalid receiver state");
    }
  }
}

int ActiveSocket::authAnswer(const ConnAttachments &a)
{
  bool asked = (a.flags & CONN_ATTR_AUTH_REQUIRED) != 0;
  if (dummy || !nodeTable().authIsRequired(ccP))
    return asked ? ConnReply::AuthNotRequired : ConnReply::Accepted;
  if (!asked || !a.haveAuth || a.authText == nullptr || secImpP == nullptr)
    return ConnReply::AuthRequired;
  cipherListP = nodeTable().getCipherListCopy(ccP, a.authText, nodeTable().clusterName(ccP));
  peerKeyGen = nodeTable().getKeyGenNumber(ccP, a.authText);
  if (cipherListP == nullptr || peerKeyGen == -1)
    return ConnReply::NotAuthorized;
  secCtxP = secImpP->acquireCtx(int32_t(a.keyGeneration));
  if (secCtxP == nullptr)
    return ConnReply::KeyChanged;
  return ConnReply::Accepted;
}

void ActiveSocket::dropAuth()
{
  if (tlsP != nullptr)
    (void)secImpP->close(&tlsP, true);
  if (secCtxP != nullptr)
    secImpP->releaseCtx(secCtxP);
  secCtxP = nullptr;
  free(cipherListP);
  cipherListP = nullptr;
}

// A write wait also has the receiver watch the socket for sending.
bool ActiveSocket::tlsMustWait(TcpConnReceiver *rP, Errno e)
{
  if (e == E_SEC_WANT_WRITE)
  {
    tlsWantWrite = true;
    rP->enableSend(sock);
    return true;
  }
  return e == E_SEC_WANT_READ;
}

Errno ActiveSocket::authStep(TcpConnReceiver *rP)
{
  char name[CONN_NAME_LEN];
  tlsWantWrite = false;
  if (secCtxP != nullptr)
  {
    Errno e = secImpP->accept(sock, secCtxP, &tlsP, cipherListP);
    if (tlsMustWait(rP, e))
      return e;
    if (e != E_OK)
    {
      char src[IPADDR_STRLEN];
      consprintf(stderr, "Connection from %s refused, authentication failed\n", IpAddr::tostring(peerIP, src));
      receiveShut(E_SEC_HANDSHAKE);
      return E_PROGRESS;
    }
    if (!nodeTable().isAuthorized(ccP, tlsP, peerKeyGen))
    {
      consprintf(stderr,
                 CatGets(5, 31,
                         "The key used by the cluster named %s has changed.  Contact the administrator to obtain "
                         "the new key and register it using \"bxauth update\".\n"),
                 toaddrnamestring(name));
      (void)secImpP->close(&tlsP, true);
      receiveShut(E_CONN_NOT_AUTHORIZED);
      return E_PROGRESS;
    }
  }
  consprintf(stderr, CatGets(5, 17, "Accepted and connected to %s\n"), toaddrnamestring(name));
  // The session has its own hold on the context from here on.
  if (secCtxP != nullptr)
    secImpP->releaseCtx(secCtxP);
  secCtxP = nullptr;
  expect(nullptr, 0);
  rstate = tlsP != nullptr ? rcv_shut_security : rcv_conn_done;
  // An encrypting list keeps the session: every byte from here on is
  // read and written through it.
  if (tlsP != nullptr && nodeTable().securityIsRequired(cipherListP))
  {
    tlsSessP = new (std::nothrow) TlsSession(secImpP, tlsP, sock);
    if (tlsSessP == nullptr)
    {
      receiveShut(E_NOMEM);
      return E_PROGRESS;
    }
    tlsP = nullptr;
    rstate = rcv_conn_done;
  }
  return E_OK;
}

Errno ActiveSocket::authCloseStep(TcpConnReceiver *rP)
{
  tlsWantWrite = false;
  Errno e = secImpP->close(&tlsP, false);
  if (e == E_AGAIN)
    return E_PROGRESS;
  if (tlsMustWait(rP, e))
    return e;
  if (e != E_OK)
  {
    receiveShut(e);
    return E_PROGRESS;
  }
  // The connection goes on over plain TCP.
  expect(nullptr, 0);
  rstate = rcv_conn_done;
  return E_OK;
}
