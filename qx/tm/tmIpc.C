// The token message service, service 13 (see TokenServer.h).  Tell
// requests run the token server; a request it parks is answered later by
// whichever thread runs it again, and after each tell the requests that
// became ready on the global wait queue run on the same thread.  The
// revokes (whole-object and byte-range) go to the lock manager, which
// answers them later.  A cleanup request purges its sender's holdings.
#include <stdlib.h>
#include <string.h>

#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/tm/RevokeReq.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/tmrpc/TokenMsgViews.h"
#include "qx/classes/qxcomm/qxcSend.h"

namespace {

int msgLen(const RpcContext *ctxP)
{
  return static_cast<int>(ctxP->msgP->msg_len);
}

[[nodiscard]] Errno refuse()
{
  __atomic_add_fetch(&tmBadRequests, 1, __ATOMIC_RELAXED);
  return E_INVAL;
}

[[nodiscard]] Errno tmHandleTellObsolete(RpcContext *, char *)
{
  // Never sent by this release: refused, not trusted.
  return refuse();
}

[[nodiscard]] Errno tmHandleTellServer(RpcContext *ctxP, char *dataP)
{
  int len = msgLen(ctxP);
  rpc_tmMsgTellServer view{{len, dataP}};
  if (view.cnvmsg(ctxP->ncP) != E_OK)
    return refuse();
  // The records are read in place: a buffer that is not 8-byte aligned
  // is copied first.
  char *reqP = dataP;
  char *copyP = nullptr;
  if ((reinterpret_cast<uintptr_t>(dataP) & 7) != 0)
  {
    copyP = static_cast<char *>(malloc(static_cast<size_t>(len)));
    if (copyP == nullptr)
      return E_NOMEM;
    memcpy(copyP, dataP, static_cast<size_t>(len));
    reqP = copyP;
  }
  const Request *rP = reinterpret_cast<const Request *>(reqP);
  if (rP->id.tokType == objTypeBR || rP->id.tokType == objTypeFcntl)
  {
    rpc_tmMsgRangeRequest rv{{len - static_cast<int>(sizeof(Request)), reqP + sizeof(Request)}};
    if (rv.cnvmsg(ctxP->ncP) != E_OK)
    {
      free(copyP);
      return refuse();
    }
  }
  Errno rc = queuedTellServer(ctxP, reqP, len, 0);
  free(copyP);
  EmptyGlobalWaitQueue();
  return rc;
}

[[nodiscard]] Errno tmHandleQueryServer(RpcContext *ctxP, char *dataP)
{
  int len = msgLen(ctxP);
  rpc_tmMsgQueryServer view{{len, dataP}};
  if (view.cnvmsg(ctxP->ncP) != E_OK)
    return refuse();
  char *replyP = static_cast<char *>(malloc(TM_QUERY_REPLY_BUF));
  if (replyP == nullptr)
  {
    ReturnableObject ro = {E_NOMEM, 0, RO_KIND_OBJECT, 0xFFFFFFFFu, 0};
    char buf[RO_WIRE];
    int n = ro.roExport(buf);
    qxcSendReplyVa(ctxP, nullptr, n, buf, QXC_PL_END);
    return E_OK;
  }
  char *reqP = static_cast<char *>(malloc(static_cast<size_t>(len)));
  if (reqP == nullptr)
  {
    free(replyP);
    return E_NOMEM;
  }
  memcpy(reqP, dataP, static_cast<size_t>(len));
  const Request *rP = reinterpret_cast<const Request *>(reqP);
  Errno rc = E_OK;
  if (rP->id.tokType == objTypeBR || rP->id.tokType == objTypeFcntl)
  {
    rpc_tmMsgRangeRequest rv{{len - static_cast<int>(sizeof(Request)), reqP + sizeof(Request)}};
    if (rv.cnvmsg(ctxP->ncP) != E_OK)
      rc = refuse();
  }
  if (rc == E_OK)
  {
    int n = HandleQueryRequestInterface(ctxP, reqP, len, replyP);
    qxcSendReplyVa(ctxP, nullptr, n, replyP, QXC_PL_END);
  }
  free(reqP);
  free(replyP);
  return rc;
}

[[nodiscard]] Errno tmHandleTellServerMulti(RpcContext *ctxP, char *dataP)
{
  int len = msgLen(ctxP);
  int n = rpc_tmMsgMultiTellServer::nEntries(len);
  if (dataP == nullptr || n == 0)
    return refuse();
  // Converted and read in an aligned copy.
  MultiRequest *recs = static_cast<MultiRequest *>(malloc(sizeof(MultiRequest) * static_cast<size_t>(n)));
  if (recs == nullptr)
    return E_NOMEM;
  memcpy(recs, dataP, sizeof(MultiRequest) * static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
  {
    rpc_tmMsgMultiTellServer view{{static_cast<int>(sizeof(MultiRequest)), reinterpret_cast<char *>(&recs[i])}};
    if (view.cnvmsg(ctxP->ncP) != E_OK)
    {
      free(recs);
      return refuse();
    }
  }
  int32_t code = HandleTellRequestMultiInterface(ctxP, recs, n);
  free(recs);
  qxcSendReplyVa(ctxP, nullptr, 4, &code, QXC_PL_END);
  return E_OK;
}

[[nodiscard]] Errno tmHandleCleanup(RpcContext *ctxP, char *dataP)
{
  rpc_tmMsgCleanup view{{msgLen(ctxP), dataP}};
  if (view.cnvmsg(ctxP->ncP) != E_OK)
    return refuse();
  Request r;
  memcpy(&r, dataP, sizeof r);
  int32_t code = HandleCleanupRequestInterface(ctxP, &r);
  qxcSendReplyVa(ctxP, nullptr, 4, &code, QXC_PL_END);
  return E_OK;
}

[[nodiscard]] Errno tmHandleRevoke(RpcContext *ctxP, char *dataP)
{
  int len = msgLen(ctxP);
  rpc_tmMsgRevoke view{{len, dataP}};
  if (view.cnvmsg(ctxP->ncP) != E_OK)
    return refuse();
  // Read in an aligned copy, its revoke entries converted too.
  char *copyP = static_cast<char *>(malloc(static_cast<size_t>(len)));
  if (copyP == nullptr)
    return E_NOMEM;
  memcpy(copyP, dataP, static_cast<size_t>(len));
  // Byte-range and record-lock tokens are revoked with a range request:
  // its ranges follow the request, and the entries follow them.
  uint8_t tokType = reinterpret_cast<const Request *>(copyP)->id.tokType;
  bool isRange = tokType == objTypeBR || tokType == objTypeFcntl;
  int head = static_cast<int>(isRange ? sizeof(RangeRequest) : sizeof(Request));
  if (len < head)
  {
    free(copyP);
    return refuse();
  }
  if (isRange)
  {
    rpc_tmMsgRangeRequest rv{{len - static_cast<int>(sizeof(Request)), copyP + sizeof(Request)}};
    if (rv.cnvmsg(ctxP->ncP) != E_OK)
    {
      free(copyP);
      return refuse();
    }
  }
  int n = (len - head) / static_cast<int>(sizeof(revokeEntry));
  for (int i = 0; i < n; i++)
  {
    rpc_tmMsgRevokeEntries ev{{static_cast<int>(sizeof(revokeEntry)),
                               copyP + head + sizeof(revokeEntry) * static_cast<size_t>(i)}};
    if (ev.cnvmsg(ctxP->ncP) != E_OK)
    {
      free(copyP);
      return refuse();
    }
  }
  char reply[RO_WIRE];
  int rlen = isRange ? HandleRangeRevoke(ctxP, copyP, len, reply) : HandleRevokeRequest(ctxP, copyP, len, reply);
  free(copyP);
  if (rlen > 0)
  {
    qxcSendReplyVa(ctxP, nullptr, rlen, reply, QXC_PL_END);
    return E_OK;
  }
  return E_REPLY_LATER;
}

const QxcMsgDesc TmMsgHandlers[TM_NTYPES] = {
  {tmHandleTellObsolete, "tmMsgTellServer", 0},
  {tmHandleRevoke, "tmMsgRevoke", 0},
  {tmHandleQueryServer, "tmMsgQueryServer", 0},
  {tmHandleCleanup, "tmMsgCleanup", 0},
  {tmHandleTellServerMulti, "tmMsgMultiTellServer", 0},
  {tmHandleChangeCacheSize, "tmMsgChangeCacheSize", 0},
  {tmHandleTellServer, "tmMsgTellAcquire1", 0},
  {tmHandleTellServer, "tmMsgTellAcquire2", 0},
  {tmHandleTellServer, "tmMsgTellRelinquish", 0},
  {tmHandleTellServer, "tmMsgTellRelease", 0},
  {tmHandleTellServer, "tmMsgTellReset", 0},
  {tmHandleTellServer, "tmMsgBRTellAcquire1", 0},
  {tmHandleTellServer, "tmMsgBRTellAcquire2", 0},
  {tmHandleTellServer, "tmMsgBRTellRelinquish", 0},
  {tmHandleTellServer, "tmMsgBRTellRelease", 0},
  {tmHandleTellServer, "tmMsgBRTellReset", 0},
  {tmHandleRevoke, "tmMsgBRRevoke", 0},
};

}  // namespace

Errno tmIpcInit()
{
  return qxcRegisterService(TM_SERVICE, TM_VERSION, TM_NTYPES, TmMsgHandlers);
}
