// Name tables of the enumerations that dumps, traces and debugging output
// print by name: one X-macro list per enumeration, the only place the member
// values and their texts are written down.  idToString.C turns each list into
// its value-to-name function; other code may expand a list for its own tables
// (the thread names carry their default pool for that reason).
//
// Plain preprocessor data: no includes, nothing that needs a runtime, so the
// module can build it unchanged.
#ifndef QX_CLASSES_BASIC_IDTOSTRINGTABLES_H
#define QX_CLASSES_BASIC_IDTOSTRINGTABLES_H

// ---- Page pool and buffers

#define KOVA_NAMES_BufferQueue_t(X) \
  X(0, "none") \
  X(1, "free") \
  X(2, "cold") \
  X(3, "hot") \
  X(4, "prefetch") \
  X(5, "noSteal") \
  X(6, "done")

#define KOVA_NAMES_BufferType(X) \
  X(0, "unknown") \
  X(1, "free") \
  X(2, "metadata") \
  X(3, "temp") \
  X(4, "diskDesc") \
  X(5, "sgDesc") \
  X(6, "data") \
  X(7, "indBlock") \
  X(8, "inode") \
  X(9, "LLData") \
  X(10, "LLIndBlock") \
  X(11, "LLInode") \
  X(12, "allocSeg") \
  X(13, "iallocSeg") \
  X(14, "logData") \
  X(15, "logDesc") \
  X(16, "logRecov") \
  X(17, "logWrap") \
  X(18, "iscan") \
  X(19, "fileset") \
  X(20, "NSDserver")

#define KOVA_NAMES_whichBufListEnum(X) \
  X(0, "none") \
  X(1, "done") \
  X(2, "writebehind")

#define KOVA_NAMES_whichInstListEnum(X) \
  X(0, "none") \
  X(1, "ineligible") \
  X(2, "aboveTarget") \
  X(3, "belowTarget") \
  X(4, "gblPrefetch")

#define KOVA_NAMES_accessPattern(X) \
  X(0, "random") \
  X(1, "seq") \
  X(2, "strided") \
  X(3, "fuzzySeq") \
  X(4, "userDefined") \
  X(5, "dsAgent")

#define KOVA_NAMES_prefetchStrategy(X) \
  X(0, "none") \
  X(1, "blockUp") \
  X(2, "blockDown") \
  X(3, "exact") \
  X(4, "userDefined")

#define KOVA_NAMES_ineligibilityReason(X) \
  X(0, "none") \
  X(1, "logicalEOF") \
  X(2, "fileEOF") \
  X(3, "largeWrite") \
  X(4, "hole") \
  X(5, "noPreSpecs") \
  X(6, "predictShortSeq")

// ---- Recovery log

#define KOVA_NAMES_CompoundKind(X) \
  X(0, "single record") \
  X(1, "begin compound record") \
  X(2, "continue compound record") \
  X(3, "end compound record")

#define KOVA_NAMES_LogStatus(X) \
  X(0, "state_unknown") \
  X(1, "available") \
  X(2, "recovering") \
  X(3, "in use")

// ---- Cluster, nodes and connections

#define KOVA_NAMES_NodeStatus(X) \
  X(0, "unknown") \
  X(1, "down") \
  X(2, "up") \
  X(3, "failed")

#define KOVA_NAMES_cluster_type(X) \
  X(0, "SINGLE") \
  X(1, "ZYQ") \
  X(2, "HALVEX") \
  X(3, "LC") \
  X(4, "MESK")

#define KOVA_NAMES_gpdStatus(X) \
  X(0, "gpdNoQuorum") \
  X(1, "gpdIdle") \
  X(2, "gpdNull") \
  X(3, "gpdJoin") \
  X(4, "gpdLeave")

#define KOVA_NAMES_gpnStatus(X) \
  X(0, "none") \
  X(1, "Joining") \
  X(2, "Joined") \
  X(3, "Leaving")

#define KOVA_NAMES_gpnTrans(X) \
  X(0, "none") \
  X(1, "JoinWait") \
  X(2, "LeaveWait") \
  X(3, "Leave+Join")

#define KOVA_NAMES_llcStatus(X) \
  X(0, "init") \
  X(1, "connecting") \
  X(2, "connected") \
  X(3, "broken")

// ---- Stripe groups

#define KOVA_NAMES_SGException(X) \
  X(0, "sgExceptionLocalPanic") \
  X(1, "sgExceptionForcedUnmount") \
  X(2, "sgExceptionRemoteFailure") \
  X(3, "sgExceptionQuiesceResign") \
  X(4, "sgExceptionQuiesceQuota") \
  X(5, "sgExceptionQuiesceMakelog") \
  X(6, "sgExceptionEndUse") \
  X(7, "sgExceptionLogAlmostFull") \
  X(8, "sgExceptionLogBufferFull") \
  X(9, "sgExceptionPhase2Recovery") \
  X(10, "sgExceptionAdjustServeTM")

