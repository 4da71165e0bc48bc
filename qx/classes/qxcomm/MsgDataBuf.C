// Buffers of received messages (see MsgDataBuf.h).
#include "qx/classes/qxcomm/MsgDataBuf.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/PendMsgTab.h"
#include "qx/classes/qxcomm/qxcWait.h"
#include "qx/tasking/DebugOutput.h"

MsgDataBuf::~MsgDataBuf()
{
  if (toBeFreed)
    MsgBufPool::release(dataP);
}

Errno MsgDataBuf::allocBuf(const QxcMsgHeader *hdrP)
{
  LOGASSERT_TEXT(dataP == nullptr, "dataP == __null");
  LOGASSERT_TEXT(toBeFreed == 0, "toBeFreed == 0");
  uint32_t len = hdrP->msg_len;
  if (len == 0)
    return E_OK;
  if (len > MAX_MSG_LEN)
    return E_MSGSIZE;
  if (hdrP->msg_type == MSGT_REPLY && (hdrP->replyBufFlag & QXC_REPLY_BUF_FLAG) != 0)
  {
    // Straight into the caller's reply buffer when it is large enough.
    int i;
    pending->mutex.acquire();
    MsgRecord *recP = pending->find(hdrP->msg_id, hdrP->sender, &i);
    if (recP != nullptr)
    {
      QxcReply &r = recP->replyP[i];
      if (r.reply_data != nullptr && r.reply_len >= static_cast<int>(len))
        dataP = r.reply_data;
      recP->mutex.release();
    }
    pending->mutex.release();
    if (dataP != nullptr)
      return E_OK;
  }
  for (;;)
  {
    dataP = MsgBufPool::take(len);
    if (dataP != nullptr)
      break;
    Thread::delayFor(HiResTime(0, NSEC_PER_SEC / 2), WaitAllocBuf, "MsgDataBuf::allocBuf waiting for memory");
  }
  toBeFreed = 1;
  return E_OK;
}

Errno MsgDataBuf::reallocBuf(int oldLen, int newSize)
{
  LOGASSERT_TEXT(dataP != nullptr, "dataP != __null");
  if (newSize < 0 || static_cast<uint32_t>(newSize) > MAX_MSG_LEN)
    return E_MSGSIZE;
  char *p = static_cast<char *>(malloc(newSize == 0 ? 1 : newSize));
  if (p == nullptr)
    return E_NOMEM;
  int keep = oldLen < newSize ? oldLen : newSize;
  if (keep > 0)
    memcpy(p, dataP, keep);
  if (toBeFreed)
    MsgBufPool::release(dataP);
  dataP = p;
  toBeFreed = 1;
  return E_OK;
}

void MsgDataBuf::setdataP(char *p)
{
  LOGASSERT_TEXT(dataP == nullptr, "dataP == __null");
  LOGASSERT_TEXT(toBeFreed == 0, "toBeFreed == 0");
  dataP = p;
}

// ---- The pool of large buffers

std::mutex MsgBufPool::classMutex;
char *MsgBufPool::kept[POOL_MAX_BUFFERS];
size_t MsgBufPool::keptSize[POOL_MAX_BUFFERS];
int MsgBufPool::nKept;
size_t MsgBufPool::keptBytes;
uint64_t MsgBufPool::nReused;
uint64_t MsgBufPool::nFresh;
uint64_t MsgBufPool::nDropped;

void MsgBufPool::classInit()
{
  char *gone[POOL_MAX_BUFFERS];
  int n;
  {
    std::lock_guard<std::mutex> lock(classMutex);
    n = nKept;
    for (int i = 0; i < n; i++)
      gone[i] = kept[i];
    nKept = 0;
    keptBytes = 0;
    nReused = nFresh = nDropped = 0;
  }
  for (int i = 0; i < n; i++)
    free(gone[i]);
}

char *MsgBufPool::take(size_t len)
{
  LOGASSERT(len > 0);
  if (len < POOL_MIN_LEN)
    return static_cast<char *>(malloc(len));
  size_t want = (len + POOL_GRAIN - 1) / POOL_GRAIN * POOL_GRAIN;
  char *p = nullptr;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(classMutex);
    // The smallest kept buffer that holds `len` bytes and is not much
    // larger than a new one would be.
    int best = -1;
    for (int i = 0; i < nKept; i++)
      if (keptSize[i] >= len && keptSize[i] <= want + want / 4 && (best < 0 || keptSize[i] < keptSize[best]))
        best = i;
    if (best >= 0)
    {
      p = kept[best];
      size = keptSize[best];
      keptBytes -= size;
      nKept--;
      for (int i = best; i < nKept; i++)
      {
        kept[i] = kept[i + 1];
        keptSize[i] = keptSize[i + 1];
      }
      nReused++;
    }
    else
      nFresh++;
  }
  if (p == nullptr)
    return static_cast<char *>(malloc(want));
  // What an earlier message left after this one's end is cleared.
  memset(p + len, 0, size - len);
  return p;
}

void MsgBufPool::release(char *p)
{
  if (p == nullptr)
    return;
  size_t size = malloc_usable_size(p);
  if (size < POOL_MIN_LEN || size > POOL_MAX_BYTES)
  {
    free(p);
    return;
  }
  char *gone[POOL_MAX_BUFFERS];
  int nGone = 0;
  {
    std::lock_guard<std::mutex> lock(classMutex);
    // The oldest kept buffers make room for the newest: the pool follows
    // the sizes in use.
    int drop = 0;
    size_t freed = 0;
    while (drop < nKept && (nKept - drop >= POOL_MAX_BUFFERS || keptBytes - freed + size > POOL_MAX_BYTES))
    {
      freed += keptSize[drop];
      gone[nGone++] = kept[drop];
      drop++;
    }
    for (int i = drop; i < nKept; i++)
    {
      kept[i - drop] = kept[i];
      keptSize[i - drop] = keptSize[i];
    }
    nKept -= drop;
    keptBytes -= freed;
    nDropped += uint64_t(drop);
    kept[nKept] = p;
    keptSize[nKept] = size;
    nKept++;
    keptBytes += size;
  }
  for (int i = 0; i < nGone; i++)
    free(gone[i]);
}

MsgBufPool::Stats MsgBufPool::stats()
{
  std::lock_guard<std::mutex> lock(classMutex);
  return Stats{nKept, keptBytes, nReused, nFresh, nDropped};
}

void MsgBufPool::dump()
{
  Stats s = stats();
  dprintf("Buffers of large messages: %d kept, %llu bytes (limits %d, %llu); %llu reused, %llu new, %llu freed "
          "for room\n",
          s.buffers, static_cast<unsigned long long>(s.bytes), POOL_MAX_BUFFERS,
          static_cast<unsigned long long>(POOL_MAX_BYTES), static_cast<unsigned long long>(s.reused),
          static_cast<unsigned long long>(s.fresh), static_cast<unsigned long long>(s.dropped));
}
