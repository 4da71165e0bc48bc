// The connection table: one TcpConn per peer node of every cluster, keyed
// by node address, never removed (only re-keyed), and the listening socket
// with its thread ("TcpConnTab listen"), which hands every accepted socket
// to a receiver.  The table also turns broken connections whose failure
// notification deadline passed into reports to membership, every 15
// seconds while they stay broken.
//
// Lock order: the table mutex before a connection's mutex.
#ifndef QX_CLASSES_QXCOMM_TCPCONNTAB_H
#define QX_CLASSES_QXCOMM_TCPCONNTAB_H

#include <poll.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/TcpConn.h"
#include "qx/tasking/synch.h"

class NodeArray;
class TcpConnReceiver;

class TcpConnTab
{
 public:
  static const int NBUCKETS = 256;
  // The seconds an accepted socket may take to send its connect message,
  // in place of the full deadline (connectTimeout).  Null, the default, or
  // an answer outside 1 to connectTimeout leaves the full deadline; a test
  // of the deadline puts a short one here so that it need not wait it out.
  static int (*acceptDeadlineSecsP)();

  explicit TcpConnTab(Errno *errP);
  TcpConnTab(const TcpConnTab &) = delete;
  TcpConnTab &operator=(const TcpConnTab &) = delete;

  // Binds, listens and starts the listener thread.
  [[nodiscard]] Errno completeInit();
  // 0 and the connection locked; E_NOENT without `create`; E_NOMEM;
  // E_INVAL for this node itself, which never has one.  The address may
  // come back as the node's final one.
  [[nodiscard]] Errno acquireConn(ClusterConfiguration *ccP, NodeAddr *addrP, bool create, TcpConn **connPP);
  void changeAddr(NodeAddr oldAddr, NodeAddr newAddr);
  uint32_t getIncarnation(NodeAddr addr);
  // Whether the connection to the node runs on this node's subnet (false
  // without one).
  bool isSameSubnet(NodeAddr addr);
  void cleanOldConn(NodeAddr addr, uint32_t incarnation);
  void waitHandlers(ClusterConfiguration *ccP);
  void checkBrokenConnectionTimeouts(time_t now);
  void getBrokenConnectionList(ClusterConfiguration *ccP, NodeArray *nodesP);
  // One entry per connection asking for input, then -1; the count.
  int buildFDlist(struct pollfd *fds);
  // Calls fn on every connection (table mutex held, connection not locked).
  template <class Fn>
  void forEach(Fn fn)
  {
    mutex.acquire();
    for (TcpConn *b : buckets)
      for (TcpConn *c = b; c != nullptr; c = c->hashNext)
        fn(c);
    mutex.release();
  }
  void dump();

  // Sets up an accepted socket (or a receiver's wake-up socket) with a
  // receiver.
  static void newConn(int sock, bool wakeup, TcpConnReceiver *rP);

  int listenSock = -1;

 private:
  static void listenBody(void *arg);
  void listen_accept();
  static int hash(NodeAddr a) { return int(a.value() % NBUCKETS); }
  TcpConn *find(NodeAddr a);
  void insert(TcpConn *c);
  void remove(TcpConn *c);

  ThMutex mutex;
  TcpConn *buckets[NBUCKETS] = {};
};

extern TcpConnTab *theConnTab;

#endif