#define KOVA_NAMES_SGStatus(X) \
  X(0, "state_unknown") \
  X(1, "needs_recovery") \
  X(2, "recovering_phase1") \
  X(3, "recovering_phase2") \
  X(4, "recovering_phase3") \
  X(5, "recovery_failed") \
  X(6, "recovered")

// ---- Tokens and lock objects

#define KOVA_NAMES_brmode(X) \
  X(0, "nl") \
  X(1, "ro") \
  X(2, "xw") \
  X(3, "sx")

#define KOVA_NAMES_tokentype(X) \
  X(0, "None") \
  X(1, "Test") \
  X(2, "Inode") \
  X(3, "Mnode") \
  X(4, "DMAPI") \
  X(5, "SMBOpen") \
  X(6, "SMBOpLk") \
  X(7, "BR") \
  X(8, "Fcntl") \
  X(9, "Data") \
  X(10, "Alloc") \
  X(11, "InodeAlloc") \
  X(12, "IndBlock") \
  X(13, "Fileset")

// Object types have the same fourteen names as token types.
#define KOVA_NAMES_objtype(X) KOVA_NAMES_tokentype(X)

#define KOVA_NAMES_objclass(X) \
  X(0, "None") \
  X(1, "Test") \
  X(2, "File") \
  X(3, "Data") \
  X(4, "Alloc") \
  X(5, "InodeAlloc") \
  X(6, "IndBlock") \
  X(7, "AllocReg") \
  X(8, "Fileset")

#define KOVA_NAMES_objstatus(X) \
  X(0, "valid") \
  X(1, "invalid") \
  X(2, "uninitialized")

#define KOVA_NAMES_state(X) \
  X(0, "STABLE") \
  X(1, "ACQUIRING") \
  X(2, "RELINQUISHING") \
  X(3, "COPYSET") \
  X(4, "NO_CHANGE")

#define KOVA_NAMES_retObjType(X) \
  X(0, "RETURNABLE_OBJECT") \
  X(1, "COPYSET_OBJECT") \
  X(2, "RETURNABLE_RANGE") \
  X(4, "RETURNABLE_MULTIACQUIRE") \
  X(6, "RETURNABLE_SEQ") \
  X(7, "COPYSET_REVOKE_OBJECT") \
  X(8, "RETURNABLE_RANGE_REVOKE") \
  X(9, "COPYSET_RANGE_OBJECT")

#define KOVA_NAMES_smbCommand(X) \
  X(0, "") \
  X(1, "Acquire") \
  X(2, "Release") \
  X(4, "Disengage") \
  X(8, "Modify") \
  X(64, "Return")

// ---- Files and disk operations

#define KOVA_NAMES_inodestatus(X) \
  X(0, "DELETED") \
  X(1, "USERFILE") \
  X(3, "RESERVED") \
  X(5, "LOGFILE") \
  X(6, "DITTO") \
  X(7, "INVALID")

#define KOVA_NAMES_mnodestatus(X) \
  X(1, "not mnode") \
  X(2, "becoming mnode") \
  X(4, "active mnode")

#define KOVA_NAMES_dsMode(X) \
  X(0, "notDS") \
  X(1, "enterP1DS") \
  X(2, "enterP2DS") \
  X(3, "inDS") \
  X(4, "exitingDS")

#define KOVA_NAMES_diskop(X) \
  X(0, "read") \
  X(1, "write")

// ---- Node messaging

#define KOVA_NAMES_qxcStatus(X) \
  X(0, "prepared") \
  X(1, "pending") \
  X(2, "send_failed") \
  X(3, "recv_failed") \
  X(4, "internal_error") \
  X(5, "handler_error") \
  X(6, "success") \
  X(7, "node_failed") \
  X(8, "being_received")

// ---- File control commands of the user programming library

#define KOVA_NAMES_qxfattrcmd(X) \
  X(10, "SET_BUFFERING") \
  X(11, "GET_BUFFERING") \
  X(12, "KOVA_CR_SNAPDIR") \
  X(13, "KOVA_DEL_SNAPDIR") \
  X(15, "KOVA_STATFSPOOL") \
  X(16, "KOVA_GETPOOLNAME") \
  X(20, "GET_REPL_FACTORS") \
  X(21, "SET_REPL_FACTORS") \
  X(22, "REMOTE_STAT") \
  X(24, "IO_HINTS") \
  X(25, "PREALLOCATE_FILE") \
  X(27, "GET_ALL_ATTRS") \
  X(28, "PUT_ALL_ATTRS") \
  X(30, "GET_XATTR") \
  X(31, "SET_XATTR") \
  X(32, "GET_INODE_BLOCK") \
  X(33, "GET_DIR_BLOCK") \
  X(34, "SET_DIR_ENTRY") \
  X(35, "KOVA_IOPEN") \
  X(36, "KOVA_ICLOSE") \
  X(37, "KOVA_IREAD") \
  X(38, "KOVA_IWRITE") \
  X(39, "KOVA_IREAD_SYMLINK") \
  X(40, "KOVA_IGET_ATTRS") \
  X(41, "KOVA_IPUT_ATTRS") \
  X(42, "OPEN_INODE_SCAN") \
  X(43, "KOVA_SYNC_FS") \
  X(44, "KOVA_START_RESTORE") \
  X(45, "KOVA_END_RESTORE") \
  X(46, "KOVA_FS_RESTORABLE") \
  X(47, "KOVA_IGET_FILESET") \
  X(48, "KOVA_IGET_STORAGEPOOL") \
  X(49, "KOVA_IREADX") \
  X(50, "KOVA_IWRITEX") \
  X(51, "KOVA_OPEN_FSSNAPHANDLE") \
  X(97, "KERNEL_LOGGENERIC") \
  X(98, "KERNEL_LOGSPECIFIC") \
  X(99, "TEST_LOCK_PERF")

