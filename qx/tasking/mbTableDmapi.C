// DMAPI's mailbox registrations (RegisterXVFSdmMailboxes), in their order;
// made at every start, whether DMAPI is enabled or not.  The handlers answer
// "not supported" until DMAPI exists.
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
  {48, MBKernelWorker, HandleMBdmCreateSession, 332, TN("DM create session handler"), sendReply},
  {49, MBKernelWorker, HandleMBdmDestroySession, 56, TN("DM destroy session handler"), sendReply},
  {50, MBKernelWorker, HandleMBdmSetDisp, 104, TN("DM set disp handler"), sendReply},
  {51, MBKernelWorker, HandleMBdmSetEventlist, 100, TN("DM set eventlist handler"), sendReply},
  {53, MBKernelWorker, HandleMBdmGetEventlist, 104, TN("DM get eventlist handler"), sendReply},
  {54, MBKernelWorker, HandleMBdmGetAllDisp, 76, TN("DM get all disp handler"), sendReply},
  {55, MBKernelWorker, HandleMBdmGetAllSessions, 60, TN("DM get all sessions handler"), sendReply},
  {56, MBKernelWorker, HandleMBdmCloseEvent, 104, TN("DM get all sessions handler"), sendReply},
  {57, MBKernelWorker, HandleMBdmCheckAccessRight, 100, TN("DM check access right handler"), sendReply},
  {58, MBKernelWorker, HandleMBdmRespondEvent, 80, TN("DM Respond event handler"), sendReply},
  {60, MBKernelWorker, HandleMBdmGetEvents, 84, TN("DM Get events handler"), sendReply},
  {61, MBKernelWorker, HandleMBdmFindEventmsg, 84, TN("DM Find eventmsg handler"), sendReply},
  {62, MBKernelWorker, HandleMBdmCreateUserevent, 80, TN("DM Create Userevent handler"), sendReply},
  {63, MBKernelWorker, HandleMBdmIsMountedSG, 60, TN("DM Is Mounted SG handler"), sendReply},
  {64, MBKernelWorker, HandleMBdmGetAllTokens, 68, TN("DM Get All Tokens handler"), sendReply},
  {65, MBKernelWorker, HandleMBdmSetDmattr, 116, TN("DM Set DM attr handler"), sendReply},
  {66, MBKernelWorker, HandleMBdmGetDmattr, 116, TN("DM Get DM attr handler"), sendReply},
  {67, MBKernelDmEventBox, HandleMBdmDataEvent, 216, TN("DM Sync data eventbox worker"), conditionalSendReply},
  {68, MBKernelWorker, HandleMBdmDataEvent, 216, TN("DM ASync data eventbox worker"), sendReply},
  {69, MBKernelDmEventBox, HandleMBdmNamespEvent, 244, TN("DM Sync namesp eventbox worker"), conditionalSendReply},
  {70, MBKernelWorker, HandleMBdmNamespEvent, 244, TN("DM ASync namesp eventbox worker"), sendReply},
  {71, MBKernelWorker, HandleMBdmCancelEvent, 208, TN("DM Cancel eventbox worker"), sendReply},
  {72, MBKernelDmEventBox, HandleMBdmMountEvent, 264, TN("DM Mount eventbox worker"), conditionalSendReply},
  {73, MBKernelDmEventBox, HandleMBdmUserEvent, 184, TN("DM Sync user eventbox worker"), conditionalSendReply},
  {74, MBKernelWorker, HandleMBdmUserEvent, 184, TN("DM ASync user eventbox worker"), sendReply},
  {75, MBKernelWorker, HandleMBdmRequestRight, 104, TN("DM request right"), sendReply},
  {76, MBKernelWorker, HandleMBdmReleaseRight, 96, TN("DM release right"), sendReply},
  {77, MBKernelWorker, HandleMBdmUpgradeRight, 96, TN("DM upgrade right"), sendReply},
  {78, MBKernelWorker, HandleMBdmDowngradeRight, 96, TN("DM downgrade right"), sendReply},
  {79, MBKernelWorker, HandleMBdmQueryRight, 100, TN("DM query right"), sendReply},
  {80, MBKernelWorker, HandleMBdmRemoveDmattr, 108, TN("DM Remove DM attr handler"), sendReply},
  {81, MBKernelWorker, HandleMBdmSetRegion, 108, TN("DM set region handler"), sendReply},
  {82, MBKernelWorker, HandleMBdmGetRegion, 108, TN("DM get region handler"), sendReply},
  {83, MBKernelWorker, HandleMBdmGetAllDispForMount, 60, TN("DM get disps for mount handler"), sendReply},
  {84, MBKernelWorker, HandleMBdmSetReturnOnDestroy, 92, TN("DM setReturnOnDestroy handler"), sendReply},
  {85, MBKernelWorker, HandleMBdmGetAllDmattr, 108, TN("DM get all dmattr handler"), sendReply},
  {87, MBKernelWorker, HandleMBdmGetBulkattr, 96, TN("DM get bulkattr handler"), sendReply},
  {88, MBKernelWorker, HandleMBdmGetBulkall, 104, TN("DM get bulkall handler"), sendReply},
  {89, MBKernelWorker, HandleMBdmSyncByHandle, 96, TN("DM sync by handle handler"), sendReply},
  {90, MBKernelWorker, HandleMBdmGetDirAttrs, 92, TN("DM get diratts handler"), sendReply},
  {94, MBKernelWorker, HandleMBdmGetAllocinfo, 116, TN("DM get allocinfo handler"), sendReply},
  {95, MBKernelWorker, HandleMBdmGetMountinfo, 96, TN("DM get mountinfo handler"), sendReply},
  {97, MBKernelWorker, HandleMBdmMoveEvent, 96, TN("DM move event handler"), sendReply},
  {100, MBKernelWorker, HandleMBdmGetSessLocAndInfo, 96, TN("dmGetSessLocAndInfoHandlerThread"), sendReply},
  {101, MBKernelWorker, HandleMBdmSetFileattr, 156, TN("DM set fileattr handler"), sendReply},
};

}  // namespace

void RegisterXVFSdmMailboxes()
{
  registerMailboxTable(DmMailboxes);
}
