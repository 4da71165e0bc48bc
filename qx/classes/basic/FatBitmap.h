// FatBitmap: a 2-bit value (FatBit, 0 to 3) per element 0 .. size-1, in
// big-endian 32-bit words so that the map can lie directly over an on-disk
// block, with a count per value kept current by every operation.  Element i
// is the two bits of value 3 << (30 - 2 * (i % 16)) of word i / 16 read in
// big-endian order; elements of the last word beyond size are 0.  Value 3
// plays the part of a one bit (testBit, setToOne, findOneBit).  The map owns
// its words or works on words the caller supplies.  Not locked: its owner
// serialises access.
// Its words come from the daemon heap (operator new without exceptions:
// null when memory runs out), its random choices from RandomDraw.h.
#ifndef QX_CLASSES_BASIC_FATBITMAP_H
#define QX_CLASSES_BASIC_FATBITMAP_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"

typedef int FatBit;
// For a constructor: leave the words as they are.
constexpr FatBit InvalidFatBit = -1;

class FatBitmap
{
 public:
  int bitFreq[4];         // elements holding 0, 1, 2 and 3
  BigEndUInt32 *bitsP;    // the words; null when they could not be allocated
  int size;               // number of elements
  int ownBits;            // 1 when the map allocated bitsP and frees it
  int nWords;             // calcNWords(size)
  uint32_t endMask;       // the valid bits of the last word (host order)

  // All fields 0.
  FatBitmap();
  // size > 0; words null: owned words (bitsP null when they cannot be
  // allocated), else the caller's.  An initial value of 0 to 3 is stored in
  // every element; InvalidFatBit leaves the words as they are, all counts 0.
  FatBitmap(int size, FatBit initialValue, BigEndUInt32 *words);
  // size > 0; borrows the caller's words and counts their values.  *errP is
  // EINVAL when byteLen is too short for size (the map must then be
  // discarded), else 0.
  FatBitmap(int size, BigEndUInt32 *words, int byteLen, Errno *errP);
  ~FatBitmap();
  FatBitmap(const FatBitmap &) = delete;
  FatBitmap &operator=(const FatBitmap &) = delete;

  // Maps come from the daemon heap; new gives null when it is exhausted.
  static void *operator new(size_t len) noexcept;
  static void operator delete(void *p);

  static int calcNWords(int size) { return (int)(((int64_t)size * 2 + 31) / 32); }
  static int calcNFatBits(int words) { return 16 * words; }

  // A new owned map with the same elements; null when memory runs out.
  FatBitmap *makeCopy() const;

  [[nodiscard]] Errno getValue(int i, FatBit *valueP) const;
  int testBit(int i) const;
  [[nodiscard]] Errno setToZero(int i, FatBit *oldP);
  [[nodiscard]] Errno setToOne(int i, FatBit *oldP);
  [[nodiscard]] Errno setToValue(int i, FatBit value, FatBit *oldP);
  // Exactly the elements first .. first + count - 1 hold 3, all others 0.
  void setRangeToOne(int firstOneBit, int nOneBits);

  // An element holding 3 at or after start (no wrapping), or, with a start
  // outside the map, anywhere from a random word on.  -1 when none.
  int findOneBit(int start) const;
  // The next element at or after start holding 1 or 2, with its value in
  // *valueP; -1 when none.
  int findNextSlimOrWideBit(int startIndex, FatBit *valueP) const;
  // The element holding fBit with i such elements before it.
  int findIthFatBit(int i, FatBit fBit) const;
  // An element holding fBit chosen at random, -1 when there is none.
  int findRandomFatBit(FatBit fBit) const;
  // The four counts recounted from the words.
  void countBits();

  // result = in; both of one size.
  static void COPY(const FatBitmap *inP, FatBitmap *resultP);

  void display(int level) const;
  void xcdb() const { display(99); }

 private:
  void init(int size);
  [[nodiscard]] Errno store(int i, FatBit value, FatBit *oldP);
};

// A new map from the daemon heap (see the constructor); null when memory
// runs out.
FatBitmap *newFatBitmap(int size, FatBit initialValue, BigEndUInt32 *words);

#endif
