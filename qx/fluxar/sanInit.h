// The start of the SAN file-sharing service at daemon start: the request
// operations set into the request frame, then the cleanup thread that
// drops expired controller instances ("Fluxar Instance list cleanup
// thread", every `FluxarLease` seconds).  Service 17, whose SAN types this
// service answers, is registered with the file system manager's services.
#ifndef QX_FLUXAR_SANINIT_H
#define QX_FLUXAR_SANINIT_H

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/Thread.h"

// 0, or 12 when the cleanup thread cannot be started (the daemon then
// stops: "Could not initialize FLUXAR", exit 133).
[[nodiscard]] Errno sanInitFluxar();

// How the cleanup thread is started (newThread); a test daemon's switch
// replaces it to walk through the start-up's failure.
class Thread;
extern Thread *(*sanNewThreadP)(ThreadName name, ThreadBody body, void *parm, ThreadPoolName pool);

#endif
