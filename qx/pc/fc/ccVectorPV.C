#include "qx/pc/fc/ccVectorPV.h"

#include <string.h>

#include "qx/pc/fc/fcAlloc.h"

ccVectorPV::ccVectorPV(int initialSlots, int autoSizeIncr)
  : slotP(nullptr), nSlots(0), incr(0)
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
  for (int k = 0; k < nSlots; k++) {
    int i = (start + k) % nSlots;
    if (slotP[i] == nullptr) {
      slotP[i] = p;
      return i;
    }
  }
  int first = nSlots;
  extend(0);
  slotP[first] = p;
  return first;
}

void ccVectorPV::clear()
{
  for (int i = 0; i < nSlots; i++)
    slotP[i] = nullptr;
}

void ccVectorPV::clear(void *p)
{
  for (int i = 0; i < nSlots; i++)
    if (slotP[i] == p)
      slotP[i] = nullptr;
}

void ccVectorPV::replaceFrom(ccVectorPV &other)
{
  if (&other == this)
    return;
  fcFree(slotP);
  slotP = other.slotP;
  nSlots = other.nSlots;
  incr = other.incr;
  other.slotP = nullptr;
  other.nSlots = 0;
  other.incr = 0;
}
