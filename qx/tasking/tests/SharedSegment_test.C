// The daemon's shared segment against a stand-in for the module: creation
// and its failures, attaching, cleaning up after a dead daemon, the token
// memory and filling the root record.  The segment's memory is a memory
// file mapped at the real window, so this test maps fixed addresses.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tasking/tests/fakeMsgQueue.h"
#include "qx/tasking/tests/fakeTransport.h"

// Every mapping of the process goes through here (-Wl,--wrap).
struct MapCall
{
  uintptr_t addr;
  size_t len;
  int prot, flags;
  bool operator==(const MapCall &o) const
  {
    return addr == o.addr && len == o.len && prot == o.prot && flags == o.flags;
  }
};
std::ostream &operator<<(std::ostream &o, const MapCall &m)
{
  return o << std::hex << "{0x" << m.addr << ", 0x" << m.len << ", " << m.prot << ", 0x" << m.flags
           << "}" << std::dec;
}
static std::vector<MapCall> mmaps;
extern "C" void *__real_mmap(void *, size_t, int, int, int, off_t);
extern "C" void *__wrap_mmap(void *a, size_t l, int prot, int flags, int fd, off_t off)
{
  mmaps.push_back({reinterpret_cast<uintptr_t>(a), l, prot, flags});
  return __real_mmap(a, l, prot, flags, fd, off);
}

namespace {

constexpr size_t MB = 1 << 20;
constexpr uint32_t kWindow = 0x90000000u;
constexpr size_t kSegFileSize = 256 * MB;

bool isMapped(uintptr_t addr)
{
  unsigned char v;
  return mincore(reinterpret_cast<void *>(addr), 4096, &v) == 0;
}

template <class T>
T *ptr(uint64_t w)
{
  return reinterpret_cast<T *>(static_cast<uintptr_t>(w));
}

// What the module and the layer do for the daemon, as far as the segment
// needs: kernel memory is a memory file whose offset 0 is kernel address
// 0xC0000000.
struct FakeModule
{
  int memFd = -1;
  uint32_t rangeStart = 0xC0000000u;
  uint32_t rangeEnd = 0xD0000000u;
  uint32_t maxTotal = 0x10000000u;
  uint32_t nextK = 0xC0000000u;
  cxiMemoryMapping_t slot0 = {0, 0, 0, -1, 0};
  int32_t daemonPid = 0;
  // Refusals of a take-over before the host's clean-up of an ended daemon
  // catches up (-1: never).
  int refusalsBeforeCleanup = -1;
  uint32_t segBase = 0;
  HiResTime clock{0x12345678u, 5};
  std::map<unsigned, int> fail;  // command -> answer instead (errno 22)
  std::vector<cxiMemoryMapping_t> freed, detached;  // records of 84 and 107
  std::vector<cxiMemoryMapping_t> chunks;           // further pieces asked for (83)

  uint32_t word(uint32_t kaddr) const
  {
    uint32_t v = 0;
    EXPECT_EQ(pread(memFd, &v, 4, kaddr - 0xC0000000u), 4);
    return v;
  }
  void setWord(uint32_t kaddr, uint32_t v) const
  {
    EXPECT_EQ(pwrite(memFd, &v, 4, kaddr - 0xC0000000u), 4);
  }

