// The receive pool and its workers (see RcvPool.h).
#include "qx/classes/qxcomm/RcvPool.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/NodeTableCalls.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/TcpConn.h"
#include "qx/classes/qxcomm/TcpConnReceiver.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

RcvPool *theRcvPool = nullptr;

namespace {

const MutexName RcvPoolMutexName = 36;    // "RcvPool"
const MutexName RcvWorkerMutexName = 37;  // "RcvWorker"
const CondvarName RcvWorkerCondName = 18; // "RcvWorker"
const ThreadName ReceiveWorkerName = 41;  // "Receive worker"
const int WaitIdleWork = 5 * 1024 + 24;
const unsigned HOOK_POOL = 0x30201080;

// Appends to a queue of messages (the pool's mutex held).
void append(RcvMsg **headP, RcvMsg **tailP, RcvMsg *m)
{
  m->next = nullptr;
  if (*tailP != nullptr)
    (*tailP)->next = m;
  else
    *headP = m;
  *tailP = m;
}

uint32_t flagsOf(const QxcMsgHeader &h)
{
  return qxcReceivedFlags(&h);
}

}  // namespace

RcvWorker::RcvWorker(RcvPool *p) : mutex(RcvWorkerMutexName), cond(&mutex, RcvWorkerCondName), poolP(p) {}

void RcvWorker::activate(RcvMsg *msgP)
{
  mutex.acquire();
  LOGASSERT_TEXT(rmsgP == nullptr, "rmsgP == NULL");
  rmsgP = msgP;
  cond.signal();
  mutex.release();
}

void RcvWorker::thread(void *arg)
{
  auto *wP = static_cast<RcvWorker *>(arg);
  wP->RcvMain();
  delete wP;
}

void RcvWorker::RcvMain()
{
  mutex.acquire();
  for (;;)
  {
    if (rmsgP == nullptr)
    {
      RcvMsg *m = poolP->get_next_waiting_message(this);
      if (m == nullptr)
      {
        ExpectedWait idle;
        while (rmsgP == nullptr)
          (void)cond.wait(WaitIdleWork, "idle waiting for work");
      }
      else
        rmsgP = m;
    }
    RcvMsg *m = rmsgP;
    LOGASSERT_TEXT(m->connP != nullptr, "rmsgP->connP != __null");
    int cls = m->msgClass;
    mutex.release();
    RcvPool::run(m);
    mutex.acquire();
    rmsgP = nullptr;
    // The next message follows at once: the worker gives up its
    // processor only when it waits for work.
    if (poolP->message_finished(cls))
    {
      mutex.release();
      return;
    }
  }
}

RcvPool::RcvPool(int initial, int maxWorkers, Errno *errP) : mutex(RcvPoolMutexName), max_workers(maxWorkers)
{
  *errP = E_OK;
  for (int i = 0; i < initial; i++)
  {
    mutex.acquire();
    n_workers++;
    mutex.release();
    if (!startWorker(nullptr))
    {
      *errP = E_NOMEM;
      return;
    }
  }
}

void RcvPool::run(RcvMsg *m)
{
  TcpConn *c = m->connP;
  c->begin_handler(false);
  qxcHandleMsg(c->ccP, &m->hdr, &m->msgBuf, m->inc, &c->nc);
  c->end_handler(false);
  delete m;
}

bool RcvPool::startWorker(RcvMsg *firstP)
{
  auto *wP = new (std::nothrow) RcvWorker(this);
  LOGASSERT_TEXT(wP != nullptr, "threadP != NULL");
  wP->rmsgP = firstP;
  Thread *thP = newThread(ReceiveWorkerName, RcvWorker::thread, wP, ThPoolRcvWorkers);
  if (thP == nullptr)
    thP = newThread(ReceiveWorkerName, RcvWorker::thread, wP, ThPoolNonCritical);
  LOGASSERT_TEXT(thP != nullptr, "threadP != NULL");
  return true;
}

