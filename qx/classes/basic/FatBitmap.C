// FatBitmap (see FatBitmap.h).  Searches and counts work a word (16
// elements) at a time on value masks: for a word w in host order, the
// elements holding a value are marked by the low bit of their pair.
#include "qx/classes/basic/FatBitmap.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/BasicTrace.h"
#include "qx/classes/basic/BitOps.h"
#include "qx/classes/basic/DumpOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/RandomDraw.h"

namespace {

constexpr uint32_t lowBits = 0x55555555u;
// Every element holding the value 0, 1, 2 or 3.
constexpr uint32_t fillPattern[4] = {0x00000000u, 0x55555555u, 0xAAAAAAAAu,
                                     0xFFFFFFFFu};

constexpr uint32_t endMaskFor(int size)
{
  return (size % 16) == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (size % 16 * 2));
}

// The elements of word w holding value v.
constexpr uint32_t valueMask(uint32_t w, FatBit v)
{
  switch (v) {
    case 3: return w & (w >> 1) & lowBits;
    case 2: return ~w & (w >> 1) & lowBits;
    case 1: return w & ~(w >> 1) & lowBits;
    default: return ~w & ~(w >> 1) & lowBits;
  }
}

// Elements holding 1 or 2.
constexpr uint32_t slimOrWideMask(uint32_t w) { return (w ^ (w >> 1)) & lowBits; }

// The number of marks of a value mask: fold the 16 marks into the low 16
// bits and count those.
inline int countMask(uint32_t m)
{
  uint32_t f = m | (m >> 15);
  return OnesTable[f & 0xFF] + OnesTable[(f >> 8) & 0xFF];
}

// Elements e and above of a word.
constexpr uint32_t fromElement(int e) { return 0xFFFFFFFFu >> (2 * e); }

// The first marked element of a non-zero mask.
inline int firstMarked(uint32_t m) { return CNTLZ32(m) / 2; }

constexpr int shiftOf(int i) { return 30 - 2 * (i % 16); }

}

void *FatBitmap::operator new(size_t len) noexcept
{
  return ::operator new(len, std::nothrow);
}

void FatBitmap::operator delete(void *p)
{
  ::operator delete(p);
}

FatBitmap::FatBitmap()
  : bitFreq{0, 0, 0, 0}, bitsP(nullptr), size(0), ownBits(0), nWords(0), endMask(0)
{
}

void FatBitmap::init(int sz)
{
  size = sz;
  nWords = calcNWords(sz);
  endMask = endMaskFor(sz);
  bitFreq[0] = bitFreq[1] = bitFreq[2] = bitFreq[3] = 0;
}

FatBitmap::FatBitmap(int sz, FatBit initialValue, BigEndUInt32 *words)
  : bitsP(words), ownBits(0)
{
  LOGASSERT_TEXT(sz > 0, "size > 0");
  init(sz);
  if (words == nullptr) {
    bitsP = static_cast<BigEndUInt32 *>(
      ::operator new((size_t)nWords * sizeof(BigEndUInt32), std::nothrow));
    if (bitsP == nullptr)
      return;
    ownBits = 1;
  }
  if (initialValue >= 0 && initialValue <= 3) {
    for (int w = 0; w < nWords; w++)
      bitsP[w].set(fillPattern[initialValue]);
    bitsP[nWords - 1].set(fillPattern[initialValue] & endMask);
    bitFreq[initialValue] = size;
  } else {
    LOGASSERT(initialValue == InvalidFatBit);
  }
}

FatBitmap::FatBitmap(int sz, BigEndUInt32 *words, int byteLen, Errno *errP)
  : bitsP(words), ownBits(0)
{
  LOGASSERT_TEXT(sz > 0, "size > 0");
  LOGASSERT_TEXT(words != nullptr, "bitsP != NULL");
  init(sz);
  if (byteLen < 0 || (int64_t)byteLen < (int64_t)nWords * 4) {
    *errP = E_INVAL;
    return;
  }
  countBits();
  *errP = E_OK;
}

FatBitmap::~FatBitmap()
{
  if (ownBits && bitsP != nullptr)
    ::operator delete(bitsP);
  bitsP = nullptr;
  ownBits = 0;
  size = -1;
}

