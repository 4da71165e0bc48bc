// The allocation messages' records: byte-order converters and node-address
// rewrites (allocMrpc.h).
#include "qx/fs/alloc/allocMrpc.h"

#include "qx/classes/basic/BigEndian.h"
#include "qx/disk/fsDiskAddr.h"

// The stored forms that travel unconverted inside the records.
static_assert(sizeof(fsDiskAddr) == sizeof(allocMsgAllocBlock::fsDA));
static_assert(sizeof(DiskAddr96) == sizeof(allocReplyAllocBlock::da));

namespace {

void swap32(void *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  v = ByteSwap32(v);
  memcpy(p, &v, 4);
}

void swap16(void *p)
{
  uint16_t v;
  memcpy(&v, p, 2);
  v = static_cast<uint16_t>((v >> 8) | (v << 8));
  memcpy(p, &v, 2);
}

// A count as it will read after conversion, kept within the record's
// places (a count from a peer is never trusted to size a walk).
int countOf(int32_t raw, bool swapped, int places)
{
  int32_t n = raw;
  if (swapped)
    swap32(&n);
  if (n < 0)
    return 0;
  return n > places ? places : n;
}

}  // namespace

void cnvSGPoolId(SGPoolId *p) { swap32(p); }
void cnvErrno(Errno *p) { swap32(p); }
void cnvInt32(int32_t *p) { swap32(p); }

void cnvallocMsgRequestRegion(allocMsgRequestRegion *p)
{
  cnvAMCursorId(&p->cursorId);
  swap16(&p->type);
  swap16(&p->size);
  cnvAllocMask(&p->fgAvail);
  swap32(&p->max);
  swap32(&p->disk);
  swap32(&p->shipNode);
  swap32(&p->poolId);
}

void cnvallocMsgQueryRegion(allocMsgQueryRegion *p)
{
  swap32(&p->nRegions);
  swap32(&p->poolId);
}

void cnvallocMsgUpdateRegion(allocMsgUpdateRegion *p)
{
  cnvAllocCStatus(&p->cStatus);
  swap32(&p->nRegions);
  swap32(&p->nDisksInMsg);
  swap32(&p->poolId);
}

void cnvallocMsgUpdateRegionData(allocMsgUpdateRegionData *p)
{
  cnvAllocRegionInfo(&p->info);
  swap32(&p->nDisksFreeInfo);
}

void cnvallocMsgRequestFreeSpace(allocMsgRequestFreeSpace *p)
{
  cnvBoolean(&p->acceptCached);
  swap32(&p->poolId);
}

void cnvallocMsgRequestOwnership(allocMsgRequestOwnership *p)
{
  cnvRegionId(&p->regionId);
  cnvBoolean(&p->force);
  swap32(&p->poolId);
}

void cnvallocMsgUpdateISegment(allocMsgUpdateISegment *p)
{
  swap32(&p->nSegments);
}

void cnvallocMsgCloseCursor(allocMsgCloseCursor *p)
{
  cnvAMCursorId(&p->cursorId);
  cnvBoolean(&p->keepAccess);
}

void cnvallocMsgBeginRecovery(allocMsgBeginRecovery *p)
{
  swap32(&p->allNodes);
  swap32(&p->working);
  cnvAMRealTime(&p->startTime);
  swap32(&p->poolId);
  cnvAllocMStatus(&p->mStatus);
}

void cnvallocMsgReduceRegions(allocMsgReduceRegions *p)
{
  cnvAllocMStatus(&p->mStatus);
  swap32(&p->poolId);
  swap32(&p->zero);
}

void cnvallocMsgRevokeOwnership(allocMsgRevokeOwnership *p)
{
  cnvRegionId(&p->regionId);
  swap32(&p->poolId);
}

void cnvallocMsgFlushDealloc(allocMsgFlushDealloc *p)
{
  swap32(&p->flushArg);
  swap32(&p->nPools);
}

