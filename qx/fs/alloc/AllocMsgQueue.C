// The queue of a node's allocation reports to a checking node
// (AllocMsgQueue.h).
#include "qx/fs/alloc/AllocMsgQueue.h"

#include <string.h>

#include "qx/classes/basic/IpAddr.h"
#include "qx/tasking/DebugOutput.h"
#ifdef KOVA_TEST_HOOKS
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#endif

namespace {

const NodeAddr NoNode = NodeAddr();

#ifdef KOVA_TEST_HOOKS
// Tests hold a report on its way into the queue, to have the check's end
// tear the reporting down meanwhile.
TriggerPoint holdAllocMsgPut("holdAllocMsgPut", "A report waits before it enters the allocation queue while armed");
#endif

}  // namespace

AllocMsgQueue::AllocMsgQueue(const DiskUID &uid, NodeAddr selfNode, const Calls &c)
    : sgID(uid), self(selfNode), calls(c)
{
  memset(msgBuf, 0, sizeof msgBuf);
}

Errno AllocMsgQueue::sendResult(const QxcReply &r)
{
  switch (r.status)
  {
    case QxcReply::success:
    case QxcReply::node_failed:
      return E_OK;
    case QxcReply::handler_error:
      return r.err == 19 || r.err == 231 ? E_OK : (r.err != E_OK ? r.err : E_IO);
    default:
      return r.err != E_OK ? r.err : E_IO;
  }
}

Errno AllocMsgQueue::flushLocked()
{
  if (nMsgs == 0)
    return E_OK;
  FSCKAllocMsgsHeader h;
  h.sgID = sgID;
  h.nMsgs = static_cast<uint32_t>(nMsgs);
  h.pad = 0;
  memcpy(msgBuf, &h, sizeof h);
  QxcReply r;
  r.clear();
  calls.send(calls.ctxP, toNode, msgBuf, sizeof h + static_cast<size_t>(nMsgs) * sizeof(allocMsg), &r);
  // Empty whatever the outcome: a report the destination did not take is
  // dropped (it no longer checks, or it failed).
  nMsgs = 0;
  const Errno err = sendResult(r);
  if (err == E_OK)
    return E_OK;
  if (calls.panic != nullptr)
    calls.panic(calls.ctxP, err);
  return PanicErr;
}

Errno AllocMsgQueue::put(NodeAddr dest, int32_t diskIndex, int64_t sector, uint8_t nSubblocks)
{
  if (dest == self || dest == NoNode)
    return E_INVAL;
#ifdef KOVA_TEST_HOOKS
  if (holdAllocMsgPut.goesOffStanding())
    while (holdAllocMsgPut.isEnabled())
      Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdAllocMsgPut trigger");
#endif
  mutex.acquire();
  Errno err = E_OK;
  if (!(toNode == dest))
  {
    // A report for another destination sends the queue to the old one.
    err = flushLocked();
    toNode = dest;
  }
  allocMsg m{};
  m.sector = sector;
  m.diskIndex = diskIndex;
  m.nSubblocks = nSubblocks;
  memcpy(msgBuf + sizeof(FSCKAllocMsgsHeader) + static_cast<size_t>(nMsgs) * sizeof(allocMsg), &m, sizeof m);
  nMsgs++;
  if (nMsgs == MAX_MSG_QUEUE)
  {
    const Errno e = flushLocked();
    if (err == E_OK)
      err = e;
  }
  mutex.release();
  return err;
}

Errno AllocMsgQueue::flush(NodeAddr dest)
{
  mutex.acquire();
  const Errno err = toNode == dest ? flushLocked() : E_OK;
  mutex.release();
  return err;
}

Errno AllocMsgQueue::flushAll()
{
  mutex.acquire();
  const Errno err = flushLocked();
  mutex.release();
  return err;
}

void AllocMsgQueue::dump(int client, const char *sgName, int detail)
{
  char node[IPADDR_STRLEN + 16];
  mutex.acquire();
  dcprintf(client, "  AllocMsgQueue for sg %s", sgName != nullptr ? sgName : "NULL");
  dcprintf(client, "    queue[%d] toNode %s nMsgs %d\n", 0, toNode.tostring(node), nMsgs);
  for (int i = 0; detail > 0 && i < nMsgs; i += 4)
  {
    allocMsg m[4] = {};
    for (int k = 0; k < 4 && i + k < nMsgs; k++)
    {
      memcpy(&m[k], msgBuf + sizeof(FSCKAllocMsgsHeader) + static_cast<size_t>(i + k) * sizeof(allocMsg),
             sizeof m[k]);
      m[k].diskIndex++;
    }
    dcprintf(client, "      %d:%lld %d, %d:%lld %d, %d:%lld %d, %d:%lld %d\n", m[0].diskIndex,
             static_cast<long long>(m[0].sector), m[0].nSubblocks, m[1].diskIndex, static_cast<long long>(m[1].sector),
             m[1].nSubblocks, m[2].diskIndex, static_cast<long long>(m[2].sector), m[2].nSubblocks, m[3].diskIndex,
             static_cast<long long>(m[3].sector), m[3].nSubblocks);
  }
  mutex.release();
}
