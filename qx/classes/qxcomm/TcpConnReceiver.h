// The receiver threads ("TcpConnTab receive"): each owns a set of sockets
// (ActiveSocket.h), waits until some are ready, with edge-triggered epoll
// or with poll (one choice for the whole daemon), runs their socket
// operations, and adds, removes, moves and frees socket records.  They also
// run the link layer's periodic checks every 5 seconds: handshake deadlines
// of accepted sockets and failure notification deadlines of broken
// connections.
//
// Edge-triggered notification announces a socket once per edge, so a
// socket is read until it would block, and work no edge announces (new
// sockets, a crossed connection that completed) goes onto the pending
// list.  A socket is freed only when no sender is inside a write or read
// on its connection.
//
// Lock order: balanceMutex, a receiver's lock, its socket-table lock.
#ifndef QX_CLASSES_QXCOMM_TCPCONNRECEIVER_H
#define QX_CLASSES_QXCOMM_TCPCONNRECEIVER_H

#include <poll.h>
#include <stdint.h>
#include <time.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/tasking/synch.h"

class ActiveSocket;
class HiResTime;
class MsgRecord;
class TcpConn;
struct RcvMsg;
class Thread;

const int MAX_POLLFD_NUM = 8192;

enum ReceiverMethod
{
  rmAuto = 0,
  rmAsyncNotify = 1,
  rmPoll = 2,
};
extern int ReceiverLevel;

// The events exporter's taker of a connection the handshake announced as
// its own (kind 2): set when the exporter starts; it owns the descriptor
// from then on.  Null while there is no exporter: the socket is closed.
extern Errno (*eventsExporterConnectionHandlerP)(int sock);

class TcpConnReceiver
{
 public:
  enum ShutSockOption
  {
    shutDetach = 0,
    shutLinger = 1,
    shutBoth = 2,
  };
  static const int NBUCKETS = 256;

  explicit TcpConnReceiver(Errno *errP);
  TcpConnReceiver(const TcpConnReceiver &) = delete;
  TcpConnReceiver &operator=(const TcpConnReceiver &) = delete;

  [[nodiscard]] Errno startReceive();
  void addConn(int sock, IpAddr peer, TcpConn *connP, int deadlineSecs, bool wakeup);
  void enableConn(int sock);
  bool shutSock(int sock, int option);
  void wakeUp();
  void wakeCrossConnect();
  void enableSend(int sock);
  void disableSend(int sock);
  bool holds(int sock);
  void dump();
  // Called by the receive pool on this receiver's thread for a request
  // that would go to a worker: true when the thread runs it itself (the
  // message is then taken).
  bool takeRequest(RcvMsg *msgP);
  // A request run by the receiver's own thread is about to wait for
  // messages: a follower takes the sockets over at once.
  void handOver();
  // A caller waiting for the reply of `recP` on socket `sock` of `connP`
  // reads that socket itself (see llc_await_reply), when this receiver
  // has it, nobody else reads it and it is past its handshake: the socket
  // leaves epoll meanwhile and comes back to it afterwards.  The caller
  // keeps the descriptor open (the connection's I/O count).
  [[nodiscard]] Errno awaitReply(int sock, TcpConn *connP, MsgRecord *recP, HiResTime *remainingP);
  void lockRcv() { lock.acquire(); }
  void unlockRcv() { lock.release(); }

  // Balancer's view.
  void lockBoth();
  void unlockBoth();
  template <class Fn>
  void forEachSocket(Fn fn)
  {
    for (ActiveSocket *b : table)
      for (ActiveSocket *a = b; a != nullptr;)
      {
        ActiveSocket *next = nextInTable(a);
        fn(a);
        a = next;
      }
  }
  void pushTransfer(ActiveSocket *asP);

  uint64_t byteCount = 0;
  int sockCount = 0;
  TcpConnReceiver *next = nullptr;
  Thread *threadP = nullptr;
  int wakeSock = -1;  // our read end