  int answer(const FakeCall &c)
  {
    uint64_t a0 = c.block ? c.w[0] : c.arg;
    auto it = fail.find(c.cmd);
    if (it != fail.end())
    {
      errno = EINVAL;
      return it->second;
    }
    switch (c.cmd)
    {
      case 1:
      {
        int32_t pid = static_cast<int32_t>(a0);
        if (pid > 0 && daemonPid >= 1)
        {
          if (refusalsBeforeCleanup > 0 && --refusalsBeforeCleanup == 0)
            daemonPid = -2;
          return 16;
        }
        daemonPid = pid;
        return 0;
      }
      case 32:
        if (a0 == 1 && (word(segBase) != SHSEG_MAGIC || word(segBase + offsetof(SharedSeg, version)) != SHSEG_VERSION))
        {
          errno = EINVAL;
          return -1;
        }
        return 0;
      case 36:
        segBase = static_cast<uint32_t>(c.w[0]);
        *ptr<uint32_t>(c.w[1]) = segBase;
        return 0;
      case 81:
        *ptr<uint32_t>(c.w[1]) = rangeStart;
        *ptr<uint32_t>(c.w[2]) = rangeEnd;
        return 0;
      case 82:
      {
        uint32_t limit = static_cast<uint32_t>(c.w[0]);
        *ptr<uint32_t>(c.w[1]) = limit != 0 && limit < maxTotal ? limit : maxTotal;
        return 0;
      }
      case 83:
      {
        auto *m = ptr<cxiMemoryMapping_t>(c.w[0]);
        m->kvaddr = nextK;
        nextK += (m->kBytes * 1024 + 4095) & ~4095u;
        if (c.w[1] != 0 && c.w[2] != 0)
        {
          m->vindex = 0;
          m->vaddr = m->kvaddr + (kWindow - rangeStart);
          slot0 = *m;
        }
        else if (c.w[1] != 0)
        {
          // A further piece of the segment, recorded in its own table.
          chunks.push_back(*m);
          uint32_t cnt = word(segBase + 42384);
          m->vindex = static_cast<int16_t>(cnt);
          m->vaddr = m->kvaddr + (kWindow - rangeStart);
          EXPECT_EQ(pwrite(memFd, m, sizeof(*m), segBase + 9632 + 16 * cnt - 0xC0000000u), 16);
          setWord(segBase + 42384, cnt + 1);
        }
        fakeTransport.replyFd = dup(memFd);
        return 0;
      }
      case 84:
        freed.push_back(*ptr<cxiMemoryMapping_t>(c.w[0]));
        return 0;
      case 107:
        detached.push_back(*ptr<cxiMemoryMapping_t>(c.w[0]));
        return 0;
      case 85:
        slot0 = {0, 0, 0, -1, 0};
        nextK = rangeStart;
        return -1;
      case 106:
      {
        auto *m = ptr<cxiMemoryMapping_t>(c.w[0]);
        if (m->kBytes == 0)
        {
          if (slot0.kBytes == 0)
            return 2;
          *m = slot0;
        }
        m->vaddr = m->kvaddr + (kWindow - rangeStart);
        fakeTransport.replyFd = dup(memFd);
        return 0;
      }
      default:
        return 0;
    }
  }
};

class SegmentTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fakeTransport.reset();
    useFakeQueuesAndCleanup();
    mod.memFd = memfd_create("segment", MFD_CLOEXEC);
    ASSERT_GE(mod.memFd, 0);
    ASSERT_EQ(ftruncate(mod.memFd, kSegFileSize), 0);
    fakeTransport.handler = [this](const FakeCall &c) { return mod.answer(c); };
    fakeTransport.timeOfDay = [this](uint32_t *t) {
      t[0] = mod.clock.tv_sec;
      t[1] = mod.clock.tv_nsec;
    };
    ASSERT_GE(kxOpenKova(), 0);
    LinuxPoolUpperBoundary = reinterpret_cast<char *>(0x8FFFF000);
    SharedMemLimit = 0;
    mmaps.clear();
  }
  void TearDown() override
  {
    forget();
    kxCloseKova();
    fakeTransport.reset();
    munmap(reinterpret_cast<void *>(TOKEN_MEM_BASE), 256 * MB);
    close(mod.memFd);
    DaemonShuttingDown = 0;
    LinuxPoolUpperBoundary = nullptr;
  }

  // The process no longer knows the segment, as a new process would not;
  // the module keeps it.
  void forget()
  {
    // Trigger points made in the pools are on the process-wide list.
    if (SharedSegmentValid)
      for (MemoryPool *poolP : {&shSeg()->ephemeralMallocPool, &shSeg()->unpinnedMallocPool,
                                &shSeg()->tmMallocPool})
        if (TriggerPoint *t = poolP->errorInjectorP.get())
        {
          poolP->errorInjectorP = nullptr;
          delete t;
        }
    TraceFlagsP = PrivateTraceFlagsArray;
    munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(kWindow)), 256 * MB);
    SharedSegmentBase = nullptr;
    SharedSegmentValid = 0;
  }

  // The commands sent so far, then forgotten.
  std::vector<unsigned> commands()
  {
    std::vector<unsigned> v;
    for (const FakeCall &c : fakeTransport.calls)
      v.push_back(c.cmd);
    return v;
  }
  const FakeCall *lastCall(unsigned cmd)
  {
    for (auto it = fakeTransport.calls.rbegin(); it != fakeTransport.calls.rend(); ++it)
      if (it->cmd == cmd)
        return &*it;
    return nullptr;
  }

  // A segment as a daemon leaves it, its process id at byte 388.
  void leaveOldSegment(int32_t pid)
  {
    int remaining = 0;
    ASSERT_EQ(CreateSharedMemory(&remaining), 0);
    shSeg()->daemonPid = pid;
    snprintf(shSeg()->programName, sizeof(shSeg()->programName), "brixd");
    forget();
    fakeTransport.calls.clear();
  }

  FakeModule mod;
};

