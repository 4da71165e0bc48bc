// DMAPI's mailbox registrations (RegisterXVFSdmMailboxes), in their order;
// made at every start, whether DMAPI is enabled or not.  A request that
// comes while the daemon is not serving (during its start-up or shut-down)
// is answered 52 at once; otherwise the operation DMAPI set for it runs,
// or, while none is set, the request answers "not supported".  An event
// box in those cases records a posting that failed for good.
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/mbServed.h"

MailboxHandler dmRequestHooks[102] = {};

namespace {

bool daemonServing()
{
  return __atomic_load_n(&shSeg()->daemonServing, __ATOMIC_ACQUIRE) == 1;
}

template <typename Parm>
void dmRequest(MailboxHeader *mbP)
{
  const uint32_t code = mbP->msgType;
  if (!daemonServing())
    reinterpret_cast<Parm *>(mbP)->result = DM_RESULT_NOT_SERVING;
  else if (code < sizeof dmRequestHooks / sizeof dmRequestHooks[0] && dmRequestHooks[code] != nullptr)
    dmRequestHooks[code](mbP);
  else
    mbNotSupported(mbP);
}

#define DM_REQUEST_HANDLER(name, Parm) \
  void name(MailboxHeader *mbP) { dmRequest<Parm>(mbP); }

// Request 83 also hands back no locators.
void HandleMBdmGetAllDispForMount(MailboxHeader *mbP)
{
  if (daemonServing())
  {
    dmRequest<MBdmGetAllDispForMountParm>(mbP);
    return;
  }
  auto *pP = reinterpret_cast<MBdmGetAllDispForMountParm *>(mbP);
  pP->locatorsP = 0;
  pP->nlocators = 0;
  pP->result = DM_RESULT_NOT_SERVING;
}

DM_REQUEST_HANDLER(HandleMBdmCreateSession, MBdmCreateSessionParm)
DM_REQUEST_HANDLER(HandleMBdmDestroySession, MBdmDestroySessionParm)
DM_REQUEST_HANDLER(HandleMBdmSetDisp, MBdmSetDispParm)
DM_REQUEST_HANDLER(HandleMBdmSetEventlist, MBdmSetEventlistParm)
DM_REQUEST_HANDLER(HandleMBdmGetEventlist, MBdmGetEventlistParm)
DM_REQUEST_HANDLER(HandleMBdmGetAllDisp, MBdmGetAllDispParm)
DM_REQUEST_HANDLER(HandleMBdmGetAllSessions, MBdmGetAllSessionsParm)
DM_REQUEST_HANDLER(HandleMBdmCloseEvent, MBdmCloseEventParm)
DM_REQUEST_HANDLER(HandleMBdmCheckAccessRight, MBdmCheckAccessRightParm)
DM_REQUEST_HANDLER(HandleMBdmRespondEvent, MBdmRespondEventParm)
DM_REQUEST_HANDLER(HandleMBdmGetEvents, MBdmGetEventsParm)
DM_REQUEST_HANDLER(HandleMBdmFindEventmsg, MBdmFindEventmsgParm)
DM_REQUEST_HANDLER(HandleMBdmCreateUserevent, MBdmCreateUsereventParm)
DM_REQUEST_HANDLER(HandleMBdmIsMountedSG, MBdmIsMountedSGParm)
DM_REQUEST_HANDLER(HandleMBdmGetAllTokens, MBdmGetAllTokensParm)
DM_REQUEST_HANDLER(HandleMBdmSetDmattr, MBdmSetDmattrParm)
DM_REQUEST_HANDLER(HandleMBdmGetDmattr, MBdmGetDmattrParm)
// An event box: posted by the operation DMAPI set for its type while the
// daemon serves; otherwise (or while none is set) the posting fails for
// good, which the box's status tells the waiting thread.
void dmEventBoxRequest(MailboxHeader *mbP)
{
  const uint32_t code = mbP->msgType;
  if (daemonServing() && code < sizeof dmRequestHooks / sizeof dmRequestHooks[0] &&
      dmRequestHooks[code] != nullptr)
  {
    dmRequestHooks[code](mbP);
    return;
  }
  if (daemonServing())
    mbNotSupported(mbP);
  (void)dmEbRecordPosting(&reinterpret_cast<dmEventBoxHead *>(mbP)->status, dmEbBusyAbandon);
}

#define DM_EVENTBOX_HANDLER(name) \
  void name(MailboxHeader *mbP) { dmEventBoxRequest(mbP); }

DM_EVENTBOX_HANDLER(HandleMBdmDataEvent)
DM_EVENTBOX_HANDLER(HandleMBdmNamespEvent)
DM_EVENTBOX_HANDLER(HandleMBdmCancelEvent)
DM_EVENTBOX_HANDLER(HandleMBdmMountEvent)
DM_EVENTBOX_HANDLER(HandleMBdmUserEvent)
DM_REQUEST_HANDLER(HandleMBdmRequestRight, MBdmRequestRightParm)
DM_REQUEST_HANDLER(HandleMBdmReleaseRight, MBdmReleaseRightParm)
DM_REQUEST_HANDLER(HandleMBdmUpgradeRight, MBdmUpgradeRightParm)
DM_REQUEST_HANDLER(HandleMBdmDowngradeRight, MBdmDowngradeRightParm)
DM_REQUEST_HANDLER(HandleMBdmQueryRight, MBdmQueryRightParm)
DM_REQUEST_HANDLER(HandleMBdmRemoveDmattr, MBdmRemoveDmattrParm)
DM_REQUEST_HANDLER(HandleMBdmSetRegion, MBdmSetRegionParm)
DM_REQUEST_HANDLER(HandleMBdmGetRegion, MBdmGetRegionParm)
DM_REQUEST_HANDLER(HandleMBdmSetReturnOnDestroy, MBdmSetReturnOnDestroyParm)
DM_REQUEST_HANDLER(HandleMBdmGetAllDmattr, MBdmGetAllDmattrParm)
DM_REQUEST_HANDLER(HandleMBdmGetBulkattr, MBdmGetBulkattrParm)
DM_REQUEST_HANDLER(HandleMBdmGetBulkall, MBdmGetBulkallParm)
DM_REQUEST_HANDLER(HandleMBdmSyncByHandle, MBdmSyncByHandleParm)
DM_REQUEST_HANDLER(HandleMBdmGetDirAttrs, MBdmGetDirAttrsParm)
DM_REQUEST_HANDLER(HandleMBdmGetAllocinfo, MBdmGetAllocinfoParm)
DM_REQUEST_HANDLER(HandleMBdmGetMountinfo, MBdmGetMountinfoParm)
DM_REQUEST_HANDLER(HandleMBdmMoveEvent, MBdmMoveEventParm)
DM_REQUEST_HANDLER(HandleMBdmGetSessLocAndInfo, MBdmGetSessLocAndInfoParm)
DM_REQUEST_HANDLER(HandleMBdmSetFileattr, MBdmSetFileattrParm)

const MailboxRegistration DmMailboxes[] = {
  {48, MBKernelWorker, HandleMBdmCreateSession, sizeof(MBdmCreateSessionParm), TN("DM create session handler"), sendReply},
  {49, MBKernelWorker, HandleMBdmDestroySession, sizeof(MBdmDestroySessionParm), TN("DM destroy session handler"), sendReply},
  {50, MBKernelWorker, HandleMBdmSetDisp, sizeof(MBdmSetDispParm), TN("DM set disp handler"), sendReply},
  {51, MBKernelWorker, HandleMBdmSetEventlist, sizeof(MBdmSetEventlistParm), TN("DM set eventlist handler"), sendReply},
  {53, MBKernelWorker, HandleMBdmGetEventlist, sizeof(MBdmGetEventlistParm), TN("DM get eventlist handler"), sendReply},
  {54, MBKernelWorker, HandleMBdmGetAllDisp, sizeof(MBdmGetAllDispParm), TN("DM get all disp handler"), sendReply},
  {55, MBKernelWorker, HandleMBdmGetAllSessions, sizeof(MBdmGetAllSessionsParm), TN("DM get all sessions handler"), sendReply},
  {56, MBKernelWorker, HandleMBdmCloseEvent, sizeof(MBdmCloseEventParm), TN("DM get all sessions handler"), sendReply},
  {57, MBKernelWorker, HandleMBdmCheckAccessRight, sizeof(MBdmCheckAccessRightParm), TN("DM check access right handler"), sendReply},
  {58, MBKernelWorker, HandleMBdmRespondEvent, sizeof(MBdmRespondEventParm), TN("DM Respond event handler"), sendReply},
  {60, MBKernelWorker, HandleMBdmGetEvents, sizeof(MBdmGetEventsParm), TN("DM Get events handler"), sendReply},
  {61, MBKernelWorker, HandleMBdmFindEventmsg, sizeof(MBdmFindEventmsgParm), TN("DM Find eventmsg handler"), sendReply},
  {62, MBKernelWorker, HandleMBdmCreateUserevent, sizeof(MBdmCreateUsereventParm), TN("DM Create Userevent handler"), sendReply},
  {63, MBKernelWorker, HandleMBdmIsMountedSG, sizeof(MBdmIsMountedSGParm), TN("DM Is Mounted SG handler"), sendReply},
  {64, MBKernelWorker, HandleMBdmGetAllTokens, sizeof(MBdmGetAllTokensParm), TN("DM Get All Tokens handler"), sendReply},
  {65, MBKernelWorker, HandleMBdmSetDmattr, sizeof(MBdmSetDmattrParm), TN("DM Set DM attr handler"), sendReply},
  {66, MBKernelWorker, HandleMBdmGetDmattr, sizeof(MBdmGetDmattrParm), TN("DM Get DM attr handler"), sendReply},
  {67, MBKernelDmEventBox, HandleMBdmDataEvent, sizeof(MBdmDataEventbox), TN("DM Sync data eventbox worker"), conditionalSendReply},
  {68, MBKernelWorker, HandleMBdmDataEvent, sizeof(MBdmDataEventbox), TN("DM ASync data eventbox worker"), sendReply},
  {69, MBKernelDmEventBox, HandleMBdmNamespEvent, sizeof(MBdmNamespEventbox), TN("DM Sync namesp eventbox worker"), conditionalSendReply},
  {70, MBKernelWorker, HandleMBdmNamespEvent, sizeof(MBdmNamespEventbox), TN("DM ASync namesp eventbox worker"), sendReply},
  {71, MBKernelWorker, HandleMBdmCancelEvent, sizeof(MBdmCancelEventbox), TN("DM Cancel eventbox worker"), sendReply},
  {72, MBKernelDmEventBox, HandleMBdmMountEvent, sizeof(MBdmMountEventbox), TN("DM Mount eventbox worker"), conditionalSendReply},
  {73, MBKernelDmEventBox, HandleMBdmUserEvent, sizeof(MBdmUserEventbox), TN("DM Sync user eventbox worker"), conditionalSendReply},
  {74, MBKernelWorker, HandleMBdmUserEvent, sizeof(MBdmUserEventbox), TN("DM ASync user eventbox worker"), sendReply},
  {75, MBKernelWorker, HandleMBdmRequestRight, sizeof(MBdmRequestRightParm), TN("DM request right"), sendReply},
  {76, MBKernelWorker, HandleMBdmReleaseRight, sizeof(MBdmReleaseRightParm), TN("DM release right"), sendReply},
  {77, MBKernelWorker, HandleMBdmUpgradeRight, sizeof(MBdmUpgradeRightParm), TN("DM upgrade right"), sendReply},
  {78, MBKernelWorker, HandleMBdmDowngradeRight, sizeof(MBdmDowngradeRightParm), TN("DM downgrade right"), sendReply},
  {79, MBKernelWorker, HandleMBdmQueryRight, sizeof(MBdmQueryRightParm), TN("DM query right"), sendReply},
  {80, MBKernelWorker, HandleMBdmRemoveDmattr, sizeof(MBdmRemoveDmattrParm), TN("DM Remove DM attr handler"), sendReply},
  {81, MBKernelWorker, HandleMBdmSetRegion, sizeof(MBdmSetRegionParm), TN("DM set region handler"), sendReply},
  {82, MBKernelWorker, HandleMBdmGetRegion, sizeof(MBdmGetRegionParm), TN("DM get region handler"), sendReply},
  {83, MBKernelWorker, HandleMBdmGetAllDispForMount, sizeof(MBdmGetAllDispForMountParm), TN("DM get disps for mount handler"), sendReply},
  {84, MBKernelWorker, HandleMBdmSetReturnOnDestroy, sizeof(MBdmSetReturnOnDestroyParm), TN("DM setReturnOnDestroy handler"), sendReply},
  {85, MBKernelWorker, HandleMBdmGetAllDmattr, sizeof(MBdmGetAllDmattrParm), TN("DM get all dmattr handler"), sendReply},
  {87, MBKernelWorker, HandleMBdmGetBulkattr, sizeof(MBdmGetBulkattrParm), TN("DM get bulkattr handler"), sendReply},
  {88, MBKernelWorker, HandleMBdmGetBulkall, sizeof(MBdmGetBulkallParm), TN("DM get bulkall handler"), sendReply},
  {89, MBKernelWorker, HandleMBdmSyncByHandle, sizeof(MBdmSyncByHandleParm), TN("DM sync by handle handler"), sendReply},
  {90, MBKernelWorker, HandleMBdmGetDirAttrs, sizeof(MBdmGetDirAttrsParm), TN("DM get diratts handler"), sendReply},
  {94, MBKernelWorker, HandleMBdmGetAllocinfo, sizeof(MBdmGetAllocinfoParm), TN("DM get allocinfo handler"), sendReply},
  {95, MBKernelWorker, HandleMBdmGetMountinfo, sizeof(MBdmGetMountinfoParm), TN("DM get mountinfo handler"), sendReply},
  {97, MBKernelWorker, HandleMBdmMoveEvent, sizeof(MBdmMoveEventParm), TN("DM move event handler"), sendReply},
  {100, MBKernelWorker, HandleMBdmGetSessLocAndInfo, sizeof(MBdmGetSessLocAndInfoParm), TN("dmGetSessLocAndInfoHandlerThread"), sendReply},
  {101, MBKernelWorker, HandleMBdmSetFileattr, sizeof(MBdmSetFileattrParm), TN("DM set fileattr handler"), sendReply},
};

}  // namespace

void RegisterXVFSdmMailboxes()
{
  registerMailboxTable(DmMailboxes);
}

int dmTableServes(uint32_t msgType)
{
  for (const MailboxRegistration &r : DmMailboxes)
    if (r.msgType == msgType)
      return msgType < sizeof dmRequestHooks / sizeof dmRequestHooks[0] &&
                     __atomic_load_n(&dmRequestHooks[msgType], __ATOMIC_ACQUIRE) != nullptr
               ? 1
               : 0;
  return -1;
}
