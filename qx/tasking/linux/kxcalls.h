// The kernel calls of the daemon and the command tools: one function per
// control command of the module, each one call on the control device
// "/dev/ss0".
//
// Common rule: while the device is not open a call returns 0 and sends
// nothing; otherwise it returns the command's result unchanged (0 success,
// a positive Errno from the module, or -1 with errno set).  The calls that
// open the device on demand (marked below) serve processes that never
// opened it, through a connection of their own for that one call.
//
// Arguments marked "K" are kernel-form addresses of objects in the shared
// segment; the caller converts them, the library converts nothing.  The
// slow paths of mutexes and condition variables (2, 4, 16, 17) also take
// daemon addresses, below the kernel form's origin: those objects lie in
// daemon memory and are served in the daemon (kxPrivateSynch.h), whether
// the device is open or not.  Result
// words written by the module are 32 bits wide, like every address and
// count the module hands back.
#ifndef QX_TASKING_LINUX_KXCALLS_H
#define QX_TASKING_LINUX_KXCALLS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/ssBlock.h"
#include "qx/tasking/linux/kxWindow.h"

struct HiResTime;
class NodeAddr;

// Opening and closing the device.
int kxOpenKova();
void kxCloseKova();

// Registration and daemon state.
int kxRegisterBRIXDaemon(int pid);                                   // 1
int kxRegisterBRIXSessionId(int sessionId);                          // 13
int kxSetCommState(int state);                                       // 15
int kxRegisterNodeAddr(const NodeAddr *addrP);                       // 18
void kxInitializeRevokeTab(kxKernAddr_t mutexK);                     // 19
int kxRegisterObjType(int objClass, int objType, unsigned long w2,
                      unsigned long w3);                             // 20
int kxRegisterBRIXSeg(int reg);                                      // 32
int kxGetMapCount();                                                 // 35
int kxDefineShSeg(kxKernAddr_t firstPieceK, uint32_t *moduleCopyP);  // 36
int kxAtomvarInit(kxKernAddr_t areaK);                               // 60
int kxHasMountHelper();                                              // 70
int kxGetKernelBoundary(uint32_t *boundaryP);                        // 94
int kxSetMultiNode(int multiNode, int clusterType);                  // 95
int kxCheckBuildTime(const char *date, const char *time);            // 122, on demand

// Threads, mutexes and condition variables.
int kxWaitCondvar(kxKernAddr_t condK);                               // 2
int kxThreadInitOrTerm(int how);                                     // 3
int kxSignalOrBroadcastCondvar(kxKernAddr_t condK, int all, Errno err);  // 4
int kxGetCondWaiters(int blockNo, uint32_t *bufP);                   // 5
int kxAllocEventWords(int count, uint32_t *arrayKP);                 // 6
int kxStackAddrToThreadID(unsigned long stackAddr, uint32_t *tidP);  // 10
int kxAcquireMutex(kxKernAddr_t mutexK, unsigned long owner);        // 16
int kxReleaseMutex(kxKernAddr_t mutexK);                             // 17
int kxSetPageoutThread();                                            // 51
int kxClearPageoutThread();                                          // 52
int kxBlockingMutexStatsCtl(int op, void *buf, int len);             // 96
int kxThreadPtrToThreadID(unsigned long w0, unsigned long w1);       // 101
int kxGetThreadID();                                                 // 119

// Kernel mailboxes.
int kxInitKernelMailboxes();                                         // 7
int kxTerminateMailboxes();                                          // 9
int kxFreeMailboxStorage();                                          // 31

// Disk I/O.
int kxEnableIO(int enable);                                          // 8
int kxGetDiskInfo(const uint64_t *devP, void *replyP);               // 12
int kxQueueCompletedIO(kxKernAddr_t ioK, kxKernAddr_t queueK);       // 25
int kxAwaitIOCompletion(kxKernAddr_t queueK, uint32_t *ioKP);        // 26
int kxStartIO(kxKernAddr_t ioK, uint32_t sectorLow, uint32_t sectorHigh);  // 27
int kxPinKernelIOBuffer(void *data, unsigned long len, uint32_t *descP);  // 44
int kxUnpinKernelIOBuffer(uint32_t desc);                            // 45
int kxUnpinAllKernelIOBuffers();                                     // 48
int kxXmemXfer(void *buf, unsigned long len, unsigned long offset, void *xmemP,
               int toMemory);                                        // 108

// Shared memory and address space.
int kxMapPrivate(void *addr, unsigned long len, int mode, uint32_t *gotP);  // 29
int kxSetNPagesAvailable(int pages);                                 // 42
int kxMadvise(void *addr, unsigned long len, int advice);            // 74
int kxInitPtrSwizzling(int setKernel, uint32_t *startP, uint32_t *endP);  // 81
int kxCalcMaxSharedSegment(unsigned long limit, uint32_t *maxP);     // 82
int kxAllocSharedMemory(cxiMemoryMapping_t *mapP, int daemonAddressed,
                        int firstPiece);                             // 83
int kxFreeSharedMemory(cxiMemoryMapping_t *mapP, int flag);          // 84
void kxFreeAllSharedMemory();                                        // 85
int kxAttachSharedMemory(cxiMemoryMapping_t *mapP, int map);         // 106
int kxDetachSharedMemory(cxiMemoryMapping_t *mapP, int unmap);       // 107

