// Records another layer appends at the end of a compound record it does
// not build: the writer of the compound calls hold before its first
// record (nothing may wait there), and append after its own records, the
// tail's last record ending the compound.
#ifndef QX_LOG_COMPOUNDTAIL_H
#define QX_LOG_COMPOUNDTAIL_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class CompoundTail
{
 public:
  // Takes, without waiting, what the tail's records need: whether any
  // record is to follow (then the writer appends its own last record as
  // a continuation, not as the end).
  virtual bool hold() = 0;
  // Appends the tail, the last record ending the compound at *lastLsnP.
  [[nodiscard]] virtual Errno append(int64_t *lastLsnP) = 0;
  // Gives up what hold took and append did not use.
  virtual void release() = 0;
  // After hold: whether it left out something only because another
  // thread had it for the moment.
  virtual bool missedBusy() const = 0;
  // With what hold took given up and nothing of the change begun (the
  // writer gave its updates up for it, so that the holder, who may wait
  // for them, can go on): returns once what hold found busy has been free
  // for a moment; hold is then worth trying again.
  virtual void waitForBusy() = 0;
  // The tries of hold a writer of new space's allocation makes, waiting
  // in between, before it leaves what is still busy to the tail's
  // fallback (the frees' writers try for as long as hold misses only
  // for the moment, FreesTail).
  static const int BusyTries = 8;

 protected:
  CompoundTail() = default;
  ~CompoundTail() = default;
};

#endif
