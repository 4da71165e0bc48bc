// Metadata record checksums (see Checksum.h).  One additive pass, eight
// words per step; runs over whole metadata blocks on every read and write.
#include "qx/classes/basic/Checksum.h"

#include "qx/classes/basic/BigEndian.h"

namespace {

inline uint32_t loadHost(const unsigned char *p)
{
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

// The words are read in host order and, with Swap, byte-swapped one by one
// (carries make a swap of the sum differ from the sum of the swaps).
template <bool Swap>
uint32_t checksum(const void *record, int length, int offset)
{
  const unsigned char *p = static_cast<const unsigned char *>(record);
  int n = length > 0 ? length / 4 : 0;
  auto word = [](const unsigned char *q) {
    uint32_t v = loadHost(q);
    return Swap ? ByteSwap32(v) : v;
  };
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8, p += 32) {
    s0 += word(p);
    s1 += word(p + 4);
    s2 += word(p + 8);
    s3 += word(p + 12);
    s4 += word(p + 16);
    s5 += word(p + 20);
    s6 += word(p + 24);
    s7 += word(p + 28);
  }
  for (; i < n; i++, p += 4)
    s0 += word(p);
  uint32_t sum = s0 + s1 + s2 + s3 + s4 + s5 + s6 + s7;
  sum -= word(static_cast<const unsigned char *>(record) + offset);
  return sum + ChecksumConstant;
}

}

uint32_t CalcChecksum(const void *record, int length, int offset)
{
  return checksum<!HostIsBigEndian>(record, length, offset);
}

uint32_t CalcChecksumNf(const void *record, int length, int offset)
{
  return checksum<false>(record, length, offset);
}

uint32_t CalcChecksumBs(const void *record, int length, int offset)
{
  return checksum<true>(record, length, offset);
}
