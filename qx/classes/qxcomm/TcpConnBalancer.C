// The socket balancer (see TcpConnBalancer.h).
#include "qx/classes/qxcomm/TcpConnBalancer.h"

#include <new>

#include "qx/classes/qxcomm/ActiveSocket.h"
#include "qx/classes/qxcomm/TcpConnReceiver.h"
#include "qx/tasking/Thread.h"

TcpConnBalancer *theBalancer = nullptr;
TriggerPoint ForceUnbalanced("ForceUnbalanced", "Force all sockets to be assigned to a single receiver thread");

namespace {

const ThreadName BalancerThreadName = 95;  // "TcpConnTab receive"
const int WaitBalancer = 5 * 1024 + 25;

bool movable(const ActiveSocket *a)
{
  return !a->wakeup && !a->moving && !a->onShutList && !a->ownedByCaller;
}

}  // namespace

Errno TcpConnBalancer::startBalancer()
{
  balanceMutex.acquire();
  Errno e = E_OK;
  if (theBalancer == nullptr)
    theBalancer = new (std::nothrow) TcpConnBalancer;
  if (theBalancer == nullptr)
    e = E_NOMEM;
  else if (theBalancer->threadP == nullptr)
  {
    theBalancer->threadP = newThread(BalancerThreadName, balancer_thread, theBalancer);
    if (theBalancer->threadP == nullptr)
      e = E_NOMEM;
  }
  balanceMutex.release();
  return e;
}

void TcpConnBalancer::balancer_thread(void *arg)
{
  static_cast<TcpConnBalancer *>(arg)->balancer();
}

void TcpConnBalancer::balanceSocket(ActiveSocket *a, TcpConnReceiver *fromP, TcpConnReceiver *toP)
{
  a->moving = true;
  a->moveTarget = toP;
  fromP->pushTransfer(a);
  uint64_t w = a->byteTotal < fromP->byteCount ? a->byteTotal : fromP->byteCount;
  fromP->byteCount -= w;
  toP->byteCount += w;
  fromP->wakeUp();
}

// Moves the busiest sockets, by their totals since they were made, to the
// receiver with the least input of the period while that makes the two
// closer, and stops once this receiver is no longer above the average.
void TcpConnBalancer::balanceReceiver(TcpConnReceiver *rP)
{
  rP->lockBoth();
  for (;;)
  {
    if (rP->byteCount <= avgBytes)
      break;
    TcpConnReceiver *least = nullptr;
    TcpConnReceiver *t = firstReceiverP;
    for (int i = 0; i < nReceivers; i++, t = t->next)
      if (t != rP && (least == nullptr || t->byteCount < least->byteCount))
        least = t;
    if (least == nullptr)
      break;
    ActiveSocket *best = nullptr;
    rP->forEachSocket([&](ActiveSocket *a) {
      if (movable(a) && (best == nullptr || a->byteTotal > best->byteTotal))
        best = a;
    });
    if (best == nullptr || best->byteTotal == 0 || rP->byteCount - best->byteTotal < least->byteCount)
      break;
    balanceSocket(best, rP, least);
  }
  rP->unlockBoth();
}

void TcpConnBalancer::unbalanceReceiver(TcpConnReceiver *rP)
{
  rP->lockBoth();
  rP->forEachSocket([&](ActiveSocket *a) {
    if (movable(a))
      balanceSocket(a, rP, lastReceiverP);
  });
  rP->unlockBoth();
}

void TcpConnBalancer::balancer()
{
  wait_for_receivers();
  for (;;)
  {
    balanceMutex.acquire();
    if (ForceUnbalanced.goesOffStanding())
    {
      for (TcpConnReceiver *rP = firstReceiverP; rP != lastReceiverP; rP = rP->next)
        unbalanceReceiver(rP);
    }
    else
    {
      uint64_t bytes = 0;
      int socks = 0;
      TcpConnReceiver *rP = firstReceiverP;
      for (int i = 0; i < nReceivers; i++, rP = rP->next)
      {
        bytes += rP->byteCount;
        socks += rP->sockCount;
      }
      avgBytes = bytes / uint64_t(nReceivers);
      avgSockets = socks / nReceivers;
      rP = firstReceiverP;
      for (int i = 0; i < nReceivers; i++, rP = rP->next)
        if (rP->byteCount > avgBytes)
          balanceReceiver(rP);
    }
    TcpConnReceiver *rP = firstReceiverP;
    for (int i = 0; i < nReceivers; i++, rP = rP->next)
      rP->byteCount = 0;
    balanceMutex.release();
    Thread::delayFor(HiResTime(60u, 0u), WaitBalancer, "socket balancer");
  }
}
