// The check's segmented bitmap (FsckBitmap.h).
#include "qx/pfsck/FsckBitmap.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const int64_t MaxBits = static_cast<int64_t>(INT32_MAX) * 32;
const int64_t Bits32Limit = int64_t{1} << 31;

uint32_t maskOf(int64_t b)
{
  return 0x80000000u >> (b % 32);
}

}  // namespace

int64_t FsckBitmap::maxCacheSize(int64_t nBits, int blockSize)
{
  if (nBits <= 0 || blockSize <= 0)
    return 0;
  int64_t bytes = (nBits + 31) / 32 * 4;
  return (bytes + blockSize - 1) / blockSize * blockSize;
}

FsckBitmap::FsckBitmap(int64_t nBits_, int blockSize_, Errno *errP)
  : blockSize(blockSize_), segmentSize(blockSize_ / 4)
{
  if (blockSize <= 0 || blockSize % 4 != 0)
  {
    blockSize = 4;
    segmentSize = 1;
    *errP = E_INVAL;
    return;
  }
  *errP = reinitialize(nBits_);
}

FsckBitmap::~FsckBitmap() = default;

void FsckBitmap::freeSegments()
{
  segsP.reset();
  segDataP.reset();
  nBits = 0;
  nWords = nSegments = nFullSegments = 0;
  bitsSet32 = 0;
  bitsSet64 = 0;
}

void FsckBitmap::cleanup()
{
  freeSegments();
}

Errno FsckBitmap::reinitialize(int64_t n)
{
  freeSegments();
  if (n < 0 || n > MaxBits)
    return E_INVAL;
  int words = static_cast<int>((n + 31) / 32);
  int64_t bytes = static_cast<int64_t>(words) * 4;
  int segs = static_cast<int>((bytes + blockSize - 1) / blockSize);
  segsP.reset(new (std::nothrow) std::unique_ptr<uint32_t[]>[segs > 0 ? segs : 1]);
  segDataP.reset(new (std::nothrow) uint32_t *[segs > 0 ? segs : 1]);
  if (segsP == nullptr || segDataP == nullptr)
  {
    freeSegments();
    return E_NOMEM;
  }
  for (int s = 0; s < segs; s++)
  {
    int len = s < segs - 1 || words % segmentSize == 0 ? segmentSize : words % segmentSize;
    segsP[s].reset(new (std::nothrow) uint32_t[len]());
    if (segsP[s] == nullptr)
    {
      freeSegments();
      return E_NOMEM;
    }
    segDataP[s] = segsP[s].get();
  }
  nBits = n;
  nWords = words;
  nSegments = segs;
  nFullSegments = static_cast<int>(bytes / blockSize);
  return E_OK;
}

Errno FsckBitmap::reset(int64_t n)
{
  if (n > nBits || segsP == nullptr)
    return reinitialize(n);
  for (int s = 0; s < nSegments; s++)
  {
    int len = s < nFullSegments ? segmentSize : nWords % segmentSize;
    memset(segDataP[s], 0, static_cast<size_t>(len) * 4);
  }
  bitsSet32 = 0;
  bitsSet64 = 0;
  return E_OK;
}

void FsckBitmap::checkBit(int64_t b) const
{
  LOGASSERT(b >= 0 && b < nBits);
}

void FsckBitmap::count(int64_t delta)
{
  if (delta == 0)
    return;
  if (nBits < Bits32Limit)
    __atomic_add_fetch(&bitsSet32, static_cast<int>(delta), __ATOMIC_RELAXED);
  else
  {
    mutex.acquire();
    bitsSet64 += delta;
    mutex.release();
  }
}

int64_t FsckBitmap::getBitsSet() const
{
  if (nBits < Bits32Limit)
    return __atomic_load_n(&bitsSet32, __ATOMIC_RELAXED);
  mutex.acquire();
  int64_t n = bitsSet64;
  mutex.release();
  return n;
}

