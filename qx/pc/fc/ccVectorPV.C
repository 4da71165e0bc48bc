#include "qx/pc/fc/ccVectorPV.h"

#include <string.h>

#include "qx/pc/fc/fcAlloc.h"

ccVectorPV::ccVectorPV(int initialSlots, int autoSizeIncr)
  : slotP(nullptr), nSlots(0), incr(0), hint(0)
{
  setAutoSizeIncr(autoSizeIncr);
  setSize(initialSlots);
}

ccVectorPV::~ccVectorPV()
{
  fcFree(slotP);
}

void ccVectorPV::setSize(int n)
{
  if (n < 0)
    n = 0;
  if (n == nSlots)
    return;
  void **p = nullptr;
  if (n > 0) {
    p = static_cast<void **>(
      fcAlloc("qx/pc/fc/ccvectorpv", 109, (size_t)n * sizeof(void *), fcAllocFail_Stop));
    int keep = n < nSlots ? n : nSlots;
    for (int i = 0; i < n; i++)
      p[i] = i < keep ? slotP[i] : nullptr;
  }
  fcFree(slotP);
  slotP = p;
  nSlots = n;
  if (hint > n)
    hint = n;
}

void ccVectorPV::extend(int atLeast)
{
  int grow = incr > 0 ? incr : (nSlots > 0 ? nSlots : 2);
  if (atLeast > grow)
    grow = atLeast;
  setSize(nSlots + grow);
}

int ccVectorPV::count() const
{
  int n = 0;
  for (int i = 0; i < nSlots; i++)
    if (slotP[i] != nullptr)
      n++;
  return n;
}

int ccVectorPV::store(void *p, int start)
{
  if (start < 0 || start >= nSlots)
    start = 0;
  // The first free slot at or after start, then from the start of the
  // array; the slots below the hint are known to be taken.
  int i = -1;
  bool fromHint = start <= hint;  // every slot from the hint to i is taken
  for (int k = start > hint ? start : hint; k < nSlots && i < 0; k++)
    if (slotP[k] == nullptr)
      i = k;
  if (i < 0) {
    fromHint = true;
    for (int k = hint; k < start && i < 0; k++)
      if (slotP[k] == nullptr)
        i = k;
  }
  if (i < 0) {
    i = nSlots;
    extend(0);
  }
  slotP[i] = p;
  if (fromHint)
    hint = i + 1;
  return i;
}

void ccVectorPV::clear()
{
  for (int i = 0; i < nSlots; i++)
    slotP[i] = nullptr;
  hint = 0;
}

void ccVectorPV::clear(void *p)
{
  for (int i = 0; i < nSlots; i++)
    if (slotP[i] == p) {
      slotP[i] = nullptr;
      if (i < hint)
        hint = i;
    }
}

void ccVectorPV::replaceFrom(ccVectorPV &other)
{
  if (&other == this)
    return;
  fcFree(slotP);
  slotP = other.slotP;
  nSlots = other.nSlots;
  incr = other.incr;
  hint = other.hint;
  other.slotP = nullptr;
  other.nSlots = 0;
  other.incr = 0;
  other.hint = 0;
}
