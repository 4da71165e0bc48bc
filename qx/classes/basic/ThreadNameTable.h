// The names of the daemon's standard threads, an X-macro list as those of
// idToStringTables.h (which includes this file): plain preprocessor data.
#ifndef QX_CLASSES_BASIC_THREADNAMETABLE_H
#define QX_CLASSES_BASIC_THREADNAMETABLE_H

// ---- Thread names
// T(number, default pool, text); R(number, default pool, text of the thread
// name table, text of StdThreadToString) where the two differ.
#define KOVA_NAMES_StdThread(T, R) \
  T(0, 0, "Unknown") \
  T(1, 0, "Idle") \
  T(2, 2, "Main") \
  T(3, 1, "Loop") \
  T(4, 0, "SharedHashTab lookup handler") \
  T(5, 2, "Msg queue worker") \
  T(6, 0, "Open handler") \
  T(7, 0, "Close handler") \
  T(8, 0, "Create handler") \
  T(9, 0, "Link handler") \
  T(10, 0, "Mkdir handler") \
  T(11, 0, "Rmdir handler") \
  T(12, 0, "Rename handler") \
  T(13, 0, "Remove handler") \
  T(14, 0, "Fclear handler") \
  T(15, 0, "Fsync handler") \
  T(16, 0, "Ftrunc handler") \
  T(17, 1, "Cmd Socket Watcher") \
  T(18, 0, "Symlink handler") \
  T(19, 2, "Sync watchdog") \
  T(20, 0, "Set buffering handler") \
  T(21, 1, "InodePrefetchWorker") \
  T(22, 1, "Unused inode prefetch") \
  T(23, 0, "qxctl command") \
  T(24, 0, "Set replication handler") \
  T(25, 4, "QxcCallbackThread") \
  T(26, 2, "ProbeClusterThread") \
  T(27, 0, "qxlsmgr command") \
  T(28, 1, "Probe remote cluster") \
  T(29, 0, "Sync handler") \
  T(30, 5, "Fileset Revoke Worker") \
  T(31, 0, "Unmount handler") \
  T(32, 0, "Byte range lock handler") \
  T(33, 0, "Mount handler") \
  T(34, 0, "SharedHashTab fetch handler") \
  T(35, 1, "LogWrap Helper") \
  T(36, 0, "pNFS File Handler") \
  T(37, 1, "RecoveryTestThread") \
  T(38, 1, "SG async recovery") \
  T(39, 1, "SG mgr takeover") \
  T(40, 0, "DS prefetch handler") \
  T(41, 4, "Receive worker") \
  T(42, 2, "TcpConnTab listen") \
  T(43, 0, "qxperf command") \
  T(44, 0, "qxdsh command") \
  T(45, 5, "Test revoke worker") \
  T(46, 5, "Inode revoke worker") \
  T(47, 0, "Direct I/O handler") \
  T(48, 5, "Alloc revoke worker") \
  T(49, 5, "Inode alloc revoke worker") \
  T(50, 5, "Mnode revoke worker") \
  T(51, 0, "Background file deletion") \
  T(52, 6, "Range revoke worker") \
  T(53, 0, "Toss buffers handler") \
  T(54, 2, "Disk lease thread") \
  T(55, 1, "Log test") \
  T(56, 1, "Daemon shutdown") \
  T(57, 1, "Command msg handler") \
  T(58, 1, "Propagate sgDesc worker") \
  T(59, 1, "Open disk") \
  T(60, 1, "Dealloc helper") \
  T(61, 2, "Daemon startup") \
  T(62, 2, "BRIX group recovery") \
  T(63, 2, "Start ServerReady handler") \
  T(64, 0, "qxcrfs command") \
  T(65, 2, "GroupProtocolDriverThread") \
  T(66, 2, "BrokenConnectionHandlerThread") \
  T(67, 0, "qxdelfs command") \
  T(68, 0, "qxlsfs command") \
  T(69, 0, "qxchfs command") \
  T(70, 0, "qxadddisk command") \
  T(71, 0, "qxdeldisk command") \
  T(72, 0, "qxrpldisk command") \
  T(73, 0, "qxchdisk command") \
  T(74, 0, "qxlsdisk command") \
  T(75, 0, "qxfsck command") \
  T(76, 0, "qxrestripefs command") \
  T(77, 0, "brixadm dump command") \
  T(78, 0, "qxdbfs command") \
  T(79, 0, "mount command") \
  T(80, 0, "qxdf command") \
  T(81, 0, "qxstatus command") \
  T(82, 0, "qxquotaon command") \
  T(83, 0, "qxquotaoff command") \
  T(84, 0, "qxlsquota command") \
  T(85, 0, "qxrepquota command") \
  T(86, 0, "qxedquota command") \
  T(87, 0, "qxcheckquota command") \
  T(88, 0, "Null handler") \
  T(89, 1, "Synch timeout") \
  R(90, 2, "Buffer pool helper", "Pool rebalancer") \
  T(91, 0, "BRT handler") \
  T(92, 0, "Connection handler") \
  T(93, 0, "qxctlfs command") \
  T(94, 7, "fcntl revoke worker") \
  T(95, 12, "TcpConnTab receive") \
  T(96, 0, "Expand last block handler") \
  T(97, 3, "Idle MB msg worker") \
  T(98, 1, "InodeScanPrefetchWorker") \
  T(99, 3, "Idle sync msg worker") \
  T(100, 0, "Put ACL handler") \
  T(101, 0, "fcntl remote retry send") \
  T(102, 0, "chown handler") \
  T(103, 1, "SG ACL garbage collector") \
  R(104, 0, "update Mtime", "update MTime") \
  T(105, 2, "Two node quorum time out thread") \
  T(106, 0, "qxchmgr command") \
  T(107, 0, "Kernel logGenIF handler") \
  T(108, 0, "Kernel logSpecIF handler") \
  T(109, 0, "FpreAlloc handler") \
  R(110, 1, "Expand Inode files worker", "Expand inode files worker") \
  T(111, 0, "qxchpool command") \
  T(112, 1, "parallel qxrestripefs worker") \
  T(113, 1, "Test thread") \
  T(114, 0, "DS xfer handler") \
  T(115, 0, "Create Mix handler") \
  T(116, 1, "PFSCK parallel worker") \
  T(117, 0, "DM create session handler") \
  T(118, 0, "DM destroy session handler") \
  T(119, 0, "DM set disp handler") \
  T(120, 0, "DM set eventlist handler") \
  T(121, 2, "TM monitor storage level") \
  T(122, 0, "Clean buffer") \
  T(123, 0, "SetXAttr handler") \
  T(124, 0, "DM get eventlist handler") \
  T(125, 0, "DM get all disp handler") \
  T(126, 0, "DM get all sessions handler") \
  T(127, 0, "DM check access right handler") \
  T(128, 0, "DM Respond event handler") \
  T(129, 0, "DM Get events handler") \
  T(130, 0, "DM Find eventmsg handler") \
  T(131, 0, "DM Create Userevent handler") \
  T(132, 0, "DM Is Mounted SG handler") \
  T(133, 2, "Events exporter listener") \
  T(134, 1, "Events exporter sender") \
  T(135, 0, "qxdefragfs command") \
  T(136, 0, "DM Get All Tokens handler") \
  T(137, 0, "DM Set DM attr handler") \
  T(138, 0, "DM Get DM attr handler") \
  T(139, 3, "Idle dmapi eventbox worker") \
  T(140, 0, "DM Sync data eventbox worker") \
  T(141, 0, "DM ASync data eventbox worker") \
  T(142, 0, "DM Sync namesp eventbox worker") \
  T(143, 0, "DM ASync namesp eventbox worker") \
  T(144, 0, "DM Cancel eventbox worker") \
  T(145, 0, "DM Mount eventbox worker") \
  T(146, 0, "DM Sync user eventbox worker") \
  T(147, 0, "DM ASync user eventbox worker") \
  T(148, 0, "DM request right") \
  T(149, 0, "DM release right") \
  T(150, 0, "DM upgrade right") \
  T(151, 0, "DM downgrade right") \
  T(152, 0, "DM query right") \
  T(153, 0, "DM Remove DM attr handler") \
  T(154, 0, "DM set region handler") \
  T(155, 0, "DM get region handler") \
  T(156, 2, "FailureNotifyThread") \
  T(157, 0, "DM get disps for mount handler") \
  T(158, 0, "DM setReturnOnDestroy handler") \
  T(159, 0, "DM get all dmattr handler") \
  T(160, 2, "TM Monitor Resources") \
  T(161, 0, "BRT handler release") \
  T(162, 5, "DM LkObj revoke worker") \
  T(163, 0, "DM get bulkattr handler") \
  T(164, 0, "DM get bulkall handler") \
  T(165, 0, "DM sync by handle handler") \
  T(166, 8, "Idle prefetch/writebehind worker") \
  T(167, 0, "Prefetch worker") \
  T(168, 0, "Writebehind worker") \
  T(169, 0, "DM get diratts handler") \
  T(170, 1, "DM Timeout Watchdog") \
  T(171, 0, "DS start handler") \
  T(172, 0, "DS stop handler") \
  T(173, 0, "DS abort handler") \
  T(174, 0, "DM get allocinfo handler") \
  T(175, 0, "DM get mountinfo handler") \
  T(176, 0, "IsFileMapped handler") \
  T(177, 0, "DM move event handler") \
  T(178, 1, "Tell Daemon To Die") \
  T(179, 0, "ReduceStorageUseHandlerThread") \
  T(180, 0, "dmGetSessLocAndInfoHandlerThread") \
  T(181, 2, "EE WatchDog Thread") \
  T(182, 0, "DM set fileattr handler") \
  T(183, 9, "SG Exception QuiesceMakelog") \
  T(184, 9, "SG Exception LocalPanic") \
  T(185, 9, "SG Exception ForcedUnmount") \
  T(186, 9, "SG Exception RemoteFailure") \
  T(187, 9, "SG Exception QuiesceResign") \
  T(188, 9, "SG Exception QuiesceQuota") \
  T(189, 9, "SG Exception EndUse") \
  T(190, 9, "SG Exception LogAlmostFull") \
  T(191, 9, "SG Exception LogBufferFull") \
  R(192, 10, "NSD I/O Worker", "NSDThread") \
  T(193, 0, "qxcrsnapshot command") \
  T(194, 0, "qxdelsnapshot command") \
  T(195, 0, "qxressnapshot command") \
  T(196, 5, "SMBOpen LkObj revoke worker") \
  T(197, 5, "SMBOpLk LkObj revoke worker") \
  T(198, 0, "Snapshot CopyOnWrite handler") \
  T(199, 3, "UID Remapping worker") \
  T(200, 1, "PerDiskInfo Thread") \
  R(201, 0, "qxlssnapshot handler", "qxsnapshot command") \
  T(202, 0, "SharedHashTab release handler") \
  T(203, 0, "SharedHashTab acq token handler") \
  T(204, 0, "File block read fetch handler") \
  T(205, 0, "File block write fetch handler") \
  T(206, 0, "Dir block read fetch handler") \
  T(207, 0, "Symlink read fetch handler") \
  T(208, 0, "ACL block fetch handler") \
  T(209, 0, "Xattr block fetch handler") \
  T(210, 0, "qxdefquotaon command") \
  T(211, 0, "qxdefquotaoff command") \
  T(212, 0, "Clean file") \
  T(213, 0, "qxdefedquota command") \
  T(214, 0, "Daemon UMALLOC handler") \
  T(215, 0, "GetInodeBlockThread") \
  T(216, 0, "FreeInodeBlockThread") \
  T(217, 0, "InodeDeleteThread") \
  T(218, 2, "PingerThread") \
  T(219, 0, "Fluxar GetCookies Thread") \
  T(220, 0, "Fluxar GetLockedMap Thread") \
  T(221, 0, "Fluxar GetMaxLeases Thread") \
  T(222, 0, "Fluxar GetVersion Thread") \
  T(223, 0, "Fluxar GetVolByCookie Thread") \
  T(224, 0, "Fluxar GetVolCookie Thread") \
  T(225, 0, "Fluxar Init Thread") \
  T(226, 0, "Fluxar SetFileSize Thread") \
  T(227, 0, "Fluxar UnlockMap Thread") \
  T(228, 2, "HandleQuorumLoss thread") \
  T(229, 4, "CSKey Change Thread") \
  T(230, 0, "File block random read fetch handler") \
  T(231, 0, "File block random write fetch handler") \
  R(232, 1, "Fluxar Instance list cleanup thread", "Fluxar instance lists cleanup thread") \
  R(233, 2, "ThCond::waitWithTimeout thread", "Timeout watcher thread") \
  R(234, 0, "Fluxar qxsanrepairfs command", "Fluxar qxsanrepairfs command") \
  T(235, 0, "Retrieve DiskAddr Thread") \
  T(236, 1, "Buffer pool adjustment thread") \
  T(237, 1, "BRIX group recovery phase 3") \
  R(238, 0, "Fileid command", "FileID command") \
  T(239, 1, "Alloc Recovery Helper Thread") \
  T(240, 1, "Alloc Reduce Helper Thread") \
  T(241, 1, "Auth Thread") \
  T(242, 2, "Paxos Challenge Thread") \
  R(243, 0, "Nsd Access Info command", "Nsd Access Info Thread") \
  R(244, 1, "Local Disk Discovery Thread", "local disk discovery thread") \
  R(245, 0, "NSD Local Access Discovery Thread", "NSD local path discovery thread") \
  T(246, 1, "Write sgDesc worker") \
  T(247, 1, "Log open worker") \
  T(248, 1, "Write disk desc worker") \
  T(249, 1, "Ialloc mgr init worker") \
  T(250, 1, "Alloc summary file worker") \
  T(251, 1, "Alloc map format worker") \
  T(252, 1, "Alloc map rewrite worker") \
  T(253, 1, "Alloc region recovery worker") \
  T(254, 1, "Ialloc map format worker") \
  T(255, 1, "Inode file format worker") \
  T(256, 1, "Inode expand worker") \
  T(257, 1, "Disk invalidate worker") \
  T(258, 1, "Disk descriptor worker") \
  T(259, 1, "Delete snapshot worker") \
  T(260, 1, "Restore snapshot worker") \
  T(261, 1, "List snapshot worker") \
  T(262, 1, "Check inode worker") \
  T(263, 1, "Make disk worker") \
  T(264, 11, "SDR server worker") \
  R(265, 0, "Policy cmd thread", "qxpolicy command") \
  R(266, 0, "qxfileset create command", "qxcrfileset command") \
  R(267, 0, "qxfileset delete command", "qxdelfileset command") \
  R(268, 0, "qxfileset link command", "qxlinkfileset command") \
  R(269, 0, "qxfileset unlink command", "qxunlinkfileset command") \
  R(270, 1, "qxfileset list command", "qxlsfileset command") \
  T(271, 2, "tmServerSideRevokeThread") \
  T(272, 1, "Relinquish Attr ByteRange handler") \
  R(273, 9, "SGExceptionAdjustServeTMThread", "SGExceptionAdjustTMThread") \
  T(274, 1, "Find Fileset Worker Thread") \
  R(275, 0, "qxfileset change command", "qxchfileset command") \
  T(276, 0, "qxunmount command") \
  T(277, 1, "Quotactl Thread")

#endif
