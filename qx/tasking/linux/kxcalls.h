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
[[nodiscard]] int kxOpenKova();
void kxCloseKova();

// Registration and daemon state.
[[nodiscard]] int kxRegisterBRIXDaemon(int pid);                                   // 1
[[nodiscard]] int kxRegisterBRIXSessionId(int sessionId);                          // 13
[[nodiscard]] int kxSetCommState(int state);                                       // 15
[[nodiscard]] int kxRegisterNodeAddr(const NodeAddr *addrP);                       // 18
void kxInitializeRevokeTab(kxKernAddr_t mutexK);                     // 19
[[nodiscard]] int kxRegisterObjType(int objClass, int objType, unsigned long w2,
                      unsigned long w3);                             // 20
[[nodiscard]] int kxRegisterBRIXSeg(int reg);                                      // 32
[[nodiscard]] int kxGetMapCount();                                                 // 35
[[nodiscard]] int kxDefineShSeg(kxKernAddr_t firstPieceK, uint32_t *moduleCopyP);  // 36
[[nodiscard]] int kxAtomvarInit(kxKernAddr_t areaK);                               // 60
[[nodiscard]] int kxHasMountHelper();                                              // 70
[[nodiscard]] int kxGetKernelBoundary(uint32_t *boundaryP);                        // 94
[[nodiscard]] int kxSetMultiNode(int multiNode, int clusterType);                  // 95
[[nodiscard]] int kxCheckBuildTime(const char *date, const char *time);            // 122, on demand

// Threads, mutexes and condition variables.
[[nodiscard]] int kxWaitCondvar(kxKernAddr_t condK);                               // 2
[[nodiscard]] int kxThreadInitOrTerm(int how);                                     // 3
[[nodiscard]] int kxSignalOrBroadcastCondvar(kxKernAddr_t condK, int all, Errno err);  // 4
[[nodiscard]] int kxGetCondWaiters(int blockNo, uint32_t *bufP);                   // 5
[[nodiscard]] int kxAllocEventWords(int count, uint32_t *arrayKP);                 // 6
[[nodiscard]] int kxStackAddrToThreadID(unsigned long stackAddr, uint32_t *tidP);  // 10
[[nodiscard]] int kxAcquireMutex(kxKernAddr_t mutexK, unsigned long owner);        // 16
[[nodiscard]] int kxReleaseMutex(kxKernAddr_t mutexK);                             // 17
[[nodiscard]] int kxSetPageoutThread();                                            // 51
[[nodiscard]] int kxClearPageoutThread();                                          // 52
[[nodiscard]] int kxBlockingMutexStatsCtl(int op, void *buf, int len);             // 96
[[nodiscard]] int kxThreadPtrToThreadID(unsigned long w0, unsigned long w1);       // 101
[[nodiscard]] int kxGetThreadID();                                                 // 119

// Kernel mailboxes.
[[nodiscard]] int kxInitKernelMailboxes();                                         // 7
[[nodiscard]] int kxTerminateMailboxes();                                          // 9
[[nodiscard]] int kxFreeMailboxStorage();                                          // 31

// Disk I/O.
[[nodiscard]] int kxEnableIO(int enable);                                          // 8
[[nodiscard]] int kxGetDiskInfo(const uint64_t *devP, void *replyP);               // 12
[[nodiscard]] int kxQueueCompletedIO(kxKernAddr_t ioK, kxKernAddr_t queueK);       // 25
[[nodiscard]] int kxAwaitIOCompletion(kxKernAddr_t queueK, uint32_t *ioKP);        // 26
[[nodiscard]] int kxStartIO(kxKernAddr_t ioK, uint32_t sectorLow, uint32_t sectorHigh);  // 27
[[nodiscard]] int kxPinKernelIOBuffer(void *data, unsigned long len, uint32_t *descP);  // 44
[[nodiscard]] int kxUnpinKernelIOBuffer(uint32_t desc);                            // 45
[[nodiscard]] int kxUnpinAllKernelIOBuffers();                                     // 48
[[nodiscard]] int kxXmemXfer(void *buf, unsigned long len, unsigned long offset, void *xmemP,
               int toMemory);                                        // 108

