// The hooks into the record-lock service (RecLockHooks.h).
#include "qx/lockmgr/RecLock/RecLockHooks.h"

void (*recLockRevokeHandlerP)(RangeRevokeMsg *msgP) = nullptr;
Errno (*recLockInitP)() = nullptr;
void (*recLockDumpP)() = nullptr;
void (*recLockResetFileSystemP)(StripeGroup *sgP) = nullptr;
void (*recLockLastCloseP)(OpenFile *ofP) = nullptr;
