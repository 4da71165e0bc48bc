// The DMAPI message service between daemons (service 14, version 1): its
// 25 message types and the dispatcher that checks each record's length
// and routes it by type.  Registered only on a node with DMAPI enabled; a
// node without it answers these messages as an unknown service.
#ifndef QX_DMAPI_DMSERVICE_H
#define QX_DMAPI_DMSERVICE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct RpcContext;
struct QxcMsgDesc;

const int DmService = 14;
const int DmVersion = 1;

// Answers of the file system manager's DMAPI requests: its node failed
// during the request; the file system is mounted without DMAPI.
const Errno E_SGMGR_FAILED = 233;
const Errno E_NOT_DMAPI_FS = 1;

// The types of service 14, by index.
enum DmMsgType : int
{
  ccMsgDmCreateSession = 0,
  ccMsgDmDestroySession = 1,
  ccMsgDmSetDisp = 2,
  ccMsgDmSetMountDisp = 3,
  sgmMsgDmSetDisp = 4,
  mountMsgDmSetDisp = 5,
  sgmMsgDmSetSGEventlist = 6,
  ccMsgDmGetAllDisp = 7,
  ccMsgDmGetAllSessions = 8,
  dmMsgDmRespondEvent = 9,
  ccMsgDmGetSessByFlag = 10,
  dmMsgPostEvent = 11,
  sgmMsgDmSetAttrname = 12,
  mountMsgDmSetAttrname = 13,
  ccMsgDmSetOrGetEventlist = 14,
  ccMsgDmSetReturnOnDestroy = 15,
  dmMsgRecoverEvents = 16,
  dmMsgAbortRecovery = 17,
  dmMsgBcastMountDisp = 18,
  ccMsgDmGetMountinfo = 19,
  sgmMsgDmGetMountinfo = 20,
  dmMsgGetAccessRights = 21,
  dmMsgDataShip = 22,
  dmMsgUpdateAccessRight = 23,
  dmMsgCheckFileOpen = 24,
  DmNMsgTypes = 25,
};

// Registers the service.
[[nodiscard]] Errno dmInitComm();

// The handler of every type: 22 for a record shorter than its type needs
// (or a flag its type does not know), 46 for a session-manager type while
// this node has no cluster configuration; a type whose handler is not
// built answers "not supported".
[[nodiscard]] Errno dmHandleMsg(RpcContext *rctxP, char *dataP);

// The registration table, for the tests.
const QxcMsgDesc *dmMsgTable();

// The least body length of a request of type `type`, or -1 for an index
// outside the service.  Counted parts that follow are checked by the
// handlers against the length received.
int32_t dmMsgMinLength(int type);

#endif
