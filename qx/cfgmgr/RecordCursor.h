// A read position over a received record of the manager's service: the
// fields are taken one after the other in the sender's byte order, and
// each take fails, leaving the position, when fewer bytes are left than it
// needs, so that nothing past the received data is read.
#ifndef QX_CFGMGR_RECORDCURSOR_H
#define QX_CFGMGR_RECORDCURSOR_H

#include <stdint.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"

class RecordCursor
{
 public:
  RecordCursor(char *p, uint32_t len, bool swap) : p_(p), left_(len), swap_(swap) {}
  RecordCursor(char *p, uint32_t len, const NodeChar *ncP)
      : RecordCursor(p, len, ncP != nullptr && ncP->otherByteOrder != 0)
  {
  }

  bool u32(uint32_t *vP)
  {
    if (left_ < 4)
      return false;
    memcpy(vP, p_, 4);
    if (swap_)
      *vP = ByteSwap32(*vP);
    skip(4);
    return true;
  }
  bool i32(int32_t *vP)
  {
    uint32_t v;
    if (!u32(&v))
      return false;
    *vP = static_cast<int32_t>(v);
    return true;
  }
  bool u64(int64_t *vP)
  {
    if (left_ < 8)
      return false;
    uint64_t v;
    memcpy(&v, p_, 8);
    if (swap_)
      v = ByteSwap64(v);
    *vP = static_cast<int64_t>(v);
    skip(8);
    return true;
  }
  bool u16(uint16_t *vP)
  {
    if (left_ < 2)
      return false;
    memcpy(vP, p_, 2);
    if (swap_)
      *vP = static_cast<uint16_t>(*vP << 8 | *vP >> 8);
    skip(2);
    return true;
  }
  // n bytes as they are; *pP points at them in the buffer.
  bool bytes(uint64_t n, char **pP)
  {
    if (n > left_)
      return false;
    *pP = p_;
    skip(static_cast<uint32_t>(n));
    return true;
  }
  // A name that is not empty, its NUL inside the data; the position goes
  // past the NUL.
  bool name(char **pP)
  {
    const void *nulP = left_ > 0 ? memchr(p_, 0, left_) : nullptr;
    if (nulP == nullptr || nulP == p_)
      return false;
    return bytes(static_cast<uint64_t>(static_cast<const char *>(nulP) - p_) + 1, pP);
  }
  bool swapped() const { return swap_; }
  char *at() const { return p_; }
  uint32_t left() const { return left_; }

 private:
  void skip(uint32_t n)
  {
    p_ += n;
    left_ -= n;
  }
  char *p_;
  uint32_t left_;
  bool swap_;
};

#endif
