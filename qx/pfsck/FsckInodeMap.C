// The observed inode map (FsckInodeMap.h).
#include "qx/pfsck/FsckInodeMap.h"

#include <string.h>

#include <algorithm>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/stripe/StripeGroup.h"

FsckInodeMap::FsckInodeMap(int nInodes_, StripeGroup *sgP_, Errno *errP)
  : FsckBitmap(nInodes_, sgP_->sgDesc.fullBlockSize, errP), nInodes(nInodes_ > 0 ? nInodes_ : 0), sgP(sgP_)
{
}

Errno FsckInodeMap::iInit(int start, int end)
{
  if (start < 0 || end < start || static_cast<int64_t>(end) - start + 1 > nInodes)
    return E_INVAL;
  Errno err = reset(nInodes);
  if (err != E_OK)
    return err;
  startInode = start;
  endInode = end;
  const int64_t size = static_cast<int64_t>(end) - start + 1;
  if (size < nInodes)
    setRange(size, nInodes - 1);
  return E_OK;
}

int FsckInodeMap::setInode(int i)
{
  LOGASSERT(inRange(i));
  return set(static_cast<int64_t>(i) - startInode);
}

int FsckInodeMap::testInode(int i) const
{
  LOGASSERT(inRange(i));
  return test(static_cast<int64_t>(i) - startInode);
}

void FsckInodeMap::Export(int requestInode, int *lastInodeOutP, int inLength, int *outLenP, char *bufP) const
{
  LOGASSERT(inRange(requestInode) && (requestInode - startInode) % 32 == 0 && inLength >= 0);
  int64_t last = endInode;
  int64_t length = 4 * ((last - requestInode + 32) / 32);
  if (inLength < length)
  {
    last = std::min<int64_t>(static_cast<int64_t>(requestInode) + inLength / 4 * 32 - 1, endInode);
    length = 4 * ((last - requestInode + 32) / 32);
    LOGASSERT(length <= inLength);
  }
  *lastInodeOutP = static_cast<int>(last);
  FsckBitmap::Export(static_cast<int64_t>(requestInode) - startInode, static_cast<int>(length), outLenP, bufP);
}

Errno FsckInodeMap::import(const NodeChar *peerP, int firstInode, int lastInode, int length, const char *dataP)
{
  if (!inRange(firstInode) || !inRange(lastInode) || lastInode < firstInode || length < 0 || length % 4 != 0 ||
      (length > 0 && dataP == nullptr))
    return E_INVAL;
  const int64_t words = length / 4;
  if (words > (static_cast<int64_t>(lastInode) - firstInode + 32) / 32)
    return E_INVAL;
  const bool swap = peerP != nullptr && peerP->otherByteOrder != 0;
  for (int64_t w = 0; w < words; w++)
  {
    uint32_t word;
    memcpy(&word, dataP + w * 4, 4);
    if (swap)
      word = ByteSwap32(word);
    for (int bit = 0; bit < 32 && word != 0; bit++)
    {
      int64_t i = firstInode + 32 * w + bit;
      if (i > lastInode)
        break;
      if ((word & (0x80000000u >> bit)) != 0)
        set(i - startInode);
    }
  }
  return E_OK;
}
