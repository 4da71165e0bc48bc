// Bitmap (see Bitmap.h).
#include "qx/classes/basic/Bitmap.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/BitOps.h"
#include "qx/classes/basic/DumpOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/RandomDraw.h"

namespace {

constexpr uint32_t bitOf(int i) { return 0x80000000u >> (i % 32); }

// The valid bits of the last word of a map of size bits.
constexpr uint32_t endMaskFor(int size)
{
  return (size % 32) == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (size % 32));
}

uint32_t *allocWords(int n)
{
  return static_cast<uint32_t *>(::operator new((size_t)n * sizeof(uint32_t), std::nothrow));
}

}

void *Bitmap::operator new(size_t len) noexcept
{
  return ::operator new(len, std::nothrow);
}

void Bitmap::operator delete(void *p)
{
  ::operator delete(p);
}

Bitmap::Bitmap()
  : size(0), numberOfOnes(0), bitsP(nullptr), ownBits(0), nWords(0), endMask(0)
{
}

void Bitmap::init(int sz)
{
  size = sz;
  numberOfOnes = 0;
  nWords = calcNWords(sz);
  endMask = endMaskFor(sz);
}

Bitmap::Bitmap(int sz, Bit value) : bitsP(nullptr), ownBits(0)
{
  LOGASSERT_TEXT(sz > 0, "size > 0");
  init(sz);
  bitsP = allocWords(nWords);
  if (bitsP == nullptr)
    return;
  ownBits = 1;
  if (value == ZeroBit)
    setAllToZero();
  else
    setAllToOne();
}

Bitmap::Bitmap(int sz, uint32_t *words, int byteLen, Errno *errP)
  : bitsP(words), ownBits(0)
{
  LOGASSERT_TEXT(sz > 0, "size > 0");
  LOGASSERT_TEXT(words != nullptr, "bitsP != NULL");
  init(sz);
  if (byteLen < 0 || (int64_t)byteLen < (int64_t)nWords * 4) {
    *errP = E_INVAL;
    return;
  }
  recount();
  *errP = E_OK;
}

Bitmap::~Bitmap()
{
  if (ownBits && bitsP != nullptr)
    ::operator delete(bitsP);
  bitsP = nullptr;
  ownBits = 0;
  size = -1;
}

Bitmap *newBitmap(int size, Bit value)
{
  Bitmap *mapP = new Bitmap(size, value);
  if (mapP != nullptr && mapP->bitsP == nullptr) {
    delete mapP;
    mapP = nullptr;
  }
  return mapP;
}

Bitmap *reuseBitmap(Bitmap *mapP, int size, Bit value)
{
  if (mapP != nullptr && mapP->bitsP != nullptr && size > 0 &&
      mapP->nWords >= Bitmap::calcNWords(size)) {
    mapP->size = size;
    mapP->nWords = Bitmap::calcNWords(size);
    mapP->endMask = endMaskFor(size);
    if (value == ZeroBit)
      mapP->setAllToZero();
    else
      mapP->setAllToOne();
    return mapP;
  }
  delete mapP;
  return newBitmap(size, value);
}

Bitmap *copyBitmap(Bitmap *targetP, const Bitmap *sourceP)
{
  if (targetP == nullptr) {
    targetP = new Bitmap();
    if (targetP == nullptr)
      return nullptr;
  }
  int arrayWords = targetP->nWords;  // what the target's array is known to hold
  if (sourceP->nWords > targetP->nWords) {
    uint32_t *words = allocWords(sourceP->nWords);
    if (words == nullptr) {
      delete targetP;
      return nullptr;
    }
    if (targetP->ownBits && targetP->bitsP != nullptr)
      ::operator delete(targetP->bitsP);
    targetP->bitsP = words;
    targetP->ownBits = 1;
    arrayWords = sourceP->nWords;
  }
  targetP->size = sourceP->size;
  targetP->nWords = sourceP->nWords;
  targetP->numberOfOnes = sourceP->numberOfOnes;
  targetP->endMask = sourceP->endMask;
  if (sourceP->nWords > 0)
    memcpy(targetP->bitsP, sourceP->bitsP, (size_t)sourceP->nWords * 4);
  if (arrayWords > sourceP->nWords)
    memset(targetP->bitsP + sourceP->nWords, 0,
           (size_t)(arrayWords - sourceP->nWords) * 4);
  return targetP;
}

