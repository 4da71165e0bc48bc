// The names of the condition variables, an X-macro list as those of
// idToStringTables.h (which includes this file): plain preprocessor data.
#ifndef QX_CLASSES_BASIC_CONDVARNAMETABLE_H
#define QX_CLASSES_BASIC_CONDVARNAMETABLE_H

// ---- Condition variable names
#define KOVA_NAMES_Condvar(X) \
  X(0, "Unknown") \
  X(1, "Thread suspend/resume") \
  X(2, "Inode scan stat") \
  X(3, "Cluster configuration mgr") \
  X(4, "Cluster configuration client") \
  X(5, "SG management mgr data") \
  X(6, "SG management client data") \
  X(7, "OpenInstance req seq") \
  X(8, "WaitSyncCondvar") \
  X(9, "Receiver Thread Ready") \
  X(10, "unused 0A") \
  X(11, "LL range lock") \
  X(12, "Repair SG") \
  X(13, "SharedHashTabCond") \
  X(14, "Prefetch worker") \
  X(15, "Quota entry get share") \
  X(16, "MsgRecord") \
  X(17, "TcpConnectCondvar") \
  X(18, "RcvWorker") \
  X(19, "Disk quiesce") \
  X(20, "unused 14") \
  X(21, "unused 15") \
  X(22, "BRL revoke") \
  X(23, "Revoke Table") \
  X(24, "LkObj") \
  X(25, "unused 19") \
  X(26, "unused 1A") \
  X(27, "StripeGroupTable") \
  X(28, "QX cmd conflict") \
  X(29, "Disk open") \
  X(30, "unused 1E") \
  X(31, "CFS mount list") \
  X(32, "unused 20") \
  X(33, "Log write") \
  X(34, "LogFile buffer state") \
  X(35, "Physical log IO inactive") \
  X(36, "Log not full") \
  X(37, "unused 25") \
  X(38, "Log migrate") \
  X(39, "unused 27") \
  X(40, "wait for compute share") \
  X(41, "wait for pending SGMount RPC") \
  X(42, "wait for buffer desc reservation") \
  X(43, "wait for quorum change") \
  X(44, "wait for ind block access") \
  X(45, "wait for inodeFlushFlag") \
  X(46, "Fileset metadata object condvar") \
  X(47, "Buffer memState changing") \
  X(48, "Alloc Manager Cond") \
  X(49, "wait for Parallel Work") \
  X(50, "unused 32") \
  X(51, "Open/close SG FS") \
  X(52, "aTokenClassThCond") \
  X(53, "aClassTableThCond") \
  X(54, "aGlobalClassTableThCond") \
  X(55, "ClientToken condvar") \
  X(56, "wait for inode files expansion to finish") \
  X(57, "byte range lock") \
  X(58, "Sync FS") \
  X(59, "aGlobalRevokeQueueCond") \
  X(60, "unused 3C") \
  X(61, "UpdateLoggerInstanceCondVar") \
  X(62, "InodeUpdateLoggerInstanceCondVar") \
  X(63, "unused 3F") \
  X(64, "test condvar") \
  X(65, "wait on quota client initialization") \
  X(66, "wait for more events to be exported") \
  X(67, "Updating quota manager") \
  X(68, "wait while DMAPI Event queue is empty") \
  X(69, "transitioning to newVfsUser threads") \
  X(70, "GPDFailurNotifyCondvar") \
  X(71, "unused") \
  X(72, "Fetch flow control") \
  X(73, "Data Shipping State") \
  X(74, "SGInfoCondvar") \
  X(75, "Data Shipping buffer space waiters") \
  X(76, "DMAPI session resume in progress") \
  X(77, "InodePrefetchCondVar") \
  X(78, "wait for ind block desc reservation") \
  X(79, "wait for worker threads") \
  X(80, "wait for pending vfs mount") \
  X(81, "unused") \
  X(82, "SigChildNotify client condvar") \
  X(83, "wait for LogWrap to ask for help") \
  X(84, "ClusterConfigurationBCHCond") \
  X(85, "unused 55") \
  X(86, "unused 56") \
  X(87, "QuotaHashTabCond") \
  X(88, "BRLock free list") \
  X(89, "Dealloc queue condvar") \
  X(90, "two node: wait for ACTIVE state") \
  X(91, "Mailbox worker wait") \
  X(92, "Free mailbox") \
  X(93, "Mailbox reply") \
  X(94, "wait for volume group activation command") \
  X(95, "NSD queue") \
  X(96, "Fsck class pointer") \
  X(97, "unused 61") \
  X(98, "unused 62") \
  X(99, "Refresh SDR Cond") \
  X(100, "NSD config") \
  X(101, "Start disk lease cond") \
  X(102, "unused 66") \
  X(103, "NSD server") \
  X(104, "Subpool") \
  X(105, "Fcntl Acqire Condvar") \
  X(106, "Fluxar OF State condvar") \
  X(107, "Fluxar MDC Config condvar") \
  X(108, "Page Array cond") \
  X(109, "Fluxar Metanode Cmd condvar") \
  X(110, "SigChildNotify Table condvar") \
  X(111, "LLLockSyncCond") \
  X(112, "unused 70") \
  X(113, "InodeScanInstanceCond") \
  X(114, "Pointer array alloc condvar") \
  X(115, "TcpUseCondvar") \
  X(116, "Token condvar") \
  X(117, "OpenSnapFileCond") \
  X(118, "unused 76") \
  X(119, "Wait for disk lease condvar") \
  X(120, "SGAllocMap AcquireReg condvar") \
  X(121, "SGAllocMap AllocInUse condvar") \
  X(122, "SGAllocMap RegionWait condvar") \
  X(123, "fidu condvar") \
  X(124, "DescUpdateCond") \
  X(125, "PingerCond") \
  X(126, "SGAllocMap client condvar") \
  X(127, "SGAllocMap acq pending condvar") \
  X(128, "SGAllocMap acqFreeInfo condvar") \
  X(129, "GroupLeaderCondvar") \
  X(130, "GPDMsgHandlerCondvar") \
  X(131, "PaxosThCondvar") \
  X(132, "TimeoutWatcherCondvar") \
  X(133, "SGAllocMapCursorCondVar") \
  X(134, "UID Domain Condvar") \
  X(135, "SGAllocMap regFreeInfo condvar") \
  X(136, "Lease Wait condvar") \
  X(137, "unused 89") \
  X(138, "SdrServQueueCondvar") \
  X(139, "SdrServStateCondvar") \
  X(140, "AllocCursorSearchCondVar") \
  X(141, "Balance CondVar") \
  X(142, "Info Change CondVar") \
  X(143, "AllocSummaryAccessCondVar") \
  X(144, "SGAllocSetCondVar")

#endif
