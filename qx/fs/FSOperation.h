// What one file system operation takes on a file, for the DMAPI lock: the
// DMAPI lock mode by the calling thread's operation context and the kind
// of access the operation makes (`OperationLockMode`: 0 needs no DMAPI
// lock, 1 reads, 2 changes).  The table is shared with the module.
#ifndef QX_FS_FSOPERATION_H
#define QX_FS_FSOPERATION_H

#include "qx/tm/Conflict.h"

// A combination that must never occur.
constexpr int lm_inv = -1;
// The thread's operation context when no one set it.
constexpr int unknownOp = 0;
constexpr int nOpContexts = 9;

// Indexed by context x 3 + OperationLockMode.
constexpr int reqDmLockTable[nOpContexts * 3] = {
  lm_inv, lm_inv, lm_inv,  // 0 unknownOp
  lm_nl,  lm_ro,  lm_rf,   // 1
  lm_nl,  lm_nl,  lm_nl,   // 2
  lm_nl,  lm_ro,  lm_rf,   // 3
  lm_nl,  lm_nl,  lm_nl,   // 4
  lm_nl,  lm_nl,  lm_nl,   // 5
  lm_nl,  lm_ro,  lm_rf,   // 6
  lm_inv, lm_inv, lm_inv,  // 7
  lm_nl,  lm_wf,  lm_xw,   // 8
};

#ifndef KOVA_KERNEL
// The DMAPI lock mode of the table; a context or access kind outside it,
// and a combination marked lm_inv, stop the daemon ("dm != inv"): only
// the daemon's own threads set them.
int reqDmLockMode(int context, int opLockMode);
#endif

#endif
