// The check's in-memory bitmaps: which inodes are in use (FsckInodeMap)
// and which subblocks the inodes examined so far reference
// (FsckSubblockMap) both rest on FsckBitmap, cut into segments of one
// full block each so that a large map needs no contiguous memory.
//
// Bit b lies in 32-bit word b / 32 under the mask 0x80000000 >> (b % 32)
// (most significant bit first); words are in host byte order in memory
// and in exported data.  Checker threads set and clear bits concurrently:
// every change of a word is a compare-and-swap and the count of set bits
// loses no update (an atomic add below 2^31 bits, under the map's mutex
// above).  reset, setRange, Export and import run while no checker
// changes the map.
#ifndef QX_PFSCK_FSCKBITMAP_H
#define QX_PFSCK_FSCKBITMAP_H

#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"

class FsckBitmap
{
 public:
  // Bytes of the whole segments a map of nBits bits takes.
  static int64_t maxCacheSize(int64_t nBits, int blockSize);

  // blockSize: bytes per segment, a positive multiple of 4.  *errP 22 for
  // a bad size, 12 without memory (the map is then empty).
  FsckBitmap(int64_t nBits, int blockSize, Errno *errP);
  ~FsckBitmap();
  FsckBitmap(const FsckBitmap &) = delete;
  FsckBitmap &operator=(const FsckBitmap &) = delete;

  // The map made anew for nBits bits, all clear.
  [[nodiscard]] Errno reinitialize(int64_t nBits);
  // All bits clear; grown first when nBits exceeds the current size (a
  // smaller size keeps the current map and size).
  [[nodiscard]] Errno reset(int64_t nBits);
  void cleanup();

  // 1 when the bit was set already (nothing changed), else 0.
  int set(int64_t b);
  // 1 when the bit was clear already, else 0.
  int clear(int64_t b);
  int test(int64_t b) const;
  // b a multiple of 32: the word made all ones; *oldWordP (when given)
  // the word before; 1 when any of its bits was set.
  int setBlock(int64_t b, uint32_t *oldWordP);
  // The word made 0; 1 when all its bits were set.
  int clearBlock(int64_t b);
  // low to high inclusive, which must be clear (each whole word counts
  // 32 without a look at its bits).
  void setRange(int64_t low, int64_t high);
  // length bytes of whole words from startBit (a multiple of 32), or up
  // to the end of the map; *outLengthP the bytes copied.
  void Export(int64_t startBit, int length, int *outLengthP, char *bufP) const;
  // The word holding bit b (b a multiple of 32), as held.
  uint32_t getWord(int64_t b) const;

  int64_t getNBits() const { return nBits; }
  int getNWords() const { return nWords; }
  int64_t getBitsSet() const;
  void dumpBitmap(int client) const;

 protected:
  uint32_t *wordAt(int64_t w) const { return &segDataP[w / segmentSize][w % segmentSize]; }
  void checkBit(int64_t b) const;

 private:
  void count(int64_t delta);
  void freeSegments();

  int64_t nBits = 0;
  int nWords = 0;
  int64_t bitsSet64 = 0;
  int bitsSet32 = 0;
  int nSegments = 0;
  int nFullSegments = 0;
  int blockSize;
  int segmentSize;
  std::unique_ptr<std::unique_ptr<uint32_t[]>[]> segsP;
  std::unique_ptr<uint32_t *[]> segDataP;
  mutable ThMutex mutex{67};  // "Online FSCK alloc map update"
};

#endif
