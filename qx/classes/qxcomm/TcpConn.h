// The connection to one peer daemon (TcpConn): its state, the exclusive use
// of senders, the count of handlers running for its messages, the
// connecting side of the handshake (make_connection), the writes and reads
// of senders and the shutdown that marks it broken.  One object per peer,
// kept by the connection table (TcpConnTab.h) for the daemon's life.
//
// The connection's mutex guards every field.  Senders hold the mutex and
// exclusive use (begin_use) while they connect and write; the mutex is let
// go while bytes move, and the count of I/O in progress keeps the socket's
// descriptor open meanwhile (the receiver frees it only at 0).
#ifndef QX_CLASSES_QXCOMM_TCPCONN_H
#define QX_CLASSES_QXCOMM_TCPCONN_H

#include <stdint.h>
#include <sys/uio.h>
#include <time.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/synch.h"

class ClusterConfiguration;
class Thread;
class TcpConnReceiver;

// Room for toName's text.
const int CONN_NAME_LEN = 64;
// The longest wait for a crossed connection or an accepted handshake.
const int connectTimeout = 60;

// "address name" of a node for messages (the name when the configuration
// knows one), cut to 63 characters; returns buf.
char *toName(char *buf, ClusterConfiguration *ccP, IpAddr addr, NodeAddr node);

class TlsSession;
struct secureConn_t;

class TcpConn
{
 public:
  enum ConnStatus
  {
    init = 0,
    connecting = 1,
    connected = 2,
    broken = 3,
  };

  TcpConn(ClusterConfiguration *ccP, NodeAddr node);
  TcpConn(const TcpConn &) = delete;
  TcpConn &operator=(const TcpConn &) = delete;

  NodeAddr naddr;  // the table's key
  TcpConn *hashNext = nullptr;
  ThMutex mutex;
  ThCond connCond;  // inbound set-ups, the crossed connection, handlers ending
  ThCond useCond;   // exclusive use
  bool in_use = false;
  bool in_conn = false;
  bool announced = false;  // "Connecting to" printed since the last success
  int brokenNotify = 0;    // 0 nothing, 1 broken and not collected, 2 past the deadline
  bool was_broken = false;
  int connstatus = init;
  Errno err = E_OK;
  time_t etime = 0;  // failure notification deadline, 0 none
  Thread *readerP = nullptr;
  int ioInProgress = 0;
  int handlerCount = 0;
  int inboundCount = 0;
  int tcSock = -1;
  IpAddr peerIP;
  bool localSubnet = false;
  uint32_t nSent = 0;
  uint32_t nRecvd = 0;
  int nRetry = 0;
  NodeChar nc;
  ClusterConfiguration *ccP;
  uint32_t peerIncarnation = 0;
  TcpConnReceiver *rcvP = nullptr;
  NodeAddr nodeAddr;  // as used to find the node's record
  // The cipher list the connection was set up with, for the dump.
  char cipherList[256] = "EMPTY";
  // With an encrypting list, the session every byte on tcSock goes
  // through (also held by the receiver's socket); null otherwise.
  TlsSession *tlsSessP = nullptr;

  static const char *status_id2name(int status);
  char *toaddrnamestring(char *buf);

  // The caller holds the mutex.
  void begin_use();
  void end_use();
  void begin_handler(bool mutexHeld);
  void end_handler(bool mutexHeld);

  // The connecting side: mutex held, exclusive use taken, status init.
  [[nodiscard]] Errno make_connection(int port, HiResTime *timeoutP);
  // Mutex held (and, for writes, exclusive use); both let it go while the
  // bytes move.  A failure breaks the connection; the result is then the
  // connection's first error.
  [[nodiscard]] Errno writev(const struct iovec *iovP, int iovCount, HiResTime *timeoutP);
  [[nodiscard]] Errno read(void *bufP, int len, HiResTime *timeoutP);
  // Marks the connection broken with `e` (its first error stays), shuts
  // its socket and reports the break.  Mutex held.
  void connShutdown(Errno e);

  // One row of the connection dump, then the deadline when there is one.
  void dump();
  void dumpDetails();

  // What the authentication attachment of a connect reply told.
  struct AuthReply
  {
    bool have = false;
    uint32_t keyGeneration = 0;
    char cipherList[256] = "UNKNOWN";
  };

 private:
  [[nodiscard]] Errno attempt(int port, HiResTime *timeoutP, int *sockP, int *answerP);
  [[nodiscard]] Errno readReply(int sock, HiResTime *timeoutP, int *answerP, bool auth, AuthReply *arP);
  // The key handshake after an accepted connect exchange; mutex held, let
  // go while the handshake runs.
  // With an encrypting list the finished session is left in *keepP.
  [[nodiscard]] Errno authenticate(int sock, HiResTime *timeoutP, int32_t peerGen, const AuthReply &ar,
                                   secureConn_t **keepP);
  [[nodiscard]] Errno waitCrossed(const HiResTime *timeoutP);
};

// Writes on connections by the number of vector elements (1..5, 6 and
// more), for the dump.
extern uint32_t nTcpWrite[6];

// The trigger points of connection set-up.
extern TriggerPoint ForceBadVersion;
extern TriggerPoint ForceUnknownKey;
extern TriggerPoint ForceUnknownCipher;
extern TriggerPoint ForceConnectRace;

#endif
