// The online check's allocation message records (OnlineAllocMsgs.h).
#include "qx/fs/alloc/OnlineAllocMsgs.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/DebugOutput.h"

namespace {

bool swapped(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

uint32_t wordAt(const char *p)
{
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

void swapWordAt(char *p)
{
  const uint32_t w = ByteSwap32(wordAt(p));
  memcpy(p, &w, sizeof w);
}

void swapDoubleAt(char *p)
{
  uint64_t w;
  memcpy(&w, p, sizeof w);
  w = ByteSwap64(w);
  memcpy(p, &w, sizeof w);
}

DiskUID uidAt(const char *p)
{
  DiskUID u;
  memcpy(&u, p, sizeof u);
  return u;
}

// The entry count at countOff of a message of len bytes, read in the
// sender's byte order: refused unless it is at most `most` and that many
// entries of `each` bytes fill the len - fixed bytes after the fixed part
// exactly.
Errno countAt(const char *dataP, size_t len, size_t fixed, size_t countOff, size_t each, uint32_t most,
              const NodeChar *ncP, uint32_t *nP)
{
  if (dataP == nullptr || len < fixed)
    return E_INVAL;
  uint32_t n = wordAt(dataP + countOff);
  if (swapped(ncP))
    n = ByteSwap32(n);
  const size_t room = len - fixed;
  if (n > most || n > room / each || static_cast<size_t>(n) * each != room)
    return E_INVAL;
  *nP = n;
  return E_OK;
}

constexpr uint32_t kSignedCountMost = 0x7fffffffu;  // a count the sender holds in an int32_t
constexpr uint32_t kUnsignedCountMost = 0xffffffffu;

}  // namespace

void cnvfspart(fspart *pP)
{
  pP->lowRegion = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(pP->lowRegion)));
  pP->highRegion = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(pP->highRegion)));
  pP->node = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(pP->node)));
  pP->poolId = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(pP->poolId)));
}

void setcifspart(fspart *pP, const NodeChar *ncP)
{
  pP->node = static_cast<int32_t>(rewriteNodeAddr(NodeAddr(pP->node), ncP).value());
}

Errno takeFSCKUidMsg(const char *dataP, size_t len, DiskUID *uidP)
{
  if (dataP == nullptr || len < FSCKUidMsgLen)
    return E_INVAL;
  *uidP = uidAt(dataP);
  return E_OK;
}

// ---- Type 2

Errno rpc_FSCKMsgStartMsg::cnvmsg(const NodeChar *ncP)
{
  const size_t fixed = sizeof(FSCKStartMsgHeader);
  uint32_t n = 0;
  Errno err = countAt(msgDataP, msgLen, fixed, offsetof(FSCKStartMsgHeader, nParts), sizeof(fspart),
                      kSignedCountMost, ncP, &n);
  if (err != E_OK)
    return err;
  memcpy(msgDataP + offsetof(FSCKStartMsgHeader, nParts), &n, sizeof n);
  for (uint32_t i = 0; i < n; i++)
  {
    char *p = msgDataP + fixed + i * sizeof(fspart);
    fspart part;
    memcpy(&part, p, sizeof part);
    if (swapped(ncP))
      cnvfspart(&part);
    setcifspart(&part, ncP);
    memcpy(p, &part, sizeof part);
  }
  return E_OK;
}

DiskUID rpc_FSCKMsgStartMsg::uid() const
{
  return uidAt(msgDataP);
}

int32_t rpc_FSCKMsgStartMsg::nParts() const
{
  return static_cast<int32_t>(wordAt(msgDataP + offsetof(FSCKStartMsgHeader, nParts)));
}

fspart rpc_FSCKMsgStartMsg::part(int32_t i) const
{
  fspart p;
  memcpy(&p, msgDataP + sizeof(FSCKStartMsgHeader) + static_cast<size_t>(i) * sizeof(fspart), sizeof p);
  return p;
}

// ---- Type 4

