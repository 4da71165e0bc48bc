// The module's file-control entry (slot 24): one numbered command of the
// user library's file-control call (control command 53) on an open file of
// the system.  The records it exchanges are in kxFattrRecords.h.
#ifndef QX_KERNEXT_KXFATTR_H
#define QX_KERNEXT_KXFATTR_H

#include <stdint.h>

#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/kernext/base/kDaemonRecord.h"
#include "qx/kernext/linux/kx-plat.h"

class StripeGroup;
class kovaNode_t;
struct BRIXVInfo;
struct ext_cred_t;
struct kovaVfsData_t;

// The open flags' bit of an open for writing.
const int kFattrOpenWrite = 0x2;
// The mount is not read-only for a restore control (reaches the caller
// unconverted, as the other codes from 190 to 197 do).
const int E_RESTORE_NOT_READONLY = 197;

// Runs command cmd on the node with its per-open record (null: only 12 to
// 16 and 22 are served), the open's flags, a user pointer to the
// command's record and one to a result word (may be null), for the
// caller's credential.  A host error number (negative values unchanged,
// -1 the answer of SET_BUFFERING with a value below -1 and of
// GET_BUFFERING without a record pointer).
int kovaFattr(kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, int openFlags, int cmd, void *dataP,
              int *resultP, const ext_cred_t *credP);

// The stripe group's pool table read through the segment checks, its
// descMutex held by the caller.  poolIdAtSlot: the pool id the table holds
// at slot index, -1 when the index is not below the table's size (or the
// table is not a sound one).  copyPoolNameHeld: the name of pool poolId
// (in use, its name ending in the segment and in outSize bytes) copied
// into outP with its NUL: its length, -1 when there is none.
int32_t poolIdAtSlot(const StripeGroup *sgP, int index);
int copyPoolNameHeld(const StripeGroup *sgP, int32_t poolId, char *outP, int outSize);

#endif
