// Node messaging: remote procedure calls between the daemons of a
// cluster.  A call names a service (0 to 19, each owned by one subsystem),
// its version and a message type; the receiving daemon runs the handler
// the service registered.  The pieces:
//
//   QxcMsgHeader.h     the 32-byte header and the layer's numbers
//   RpcContext.h       what a handler gets, handler tables and flags
//   ServiceRegister.h  the registry of services and the dispatch
//   qxcSend.h          sending, reply tracking, getData, node failures
//   QxcReply.h         the per-destination record of a call
//   qxcRecv.h          the receive entries and the replies
//   MsgDataBuf.h       the buffer of a received message
//   IpArray.h          lists of addresses
//   llcLink.h          what messaging uses of the link layer
//   testsvc.h          service 0, for tests and measurements
#ifndef QX_CLASSES_QXCOMM_LLCOMM_H
#define QX_CLASSES_QXCOMM_LLCOMM_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/IpArray.h"
#include "qx/classes/qxcomm/MsgDataBuf.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"

// This node's address, 0xFFFFFFFD (reserved) until the cluster
// configuration sets it.
extern NodeAddr myNodeAddr;

// Once, by the daemon's start-up thread: the link layer, the registry, the
// pending-message table and the test service, stopping at the first error.
[[nodiscard]] Errno qxcInitialize();

// "Pending messages:", every outstanding message, then the link layer.
void qxcDump();

#endif
