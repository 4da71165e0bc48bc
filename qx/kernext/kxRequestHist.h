// The node's request-size histograms of application reads and writes:
// the module's read and write calls count every call that succeeded, its
// size and its time, into the monitor's "rh" control while it is switched
// on.  Nothing is counted, and the clock is not read, while it is off.
#ifndef QX_KERNEXT_KXREQUESTHIST_H
#define QX_KERNEXT_KXREQUESTHIST_H

#include <stdint.h>

#include "qx/cxi/cxi.h"

class Bxpmon_HistogramControl;

class KxRequestTimer
{
 public:
  // At the start of an application call of `bytes` (internal calls pass
  // appCall false and count nothing).
  KxRequestTimer(bool isRead, int64_t bytes, bool appCall);
  // The call succeeded: its size and elapsed time go into the histogram.
  void countSuccess();

 private:
  Bxpmon_HistogramControl *ctlP = nullptr;
  bool read = false;
  uint64_t bytes = 0;
  cxiTimeStruc_t start{};
};

#endif
