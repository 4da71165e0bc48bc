// The socket balancer: a thread, only when `isbalancerenabled` is no, that
// looks at the input volume of every receiver once a minute and moves
// sockets from receivers above the average to the least busy one while they
// stay open; the receivers carry out the moves through their transfer
// lists.  The trigger point ForceUnbalanced piles every movable socket onto
// the last receiver instead.
#ifndef QX_CLASSES_QXCOMM_TCPCONNBALANCER_H
#define QX_CLASSES_QXCOMM_TCPCONNBALANCER_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/TriggerPoint.h"

class ActiveSocket;
class TcpConnReceiver;
class Thread;

class TcpConnBalancer
{
 public:
  [[nodiscard]] static Errno startBalancer();
  static void balancer_thread(void *arg);
  void balancer();
  void balanceSocket(ActiveSocket *asP, TcpConnReceiver *fromP, TcpConnReceiver *toP);
  void balanceReceiver(TcpConnReceiver *rP);
  void unbalanceReceiver(TcpConnReceiver *rP);

  Thread *threadP = nullptr;
  uint64_t avgBytes = 0;
  int avgSockets = 0;
};

extern TcpConnBalancer *theBalancer;
extern TriggerPoint ForceUnbalanced;

// The balancer's start (link layer initialisation).
[[nodiscard]] inline Errno startBalancer()
{
  return TcpConnBalancer::startBalancer();
}

#endif