Errno rpc_FSCKMsgTerminate::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < sizeof(FSCKTerminateMsg))
    return E_INVAL;
  if (swapped(ncP))
    swapWordAt(msgDataP + offsetof(FSCKTerminateMsg, unused));
  return E_OK;
}

DiskUID rpc_FSCKMsgTerminate::uid() const
{
  return uidAt(msgDataP);
}

// ---- Type 6

Errno rpc_FSCKMsgAllocMsgs::cnvmsg(const NodeChar *ncP)
{
  const size_t fixed = sizeof(FSCKAllocMsgsHeader);
  uint32_t n = 0;
  Errno err = countAt(msgDataP, msgLen, fixed, offsetof(FSCKAllocMsgsHeader, nMsgs), sizeof(allocMsg),
                      kUnsignedCountMost, ncP, &n);
  if (err != E_OK)
    return err;
  memcpy(msgDataP + offsetof(FSCKAllocMsgsHeader, nMsgs), &n, sizeof n);
  if (!swapped(ncP))
    return E_OK;
  for (uint32_t i = 0; i < n; i++)
  {
    char *p = msgDataP + fixed + i * sizeof(allocMsg);
    swapDoubleAt(p + offsetof(allocMsg, sector));
    swapWordAt(p + offsetof(allocMsg, diskIndex));
  }
  return E_OK;
}

DiskUID rpc_FSCKMsgAllocMsgs::uid() const
{
  return uidAt(msgDataP);
}

uint32_t rpc_FSCKMsgAllocMsgs::nMsgs() const
{
  return wordAt(msgDataP + offsetof(FSCKAllocMsgsHeader, nMsgs));
}

allocMsg rpc_FSCKMsgAllocMsgs::msg(uint32_t i) const
{
  allocMsg m;
  memcpy(&m, msgDataP + sizeof(FSCKAllocMsgsHeader) + static_cast<size_t>(i) * sizeof(allocMsg), sizeof m);
  return m;
}

// ---- The routing table

AllocMsgDest::AllocMsgDest(uint32_t count, const fspart *fromP, Errno *errP)
{
  *errP = E_OK;
  if (count == 0)
    return;
  partsP = new (std::nothrow) fspart[count];
  if (partsP == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }
  memcpy(partsP, fromP, sizeof(fspart) * count);
  n = count;
}

void AllocMsgDest::copy(char *bufP) const
{
  memcpy(bufP, &n, sizeof n);
  if (n > 0)
    memcpy(bufP + 4, partsP, sizeof(fspart) * n);
}

Errno AllocMsgDest::fromSerialized(const char *dataP, size_t len, const NodeChar *ncP, AllocMsgDest **destPP)
{
  *destPP = nullptr;
  uint32_t n = 0;
  Errno err = countAt(dataP, len, 4, 0, sizeof(fspart), kSignedCountMost, ncP, &n);
  if (err != E_OK)
    return err;
  if (n == 0)
    return E_OK;
  fspart *inP = new (std::nothrow) fspart[n];
  if (inP == nullptr)
    return E_NOMEM;
  memcpy(inP, dataP + 4, sizeof(fspart) * n);
  for (uint32_t i = 0; i < n; i++)
  {
    if (swapped(ncP))
      cnvfspart(&inP[i]);
    setcifspart(&inP[i], ncP);
  }
  auto *dP = new (std::nothrow) AllocMsgDest(n, inP, &err);
  delete[] inP;
  if (dP == nullptr || err != E_OK)
  {
    delete dP;
    return E_NOMEM;
  }
  *destPP = dP;
  return E_OK;
}

void AllocMsgDest::dump(int client) const
{
  char host[IPADDR_STRLEN + 16];
  dcprintf(client, "  AllocMsgDest %d parts\n", static_cast<int>(n));
  for (uint32_t i = 0; i < n; i++)
  {
    const fspart &p = partsP[i];
    dcprintf(client, "    poolId %d region %d to %d host %s\n", p.poolId, p.lowRegion, p.highRegion,
             NodeAddr(p.node).tostring(host));
  }
}