#define KOVA_NAMES_qxfsattrcmd(X) \
  X(30, "HANDLE_VIA_NAME") \
  X(31, "HANDLE_VIA_ID") \
  X(32, "PATH_VIA_HANDLE") \
  X(33, "FSNAME_VIA_HANDLE") \
  X(34, "SNAPNAME_VIA_HANDLE") \
  X(35, "RESTORE_VIA_HANDLE")

// ---- Events exporter

#define KOVA_NAMES_EventsExporter(X) \
  X(0, "appendExporterEvent") \
  X(1, "addToList") \
  X(2, "remFromList") \
  X(3, "constructReadSelList") \
  X(4, "handleClientRequest") \
  X(5, "retrieveCachedBytes") \
  X(6, "storeCachedBytes") \
  X(7, "setIOError") \
  X(8, "dump") \
  X(9, "destructor") \
  X(10, "sendHandlerBody") \
  X(11, "bxpmonMsgHandler") \
  X(12, "bxpmonDump")

// ---- Recovery log record types

#define KOVA_NAMES_LogRecType(X) \
  X(0, "unused") \
  X(1, "test") \
  X(2, "test var") \
  X(3, "alloc old") \
  X(4, "dealloc old") \
  X(5, "alloc seg done") \
  X(6, "ialloc pre-SGV901") \
  X(7, "idealloc") \
  X(8, "ialloc region done") \
  X(9, "old rep inode write") \
  X(10, "begin rep LL indblock write") \
  X(11, "old rep data write") \
  X(12, "update done") \
  X(13, "begin WW inode write") \
  X(14, "test compound begin") \
  X(15, "test compound continue") \
  X(16, "test compound end") \
  X(17, "dir entry insert inum32") \
  X(18, "dir entry delete") \
  X(19, "file create") \
  X(20, "file nlink change") \
  X(21, "dir create") \
  X(22, "symlink create") \
  X(23, "imark to-be-deleted") \
  X(24, "mknod create") \
  X(25, "begin rep inode write") \
  X(26, "begin rep data write") \
  X(27, "file destroy") \
  X(28, "finish inode alloc") \
  X(29, "extended attr update") \
  X(30, "indirect create") \
  X(31, "indirect ptr change 1") \
  X(32, "file ptr change 1") \
  X(33, "indirect ptr change 2") \
  X(34, "file ptr change 2") \
  X(35, "file size change") \
  X(36, "file ind level change") \
  X(37, "begin rep indblock write") \
  X(38, "dealloc multiple") \
  X(39, "snap indirect create") \
  X(40, "snap indirect ptr change 1") \
  X(41, "snap indirect ptr change 2") \
  X(42, "snap file nlink change") \
  X(43, "snap file size change") \
  X(44, "alloc new") \
  X(45, "dealloc new") \
  X(46, "dir entry insert inum64") \
  X(47, "dir init") \
  X(48, "alloc online fsck") \
  X(49, "snap indirect batch ptr change") \
  X(50, "begin rep data write RR") \
  X(51, "dir init RR") \
  X(52, "dir entry insert inum32 RR") \
  X(53, "dir entry insert inum64 RR") \
  X(54, "dir entry delete RR") \
  X(55, "extended attr update RR") \
  X(56, "ialloc")

// ---- Lock modes: the named ones; 64 to 127 are formed from their bits

#define KOVA_NAMES_lockmode(X) \
  X(0, "nl") \
  X(4, "ro") \
  X(6, "rf") \
  X(7, "rs") \
  X(12, "wo") \
  X(14, "rf+wo") \
  X(15, "rs+wo") \
  X(22, "ww") \
  X(23, "rs+ww") \
  X(28, "wf") \
  X(30, "wa") \
  X(31, "rs+wa") \
  X(63, "xw") \
  X(319, "lx")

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

