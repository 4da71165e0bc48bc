// Word-level bit functions for the bit maps, the allocation maps and the
// suballocators.  Bits are numbered two ways, as each function says: by
// value (bit i has value 1 << i) or by position from the most significant
// end (position 0 is the bit of value 0x80000000).
//
// Pure functions over constant byte tables built at compile time; built into
// the daemon and the kernel module alike, so nothing here calls a library.
#ifndef QX_CLASSES_BASIC_BITOPS_H
#define QX_CLASSES_BASIC_BITOPS_H

#include <stdint.h>

// A constant table indexed by a byte.
struct ByteTable
{
  uint8_t v[256];
  constexpr uint8_t operator[](unsigned b) const { return v[b]; }
};

namespace bitOpsTables {
template <typename F>
constexpr ByteTable build(F rule)
{
  ByteTable t{};
  for (unsigned b = 0; b < 256; b++)
    t.v[b] = rule(b);
  return t;
}
constexpr uint8_t ones(unsigned b)
{
  uint8_t n = 0;
  for (; b != 0; b >>= 1)
    n += b & 1;
  return n;
}
constexpr uint8_t reversed(unsigned b)
{
  uint8_t r = 0;
  for (int i = 0; i < 8; i++)
    if (b & (1u << i))
      r |= 0x80 >> i;
  return r;
}
constexpr uint8_t leadingZeros(unsigned b)
{
  uint8_t n = 0;
  for (unsigned m = 0x80; m != 0 && (b & m) == 0; m >>= 1)
    n++;
  return n;
}
// Position (0 = most significant) of the i-th one bit of b, 8 when b has
// fewer than i ones.
template <int I>
constexpr uint8_t ithOnePos(unsigned b)
{
  int seen = 0;
  for (int pos = 0; pos < 8; pos++)
    if ((b & (0x80u >> pos)) && ++seen == I)
      return pos;
  return 8;
}
template <int I>
inline constexpr ByteTable onesPos = build(ithOnePos<I>);
}

// Number of one bits of a byte.
inline constexpr ByteTable OnesTable = bitOpsTables::build(bitOpsTables::ones);
// A byte with its bits in reverse order.
inline constexpr ByteTable revByte = bitOpsTables::build(bitOpsTables::reversed);
// Leading zero bits of a byte as an 8-bit value (8 for 0).
inline constexpr ByteTable cntlzTable = bitOpsTables::build(bitOpsTables::leadingZeros);
// Entry i (1 to 8): for a byte, the position of its i-th one bit from the
// most significant end, or 8 when it has fewer than i ones.  Entry 0 is null.
inline constexpr const ByteTable *OnesPosTablePP[9] = {
  nullptr,
  &bitOpsTables::onesPos<1>, &bitOpsTables::onesPos<2>,
  &bitOpsTables::onesPos<3>, &bitOpsTables::onesPos<4>,
  &bitOpsTables::onesPos<5>, &bitOpsTables::onesPos<6>,
  &bitOpsTables::onesPos<7>, &bitOpsTables::onesPos<8>,
};

// A word whose bit i (by value) is 1 exactly when bits i, i-1, ..., i-n+1 of
// word are all 1: the tops of the runs of n ones.  0 for n outside 1..32.
uint32_t ConsecutiveBitScan(uint32_t word, int n);

// Length of the longest run of one bits, 0 to 32.
int MaxConsecutiveOneBits(uint32_t word);

// Number of one bits.
int NumberOfOneBits(uint32_t word);

// Position (0 = most significant) of the i-th one bit (i from 1), -1 when
// the word has fewer than i ones.
int PosOfIthOneBit(int i, uint32_t word);

// The low n bits of value (n from 1 to 32) in reverse order; 0 for another n.
uint32_t reverseBits(uint32_t value, int n);

// Leading zero bits, 32 for 0.
int CNTLZ32(uint32_t word);

#endif
