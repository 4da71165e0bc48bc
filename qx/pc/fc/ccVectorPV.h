// ccVectorPV: an array of untyped pointer slots with gaps (null slots are
// free).  An object stored in it keeps its slot index, which is how a query
// numbers what is bound to it.  The vector owns only its slot array.
#ifndef QX_PC_FC_CCVECTORPV_H
#define QX_PC_FC_CCVECTORPV_H

class ccVectorPV
{
 public:
  // initialSlots <= 0 gives none; the increment is clamped to at least 0.
  ccVectorPV(int initialSlots = 0, int autoSizeIncr = 0);
  ~ccVectorPV();
  ccVectorPV(const ccVectorPV &) = delete;
  ccVectorPV &operator=(const ccVectorPV &) = delete;

  // Exactly n slots (negative counts as 0), keeping the first pointers.
  void setSize(int n);
  // Grows by the auto size increment, or doubles when it is 0 (from none to
  // 2); at least by `atLeast` slots.
  void extend(int atLeast);
  // Non-null slots.
  int count() const;
  // Into the first free slot at or after start (wrapping; a start outside
  // the array counts as 0); extends when none is free.  The slot index.
  int store(void *p, int start = 0);
  void clear();
  // Nulls every slot that holds p.
  void clear(void *p);
  // Takes over the other's array, slot count and increment.
  void replaceFrom(ccVectorPV &other);
  void setAutoSizeIncr(int n) { incr = n < 0 ? 0 : n; }
  int autoSizeIncr() const { return incr; }

  int slots() const { return nSlots; }
  // Slot i; null outside the array.
  void *at(int i) const { return i >= 0 && i < nSlots ? slotP[i] : nullptr; }
  // Slot i, which must exist.  The caller may free it through the
  // reference, so the free-slot hint moves down to it.
  void *&operator[](int i)
  {
    if (i < hint)
      hint = i;
    return slotP[i];
  }

 private:
  void **slotP;
  int nSlots;
  int incr;
  // Every slot below it holds a pointer: store searches from here, so that
  // filling a vector costs amortised constant time per pointer.
  int hint;
};

#endif
