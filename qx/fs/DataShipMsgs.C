// The data-shipping service's records and their converters
// (DataShipMsgs.h).
#include "qx/fs/DataShipMsgs.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/OpenFile.h"

namespace {

void swap32(uint32_t *p)
{
  *p = ByteSwap32(*p);
}
void swap32(int32_t *p)
{
  *p = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(*p)));
}
void swap64(int64_t *p)
{
  *p = static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(*p)));
}

bool hasList(int type)
{
  return type == dsMsgStartHint || type == dsMsgBegin || type == dsMsgUpdateMode;
}

// The slot count of a message with a list, in the sender's order.
int64_t slotCount(int type, const char *dataP, bool swapped)
{
  uint32_t n = type == dsMsgStartHint ? recordAt<dsHintRequestInfo>(dataP).nDSAgentSlots
                                      : recordAt<dsChgModeInfo>(dataP).nDSAgentSlots;
  if (swapped)
    n = ByteSwap32(n);
  return static_cast<int32_t>(n);
}

}  // namespace

void cnvdsFileId(dsFileId *p)
{
  swap64(&p->inodeNum);
  swap32(&p->genNum);
  swap32(&p->snapId);
  swap32(&p->filesetId);
}

void cnvdsHintRequestInfo(dsHintRequestInfo *p)
{
  cnvdsFileId(&p->id);
  swap32(&p->nInstances);
  swap32(&p->openFlags);
  swap32(&p->dsPartitionSize);
  swap32(&p->nDSAgentSlots);
}

void cnvdsChgModeInfo(dsChgModeInfo *p)
{
  cnvdsFileId(&p->id);
  swap32(&p->dsMode);
  swap32(&p->resultRC);
  swap32(&p->dsPartitionSize);
  swap32(&p->nDSAgentSlots);
}

void cnvdsPrefetchList(dsPrefetchList *p)
{
  swap32(&p->nBlocks);
  for (int64_t &b : p->blocks)
    swap64(&b);
}

void cnvdsRWRequestHeader(dsRWRequestHeader *p)
{
  cnvdsFileId(&p->fileId);
  swap32(&p->opType);
  swap32(&p->appendAtEnd);
  p->appendAtEnd = p->appendAtEnd != 0 ? 1 : 0;
  swap64(&p->offset);
  swap32(&p->bufLen);
  swap32(&p->appendLen);
  swap64(&p->partitionNum);
  cnvdsPrefetchList(&p->prefetchList);
}

void cnvdsRWReplyHeader(dsRWReplyHeader *p)
{
  swap32(&p->nBytesXfered);
  swap64(&p->appendOffset);
}

void cnvdsPrefetchRequestInfo(dsPrefetchRequestInfo *p)
{
  cnvdsFileId(&p->fileId);
  swap64(&p->block);
}

uint32_t dsMinMsgLen(int type)
{
  switch (type)
  {
    case dsMsgStartHint:
      return sizeof(dsHintRequestInfo);
    case dsMsgStopHint:
      return sizeof(dsStopHintMsg);
    case dsMsgVoteHint:
      return DS_VOTE_MSG_LEN;
    default:
      return sizeof(dsChgModeInfo);
  }
}

Errno dsReadMsg(int type, char *dataP, uint32_t len, const NodeChar *ncP)
{
  if (type < dsMsgStartHint || type > dsMsgUpdateMode || dataP == nullptr || len < dsMinMsgLen(type))
    return E_INVAL;
  const bool swapped = ncP != nullptr && ncP->otherByteOrder != 0;
  int64_t n = 0;
  if (hasList(type))
  {
    // The count is checked in the sender's order before anything moves.
    n = slotCount(type, dataP, swapped);
    if (n < 0 || static_cast<uint64_t>(len - dsMinMsgLen(type)) < static_cast<uint64_t>(n) * sizeof(NodeAddr))
      return E_INVAL;
  }
  if (swapped)
  {
    if (type == dsMsgStartHint)
      convertAt<dsHintRequestInfo>(dataP, cnvdsHintRequestInfo);
    else if (type == dsMsgStopHint)
      convertAt<dsFileId>(dataP, cnvdsFileId);
    else
      convertAt<dsChgModeInfo>(dataP, cnvdsChgModeInfo);
    if (type == dsMsgVoteHint)
      convertAt<int32_t>(dataP + sizeof(dsChgModeInfo), swap32);
  }
  if (type != dsMsgStartHint && type != dsMsgStopHint)
  {
    // A Boolean of any value reads 0 or 1.
    char *staleP = dataP + offsetof(dsChgModeInfo, markStale);
    int32_t stale = recordAt<int32_t>(staleP) != 0 ? 1 : 0;
    memcpy(staleP, &stale, sizeof stale);
  }
  char *listP = dataP + dsMinMsgLen(type);
  for (int64_t i = 0; i < n; i++)
  {
    char *p = listP + i * static_cast<int64_t>(sizeof(NodeAddr));
    uint32_t w = recordAt<uint32_t>(p);
    if (swapped)
      w = ByteSwap32(w);
    w = rewriteNodeAddr(NodeAddr(static_cast<int32_t>(w)), ncP).value();
    memcpy(p, &w, sizeof w);
  }
  return E_OK;
}

