// Stand-ins for module services whose subsystems are not built yet.  Each
// entry here is replaced by the real class or function when its subsystem
// lands; until then init and term hooks do nothing and succeed, and the
// control commands answer -1 with errno ENOSYS.
#ifndef QX_KERNEXT_KXPENDING_H
#define QX_KERNEXT_KXPENDING_H

#include <stdint.h>
#include "qx/cxi/cxi.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/MemPool.h"
#include "qx/kernext/nfs.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/mbKernel.h"

struct cxiArchInfo_t
{
  int32_t spinLimit;
};

extern void *BRIXAddrSpace;
extern cxiArchInfo_t ArchInfo;


// The kernel inode object (the table is built; invalidating an OS inode
// needs the layer's VFS).
#include "qx/kernext/brixnode.h"


inline void InitAtomicOps() {}
inline void SetSysdepMutexValues(void *, void *) { ArchInfo.spinLimit = 1; }
void RecLocModuleInit();
void RecLocModuleTerm();
void RecLocModuleReset(int state);
#include "qx/kernext/kxPager.h"
#include "qx/kernext/kxSGHold.h"
#endif
