// fcBuffer: a growable raw byte array that owns its memory or borrows the
// caller's.  It knows only its capacity; how much is in use is the owner's
// business.  Every allocation uses the buffer's fail mode.
#ifndef QX_PC_FC_FCBUFFER_H
#define QX_PC_FC_FCBUFFER_H

#include "qx/pc/fc/fcAlloc.h"

class fcBuffer
{
 public:
  typedef fcAllocFailMode AllocFailMode;
  enum Disposition
  {
    Keep = 0,     // keep the contents, as far as they fit
    Discard = 1,  // drop them
  };

  // Owned memory of `capacity` bytes (empty for 0 or less).
  explicit fcBuffer(int capacity = 0, AllocFailMode mode = fcAllocFail_Stop);
  // Borrows mem of `size` bytes (empty for null or a size of 0 or less).
  fcBuffer(void *mem, int size, AllocFailMode mode = fcAllocFail_Stop);
  ~fcBuffer();
  fcBuffer(const fcBuffer &) = delete;
  fcBuffer &operator=(const fcBuffer &) = delete;

  // Exactly `size` bytes (negative counts as 0) of owned memory.  When a
  // mode-1 allocation fails, Keep leaves the buffer as it was and Discard
  // empties it.
  void setCapacity(int size, Disposition d);
  // Grows only.
  void ensureCapacity(int size, Disposition d);
  // Room for n bytes (old contents dropped), the bytes copied to the start;
  // the data pointer.  n <= 0 stores nothing and returns the current
  // pointer; null when a mode-1 allocation failed.
  void *store(const void *src, int n);
  // Frees owned memory; empty.
  void reset();
  // reset(), then borrows mem when it is not null and size > 0.
  void reset(void *mem, int size);
  // Frees owned memory and takes over the other's memory, which is left
  // empty.
  void replaceFrom(fcBuffer &other);

  char *data() const { return dataP; }
  int capacity() const { return cap; }
  bool isBorrowed() const { return borrowed != 0; }

 private:
  void freeOwned();

  char *dataP;
  int cap;
  int borrowed;
  AllocFailMode failMode;
};

#endif
