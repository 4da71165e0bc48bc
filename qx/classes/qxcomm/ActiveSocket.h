// A socket a receiver thread watches: an accepted socket during and after
// its handshake, an outbound one after its handshake, or the receiver's own
// wake-up socket.  receiveMsg reads what has arrived and steps the receive
// state machine: the connect message and its answer on an accepted socket
// (handleConnMsg decides it, completeConn attaches the socket to its
// connection), then node messages, header and data, which go to the
// receive pool.  Anything a peer sends that does not fit is a protocol
// error of that socket: answered where the handshake allows, then the
// socket or its connection is shut down; the daemon goes on.
//
// Only the receiver thread that holds the record runs it, with the
// receiver's lock held, or a caller that took the socket over to read its
// own reply (ownedByCaller), also with that lock; the list flags are
// guarded by the receiver's socket-table lock.
#ifndef QX_CLASSES_QXCOMM_ACTIVESOCKET_H
#define QX_CLASSES_QXCOMM_ACTIVESOCKET_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/ConnHandshake.h"

class ClusterConfiguration;
class TcpConn;
struct SecurityCtx;
struct secureConn_t;
class TlsSession;
class TcpConnReceiver;
struct RcvMsg;

// The answers of the socket operations.
const Errno E_PROGRESS = 321;
const Errno E_HAND_BACK = 322;

class ActiveSocket
{
 public:
  enum RState
  {
    rcv_none = 0,
    rcv_conn_wait = 1,
    rcv_conn_hdr = 2,
    rcv_conn_part = 3,
    rcv_got_conn = 4,
    rcv_dispatching = 5,
    rcv_connecting = 6,
    rcv_ignoring = 7,
    rcv_authenticating = 8,
    rcv_shut_security = 9,
    rcv_conn_done = 10,
    rcv_shutting = 11,
    rcv_idle = 12,
    rcv_header = 13,
    rcv_data = 14,
  };
  static const char *stateName(int s);

  ActiveSocket(int sock, IpAddr peer, TcpConn *connP, bool wakeup);
  ~ActiveSocket();
  ActiveSocket(const ActiveSocket &) = delete;
  ActiveSocket &operator=(const ActiveSocket &) = delete;

  // 321 (call again) or 0.  `repliesOnly`: read for a caller that waits
  // for its reply (TcpConnReceiver::awaitReply): replies are handled, but
  // at anything else (a request, a shutdown, a handshake step) the socket
  // stops where it is and 322 says the receiver must go on with it.
  [[nodiscard]] Errno receiveMsg(TcpConnReceiver *rP, bool repliesOnly = false);
  // Queues a handshake reply of pieces (length, pointer) ended by a
  // negative length; returns the next state.
  int queueReply(int nextState, ...);
  void queueError(Errno e, int answer);
  int receiveShut(Errno e);

