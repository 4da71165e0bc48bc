#include "qx/pc/fc/FC.h"

#include <stdlib.h>

namespace {

struct ReversalTable
{
  unsigned char b[256];
  constexpr ReversalTable() : b()
  {
    for (int i = 0; i < 256; i++) {
      unsigned r = 0;
      for (int bit = 0; bit < 8; bit++)
        if (i & (1 << bit))
          r |= 0x80u >> bit;
      b[i] = (unsigned char)r;
    }
  }
};

constexpr ReversalTable reversal;

}  // namespace

const signed char FC::Int8_Power10[3] = {1, 10, 100};
const short FC::Int16_Power10[5] = {1, 10, 100, 1000, 10000};
const int FC::Int32_Power10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
  1000000000};
const long long FC::Int64_Power10[19] = {
  1LL, 10LL, 100LL, 1000LL, 10000LL, 100000LL, 1000000LL, 10000000LL,
  100000000LL, 1000000000LL, 10000000000LL, 100000000000LL,
  1000000000000LL, 10000000000000LL, 100000000000000LL,
  1000000000000000LL, 10000000000000000LL, 100000000000000000LL,
  1000000000000000000LL};
const unsigned char FC::Uint8_Power10[3] = {1, 10, 100};
const unsigned short FC::Uint16_Power10[5] = {1, 10, 100, 1000, 10000};
const unsigned int FC::Uint32_Power10[10] = {1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u,
  1000000000u};
const unsigned long long FC::Uint64_Power10[20] = {
  1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
  10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL,
  100000000000ULL, 1000000000000ULL, 10000000000000ULL,
  100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
  100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL};

static_assert(reversal.b[1] == 0x80 && reversal.b[2] == 0x40 && reversal.b[0xF0] == 0x0F);

const unsigned char FC::ByteReversalTable[256] = {
#define R4(i) reversal.b[i], reversal.b[i + 1], reversal.b[i + 2], reversal.b[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
  R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

int FC::random(unsigned int *seed)
{
  return rand_r(seed);
}

int FC::log2(unsigned int n)
{
  for (int e = 0; e < 32; e++)
    if (n == 1u << e)
      return e;
  return -1;
}