int FsckBitmap::set(int64_t b)
{
  checkBit(b);
  uint32_t *wP = wordAt(b / 32);
  const uint32_t m = maskOf(b);
  uint32_t old = __atomic_load_n(wP, __ATOMIC_RELAXED);
  do
  {
    if ((old & m) != 0)
      return 1;
  } while (!__atomic_compare_exchange_n(wP, &old, old | m, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  count(1);
  return 0;
}

int FsckBitmap::clear(int64_t b)
{
  checkBit(b);
  uint32_t *wP = wordAt(b / 32);
  const uint32_t m = maskOf(b);
  uint32_t old = __atomic_load_n(wP, __ATOMIC_RELAXED);
  do
  {
    if ((old & m) == 0)
      return 1;
  } while (!__atomic_compare_exchange_n(wP, &old, old & ~m, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  count(-1);
  return 0;
}

int FsckBitmap::test(int64_t b) const
{
  checkBit(b);
  return (__atomic_load_n(wordAt(b / 32), __ATOMIC_RELAXED) & maskOf(b)) != 0 ? 1 : 0;
}

uint32_t FsckBitmap::getWord(int64_t b) const
{
  checkBit(b);
  LOGASSERT(b % 32 == 0);
  return __atomic_load_n(wordAt(b / 32), __ATOMIC_RELAXED);
}

int FsckBitmap::setBlock(int64_t b, uint32_t *oldWordP)
{
  checkBit(b);
  LOGASSERT(b % 32 == 0);
  uint32_t old = __atomic_exchange_n(wordAt(b / 32), 0xFFFFFFFFu, __ATOMIC_ACQ_REL);
  if (oldWordP != nullptr)
    *oldWordP = old;
  count(32 - __builtin_popcount(old));
  return old != 0 ? 1 : 0;
}

int FsckBitmap::clearBlock(int64_t b)
{
  checkBit(b);
  LOGASSERT(b % 32 == 0);
  uint32_t old = __atomic_exchange_n(wordAt(b / 32), 0u, __ATOMIC_ACQ_REL);
  count(-__builtin_popcount(old));
  return old == 0xFFFFFFFFu ? 1 : 0;
}

void FsckBitmap::setRange(int64_t low, int64_t high)
{
  LOGASSERT(low >= 0 && low <= high && high < static_cast<int64_t>(nWords) * 32);
  while (low <= high && low % 32 != 0)
    set(low++);
  while (high >= low && high % 32 != 31)
    set(high--);
  if (low > high)
    return;
  // Whole words low / 32 to high / 32, one segment's piece at a time.
  int64_t w = low / 32;
  const int64_t end = high / 32 + 1;
  while (w < end)
  {
    int64_t inSeg = std::min<int64_t>(end - w, segmentSize - w % segmentSize);
    memset(wordAt(w), 0xFF, static_cast<size_t>(inSeg) * 4);
    count(inSeg * 32);
    w += inSeg;
  }
}

void FsckBitmap::Export(int64_t startBit, int length, int *outLengthP, char *bufP) const
{
  LOGASSERT(startBit >= 0 && startBit % 32 == 0);
  *outLengthP = 0;
  int64_t w = startBit / 32;
  int copied = 0;
  while (w < nWords && length - copied >= 4)
  {
    int64_t n = std::min<int64_t>({nWords - w, segmentSize - w % segmentSize, (length - copied) / 4});
    memcpy(bufP + copied, wordAt(w), static_cast<size_t>(n) * 4);
    copied += static_cast<int>(n) * 4;
    w += n;
  }
  *outLengthP = copied;
}

void FsckBitmap::dumpBitmap(int client) const
{
  dcprintf(client, "    Bitmap:\n");
  dcprintf(client, "      nBits.................%lld\n", static_cast<long long>(nBits));
  dcprintf(client, "      nWords................%d\n", nWords);
  dcprintf(client, "      bits set (32).........%d\n", bitsSet32);
  dcprintf(client, "      bits set (64).........%lld\n", static_cast<long long>(bitsSet64));
  dcprintf(client, "      nSegments.............%d\n", nSegments);
  dcprintf(client, "      nFullSegments.........%d\n", nFullSegments);
  dcprintf(client, "      blockSize.............%d\n", blockSize);
  dcprintf(client, "      segmentSize...........%d\n", segmentSize);
}
