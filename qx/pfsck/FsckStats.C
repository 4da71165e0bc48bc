// The check's status word and statistics (FsckStats.h).
#include "qx/pfsck/FsckStats.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"

void FsckStatus::set(int status)
{
  LOGASSERT(status == 0 || status == FsckEndedEarly || status == FsckRepaired || status == FsckDamageLeft ||
            status == FsckUncorrectable);
  int old = __atomic_load_n(&word, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&word, &old, old | status, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
  {
  }
}

void FsckStatus::mask(int status)
{
  LOGASSERT(status == 0 || status == FsckEndedEarly || status == FsckRepaired || status == FsckDamageLeft);
  int old = __atomic_load_n(&word, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&word, &old, old & ~status, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
  {
  }
}

Errno RepStats::Export(int bufLen, int *outLenP, char *bufP) const
{
  *outLenP = ExchangeLen;
  if (bufLen < ExchangeLen)
    return E_NOSPC;
  memcpy(bufP, this, ExchangeLen);
  return E_OK;
}

Errno RepStats::import(const NodeChar *, int length, const char *dataP)
{
  if (length != ExchangeLen || dataP == nullptr)
    return E_INVAL;
  int32_t in[4];
  memcpy(in, dataP, sizeof(in));
  // Any non-zero word in either byte order is non-zero: an OR needs no swap.
  int32_t *mine[4] = {&metaFilesExposed, &userFilesExposed, &metaFilesIllReplicated, &userFilesIllReplicated};
  for (int i = 0; i < 4; i++)
    if (in[i] != 0)
      __atomic_store_n(mine[i], 1, __ATOMIC_RELAXED);
  return E_OK;
}

void FsckStats::reinit()
{
  __atomic_store_n(&suppress, 0, __ATOMIC_RELAXED);
  for (int32_t &c : inodes)
    __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
  for (int64_t &c : blocks)
    __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
}

// Nothing to add leaves the counters' cache line alone: the scan's many
// threads add for every inode, most often 0.
void FsckStats::add(InodeCounter c, int32_t n)
{
  if (n != 0 && __atomic_load_n(&suppress, __ATOMIC_RELAXED) == 0)
    __atomic_add_fetch(&inodes[c], n, __ATOMIC_RELAXED);
}

void FsckStats::add(BlockCounter c, int64_t n)
{
  if (n != 0 && __atomic_load_n(&suppress, __ATOMIC_RELAXED) == 0)
    __atomic_add_fetch(&blocks[c], n, __ATOMIC_RELAXED);
}

Errno FsckStats::Export(int bufLen, int *outLenP, char *bufP) const
{
  *outLenP = ExchangeLen;
  if (bufLen < ExchangeLen)
    return E_NOSPC;
  FsckStats copy;
  copy.suppress = __atomic_load_n(&suppress, __ATOMIC_RELAXED);
  for (int i = 0; i < InodeCounters; i++)
    copy.inodes[i] = get(static_cast<InodeCounter>(i));
  for (int i = 0; i < BlockCounters; i++)
    copy.blocks[i] = get(static_cast<BlockCounter>(i));
  memcpy(bufP, &copy, ExchangeLen);
  return E_OK;
}

Errno FsckStats::import(const NodeChar *peerP, int length, const char *dataP)
{
  if (length != ExchangeLen || dataP == nullptr)
    return E_INVAL;
  FsckStats in;
  memcpy(&in, dataP, ExchangeLen);
  const bool swap = peerP != nullptr && peerP->otherByteOrder != 0;
  for (int i = 0; i < InodeCounters; i++)
  {
    int32_t v = swap ? static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(in.inodes[i]))) : in.inodes[i];
    __atomic_add_fetch(&inodes[i], v, __ATOMIC_RELAXED);
  }
  for (int i = 0; i < BlockCounters; i++)
  {
    int64_t v = swap ? static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(in.blocks[i]))) : in.blocks[i];
    __atomic_add_fetch(&blocks[i], v, __ATOMIC_RELAXED);
  }
  return E_OK;
}
