#include "qx/pc/fc/ccListVectorPV.h"

ccListVectorPV::ccListVectorPV(int initialSlots, int autoSizeIncr)
  : vec(initialSlots, autoSizeIncr), used(0)
{
}

void *ccListVectorPV::insert(int pos, void *p)
{
  if (pos < 0)
    return p;
  if (pos < used) {
    if (used == vec.slots())
      vec.extend(0);
    for (int i = used; i > pos; i--)
      vec[i] = vec[i - 1];
    used++;
  } else {
    if (pos >= vec.slots())
      vec.extend(pos - vec.slots() + 1);
    used = pos + 1;
  }
  vec[pos] = p;
  return p;
}

void *ccListVectorPV::remove(int pos)
{
  if (pos < 0 || pos >= used)
    return nullptr;
  void *p = vec[pos];
  for (int i = pos; i < used - 1; i++)
    vec[i] = vec[i + 1];
  used--;
  vec[used] = nullptr;
  return p;
}

void ccListVectorPV::clear()
{
  vec.clear();
  used = 0;
}

void ccListVectorPV::setSize(int n)
{
  vec.setSize(n);
  if (used > vec.slots())
    used = vec.slots();
}
