// Buffers of received messages (see MsgDataBuf.h).
#include "qx/classes/qxcomm/MsgDataBuf.h"

#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/PendMsgTab.h"
#include "qx/classes/qxcomm/qxcWait.h"

MsgDataBuf::~MsgDataBuf()
{
  if (toBeFreed)
    free(dataP);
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
  dataP = static_cast<char *>(qxcAllocRetry(len, WaitAllocBuf, "MsgDataBuf::allocBuf waiting for memory"));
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
    free(dataP);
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
