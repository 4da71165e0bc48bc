#pragma once

#include "qx/fs/OpenFile.h"

// A file's flush flag as one walk over its blocks holds it: taken before a
// block is changed, given back between blocks (or the time slices of a
// walk that holds two blocks at once) and on every way out.
// Dropping a flag not held does nothing.
class FlushFlagHold
{
 public:
  explicit FlushFlagHold(OpenFile *fileP) : fP(fileP) {}
  FlushFlagHold(const FlushFlagHold &) = delete;
  FlushFlagHold &operator=(const FlushFlagHold &) = delete;

  Errno take()
  {
    Errno err = fP->AcquireFlushFlag(0, 0);
    isHeld = err == E_OK;
    return err;
  }
  void drop()
  {
    if (isHeld)
      fP->ReleaseFlushFlag(0);
    isHeld = false;
  }
  bool held() const { return isHeld; }

 private:
  OpenFile *fP;
  bool isHeld = false;
};
