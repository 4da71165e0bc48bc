// The fileset-operations message (see FsetOpsMsg.h).
#include "qx/cfgmgr/sgmgr/FsetOpsMsg.h"

#include <string.h>

Errno (*fsetOpsHandlerP)(RpcContext *rctxP, char *dataP) = nullptr;

Errno decodeFsetOps(const char *dataP, uint32_t len, bool swap, FsetOpsHeader *hdrP, FsetMsgRpc *entriesP)
{
  if (dataP == nullptr || len < sizeof(FsetOpsHeader))
    return E_INVAL;
  memcpy(hdrP, dataP, sizeof *hdrP);
  if (swap)
  {
    hdrP->flags = __builtin_bswap32(hdrP->flags);
    hdrP->count = __builtin_bswap32(hdrP->count);
  }
  const uint32_t n = hdrP->count;
  // The count is checked against what arrived before it is multiplied.
  if (n > FsetOpsMaxEntries || (len - sizeof(FsetOpsHeader)) / sizeof(FsetMsgRpc) < n)
    return E_INVAL;
  if ((hdrP->flags & ~FsetOpKnown) != 0 || ((hdrP->flags & FsetOpQuiesce) && (hdrP->flags & FsetOpResume)))
    return E_INVAL;
  memcpy(entriesP, dataP + sizeof(FsetOpsHeader), n * sizeof(FsetMsgRpc));
  for (uint32_t i = 0; swap && i < n; i++)
  {
    entriesP[i].rootInode = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(entriesP[i].rootInode)));
    entriesP[i].filesetId = __builtin_bswap32(entriesP[i].filesetId);
  }
  return E_OK;
}