FatBitmap *newFatBitmap(int size, FatBit initialValue, BigEndUInt32 *words)
{
  FatBitmap *mapP = new FatBitmap(size, initialValue, words);
  if (mapP != nullptr && mapP->bitsP == nullptr) {
    delete mapP;
    mapP = nullptr;
  }
  return mapP;
}

FatBitmap *FatBitmap::makeCopy() const
{
  FatBitmap *copyP = newFatBitmap(size, 0, nullptr);
  if (copyP != nullptr)
    COPY(this, copyP);
  return copyP;
}

Errno FatBitmap::getValue(int i, FatBit *valueP) const
{
  if (i < 0 || i >= size)
    return E_INVAL;
  *valueP = (bitsP[i / 16].get() >> shiftOf(i)) & 3;
  return E_OK;
}

int FatBitmap::testBit(int i) const
{
  if (i < 0 || i >= size)
    return 0;
  return ((bitsP[i / 16].get() >> shiftOf(i)) & 3) == 3;
}

Errno FatBitmap::store(int i, FatBit value, FatBit *oldP)
{
  if (i < 0 || i >= size || value < 0 || value > 3)
    return E_INVAL;
  uint32_t before = bitsP[i / 16].get();
  FatBit old = (before >> shiftOf(i)) & 3;
  uint32_t after = (before & ~(3u << shiftOf(i))) | ((uint32_t)value << shiftOf(i));
  bitsP[i / 16].set(after);
  bitFreq[old]--;
  bitFreq[value]++;
  BASIC_TRACE_X(TRACE_basic, 5, 0x305C3570, "FatBitmap 0x%lX element %d word 0x%08X -> 0x%08X",
                (unsigned long)this, i, before, after);
  if (oldP != nullptr)
    *oldP = old;
  return E_OK;
}

Errno FatBitmap::setToZero(int i, FatBit *oldP)
{
  return store(i, 0, oldP);
}

Errno FatBitmap::setToOne(int i, FatBit *oldP)
{
  return store(i, 3, oldP);
}

Errno FatBitmap::setToValue(int i, FatBit value, FatBit *oldP)
{
  return store(i, value, oldP);
}

void FatBitmap::setRangeToOne(int firstOneBit, int nOneBits)
{
  LOGASSERT_TEXT((uint32_t)firstOneBit <= (uint32_t)size, "(UInt32)firstOneBit <= size");
  LOGASSERT(nOneBits >= 0);
  LOGASSERT_TEXT((int64_t)firstOneBit + nOneBits <= size,
               "(UInt32)(firstOneBit + nOneBits) <= size");
  int end = firstOneBit + nOneBits;
  for (int w = 0; w < nWords; w++) {
    int lo = w * 16;
    int a = firstOneBit > lo ? firstOneBit : lo;
    int b = end < lo + 16 ? end : lo + 16;
    uint32_t v = 0;
    if (a < b) {
      v = fromElement(a - lo);
      if (b - lo < 16)
        v &= ~fromElement(b - lo);
    }
    if (w == nWords - 1)
      v &= endMask;
    bitsP[w].set(v);
  }
  bitFreq[3] = nOneBits;
  bitFreq[0] = size - nOneBits;
  bitFreq[1] = bitFreq[2] = 0;
}

int FatBitmap::findOneBit(int start) const
{
  if (bitFreq[3] == 0 || nWords <= 0)
    return -1;
  int idx = -1;
  if (start >= 0 && start < size) {
    int w = start / 16;
    uint32_t m = valueMask(bitsP[w].get(), 3) & fromElement(start % 16);
    for (;;) {
      if (m != 0) {
        idx = w * 16 + firstMarked(m);
        break;
      }
      if (++w >= nWords)
        break;
      m = valueMask(bitsP[w].get(), 3);
    }
  } else {
    int w = randomDraw() % nWords;
    for (int k = 0; k < nWords; k++) {
      uint32_t m = valueMask(bitsP[w].get(), 3);
      if (m != 0) {
        idx = w * 16 + firstMarked(m);
        break;
      }
      if (++w == nWords)
        w = 0;
    }
  }
  if (idx >= 0)
    BASIC_TRACE_X(TRACE_basic, 5, 0x305C3571, "FatBitmap 0x%lX findOneBit start %d found %d",
                  (unsigned long)this, start, idx);
  return idx;
}

