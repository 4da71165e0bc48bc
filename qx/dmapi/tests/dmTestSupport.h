// What the DMAPI unit tests share: a file handle and a hexadecimal dump.
#ifndef QX_DMAPI_TESTS_DMTESTSUPPORT_H
#define QX_DMAPI_TESTS_DMTESTSUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qx/dmapi/shared/dmRecords.h"

// A file of file system c0a80001:0000005f with generation 0x1234 (stored
// most significant byte first).
inline dmHandleRec dmTestFileHandle(uint64_t inode)
{
  dmHandleRec h;
  memset(&h, 0, sizeof(h));
  h.fsId.word[0] = 0x0100A8C0;
  h.fsId.word[1] = 0x5F000000;
  h.inode.set(inode);
  const uint8_t gen[4] = {0x00, 0x00, 0x12, 0x34};
  memcpy(&h.generation, gen, 4);
  return h;
}

inline std::string dmTestHex(const void *p, size_t len)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++)
  {
    uint8_t b = static_cast<const uint8_t *>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

#endif