// Shared memory and address space.
[[nodiscard]] int kxMapPrivate(void *addr, unsigned long len, int mode, uint32_t *gotP);  // 29
[[nodiscard]] int kxSetNPagesAvailable(int pages);                                 // 42
[[nodiscard]] int kxMadvise(void *addr, unsigned long len, int advice);            // 74
// The host's locking of daemon memory in RAM (mlock and munlock): 0 or
// the host's error as an Errno.  Unlocking memory that is mapped cannot
// fail.
[[nodiscard]] Errno cxiLockMemory(void *addr, size_t len);
void cxiUnlockMemory(void *addr, size_t len);
[[nodiscard]] int kxInitPtrSwizzling(int setKernel, uint32_t *startP, uint32_t *endP);  // 81
[[nodiscard]] int kxCalcMaxSharedSegment(unsigned long limit, uint32_t *maxP);     // 82
[[nodiscard]] int kxAllocSharedMemory(cxiMemoryMapping_t *mapP, int daemonAddressed,
                        int firstPiece);                             // 83
[[nodiscard]] int kxFreeSharedMemory(cxiMemoryMapping_t *mapP, int flag);          // 84
void kxFreeAllSharedMemory();                                        // 85
[[nodiscard]] int kxAttachSharedMemory(cxiMemoryMapping_t *mapP, int map);         // 106
[[nodiscard]] int kxDetachSharedMemory(cxiMemoryMapping_t *mapP, int unmap);       // 107

// Trace and diagnostics.
[[nodiscard]] int kxTrace(int on);                                                 // 11
[[nodiscard]] int kxSetTraceLevel(int traceClass, int level);                      // 21
int ktrace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // 22
[[nodiscard]] int kxGetStructSize(int index);                                      // 34
[[nodiscard]] int kxDoTraceDump(int what);                                         // 41
[[nodiscard]] int kxCoreDump(unsigned long w0, unsigned long w1, unsigned long w2,
               unsigned long w3);                                    // 43
[[nodiscard]] int kxVFSStatCtl(int flags, void *buf, int len);                     // 61, on demand
[[nodiscard]] int kxMmapInfo(int w0, int w1, int len, void *buf);                  // 63
[[nodiscard]] int kxSaveThreadInfo(int tid, void *regBuf);                         // 67
[[nodiscard]] int kxNoOp(int reset, int cmd);                                      // 91
int cxiGetPrivLevel();                                               // 99

// Mount catalogue and file systems.
[[nodiscard]] int kxGetLocalSGIdCounter(const char *devName, uint32_t id0, uint32_t id1);  // 24
[[nodiscard]] int kxSetMountInfoByID(int mountId, const void *uidP, const void *pairP,
                       const void *mountRecP, const void *extraP);   // 30
[[nodiscard]] int kxClearMountInfo(const void *uidP, int flag);                    // 46
[[nodiscard]] int kxCatalogGetMounts(void *replyP);                                // 64: CatalogMounts
[[nodiscard]] int kxGetMountInfoByID(int mountId, void *replyP);                   // 65: MountInfoRecord
[[nodiscard]] int kxUnmount(int mountId, unsigned long w1, int force);             // 66
[[nodiscard]] int kxInitializeNodeHashTab(int chains);                             // 87
[[nodiscard]] int kxInvalidateSnapshot(kxKernAddr_t fsK, int snapIndex);           // 92
[[nodiscard]] int kxInvalidateVolatileOSNodes(kxKernAddr_t fsK, int flags);        // 100
[[nodiscard]] int kxQuiesceOperations(kxKernAddr_t fsK);                           // 110
[[nodiscard]] int kxResumeOperations(kxKernAddr_t fsK);                            // 111
[[nodiscard]] int kxUMount(unsigned long w0, unsigned long w1, unsigned long w2,
             unsigned long w3);                                      // 123, on demand

// Cached inodes, open files and memory mapping.
[[nodiscard]] int kxGetSimpleLock(unsigned long openFile, uint32_t *lockWordP);    // 28
[[nodiscard]] int kxMmapControl(int op, int value);                                // 62
[[nodiscard]] int kxMmapFlush(void *flushReqP);                                    // 68
// The bytes of the file identity kxInvalidateOSNode reads at fileIdP.
constexpr size_t kxFileIdBytes = 16;
[[nodiscard]] int kxInvalidateOSNode(kxKernAddr_t fsK, const void *fileIdP, int flags);  // 69
[[nodiscard]] int kxAllocVinfo(unsigned long openInstance);                        // 72
[[nodiscard]] int kxCleanupVinfo(kxKernAddr_t fsK, int snapId, int filesetId);     // 73
[[nodiscard]] int kxUpdateOSNode(kxKernAddr_t openFileK, int what);                // 75
[[nodiscard]] int kxCleanupStaleNFS();                                             // 93
[[nodiscard]] int kxFindCloseNFS(kxKernAddr_t openFileK);                          // 97