int FatBitmap::findNextSlimOrWideBit(int startIndex, FatBit *valueP) const
{
  LOGASSERT(startIndex >= 0 && startIndex < size);
  if (bitFreq[1] + bitFreq[2] == 0)
    return -1;
  int w = startIndex / 16;
  uint32_t word = bitsP[w].get();
  uint32_t m = slimOrWideMask(word) & fromElement(startIndex % 16);
  for (;;) {
    if (m != 0) {
      int idx = w * 16 + firstMarked(m);
      *valueP = (word >> shiftOf(idx)) & 3;
      return idx;
    }
    if (++w >= nWords)
      return -1;
    word = bitsP[w].get();
    m = slimOrWideMask(word);
  }
}

int FatBitmap::findIthFatBit(int i, FatBit fBit) const
{
  LOGASSERT(fBit >= 0 && fBit <= 3);
  LOGASSERT(i>=0 && i<bitFreq[fBit]);
  int remaining = i + 1;
  for (int w = 0; w < nWords; w++) {
    uint32_t m = valueMask(bitsP[w].get(), fBit);
    if (w == nWords - 1)
      m &= endMask;  // the padding holds 0 but is no element
    int n = countMask(m);
    if (n >= remaining)
      return w * 16 + PosOfIthOneBit(remaining, m) / 2;
    remaining -= n;
  }
  LOGASSERT_TEXT(false, "\"FatBit\" == \"not found\"");
  return -1;
}

int FatBitmap::findRandomFatBit(FatBit fBit) const
{
  if (fBit < 0 || fBit > 3 || bitFreq[fBit] <= 0)
    return -1;
  return findIthFatBit(randomDraw() % bitFreq[fBit], fBit);
}

void FatBitmap::countBits()
{
  int n1 = 0, n2 = 0, n3 = 0;
  for (int w = 0; w < nWords; w++) {
    uint32_t word = bitsP[w].get();
    if (w == nWords - 1)
      word &= endMask;
    n1 += countMask(valueMask(word, 1));
    n2 += countMask(valueMask(word, 2));
    n3 += countMask(valueMask(word, 3));
  }
  bitFreq[1] = n1;
  bitFreq[2] = n2;
  bitFreq[3] = n3;
  bitFreq[0] = size - n1 - n2 - n3;
}

void FatBitmap::COPY(const FatBitmap *inP, FatBitmap *resultP)
{
  LOGASSERT(inP->size == resultP->size);
  LOGASSERT_TEXT(inP->bitsP != nullptr && resultP->bitsP != nullptr,
               "inP->bitsP != __null && resultP->bitsP != __null");
  if (inP != resultP)
    memcpy(resultP->bitsP, inP->bitsP, (size_t)inP->nWords * sizeof(BigEndUInt32));
  for (int v = 0; v < 4; v++)
    resultP->bitFreq[v] = inP->bitFreq[v];
}

void FatBitmap::display(int level) const
{
  dumpPrintf("      FatBitMap size %d nWords %d\n"
          "        ownBits %d endMask 0x%08X bitsP 0x%lX\n"
          "        freq[00]=%d freq[01]=%d freq[10]=%d freq[11]=%d\n",
          size, nWords, ownBits, endMask, (unsigned long)bitsP,
          bitFreq[0], bitFreq[1], bitFreq[2], bitFreq[3]);
  if (level <= 0 || bitsP == nullptr)
    return;
  // Full lines of eight words; a run of identical lines is printed once
  // with its length.
  int nFull = nWords / 8;
  for (int line = 0; line < nFull;) {
    const BigEndUInt32 *p = bitsP + line * 8;
    int run = 1;
    while (line + run < nFull &&
           memcmp(p, bitsP + (line + run) * 8, 8 * sizeof(BigEndUInt32)) == 0)
      run++;
    dumpPrintf("        %08X %08X %08X %08X %08X %08X %08X %08X",
            p[0].get(), p[1].get(), p[2].get(), p[3].get(),
            p[4].get(), p[5].get(), p[6].get(), p[7].get());
    if (run > 1)
      dumpPrintf(" (*%d)\n", run);
    else
      dumpPrintf("\n");
    line += run;
  }
  if (nWords % 8 != 0) {
    dumpPrintf("       ");
    for (int w = nFull * 8; w < nWords; w++)
      dumpPrintf(" %08X", bitsP[w].get());
    dumpPrintf("\n");
  }
}