// Trace and diagnostics.
int kxTrace(int on);                                                 // 11
int kxSetTraceLevel(int traceClass, int level);                      // 21
int ktrace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // 22
int kxGetStructSize(int index);                                      // 34
int kxDoTraceDump(int what);                                         // 41
int kxCoreDump(unsigned long w0, unsigned long w1, unsigned long w2,
               unsigned long w3);                                    // 43
int kxVFSStatCtl(int flags, void *buf, int len);                     // 61, on demand
int kxMmapInfo(int w0, int w1, int len, void *buf);                  // 63
int kxSaveThreadInfo(int tid, void *regBuf);                         // 67
int kxNoOp(int reset, int cmd);                                      // 91
int cxiGetPrivLevel();                                               // 99

// Mount catalogue and file systems.
int kxGetLocalSGIdCounter(const char *devName, uint32_t id0, uint32_t id1);  // 24
int kxSetMountInfoByID(int mountId, const void *uidP, const void *pairP,
                       const void *mountRecP, const void *extraP);   // 30
int kxClearMountInfo(const void *uidP, int flag);                    // 46
int kxCatalogGetMounts(void *replyP);                                // 64: CatalogMounts
int kxGetMountInfoByID(int mountId, void *replyP);                   // 65: MountInfoRecord
int kxUnmount(int mountId, unsigned long w1, int force);             // 66
int kxInitializeNodeHashTab(int chains);                             // 87
int kxInvalidateSnapshot(kxKernAddr_t fsK, int snapIndex);           // 92
int kxInvalidateVolatileOSNodes(kxKernAddr_t fsK, int flags);        // 100
int kxQuiesceOperations(kxKernAddr_t fsK);                           // 110
int kxResumeOperations(kxKernAddr_t fsK);                            // 111
int kxUMount(unsigned long w0, unsigned long w1, unsigned long w2,
             unsigned long w3);                                      // 123, on demand

// Cached inodes, open files and memory mapping.
int kxGetSimpleLock(unsigned long openFile, uint32_t *lockWordP);    // 28
int kxMmapControl(int op, int value);                                // 62
int kxMmapFlush(void *flushReqP);                                    // 68
int kxInvalidateOSNode(kxKernAddr_t fsK, const void *fileIdP, int flags);  // 69
int kxAllocVinfo(unsigned long openInstance);                        // 72
int kxCleanupVinfo(kxKernAddr_t fsK, int snapId, int filesetId);     // 73
int kxUpdateOSNode(kxKernAddr_t openFileK, int what);                // 75
int kxCleanupStaleNFS();                                             // 93
int kxFindCloseNFS(kxKernAddr_t openFileK);                          // 97

// Record locks.
int kxRecLockReset();                                                // 14
int kxSendFlock(unsigned long sleeper, unsigned long nodeWord, void *lockP,
                int *retP);                                          // 38
int kxWaitForFlock(unsigned long w0, unsigned long w1, unsigned long w2,
                   unsigned long w3, unsigned long w4);              // 39
int kxCommonReclock(unsigned long fileW0, unsigned long fileW1, void *lockP, int cmd,
                    int *retP);                                      // 40
int kxRetryRecover(int queue);                                       // 47
int kxRLlockRevoke(unsigned long w0);                                // 49
int kxRLunLockRevoke(unsigned long w0);                              // 50

// SMB share modes and oplocks.
int kxBreakOplockM(kxKernAddr_t oplockK, kxKernAddr_t openInstanceK, int mode,
                   unsigned long w3);                                // 33
int kxGetShare(unsigned long w0, unsigned long w1, unsigned long w2);  // 112, on demand
int kxGetDelegation(unsigned long w0, unsigned long w1, unsigned long w2,
                    unsigned long w3);                               // 113, on demand
int kxOplockInit();                                                  // 115
int kxOplockTerm();                                                  // 116
int kxOplockNotify(unsigned long openFile);                          // 117

// DMAPI sessions and lease timers.
int kxDmRemoveSession(uint64_t sessionId);                           // 103
int kxDmGetSessions(uint32_t *bufKP, int *countP, int *sizeP);       // 104
int kxDmUpdateSessions(kxKernAddr_t recordsK, int count, int flags); // 105
int kxStartDMS(int timer, int delay);                                // 109
int kxStopDMS(int timer);                                            // 109

// Operations of the user programming library, passed through as given.
int kxPoll(unsigned long w0, unsigned long w1, unsigned long w2);    // 23
int kxFattr(unsigned long w0, unsigned long w1, unsigned long w2,
            unsigned long w3);                                       // 53, on demand
int kxFsattr(unsigned long w0, unsigned long w1);                    // 54, on demand
int kxAttr(unsigned long w0, unsigned long w1, unsigned long w2,
           unsigned long w3);                                        // 55, on demand
int kxGetACL(unsigned long w0, unsigned long w1, unsigned long w2);  // 56, on demand
int kxPutACL(unsigned long w0, unsigned long w1, unsigned long w2);  // 57, on demand
int kxFstat(unsigned long w0, unsigned long w1);                     // 58, on demand
int kxStat(unsigned long w0, unsigned long w1);                      // 59, on demand
int kxQuotactl(unsigned long w0, unsigned long w1, unsigned long w2,
               unsigned long w3);                                    // 76, on demand

// Time: the daemon's clock.
int kxGetTimeOfDay(HiResTime *timeP);                                // 120

// Calls that send nothing.
int kxSetMaxspin(int maxspin);
int kxSetDumpInfo(void *info);
int kxVfsUseTransition();

#endif
