// No library calls: the module links this too.
#include "qx/dmapi/shared/dmIdentifiers.h"

namespace {

// One byte per event type: 1 when the event waits for a response (USER is
// decided by its token).
const uint8_t isSyncEvent[DM_EVENT_MAX] = {
    0,                       // INVALID
    0, 1, 1, 1, 1, 1,        // CLOSE, MOUNT, PREUNMOUNT, UNMOUNT, NOSPACE, DEBUT
    1, 0, 1, 0, 1, 0,        // CREATE, POSTCREATE, REMOVE, POSTREMOVE, RENAME, POSTRENAME
    1, 0, 1, 0,              // SYMLINK, POSTSYMLINK, LINK, POSTLINK
    1, 1, 1,                 // READ, WRITE, TRUNCATE
    0, 0, 0, 0,              // ATTRIBUTE, CANCEL, DESTROY, USER
};

const char eventStrings[DM_EVENT_MAX][12] = {
    "INVALID", "CLOSE", "MOUNT", "PREUNMOUNT", "UNMOUNT", "NOSPACE", "DEBUT", "CREATE",
    "POSTCREATE", "REMOVE", "POSTREMOVE", "RENAME", "POSTRENAME", "SYMLINK", "POSTSYMLINK",
    "LINK", "POSTLINK", "READ", "WRITE", "TRUNCATE", "ATTRIBUTE", "CANCEL", "DESTROY", "USER",
};

template <class T>
T withParity(T v, parity_t parity)
{
  if (parity == parityOdd && (v & 1) == 0)
    v += 1;
  else if (parity == parityEven && (v & 1) != 0)
    v += 1;
  return v;
}

}  // namespace

uint64_t dmNextSeqNum64(uint64_t last, uint32_t nowSeconds, parity_t parity)
{
  uint64_t candidate = (uint64_t)nowSeconds << 32;
  return withParity(candidate > last ? candidate : last + 1, parity);
}

uint32_t dmNextSeqNum32(uint32_t last, uint32_t nowSeconds, parity_t parity)
{
  return withParity(nowSeconds > last ? nowSeconds : last + 1, parity);
}

dmToken dmTokenOf(uint32_t nodeAddr, uint64_t seq)
{
  return dmToken{{nodeAddr, 0, (uint32_t)seq, (uint32_t)(seq >> 32)}};
}

bool isSync(uint32_t type, const dmToken &token)
{
  if (type >= DM_EVENT_MAX)
    return false;
  if (type != DM_EVENT_USER)
    return isSyncEvent[type] != 0;
  if (token == dmInvalidToken)
    return false;
  return (token.word[2] & 1) == 0;
}

const char *dmEventTypeName(uint32_t type)
{
  if (type < 1 || type >= DM_EVENT_MAX)
    return "??INVALID??";
  return eventStrings[type];
}

const char *toPrintableStr(const void *src, char *buf, int len)
{
  if (src == nullptr || buf == nullptr || len < 0)
    return "***ERROR***";
  const uint8_t *s = static_cast<const uint8_t *>(src);
  for (int i = 0; i < len; i++)
    buf[i] = (s[i] >= 0x20 && s[i] <= 0x7E) ? (char)s[i] : ' ';
  buf[len] = 0;
  return buf;
}

void dmScalar128Text(const dmScalar128 &s, char buf[DM_SCALAR128_TEXT])
{
  static const char digits[] = "0123456789ABCDEF";
  char *p = buf;
  *p++ = '0';
  *p++ = 'x';
  for (int w = 0; w < 4; w++)
  {
    if (w > 0)
      *p++ = '-';
    for (int shift = 28; shift >= 0; shift -= 4)
      *p++ = digits[(s.word[w] >> shift) & 15];
  }
  *p = 0;
}