// ---- Mutex names
#define KOVA_NAMES_Mutex(X) \
  X(0, "Unknown") \
  X(1, "Thread suspend/resume") \
  X(2, "Inode scan stat") \
  X(3, "TickTimeClassMutex") \
  X(4, "Cluster configuration mgr") \
  X(5, "Cluster configuration client") \
  X(6, "SG management mgr data") \
  X(7, "SG management client data") \
  X(8, "TCP Socket") \
  X(9, "OpenInstance") \
  X(10, "Mutex list") \
  X(11, "Updating quota manager") \
  X(12, "MultiThreadWorkMutex") \
  X(13, "TriggerMutex") \
  X(14, "FS global") \
  X(15, "Inode I/O buffer") \
  X(16, "LL indirect cache") \
  X(17, "LL append/trunc") \
  X(18, "LL migrate") \
  X(19, "LL range lock") \
  X(20, "Repair SG") \
  X(21, "SigChildNotify class mutex") \
  X(22, "Quota file pos") \
  X(23, "PXFileIOMutex") \
  X(24, "Quota entry") \
  X(25, "SGAllocMap alloc") \
  X(26, "SGAllocMap stats") \
  X(27, "File allocator") \
  X(28, "Fileset CacheObj Mutex") \
  X(29, "SGInodeMap") \
  X(30, "MemoryPool") \
  X(31, "RandomInteger") \
  X(32, "PerfmonTable update") \
  X(33, "MsgRecord") \
  X(34, "PendMsgTab") \
  X(35, "TcpConn") \
  X(36, "RcvPool") \
  X(37, "RcvWorker") \
  X(38, "TcpConnTab") \
  X(39, "Gethostbyname_r") \
  X(40, "Disk scheduling") \
  X(41, "unused 29") \
  X(42, "SnapItemHashTab mutex") \
  X(43, "BRL revoke") \
  X(44, "Prefetch list") \
  X(45, "Shared Hash Table") \
  X(46, "Revoke Table") \
  X(47, "InodeCacheObj") \
  X(48, "LogFile class") \
  X(49, "LogFile instance") \
  X(50, "UpdateLogger class") \
  X(51, "unused 33") \
  X(52, "I/O history") \
  X(53, "MBPerfmon Table Update") \
  X(54, "Page allocator") \
  X(55, "unused 37") \
  X(56, "Change SG desc") \
  X(57, "Mount/unmount SG") \
  X(58, "Open/close SG FS") \
  X(59, "Open SG") \
  X(60, "Inode Allocation Manager") \
  X(61, "QX command conflict") \
  X(62, "Disk open count") \
  X(63, "Free mailbox") \
  X(64, "unused 40") \
  X(65, "Group services") \
  X(66, "unused 42") \
  X(67, "Online FSCK alloc map update") \
  X(68, "StripeGroupTable") \
  X(69, "AllocMsgQueue") \
  X(70, "unused 46") \
  X(71, "unused 47") \
  X(72, "Mailbox queue") \
  X(73, "Indirect update chain") \
  X(74, "Online Manager Quotacheck") \
  X(75, "Compute Share") \
  X(76, "Alloc Manager Mutex") \
  X(77, "FsckFilesetMutex") \
  X(78, "unused 4E") \
  X(79, "SGMountRPCPendingMutex") \
  X(80, "unused 50") \
  X(81, "unused 51") \
  X(82, "InodePrefetchMutex") \
  X(83, "BufferDesc class mutex") \
  X(84, "Change quorum mutex") \
  X(85, "ACL garbage collection") \
  X(86, "Mount list mutex") \
  X(87, "ACL info mutex") \
  X(88, "aTokenServerListMutex") \
  X(89, "Resource dependency table mutex") \
  X(90, "Test mutex") \
  X(91, "Generate disk uid") \
  X(92, "indBlockDesc class mutex") \
  X(93, "aTokenClassMutex") \
  X(94, "aClassTableLock") \
  X(95, "aGlobalClassTableMutex") \
  X(96, "aTokenMutex") \
  X(97, "LogWrapWorker class mutex") \
  X(98, "SGAllocMap class mutex") \
  X(99, "Expand inode files") \
  X(100, "LogWrapWorker thread mutex") \
  X(101, "File System") \
  X(102, "Page Array mutex") \
  X(103, "Thread state mutex") \
  X(104, "ACL init mutex") \
  X(105, "SG Descriptor I/O mutex") \
  X(106, "Fileset Metadata Header Mutex") \
  X(107, "aGlobalRevokeQueueMutex") \
  X(108, "unused 6C") \
  X(109, "Atomic variable mutex") \
  X(110, "UID Domain Mutex") \
  X(111, "AllocCacheObj") \
  X(112, "Quota hash table mutex") \
  X(113, "Online Client Quotacheck") \
  X(114, "DM Session") \
  X(115, "Dirty list mutex") \
  X(116, "SGMGR Disp mutex") \
  X(117, "TcpReceiver") \
  X(118, "DMAPI Event Queue mutex") \
  X(119, "SRCstat mutex") \
  X(120, "Events Exporter class mutex") \
  X(121, "unused 79") \
  X(122, "unused 7A") \
  X(123, "DMAPI unique sequence number mutex") \
  X(124, "Events Exporter linked list mutex") \
  X(125, "transitioning to newVfsUser mutex") \
  X(126, "ClusterConfigurationGPDMutex") \
  X(127, "DMAPI session mgr mutex") \
  X(128, "Data Shipping buffer queue mutex") \
  X(129, "LLIndListMutex") \
  X(130, "reduceMemoryMutex") \
  X(131, "unused 83") \
  X(132, "unused 84") \
  X(133, "unused 85") \
  X(134, "EE WatchDog class mutex") \
  X(135, "Cfg Hung Thread instance mutex") \
  X(136, "IAllocCacheObj") \
  X(137, "BufDescCacheObj") \
  X(138, "IndBlockCacheObj") \
  X(139, "Fsck dup frag list mutex") \
  X(140, "Fsck inode problem list mutex") \
  X(141, "unused 8D") \
  X(142, "SG inode map hint mutex") \
  X(143, "Parallel work mutex") \
  X(144, "BRLock class mutex") \
  X(145, "TwoNode active state mutex") \
  X(146, "Volume group activation command mutex") \
  X(147, "NsdServerState class mutex") \
  X(148, "Fsck Class Pointer Mutex") \
  X(149, "unused 95") \
  X(150, "New-delete debug mutex") \
  X(151, "NSD client mutex") \
  X(152, "Refresh SDR") \
  X(153, "NSD config mutex") \
  X(154, "Start disk lease mutex") \
  X(155, "ClusterConfigurationBCHMutex") \
  X(156, "NSD state mutex") \
  X(157, "unused 9D") \
  X(158, "unused 9E") \
  X(159, "Subpool mutex") \
  X(160, "LowLevelMetadata mutex") \
  X(161, "unused A1") \
  X(162, "Fluxar MDC config mutex") \
  X(163, "Fluxar Metanode command mutex") \
  X(164, "unused A4") \
  X(165, "LLLockSyncMutex") \
  X(166, "FileAllocPoolMutex") \
  X(167, "InodeScanInstanceMutex") \
  X(168, "Pointer array alloc mutex") \
  X(169, "Fluxar SG data mutex") \
  X(170, "PolicyClassMutex") \
  X(171, "unused AB") \
  X(172, "unused AC") \
  X(173, "SGAllocMap deallocMutex") \
  X(174, "SGAllocMap segmentMutex") \
  X(175, "fidu Class Mutex") \
  X(176, "Pinger Mutex") \
  X(177, "EioErr Disk Desc I/O mutex") \
  X(178, "Group Leader mutex") \
  X(179, "OpenSSL mutex") \
  X(180, "Security library mutex") \
  X(181, "Security configuration mutex") \
  X(182, "Disk Paxos mutex") \
  X(183, "Paxos Thread mutex") \
  X(184, "TimeoutWatcherMutexvar") \
  X(185, "FsckCache mutex") \
  X(186, "unused BA") \
  X(187, "DiscoveryMutex") \
  X(188, "SdrServQueueMutex") \
  X(189, "SdrServStateMutex") \
  X(190, "SigActionMutex") \
  X(191, "Balance Mutex") \
  X(192, "Info change mutex") \
  X(193, "SGAllocSetMutex") \
  X(194, "SGAllocSetStatsMutex") \
  X(195, "SGDescCacheMutex") \
  X(196, "SGAllocMapSegmentMutex")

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

