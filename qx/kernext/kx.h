// Daemon registration state of the module.
#ifndef QX_KERNEXT_KX_H
#define QX_KERNEXT_KX_H

#include <stdint.h>

extern int32_t DaemonPID;      // registered daemon; below 1: none
extern int32_t BRIXSessionId;  // -1 none, -2 the daemon is gone
extern int32_t multiNode;
extern int32_t clusterType;

// The caller is the registered daemon process or the superuser.
bool kxDaemonOrSuperUser();

#endif