Errno Bitmap::getValue(int i, Bit *valueP) const
{
  if (i < 0 || i >= size)
    return E_INVAL;
  *valueP = (bitsP[i / 32] & bitOf(i)) ? OneBit : ZeroBit;
  return E_OK;
}

int Bitmap::testBit(int i) const
{
  if (i < 0 || i >= size)
    return 0;
  return (bitsP[i / 32] & bitOf(i)) != 0;
}

Errno Bitmap::setToZero(int i, Bit *oldP)
{
  if (i < 0 || i >= size)
    return E_INVAL;
  uint32_t &w = bitsP[i / 32];
  Bit old = (w & bitOf(i)) ? OneBit : ZeroBit;
  if (old == OneBit) {
    w &= ~bitOf(i);
    numberOfOnes--;
  }
  if (oldP != nullptr)
    *oldP = old;
  return E_OK;
}

Errno Bitmap::setToOne(int i, Bit *oldP)
{
  if (i < 0 || i >= size)
    return E_INVAL;
  uint32_t &w = bitsP[i / 32];
  Bit old = (w & bitOf(i)) ? OneBit : ZeroBit;
  if (old == ZeroBit) {
    w |= bitOf(i);
    numberOfOnes++;
  }
  if (oldP != nullptr)
    *oldP = old;
  return E_OK;
}

void Bitmap::setAllToZero()
{
  if (nWords > 0)
    memset(bitsP, 0, (size_t)nWords * 4);
  numberOfOnes = 0;
}

void Bitmap::setAllToOne()
{
  if (nWords <= 0)
    return;
  memset(bitsP, 0xFF, (size_t)nWords * 4);
  bitsP[nWords - 1] = endMask;
  numberOfOnes = size;
}

int Bitmap::findOneBit(int hint) const
{
  if (numberOfOnes == 0 || nWords <= 0)
    return -1;
  int w = (hint >= 0 && hint < size) ? hint / 32 : randomDraw() % nWords;
  for (int k = 0; k < nWords; k++) {
    if (bitsP[w] != 0)
      return w * 32 + CNTLZ32(bitsP[w]);
    if (++w == nWords)
      w = 0;
  }
  return -1;
}

int Bitmap::findNextOneBit(int start) const
{
  if (numberOfOnes == 0 || nWords <= 0)
    return -1;
  if (start < 0 || start >= size)
    start = 0;
  int w = start / 32;
  uint32_t word = bitsP[w] & (0xFFFFFFFFu >> (start % 32));
  // nWords + 1 steps: the start word is looked at again, whole, last.
  for (int k = 0; k <= nWords; k++) {
    if (word != 0)
      return w * 32 + CNTLZ32(word);
    if (++w == nWords)
      w = 0;
    word = bitsP[w];
  }
  return -1;
}

int Bitmap::findIthOneBit(int i) const
{
  int i1origin = i + 1;
  LOGASSERT(i >= 0);
  LOGASSERT(numberOfOnes >= i1origin);
  int remaining = i1origin;
  for (int w = 0; w < nWords; w++) {
    int ones = NumberOfOneBits(bitsP[w]);
    if (ones >= remaining)
      return w * 32 + PosOfIthOneBit(remaining, bitsP[w]);
    remaining -= ones;
  }
  LOGASSERT_TEXT(false, "\"one bit\" == \"not found\"");
  return -1;
}

int Bitmap::findRandomOneBit() const
{
  if (numberOfOnes <= 0)
    return -1;
  return findIthOneBit(randomDraw() % numberOfOnes);
}

int Bitmap::countOnes() const
{
  if (bitsP == nullptr || nWords <= 0)
    return 0;
  int n = 0;
  for (int w = 0; w < nWords - 1; w++)
    n += NumberOfOneBits(bitsP[w]);
  // The last word's padding is 0 in a sound map; borrowed words may not be.
  return n + NumberOfOneBits(bitsP[nWords - 1] & endMask);
}

bool Bitmap::operator==(const Bitmap &o) const
{
  if (size != o.size || nWords != o.nWords)
    return false;
  if (bitsP == nullptr || o.bitsP == nullptr)
    return bitsP == o.bitsP;
  return memcmp(bitsP, o.bitsP, (size_t)nWords * 4) == 0;
}

