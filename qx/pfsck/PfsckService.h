// The parallel check's message service (service 3, version 1), registered
// at daemon start after the online check's allocation messages: the
// manager starts a client for one pass (PFSCK_START), clients ask for
// steps and report each finished one (PFSCK_GETSTEP), both sides exchange
// a step's results and the leave to send them (PFSCK_WORKINFO), and the
// manager tells the clients to give up (PFSCK_STOP).
//
// Every record is checked before use (PfsckMsg.h) and every sender against
// what it may ask: a start only from a node of this cluster naming itself
// as the manager, step requests and results only from the nodes of the
// running scan, leave to send and a stop only from the check's manager.
// Anything else is refused with 22 and changes nothing.
#ifndef QX_PFSCK_PFSCKSERVICE_H
#define QX_PFSCK_PFSCKSERVICE_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

// Registers the service: the registry's answer (12 when it cannot take it).
[[nodiscard]] Errno pfsckInitMH();
// The service's handler table, four entries.
const QxcMsgDesc *pfsckMsgTable();

Errno pfsckStartMH(RpcContext *rctxP, char *dataP);
Errno pfsckGetStepMH(RpcContext *rctxP, char *dataP);
Errno pfsckWorkInfoMH(RpcContext *rctxP, char *dataP);
Errno pfsckStopMH(RpcContext *rctxP, char *dataP);
// Body of the "PFSCK parallel worker" a start creates: the pass's steps on
// this node, with a check object of its own.
void pfsckWorkerThreadH(void *argP);

// The check's part in a node failure on this node (the stripe group's
// failure handling calls it through its hook).
void pfsckNodeFailure(class StripeGroup *sgP);

#endif
