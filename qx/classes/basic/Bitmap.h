// Bitmap: one bit per index 0 .. size-1 in 32-bit words in host order, with
// the number of one bits kept current by every operation.  Index i is the
// bit of value 0x80000000 >> (i % 32) in word i / 32; bits of the last word
// beyond size are always 0.  The map owns its words or works on words the
// caller supplies.  Not locked: its owner serialises access.
// Its words come from the daemon heap (operator new without exceptions:
// null when memory runs out), its random choices from RandomDraw.h.
#ifndef QX_CLASSES_BASIC_BITMAP_H
#define QX_CLASSES_BASIC_BITMAP_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

enum Bit { ZeroBit = 0, OneBit = 1 };

class Bitmap
{
 public:
  int size;          // number of bits
  int numberOfOnes;  // bits that are 1
  uint32_t *bitsP;   // the words; null when they could not be allocated
  int ownBits;       // 1 when the map allocated bitsP and frees it
  int nWords;        // calcNWords(size)
  uint32_t endMask;  // the valid bits of the last word

  // All fields 0.
  Bitmap();
  // size > 0; owned words, every bit set to value (bitsP null when the
  // words cannot be allocated).
  Bitmap(int size, Bit value);
  // size > 0; borrows the caller's words.  *errP is EINVAL when byteLen is
  // too short for size (the map must then be discarded), else 0.
  Bitmap(int size, uint32_t *words, int byteLen, Errno *errP);
  ~Bitmap();
  Bitmap(const Bitmap &) = delete;
  Bitmap &operator=(const Bitmap &) = delete;

  // Maps come from the daemon heap; new gives null when it is exhausted.
  static void *operator new(size_t len) noexcept;
  static void operator delete(void *p);

  static int calcNWords(int size) { return (int)(((int64_t)size + 31) / 32); }

  [[nodiscard]] Errno getValue(int i, Bit *valueP) const;
  int testBit(int i) const;
  [[nodiscard]] Errno setToZero(int i, Bit *oldP);
  [[nodiscard]] Errno setToOne(int i, Bit *oldP);
  void setAllToZero();
  void setAllToOne();

  // Some one bit near hint: the most significant one bit of the first
  // non-zero word from the hint's word on (wrapping), or from a random word
  // when the hint is outside the map.  -1 when there are no ones.
  int findOneBit(int hint) const;
  // The first one bit at or after start, wrapping to the map's start; a
  // start outside the map counts as 0.  -1 when there are no ones.
  int findNextOneBit(int start) const;
  // The one bit with i ones before it (i from 0).
  int findIthOneBit(int i) const;
  // A one bit chosen at random, -1 when there are none.
  int findRandomOneBit() const;
  // The ones recounted from the words.
  int countOnes() const;

  bool operator==(const Bitmap &o) const;

  // result = lhs | rhs, lhs & rhs, lhs & ~rhs; all three of one size.
  static void OR(const Bitmap *lhsP, const Bitmap *rhsP, Bitmap *resultP);
  static void AND(const Bitmap *lhsP, const Bitmap *rhsP, Bitmap *resultP);
  static void ANDNOT(const Bitmap *lhsP, const Bitmap *rhsP, Bitmap *resultP);
  // result = in; both of one size.
  static void COPY(const Bitmap *inP, Bitmap *resultP);

  // Copies a map of another size into this one; padBit must be ZeroBit, and
  // the source may have no ones beyond this map's size.
  void copyFromAndPad(const Bitmap *sourceP, Bit padBit);
  // Replaces the words with nWords words of the caller's.
  void assignBits(const uint32_t *words);

  void display(int level) const;
  void dump(int client) const;
  void xcdb() const { display(99); }

 private:
  void init(int size);
  void recount() { numberOfOnes = countOnes(); }
};

// A new map from the daemon heap, null when memory runs out.
Bitmap *newBitmap(int size, Bit value);
// mapP re-sized in place with every bit set to value when its words suffice,
// else mapP destroyed and a new map made.
Bitmap *reuseBitmap(Bitmap *mapP, int size, Bit value);
// targetP (or, when null, a new empty map) made a copy of sourceP; null when
// memory runs out, in which case the target is destroyed.
Bitmap *copyBitmap(Bitmap *targetP, const Bitmap *sourceP);

#endif
