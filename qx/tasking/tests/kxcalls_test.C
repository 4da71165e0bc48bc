// The kernel calls on the wire: command number, form and argument words of
// every call, the not-open rule, on-demand opening and ktrace.
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/linux/kxcalls.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qx/tasking/tests/fakeTransport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadState.h"

namespace {

void *P(uintptr_t v)
{
  return reinterpret_cast<void *>(v);
}
template <class T = void>
T *TP(uintptr_t v)
{
  return reinterpret_cast<T *>(v);
}
uint64_t A(const void *p)
{
  return reinterpret_cast<uintptr_t>(p);
}

// -1 and -2 travel sign-extended; the module reads the low 32 bits.
constexpr uint64_t kMinus1 = ~0ull;
constexpr uint64_t kMinus2 = ~0ull - 1;

enum Form
{
  Direct,
  Blk,
  OnDemand,
};

struct Row
{
  const char *name;
  std::function<int()> call;
  unsigned cmd;
  Form form;
  std::vector<uint64_t> words;  // the direct value, or w0.. (the rest 0)
};

// Arguments are distinct so that a swapped pair shows.
std::vector<Row> rows()
{
  return {
    {"kxRegisterBRIXDaemon", [] { return kxRegisterBRIXDaemon(-2); }, 1, Direct, {kMinus2}},
    {"kxRegisterBRIXSessionId", [] { return kxRegisterBRIXSessionId(4711); }, 13, Direct, {4711}},
    {"kxSetCommState", [] { return kxSetCommState(1); }, 15, Direct, {1}},
    {"kxRegisterNodeAddr", [] { return kxRegisterNodeAddr(TP<const NodeAddr>(0x7000)); }, 18, Direct, {0x7000}},
    {"kxInitializeRevokeTab", [] { kxInitializeRevokeTab(0xC0001230); return 0; }, 19, Direct, {0xC0001230}},
    {"kxRegisterObjType", [] { return kxRegisterObjType(0x12345, -1, 33, 44); }, 20, Blk, {0x2345, 0xFFFF, 33, 44}},
    {"kxRegisterBRIXSeg", [] { return kxRegisterBRIXSeg(1); }, 32, Direct, {1}},
    {"kxGetMapCount", [] { return kxGetMapCount(); }, 35, Direct, {0}},
    {"kxDefineShSeg", [] { return kxDefineShSeg(0xC0000000, TP<uint32_t>(0x7010)); }, 36, Blk, {0xC0000000, 0x7010}},
    {"kxAtomvarInit", [] { return kxAtomvarInit(0xC0002000); }, 60, Direct, {0xC0002000}},
    {"kxHasMountHelper", [] { return kxHasMountHelper(); }, 70, Direct, {0}},
    {"kxGetKernelBoundary", [] { return kxGetKernelBoundary(TP<uint32_t>(0x7020)); }, 94, Direct, {0x7020}},
    {"kxSetMultiNode", [] { return kxSetMultiNode(1, 3); }, 95, Blk, {1, 3}},
    {"kxCheckBuildTime", [] { return kxCheckBuildTime(TP<const char>(0x7030), TP<const char>(0x7040)); }, 122, OnDemand, {0x7030, 0x7040}},

    {"kxWaitCondvar", [] { return kxWaitCondvar(0xC0003000); }, 2, Direct, {0xC0003000}},
    {"kxThreadInitOrTerm", [] { return kxThreadInitOrTerm(2); }, 3, Direct, {2}},
    {"kxSignalOrBroadcastCondvar", [] { return kxSignalOrBroadcastCondvar(0xC0003010, 1, 307); }, 4, Blk, {0xC0003010, 1, 307}},
    {"kxGetCondWaiters", [] { return kxGetCondWaiters(2, TP<uint32_t>(0x7050)); }, 5, Blk, {2, 0x7050}},
    {"kxAllocEventWords", [] { return kxAllocEventWords(64, TP<uint32_t>(0x7060)); }, 6, Blk, {64, 0x7060}},
    {"kxStackAddrToThreadID", [] { return kxStackAddrToThreadID(0xF0001000, TP<uint32_t>(0x7070)); }, 10, Blk, {0xF0001000, 0x7070}},
    {"kxAcquireMutex", [] { return kxAcquireMutex(0xC0004000, 0x55); }, 16, Blk, {0xC0004000, 0x55}},
    {"kxReleaseMutex", [] { return kxReleaseMutex(0xC0004000); }, 17, Direct, {0xC0004000}},
    {"kxSetPageoutThread", [] { return kxSetPageoutThread(); }, 51, Direct, {0}},
    {"kxClearPageoutThread", [] { return kxClearPageoutThread(); }, 52, Direct, {0}},
    {"kxBlockingMutexStatsCtl", [] { return kxBlockingMutexStatsCtl(1, P(0x7080), 384); }, 96, Blk, {1, 0x7080, 384}},
    {"kxThreadPtrToThreadID", [] { return kxThreadPtrToThreadID(5, 6); }, 101, Blk, {5, 6}},
    {"kxGetThreadID", [] { return kxGetThreadID(); }, 119, Direct, {0}},

    {"kxInitKernelMailboxes", [] { return kxInitKernelMailboxes(); }, 7, Direct, {0}},
    {"kxTerminateMailboxes", [] { return kxTerminateMailboxes(); }, 9, Direct, {0}},
    {"kxFreeMailboxStorage", [] { return kxFreeMailboxStorage(); }, 31, Direct, {0}},

    {"kxEnableIO", [] { return kxEnableIO(1); }, 8, Direct, {1}},
    {"kxGetDiskInfo", [] { return kxGetDiskInfo(TP<const uint64_t>(0x7090), P(0x70A0)); }, 12, Blk, {0x7090, 0x70A0}},
    {"kxQueueCompletedIO", [] { return kxQueueCompletedIO(0xC0005000, 0xC0005100); }, 25, Blk, {0xC0005000, 0xC0005100}},
    {"kxAwaitIOCompletion", [] { return kxAwaitIOCompletion(0xC0005100, TP<uint32_t>(0x70B0)); }, 26, Blk, {0xC0005100, 0x70B0}},
    {"kxStartIO", [] { return kxStartIO(0xC0005000, 0x11111111, 0x22222222); }, 27, Blk, {0xC0005000, 0x11111111, 0x22222222}},
    {"kxPinKernelIOBuffer", [] { return kxPinKernelIOBuffer(P(0x44000000), 8192, TP<uint32_t>(0x70C0)); }, 44, Blk, {0x44000000, 8192, 0x70C0}},
    {"kxUnpinKernelIOBuffer", [] { return kxUnpinKernelIOBuffer(17); }, 45, Direct, {17}},
    {"kxUnpinAllKernelIOBuffers", [] { return kxUnpinAllKernelIOBuffers(); }, 48, Direct, {0}},
    {"kxXmemXfer", [] { return kxXmemXfer(P(0x70D0), 4096, 512, P(0x70E0), 1); }, 108, Blk, {0x70D0, 4096, 512, 0x70E0, 1}},

    {"kxMapPrivate", [] { return kxMapPrivate(P(0x44000000), 1 << 20, 3, TP<uint32_t>(0x70F0)); }, 29, Blk, {0x44000000, 1 << 20, 3, 0x70F0}},
    {"kxSetNPagesAvailable", [] { return kxSetNPagesAvailable(2048); }, 42, Direct, {2048}},
    {"kxMadvise", [] { return kxMadvise(P(0x44000000), 65536, 4); }, 74, Blk, {0x44000000, 65536, 4}},
    {"kxInitPtrSwizzling", [] { return kxInitPtrSwizzling(1, TP<uint32_t>(0x7100), TP<uint32_t>(0x7110)); }, 81, Blk, {1, 0x7100, 0x7110}},
    {"kxCalcMaxSharedSegment", [] { return kxCalcMaxSharedSegment(1 << 27, TP<uint32_t>(0x7120)); }, 82, Blk, {1 << 27, 0x7120}},
    {"kxAllocSharedMemory", [] { return kxAllocSharedMemory(TP<cxiMemoryMapping_t>(0x7130), 0, 1); }, 83, Blk, {0x7130, 0, 1}},
    {"kxFreeSharedMemory", [] { return kxFreeSharedMemory(TP<cxiMemoryMapping_t>(0x7140), 1); }, 84, Blk, {0x7140, 1}},
    {"kxFreeAllSharedMemory", [] { kxFreeAllSharedMemory(); return 0; }, 85, Direct, {0}},
    {"kxAttachSharedMemory", [] { return kxAttachSharedMemory(TP<cxiMemoryMapping_t>(0x7150), 0); }, 106, Blk, {0x7150, 0}},
    {"kxDetachSharedMemory", [] { return kxDetachSharedMemory(TP<cxiMemoryMapping_t>(0x7160), 0); }, 107, Blk, {0x7160, 0}},

    {"kxTrace", [] { return kxTrace(1); }, 11, Blk, {1}},
    {"kxSetTraceLevel", [] { return kxSetTraceLevel(53, 127); }, 21, Blk, {53, 127}},
    {"kxGetStructSize", [] { return kxGetStructSize(21); }, 34, Direct, {21}},
    {"kxDoTraceDump", [] { return kxDoTraceDump(2); }, 41, Blk, {2}},
    {"kxCoreDump", [] { return kxCoreDump(1, 2, 3, 4); }, 43, Blk, {1, 2, 3, 4}},
    {"kxVFSStatCtl", [] { return kxVFSStatCtl(8, P(0x7170), 788); }, 61, OnDemand, {8, 0x7170, 788}},
    {"kxMmapInfo", [] { return kxMmapInfo(0, 0, 164, P(0x7180)); }, 63, Blk, {0, 0, 164, 0x7180}},
    {"kxSaveThreadInfo", [] { return kxSaveThreadInfo(9, P(0x7190)); }, 67, Blk, {9, 0x7190}},
    {"kxNoOp", [] { return kxNoOp(1, 91); }, 91, Blk, {1, 91}},
    {"cxiGetPrivLevel", [] { return cxiGetPrivLevel(); }, 99, Blk, {}},

    {"kxSetMountInfoByID", [] { return kxSetMountInfoByID(3, P(0x7200), P(0x7210), P(0x7220), nullptr); }, 30, Blk, {3, 0x7200, 0x7210, 0x7220, 0}},
    {"kxClearMountInfo", [] { return kxClearMountInfo(P(0x7230), 1); }, 46, Blk, {0x7230, 1}},
    {"kxCatalogGetMounts", [] { return kxCatalogGetMounts(P(0x7240)); }, 64, Direct, {0x7240}},
    {"kxGetMountInfoByID", [] { return kxGetMountInfoByID(4, P(0x7250)); }, 65, Blk, {4, 0x7250}},
    {"kxUnmount", [] { return kxUnmount(5, 6, 1); }, 66, Blk, {5, 6, 1}},
    {"kxInitializeNodeHashTab", [] { return kxInitializeNodeHashTab(4096); }, 87, Direct, {4096}},
    {"kxInvalidateSnapshot", [] { return kxInvalidateSnapshot(0xC0006000, 31); }, 92, Blk, {0xC0006000, 31}},
    {"kxInvalidateVolatileOSNodes", [] { return kxInvalidateVolatileOSNodes(0xC0006000, 3); }, 100, Blk, {0xC0006000, 3}},
    {"kxQuiesceOperations", [] { return kxQuiesceOperations(0xC0006000); }, 110, Blk, {0xC0006000}},
    {"kxResumeOperations", [] { return kxResumeOperations(0xC0006000); }, 111, Blk, {0xC0006000}},
    {"kxUMount", [] { return kxUMount(1, 2, 3, 4); }, 123, OnDemand, {1, 2, 3, 4}},

    {"kxGetSimpleLock", [] { return kxGetSimpleLock(0x7260, TP<uint32_t>(0x7270)); }, 28, Blk, {0x7260, 0x7270}},
    {"kxMmapControl", [] { return kxMmapControl(3, 2); }, 62, Blk, {3, 2}},
    {"kxMmapFlush", [] { return kxMmapFlush(P(0x7280)); }, 68, Blk, {0x7280}},
    {"kxAllocVinfo", [] { return kxAllocVinfo(0x72A0); }, 72, Direct, {0x72A0}},
    {"kxCleanupVinfo", [] { return kxCleanupVinfo(0, -1, -1); }, 73, Blk, {0, kMinus1, kMinus1}},
    {"kxUpdateOSNode", [] { return kxUpdateOSNode(0xC0007000, 40); }, 75, Blk, {0xC0007000, 40}},
    {"kxCleanupStaleNFS", [] { return kxCleanupStaleNFS(); }, 93, Blk, {}},
    {"kxFindCloseNFS", [] { return kxFindCloseNFS(0xC0007000); }, 97, Blk, {0xC0007000}},

    {"kxRecLockReset", [] { return kxRecLockReset(); }, 14, Direct, {0}},
    {"kxSendFlock", [] { return kxSendFlock(0x72B0, 9, P(0x72C0), TP<int>(0x72D0)); }, 38, Blk, {0x72B0, 9, 0x72C0, 0x72D0, 0}},
    {"kxWaitForFlock", [] { return kxWaitForFlock(0x72B0, 9, 0, 0, 7); }, 39, Blk, {0x72B0, 9, 0, 0, 7}},
    {"kxCommonReclock", [] { return kxCommonReclock(10, 11, P(0x72E0), 7, TP<int>(0x72F0)); }, 40, Blk, {10, 11, 0x72E0, 7, 0x72F0}},
    {"kxRetryRecover", [] { return kxRetryRecover(1); }, 47, Blk, {1}},
    {"kxRLlockRevoke", [] { return kxRLlockRevoke(12); }, 49, Blk, {12}},
    {"kxRLunLockRevoke", [] { return kxRLunLockRevoke(13); }, 50, Blk, {13}},

    {"kxBreakOplockM", [] { return kxBreakOplockM(0xC0008000, 0xC0008100, 2, 14); }, 33, Blk, {0xC0008000, 0xC0008100, 2, 14}},
    {"kxGetShare", [] { return kxGetShare(1, 2, 3); }, 112, OnDemand, {1, 2, 3}},
    {"kxGetDelegation", [] { return kxGetDelegation(1, 2, 3, 4); }, 113, OnDemand, {1, 2, 3, 4}},
    {"kxOplockInit", [] { return kxOplockInit(); }, 115, Blk, {0}},
    {"kxOplockTerm", [] { return kxOplockTerm(); }, 116, Blk, {0}},
    {"kxOplockNotify", [] { return kxOplockNotify(0x7300); }, 117, Blk, {0x7300}},

    // The whole session id: its low word is only the node's address.
    {"kxDmRemoveSession", [] { return kxDmRemoveSession(0x1234567890ull); }, 103, Blk, {0x1234567890ull}},
    {"kxDmGetSessions", [] { return kxDmGetSessions(TP<uint32_t>(0x7310), TP<int>(0x7320), TP<int>(0x7330)); }, 104, Blk, {0x7310, 0x7320, 0x7330}},
    {"kxDmUpdateSessions", [] { return kxDmUpdateSessions(0xC0009000, 2, 1); }, 105, Blk, {0xC0009000, 2, 1}},
    {"kxStartDMS", [] { return kxStartDMS(31, 3600000); }, 109, Blk, {31, 3600000}},
    {"kxStopDMS", [] { return kxStopDMS(5); }, 109, Blk, {5, 0}},

    {"kxPoll", [] { return kxPoll(1, 2, 3); }, 23, Blk, {1, 2, 3}},
    {"kxFattr", [] { return kxFattr(1, 2, 3, 4); }, 53, OnDemand, {1, 2, 3, 4}},
    {"kxFsattr", [] { return kxFsattr(1, 2); }, 54, OnDemand, {1, 2}},
    {"kxAttr", [] { return kxAttr(1, 2, 3, 4); }, 55, OnDemand, {1, 2, 3, 4}},
    {"kxGetACL", [] { return kxGetACL(1, 2, 3); }, 56, OnDemand, {1, 2, 3}},
    {"kxPutACL", [] { return kxPutACL(1, 2, 3); }, 57, OnDemand, {1, 2, 3}},
    {"kxFstat", [] { return kxFstat(1, 2); }, 58, OnDemand, {1, 2}},
    {"kxStat", [] { return kxStat(1, 2); }, 59, OnDemand, {1, 2}},
    {"kxQuotactl", [] { return kxQuotactl(1, 2, 3, 4); }, 76, OnDemand, {1, 2, 3, 4}},
  };
}

class KxCalls : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    kxCloseKova();
    fakeTransport.reset();
  }
  void TearDown() override { kxCloseKova(); }
  void open()
  {
    ASSERT_GE(kxOpenKova(), 0);
    fakeTransport.calls.clear();
  }
};