void RcvPool::service_message(RcvMsg *m, TcpConnReceiver *rP)
{
  LOGASSERT(m->msgClass < QXC_MSG_CLASSES);
  LOGASSERT(m->connP != nullptr);
  TcpConn *c = m->connP;
  rP->unlockRcv();
  c->mutex.acquire();
  uint32_t flags = flagsOf(m->hdr);
  bool drop = c->connstatus != TcpConn::connected;
  if (!drop && (flags & QXC_NEVER_HOLD) == 0)
  {
    // The sender committed a group change that is still pending here:
    // its message waits for this node's commit.  Asked without the
    // connection's mutex, which the group code never takes first.
    ClusterConfiguration *ccP = c->ccP;
    if (ccP != nullptr && m->hdr.groupSeq > nodeTable().groupSeq(ccP))
    {
      c->mutex.release();
      bool early = nodeTable().isEarlyMessage(ccP, m->hdr.groupSeq);
      if (early)
      {
        TRACE_X(TRACE_msg, 2, HOOK_POOL, "held early message type %d service %d seq %u from 0x%08X",
                m->hdr.msg_type, m->hdr.service, m->hdr.groupSeq, c->naddr.value());
        put_on_heldq(m);
        rP->lockRcv();
        return;
      }
      c->mutex.acquire();
      drop = c->connstatus != TcpConn::connected;
    }
    // A node that is not up is not heard.
    if (!drop && nodeTable().getNodeStatus(c->ccP, c->nodeAddr) != NodeStanding::nodeUp)
      drop = true;
  }
  if (drop)
  {
    TRACE_X(TRACE_msg, 2, HOOK_POOL, "dropped message type %d service %d from 0x%08X", m->hdr.msg_type,
            m->hdr.service, c->naddr.value());
    c->mutex.release();
    delete m;
    rP->lockRcv();
    return;
  }
  c->nRecvd++;
  if (m->inc.addr != c->nodeAddr)
  {
    // The node's address changed since the message came (a provisional
    // address became final): it is the same incarnation under the new
    // address, whose failure count may be another.
    m->inc.init(c->ccP, c->nodeAddr);
    m->hdr.sender = c->nodeAddr;
  }
  if ((flags & QXC_HANDLE_DIRECTLY) != 0)
  {
    c->begin_handler(true);
    c->mutex.release();
    Errno e = qxcHandleMsgDirectly(c->ccP, &m->hdr, &m->msgBuf, m->inc, &c->nc);
    c->mutex.acquire();
    c->end_handler(true);
    if (e == E_OK)
    {
      c->mutex.release();
      delete m;
      rP->lockRcv();
      return;
    }
  }
  // A receiver with a follower ready runs the request itself once the
  // follower has taken its sockets over: one thread hand-off less than a
  // worker, and a handler that calls the same peer still has a thread
  // reading the answer.
  if (rP->takeRequest(m))
  {
    c->mutex.release();
    rP->lockRcv();
    return;
  }
  RcvWorker *w = nullptr;
  bool start = false;
  mutex.acquire();
  int cls = m->msgClass;
  if (idle != nullptr)
  {
    w = idle;
    idle = w->nextIdle;
    w->nextIdle = nullptr;
    assigned[cls] = true;
    n_active[cls]++;
  }
  else
  {
    append(&waitHead, &waitTail, m);
    n_queued[cls]++;
    if (n_workers < max_workers || !assigned[cls])
    {
      n_workers++;
      assigned[cls] = true;
      start = true;
    }
  }
  mutex.release();
  if (w != nullptr)
    w->activate(m);
  else if (start)
    (void)startWorker(nullptr);
  c->mutex.release();
  rP->lockRcv();
}

RcvMsg *RcvPool::get_next_waiting_message(RcvWorker *wP)
{
  mutex.acquire();
  if (waitHead == nullptr)
  {
    wP->nextIdle = idle;
    idle = wP;
    mutex.release();
    return nullptr;
  }
  RcvMsg *prev = nullptr, *m = waitHead;
  for (RcvMsg *p = nullptr, *q = waitHead; q != nullptr; p = q, q = q->next)
    if (n_queued[q->msgClass] > 0 && n_active[q->msgClass] == 0)
    {
      prev = p;
      m = q;
      break;
    }
  if (prev != nullptr)
    prev->next = m->next;
  else
    waitHead = m->next;
  if (waitTail == m)
    waitTail = prev;
  m->next = nullptr;
  n_queued[m->msgClass]--;
  LOGASSERT_TEXT(n_queued[m->msgClass] >= 0, "n_queued[rmsgP->msgClass] >= 0");
  n_active[m->msgClass]++;
  mutex.release();
  return m;
}

