// The DMAPI message service (dmService.h).
#include "qx/dmapi/dmService.h"

#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/dmapi/dmCachedRights.h"
#include "qx/dmapi/dmCheckFileOpen.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmDataShip.h"
#include "qx/dmapi/dmDispMsgs.h"
#include "qx/dmapi/dmEventBox.h"
#include "qx/dmapi/dmEventCalls.h"
#include "qx/dmapi/dmEventRecovery.h"
#include "qx/dmapi/dmNodeSessList.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/dmapi/dmReturnOnDestroy.h"
#include "qx/dmapi/dmSGEventListMsgs.h"
#include "qx/dmapi/dmSessRecovery.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

namespace {

const QxcMsgDesc dmTable[DmNMsgTypes] = {
  {dmHandleMsg, "ccMsgDmCreateSession", 0},
  {dmHandleMsg, "ccMsgDmDestroySession", 0},
  {dmHandleMsg, "ccMsgDmSetDisp", 0},
  {dmHandleMsg, "ccMsgDmSetMountDisp", 0},
  {dmHandleMsg, "sgmMsgDmSetDisp", 0},
  {dmHandleMsg, "mountMsgDmSetDisp", 0},
  {dmHandleMsg, "sgmMsgDmSetSGEventlist", 0},
  {dmHandleMsg, "ccMsgDmGetAllDisp", 0},
  {dmHandleMsg, "ccMsgDmGetAllSessions", 0},
  {dmHandleMsg, "dmMsgDmRespondEvent", 0},
  {dmHandleMsg, "ccMsgDmGetSessByFlag", 0},
  {dmHandleMsg, "dmMsgPostEvent", 0},
  {dmHandleMsg, "sgmMsgDmSetAttrname", 0},
  {dmHandleMsg, "mountMsgDmSetAttrname", 0},
  {dmHandleMsg, "ccMsgDmSetOrGetEventlist", 0},
  {dmHandleMsg, "ccMsgDmSetReturnOnDestroy", 0},
  {dmHandleMsg, "dmMsgRecoverEvents", 0},
  {dmHandleMsg, "dmMsgAbortRecovery", 0},
  {dmHandleMsg, "dmMsgBcastMountDisp", 0},
  {dmHandleMsg, "ccMsgDmGetMountinfo", 0},
  {dmHandleMsg, "sgmMsgDmGetMountinfo", 0},
  {dmHandleMsg, "dmMsgGetAccessRights", 0},
  {dmHandleMsg, "dmMsgDataShip", 0},
  {dmHandleMsg, "dmMsgUpdateAccessRight", 0},
  {dmHandleMsg, "dmMsgCheckFileOpen", 0},
};

// The fixed part of each request: session ids 8 bytes, node addresses,
// Booleans and event lists 4, file system ids 8, a disposition table 384,
// strings at least their NUL.
const int32_t minLength[DmNMsgTypes] = {
  4 + 8 + 4 + 1,  // create: node, old sid, keep flag, information string
  8,              // destroy: sid
  8 + 8 + 4,      // set disposition: sid, fs id, events
  8 + 4,          // set mount disposition: sid, set flag
  384 + 1,        // manager's disposition table and the fs name
  384 + 8,        // mounting node's table and the fs id
  4 + 8,          // file system event list: set flag, fs id
  8 + 8,          // all dispositions: sid, buffer length
  4,              // all sessions: how many fit
  static_cast<int32_t>(sizeof(RespondEventStruct)),
  4,              // sessions by flag: the flag
  static_cast<int32_t>(sizeof(EventMsgDescriptor)),
  8 + 4 + 8,      // manager's attribute name: name, enable, fs id
  8 + 4 + 8,      // mounting node's attribute name
  4 + 8,          // set or get event list: set flag, fs id
  8 + 8 + 4,      // return on destroy: fs id, name, enable
  4 + 8 + 4 + 8,  // recover events: mode, sid, node, fs id
  8,              // abort recovery: sid
  4 + 4 + 4,      // mount disposition broadcast: two counts, remove flag
  8 + 8,          // mount information: fs id, buffer length
  8 + 8,          // the manager's mount information
  48,             // access rights of a token
  4 + 56,         // shipped call: function, its record
  4,              // access right update: its kind
  24,             // is a file open: its key
};
static_assert(sizeof(minLength) / sizeof(minLength[0]) == DmNMsgTypes);

bool isSessionMgrType(int type)
{
  switch (type)
  {
    case ccMsgDmCreateSession:
    case ccMsgDmDestroySession:
    case ccMsgDmSetDisp:
    case ccMsgDmSetMountDisp:
    case ccMsgDmGetAllDisp:
    case ccMsgDmGetAllSessions:
    case ccMsgDmGetSessByFlag:
    case ccMsgDmSetOrGetEventlist:
    case ccMsgDmSetReturnOnDestroy:
    case ccMsgDmGetMountinfo:
      return true;
    default:
      return false;
  }
}

uint32_t read32(const char *p, const RpcContext *rctxP)
{
  uint32_t v;
  memcpy(&v, p, sizeof v);
  if (rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0)
    dmConvert32(v);
  return v;
}

// What the fixed part says of the parts that follow: 22 when they do not
// fit the body or a flag is one the type does not know.
Errno checkVariablePart(int type, const char *dataP, uint32_t len, const RpcContext *rctxP)
{
  if (type == ccMsgDmGetSessByFlag)
  {
    const uint32_t flag = read32(dataP, rctxP);
    if (flag > 1)
      return E_INVAL;
    if (flag == 1)
    {
      if (len < 8)
        return E_INVAL;
      const uint32_t n = read32(dataP + 4, rctxP);
      if (n > (len - 8) / sizeof(dmList))
        return E_INVAL;
    }
  }
  if ((type == sgmMsgDmSetSGEventlist || type == ccMsgDmSetOrGetEventlist) &&
      read32(dataP, rctxP) != 0 && len < 4 + 8 + 4)
    return E_INVAL;
  return E_OK;
}

}  // namespace

