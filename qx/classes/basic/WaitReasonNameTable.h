// The texts of the wait reasons, an X-macro list as those of
// idToStringTables.h (which includes this file): plain preprocessor data.
#ifndef QX_CLASSES_BASIC_WAITREASONNAMETABLE_H
#define QX_CLASSES_BASIC_WAITREASONNAMETABLE_H

// ---- Wait reasons: X(component, index within the component, text); the code
// is component * 1024 + index.
#define KOVA_NAMES_reason(X) \
  X(0, 1, "ceded processor") \
  X(0, 2, "suspended self") \
  X(0, 3, "delayed") \
  X(1, 1, "waiting for SGInfo access") \
  X(1, 2, "waiting for choose_new_mgr") \
  X(1, 3, "cc takeover waiting for pending ops") \
  X(1, 4, "waiting for cc takeover") \
  X(1, 5, "waiting for new cc mgr") \
  X(1, 6, "waiting for SG mgr migrate") \
  X(1, 7, "quorum loss waiting for protocol msg handler") \
  X(1, 8, "waiting for group protocol driver to stop") \
  X(1, 9, "waiting for ProbeCluster and BrokenConnectionHandler threads to stop") \
  X(1, 10, "waiting for notification of node delete") \
  X(1, 11, "waiting for node list refresh") \
  X(1, 12, "waiting for group protocol msg handler") \
  X(1, 13, "waiting for BrokenConnectionHandlerThread") \
  X(1, 14, "waiting for handle quorum loss thread to start") \
  X(1, 15, "LeaveProtocolHang trigger wait forever") \
  X(1, 16, "leave protocol waiting for failure notify thread") \
  X(1, 17, "JoinProtocolHang trigger wait forever") \
  X(1, 18, "JoinProtocolDelay trigger wait for lease to run out") \
  X(1, 19, "JoinProtocolDelayFinal trigger wait") \
  X(1, 20, "LeaveHandlerLeaseTest wait for lease to run out") \
  X(1, 21, "LeaveHandlerLeaseTest wait for new lease") \
  X(1, 22, "pause before retry join cluster") \
  X(1, 23, "waiting for ProbeCluster ping response") \
  X(1, 24, "pause very short time to wait for leader takeover") \
  X(1, 25, "waiting for pending getContactList") \
  X(1, 26, "waiting for pending cluster leave") \
  X(1, 27, "waiting to join remote cluster") \
  X(1, 28, "EEWatchDog delaying between checks for hung threads") \
  X(1, 29, "waiting for exporter events") \
  X(1, 30, "delaying for EE recv retry") \
  X(1, 31, "wait for an ICMP Echo reply to receive") \
  X(1, 32, "Waiting until pit work is complete") \
  X(1, 33, "Waiting to start Pit worker thread") \
  X(1, 34, "Waiting for Pit worker thread to start") \
  X(1, 35, "Waiting for PIT worker threads to finish") \
  X(1, 36, "pit socket") \
  X(1, 37, "pitWatcher") \
  X(1, 38, "wait for getShareIsActive = false") \
  X(1, 39, "wait on compute local share for online quotacheck start") \
  X(1, 40, "wait on quota client initialization") \
  X(1, 41, "waiting for quota manager to recover") \
  X(1, 42, "waiting for log assignment in progress") \
  X(1, 43, "waiting to run log recovery") \
  X(1, 44, "waiting for pending SG mgr query") \
  X(1, 45, "quiesce waiting for stripe group takeover") \
  X(1, 46, "sg_resign_mgr waiting for pending ops to complete") \
  X(1, 47, "sg_resign_mgr wait for blocked ops") \
  X(1, 48, "waiting for pending SG mgr takeover") \
  X(1, 49, "Delay for safe log recovery") \
  X(1, 50, "waiting for permission to run") \
  X(1, 51, "waiting for SGMount to finish") \
  X(1, 52, "Waiting for zero fsck use count") \
  X(1, 53, "waiting for new SG mgr") \
  X(1, 54, "waiting for pending SG mgr query") \
  X(1, 55, "waiting for stripe group takeover") \
  X(1, 56, "waiting for other sg mgr operation to finish") \
  X(1, 57, "sgmgr operation waiting for quiesce") \
  X(1, 58, "waiting for stripe group to recover") \
  X(1, 59, "wait for pending SGMount RPCs") \
  X(1, 60, "wait to retry acquiring a spare log file") \
  X(1, 61, "waiting to elect leader") \
  X(1, 62, "diskElect waiting for pending quorum change to complete") \
  X(1, 63, "waiting for challenge thread to stop") \
  X(1, 64, "waiting for first challenge thread iteration to complete") \
  X(1, 65, "waiting for response to challenge during disk election") \
  X(1, 66, "waiting for challenge") \
  X(1, 67, "quorum change waiting for pending disk election") \
  X(1, 68, "quorum change waiting to stop disk challenge thread") \
  X(1, 69, "Node join: phase two recovery protocol in progress") \
  X(1, 70, "Waiting to acquire disklease") \
  X(1, 71, "RunLeaseChecks waiting for next check time") \
  X(1, 72, "disklease start wait for goodToGo4IO") \
  X(1, 73, "waiting for in-progress mount RPC") \
  X(1, 74, "DelayPanic trigger wait") \
  X(1, 75, "Waiting for ccMgr initialization") \
  X(2, 1, "waiting for worker threads") \
  X(2, 2, "waiting for rendezvous") \
  X(2, 3, "waiting for rendezvous") \
  X(4, 1, "change_token waiting for revoke handler to finish") \
  X(4, 2, "RevokeWorkerThread waiting for revoke or unlock") \
  X(4, 3, "change_lock_pelix waiting for token revoke") \
  X(4, 4, "change_lock_pelix waiting to set acquirePending flag") \
  X(4, 5, "designated_mnode_check_m waiting to set acquirePending flag") \
  X(4, 6, "change_lock_pelix waiting to set acquirePending flag") \
  X(4, 7, "acquireOplockTokenM waiting to set acquirePending flag") \
  X(4, 8, "releaseLastHold waiting for SharedHashTabTraversal") \
  X(4, 9, "cede during dump command") \
  X(4, 10, "RangeRevokeWorker waiting for revoke") \
  X(4, 11, "waiting for fetch-n-lock to complete") \
  X(4, 12, "lock waiting for fetch-n-lock to complete") \
  X(4, 13, "BR revoke waiting for fetchingThread") \
  X(4, 14, "BR release waiting for fetchingThread") \
  X(4, 15, "waiting because of local byte range lock conflict") \
  X(4, 16, "waiting for slot for BR lock") \
  X(4, 17, "RecLockRevokeWorker waiting for revoke") \
  X(4, 18, "fcntl reclaim") \
  X(4, 19, "impossible lock wait case") \
  X(4, 20, "waiting for RO lock") \
  X(4, 21, "waiting for WO lock") \
  X(4, 22, "waiting for RF lock") \
  X(4, 23, "waiting for WF lock") \
  X(4, 24, "waiting for WW lock") \
  X(4, 25, "waiting for WA lock") \
  X(4, 26, "waiting for RS lock") \
  X(4, 27, "waiting for XW lock") \
  X(4, 28, "waiting for LX lock") \
  X(5, 1, "wait for inbound connect") \
  X(5, 2, "wait for connect from other node") \
  X(5, 3, "Waiting for node to complete info change") \
  X(5, 4, "waiting for exclusive use of connection for sending msg") \
  X(5, 5, "receiveMsg waiting for memory") \
  X(5, 6, "idle waiting for work") \
  X(5, 7, "waiting for message handlers to finish") \
  X(5, 8, "wait to join group") \
  X(5, 9, "waiting for send to complete") \
  X(5, 10, "waiting for canceled send") \
  X(5, 11, "waiting for SDR server state lock") \
  X(5, 12, "MsgRecord::send waiting for memory") \
  X(5, 13, "fix_iov waiting for memory") \
  X(5, 14, "waiting for RPC replies") \
  X(5, 15, "waiting for message record release") \
  X(5, 16, "message handler trigger delay") \
  X(5, 17, "MsgDataBuf::allocBuf waiting for memory") \
  X(5, 18, "wait for qxcSend perf test") \
  X(5, 19, "wait for qxcSend perf test threads") \
  X(5, 20, "wait for token perf test") \
  X(5, 21, "wait for token perf test threads") \
  X(7, 1, "wait for pending volume group activation command") \
  X(7, 2, "wait for disk I/O to quiesce") \
  X(7, 3, "wait for error recovery disk I/O") \
  X(7, 4, "retrying wexdfence") \
  X(7, 5, "wait for an overlapping disk transfer") \
  X(7, 6, "wait for a disk transfer slot") \
  X(8, 1, "waiting for SISI initialization termination") \
  X(8, 2, "waiting for SISI initialization/destruction termination") \
  X(8, 3, "waiting for dealloc queue flush") \
  X(8, 4, "waiting for dealloc query/flush to complete") \
  X(8, 5, "Waiting for freeInfo request to complete") \
  X(8, 6, "Waiting for pending allocmgr request") \
  X(8, 7, "OpenCursor waiting for cursor to close") \
  X(8, 8, "Waiting for pending request for cursor") \
  X(8, 9, "CloseCursor waiting for pending allocmgr request") \
  X(8, 10, "Waiting to start cursor search") \
  X(8, 11, "Waiting for prior cursor search") \
  X(8, 12, "wait for inode files expansion to finish") \
  X(8, 13, "StealBufferDesc loop wrapping, short sleep") \
  X(8, 14, "StealBufferDesc loop wrapping, long sleep") \
  X(8, 15, "waiting for buf desc reservation") \
  X(8, 17, "waiting for region recovery to complete") \
  X(8, 18, "Waiting for node recovoery to complete") \
  X(8, 19, "Waiting for prior freeSpace request to complete") \
  X(8, 20, "waiting for pool freeSpace recovery") \
  X(8, 21, "waiting for alloc manager cursor") \
  X(8, 22, "AllocMgr waiting for pending revoke") \
  X(8, 23, "AllocMgr waiting to access AllocSumFile") \
  X(8, 24, "Delete region waiting for pending acquires") \
  X(8, 25, "lockRegion: wait for region delete to complete") \
  X(8, 26, "waiting for region's recovery") \
  X(8, 27, "waiting for region's recovery") \
  X(8, 28, "Waiting for owner query to complete") \
  X(8, 29, "Waiting for alloc region to be changed") \
  X(8, 30, "alloc manager getting ready") \
  X(8, 31, "Wait for previous acquires to complete") \
  X(8, 32, "Wait for region inUse to complete") \
  X(8, 33, "wait for prefetch or writebehind") \
  X(8, 34, "wait for buffer for fetch") \
  X(8, 35, "Waiting for existing range lock to release") \
  X(8, 36, "Waiting for ll block migrate") \
  X(8, 37, "write waiting for lock release") \
  X(8, 38, "ll::update waiting for other update to complete") \
  X(8, 39, "ll::update waiting for reads to complete") \
  X(8, 40, "Log recovery waiting for ll range lock release") \
  X(8, 41, "ll range lock waiting for pending recovery to complete") \
  X(8, 42, "LLLockSync waiting for pending recovery to complete") \
  X(8, 43, "ll range lock waiting for node recovery to run") \
  X(8, 44, "StealIndBlockDesc loop wrapping, short sleep") \
  X(8, 45, "StealIndBlockDesc loop wrapping, long sleep") \
  X(8, 46, "waiting for ind block desc reservation") \
  X(8, 47, "Waiting for access to indirect block") \
  X(8, 48, "Waiting for fluxar lease to expire") \
  X(8, 49, "Short delay before reacquiring FlushFlag") \
  X(8, 50, "Waiting for Fluxar lease to expire") \
  X(8, 51, "PVXMountFS: waiting for DMAPI mount disposition") \
  X(8, 52, "runQXMount") \
  X(8, 53, "waiting for vmount to complete") \
  X(8, 54, "HandleMBMount: waiting for msg sock") \
  X(8, 55, "StealOpenFile loop wrapping") \
  X(8, 56, "wait for users of instance") \
  X(8, 57, "ll::read waiting for update") \
  X(8, 58, "waiting for the flush flag") \
  X(8, 59, "waiting for pending repair") \
  X(8, 60, "Waiting for zero fidu use count") \
  X(8, 61, "Waiting for sync to finish") \
  X(8, 62, "Sync watchdog waiting for next check") \
  X(8, 63, "lockMnodeByKey waiting on inode lock conflict") \
  X(8, 64, "waiting for conflicting fluxar command to finish") \
  X(8, 65, "wait till all marked quo. entries are deleted.") \
  X(8, 66, "cede during dump quota command") \
  X(8, 67, "waiting for the update of quota inf. to be completed") \
  X(8, 68, "wait for inode files expansion to finish") \
  X(8, 69, "waiting to lock DataShipMetaNodeState") \
  X(8, 70, "DS agent waiting for begin msg") \
  X(8, 71, "inode prefetch worker waiting for work") \
  X(8, 72, "waiting for inode scan prefetch") \
  X(8, 73, "waiting for inode scan instance") \
  X(8, 74, "Waiting for shared alloc/dealloc threads to terminate") \
  X(8, 75, "Waiting for exclusive alloc/dealloc threads to terminate") \
  X(8, 76, "waiting for new allocMgr to be appointed") \
  X(8, 77, "waiting for new allocMgr to be recovered") \
  X(8, 78, "waiting for alloc sum file recovery") \
  X(13, 1, "hungThread test thread condVar forever") \
  X(13, 2, "cede during dump command") \
  X(13, 3, "cede during errlog command") \
  X(13, 4, "\"brixadm test hold\" pausing") \
  X(13, 5, "delayFor - test") \
  X(15, 1, "wait for subpool expansion to complete") \
  X(15, 2, "Waiting to remap PageArray.") \
  X(18, 1, "waiting for shared ThSXLock") \
  X(18, 2, "waiting for weak exclusive ThSXLock") \
  X(18, 3, "waiting for exclusive ThSXLock") \
  X(18, 4, "waiting for kernel mbufs") \
  X(18, 5, "Waiting for timeout waiter signal") \
  X(18, 6, "Waiting for condition waiter timeout") \
  X(18, 7, "main thread wait forever") \
  X(18, 8, "waiting for shared ThSXLock") \
  X(18, 9, "waiting for slot") \
  X(18, 10, "waiting for child process") \
  X(18, 11, "DaemonMailbox::getFree wait for free mailbox") \
  X(18, 12, "DaemonMailbox::getNFree wait for n free mailboxes") \
  X(18, 13, "Idle thread waiting for work") \
  X(18, 14, "MB handler waiting for work") \
  X(20, 1, "wait for mailbox") \
  X(20, 2, "waiting for mailbox reply") \
  X(20, 3, "wait for mtime update") \
  X(20, 4, "Waiting for VFS threads to complete") \
  X(20, 5, "wait for fcntl acquire") \
  X(20, 6, "waiting for ds buffer bytes to become available") \
  X(20, 7, "Waiting for access to indirect block") \
  X(20, 8, "waiting for all ds start hints to be issued.") \
  X(20, 9, "waiting for confirmation to begin data shipping.") \
  X(20, 10, "waiting for confirmation to stop data shipping.") \
  X(25, 1, "force wait for write complete") \
  X(25, 2, "wait for migrate in progress") \
  X(25, 3, "wait for physical log I/O done for migrate") \
  X(25, 4, "UpdateLogger::cleanup waiting for holdCount to go to zero") \
  X(25, 5, "Waiting for UpdateLogger update/write/done to complete") \
  X(25, 6, "Waiting for UpdateLogger write to complete") \
  X(25, 7, "Waiting for UpdateLogger spoolDoneRecord to complete") \
  X(25, 8, "doneUpdate waiting for UpdateLogger update/write to complete") \
  X(25, 9, "LogWrapRtn waiting for UpdateLogger update/write to complete") \
  X(25, 10, "LLMigrate waiting for UpdateLogger update/write to complete") \
  X(25, 11, "wait for log wrap helper thread to become inactive") \
  X(25, 12, "waiting for log wrap work") \
  X(25, 13, "makeFreeLogSpace wait for log wrap") \
  X(25, 14, "wait for other append/reserve threads") \
  X(25, 15, "wait for migrate in progress before setTail") \
  X(25, 16, "wait for setTail in progress") \
  X(25, 17, "wait for other append/reserve threads") \
  X(25, 18, "wait for LogFile buffer active") \
  X(25, 19, "wait for migrate in progress before write") \
  X(25, 20, "wait for LogFile buffer unused") \
  X(28, 1, "Wait for commit of SG desc update") \
  X(28, 2, "Suspend waiting for pending I/O to complete") \
  X(28, 3, "Wait for suspended IO to be resumed") \
  X(28, 4, "waiting for SG cleanup") \
  X(28, 5, "wait to open snapInode0 file") \
  X(28, 6, "wait to open fileset metadata file") \
  X(28, 7, "wait for some disk opens to complete") \
  X(28, 8, "wait for all disk opens") \
  X(28, 9, "StripeGroup::EndUse waiting for vfsUsers") \
  X(28, 10, "StripeGroup::EndUse waiting for CacheObj holds") \
  X(33, 1, "Stack::push waiting for memory") \
  X(33, 2, "HolderList operator new pause 1 sec") \
  X(33, 3, "Wait until pending PAA alloc completes") \
  X(33, 4, "Token domain recovery") \
  X(33, 5, "tcAwaitRecovery pause 1 sec") \
  X(33, 6, "TokenClass::Delete_Domain pause 1 sec") \
  X(33, 7, "DeleteDomain pause 1 sec") \
  X(33, 8, "AddNewDomain wait for Exclusive lock pause 1 sec") \
  X(33, 9, "REASON_WAIT_FOR_WORK") \
  X(33, 10, "wait for SubToken to become stable") \
  X(33, 11, "serverSideRevokeThreadBody waiting for work") \
  X(33, 12, "REASON_WAIT_LOCAL_TRANSITION_WAIT") \
  X(33, 13, "ClientToken::Acquire pause 1 sec") \
  X(33, 14, "ClientToken::TellServer pause 1 sec") \
  X(33, 15, "crtTellServer: pause 1 sec") \
  X(33, 16, "ClientRangeToken::Acquire pause 1 sec") \
  X(33, 17, "Token recovery pending") \
  X(33, 18, "FailureCleanup: try again pause 1 sec") \
  X(33, 19, "FailureCleanup: pause 1 sec") \
  X(33, 20, "HolderBitmap operator new pause 1 sec") \
  X(34, 1, "wait for resume session to end") \
  X(34, 2, "waiting for cc takeover") \
  X(34, 3, "waiting for new cc mgr") \
  X(34, 4, "waiting for broadcast to end") \
  X(34, 5, "waiting for events") \
  X(34, 6, "waiting for broadcast to end") \
  X(34, 7, "waiting for broadcast to end") \
  X(34, 8, "waiting for next dmapi timeout tick") \
  X(38, 1, "bxfsck") \
  X(38, 2, "Waiting on parallel workers.") \
  X(38, 3, "Parallel fsck work export waiting on server.\n") \
  X(46, 1, "Waiting for access to NSD configuration") \
  X(46, 2, "Waiting for NSD server to be initialized") \
  X(46, 3, "Waiting for disk scan") \
  X(46, 4, "waiting for NSD server takeover") \
  X(46, 5, "waiting for NSD server to come up (generalizedWaitForServer)") \
  X(46, 6, "waiting for worker threads to exit") \
  X(46, 7, "waiting for local I/O to complete") \
  X(46, 8, "waiting for resume NSD I/O") \
  X(46, 9, "IO verify thread waiting for memory") \
  X(46, 10, "waiting for work") \
  X(46, 11, "nsdWorkerThread waiting for memory") \
  X(46, 12, "waiting to delete server disk") \
  X(46, 13, "suspendIO waiting for NSD I/O to finish") \
  X(46, 14, "waiting for E_IO recovery to complete") \
  X(46, 15, "waiting for NSD I/O to finish") \
  X(46, 16, "waiting for active NSD I/O to finish") \
  X(46, 17, "waiting for open of server disks") \
  X(46, 18, "waiting for NSD active I/O queue to empty") \
  X(51, 1, "wait for thread to stop") \
  X(53, 1, "waiting to lock FluxarMetaNodeState") \
  X(53, 2, "Waiting for access to Fluxar MDC configuration") \
  X(53, 3, "Fluxar instance list cleanup") \
  X(53, 4, "sanRepair wait for cleanup") \
  X(53, 5, "Waiting for Fluxar lease to expire") \
  X(55, 1, "stealEngine loop wrapping") \
  X(55, 2, "wait for buffer memState change") \
  X(56, 1, "wait to retry pin")

#endif
