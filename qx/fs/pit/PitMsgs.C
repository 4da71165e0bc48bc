// The traversal's records, their converters and views (PitMsgs.h).
#include "qx/fs/pit/PitMsgs.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/RepairResult.h"

namespace {

bool swapped(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

int32_t swap32(int32_t v)
{
  return static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(v)));
}

int64_t swap64(int64_t v)
{
  return static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(v)));
}

void cnvStartRec(PitStartRec *rP)
{
  cnvHiResTime(&rP->time);
  rP->pitWhat = swap32(rP->pitWhat);
  rP->userWhat = swap32(rP->userWhat);
  rP->priority = swap32(rP->priority);
  rP->maxNodesWorking = swap32(rP->maxNodesWorking);
  rP->filesetId = ByteSwap32(rP->filesetId);
}

// One pool array at *offP: its count (at most 8, every id inside the
// message) and ids read out, converted; the offset moved past it.
Errno readPools(const char *dataP, size_t len, size_t *offP, bool swap, int32_t *nP, SGPoolId *ids)
{
  int32_t n = 0;
  if (len - *offP < sizeof n)
    return E_INVAL;
  memcpy(&n, dataP + *offP, sizeof n);
  *offP += sizeof n;
  if (swap)
    n = swap32(n);
  if (n < 0 || n > SGPoolIdList::MaxPools || (len - *offP) / sizeof(SGPoolId) < static_cast<size_t>(n))
    return E_INVAL;
  for (int i = 0; i < n; i++)
  {
    SGPoolId id;
    memcpy(&id, dataP + *offP, sizeof id);
    *offP += sizeof id;
    ids[i] = swap ? swap32(id) : id;
  }
  *nP = n;
  return E_OK;
}

bool isPurpose(int32_t w)
{
  return w >= PitForDebug && w <= PitForDelFileset;
}

}  // namespace

// ---- Items

PitWorkStruct pitToWire(const PitWorkItem &item)
{
  PitWorkStruct w;
  w.startInode = item.startInode;
  w.endInode = item.endInode;
  w.startBlock = item.startBlock;
  w.endBlock = item.endBlock;
  w.snapId = item.snapId;
  w.node = static_cast<int32_t>(item.node.value());
  return w;
}

Errno pitFromWire(const PitWorkStruct &w, int64_t inodeLimit, PitWorkItem *itemP)
{
  *itemP = PitWorkItem::empty();
  if (w.startInode == -1 && w.endInode == -1 && w.startBlock == -1 && w.endBlock == -1 && w.snapId == -1 &&
      w.node == -1)
    return E_OK;
  if (inodeLimit > INT32_MAX)
    inodeLimit = INT32_MAX;
  if (w.startInode < 0 || w.endInode <= w.startInode || w.endInode > inodeLimit || w.snapId < 0)
    return E_INVAL;
  const bool inodeRange = w.startBlock == -1 && w.endBlock == -1;
  if (!inodeRange && (w.startBlock < 0 || w.endBlock <= w.startBlock))
    return E_INVAL;
  itemP->startInode = static_cast<int32_t>(w.startInode);
  itemP->endInode = static_cast<int32_t>(w.endInode);
  itemP->startBlock = w.startBlock;
  itemP->endBlock = w.endBlock;
  itemP->snapId = w.snapId;
  itemP->node = NodeAddr(w.node);
  return E_OK;
}

void cnvPitWorkStruct(PitWorkStruct *wP)
{
  wP->startInode = swap64(wP->startInode);
  wP->endInode = swap64(wP->endInode);
  wP->startBlock = swap64(wP->startBlock);
  wP->endBlock = swap64(wP->endBlock);
  wP->snapId = swap32(wP->snapId);
  wP->node = swap32(wP->node);
}

void setciPitWorkStruct(PitWorkStruct *wP, const NodeChar *ncP)
{
  wP->node = static_cast<int32_t>(rewriteNodeAddr(NodeAddr(wP->node), ncP).value());
}

void pitErrorsToWire(const ErrorDetails &d, int32_t *words)
{
  const int32_t w[PitErrorWords] = {d.avail, d.brok, d.repg, d.reps, d.bal, d.other, d.ok, d.total, d.err};
  memcpy(words, w, sizeof w);
}

void pitErrorsFromWire(const int32_t *words, ErrorDetails *dP)
{
  int32_t w[PitErrorWords];
  memcpy(w, words, sizeof w);
  dP->avail = w[0];
  dP->brok = w[1];
  dP->repg = w[2];
  dP->reps = w[3];
  dP->bal = w[4];
  dP->other = w[5];
  dP->ok = w[6];
  dP->total = w[7];
  dP->err = w[8];
}

