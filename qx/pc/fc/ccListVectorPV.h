// ccListVectorPV: a dense ordered list of untyped pointers over a
// ccVectorPV, with insertion and removal anywhere.  Entries 0 .. entries()-1
// are the list; slots after them are null.  Owns only its slots.
#ifndef QX_PC_FC_CCLISTVECTORPV_H
#define QX_PC_FC_CCLISTVECTORPV_H

#include "qx/pc/fc/ccVectorPV.h"

class ccListVectorPV
{
 public:
  ccListVectorPV(int initialSlots = 0, int autoSizeIncr = 0);

  // Inserts p at pos and returns it.  A position past the end extends the
  // list to pos + 1 entries, the gap left null; a negative one does nothing.
  void *insert(int pos, void *p);
  // The entry at pos, later entries moved down; null (and no change) for a
  // position outside the entries.
  void *remove(int pos);
  void clear();
  // Slot count of the vector; the entry count is cut to it.
  void setSize(int n);
  // The slot count (not the number of entries).
  int size() const { return vec.slots(); }
  void setAutoSizeIncr(int n) { vec.setAutoSizeIncr(n); }
  int autoSizeIncr() const { return vec.autoSizeIncr(); }

  int entries() const { return used; }
  // Entry i; null outside the entries.
  void *at(int i) const { return i >= 0 && i < used ? vec.at(i) : nullptr; }

 private:
  ccVectorPV vec;
  int used;
};

#endif
