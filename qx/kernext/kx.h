// Daemon registration state of the module.
#ifndef QX_KERNEXT_KX_H
#define QX_KERNEXT_KX_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/base/kPoolGrowth.h"

extern int32_t DaemonPID;      // registered daemon; below 1: none
extern int32_t BRIXSessionId;  // -1 none, -2 the daemon is gone
extern int32_t clusterType;
extern int32_t enableUIDremap;
extern void *AVP;

void VFSStats_enable();
void VFSStats_disable();
void VFSStats_reset();
void VFSStats_clearEnabled();
int kxGetMaxspin();
int kxSetMaxspin(int n);
int kxUIDRemapInit(int flag);

// The caller is the registered daemon process or the superuser.
bool kxDaemonOrSuperUser();

// Module services that no control command reaches.
struct kovaVfsData_t;
// Waits until every kernel operation that was inside the mount's file
// system when the call began has ended.
[[nodiscard]] Errno kVfsUseTransition(kovaVfsData_t *vfsP);
// The same for a mount id, for the daemon or the superuser (else 1).
int kxVfsUseTransition(uint32_t mountId);
// Up to min(count, 32) completed socket operations of the layer into the
// caller's words (a -1 ends them and is stored too): how many were taken,
// or -1 with the errno.
int kxSockDequeMultiple(int count, void *resultP);

#endif