void expectSent(const Row &r, const FakeCall &c)
{
  EXPECT_EQ(c.cmd, r.cmd);
  EXPECT_EQ(c.block, r.form != Direct);
  if (r.form == Direct)
  {
    ASSERT_EQ(r.words.size(), 1u);
    EXPECT_EQ(c.arg, r.words[0]);
    return;
  }
  for (size_t i = 0; i < 5; i++)
    EXPECT_EQ(c.w[i], i < r.words.size() ? r.words[i] : 0) << "w" << i;
}

TEST_F(KxCalls, EveryCallSendsItsCommandAndWords)
{
  open();
  std::vector<Row> all = rows();
  EXPECT_EQ(all.size(), 105u);
  for (const Row &r : all)
  {
    SCOPED_TRACE(r.name);
    fakeTransport.calls.clear();
    r.call();
    ASSERT_EQ(fakeTransport.calls.size(), 1u);
    const FakeCall &c = fakeTransport.calls[0];
    EXPECT_FALSE(c.privateConn);  // the library's descriptor serves them all
    expectSent(r, c);
  }
  EXPECT_EQ(fakeTransport.privateOpens, 0);
}

TEST_F(KxCalls, AnInvalidationCarriesTheFileInItsArgumentBlock)
{
  // The host reads the identity from the block it receives, never from
  // this process's memory: w1 points at w3, where the 16 bytes lie.
  open();
  const uint32_t id[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  EXPECT_EQ(kxInvalidateOSNode(0xC0006000, id, 0x30003), 0);
  ASSERT_EQ(fakeTransport.calls.size(), 1u);
  const FakeCall &c = fakeTransport.calls[0];
  EXPECT_EQ(c.cmd, 69u);
  EXPECT_TRUE(c.block);
  EXPECT_EQ(c.w[0], 0xC0006000u);
  EXPECT_EQ(c.w[1], c.arg + 3 * sizeof(uint64_t));
  EXPECT_EQ(c.w[2], 0x30003u);
  EXPECT_EQ(memcmp(&c.w[3], id, sizeof id), 0);
  kxCloseKova();
  fakeTransport.calls.clear();
  EXPECT_EQ(kxInvalidateOSNode(0xC0006000, id, 0x30003), 0);
  EXPECT_TRUE(fakeTransport.calls.empty()) << "nothing sent while the device is not open";
}

TEST_F(KxCalls, NothingIsSentWhileTheDeviceIsNotOpen)
{
  for (bool wasOpened : {false, true})
  {
    if (wasOpened)
    {
      open();
      kxCloseKova();
    }
    for (const Row &r : rows())
    {
      SCOPED_TRACE(std::string(r.name) + (wasOpened ? " after close" : ""));
      fakeTransport.calls.clear();
      fakeTransport.result = 22;
      int rc = r.call();
      if (r.form != OnDemand)
      {
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(fakeTransport.calls.empty());
        continue;
      }
      // The on-demand calls use a connection of their own for one call.
      EXPECT_EQ(rc, 22);
      ASSERT_EQ(fakeTransport.calls.size(), 1u);
      EXPECT_TRUE(fakeTransport.calls[0].privateConn);
      expectSent(r, fakeTransport.calls[0]);
    }
  }
  EXPECT_EQ(fakeTransport.privateOpens, fakeTransport.privateCloses);
  EXPECT_EQ(fakeTransport.privateOpens, 2 * 13);
}

TEST_F(KxCalls, FileSystemIdTravelsByAddress)
{
  // w0 the name, w1 the address of the pair of words; the module copies
  // the pair in during the call.
  open();
  const char *name = "kova1";
  EXPECT_EQ(kxGetLocalSGIdCounter(name, 0xAABBCCDD, 0x11223344), 0);
  ASSERT_EQ(fakeTransport.calls.size(), 1u);
  const FakeCall &c = fakeTransport.calls[0];
  EXPECT_EQ(c.cmd, 24u);
  EXPECT_TRUE(c.block);
  EXPECT_EQ(c.w[0], A(name));
  EXPECT_NE(c.w[1], 0u);
  EXPECT_EQ(c.w[2], 0u);
}

TEST_F(KxCalls, OnDemandCallWithoutTheDeviceFailsWithENOSYS)
{
  fakeTransport.openFails = true;
  errno = 0;
  EXPECT_EQ(kxCheckBuildTime("Jan  1 2026", "00:00:00"), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(fakeTransport.lastPath, "/dev/ss0");
  EXPECT_TRUE(fakeTransport.calls.empty());
}

TEST_F(KxCalls, OpenAndCloseTheDevice)
{
  fakeTransport.openFails = true;
  errno = 0;
  EXPECT_EQ(kxOpenKova(), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kxEnableIO(1), 0);  // still not open
  EXPECT_TRUE(fakeTransport.calls.empty());

  fakeTransport.openFails = false;
  EXPECT_EQ(kxOpenKova(), 7);
  EXPECT_EQ(fakeTransport.lastPath, "/dev/ss0");
  kxCloseKova();
  kxCloseKova();  // closing twice closes once
  EXPECT_EQ(fakeTransport.closes, 1);
}

TEST_F(KxCalls, ResultsAndErrnoComeBackUnchanged)
{
  open();
  const struct
  {
    int result, err;
  } answers[] = {{0, 0}, {4, 0}, {16, 0}, {307, 0}, {-1, EINVAL}, {-1, ENOSYS}, {12345, 0}};
  for (const auto &a : answers)
  {
    fakeTransport.result = a.result;
    fakeTransport.err = a.err;
    errno = 0;
    EXPECT_EQ(kxAcquireMutex(0xC0000100, 1), a.result);
    EXPECT_EQ(errno, a.err);
    EXPECT_EQ(kxGetMapCount(), a.result);
    EXPECT_EQ(kxVFSStatCtl(8, nullptr, 0), a.result);
  }
}

TEST_F(KxCalls, CallsThatSendNothing)
{
  EXPECT_EQ(kxSetMaxspin(5), 0);
  EXPECT_EQ(kxSetDumpInfo(nullptr), 0);
  EXPECT_EQ(kxVfsUseTransition(), -1);
  open();
  EXPECT_EQ(kxSetMaxspin(5), -1);
  EXPECT_EQ(kxSetDumpInfo(nullptr), -1);
  EXPECT_EQ(kxVfsUseTransition(), -1);
  EXPECT_TRUE(fakeTransport.calls.empty());
}

TEST_F(KxCalls, TimeOfDayIsAskedEvenWithoutTheDevice)
{
  // The transport answers the clock itself: nothing is sent.
  fakeTransport.timeOfDay = [](uint32_t *t) {
    t[0] = 0x12345678;
    t[1] = 5;
  };
  uint32_t t[2] = {};
  EXPECT_EQ(kxGetTimeOfDay(reinterpret_cast<HiResTime *>(t)), 0);
  EXPECT_EQ(t[0], 0x12345678u);
  EXPECT_EQ(t[1], 5u);
  EXPECT_TRUE(fakeTransport.calls.empty());
  // The daemon's clock is that time of day.
  EXPECT_EQ(HiResTime::now().tv_sec, 0x12345678u);
}

// A test that changes the stand-in's answers while threads of the program
// still call the module: the new handler waits until the call in progress
// has been answered, so no call runs a handler half replaced (its state
// from one, its code from the other), and every later call gets the new
// one.
TEST_F(KxCalls, AHandlerIsReplacedOnlyBetweenCalls)
{
  open();
  std::atomic<bool> entered{false}, letGo{false}, replaced{false};
  struct Owner
  {
    int answer = 5;
  } owner;
  // A handler with state of its own, as the tests' stand-ins for the
  // module have, held inside a call until the test lets it go.
  fakeTransport.setHandler([&entered, &letGo, o = &owner](const FakeCall &) {
    entered = true;
    letGo.wait(false);
    return o->answer;
  });
  int first = 0;
  std::thread caller([&first] { first = kxGetThreadID(); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::function<int(const FakeCall &)> old;
  std::atomic<pid_t> setterTid{0};
  std::thread setter([&replaced, &old, &setterTid] {
    setterTid = static_cast<pid_t>(syscall(SYS_gettid));
    old = fakeTransport.setHandler([](const FakeCall &) { return 7; });
    replaced = true;
  });
  // The setter is seen asleep on the device's lock (or, wrongly, done).
  ASSERT_TRUE(eventually([&] { return replaced || (setterTid != 0 && asleepIn(setterTid, {SYS_futex})); }));
  EXPECT_FALSE(replaced) << "replaced during a call";
  letGo = true;
  letGo.notify_all();
  caller.join();
  setter.join();
  EXPECT_EQ(first, 5);
  EXPECT_EQ(kxGetThreadID(), 7);
  ASSERT_TRUE(old) << "the replaced handler is handed back";
  EXPECT_EQ(old(FakeCall()), 5);
  fakeTransport.setHandler(nullptr);
}

TEST_F(KxCalls, KtraceSendsTheTextOrPrintsIt)
{
  // Not open: printed with the process id, result 0.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ktrace("hello %d\n", 5), 0);
  char pid[32];
  snprintf(pid, sizeof(pid), "%X", static_cast<unsigned>(getpid()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("dp ") + pid + ":hello 5\n");

  // Open and accepted: sent as (length with NUL, text, call count).
  open();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ktrace("abc"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(fakeTransport.calls.size(), 1u);
  const FakeCall c1 = fakeTransport.calls[0];
  EXPECT_EQ(c1.cmd, 22u);
  EXPECT_TRUE(c1.block);
  EXPECT_EQ(c1.w[0], 4u);
  EXPECT_NE(c1.w[1], 0u);
  ktrace("x");
  EXPECT_EQ(fakeTransport.calls[1].w[2], c1.w[2] + 1);  // calls are counted

  // Refused (the module has no handler): printed, the result returned.
  fakeTransport.result = -1;
  std::string text(600, 'q');
  testing::internal::CaptureStdout();
  EXPECT_EQ(ktrace("%s", text.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("dp ") + pid + ":" + text.substr(0, 511));
  EXPECT_EQ(fakeTransport.calls.back().w[0], 512u);
}

TEST_F(KxCalls, SharedMemoryCallsWithoutMappingTheWindow)
{
  open();
  SharedSegmentKernelBase = 0xC0000000;
  SharedSegmentSwizzledSize = 0x1000000;
  SharedSegmentKernelMax = 0xC0FFFFFF;
  SharedSegmentOffset = 0x90000000u - 0xC0000000u;

  // Not daemon-addressed: the record stays as the module left it.
  cxiMemoryMapping_t m = {0, 0xC0100000, 1024, -1, 0};
  EXPECT_EQ(kxAllocSharedMemory(&m, 0, 0), 0);
  EXPECT_EQ(m.vaddr, 0u);
  // A further piece: vaddr from the kernel address, nothing mapped.
  EXPECT_EQ(kxAllocSharedMemory(&m, 1, 0), 0);
  EXPECT_EQ(m.vaddr, 0x90100000u);
  // A failure comes back at once.
  fakeTransport.result = 12;
  m.vaddr = 0;
  EXPECT_EQ(kxAllocSharedMemory(&m, 1, 0), 12);
  EXPECT_EQ(m.vaddr, 0u);
  // Attaching without mapping leaves vaddr as the module returned it.
  fakeTransport.result = 0;
  m.vaddr = 0x1234;
  EXPECT_EQ(kxAttachSharedMemory(&m, 0), 0);
  EXPECT_EQ(m.vaddr, 0x1234u);
}

TEST_F(KxCalls, PieceOutsideTheWindowIsFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  open();
  SharedSegmentKernelBase = 0xC0000000;
  SharedSegmentSwizzledSize = 0x1000000;
  SharedSegmentKernelMax = 0xC0FFFFFF;
  // The last byte is one past the window.
  cxiMemoryMapping_t m = {0, 0xC0FFFC00, 2, -1, 0};
  EXPECT_DEATH((void)kxAllocSharedMemory(&m, 1, 0), "first >= SharedSegmentKernelBase");
  m.kBytes = 1;
  EXPECT_EQ(kxAllocSharedMemory(&m, 1, 0), 0);
}

}  // namespace
