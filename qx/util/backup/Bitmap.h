// The inode bit maps of a backup run: one bit per inode number, most
// significant bit first (bit n is 0x80000000 >> (n % 32) of word n / 32).
#ifndef QX_UTIL_BACKUP_BITMAP_H
#define QX_UTIL_BACKUP_BITMAP_H

#include <stdint.h>

#include <memory>

namespace backup {

class Bitmap
{
 public:
  // Words for nBits bits.
  static int64_t calcNWords(int64_t nBits) { return (nBits + 31) / 32; }
  // A map of nBits bits, all set or all clear (the spare low bits of the
  // last word stay clear); null when memory runs out.
  static std::unique_ptr<Bitmap> create(int64_t nBits, bool initial);

  int64_t bits() const { return nBits; }
  // Whether bit n is set: false for n outside the map.
  bool test(int64_t n) const;
  // Sets bit n: 22 (EINVAL) for n outside the map; *wasSetP (may be null)
  // tells whether it was set before.
  int set(int64_t n, bool *wasSetP = nullptr);

 private:
  Bitmap(int64_t nBitsArg, std::unique_ptr<uint32_t[]> wordsArg) : nBits(nBitsArg), words(std::move(wordsArg)) {}
  int64_t nBits;
  std::unique_ptr<uint32_t[]> words;
};

}  // namespace backup

#endif