Errno dsReadXferMsg(int type, char *dataP, uint32_t len, const NodeChar *ncP)
{
  const bool swapped = ncP != nullptr && ncP->otherByteOrder != 0;
  if (dataP == nullptr)
    return E_INVAL;
  if (type == dsMsgPrefetch)
  {
    if (len < sizeof(dsPrefetchRequestInfo))
      return E_INVAL;
    if (swapped)
      convertAt<dsPrefetchRequestInfo>(dataP, cnvdsPrefetchRequestInfo);
    return recordAt<dsPrefetchRequestInfo>(dataP).block < 0 ? E_INVAL : E_OK;
  }
  if ((type != dsMsgReadData && type != dsMsgWriteData) || len < sizeof(dsRWRequestHeader))
    return E_INVAL;
  if (swapped)
    convertAt<dsRWRequestHeader>(dataP, cnvdsRWRequestHeader);
  const dsRWRequestHeader h = recordAt<dsRWRequestHeader>(dataP);
  const bool write = type == dsMsgWriteData;
  if (h.opType < DS_OP_READ || h.opType > DS_OP_APPEND || (h.opType != DS_OP_READ) != write)
    return E_INVAL;
  if (h.prefetchList.nBlocks < 0 || h.prefetchList.nBlocks > DS_MAX_PREFETCH_BLOCKS)
    return E_INVAL;
  if (h.bufLen == 0 || h.bufLen > (1u << 30) || h.offset < 0 || h.offset > INT64_MAX - h.bufLen ||
      h.partitionNum < 0)
    return E_INVAL;
  if (write && len - sizeof(dsRWRequestHeader) < h.bufLen)
    return E_INVAL;
  // A Boolean of any value reads 0 or 1.
  char *appendP = dataP + offsetof(dsRWRequestHeader, appendAtEnd);
  int32_t append = h.appendAtEnd != 0 ? 1 : 0;
  memcpy(appendP, &append, sizeof append);
  return E_OK;
}

Errno dsReadXferReply(bool isRead, char *dataP, uint32_t len, uint32_t asked, const NodeChar *ncP)
{
  if (dataP == nullptr || len < sizeof(dsRWReplyHeader))
    return E_INVAL;
  if (ncP != nullptr && ncP->otherByteOrder != 0)
    convertAt<dsRWReplyHeader>(dataP, cnvdsRWReplyHeader);
  const uint32_t n = recordAt<dsRWReplyHeader>(dataP).nBytesXfered;
  if (n > asked || (isRead && len - sizeof(dsRWReplyHeader) < n))
    return E_INVAL;
  return E_OK;
}

const char *dsAgentListOf(int type, const char *dataP)
{
  return dataP + dsMinMsgLen(type);
}

NodeAddr dsListEntry(const char *listP, int32_t i)
{
  return NodeAddr(recordAt<int32_t>(listP + static_cast<size_t>(i) * sizeof(NodeAddr)));
}

dsFileId dsFileIdOf(const OpenFile *ofP)
{
  dsFileId id;
  memset(&id, 0, sizeof id);
  id.fsId.word[0] = ofP->key.w[0];
  id.fsId.word[1] = ofP->key.w[1];
  id.inodeNum = static_cast<int32_t>(ofP->key.w[2]);
  id.genNum = ofP->metadata.getGeneration().get();
  id.snapId = ofP->key.w[3];
  id.filesetId = static_cast<uint32_t>(ofP->getFilesetId());
  return id;
}
