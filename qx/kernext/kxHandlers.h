// The module's control-command handlers (commands on "/dev/ss0").
// Block handlers take the words of the argument block, direct handlers the
// raw ioctl argument.  Each keeps its own result convention.
#ifndef QX_KERNEXT_KXHANDLERS_H
#define QX_KERNEXT_KXHANDLERS_H

// Declares the entry points for the control commands in two groups that differ in how their input
// arrives. Block handlers get the argument block already split into words, one parameter per word
// in order, while direct handlers get the single ioctl argument untouched. A word is an unsigned
// long, so numbers and addresses share one type and each handler must cast a word back to what its
// command means.
typedef unsigned long kxWord;

// Block handlers.
int kxSignalOrBroadcastCondvar(kxWord w0, kxWord w1, kxWord w2);
int kxGetCondWaiters(kxWord w0, kxWord w1);
int kxAllocEventWords(kxWord w0, kxWord w1);
int kxStackAddrToThreadID(kxWord w0, kxWord w1);
int kxTrace(kxWord w0);
int kxGetDiskInfo(kxWord w0, kxWord w1);
int kxAcquireMutex(kxWord w0, kxWord w1);
int kxRegisterObjType(kxWord w0, kxWord w1, kxWord w2, kxWord w3);
// Signed input arrives unsigned: with 64-bit words -1 becomes 0xFFFFFFFFFFFFFFFF, so a test for a
// negative value works only after the cast back to a signed type.
int kxSetTraceLevel(kxWord w0, kxWord w1);
int kxGetLocalSGIdCounter(kxWord w0, kxWord w1, kxWord w2);
int kxQueueCompletedIO(kxWord w0, kxWord w1);
int kxAwaitIOCompletion(kxWord w0, kxWord w1);
// The sector is 64 bits wide even where a kxWord has 32, so sector 0x100000000 is not cut to 0.
// The prototype therefore differs from the other two-word handlers and cannot share a function
// pointer type with them.
int kxStartIO(kxWord request, unsigned long long sector);
int kxGetSimpleLock(kxWord w0, kxWord w1);
// Five words is the most a block handler takes, so the argument block must supply w0 to w4.
int kxSetMountInfoByID(kxWord w0, kxWord w1, kxWord w2, kxWord w3, kxWord w4);
int kxBreakOplockM(kxWord w0, kxWord w1, kxWord w2, kxWord w3);
int kxDefineShSeg(kxWord w0, kxWord w1);
int kxSendFlock(kxWord w0, kxWord w1, kxWord w2, kxWord w3);
int kxWaitForFlock(kxWord w0, kxWord w1, kxWord w2, kxWord w3, kxWord w4);
int kxCommonReclock(kxWord w0, kxWord w1, kxWord w2, kxWord w3, kxWord w4);
int kxDoTraceDump(kxWord w0);
int kxPinKernelIOBuffer(kxWord w0, kxWord w1, kxWord w2);
int kxClearMountInfo(kxWord w0, kxWord w1);
int kxRetryRecover(kxWord w0);
int kxRLlockRevoke(kxWord w0);
int kxRLunLockRevoke(kxWord w0);
int kxVFSStatCtl(kxWord w0, kxWord w1, kxWord w2);
int kxMmapControl(kxWord w0, kxWord w1, kxWord w2);
int kxMmapInfo(kxWord w0, kxWord w1, kxWord w2, kxWord w3);
int kxGetMountInfoByID(kxWord w0, kxWord w1);
int kxUnmount(kxWord w0, kxWord w1, kxWord w2);
int kxMmapFlush(kxWord w0);
int kxInvalidateOSNode(kxWord w0, kxWord w1, kxWord w2);
int kxCleanupVinfo(kxWord w0, kxWord w1, kxWord w2);
int kxUpdateOSNode(kxWord w0, kxWord w1);
int kxInitPtrSwizzling(kxWord w0, kxWord w1, kxWord w2);
int kxCalcMaxSharedSegment(kxWord w0, kxWord w1);
// The int result cannot carry a 64-bit address, so a segment's address has to reach the caller
// another way.
int kxAllocSharedMemory(kxWord w0, kxWord w1, kxWord w2);
int kxFreeSharedMemory(kxWord w0, kxWord w1);
int kxNoOp(kxWord w0, kxWord w1);
int kxInvalidateSnapshot(kxWord w0, kxWord w1);
int kxSetMultiNode(kxWord w0, kxWord w1);
int kxBlockingMutexStatsCtl(kxWord w0, kxWord w1, kxWord w2);
int kxFindCloseNFS(kxWord w0);
int kxInvalidateVolatileOSNodes(kxWord w0, kxWord w1);
int kxThreadPtrToThreadID(kxWord w0, kxWord w1);
int kxDmApiCall(kxWord w0, kxWord w1);
int kxDmRemoveSession(kxWord w0);
int kxDmGetSessions(kxWord w0, kxWord w1, kxWord w2);
int kxDmUpdateSessions(kxWord w0, kxWord w1, kxWord w2);
int kxAttachSharedMemory(kxWord w0, kxWord w1);
int kxDetachSharedMemory(kxWord w0, kxWord w1);
int kxXmemXfer(kxWord w0, kxWord w1, kxWord w2, kxWord w3, kxWord w4);
int kxStartDMS(kxWord w0, kxWord w1);
int kxStopDMS(kxWord w0);
int kxQuiesceOperations(kxWord w0);
int kxResumeOperations(kxWord w0);
int kxOplockInit(void);
int kxOplockTerm(void);
int kxOplockNotify(kxWord w0);
int kxFluxarApiCall(kxWord w0, kxWord w1);
int kxCheckBuildTime(kxWord w0, kxWord w1);
// Returns nothing, so a caller that must answer with a result has to supply its own.
void kxFreeAllSharedMemory(void);

// Direct handlers.
int kxRegisterBRIXDaemon(kxWord arg);
int kxWaitCondvar(kxWord arg);
int kxThreadInitOrTerm(kxWord arg);
int kxInitKernelMailboxes(kxWord arg);
int kxEnableIO(kxWord arg);
int kxTerminateMailboxes(kxWord arg);
int kxRegisterBRIXSessionId(kxWord arg);
int kxRecLockReset(kxWord arg);
int kxSetCommState(kxWord arg);
// Takes the raw argument although kxAcquireMutex is a block handler with two words; the pair is
// called in different forms.
int kxReleaseMutex(kxWord arg);
int kxRegisterNodeAddr(kxWord arg);
int kxInitializeRevokeTab(kxWord arg);
int kxFreeMailboxStorage(kxWord arg);
int kxRegisterBRIXSeg(kxWord arg);
int kxGetStructSize(kxWord arg);
int kxGetMapCount(kxWord arg);
int kxSetNPagesAvailable(kxWord arg);
int kxUnpinKernelIOBuffer(kxWord arg);
int kxUnpinAllKernelIOBuffers(kxWord arg);
int kxSetPageoutThread(kxWord arg);
int kxClearPageoutThread(kxWord arg);
int kxAtomvarInit(kxWord arg);
int kxCatalogGetMounts(kxWord arg);
int kxHasMountHelper(kxWord arg);
int kxAllocVinfo(kxWord arg);
int kxInitializeNodeHashTab(kxWord arg);
int kxCleanupStaleNFS(kxWord arg);
// As with the other direct handlers, one word in and an int out, too narrow for a 64-bit kernel
// address.
int kxGetKernelBoundary(kxWord arg);

#endif