bool isFree(const cxiMemoryMapping_t &m)
{
  return m.vaddr == 0 && m.kvaddr == 0 && m.kBytes == 0 && m.vindex == -1;
}

TEST_F(SegmentTest, CreationLaysOutTheFirstPieceAndRegistersIt)
{
  // Whatever the kernel memory held before is gone.
  std::vector<char> junk(SHSEG_FIRST_PIECE_BYTES, '\xAB');
  ASSERT_EQ(pwrite(mod.memFd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
  PrivateTraceFlagsArray[TRACE_fs] = 4;
  int remaining = -1;
  ASSERT_EQ(CreateSharedMemory(&remaining), 0);

  EXPECT_EQ(commands(), (std::vector<unsigned>{85, 82, 81, 83, 36, 32}));
  EXPECT_EQ(lastCall(82)->w[0], 0u);   // no limit of the daemon's own
  EXPECT_EQ(lastCall(81)->w[0], 1u);   // creating
  EXPECT_EQ(lastCall(83)->w[1], 1u);   // daemon-addressed
  EXPECT_EQ(lastCall(83)->w[2], 1u);   // first piece
  EXPECT_EQ(lastCall(36)->w[0], 0xC0000000u);
  EXPECT_EQ(lastCall(32)->arg, 1u);

  SharedSeg *seg = shSeg();
  ASSERT_EQ(SharedSegmentBase, reinterpret_cast<char *>(kWindow));
  EXPECT_EQ(SharedSegmentValid, 1);
  EXPECT_EQ(seg->magic, 0x62F30B4Cu);
  EXPECT_EQ(seg->version, 7u);
  EXPECT_EQ(seg->pinWord, -1);
  EXPECT_EQ(seg->ready, 0);
  EXPECT_EQ(seg->ownAddr.addr(), kWindow);
  EXPECT_EQ(seg->traceLevels[TRACE_fs], 4);
  EXPECT_EQ(TraceFlagsP, seg->traceLevels);
  const cxiMemoryMapping_t &first = seg->memMapping[0];
  EXPECT_EQ(first.vaddr, kWindow);
  EXPECT_EQ(first.kvaddr, 0xC0000000u);
  EXPECT_EQ(first.kBytes, 42u);
  EXPECT_EQ(first.vindex, 0);
  for (int i = 1; i < SHSEG_MEM_MAPPINGS; i++)
    EXPECT_TRUE(isFree(seg->memMapping[i])) << i;
  for (const cxiMemoryMapping_t &m : seg->segMemMapping)
    ASSERT_TRUE(isFree(m));
  EXPECT_EQ(seg->segMemMapCnt, 0);
  EXPECT_EQ(seg->threadStats[0] | seg->threadStats[TS_SIZE - 1] | seg->firstPieceRest[sizeof(seg->firstPieceRest) - 1], 0);
  EXPECT_EQ(remaining, 0x10000000 - 43008);
  // The module sees the same memory at the kernel address.
  EXPECT_EQ(mod.word(0xC0000000u), 0x62F30B4Cu);
  PrivateTraceFlagsArray[TRACE_fs] = 0;
}

TEST_F(SegmentTest, RemainingIsWhatTheLimitLeavesBeyondTheFirstPiece)
{
  const struct
  {
    int limit;
    int remaining;
  } cases[] = {
    {0, 0x10000000 - 43008},
    {1 << 20, (1 << 20) - 43008},
    {43008, 0},
    {16384, 0},  // less than the first piece: nothing, not a negative budget
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.limit);
    SharedMemLimit = c.limit;
    int remaining = -1;
    ASSERT_EQ(cxiCreateSharedMemory(&remaining), 0);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(lastCall(82)->w[0], static_cast<uint64_t>(c.limit));
    forget();
  }
}

TEST_F(SegmentTest, EachCreationStepFailsWithItsCode)
{
  const struct
  {
    unsigned cmd;
    int answer;
    int result;
    bool freed;
  } cases[] = {
    {82, 22, 103, false},
    {81, 1, 103, false},
    {83, 28, 103, false},
    {36, 14, 104, true},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.cmd);
    fakeTransport.calls.clear();
    mod.fail = {{c.cmd, c.answer}};
    int remaining = -1;
    EXPECT_EQ(cxiCreateSharedMemory(&remaining), c.result);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(SharedSegmentBase, nullptr);
    const FakeCall *freeCall = lastCall(84);
    ASSERT_EQ(freeCall != nullptr, c.freed);
    if (c.freed)
    {
      // The piece that was allocated goes back with its slot.
      EXPECT_EQ(freeCall->w[1], 1u);
      EXPECT_EQ(mod.freed.back().kvaddr, 0xC0000000u);
      EXPECT_EQ(mod.freed.back().kBytes, 42u);
      EXPECT_EQ(mod.freed.back().vindex, 0);
    }
    forget();
  }
}