// Record locks.
[[nodiscard]] int kxRecLockReset();                                                // 14
[[nodiscard]] int kxSendFlock(unsigned long sleeper, unsigned long nodeWord, void *lockP,
                int *retP);                                          // 38
[[nodiscard]] int kxWaitForFlock(unsigned long w0, unsigned long w1, unsigned long w2,
                   unsigned long w3, unsigned long w4);              // 39
// cmd: ReclockCmdGet tests, ReclockCmdSet sets, ReclockCmdSetWait sets and
// waits (the values of fcntl's F_GETLK, F_SETLK, F_SETLKW).
const int ReclockCmdGet = 5;
const int ReclockCmdSet = 6;
const int ReclockCmdSetWait = 7;
[[nodiscard]] int kxCommonReclock(unsigned long fileW0, unsigned long fileW1, void *lockP, int cmd,
                    int *retP);                                      // 40
[[nodiscard]] int kxRetryRecover(int queue);                                       // 47
[[nodiscard]] int kxRLlockRevoke(unsigned long w0);                                // 49
[[nodiscard]] int kxRLunLockRevoke(unsigned long w0);                              // 50

// SMB share modes and oplocks.
[[nodiscard]] int kxBreakOplockM(kxKernAddr_t oplockK, kxKernAddr_t openInstanceK, int mode,
                   unsigned long w3);                                // 33
[[nodiscard]] int kxGetShare(unsigned long w0, unsigned long w1, unsigned long w2);  // 112, on demand
[[nodiscard]] int kxGetDelegation(unsigned long w0, unsigned long w1, unsigned long w2,
                    unsigned long w3);                               // 113, on demand
[[nodiscard]] int kxOplockInit();                                                  // 115
[[nodiscard]] int kxOplockTerm();                                                  // 116
[[nodiscard]] int kxOplockNotify(unsigned long openFile);                          // 117

// DMAPI sessions and lease timers.
[[nodiscard]] int kxDmRemoveSession(uint64_t sessionId);                           // 103
[[nodiscard]] int kxDmGetSessions(uint32_t *bufKP, int *countP, int *sizeP);       // 104
[[nodiscard]] int kxDmUpdateSessions(kxKernAddr_t recordsK, int count, int flags); // 105
[[nodiscard]] int kxStartDMS(int timer, int delay);                                // 109
[[nodiscard]] int kxStopDMS(int timer);                                            // 109

// Operations of the user programming library, passed through as given.
[[nodiscard]] int kxPoll(unsigned long w0, unsigned long w1, unsigned long w2);    // 23
[[nodiscard]] int kxFattr(unsigned long w0, unsigned long w1, unsigned long w2,
            unsigned long w3);                                       // 53, on demand
[[nodiscard]] int kxFsattr(unsigned long w0, unsigned long w1);                    // 54, on demand
[[nodiscard]] int kxAttr(unsigned long w0, unsigned long w1, unsigned long w2,
           unsigned long w3);                                        // 55, on demand
[[nodiscard]] int kxGetACL(unsigned long w0, unsigned long w1, unsigned long w2);  // 56, on demand
[[nodiscard]] int kxPutACL(unsigned long w0, unsigned long w1, unsigned long w2);  // 57, on demand
[[nodiscard]] int kxFstat(unsigned long w0, unsigned long w1);                     // 58, on demand
[[nodiscard]] int kxStat(unsigned long w0, unsigned long w1);                      // 59, on demand
[[nodiscard]] int kxQuotactl(unsigned long w0, unsigned long w1, unsigned long w2,
               unsigned long w3);                                    // 76, on demand

// Time: the daemon's clock.
[[nodiscard]] int kxGetTimeOfDay(HiResTime *timeP);                                // 120

// Calls that send nothing.
[[nodiscard]] int kxSetMaxspin(int maxspin);
[[nodiscard]] int kxSetDumpInfo(void *info);
[[nodiscard]] int kxVfsUseTransition();

#endif
