// The module's side of the daemon's disk I/O: the switch by which the
// daemon allows kernel I/O, and the mutex that guards it together with the
// completion queues.
#ifndef QX_KERNEXT_LINUXIO_H
#define QX_KERNEXT_LINUXIO_H

#include <stdint.h>

#include "qx/cxi/cxi.h"

class DiskSched
{
 public:
  // Sets up the I/O mutex and registers both in the symbol table.
  static void initModule();
  static void termModule();

  // Reads the switch under the I/O mutex.
  static int32_t isIOEnabled();

  static cxiBlockingMutex_t linuxIOLock;
  static int32_t ioEnabled;  // nonzero while the daemon allows kernel I/O
#ifdef KOVA_TEST_HOOKS
  // Test hook: run by each kernel transfer while it is counted in flight.
  static void (*transferHoldP)();
#endif
};

#endif
