// STAND-IN until the TLS layer of node messaging exists: its start-up
// object.  It succeeds unless the failure knob (standInKnob.h) names it.
// Node messaging's own start (qxcInitialize, llc_complete_init) is real:
// qx/classes/qxcomm/llcomm.h, llcLink.h.
#ifndef QX_BRIXD_NODEMSGSTANDIN_H
#define QX_BRIXD_NODEMSGSTANDIN_H

#include <stddef.h>

#include "qx/classes/basic/Errno.h"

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