namespace {

// The checks shared by OR, AND and ANDNOT.
void checkBinary(const Bitmap *lhsP, const Bitmap *rhsP, const Bitmap *resultP)
{
  LOGASSERT(lhsP->size == rhsP->size && lhsP->size == resultP->size);
  LOGASSERT_TEXT(lhsP->bitsP != nullptr && rhsP->bitsP != nullptr &&
                 resultP->bitsP != nullptr,
               "lhsP->bitsP != __null && rhsP->bitsP != __null && resultP->bitsP != __null");
}

}

void Bitmap::OR(const Bitmap *lhsP, const Bitmap *rhsP, Bitmap *resultP)
{
  checkBinary(lhsP, rhsP, resultP);
  for (int w = 0; w < resultP->nWords; w++)
    resultP->bitsP[w] = lhsP->bitsP[w] | rhsP->bitsP[w];
  resultP->recount();
}

void Bitmap::AND(const Bitmap *lhsP, const Bitmap *rhsP, Bitmap *resultP)
{
  checkBinary(lhsP, rhsP, resultP);
  for (int w = 0; w < resultP->nWords; w++)
    resultP->bitsP[w] = lhsP->bitsP[w] & rhsP->bitsP[w];
  resultP->recount();
}

void Bitmap::ANDNOT(const Bitmap *lhsP, const Bitmap *rhsP, Bitmap *resultP)
{
  checkBinary(lhsP, rhsP, resultP);
  for (int w = 0; w < resultP->nWords; w++)
    resultP->bitsP[w] = lhsP->bitsP[w] & ~rhsP->bitsP[w];
  resultP->recount();
}

void Bitmap::COPY(const Bitmap *inP, Bitmap *resultP)
{
  LOGASSERT(inP->size == resultP->size);
  LOGASSERT_TEXT(inP->bitsP != nullptr && resultP->bitsP != nullptr,
               "inP->bitsP != __null && resultP->bitsP != __null");
  if (inP != resultP)
    memcpy(resultP->bitsP, inP->bitsP, (size_t)inP->nWords * 4);
  resultP->numberOfOnes = inP->numberOfOnes;
}

void Bitmap::copyFromAndPad(const Bitmap *sourceP, Bit padBit)
{
  LOGASSERT(padBit == ZeroBit);
  if (size < sourceP->size) {
    if (nWords > 0)
      LOGASSERT((sourceP->bitsP[this->nWords-1] & ~this->endMask) == 0);
    for (int i = nWords; i < sourceP->nWords; i++)
      LOGASSERT(sourceP->bitsP[i] == 0);
  }
  int common = nWords < sourceP->nWords ? nWords : sourceP->nWords;
  if (common > 0)
    memcpy(bitsP, sourceP->bitsP, (size_t)common * 4);
  if (nWords > common)
    memset(bitsP + common, 0, (size_t)(nWords - common) * 4);
  numberOfOnes = sourceP->numberOfOnes;
}

void Bitmap::assignBits(const uint32_t *words)
{
  if (nWords <= 0)
    return;
  memcpy(bitsP, words, (size_t)nWords * 4);
  bitsP[nWords - 1] &= endMask;  // keep the padding 0
  recount();
}

void Bitmap::display(int level) const
{
  dumpPrintf("      Bitmap size = %d; number of ones = %d\n", size, numberOfOnes);
  if (level > 0) {
    for (int w = 0; w < nWords; w++) {
      if (w % 8 == 0)
        dumpPrintf("       ");
      dumpPrintf(" %08X", bitsP[w]);
      if (w % 8 == 7 || w == nWords - 1)
        dumpPrintf("\n");
    }
  }
  if (countOnes() != numberOfOnes)
    dumpPrintf("      Warning: this->countOnes() != numberOfOnes\n");
}

void Bitmap::dump(int client) const
{
  dumpClientPrintf(client, "Bitmap size %d 1s %d :", size, numberOfOnes);
  for (int w = 0; w < nWords; w++)
    dumpClientPrintf(client, " %08X", bitsP[w]);
  dumpClientPrintf(client, "\n");
}