TEST_F(SegmentTest, CreationFailuresEndTheProcess)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  int remaining;
  mod.fail = {{83, 12}};
  EXPECT_EXIT(CreateSharedMemory(&remaining), ::testing::ExitedWithCode(103), "");
  mod.fail = {{36, 14}};
  EXPECT_EXIT(CreateSharedMemory(&remaining), ::testing::ExitedWithCode(104), "");
  forget();
  // The module refuses the segment: the process ends with 128 and leaves
  // the segment marked deleted.
  mod.fail = {{32, -1}};
  EXPECT_EXIT(CreateSharedMemory(&remaining), ::testing::ExitedWithCode(128),
              "Could not map shared segment in kernel extension: Invalid argument");
  EXPECT_EQ(mod.word(0xC0000000u), 0xFFFFFFFFu);
}

TEST_F(SegmentTest, ToolsAttachToAValidSegment)
{
  int remaining;
  ASSERT_EQ(CreateSharedMemory(&remaining), 0);
  forget();
  fakeTransport.calls.clear();
  ASSERT_EQ(cxiMapShSeg(), 0);
  EXPECT_EQ(commands(), (std::vector<unsigned>{81, 106}));
  EXPECT_EQ(lastCall(81)->w[0], 0u);  // not creating
  EXPECT_EQ(SharedSegmentBase, reinterpret_cast<char *>(kWindow));
  EXPECT_EQ(SharedSegmentValid, 1);
  EXPECT_EQ(shSeg()->magic, 0x62F30B4Cu);

  // Unmapping takes the whole window; the table of chunks is checked.
  shSeg()->segMemMapping[0] = {0x90100000u, 0xC0100000u, 64, 0, 0};
  shSeg()->segMemMapCnt = 1;
  fakeTransport.calls.clear();
  EXPECT_EQ(cxiUnmapShSeg(), 0);
  EXPECT_EQ(commands(), (std::vector<unsigned>{107}));
  EXPECT_EQ(lastCall(107)->w[1], 1u);
  EXPECT_EQ(mod.detached.back().kvaddr, 0xC0000000u);
  EXPECT_EQ(mod.detached.back().vindex, 0);
  EXPECT_FALSE(isMapped(kWindow));
  EXPECT_FALSE(isMapped(kWindow + 0x100000));
  EXPECT_EQ(SharedSegmentBase, nullptr);
  EXPECT_EQ(SharedSegmentValid, 0);
}

TEST_F(SegmentTest, AttachingToABadSegmentLeavesNothingMapped)
{
  int remaining;
  ASSERT_EQ(CreateSharedMemory(&remaining), 0);
  forget();
  const struct
  {
    const char *what;
    uint32_t offset, value;
  } cases[] = {
    {"version", 4, 6},
    {"magic", 0, 0x12345678u},
    {"deleted", 0, 0xFFFFFFFFu},
    {"entry 0 vaddr", 8, kWindow + 0x1000},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    uint32_t saved = mod.word(0xC0000000u + c.offset);
    mod.setWord(0xC0000000u + c.offset, c.value);
    fakeTransport.calls.clear();
    EXPECT_EQ(cxiMapShSeg(), -1);
    EXPECT_EQ(commands(), (std::vector<unsigned>{81, 106, 107}));
    EXPECT_EQ(SharedSegmentBase, nullptr);
    EXPECT_EQ(SharedSegmentValid, 0);
    EXPECT_FALSE(isMapped(kWindow));
    mod.setWord(0xC0000000u + c.offset, saved);
  }
  // No segment at all: the module says so; nothing to detach.
  mod.slot0 = {0, 0, 0, -1, 0};
  fakeTransport.calls.clear();
  EXPECT_EQ(cxiMapShSeg(), -1);
  EXPECT_EQ(commands(), (std::vector<unsigned>{81, 106}));
  EXPECT_FALSE(isMapped(kWindow));
}

