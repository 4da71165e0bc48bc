#include "qx/cfgmgr/sgmgr/SgmTakeoverRecords.h"

#include <string.h>

#include "qx/cfgmgr/RecordCursor.h"

TakeoverQueryReply takeoverReplyUnknown()
{
  TakeoverQueryReply r{};
  r.logGroup = -1;
  r.spareLogDA = *DiskAddr96::invalidDiskAddrP;
  r.llMigrRange = noLLMigrateRange();
  r.panicState = TakeoverNotPanicked;
  return r;
}

Errno decodeTakeoverQuery(const char *dataP, uint32_t len, bool swap, SgmTakeoverQueryRec *outP)
{
  if (dataP == nullptr)
    return E_INVAL;
  RecordCursor c(const_cast<char *>(dataP), len, swap);
  char *p = nullptr;
  if (!c.bytes(sizeof(DiskUID), &p))
    return E_INVAL;
  memcpy(&outP->uid, p, sizeof(DiskUID));
  char *nameP = nullptr;
  if (!c.name(&nameP) || !c.i32(&outP->mgrSeq))
    return E_INVAL;
  outP->nameP = nameP;
  return E_OK;
}

Errno decodeTakeoverReply(const char *dataP, uint32_t len, bool swap, TakeoverQueryReply *outP)
{
  if (dataP == nullptr || len < sizeof(TakeoverQueryReply))
    return E_INVAL;
  RecordCursor c(const_cast<char *>(dataP), len, swap);
  char *p = nullptr;
  int64_t w = 0;
  (void)c.u32(&outP->flags);
  (void)c.i32(&outP->logGroup);
  (void)c.bytes(sizeof(DiskAddr96), &p);
  memcpy(&outP->spareLogDA, p, sizeof(DiskAddr96));
  (void)c.u32(&outP->unused1);
  (void)c.u64(&w);
  outP->llMigrRange.inodeNum = static_cast<uint64_t>(w);
  (void)c.i32(&outP->llMigrRange.snapId);
  (void)c.i32(&outP->llMigrRange.unused);
  (void)c.u64(&outP->llMigrRange.fromBlock);
  (void)c.u64(&outP->llMigrRange.toBlock);
  (void)c.i32(&outP->panicState);
  int32_t exp = 0;
  (void)c.i32(&exp);
  outP->fluxarExport = exp != 0 ? 1 : 0;
  return E_OK;
}
