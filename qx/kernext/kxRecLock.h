// Record-lock requests waiting in the kernel: the kernel threads' queue
// operations on their sleepers (RecLockSleeper.h).
#ifndef QX_KERNEXT_KXRECLOCK_H
#define QX_KERNEXT_KXRECLOCK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/records/RecLockSleeper.h"

// The record-lock service's module start and end, and its reset when the
// daemon goes (state: the daemon's ending state).
void RecLocModuleInit();
void RecLocModuleTerm();
void RecLocModuleReset(int state);

// Prepares a kernel thread's sleeper; its retry id.
uint32_t RecLockSleeperInit(RecLockSleeper *s);
// Queue operations 1 to 6 for a kernel thread's own sleeper.
[[nodiscard]] Errno kRecLockOp(RecLockSleeper *s, uint32_t blocker, int op);
// Cancels the local wait of a sleeper blocked by `blocker` unless a retry
// has posted it already (which took the blocker over).
void kRecLockCancel(RecLockSleeper *s, uint32_t blocker);
void RLlockRevoke(void *revokeLockP);
void RLunLockRevoke(void *revokeLockP);
int PelixRetry(void *blocker);
// The daemon's asks to retry the queued recoveries (command 47) that
// passed its checks (statistics; tests read them).
extern uint32_t kxRecoverRetries;

#endif
