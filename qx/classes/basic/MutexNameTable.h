// The names of the mutexes, an X-macro list as those of
// idToStringTables.h (which includes this file): plain preprocessor data.
#ifndef QX_CLASSES_BASIC_MUTEXNAMETABLE_H
#define QX_CLASSES_BASIC_MUTEXNAMETABLE_H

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

#endif