const QxcMsgDesc *dmMsgTable()
{
  return dmTable;
}

int32_t dmMsgMinLength(int type)
{
  return type >= 0 && type < DmNMsgTypes ? minLength[type] : -1;
}

Errno dmInitComm()
{
  return qxcRegisterService(DmService, DmVersion, DmNMsgTypes, dmTable);
}

Errno dmHandleMsg(RpcContext *rctxP, char *dataP)
{
  const int type = rctxP->msgP->msg_type;
  // The messaging layer refuses indexes outside the registered ones.
  LOGASSERT(type < DmNMsgTypes);
  const uint32_t len = rctxP->msgP->msg_len;
  if (dataP == nullptr || len < static_cast<uint32_t>(minLength[type]) ||
      checkVariablePart(type, dataP, len, rctxP) != E_OK)
  {
    TRACE_X(TRACE_dmapi, 1, 0x1E0E0001, "dmHandleMsg: type %d record of %u bytes refused", type, len);
    return E_INVAL;
  }
  if (isSessionMgrType(type) && shSeg()->clusterCfg.get() == nullptr)
    return E_NOTREADY;
  if (isSessionMgrType(type))
    return dmSessMgrHandleMsg(rctxP, type, dataP);
  if (type == dmMsgBcastMountDisp)
    return dmHandleBcastMountDisp(rctxP, dataP);
  if (type == sgmMsgDmSetDisp)
    return dmHandleSgmgrSetDisp(rctxP, dataP);
  if (type == mountMsgDmSetDisp)
    return dmHandleMountSetDisp(rctxP, dataP);
  if (type == sgmMsgDmSetSGEventlist)
    return dmHandleSgmgrSetSGEventlist(rctxP, dataP);
  if (type == sgmMsgDmSetAttrname)
    return dmHandleSgmgrSetAttrname(rctxP, dataP);
  if (type == mountMsgDmSetAttrname)
    return dmHandleMountSetAttrname(rctxP, dataP);
  if (type == sgmMsgDmGetMountinfo)
    return dmHandleSgmgrGetMountinfo(rctxP, dataP);
  if (type == dmMsgPostEvent)
    return dmHandlePostEventMsg(rctxP, dataP);
  if (type == dmMsgDmRespondEvent)
    return dmHandleRespondEventMsg(rctxP, dataP);
  if (type == dmMsgRecoverEvents)
    return dmHandleRecoverEventsMsg(rctxP, dataP);
  if (type == dmMsgGetAccessRights)
    return dmHandleGetAccessRights(rctxP, dataP);
  if (type == dmMsgUpdateAccessRight)
    return dmHandleUpdateAccessRights(rctxP, dataP);
  if (type == dmMsgAbortRecovery)
    return dmHandleAbortRecovery(rctxP, dataP);
  if (type == dmMsgDataShip)
    return dmHandleDataShipFunction(rctxP, dataP);
  if (type == dmMsgCheckFileOpen)
    return dmHandleCheckFileOpen(rctxP, dataP);
  // The handlers of the service's types come with the session manager,
  // the dispositions and the events; until each is built its type answers
  // "not supported".
  return KovaNotSupported();
}