// ---- Node-messaging message types: X(service, message number, text); the
// value is message number * 256 + service.  The generic codes 251 to 255 of
// every service are named under service 0.
#define KOVA_NAMES_qxcMsg(X) \
  X(0, 0, "TESTSVC_ECHO") \
  X(0, 1, "TESTSVC_TOUPPER") \
  X(0, 2, "TESTSVC_TOLOWER") \
  X(0, 3, "TESTSVC_BAD") \
  X(0, 4, "TESTSVC_DATA") \
  X(0, 5, "TESTSVC_PERF") \
  X(0, 6, "TESTSVC_SYNCHTRACE") \
  X(0, 251, "connect") \
  X(0, 252, "getData") \
  X(0, 253, "handlerError") \
  X(0, 254, "internalError") \
  X(0, 255, "reply") \
  X(1, 0, "ccMsgPing") \
  X(1, 1, "ccMsgQuerySGMgr") \
  X(1, 2, "ccMsgResignSGMgr") \
  X(1, 3, "ccMsgTakeoverQuery") \
  X(1, 4, "ccMsgNoMgr") \
  X(1, 5, "ccMsgGetAllSGNames") \
  X(1, 6, "ccMsgSGMgrRecovered") \
  X(1, 7, "ccMsgUpdateSgId") \
  X(1, 8, "ccMsgNewHomeForSg") \
  X(1, 9, "ccMsgNewHomeLocate") \
  X(1, 10, "ccMsgCfgClientCmd") \
  X(1, 11, "ccMsgUpdateSgStats") \
  X(1, 12, "ccMsgBXRemote") \
  X(1, 13, "ccMsgUpdateHTInfo") \
  X(1, 14, "ccMsgDiskLease") \
  X(1, 15, "ccMsgChangeDiskLease") \
  X(1, 16, "ccMsgQueryFluxarExport") \
  X(1, 17, "ccMsgSetwait4RWexd") \
  X(1, 18, "ccMsgSetmaxFeatureLevelAllowed") \
  X(1, 19, "ccMsgAssert") \
  X(1, 20, "ccMsgProbeCluster") \
  X(1, 21, "ccMsgExpelRequest") \
  X(1, 22, "ccMsgFailureNotify") \
  X(1, 23, "ccMsgGroupNull") \
  X(1, 24, "ccMsgGroupJoinPhase0") \
  X(1, 25, "ccMsgGroupJoinPhaseN") \
  X(1, 26, "ccMsgGroupLeave") \
  X(1, 27, "ccMsgAddNewNodes") \
  X(1, 28, "ccMsgUidRemap") \
  X(1, 29, "ccMsgUidReverseMap") \
  X(1, 30, "ccMsgExpelPrintMsg") \
  X(2, 0, "sgmMsgSGTestOp") \
  X(2, 1, "sgmMsgSGMount") \
  X(2, 2, "sgmMsgSGUmount") \
  X(2, 3, "sgmMsgSGGetSpareLogFile") \
  X(2, 4, "sgmMsgSGReleaseSpareLogFile") \
  X(2, 5, "sgmMsgSGChangeLogGroup") \
  X(2, 6, "sgmMsgSGDissolveLogGroup") \
  X(2, 7, "sgmMsgSGDiskFailed") \
  X(2, 8, "sgmMsgSGPanicLocal") \
  X(2, 9, "sgmMsgSGClientCmd") \
  X(2, 10, "sgmMsgSGGarbageCollectAcl") \
  X(2, 11, "sgmMsgSGQueryMountList") \
  X(2, 12, "sgmMsgExpandInodes") \
  X(2, 13, "sgmMsgSGResetEFOpt") \
  X(2, 14, "sgmMsgMoveMetaInode") \
  X(2, 15, "sgmMsgRestoreFS") \
  X(2, 16, "sgmMsgSGDescUpdate") \
  X(2, 17, "sgmMsgSGReinitAllocMap") \
  X(2, 18, "sgmMsgExeTMPhase") \
  X(2, 19, "sgmMsgSGNsdUpdate") \
  X(2, 20, "sgmMsgRepWriteWaitNInodeFlush") \
  X(2, 21, "sgmMsgQuiesceOps") \
  X(2, 22, "sgmMsgResumeOps") \
  X(2, 23, "sgmMsgSyncFS") \
  X(2, 24, "sgmMsgMigrateLogs") \
  X(2, 25, "sgmMsgSGTakeoverQuery") \
  X(2, 26, "sgmMsgManage") \
  X(2, 27, "sgmMsgQuiesce") \
  X(2, 28, "sgmMsgDispStatus") \
  X(2, 29, "sgmMsgSGPanicNotify") \
  X(2, 30, "sgmMsgSGDescUpdateCommit") \
  X(2, 31, "sgmMsgChangePolicy") \
  X(2, 32, "sgmMsgFsetOps") \
  X(2, 33, "unused") \
  X(2, 34, "sgmMsgTMServe") \
  X(2, 35, "sgmMsgRmtUnmount") \
  X(3, 0, "PFSCK_START") \
  X(3, 1, "PFSCK_GETSTEP") \
  X(3, 2, "PFSCK_WORKINFO") \
  X(3, 3, "PFSCK_STOP") \
  X(4, 0, "dsMsgReadData") \
  X(4, 1, "dsMsgWriteData") \
  X(4, 2, "dsMsgStartHint") \
  X(4, 3, "dsMsgStopHint") \
  X(4, 4, "dsMsgVoteHint") \
  X(4, 5, "dsMsgBegin") \
  X(4, 6, "dsMsgEnd") \
  X(4, 7, "dsMsgFlushEnd") \
  X(4, 8, "dsMsgAbort") \
  X(4, 9, "dsMsgQueryWriters") \
  X(4, 10, "dsMsgUpdateMode") \
  X(4, 11, "dsMsgPrefetch") \
  X(5, 0, "llMsgIndBlockUpdate") \
  X(5, 1, "llMsgInodeStatUpdate") \
  X(5, 2, "llMsgFailureUpdate") \
  X(5, 3, "llMsgLockRangeOrSet") \
  X(5, 4, "llMsgQueryLlLock") \
  X(5, 5, "llMsgCopyInodeBlock") \
  X(5, 6, "llMsgCheckInodeAddr") \
  X(6, 0, "FSCKMsgQueryMem") \
  X(6, 1, "FSCKMsgAllocBitmap") \
  X(6, 2, "FSCKMsgStartMsg") \
  X(6, 3, "FSCKMsgEndMsg") \
  X(6, 4, "FSCKMsgTerminate") \
  X(6, 5, "FSCKMsgDoneInode") \
  X(6, 6, "FSCKMsgAllocMsgs") \
  X(6, 7, "FSCKDoFakeSync") \
  X(6, 8, "queryBeingCreated") \
  X(7, 0, "mnMsgGetInode") \
  X(7, 1, "mnMsgPutInode") \
  X(7, 2, "mnMsgGetIndBlock") \
  X(7, 3, "mnMsgUpdateDataBlockDiskAddrs") \
  X(7, 4, "mnMsgFileSync") \
  X(7, 5, "mnMsgPushDiskAddrs") \
  X(7, 6, "mnMsgForceInodeFlags") \
  X(7, 7, "mnMsgGetMtime") \
  X(7, 8, "mnMsgRepairFile") \
  X(7, 9, "mnMsgDoubleUpdateDiskAddr") \
  X(7, 10, "mnMsgFTrunc") \
  X(7, 11, "mnMsgFClear") \
  X(7, 12, "mnMsgRemoveFile") \
  X(7, 13, "mnMsgFindIndBlocksInRange") \
  X(7, 14, "mnMsgSanActiveMap") \
  X(7, 15, "mnMsgUnlockMap") \
  X(7, 16, "mnMsgSanSetFileSizes") \
  X(7, 17, "mnMsgSanRepairFile") \
  X(7, 18, "mnMsgUpdateInodeAndIndBlock") \
  X(7, 19, "mnMsgRelaySyncMsg") \
  X(8, 0, "almMsgRelayDealloc") \
  X(8, 1, "almMsgRelayAlloc") \
  X(8, 2, "almMsgDeallocFuncship") \
  X(8, 3, "almMsgTypeOldRequestRegion") \
  X(8, 4, "almMsgTypeOldQueryRegion") \
  X(8, 5, "almMsgTypeOldUpdateRegion") \
  X(8, 6, "almMsgTypeOldDeclareRegion") \
  X(8, 7, "almMsgTypeOldRelinquishRegion") \
  X(8, 8, "almMsgTypeOldRequestFreeSpace") \
  X(8, 9, "almMsgTypeOldRequestOwnership") \
  X(8, 10, "almMsgTypeUpdateISegment") \
  X(8, 11, "almMsgTypeBeginFullRecovery") \
  X(8, 12, "almMsgTypeOldReduceRegions") \
  X(8, 13, "almMsgTypeOldRevokeOwnership") \
  X(8, 14, "almMsgTypeOldAllocBlock") \
  X(8, 15, "almMsgTypeOldDeallocBlock") \
  X(8, 16, "almMsgTypeOpenCursor") \
  X(8, 17, "almMsgTypeCloseCursor") \
  X(8, 18, "almMsgTypeFlushDealloc") \
  X(8, 19, "almMsgTypeRequestRegion") \
  X(8, 20, "almMsgTypeQueryRegion") \
  X(8, 21, "almMsgTypeUpdateRegion") \
  X(8, 22, "almMsgTypeDeclareRegion") \
  X(8, 23, "almMsgTypeRelinquishRegion") \
  X(8, 24, "almMsgTypeRequestFreeSpace") \
  X(8, 25, "almMsgTypeRequestOwnership") \
  X(8, 26, "almMsgTypeReduceRegions") \
  X(8, 27, "almMsgTypeBeginPoolRecovery") \
  X(8, 28, "almMsgTypeRevokeOwnership") \
  X(8, 29, "almMsgTypeAllocBlock") \
  X(8, 30, "almMsgTypeDeallocBlock") \
  X(9, 0, "PIT_Start") \
  X(9, 1, "PIT_GetInodes") \
  X(9, 2, "PIT_ReportIOError") \
  X(9, 3, "PIT_Stop") \
  X(10, 0, "RecLockPing") \
  X(10, 1, "RecLockFlock") \
  X(10, 2, "RecLockRetry") \
  X(11, 0, "aclMsgStore") \
  X(11, 1, "aclMsgReferenced") \
  X(11, 2, "aclMsgAllUnref") \
  X(11, 3, "aclMsgDelete") \
  X(11, 4, "aclMsgFailureUpdate") \
  X(11, 5, "aclMsgBcast") \
  X(12, 0, "quotaMsgRequestShare") \
  X(12, 1, "quotaMsgUpdateUsage") \
  X(12, 2, "quotaMsgRelinquish") \
  X(12, 3, "quotaMsgPrefetchShare") \
  X(12, 4, "quotaMsgQueryMgr") \
  X(12, 5, "quotaMsgEndClient") \
  X(12, 6, "quotaMsgOn") \
  X(12, 7, "quotaMsgOff") \
  X(12, 8, "quotaMsgRevoke") \
  X(12, 9, "quotaMsgWantUpdate") \
  X(12, 10, "quotaMsgReplyPrefetch") \
  X(12, 11, "quotaMsgSLExceeded") \
  X(12, 12, "quotaMsgSLReleased") \
  X(12, 13, "quotaMsgOnlineQuotacheck") \
  X(12, 14, "quotaMsgSGOn") \
  X(12, 15, "quotaMsgSGOff") \
  X(12, 16, "quotaMsgSGList") \
  X(12, 17, "quotaMsgSGReport") \
  X(12, 18, "quotaMsgSGEdit") \
  X(12, 19, "quotaMsgSGCheck") \
  X(12, 20, "quotaMsgGetQuotaCheckPos") \
  X(12, 21, "quotaMsgShadowUpdate") \
  X(12, 22, "quotaMsgCheckQuotaOnOff") \
  X(12, 23, "quotaMsgSyncClt") \
  X(12, 24, "quotaMsgSGReplaceInodes") \
  X(12, 25, "quotaMsgDefaultOnOff") \
  X(12, 26, "quotaMsgSGDefaultOnOff") \
  X(12, 27, "quotaMsgSGEditDefault") \
  X(12, 28, "quotaMsgSGSync") \
  X(13, 0, "tmMsgTellServer") \
  X(13, 1, "tmMsgRevoke") \
  X(13, 2, "tmMsgQueryServer") \
  X(13, 3, "tmMsgCleanup") \
  X(13, 4, "tmMsgMultiTellServer") \
  X(13, 5, "tmMsgChangeCacheSize") \
  X(13, 6, "tmMsgTellAcquire1") \
  X(13, 7, "tmMsgTellAcquire2") \
  X(13, 8, "tmMsgTellRelinquish") \
  X(13, 9, "tmMsgTellRelease") \
  X(13, 10, "tmMsgTellReset") \
  X(13, 11, "tmMsgBRTellAcquire1") \
  X(13, 12, "tmMsgBRTellAcquire2") \
  X(13, 13, "tmMsgBRTellRelinquish") \
  X(13, 14, "tmMsgBRTellRelease") \
  X(13, 15, "tmMsgBRTellReset") \
  X(13, 16, "tmMsgBRRevoke") \
  X(14, 0, "ccMsgDmCreateSession") \
  X(14, 1, "ccMsgDmDestroySession") \
  X(14, 2, "ccMsgDmSetDisp") \
  X(14, 3, "ccMsgDmSetMountDisp") \
  X(14, 4, "sgmMsgDmSetDisp") \
  X(14, 5, "mountMsgDmSetDisp") \
  X(14, 6, "sgmMsgDmSetSGEventlist") \
  X(14, 7, "ccMsgDmGetAllDisp") \
  X(14, 8, "ccMsgDmGetAllSessions") \
  X(14, 9, "dmMsgDmRespondEvent") \
  X(14, 10, "ccMsgDmGetSessByFlag") \
  X(14, 11, "dmMsgPostEvent") \
  X(14, 12, "sgmMsgDmSetAttrname") \
  X(14, 13, "mountMsgDmSetAttrname") \
  X(14, 14, "ccMsgDmSetOrGetEventlist") \
  X(14, 15, "ccMsgDmSetReturnOnDestroy") \
  X(14, 16, "dmMsgRecoverEvents") \
  X(14, 17, "dmMsgAbortRecovery") \
  X(14, 18, "dmMsgBcastMountDisp") \
  X(14, 19, "ccMsgDmGetMountinfo") \
  X(14, 20, "sgmMsgDmGetMountinfo") \
  X(14, 21, "dmMsgGetAccessRights") \
  X(14, 22, "dmMsgDataShip") \
  X(14, 23, "dmMsgUpdateAccessRight") \
  X(14, 24, "dmMsgCheckFileOpen") \
  X(15, 0, "fileMsgCheckMapping") \
  X(15, 1, "fileMsgSyncFile") \
  X(15, 2, "fileMsgPnfsFile") \
  X(16, 0, "nsdMsgRead") \
  X(16, 1, "nsdMsgWrite") \
  X(16, 2, "nsdMsgGetInfo") \
  X(16, 3, "nsdMsgIOVerify") \
  X(16, 4, "nsdMsgStartServer") \
  X(16, 5, "nsdMsgStopServer") \
  X(16, 6, "nsdMsgQueryServer") \
  X(16, 7, "nsdMsgUnfenceServer") \
  X(16, 8, "nsdMsgFence") \
  X(17, 0, "sanMsgQueryLockedMap") \
  X(17, 1, "sanMsgUnlockMap") \
  X(17, 2, "sanMsgFlushFile") \
  X(17, 3, "sgmMsgReqSGSanExport") \
  X(17, 4, "sgmMsgIsSGSanActive") \
  X(17, 5, "sgmMsgFluxarExportOnOff") \
  X(17, 6, "sgmMsgFluxarActiveQuery") \
  X(18, 0, "GroupLeaderStartMsg") \
  X(18, 1, "GroupLeaderAcceptMsg") \
  X(18, 2, "GroupLeaderJoinMsg") \
  X(18, 3, "GroupLeaderPaxosRead") \
  X(18, 4, "GroupLeaderPaxosWrite") \
  X(19, 0, "bxpmonMsgRequest")

#endif
