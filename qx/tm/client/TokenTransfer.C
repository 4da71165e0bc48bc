// The transfer phase of token recovery (see TokenClass.h): every node
// tells the servers of the new list what it holds of each object whose
// server changed (or of every object), in multi tell requests (service
// 13, type 4) of 56-byte records, one batch buffer per server that is
// up.  A range token whose ranges do not fit in one batch is walked
// again from where the batch ended.  The token client's part of recovery: it walks
// this node's cached objects.
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMessage.h"
#include "qx/tm/tmStripeGroupSeam.h"
#include "qx/tm/tmrpc/TokenMsgViews.h"
#include "qx/tm/tmrpc/TokenRequest.h"

void (*tmShedCachedFilesP)() = nullptr;

namespace {
TriggerPoint TMMinTransfer("TMMinTransfer", "a recovery transfer finds no memory for its batches (12)");
}

int tmTransferBatchRecords(int nUp)
{
  if (nUp < 1)
    nUp = 1;
  int size = (65536 / nUp + 4095) / 4096 * 4096;
  return size / static_cast<int>(sizeof(MultiRequest));
}

Errno TellServerMulti(MultiRequest *recs, int n, TokenClass *tcP, int serverIndex)
{
  tcP->tcServerListMutex.acquire();
  int16_t node = serverIndex >= 0 && serverIndex < tcP->tcNServers ? tcP->tcServers[serverIndex].tcServerNodeId : -1;
  tcP->tcServerListMutex.release();
  Errno err = E_OK;
  Message m(tcP->tcClusterP, node, 1, n * static_cast<int>(sizeof(MultiRequest)), nullptr, 0, &err);
  if (err != E_OK)
    return E_NOMEM;
  for (int i = 0; i < n; i++)
    (void)multiRequestEncode(recs[i], m.data() + sizeof(MultiRequest) * static_cast<size_t>(i));
  __atomic_add_fetch(&tcP->tcClientStats.transfers, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&tcP->tcClientStats.transferRecords, static_cast<uint64_t>(n), __ATOMIC_RELAXED);
  Errno rc = m.Send(tmMsgMultiTellServer);
  if (rc != E_OK)
  {
    TRACE_X(TRACE_tm, 1, 0x36128003, "TellServerMulti server %d records %d: send %d", node, n, rc);
    return rc;
  }
  rpc_tmReplyMultiTellServer view{{m.rpHdr[0].reply_len, m.firstReplyData}};
  if (view.cnvmsg(m.rpHdr[0].peer) != E_OK)
    return E_INVAL;
  int32_t code;
  memcpy(&code, m.firstReplyData, sizeof code);
  return code;
}

namespace {

// One batch buffer per server entry (null for an entry that is down).
struct TransferBuffers
{
  int n = 0;
  int room = 0;  // records per buffer
  MultiRequest *bufP[MAX_TM_SERVERS] = {};
  int used[MAX_TM_SERVERS] = {};

  ~TransferBuffers()
  {
    for (int i = 0; i < n; i++)
      free(bufP[i]);
  }
};

// What a send ends the phase with: servers that are gone (82, 233) or
// whose file system panicked (666) are passed over.
Errno sendResult(Errno rc)
{
  if (rc == 82 || rc == 233 || rc == E_PANIC)
  {
    TRACE_X(TRACE_tm, 1, 0x36128004, "STM_Transfer send result %d ignored", rc);
    return E_OK;
  }
  return rc;
}

}  // namespace

// The domain lock held; let go around the send.
static Errno flushBuffer(TokenClass *tcP, TransferBuffers &b, int i)
{
  if (b.used[i] == 0)
    return E_OK;
  tcP->tcUnlock();
  Errno rc = sendResult(TellServerMulti(b.bufP[i], b.used[i], tcP, i));
  tcP->tcLock();
  b.used[i] = 0;
  return rc;
}

