// The module's configure entry and the state it owns.
#ifndef QX_KERNEXT_BRIX_H
#define QX_KERNEXT_BRIX_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/cxi/DbgSyms.h"

extern int32_t brixInitState;
extern DbgSyms Symbol_table;
extern NodeAddr myNodeAddr;

// Fills the 63 slots of kova_ops.
void set_kova_operations();

// Internal Errno -> host errno, for every value the module returns to the
// layer.
inline int PelixToVorixErrno(Errno err)
{
  return KovaToSystemErrno(err);
}

void terminate();

#endif