TEST_F(SegmentTest, AWindowThatCannotBePlacedIsNotAttached)
{
  int remaining;
  ASSERT_EQ(CreateSharedMemory(&remaining), 0);
  forget();
  void *blocker = mmap(reinterpret_cast<void *>(0x98000000), 4096, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(blocker, reinterpret_cast<void *>(0x98000000));
  EXPECT_EQ(cxiMapShSeg(), -1);
  EXPECT_EQ(SharedSegmentBase, nullptr);
  EXPECT_FALSE(isMapped(kWindow));
  EXPECT_TRUE(isMapped(0x98000000));
  munmap(blocker, 4096);
}

TEST_F(SegmentTest, NoOldSegmentNothingToClean)
{
  CleanOldSharedMemory();
  EXPECT_EQ(commands(), (std::vector<unsigned>{81, 106}));
  EXPECT_EQ(DaemonShuttingDown, 0);
}

TEST_F(SegmentTest, OldSegmentOfADeadDaemonIsCleanedAndStartUpGoesOn)
{
  leaveOldSegment(4242);
  mod.daemonPid = -2;  // the host unregistered it when it died
  ::testing::internal::CaptureStderr();
  CleanOldSharedMemory();
  std::string err = ::testing::internal::GetCapturedStderr();

  // The old daemon's id is taken over and given up again; the segment is
  // let go by the module, marked deleted and unmapped.
  std::vector<unsigned> cmds = commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ((std::vector<unsigned>(cmds.begin(), cmds.begin() + 3)), (std::vector<unsigned>{81, 106, 1}));
  EXPECT_EQ(fakeTransport.calls[2].arg, 4242u);
  EXPECT_EQ(cmds.back(), 107u);
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), 32u), cmds.end());
  EXPECT_EQ(mod.word(0xC0000000u + offsetof(SharedSeg, daemonPid)), static_cast<uint32_t>(-3));
  EXPECT_EQ(mod.word(0xC0000000u), 0xFFFFFFFFu);
  EXPECT_NE(err.find("Cleaning up the shared segment of the previous daemon (pid 4242), which ended without "
                     "cleaning it up.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("shutting down"), std::string::npos) << err;
  EXPECT_FALSE(isMapped(kWindow));
  EXPECT_EQ(SharedSegmentBase, nullptr);
  EXPECT_EQ(SharedSegmentValid, 0);
  EXPECT_EQ(DaemonShuttingDown, 0);
  EXPECT_EQ(TraceFlagsP, PrivateTraceFlagsArray);
  // The brixdown script is started and not waited for.
  EXPECT_NE(std::find(fakeQueues.events.begin(), fakeQueues.events.end(),
                      "start /opt/brix/bin/bxcommon brixdown"),
            fakeQueues.events.end());

  // The new segment takes the window the old one had.
  int remaining;
  EXPECT_EQ(CreateSharedMemory(&remaining), 0);
  EXPECT_EQ(shSeg()->magic, 0x62F30B4Cu);
}

TEST_F(SegmentTest, OldSegmentWithoutADaemonIdIsCleanedToo)
{
  leaveOldSegment(-3);
  ::testing::internal::CaptureStderr();
  CleanOldSharedMemory();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fakeTransport.calls[2].cmd, 1u);
  EXPECT_EQ(fakeTransport.calls[2].arg, static_cast<uint64_t>(-2));  // clean-up, not a take-over
  EXPECT_EQ(mod.word(0xC0000000u), 0xFFFFFFFFu);
  EXPECT_FALSE(isMapped(kWindow));
}

TEST_F(SegmentTest, OldServerStillRunningEndsTheStart)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  const int running = getpid();  // a process that is alive
  leaveOldSegment(running);
  mod.daemonPid = running;  // still registered with the module
  EXPECT_EXIT(CleanOldSharedMemory(), ::testing::ExitedWithCode(101),
              "Old server with pid " + std::to_string(running) + " still running.");
  // The running daemon's segment is left as it was.
  EXPECT_EQ(mod.word(0xC0000000u + offsetof(SharedSeg, daemonPid)), static_cast<uint32_t>(running));
  EXPECT_EQ(mod.word(0xC0000000u), 0x62F30B4Cu);
}

// A daemon that has ended but that the host has not yet unregistered (its
// clean-up runs a moment after the end): the start waits for that clean-up
// and goes on, instead of taking the ended daemon for a running one.
TEST_F(SegmentTest, AnEndedServerTheHostHasNotCleanedUpYetIsWaitedFor)
{
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  leaveOldSegment(child);
  mod.daemonPid = child;
  mod.refusalsBeforeCleanup = 3;
  ::testing::internal::CaptureStderr();
  CleanOldSharedMemory();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("still running"), std::string::npos) << err;
  EXPECT_NE(err.find("Cleaning up the shared segment of the previous daemon"), std::string::npos) << err;
  int registers = 0;
  for (const FakeCall &c : fakeTransport.calls)
    registers += c.cmd == 1 ? 1 : 0;
  EXPECT_GE(registers, 4);
}

