// Word-level bit functions (see BitOps.h).  Shift-and-mask steps and byte
// tables only, never a loop over single bits.
#include "qx/classes/basic/BitOps.h"

namespace {

// Tops of runs of 2, 4, 8 and 16 ones, by doubling.
struct Runs
{
  uint32_t r1, r2, r4, r8, r16;
  explicit Runs(uint32_t w)
  {
    r1 = w;
    r2 = r1 & (r1 << 1);
    r4 = r2 & (r2 << 2);
    r8 = r4 & (r4 << 4);
    r16 = r8 & (r8 << 8);
  }
};

// Tops of runs of k ones, k from 1 to 8.
uint32_t shortRun(const Runs &r, int k)
{
  switch (k) {
    case 1: return r.r1;
    case 2: return r.r2;
    case 3: return r.r2 & (r.r2 << 1);
    case 4: return r.r4;
    case 5: return r.r4 & (r.r4 << 1);
    case 6: return r.r4 & (r.r4 << 2);
    case 7: return r.r4 & (r.r4 << 3);
    default: return r.r8;
  }
}

}

uint32_t ConsecutiveBitScan(uint32_t word, int n)
{
  if (n < 1 || n > 32)
    return 0;
  Runs r(word);
  // The largest power-of-two run not above n, joined with itself shifted up
  // by the remainder.
  if (n == 32)
    return r.r16 & (r.r16 << 16);
  if (n >= 16)
    return n == 16 ? r.r16 : r.r16 & (r.r16 << (n - 16));
  if (n >= 8)
    return n == 8 ? r.r8 : r.r8 & (r.r8 << (n - 8));
  return shortRun(r, n);
}

int MaxConsecutiveOneBits(uint32_t word)
{
  if (word == 0)
    return 0;
  Runs r(word);
  // Narrow to a multiple of 8 (base) for which runs exist, then add the
  // longest extension of 1 to 8 by binary search.  A run of base + k has its
  // top where a run of base has its top and a run of k has its top base
  // positions lower.
  int base = 0;
  uint32_t baseRuns = ~0u;
  if (r.r8 != 0) {
    base = 8;
    baseRuns = r.r8;
    if (r.r16 != 0) {
      base = 16;
      baseRuns = r.r16;
      uint32_t r24 = r.r16 & (r.r16 << 8);
      if (r24 != 0) {
        base = 24;
        baseRuns = r24;
      }
    }
  }
  int lo = 0, hi = 8;  // a run of base + lo exists; none of base + hi + 1
  while (lo < hi) {
    int k = (lo + hi + 1) / 2;
    if (base + k <= 32 && (baseRuns & (shortRun(r, k) << base)) != 0)
      lo = k;
    else
      hi = k - 1;
  }
  return base + lo;
}

int NumberOfOneBits(uint32_t word)
{
  return OnesTable[word & 0xFF] + OnesTable[(word >> 8) & 0xFF] +
         OnesTable[(word >> 16) & 0xFF] + OnesTable[word >> 24];
}

int PosOfIthOneBit(int i, uint32_t word)
{
  if (i < 1)
    return -1;
  int pos = 0;
  for (;;) {
    unsigned top = word >> 24;
    int ones = OnesTable[top];
    if (ones >= i)
      return pos + (*OnesPosTablePP[i])[top];
    i -= ones;
    word <<= 8;
    pos += 8;
    if (word == 0)
      return -1;
  }
}

uint32_t reverseBits(uint32_t value, int n)
{
  if (n < 1 || n > 32)
    return 0;
  uint32_t all = (uint32_t)revByte[value & 0xFF] << 24 |
                 (uint32_t)revByte[(value >> 8) & 0xFF] << 16 |
                 (uint32_t)revByte[(value >> 16) & 0xFF] << 8 |
                 (uint32_t)revByte[value >> 24];
  return all >> (32 - n);
}

int CNTLZ32(uint32_t word)
{
  if (word >> 16) {
    if (word >> 24)
      return cntlzTable[word >> 24];
    return 8 + cntlzTable[word >> 16];
  }
  if (word >> 8)
    return 16 + cntlzTable[word >> 8];
  return 24 + cntlzTable[word];
}