  int sock;
  IpAddr peerIP;
  uint32_t serial;
  TcpConn *connP;
  bool wakeup;
  ActiveSocket *hashNext = nullptr;
  ActiveSocket *nextP = nullptr;      // pending list, later deleted list
  ActiveSocket *nextShutP = nullptr;  // shut list
  ActiveSocket *moveNext = nullptr;   // transfer list
  TcpConnReceiver *moveTarget = nullptr;
  int kind = 0;
  int fdListIndex = -1;
  bool waitOutbound = false;
  bool countedInbound = false;
  bool enabled = false;
  bool onPendingList = false;
  bool onShutList = false;
  bool onDeletedList = false;
  bool moving = false;
  // Under the receiver's lock: a caller reads the socket for its reply
  // (the receiver skips it and notes `missed` when it was due a read), and
  // the receiver's own read is under way (no caller takes the socket).
  bool ownedByCaller = false;
  bool missed = false;
  bool leaderReading = false;
  int rstate;
  char *readP = nullptr;
  int received = 0;
  int expected = 0;
  char *sendP = nullptr;
  int sent = 0;
  int toSend = 0;
  RcvMsg *rmsgP = nullptr;
  // Node messages are read through a buffer of STAGE_SIZE bytes: one read
  // takes a header, a short message's data and what follows of the next
  // messages.  Data of STAGE_SIZE bytes or more beyond what is buffered is
  // read straight into the message's buffer.  `drained`: a read got less
  // than it asked for, so the socket held nothing more then; the next read
  // waits for the receiver to see the socket ready again (the receiver
  // clears it), which edge-triggered notification announces for every
  // arrival after that read.
  static const int STAGE_SIZE = 8192;
  char *stage = nullptr;
  int stageOff = 0;
  int stageLen = 0;
  bool drained = false;
  uint8_t *connBuf = nullptr;  // the connect message being read
  uint32_t partOffset = 0;
  uint32_t capacity = 0;
  uint32_t partWant = 0;  // size of the part being read
  uint32_t partGot = 0;   // bytes of it read so far
  uint32_t charged = 0;   // bytes of connBuf counted in handshakeBytes
  time_t deadline = 0;
  int pendingState = rcv_none;
  uint64_t byteTotal = 0;
  Errno error = E_OK;
  int answer = 0;
  bool errorReply = false;
  // What the connect message told.
  ClusterConfiguration *ccP = nullptr;
  NodeAddr nodeAddr;
  bool dummy = false;
  uint32_t peerIncarnation = 0;
  IpAddr announcedIP;
  uint32_t features = 0;
  int version = 0;
  int lowVersion = 0;
  int highVersion = 0;
  // Authentication: the context of this node's key the peer named, the
  // generation of the peer's key registered here, the cipher list, the
  // session during the key handshake, and whether the last step waits for
  // the socket to become writable.
  SecurityCtx *secCtxP = nullptr;
  int32_t peerKeyGen = -1;
  char *cipherListP = nullptr;
  secureConn_t *tlsP = nullptr;
  bool tlsWantWrite = false;
  // With an encrypting list, the session every byte after the handshake
  // is read through (the connection holds it too).
  TlsSession *tlsSessP = nullptr;

  // Bytes read off the socket that no message has taken yet: in the
  // stage or in the session.
  bool hasBuffered();

  static uint32_t serialCounter;
  // Bytes held by all connect messages being read, and their limit: a
  // peer not yet authenticated makes the daemon hold at most what it has
  // sent (the buffer grows as bytes arrive), and all of them together at
  // most the budget; beyond it a connect message is refused (answer 17).
  static uint64_t handshakeBytes;
  static const uint64_t HANDSHAKE_BUDGET = 32u << 20;  // one largest message fits
  char *toaddrnamestring(char *buf);

 private:
  void handleConnMsg();
  void findPeer(const ConnAttachments &a, bool cross, bool allowed, bool *selfP, bool *foreignP);
  int forcedAnswer(int ans, int reqKind);
  // A cross-cluster peer the table does not know yet is entered as a
  // foreign node of `ccP`; sets nodeAddr.
  [[nodiscard]] Errno addForeign();
  void refuse(int answer);
  void replyAndShut(Errno e, int answer, int attach);
  [[nodiscard]] Errno completeConn();
  // The answer to a peer of a cluster that requires authentication (0 to
  // go on); keeps the context, generation and cipher list.
  int authAnswer(const ConnAttachments &a);
  // The key handshake and the end of an authentication-only session:
  // E_OK to go on, E_PROGRESS to call again, 0 after queueing a wait.
  [[nodiscard]] Errno authStep(TcpConnReceiver *rP);
  [[nodiscard]] Errno authCloseStep(TcpConnReceiver *rP);
  // True when a security step's result e means waiting for the socket.
  bool tlsMustWait(TcpConnReceiver *rP, Errno e);
  void dropAuth();
  // recv with MSG_DONTWAIT, through the session when there is one.
  ssize_t sockRecv(void *bufP, size_t len);
  [[nodiscard]] Errno connHeader();
  [[nodiscard]] Errno connPart();
  // Reads a part of `size` bytes after the ones read, in pieces.
  void readPart(uint32_t size);
  void nextPiece();
  // Makes room for `room` bytes after the fixed part; false (and the
  // refusal queued) when the budget or memory does not allow it.
  bool growConnBuf(uint32_t room);
  void freeConnBuf();
  [[nodiscard]] Errno msgHeader();
  // In a state only the receiver goes on from (see receiveMsg).
  bool notForCaller() const;
  // Like recv(MSG_DONTWAIT) into readP + received, through the buffer
  // for the node message states.
  ssize_t readSome();
  [[nodiscard]] Errno shutting(TcpConnReceiver *rP);
  void expect(void *p, int n);
  void analyzeBadMagic();
};

// junk reads of the states that only watch for a peer's stray bytes
extern char junkBuff[1];

#endif
