// DMAPI's mailbox registrations (RegisterXVFSdmMailboxes), in their order;
// made at every start, whether DMAPI is enabled or not.  The handlers answer
// "not supported" until DMAPI exists.
#include "qx/dmapi/dmRecords.h"
#include "qx/tasking/mbTables.h"

namespace {

MB_NOT_SUPPORTED_HANDLER(HandleMBdmCreateSession)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmDestroySession)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmSetDisp)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmSetEventlist)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetEventlist)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetAllDisp)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetAllSessions)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmCloseEvent)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmCheckAccessRight)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmRespondEvent)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetEvents)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmFindEventmsg)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmCreateUserevent)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmIsMountedSG)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetAllTokens)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmSetDmattr)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetDmattr)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmDataEvent)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmNamespEvent)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmCancelEvent)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmMountEvent)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmUserEvent)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmRequestRight)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmReleaseRight)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmUpgradeRight)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmDowngradeRight)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmQueryRight)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmRemoveDmattr)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmSetRegion)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetRegion)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetAllDispForMount)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmSetReturnOnDestroy)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetAllDmattr)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetBulkattr)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetBulkall)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmSyncByHandle)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetDirAttrs)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetAllocinfo)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetMountinfo)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmMoveEvent)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmGetSessLocAndInfo)
MB_NOT_SUPPORTED_HANDLER(HandleMBdmSetFileattr)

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