TEST_F(SegmentTest, TokenMemoryIsMappedInPiecesOf64MB)
{
  int remaining;
  ASSERT_EQ(CreateSharedMemory(&remaining), 0);
  const int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE;
  const int kProt = PROT_READ | PROT_WRITE;
  const struct
  {
    int limit;
    std::vector<MapCall> pieces;
  } cases[] = {
    {268435456,
     {{0x30000000, 64 * MB, kProt, kFlags},
      {0x34000000, 64 * MB, kProt, kFlags},
      {0x38000000, 64 * MB, kProt, kFlags},
      {0x3C000000, 64 * MB, kProt, kFlags}}},
    {64 * MB + 4096, {{0x30000000, 64 * MB, kProt, kFlags}, {0x34000000, 4096, kProt, kFlags}}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.limit);
    setMemoryMappingFree(&shSeg()->memMapping[1]);
    mmaps.clear();
    char *ppStart, *ppEnd, *dStart, *tStart;
    int dSize, tSize;
    LayoutMemoryPools(SharedSegmentBase, &ppStart, &ppEnd, 5000, &dStart, &dSize, c.limit, &tStart,
                      &tSize);
    EXPECT_EQ(mmaps, c.pieces);
    EXPECT_EQ(ppStart, reinterpret_cast<char *>(0x44000000));
    EXPECT_EQ(ppEnd, reinterpret_cast<char *>(0x8FFFF000));
    EXPECT_EQ(dStart, nullptr);
    EXPECT_EQ(dSize, 5000);
    EXPECT_EQ(tStart, reinterpret_cast<char *>(0x30000000));
    EXPECT_EQ(tSize, c.limit);
    const cxiMemoryMapping_t &e1 = shSeg()->memMapping[1];
    EXPECT_EQ(e1.vaddr, 0x30000000u);
    EXPECT_EQ(e1.kBytes, 0u);
    EXPECT_EQ(e1.vindex, -1);
    // The last byte is there and private.
    char *last = tStart + c.limit - 1;
    *last = 7;
    EXPECT_EQ(*last, 7);
    munmap(tStart, static_cast<size_t>(c.limit));
  }
}

TEST_F(SegmentTest, TokenMemoryElsewhereIsAnOrderlyFatalStop)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  int remaining;
  ASSERT_EQ(CreateSharedMemory(&remaining), 0);
  void *blocker = mmap(reinterpret_cast<void *>(0x38000000), 4096, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(blocker, reinterpret_cast<void *>(0x38000000));
  char *a, *b, *c, *d;
  int e, f;
  EXPECT_EXIT(LayoutMemoryPools(SharedSegmentBase, &a, &b, 0, &c, &e, 268435456, &d, &f),
              ::testing::ExitedWithCode(116),
              "Not enough memory to allocate internal data structure");
  munmap(blocker, 4096);
}

TEST_F(SegmentTest, LayoutChecksItsPreconditions)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  int remaining;
  ASSERT_EQ(CreateSharedMemory(&remaining), 0);
  char *a, *b, *c, *d;
  int e, f;
  shSeg()->memMapping[1].kBytes = 4;
  EXPECT_DEATH(LayoutMemoryPools(SharedSegmentBase, &a, &b, 0, &c, &e, 4096, &d, &f),
               quoted("IsMemoryMappingFree(&(*(SharedSeg*)(UIntPtr(SharedSegmentBase))).memMapping[1])"));
  setMemoryMappingFree(&shSeg()->memMapping[1]);
  LinuxPoolUpperBoundary = nullptr;
  EXPECT_DEATH(LayoutMemoryPools(SharedSegmentBase, &a, &b, 0, &c, &e, 4096, &d, &f),
               quoted("LinuxPoolUpperBoundary != __null"));
}

TEST_F(SegmentTest, AFreeRecordAmongTheChunksIsAnAssertion)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  int remaining;
  ASSERT_EQ(CreateSharedMemory(&remaining), 0);
  shSeg()->segMemMapping[0] = {0x90100000u, 0xC0100000u, 64, 0, 0};
  shSeg()->segMemMapCnt = 2;
  EXPECT_DEATH(cxiUnmapShSeg(), quoted("!IsMemoryMappingFree(&mapP[i])"));
}