// ---- PIT_Start

Errno rpc_PitStart::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < PitStartMinLen)
    return E_INVAL;
  memcpy(&rec, msgDataP, sizeof rec);
  const bool swap = swapped(ncP);
  if (swap)
    cnvStartRec(&rec);
  if (!isPurpose(rec.pitWhat) || rec.maxNodesWorking < 1 || rec.maxNodesWorking > PitMaxNodesWorking + 1)
    return E_INVAL;
  size_t off = sizeof rec;
  for (int k = 0; k < 2; k++)
    if (readPools(msgDataP, msgLen, &off, swap, &nPools[k], pools[k]) != E_OK)
      return E_INVAL;
  const char *nul = off < msgLen ? static_cast<const char *>(memchr(msgDataP + off, '\0', msgLen - off)) : nullptr;
  if (nul == nullptr || nul == msgDataP + off)
    return E_INVAL;
  nameP = msgDataP + off;
  const size_t after = static_cast<size_t>(nul - msgDataP) + 1;
  afterNameP = msgDataP + after;
  afterNameLen = msgLen - after;
  // A file-id run carries its packet; no other start carries anything.
  if ((rec.userWhat & PitFileIdRun) == 0)
    return afterNameLen == 0 ? E_OK : E_INVAL;
  // The packet's count, read out of the unaligned bytes: at most 256
  // entries, all of them in the message.
  const size_t head = offsetof(PitWorkerPacket, ranges);
  int32_t n = -1;
  if (afterNameLen >= head)
    memcpy(&n, afterNameP, sizeof n);
  if (swap)
    n = swap32(n);
  if (n < 0 || n > MAX_FIDU_DISK_ADDRESSES || afterNameLen != head + static_cast<size_t>(n) * sizeof(FiduRange))
    return E_INVAL;
  return E_OK;
}

Errno rpc_PitStart::buildPoolLists(SGPoolIdList *repairP, SGPoolIdList *deleteP) const
{
  SGPoolIdList *lists[2] = {repairP, deleteP};
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < nPools[k]; i++)
    {
      Errno err = lists[k]->addToList(pools[k][i]);
      if (err != E_OK)
        return err;
    }
  return E_OK;
}

Errno rpc_workerPacket::cnvmsg(const NodeChar *ncP)
{
  const size_t head = offsetof(PitWorkerPacket, ranges);
  if (msgDataP == nullptr || msgLen < head)
    return E_INVAL;
  auto *pP = reinterpret_cast<PitWorkerPacket *>(msgDataP);
  const bool swap = swapped(ncP);
  int32_t n = swap ? swap32(pP->nDiskAddr) : pP->nDiskAddr;
  if (n < 0 || n > MAX_FIDU_DISK_ADDRESSES || (msgLen - head) / sizeof(FiduRange) < static_cast<size_t>(n))
    return E_INVAL;
  pP->nDiskAddr = n;
  for (int i = 0; swap && i < n; i++)
  {
    FiduRange &r = pP->ranges[i];
    r.disk = swap32(r.disk);
    r.start = swap64(r.start);
    r.end = swap64(r.end);
  }
  return E_OK;
}

// ---- PIT_GetInodes

Errno rpc_PitWorkRequest_rpc::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < sizeof rec)
    return E_INVAL;
  memcpy(&rec, msgDataP, sizeof rec);
  if (swapped(ncP))
  {
    rec.units = swap32(rec.units);
    cnvPitWorkStruct(&rec.returned);
    cnvPitWorkStruct(&rec.completed);
    rec.error = swap32(rec.error);
    for (int32_t &w : rec.errorDetails)
      w = swap32(w);
  }
  setciPitWorkStruct(&rec.returned, ncP);
  setciPitWorkStruct(&rec.completed, ncP);
  return rec.units >= 1 && rec.units <= 16 ? E_OK : E_INVAL;
}

Errno rpc_PitWorkReply::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < sizeof rec)
    return E_INVAL;
  memcpy(&rec, msgDataP, sizeof rec);
  if (swapped(ncP))
    cnvPitWorkStruct(&rec.item);
  setciPitWorkStruct(&rec.item, ncP);
  return E_OK;
}

// ---- PIT_Stop

Errno rpc_PitStop::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < sizeof rec)
    return E_INVAL;
  memcpy(&rec, msgDataP, sizeof rec);
  if (swapped(ncP))
  {
    cnvHiResTime(&rec.time);
    rec.error = swap32(rec.error);
  }
  return E_OK;
}
