// The data of one received message: the buffer and whether it belongs to
// this object (released with it) or is borrowed (a caller's reply buffer).
#ifndef QX_CLASSES_QXCOMM_MSGDATABUF_H
#define QX_CLASSES_QXCOMM_MSGDATABUF_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"

class MsgDataBuf
{
 public:
  char *dataP = nullptr;  // null for a message without data
  int32_t toBeFreed = 0;

  MsgDataBuf() = default;
  ~MsgDataBuf();
  MsgDataBuf(const MsgDataBuf &) = delete;
  MsgDataBuf &operator=(const MsgDataBuf &) = delete;

  // The buffer for the data of the message `hdrP` heads (the object must
  // be empty): none for no data; for a reply whose caller supplied a
  // buffer large enough, that buffer, borrowed; else a new one, retried
  // until there is memory.  E_MSGSIZE for a length beyond MAX_MSG_LEN.
  Errno allocBuf(const QxcMsgHeader *hdrP);
  // A buffer of `newSize` bytes keeping the first min(oldLen, newSize):
  // E_MSGSIZE beyond MAX_MSG_LEN, E_NOMEM.
  Errno reallocBuf(int oldLen, int newSize);
  // Adopts a buffer without owning it (the object must be empty).
  void setdataP(char *p);
};

#endif