TEST_F(SegmentTest, SwizzlingFollowsTheKernelRange)
{
  const struct
  {
    uint32_t start, end;
    uint32_t size;
  } cases[] = {
    {0xC0000000u, 0xC8000000u, 0x08000000u},
    {0xC0000000u, 0xD0000000u, 0x10000000u},
    {0xC0000000u, 0xE0000000u, 0x10000000u},  // longer than 256 MB: cut
    {0xC2000000u, 0xC2400000u, 0x00400000u},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.end);
    mod.rangeStart = c.start;
    mod.rangeEnd = c.end;
    EXPECT_EQ(initPtrSwizzling(1), 0);
    EXPECT_EQ(lastCall(81)->w[0], 1u);
    EXPECT_EQ(SharedSegmentKernelBase, c.start);
    EXPECT_EQ(SharedSegmentSwizzledSize, c.size);
    EXPECT_EQ(SharedSegmentKernelMax, c.start + c.size - 1);
    EXPECT_EQ(SharedSegmentSwizzledBase, kWindow);
    EXPECT_EQ(SharedSegmentSwizzledMax, kWindow + c.size - 1);
    EXPECT_EQ(SharedSegmentOffset, kWindow - c.start);
  }
  // The call's error is returned and nothing changes.
  mod.fail = {{81, 1}};
  EXPECT_EQ(initPtrSwizzling(0), 1);
  EXPECT_EQ(SharedSegmentKernelBase, 0xC2000000u);
}

TEST_F(SegmentTest, AKernelRangeBelowTheKernelIsAnAssertion)
{
  GTEST_FLAG_SET(death_test_style, "fast");
  mod.rangeStart = 0xB0000000u;
  EXPECT_DEATH(initPtrSwizzling(1), quoted("(UIntPtr)(vmallocStart) >= KERNEL_BASE_ADDR"));
}