bool RcvPool::message_finished(int cls)
{
  mutex.acquire();
  n_active[cls]--;
  LOGASSERT_TEXT(n_active[cls] >= 0, "n_active[msgClass] >= 0");
  if (n_active[cls] == 0 && n_queued[cls] == 0)
    assigned[cls] = false;
  bool retire = false;
  if (n_workers > max_workers && (n_active[cls] > 0 || !assigned[cls]))
  {
    n_workers--;
    retire = true;
  }
  mutex.release();
  return retire;
}

void RcvPool::put_on_heldq(RcvMsg *m)
{
  mutex.acquire();
  append(&heldHead, &heldTail, m);
  mutex.release();
}

bool RcvPool::anyHeld()
{
  return __atomic_load_n(&heldHead, __ATOMIC_RELAXED) != nullptr;
}

int RcvPool::held()
{
  mutex.acquire();
  int n = 0;
  for (RcvMsg *m = heldHead; m != nullptr; m = m->next)
    n++;
  mutex.release();
  return n;
}

void RcvPool::service_again(TcpConnReceiver *rP)
{
  mutex.acquire();
  RcvMsg *list = heldHead;
  heldHead = heldTail = nullptr;
  mutex.release();
  if (list == nullptr)
    return;
  rP->lockRcv();
  while (list != nullptr)
  {
    RcvMsg *m = list;
    list = m->next;
    m->next = nullptr;
    // The sender's address may have become final meanwhile.
    m->inc.init(m->connP->ccP, m->connP->nodeAddr);
    m->hdr.sender = m->connP->nodeAddr;
    service_message(m, rP);
  }
  rP->unlockRcv();
}

void RcvPool::purgeQueuedMessages(TcpConn *connP)
{
  mutex.acquire();
  RcvMsg *last = nullptr;
  for (RcvMsg **pp = &heldHead; *pp != nullptr;)
  {
    RcvMsg *m = *pp;
    if (m->connP == connP)
    {
      *pp = m->next;
      delete m;
    }
    else
    {
      last = m;
      pp = &m->next;
    }
  }
  heldTail = last;
  RcvMsg *prev = nullptr;
  for (RcvMsg *m = waitHead; m != nullptr;)
  {
    RcvMsg *next = m->next;
    if (m->connP == connP)
    {
      if (prev != nullptr)
        prev->next = next;
      else
        waitHead = next;
      if (waitTail == m)
        waitTail = prev;
      n_queued[m->msgClass]--;
      if (n_queued[m->msgClass] == 0 && n_active[m->msgClass] == 0)
        assigned[m->msgClass] = false;
      delete m;
    }
    else
      prev = m;
    m = next;
  }
  mutex.release();
}

int RcvPool::workers()
{
  mutex.acquire();
  int n = n_workers;
  mutex.release();
  return n;
}

void RcvPool::dump()
{
  mutex.acquire();
  int nIdle = 0;
  for (RcvWorker *w = idle; w != nullptr; w = w->nextIdle)
    nIdle++;
  dprintf("  n_workers = %d\n", n_workers);
  dprintf("  max_workers = %d\n", max_workers);
  dprintf("  n idle workers = %d\n", nIdle);
  dprintf("  Msg class status:\n");
  for (int i = 0; i < QXC_MSG_CLASSES; i++)
    if (n_active[i] != 0 || n_queued[i] != 0 || assigned[i])
      dprintf("    class %d: active %d queued %d thread assigned %s\n", i, n_active[i], n_queued[i],
              assigned[i] ? "TRUE" : "FALSE");
  dprintf("\n  waiting messages:");
  if (waitHead == nullptr)
    dprintf("  (none)");
  dprintf("\n");
  for (RcvMsg *m = waitHead; m != nullptr; m = m->next)
  {
    char ip[IPADDR_STRLEN];
    dprintf("    %s/%s\n", m->inc.addr.tostring(ip), qxcMsgName(m->hdr.service, m->hdr.msg_type));
  }
  if (heldHead != nullptr)
  {
    dprintf("\n  held messages:\n");
    for (RcvMsg *m = heldHead; m != nullptr; m = m->next)
    {
      char ip[IPADDR_STRLEN];
      dprintf("    %s/%s\n", m->inc.addr.tostring(ip), qxcMsgName(m->hdr.service, m->hdr.msg_type));
    }
  }
  dprintf("\n");
  mutex.release();
}
