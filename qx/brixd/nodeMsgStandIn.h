// STAND-IN until node messaging exists: the start-up calls of that
// subsystem.  Each succeeds unless the failure knob (standInKnob.h) names
// it; none sets anything up.
#ifndef QX_BRIXD_NODEMSGSTANDIN_H
#define QX_BRIXD_NODEMSGSTANDIN_H

#include <stddef.h>

#include "qx/classes/basic/Errno.h"

// `qxcInitialize`: link layer, service registry, pending-message table and
// test service.  Knob: 118.
[[nodiscard]] Errno qxcInitialize();

// `llc_complete_init`: connection table, listening socket and receiver
// threads; called only with a cluster type.  Knob: 118:llc_complete_init.
[[nodiscard]] Errno llc_complete_init();

// The TLS implementation object (60 bytes): nothing loaded.  Its
// allocation fails (null) when the knob names 135.
class SecurityImp
{
 public:
  SecurityImp() = default;
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p);

 private:
  unsigned char state[60] = {};
};
extern SecurityImp *secImpP;

#endif
