// What the layers under the record-lock service ask of it: the lock
// manager's range revoke, its start-up and the dump command (below the
// token client and the file system), and the file layer's last close,
// unmount and panic.  The service (RecLock.h), built into the file layer,
// sets these in RecLockInitialize; they live in the run-time library
// (RecLockHooks.C).  Until then an fcntl revoke gives the range back at
// once (no record lock of this node can need it) and there is no service
// 10.
#ifndef QX_LOCKMGR_RECLOCK_RECLOCKHOOKS_H
#define QX_LOCKMGR_RECLOCK_RECLOCKHOOKS_H

#include "qx/classes/basic/Errno.h"

class OpenFile;
class StripeGroup;
struct RangeRevokeMsg;

// RecLockRevokeHandler and RecLockInit.
extern void (*recLockRevokeHandlerP)(RangeRevokeMsg *msgP);
extern Errno (*recLockInitP)();
// "dump reclock".
extern void (*recLockDumpP)();
// RecLockResetFileSystem, for the unmount and the panic; null: no record
// lock was ever set here.
extern void (*recLockResetFileSystemP)(StripeGroup *sgP);
// RecLockLastClose; null: no record lock was ever set here.
extern void (*recLockLastCloseP)(OpenFile *ofP);

#endif
