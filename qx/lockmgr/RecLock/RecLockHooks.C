// The lock manager's hooks into record locks (see RecLock.h).
#include "qx/lockmgr/RecLock/RecLock.h"

void (*recLockRevokeHandlerP)(RangeRevokeMsg *msgP) = nullptr;
Errno (*recLockInitP)() = nullptr;
void (*recLockDumpP)() = nullptr;
void (*recLockResetFileSystemP)(StripeGroup *sgP) = nullptr;
void (*recLockLastCloseP)(OpenFile *ofP) = nullptr;