 private:
  static void receiverBody(void *arg);
  static void followerBody(void *arg);
  void receiver();
  void serve(bool leading);
  RcvMsg *lead();
  bool waitToLead();
  int socket_dequeue_next();
  int checkForMissingNotifications();
  void checkConnectionTimeouts(time_t now);
  void runPending(int *progressP);
  void runShutList();
  void runTransfers();
  void closeHoles();
  void runDeleted();
  void drainWakeup();
  [[nodiscard]] bool setReadEvents(int sock, bool on);
  void markPending(ActiveSocket *asP);
  ActiveSocket *findSock(int sock);
  void insertSock(ActiveSocket *asP);
  void removeSock(ActiveSocket *asP);
  static ActiveSocket *nextInTable(ActiveSocket *a);
  int takeSlot(int sock);

  ThMutex lock;       // "TcpReceiver"
  ThMutex tableLock;  // "TCP Socket"
  int rcvWaiting = 0;
  int wakeWrite = -1;
  int nFDs = 0;
  int holes = 0;
  struct pollfd *fds = nullptr;
  ActiveSocket *table[NBUCKETS] = {};
  ActiveSocket *pendingHead = nullptr;
  ActiveSocket *shutHead = nullptr;
  ActiveSocket *deletedHead = nullptr;
  ActiveSocket *transferHead = nullptr;
  uint32_t *histogram = nullptr;
  int DQlist[32];
  int DQnext = 32;
  int epfd = -1;
  time_t nextCheck = 0;

  // Leader and follower.  One thread at a time (the leader) runs the
  // receiver loop with the receiver lock.  A request it reads while a
  // follower waits is run by the leader itself, without waking anyone:
  // the reply leaves one thread hand-off earlier than through a worker.
  // Should the request send a message of its own, the follower takes the
  // sockets over first (the answer may come on one of them); should it
  // run long (it may wait for something another message brings), the
  // follower takes them over by itself after InlineLimitNs.  The thread
  // then waits as the follower.  Without a waiting follower the request
  // goes to a worker, so the sockets are never left without a reader.
  ThMutex followMutex;  // "RcvWorker"; taken inside the receiver lock
  ThCond followCond;    // "RcvWorker"
  int idleFollowers = 0;    // waiting to lead
  int followerThreads = 0;  // started for this receiver
  int promoted = 0;         // hand-overs not yet taken by a follower
  bool inlineRunning = false;  // the leader runs a request, the loop unattended
  uint32_t inlineSeq = 0;      // requests run so far
  int64_t inlineStartNs = 0;
  RcvMsg *ownMsg = nullptr; // the request the leader runs
  bool mayOwn = false;      // while the leader reads connections' sockets
  bool resume = false;      // the next pass goes on without waiting
};

// Hands the loop of the receiver whose request this thread runs (if any)
// to that receiver's follower; called before a thread sends a message.
void receiverHandOver();

// Waits in which a caller read its reply off the socket itself, and the
// messages such a wait found only by the look it takes after a quiet
// second (no wake-up announced them), for the dump.
extern uint32_t ownReplyWaits;
extern uint32_t ownReplyLate;

extern TcpConnReceiver *firstReceiverP;
extern TcpConnReceiver *lastReceiverP;
extern int nReceivers;
extern int nStarted;
extern StaticThMutex balanceMutex;
extern StaticThCond balanceCond;

void add_receiver(TcpConnReceiver *rP);
[[nodiscard]] Errno start_all_receivers();
void wait_for_receivers();
// Registers a socket with a receiver (round-robin when none is given) and
// returns that receiver.
TcpConnReceiver *add_conn(int sock, IpAddr peer, TcpConn *connP, int deadlineSecs, TcpConnReceiver *rP,
                          bool wakeup = false);
TcpConnReceiver *find_receiver(int sock, TcpConnReceiver *startP);
bool shut_sock(int sock, bool linger, TcpConnReceiver *rP);
void wake_cross_connect();

#endif
