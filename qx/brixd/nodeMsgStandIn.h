// STAND-IN until the link layer and the TLS layer of node messaging exist:
// the start-up calls of those parts.  Each succeeds unless the failure knob
// (standInKnob.h) names it; none sets anything up.  Node messaging's own
// start (qxcInitialize) is real: qx/classes/qxcomm/llcomm.h.
#ifndef QX_BRIXD_NODEMSGSTANDIN_H
#define QX_BRIXD_NODEMSGSTANDIN_H

#include <stddef.h>

#include "qx/classes/basic/Errno.h"

// `llc_complete_init`: connection table, listening socket and receiver
// threads; called only with a cluster type.  Knob: 118 (or
// 118:llc_complete_init).
Errno llc_complete_init();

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