void cnvallocMsgAllocBlock(allocMsgAllocBlock *p)
{
  cnvAMCursorId(&p->cursorId);
  swap32(&p->cursorDisk);
  cnvAllocMask(&p->fgMask);
  swap32(&p->disk);
  swap32(&p->nSub);
  swap32(&p->data);
  swap32(&p->rep);
  swap32(&p->poolId);
}

void cnvallocMsgDeallocBlock(allocMsgDeallocBlock *p)
{
  cnvRegionId(&p->regionId);
  swap32(&p->nElements);
  swap32(&p->poolId);
}

void cnvallocReplyRequestRegion(allocReplyRequestRegion *p, bool countSwapped)
{
  int n = countOf(p->nRegions, countSwapped, AllocMsgMaxRegions);
  cnvAllocReplyGeneric(&p->hdr);
  swap32(&p->hdr.pad);  // the cursor id
  swap32(&p->shipNode);
  swap32(&p->nRegions);
  for (int i = 0; i < n; i++)
    cnvAllocRegionInfo(&p->regions[i]);
}

void cnvallocReplyQueryRegion(allocReplyQueryRegion *p, bool countSwapped)
{
  int n = countOf(p->hdr.pad, countSwapped, AllocMsgMaxRegions);
  cnvAllocReplyGeneric(&p->hdr);
  swap32(&p->hdr.pad);
  for (int i = 0; i < n; i++)
    cnvAllocRegionInfo(&p->regions[i]);
}

void cnvallocReplyUpdateRegion(allocReplyUpdateRegion *p, bool countSwapped)
{
  int n = countOf(p->hdr.pad, countSwapped, AllocMsgMaxRegions);
  cnvAllocReplyGeneric(&p->hdr);
  swap32(&p->hdr.pad);
  cnvAllocMStatus(&p->mStatus);
  for (int i = 0; i < n; i++)
    swap32(&p->regErr[i]);
}

void cnvallocReplyRequestFreeSpace(allocReplyRequestFreeSpace *p)
{
  cnvAllocReplyGeneric(&p->hdr);
  swap32(&p->hdr.pad);  // broken regions met
  cnvAMRealTime(&p->completed);
  swap32(&p->nDisks);
}

void cnvallocReplyRequestOwnership(allocReplyRequestOwnership *p)
{
  cnvAllocReplyGeneric(&p->hdr);
  cnvAllocRegionInfo(&p->region);
}

void cnvallocReplyBeginRecovery(allocReplyBeginRecovery *p)
{
  cnvAllocReplyGeneric(&p->hdr);
  cnvAllocCStatus(&p->cStatus);
}

void cnvallocReplyAllocBlock(allocReplyAllocBlock *p)
{
  swap32(&p->msgType);
  swap32(&p->msgLength);
  cnvAMTime(&p->amTime);
  swap32(&p->err);
}

void setciallocMsgRequestRegion(allocMsgRequestRegion *p, const NodeChar *ncP)
{
  p->shipNode = rewriteNodeAddr(p->shipNode, ncP);
}

void setciallocReplyRequestRegion(allocReplyRequestRegion *p, const NodeChar *ncP)
{
  p->shipNode = rewriteNodeAddr(p->shipNode, ncP);
  int n = countOf(p->nRegions, false, AllocMsgMaxRegions);
  for (int i = 0; i < n; i++)
    setciAllocRegionInfo(&p->regions[i], ncP);
}

void setciallocReplyQueryRegion(allocReplyQueryRegion *p, const NodeChar *ncP)
{
  int n = countOf(p->hdr.pad, false, AllocMsgMaxRegions);
  for (int i = 0; i < n; i++)
    setciAllocRegionInfo(&p->regions[i], ncP);
}

void setciallocReplyRequestOwnership(allocReplyRequestOwnership *p, const NodeChar *ncP)
{
  setciAllocRegionInfo(&p->region, ncP);
}
