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

// What the module knows of the machine: the spin count of its spin locks
// before they block (control commands get and set it).
struct cxiArchInfo_t
{
  int32_t spinLimit;
};
extern cxiArchInfo_t ArchInfo;
// The module's own address space, shown to the debugger; a user-space
// module has none apart from the host's.
extern void *BRIXAddrSpace;

// The machine's atomic operations need no set-up here; the spin locks
// block at once (one spin), as a user-space thread gains nothing from
// spinning against a holder it may have preempted.
inline void InitAtomicOps() {}
inline void SetSysdepMutexValues(void *, void *)
{
  ArchInfo.spinLimit = 1;
}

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