TEST_F(SegmentTest, InitMainProcessFillsTheRootRecord)
{
  char name[] = "brixd";
  char *ppStart = nullptr, *ppEnd = nullptr;
  InitMainProcess(name, &ppStart, &ppEnd);
  SharedSeg *seg = shSeg();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->magic, 0x62F30B4Cu);
  EXPECT_EQ(ppStart, reinterpret_cast<char *>(0x44000000));
  EXPECT_EQ(ppEnd, reinterpret_cast<char *>(0x8FFFF000));
  EXPECT_EQ(seg->memMapping[1].vaddr, 0x30000000u);

  uint32_t generation = (static_cast<uint32_t>(getpid()) << 16) | 0x5678u;
  EXPECT_EQ(launchTime.tv_sec, 0x12345678u);
  EXPECT_EQ(seg->daemonGeneration, generation);
  // The session id the module gets is the generation.
  ASSERT_NE(lastCall(13), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(lastCall(13)->arg), generation);
  EXPECT_EQ(std::count_if(fakeTransport.calls.begin(), fakeTransport.calls.end(),
                          [](const FakeCall &c) { return c.cmd == 13; }),
            1);

  const struct
  {
    const char *name;
    int32_t got, want;
  } words[] = {
    {"acceptingNewSessions", seg->acceptingNewSessions, 0},
    {"daemonPid", seg->daemonPid, getpid()},
    {"daemonPgid", seg->daemonPgid, getpgrp()},
    {"msgQueueKey", seg->msgQueueKey, static_cast<int32_t>(0x9283A0D2u)},
    {"msgQueueId", seg->msgQueueId, 7},
    {"word468", seg->word468, 0},
    {"pinDataKB", seg->pinDataKB, 4096},
    {"pinStackKB", seg->pinStackKB, 256},
    {"pinWord", seg->pinWord, -1},
    {"processToEnd", seg->processToEnd, -1},
    {"daemonActive", static_cast<int>(seg->daemonActive), 0},
    {"watchdogtimeout", seg->watchdogtimeout, 20},
    {"maxblocksize", seg->maxblocksize, 0x100000},
    {"writebehindThreshhold", seg->writebehindThreshhold, 0x80000},
    {"seqDiscardThreshhold", seg->seqDiscardThreshhold, 0x100000},
    {"errLogEnabled", seg->errLogEnabled, 1},
    {"errLogWritten", seg->errLogWritten, 0},
    {"errLogRefused", seg->errLogRefused, 0},
    {"dmapiEnable", seg->dmapiEnable, 0},
    {"IgnoreReplicaSpaceOnStat", seg->IgnoreReplicaSpaceOnStat, 0},
    {"enableTreeBasedQuotas", seg->enableTreeBasedQuotas, 0},
    {"nfsPrefetchStrategy", seg->nfsPrefetchStrategy, 0},
    {"enableNFSCluster", seg->enableNFSCluster, 0},
    {"enableUIDremap", seg->enableUIDremap, 0},
    {"enableStatUIDremap", seg->enableStatUIDremap, 0},
    {"uidExpiration", seg->uidExpiration, 36000},
    {"debugValue", seg->debugValue, 0},
    {"readReplicaPolicy", seg->readReplicaPolicy, 0},
    {"maxNFSDelegationTimeout", seg->maxNFSDelegationTimeout, 60},
    {"ready", seg->ready, 0},
  };
  for (const auto &w : words)
    EXPECT_EQ(w.got, w.want) << w.name;
  EXPECT_STREQ(seg->programName, "brixd");

  // The main-process queue: created (or opened) under its key, writable by
  // the owner only; then the module is told that commands may come.
  ASSERT_EQ(fakeQueues.gets.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(fakeQueues.gets[0].first), 0x9283A0D2u);
  EXPECT_EQ(fakeQueues.gets[0].second, IPC_CREAT | 0200);
  ASSERT_NE(lastCall(15), nullptr);
  EXPECT_EQ(lastCall(15)->arg, 1u);

  // The heap pools: pools 1 and 2 over 1 MB chunks of the module, each a
  // piece of the segment recorded in its table; pool 3 over the token
  // memory.  Their words hold kernel addresses for what lies in the segment
  // and plain addresses for the token memory.
  ASSERT_EQ(mod.chunks.size(), 2u);
  for (const cxiMemoryMapping_t &c : mod.chunks)
  {
    EXPECT_EQ(c.kBytes, 1024u);
    EXPECT_EQ(c.vindex, -1);
    EXPECT_EQ(c.vaddr, 0u);
  }
  EXPECT_EQ(seg->segMemMapCnt, 2);
  EXPECT_EQ(seg->discontigSource.base.absoluteMaxBytes, 0x10000000 - 43008);
  EXPECT_EQ(seg->discontigSource.base.totalBytesAssigned, 2 * 1048576);
  const struct
  {
    MemoryPool *pool;
    uint32_t source;  // stored form
    uint32_t big;     // stored form of the big free block
  } pools[] = {
    {&seg->ephemeralMallocPool, 0xC0000000u + 7784, seg->segMemMapping[0].kvaddr + 20},
    {&seg->unpinnedMallocPool, 0xC0000000u + 7784, seg->segMemMapping[1].kvaddr + 20},
    {&seg->tmMallocPool, 0xC0000000u + 8140, 0x30000014u},
  };
  for (const auto &p : pools)
  {
    SCOPED_TRACE(p.pool->poolId);
    EXPECT_EQ(p.pool->allocatorP.stored(), p.source);
    EXPECT_EQ(p.pool->bigFreeBlockHead.nextFreeP.stored(), p.big);
    EXPECT_EQ(p.pool->bytesCommitted, p.pool->poolId == 3 ? 262144 : 1048576);
    EXPECT_EQ(p.pool->startScanP.stored(), 0xC0000000u + static_cast<uint32_t>(
                                                          reinterpret_cast<char *>(&p.pool->freeListHead) -
                                                          SharedSegmentBase));
    EXPECT_EQ(p.pool->triggerNameP.get(), std::string("nomemError.") + char('0' + p.pool->poolId));
    EXPECT_GE(p.pool->errorInjectorP.stored(), seg->segMemMapping[1].kvaddr);
  }
  EXPECT_EQ(seg->contigSource.nextVirtAddrP.stored(), 0x30040000u);
  // The configuration directory is a permanent copy in the unpinned pool.
  EXPECT_STREQ(seg->configDirP.get(), ConfigDirP);
  EXPECT_GE(seg->configDirP.kernelForm(), seg->segMemMapping[1].kvaddr);
  auto *dirHdr = reinterpret_cast<MemBlockHeader *>(seg->configDirP.get()) - 1;
  EXPECT_STREQ(static_cast<const char *>(sxPtr(dirHdr->tag)), "configDirP");
  EXPECT_EQ(dirHdr->size, static_cast<int>(strlen(ConfigDirP) + 1));

  EXPECT_TRUE(seg->gblFSP.isNull());
  EXPECT_TRUE(seg->clusterCfg.isNull());
  for (const KPtr<void> &a : seg->anchors)
    EXPECT_TRUE(a.isNull());
  for (const KPtr<void> &a : seg->revokeAnchors)
    EXPECT_TRUE(a.isNull());
}

TEST_F(SegmentTest, ALongProgramNameIsCutToItsField)
{
  std::string longName(100, 'n');
  char *a, *b;
  InitMainProcess(longName.data(), &a, &b);
  EXPECT_EQ(std::string(shSeg()->programName), longName.substr(0, 63));
}

}  // namespace