Errno TokenClass::STM_Transfer(RpcContext *ctxP, int flags)
{
  if (flags & TM_TRANSFER_SHED)
  {
    tcLock();
    tcFlags |= TM_CACHE_SHRINK_TRANSFER;
    tcUnlock();
    if (tmShedCachedFilesP != nullptr)
      tmShedCachedFilesP();
  }
  tcLock();
  LOGASSERT_TEXT(tcLockNest == 0, "tcLockNest == 0");
  Errno out;
  if (!isRecoveryStateOk(ctxP, &out) || tcRecoveryState != DOMAIN_RECOVERING || (tcFlags & TM_RECOVERY_PENDING))
  {
    // Out of order (no phase 0, or another phase running) is refused.
    if (out == E_OK && tcRecoveryState != DOMAIN_DISABLED)
      out = tcRecoveryState != DOMAIN_RECOVERING ? E_INVAL : E_BUSY;
    if (!(tcFlags & TM_RECOVERY_PENDING))
      tcFlags &= ~TM_CACHE_SHRINK_TRANSFER;
    tcUnlock();
    return out;
  }
  tcFlags |= TM_RECOVERY_PENDING;
  Errno result = transferHoldings(ctxP, flags);
  tcFlags &= ~(TM_CACHE_SHRINK_TRANSFER | TM_RECOVERY_PENDING);
  tcCond.broadcast(E_OK);
  tcUnlock();
  return result;
}

Errno TokenClass::transferHoldings(RpcContext *ctxP, int flags)
{
  tcServerListMutex.acquire();
  if (flags & TM_TRANSFER_ALL)
  {
    changeCount++;
    for (int i = 0; i < tcNServers; i++)
      tcServers[i].tcServerChange = changeCount;
  }
  TransferBuffers b;
  b.n = tcNServers;
  int nUp = 0;
  for (int i = 0; i < b.n; i++)
    if (tcServers[i].tcServerNodeId != -1)
      nUp++;
  tcServerListMutex.release();
  if (nUp == 0)
    return E_INVAL;
  b.room = tmTransferBatchRecords(nUp);
  if (TMMinTransfer.goesOff())
    return E_NOMEM;
  for (int i = 0; i < b.n; i++)
    if (tcServers[i].tcServerNodeId != -1)
    {
      b.bufP[i] = static_cast<MultiRequest *>(malloc(sizeof(MultiRequest) * static_cast<size_t>(b.room)));
      if (b.bufP[i] == nullptr)
        return E_NOMEM;
    }
  // Compacted files the kernel still uses are shown through a scratch
  // file of the file table.
  SharedHashTab *filesP = SharedHashTab::tableOf(objClassFile);
  CacheObj *spareP = filesP != nullptr ? filesP->new_entry() : nullptr;
  if (filesP != nullptr && spareP == nullptr)
    return E_NOMEM;
  Errno result = E_OK;
  {
    SharedHashTabTraversal tr(this);
    CacheObj *cP;
    void *tokenP;
    uint64_t cursor = 0;
    while (result == E_OK)
    {
      tcUnlock();
      Errno err = tr.nextTokenP(&cP, &tokenP, &cursor, spareP);
      tcLock();
      if (err != E_OK)
      {
        if (err != E_NOENT)
          result = err;
        break;
      }
      tcServerListMutex.acquire();
      int i = tcGetServerIndex(cP->key, tcNServers, tcServers);
      int j = tcNServersOld > 0 ? tcGetServerIndex(cP->key, tcNServersOld, tcServersOld) : -1;
      bool same = i >= 0 && j >= 0 && tcServers[i].tcServerNodeId == tcServersOld[j].tcServerNodeId;
      tcServerListMutex.release();
      if (same && !(flags & TM_TRANSFER_ALL))
      {
        cursor = 0;
        continue;
      }
      if (i < 0 || b.bufP[i] == nullptr)
      {
        result = E_INVAL;
        break;
      }
      if (b.used[i] == b.room && (result = flushBuffer(this, b, i)) != E_OK)
        break;
      MultiRequest *atP = b.bufP[i] + b.used[i];
      int room = b.room - b.used[i];
      tcUnlock();
      if (cP->mutex.kAcquire() != E_OK)
        err = E_PANIC;
      else
      {
        if (ObjTypeIsBRTab[tr.objType])
          err = static_cast<ClientRangeToken *>(static_cast<BrObj *>(tokenP))->crtTransferStateBR(cP, this, &cursor,
                                                                                                  &atP, &room);
        else if (static_cast<LkObj *>(tokenP)->token.mode != lm_nl)
          static_cast<LkObj *>(tokenP)->token.ctTransferState(cP, &atP, &room);
        cP->mutex.release();
      }
      tcLock();
      b.used[i] = b.room - room;
      if (err != E_OK)
        result = err;
      else if (!isRecoveryStateOk(ctxP, &result))
        result = result != E_OK ? result : 2;
    }
  }
  for (int i = 0; i < b.n && result == E_OK; i++)
  {
    result = flushBuffer(this, b, i);
    if (result == E_OK && !isRecoveryStateOk(ctxP, &result))
      result = result != E_OK ? result : 2;
  }
  if (spareP != nullptr)
    filesP->delete_entry(spareP);
  return result;
}
