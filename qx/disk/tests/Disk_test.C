// The disk object and its scheduler as the daemon runs them, with the
// module's disk commands played in process (diskTestSupport.h): the file
// and kernel paths, range checks, fault points and error recovery against
// a fake stripe group, quiesce, the NSD switch against a fake client, the
// size search, statistics and their dumps, histograms and the I/O history,
// and the order of writes and flushes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qx/cfgmgr/NodeLeaseState.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/disk/DiskFlush.h"
#include "qx/disk/DiskIOHistory.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/tests/childTestSupport.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

class DiskTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    path = makeTempDisk(1 << 20);
    fakeKernelDevice() = FakeKernelDevice();
    resetSGServices();
    // No manager here: a failed disk is marked down and the file system
    // goes on.
    sgMgrRequests.diskFailed = markDisksDownForTest;
    nsdClientOps = {nsdOpenNone, nsdCloseNone, nsdDoIONone, getNsdInfoNone, nsdLookupNone};
  }
  void TearDown() override
  {
    dropTestDisk(d);
    if (fakeKernelDevice().fd >= 0)
      close(fakeKernelDevice().fd);
    unlink(path.c_str());
  }
  Disk *open(const char *driver = "file", int sectorSize = 512, StripeGroup *sgP = nullptr, int flags = 0)
  {
    Errno err = E_OK;
    d = openTestDisk(path, driver, sectorSize, sgP, sgP != nullptr ? 0 : -1, &err, flags);
    EXPECT_EQ(err, E_OK);
    return d;
  }
  // A disk opened on the kernel path (driver "disk", kept local).
  Disk *openKernel(int sectorSize = 512, StripeGroup *sgP = nullptr)
  {
    FakeKernelDevice &dev = fakeKernelDevice();
    dev.fd = ::open(path.c_str(), O_RDWR);
    dev.sectorSize = sectorSize;
    dev.bytes = 1 << 20;
    return open("disk", sectorSize, sgP, DOPEN_KEEP_DISK);
  }
  Errno io(DiskOperation op, int64_t sector, int n, Buffer *b, unsigned failDisk = 0, int flags = 0)
  {
    return d->doIO(op, d->diskIndex == -1 ? -1 : d->diskIndex + 1, sector, n, b, btData, nullptr, nullptr, 0, flags, failDisk,
                   op == DiskRead, -1, 0);
  }
  // A stripe group with this disk as index 0.
  StripeGroup *fsWithDisk()
  {
    Errno err = E_OK;
    auto *sg = new StripeGroup("/dev/fs1", nullptr, &err);
    EXPECT_EQ(err, E_OK);
    auto *rec = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
    memset(static_cast<void *>(rec), 0, sizeof *rec);
    rec->availability = DiskAvailable;
    sg->sgDesc.diskDataPP[0] = rec;
    sg->sgDesc.nDiskDataItems = 1;
    sg->useNsdServer = NsdAccessAsNeeded;
    sg->sgDesc.longIOWarnLen = HiResTime();
    sgs.emplace_back(sg);
    return sg;
  }

  std::string path;
  Disk *d = nullptr;
  std::vector<std::unique_ptr<StripeGroup>> sgs;
};

TEST_F(DiskTest, ParsersCompareExactlyInTableOrder)
{
  EXPECT_EQ(Disk::driverType2val("nsd"), 3);
  EXPECT_EQ(Disk::driverType2val("tape"), 0);
  EXPECT_EQ(Disk::ftType2val("PR"), 1);
  EXPECT_EQ(Disk::ftType2val("nothing"), 2);
  EXPECT_EQ(Disk::dskAccessType2val("never"), 0);
  EXPECT_EQ(Disk::dskAccessType2val("Always"), 4);
}

TEST_F(DiskTest, NeverOpenedDiskAndFaultPointNames)
{
  Errno err = E_OK;
  auto *a = new Disk("sdq", "disk", 512, nullptr, -1, &err, 0, ftUnknown);
  auto *b = new Disk("sdq", "disk", 512, nullptr, -1, &err, 0, ftUnknown);
  std::string na = a->diskErrorName, nb = b->diskErrorName;
  int seqA = atoi(na.substr(na.rfind('.') + 1).c_str());
  EXPECT_EQ(nb, "diskError.sdq." + std::to_string(seqA + 1));
  EXPECT_EQ(std::string(b->diskSpecErrorName), "diskSpecError.sdq." + std::to_string(seqA + 1));
  Buffer *buf = testBuffer(512);
  EXPECT_EQ(a->doIO(DiskRead, -1, 8, 1, buf, btData, nullptr, nullptr, 0, 0, 0, 1, -1, 0), E_DISK_NOT_OPEN);
  StripeGroup *sgP = fsWithDisk();
  sgP->panicked = 1;
  a->sgP = sgP;
  EXPECT_EQ(a->doIO(DiskRead, -1, 8, 1, buf, btData, nullptr, nullptr, 0, 0, 0, 1, -1, 0), E_PANIC);
  a->sgP = nullptr;
  delete buf;
  delete a;
  delete b;
}

// A disk file ends where its data ends: a read that meets the end of the
// file before the end of its area, and a write that would go past it (and
// grow the file), are I/O errors, the file left as it was.
TEST_F(DiskTest, FileTransfersPastTheEndOfTheFileFailAndRangeChecks)
{
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  open();
  EXPECT_EQ(d->totalSectors, 2);
  Buffer *b = testBuffer(4096, 0x55);
  EXPECT_EQ(io(DiskRead, 0, 1, b), E_OK);
  EXPECT_EQ(io(DiskRead, 1, 4, b), E_IO);
  EXPECT_EQ(io(DiskRead, 1, 1, b), E_IO);  // the last sector is not whole
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  EXPECT_EQ(io(DiskWrite, 6, 2, b), E_OK);
  EXPECT_EQ(io(DiskWrite, 7, 2, b), E_IO);
  EXPECT_EQ(io(DiskWrite, 9, 1, b), E_IO);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(io(DiskRead, 6, 2, b), E_OK);
  d->diskSize = 8;
  EXPECT_EQ(io(DiskRead, 7, 1, b), E_OK);
  EXPECT_EQ(io(DiskRead, 7, 2, b), 6);
  EXPECT_EQ(io(DiskRead, -1, 1, b), 6);
  delete b;
}

// A disk file cut shorter than the disk under the daemon: a file system
// request fails however well the sectors it names still read (the file
// no longer holds what was past the cut), the recovery's test finds the
// file short of the disk's size too, and the disk is marked failed (once)
// as for any I/O error; a disk that still holds its size is only tested.
TEST_F(DiskTest, AFileCutShorterThanItsDiskFailsTheDisk)
{
  StripeGroup *sg = fsWithDisk();
  open("file", 512, sg);
  d->diskSize = 2048;  // the 1 MiB of the file
  static int reports;
  reports = 0;
  sgMgrRequests.diskFailed = [](StripeGroup *, int, const int *, const Errno *) -> Errno {
    reports++;
    return E_OK;
  };
  Buffer *b = testBuffer(4096);
  TriggerPoint::arm(d->diskSpecErrorName, 1);
  EXPECT_EQ(io(DiskRead, 1000, 8, b, 1), E_IO);
  EXPECT_EQ(reports, 0);
  ASSERT_EQ(truncate(path.c_str(), 256 << 10), 0);
  EXPECT_EQ(io(DiskRead, 100, 8, b, 1), E_DISK_UNAVAIL);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(io(DiskWrite, 1000, 8, b, 1), E_DISK_UNAVAIL);
  EXPECT_EQ(reports, 2);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 256 << 10);
  delete b;
}

// The size a disk's file system descriptor gives it: a device that is
// shorter is refused with a message naming the disk; one that is as long
// or longer takes the descriptor's size; a record without a size leaves
// the size not known.
TEST_F(DiskTest, ADeviceShorterThanItsDescriptorIsRefused)
{
  open();
  ASSERT_EQ(d->totalSectors, 2048);
  struct Case
  {
    int64_t descSectors;
    Errno want;
    int64_t size;
  } cases[] = {{2049, E_BAD_DEVICE, DiskSizeUnknown}, {2048, E_OK, 2048}, {1000, E_OK, 1000}, {0, E_OK, DiskSizeUnknown}};
  for (const Case &c : cases)
  {
    d->diskSize = DiskSizeUnknown;
    Errno err = E_OK;
    const std::string out = captureDump([&] { err = d->checkDiskSize(c.descSectors, 0); });
    EXPECT_EQ(err, c.want) << c.descSectors;
    EXPECT_EQ(d->diskSize, c.size) << c.descSectors;
    EXPECT_EQ(out.find("Disk " + path + " has 2048 sectors, fewer than the 2049 of its file system descriptor") !=
                std::string::npos,
              c.want != E_OK)
        << out;
  }
  const std::string quiet = captureDump([&] { EXPECT_EQ(d->checkDiskSize(4096, DOPEN_QUIET), E_BAD_DEVICE); });
  EXPECT_EQ(quiet, "");
}

// The direct-descriptor hook of one test: counts the direct transfers and
// how many were in flight at once, and fails them with `fail` (0: none).
struct DirectHook
{
  static DirectHook *current;
  std::mutex m;
  int inFlight = 0;
  int mostInFlight = 0;
  int calls = 0;
  int fail = 0;

  explicit DirectHook(int failArg = 0) : fail(failArg)
  {
    current = this;
    DiskSched::directTransferGateP = [](const MBDoDiskIOParms *) { return current->enter(); };
  }
  ~DirectHook()
  {
    DiskSched::directTransferGateP = nullptr;
    current = nullptr;
  }
  int enter()
  {
    std::unique_lock<std::mutex> g(m);
    calls++;
    mostInFlight = std::max(mostInFlight, ++inFlight);
    g.unlock();
    // A second transfer of the disk would enter here meanwhile.
    std::this_thread::yield();
    g.lock();
    inFlight--;
    return fail;
  }
};
DirectHook *DirectHook::current = nullptr;

// The bytes of the disk file at `offset`, read past the disk layer.
std::string fileBytes(const std::string &path, off_t offset, size_t n)
{
  std::string b(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, b.data(), n, offset), static_cast<ssize_t>(n));
  ::close(fd);
  return b;
}

TEST_F(DiskTest, ConcurrentFileTransfersKeepTheirDataOnBothDescriptors)
{
  ASSERT_EQ(truncate(path.c_str(), 16 << 20), 0);
  open();
  // ext4 under /tmp takes direct I/O and names its alignment (512); the
  // page pool's buffers meet it.
  ASSERT_GE(d->directFileHandle, 0);
  ASSERT_NE(d->directFileHandle, d->fileHandle);
  // Neither waits for the device's cache: flushes make writes durable.
  EXPECT_EQ(fcntl(d->directFileHandle, F_GETFL) & (O_DIRECT | O_DSYNC), O_DIRECT);
  EXPECT_EQ(fcntl(d->fileHandle, F_GETFL) & (O_DIRECT | O_DSYNC), 0);
  const int align = d->directFileAlign;
  EXPECT_TRUE(align >= 512 && align <= 4096 && (align & (align - 1)) == 0) << align;
  // Each case: sectors, buffer offset and first sector of thread t's area
  // (t x 256 sectors on).  Those aligned to the file system's direct-I/O
  // alignment go direct, the others through the synchronous descriptor.
  struct Case
  {
    int nSectors;
    int bufOffset;
    int sector;
  } cases[] = {
    {128, 0, 8},     // 64 KiB at a page
    {8, 0, 64},      // one page
    {3, 0, 24},      // length not a page
    {8, 512, 32},    // buffer address not a page
    {8, 0, 41},      // offset not a page
    {1, 1024, 200},  // one sector inside the buffer
    {2, 100, 220},   // buffer address not a sector
  };
  auto direct = [&](const Case &c) {
    return (static_cast<int64_t>(c.bufOffset) | c.nSectors * 512 | c.sector * 512) % align == 0;
  };
  const int nThreads = 8;
  DirectHook hook;
  std::vector<std::unique_ptr<Job>> jobs;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < nThreads; t++)
    jobs.emplace_back(new Job([&, t] {
      Buffer *b = testBuffer(128 * 512 + 1024 + 512);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(dataOf(b)) % FileDirectAlignDefault, 0u);
      for (int round = 0; round < 4; round++)
        for (const Case &c : cases)
        {
          const int64_t sector = 256 * (t + 1) + c.sector;
          const size_t len = static_cast<size_t>(c.nSectors) * 512;
          char *p = dataOf(b) + c.bufOffset;
          for (size_t i = 0; i < len; i++)
            p[i] = static_cast<char>(t * 31 + round * 7 + c.sector + static_cast<int>(i / 512));
          const std::string want(p, len);
          EXPECT_EQ(d->doIO(DiskWrite, -1, sector, c.nSectors, b, btData, nullptr, nullptr, c.bufOffset, 0, 0,
                            0, -1, 0),
                    E_OK);
          memset(p, 0, len);
          EXPECT_EQ(d->doIO(DiskRead, -1, sector, c.nSectors, b, btData, nullptr, nullptr, c.bufOffset, 0, 0, 1,
                            -1, 0),
                    E_OK);
          if (std::string(p, len) != want || fileBytes(path, sector * 512, len) != want)
            mismatches++;
        }
      delete b;
    }));
  for (auto &j : jobs)
    j->start();
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(mismatches.load(), 0);
  // Every aligned transfer, and only those, went direct, never more at
  // once than the disk's queue depth.
  int directCases = 0;
  for (const Case &c : cases)
    directCases += direct(c) ? 1 : 0;
  EXPECT_LT(directCases, static_cast<int>(std::size(cases)));
  EXPECT_EQ(hook.calls, nThreads * 4 * directCases * 2);
  EXPECT_GE(hook.mostInFlight, 1);
  EXPECT_LE(hook.mostInFlight, FileQueueDepth);
}

// A direct-descriptor hook that names each transfer by the first byte of
// its data as the transfer begins, keeps those whose byte is `held` until
// `release`, and fails with EIO those whose byte is `failing`, or every
// one while `failAll` is set.
struct GateHook
{
  static GateHook *current;
  std::mutex m;
  std::condition_variable cv;
  std::string entered;
  char held = 0;
  char failing = 0;
  std::atomic<bool> failAll{false};
  bool released = false;

  GateHook()
  {
    current = this;
    DiskSched::directTransferGateP = [](const MBDoDiskIOParms *doioP) { return current->enter(doioP); };
  }
  ~GateHook()
  {
    DiskSched::directTransferGateP = nullptr;
    current = nullptr;
  }
  int enter(const MBDoDiskIOParms *doioP)
  {
    const auto *parentP = ioPtr<MBIOParms>(doioP->parentP);
    const char c = ioPtr<char>(parentP->dataP)[doioP->ioBufOffset];
    std::unique_lock<std::mutex> g(m);
    entered += c;
    cv.notify_all();
    if (held != 0 && c == held)
      cv.wait_for(g, std::chrono::seconds(120), [&] { return released; });
    return failAll || (failing != 0 && c == failing) ? EIO : 0;
  }
  void release()
  {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
  std::string seen()
  {
    std::lock_guard<std::mutex> g(m);
    return entered;
  }
};
GateHook *GateHook::current = nullptr;

// Whether `cond` holds within a minute, asked again and again: a state
// the test waits for, never a time.
template <class F>
bool within(F cond)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond())
  {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::yield();
  }
  return true;
}

int takenFileSlots(DiskSched *s)
{
  s->mutex.acquire();
  int n = 0;
  for (const FileTransferSlot &slot : s->fileSlots)
    n += slot.seq != 0 ? 1 : 0;
  s->mutex.release();
  return n;
}

TEST_F(DiskTest, FileTransfersRunTogetherAndThoseOfTheSameSectorsInOrder)
{
  open();
  DiskSched *s = d->getSched();
  GateHook hook;
  hook.held = 'A';
  // A write of sectors 64..71 is held in its transfer; a second write of
  // the same sectors and a read of two of them arrive behind it.
  auto job = [&](DiskOperation op, int64_t sector, int n, char fill, std::string *outP = nullptr) {
    return new Job([=, this] {
      Buffer *b = testBuffer(n * 512, fill);
      EXPECT_EQ(io(op, sector, n, b), E_OK) << fill;
      if (outP != nullptr)
        *outP = std::string(dataOf(b), static_cast<size_t>(n) * 512);
      delete b;
    });
  };
  std::string readBack;
  std::unique_ptr<Job> first(job(DiskWrite, 64, 8, 'A'));
  first->start();
  EXPECT_TRUE(within([&] { return hook.seen() == "A"; }));
  std::unique_ptr<Job> second(job(DiskWrite, 64, 8, 'B'));
  second->start();
  EXPECT_TRUE(within([&] { return takenFileSlots(s) == 2; }));
  std::unique_ptr<Job> reader(job(DiskRead, 66, 2, 'R', &readBack));
  reader->start();
  bool queued = within([&] { return takenFileSlots(s) == 3; });
  EXPECT_TRUE(queued) << "a transfer of the disk waits for the held one before it is queued";
  // Meanwhile readers of other sectors come and go; writes of other
  // sectors wait, as writes go one at a time.
  std::vector<std::unique_ptr<Job>> others;
  for (int t = 0; t < 8; t++)
    others.emplace_back(job(DiskRead, 256 + 16 * t, 8, static_cast<char>('a' + t)));
  for (auto &j : others)
    j->start();
  std::unique_ptr<Job> otherWrite(job(DiskWrite, 512, 8, 'W'));
  otherWrite->start();
  std::atomic<int> othersDone{0};
  Job collector([&] {
    for (auto &j : others)
    {
      j->done.wait();
      othersDone++;
    }
  });
  collector.start();
  EXPECT_TRUE(within([&] { return othersDone.load() == 8; })) << "reads of other sectors wait for the held write";
  const std::string whileHeld = hook.seen();
  EXPECT_EQ(whileHeld.find_first_of("BRW"), std::string::npos) << whileHeld;
  hook.release();
  for (Job *j : {first.get(), second.get(), reader.get(), otherWrite.get(), &collector})
    j->done.wait();
  // The held write, then the second write, then the read, which finds it.
  std::string order;
  for (char c : hook.seen())
    if (c == 'A' || c == 'B' || c == 'R')
      order += c;
  EXPECT_EQ(order, "ABR");
  const std::string onDisk = fileBytes(path, 64 * 512, 8 * 512);
  EXPECT_EQ(std::count(onDisk.begin(), onDisk.end(), 'B'), 8 * 512) << "the first write stayed";
  EXPECT_EQ(std::count(readBack.begin(), readBack.end(), 'B'), 2 * 512) << "the read passed the second write";
  EXPECT_EQ(takenFileSlots(s), 0);
  EXPECT_EQ(s->inProgress.getNQueued(), 0);
  EXPECT_EQ(s->queueDepth[0], 0);
}

TEST_F(DiskTest, FailedFileTransfersAmongManyAreTheirOwnAndEveryOneIsCounted)
{
  ASSERT_EQ(truncate(path.c_str(), 16 << 20), 0);
  StripeGroup *sg = fsWithDisk();
  open("file", 512, sg);
  // Writes of the byte 'X' fail; later every transfer fails, the
  // recovery's test read too.  The report marks the disk unavailable, so
  // one report stands for every failed request.
  static std::atomic<int> reports;
  reports = 0;
  sgMgrRequests.diskFailed = [](StripeGroup *sgP, int, const int *, const Errno *) -> Errno {
    reports++;
    sgP->sgDesc.diskDataPP[0]->availability = DiskUnavailable;
    return E_OK;
  };
  GateHook hook;
  hook.failing = 'X';
  const int nThreads = 8, rounds = 40;
  std::atomic<int> failed{0}, bad{0};
  std::atomic<int64_t> bytesOk{0};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < nThreads; t++)
    jobs.emplace_back(new Job([&, t] {
      Buffer *b = testBuffer(8 * 512);
      for (int r = 0; r < rounds; r++)
      {
        const int64_t sector = 64 + 64 * t + 8 * (r % 4);
        const char fill = r % 10 == 3 ? 'X' : static_cast<char>('a' + t);
        memset(dataOf(b), fill, 8 * 512);
        Errno w = io(DiskWrite, sector, 8, b, 0);
        memset(dataOf(b), 0, 8 * 512);
        Errno rd = io(DiskRead, sector, 8, b, 0);
        if (fill == 'X')
        {
          failed += w == E_IO ? 1 : 0;
          bad += w == E_IO ? 0 : 1;
        }
        else if (w != E_OK || rd != E_OK || dataOf(b)[0] != fill)
          bad++;
        bytesOk += (w == E_OK ? 4096 : 0) + (rd == E_OK ? 4096 : 0);
      }
      delete b;
    }));
  for (auto &j : jobs)
    j->start();
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed.load(), nThreads * (rounds / 10));
  EXPECT_EQ(reports.load(), 0);  // requests that do not fail the disk
  uint64_t bytes = 0, reads = 0, writes = 0;
  d->IOStats(&bytes, &reads, &writes);
  EXPECT_EQ(reads, static_cast<uint64_t>(nThreads * rounds));
  EXPECT_EQ(writes, static_cast<uint64_t>(nThreads * rounds));
  EXPECT_EQ(bytes, static_cast<uint64_t>(bytesOk.load()));

  // Now every transfer fails and the requests fail the disk: it is
  // reported once, every request ends unavailable, none is left behind.
  hook.failAll = true;
  jobs.clear();
  std::atomic<int> unavailable{0};
  // The recovery's test read takes a buffer meanwhile, which may steal a
  // stealable one that nothing owns: these are not stealable.
  std::vector<Buffer *> bufs;
  for (int t = 0; t < nThreads; t++)
  {
    bufs.push_back(newBuffer(8 * 512, btData, 0, nullptr, 0, 0));
    jobs.emplace_back(new Job([&, t] {
      unavailable += io(DiskWrite, 64 + 64 * t, 8, bufs[t], 1) == E_DISK_UNAVAIL ? 1 : 0;
    }));
  }
  for (auto &j : jobs)
    j->start();
  for (auto &j : jobs)
    j->done.wait();
  for (Buffer *b : bufs)
    delete b;
  EXPECT_EQ(unavailable.load(), nThreads);
  EXPECT_EQ(reports.load(), 1);
  DiskSched *s = d->getSched();
  EXPECT_EQ(takenFileSlots(s), 0);
  EXPECT_EQ(s->inProgress.getNQueued(), 0);
  EXPECT_EQ(s->queueDepth[0], 0);
  EXPECT_EQ(s->ioState, ioAll);
}

// Writes waiting behind a running one that continue each other on either
// side go in one transfer when the first of them gets its turn; a write
// that an earlier transfer shares sectors with waits its turn (a read
// queued before it finds the old data), and a write of the run that
// fails, failing the run, fails alone.
TEST_F(DiskTest, WaitingWritesThatContinueEachOtherGoInOneTransfer)
{
  open("file", 512, fsWithDisk());
  DiskSched *s = d->getSched();
  GateHook hook;
  hook.held = 'A';
  hook.failing = 'X';
  struct Piece
  {
    char fill;
    DiskOperation op;
    int64_t sector;
    int n;
    Errno want;
  };
  // In their order of arrival, behind the held write A: B leads the run;
  // R reads W's sectors, A's and C's, so it waits for W and holds C back;
  // D and X continue B to the right, E continues the run to the left (and
  // C would continue E).
  const Piece pieces[] = {
    {'A', DiskWrite, 64, 8, E_OK}, {'B', DiskWrite, 88, 8, E_OK},  {'W', DiskWrite, 56, 8, E_OK},
    {'R', DiskRead, 56, 24, E_OK}, {'C', DiskWrite, 72, 8, E_OK},  {'D', DiskWrite, 96, 8, E_OK},
    {'X', DiskWrite, 104, 8, E_IO}, {'E', DiskWrite, 80, 8, E_OK},
  };
  std::string readBack;
  std::vector<std::unique_ptr<Job>> jobs;
  const uint64_t carriedBefore = DiskSched::nCarriedWrites;
  for (const Piece &p : pieces)
  {
    jobs.emplace_back(new Job([&, p] {
      Buffer *b = testBuffer(p.n * 512, p.fill);
      EXPECT_EQ(io(p.op, p.sector, p.n, b), p.want) << p.fill;
      if (p.op == DiskRead)
        readBack = std::string(dataOf(b), static_cast<size_t>(p.n) * 512);
      delete b;
    }));
    jobs.back()->start();
    if (p.fill == 'A')
      EXPECT_TRUE(within([&] { return hook.seen() == "A"; }));
    else
      EXPECT_TRUE(within([&] { return takenFileSlots(s) == static_cast<int>(jobs.size()); })) << p.fill;
  }
  hook.release();
  for (auto &j : jobs)
    j->done.wait();
  // E, B, D and X in one transfer (three carried), which X fails: each
  // then on its own.  Then W, R and C one after the other.
  EXPECT_EQ(DiskSched::nCarriedWrites - carriedBefore, 3u);
  EXPECT_EQ(hook.seen(), "AEBDXEBDXWRC");
  EXPECT_EQ(readBack, std::string(8 * 512, 'W') + std::string(8 * 512, 'A') + std::string(8 * 512, '\0'));
  std::string want = std::string(8 * 512, 'W') + std::string(8 * 512, 'A') + std::string(8 * 512, 'C') +
                     std::string(8 * 512, 'E') + std::string(8 * 512, 'B') + std::string(8 * 512, 'D');
  EXPECT_EQ(fileBytes(path, 56 * 512, want.size()), want);
  EXPECT_EQ(takenFileSlots(s), 0);
  EXPECT_EQ(s->inProgress.getNQueued(), 0);
  EXPECT_EQ(s->queueDepth[0], 0);
}

TEST_F(DiskTest, DirectTransferRefusedFallsBackOrFails)
{
  open();
  ASSERT_GE(d->directFileHandle, 0);
  // A direct transfer refused with 22 (the file system wants a larger
  // alignment) is done through the synchronous descriptor; another error
  // fails the request with the whole length missing.
  struct Case
  {
    int hostErr;
    Errno want;
  } cases[] = {{EINVAL, E_OK}, {EIO, E_IO}, {ENOSPC, KovaErrno(ENOSPC)}};
  Buffer *b = testBuffer(8192);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.hostErr);
    memset(dataOf(b), 0, 8192);
    ASSERT_EQ(io(DiskWrite, 16, 16, b), E_OK);
    DirectHook hook(c.hostErr);
    memset(dataOf(b), c.hostErr, 8192);
    EXPECT_EQ(io(DiskWrite, 16, 16, b), c.want);
    const std::string expect(8192, c.want == E_OK ? static_cast<char>(c.hostErr) : '\0');
    EXPECT_EQ(fileBytes(path, 16 * 512, 8192), expect);
    memset(dataOf(b), 0x77, 8192);
    EXPECT_EQ(io(DiskRead, 16, 16, b), c.want);
    if (c.want == E_OK)
    {
      EXPECT_EQ(std::string(dataOf(b), 8192), expect);
    }
    EXPECT_EQ(hook.calls, 2);
  }
  delete b;
}

TEST_F(DiskTest, OutOfRangeFileSystemRequestIsLoggedAndRefused)
{
  StripeGroup *sg = fsWithDisk();
  open("file", 512, sg);
  d->diskSize = 100;
  Buffer *b = testBuffer(1024);
  static std::vector<std::string> lines;
  lines.clear();
  auto savedWrite = syslogWriteP;
  syslogWriteP = [](int, const char *line) {
    lines.push_back(line);
    return 0;
  };
  int savedEnabled = shSeg()->errLogEnabled;
  shSeg()->errLogEnabled = 1;
  EXPECT_EQ(io(DiskRead, 98, 2, b, 1), E_OK);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(io(DiskRead, 99, 2, b, 1), E_VALIDATE);
  shSeg()->errLogEnabled = savedEnabled;
  syslogWriteP = savedWrite;
  int entries = 0;
  for (const std::string &l : lines)
    entries += l.find("Error=BRIX_FSSTRUCT, ID=0x94B1F045") != std::string::npos &&
               l.find("/dev/fs1") != std::string::npos;
  EXPECT_EQ(entries, 1) << ::testing::PrintToString(lines);
  // Sense data: code 110, the address (disk 1, sector 99), 2 sectors, type 6.
  std::string hex;
  for (const std::string &l : lines)
    if (l.find("Sense Data") == std::string::npos)
      for (char c : l.substr(l.find(":   ") + 4))
        if (c != ' ')
          hex += c;
  EXPECT_EQ(hex.rfind("6E0000000001000000000000006302000600", 0), 0u) << hex;
  delete b;
}

TEST_F(DiskTest, KernelPathTransfersAndRefusesSectorZero)
{
  openKernel();
  EXPECT_EQ(d->devType, 'x');
  EXPECT_EQ(d->devSubT, 'y');
  EXPECT_EQ(d->totalSectors, 2048);
  Buffer *b = testBuffer(4096, 0x5A);
  EXPECT_EQ(io(DiskWrite, 8, 8, b), E_OK);
  memset(dataOf(b), 0, 4096);
  EXPECT_EQ(io(DiskRead, 8, 8, b), E_OK);
  EXPECT_EQ(dataOf(b)[4095], 0x5A);
  EXPECT_EQ(io(DiskWrite, 0, 1, b), E_SECTOR_ZERO);
  EXPECT_EQ(io(DiskRead, 0, 1, b), E_OK);
  delete b;
}

TEST_F(DiskTest, InvalidateWritesEightOneAndTheSectorOfByte4096)
{
  struct Case
  {
    int sectorSize;
    std::vector<int64_t> sectors;
  } cases[] = {{512, {8, 1, 8}}, {4096, {8, 1}}};
  for (const Case &c : cases)
  {
    openKernel(c.sectorSize);
    std::vector<int64_t> seen;
    fakeKernelDevice().beforeIO = [&](MBDoDiskIOParms *r) {
      seen.push_back(static_cast<int64_t>(r->diskAddr.getSector()));
      return 0;
    };
    Buffer *b = newBuffer(c.sectorSize, btDiskDesc, 0, nullptr, 0, 0);
    EXPECT_EQ(d->invalidate(b), E_OK);
    EXPECT_EQ(seen, c.sectors) << c.sectorSize;
    // A failing first write stops it.
    seen.clear();
    fakeKernelDevice().beforeIO = [&](MBDoDiskIOParms *r) {
      seen.push_back(static_cast<int64_t>(r->diskAddr.getSector()));
      return E_IO;
    };
    EXPECT_EQ(d->invalidate(b), E_IO);
    EXPECT_EQ(seen, std::vector<int64_t>{8});
    delete b;
    dropTestDisk(d);
    d = nullptr;
    close(fakeKernelDevice().fd);
    fakeKernelDevice() = FakeKernelDevice();
  }
}

TEST_F(DiskTest, FaultPointsAndDiskFailureReports)
{
  StripeGroup *sg = fsWithDisk();
  openKernel(512, sg);
  Buffer *b = testBuffer(512);
  TriggerPoint::arm(d->diskSpecErrorName, 1);
  EXPECT_EQ(io(DiskRead, 8, 1, b), E_IO);
  EXPECT_EQ(io(DiskRead, 8, 1, b), E_OK);

  // diskError: every completion fails, the recovery's test read too, so a
  // file system request marks the disk failed: once, and the request ends
  // with 217.
  static int reports;
  reports = 0;
  sgMgrRequests.diskFailed = [](StripeGroup *, int, const int *, const Errno *) -> Errno {
    reports++;
    return E_OK;
  };
  TriggerPoint::arm(d->diskErrorName, 0);
  EXPECT_EQ(io(DiskRead, 8, 1, b, 1), E_DISK_UNAVAIL);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(io(DiskRead, 8, 1, b, 0), E_IO);

  // A failing report panics the file system: 666.
  sgMgrRequests.diskFailed = [](StripeGroup *, int, const int *, const Errno *) -> Errno { return 5; };
  EXPECT_EQ(io(DiskRead, 8, 1, b, 1), E_PANIC);
  EXPECT_EQ(sg->panicked, 1);
  EXPECT_EQ(sg->panicReason, 5);
  TriggerPoint::arm(d->diskErrorName, -1);
  EXPECT_EQ(d->getSched()->ioState, ioAll);
  delete b;
}

TEST_F(DiskTest, QuiescingDiskRefusesAndItsLastCompletionClosesIt)
{
  open();
  Buffer *b = testBuffer(512);
  EXPECT_EQ(d->getSched()->quiesce(1), 0);
  EXPECT_EQ(d->getSched()->ioState, ioQuiescing);
  // Outside a file system the refused request ends with E_IO; the device
  // closed with reason 211.
  EXPECT_EQ(io(DiskRead, 8, 1, b), E_IO);
  EXPECT_FALSE(d->isOnline());
  EXPECT_EQ(d->fileHandle, -1);
  EXPECT_EQ(d->devOpenErr, E_DISK_QUIESCING);
  d->resetIOifQuiescing();
  EXPECT_EQ(d->getSched()->ioState, ioAll);
  delete b;
}

// A file system's disk is written only under its home cluster's disk
// lease: a node whose lease ran out may have been declared failed and its
// log recovered by others, so its transfers wait for a renewal and fail
// once the cluster is lost, leaving the disk as it was. Without disk
// leases (the setting off, or no home cluster) nothing waits.
TEST_F(DiskTest, TransfersWaitForTheHomeClustersLeaseAndFailWhenItIsLost)
{
  auto *cc = new ClusterConfiguration(3, 0x77);
  StripeGroup *sg = fsWithDisk();
  open("file", 512, sg);
  Buffer *b = testBuffer(512, 0x5A);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto sectorByte = [&](int64_t sector) {
    unsigned char c = 0;
    EXPECT_EQ(pread(fd, &c, 1, sector * 512), 1);
    return c;
  };
  auto setLease = [&](double fromNowSeconds) {
    cc->gpdMutex.acquire();
    cc->leaseState.leaseEnd = tickAddSecs(tickNow(), fromNowSeconds);
    cc->leaseWaitCond.broadcast(E_OK);
    cc->gpdMutex.release();
  };

  // No home cluster, and a home cluster without disk leases: no lease
  // needed, though none was ever obtained.
  EXPECT_EQ(io(DiskWrite, 8, 1, b), E_OK);
  sg->homeClusterP = cc;
  cc->leaseState.useDiskLease = false;
  EXPECT_EQ(io(DiskWrite, 9, 1, b), E_OK);
  EXPECT_EQ(sectorByte(9), 0x5A);

  // Leases in force and this node's valid: the transfer goes through.
  cc->leaseState.useDiskLease = true;
  setLease(60);
  EXPECT_EQ(io(DiskWrite, 10, 1, b), E_OK);
  EXPECT_EQ(sectorByte(10), 0x5A);

  // Run out: asked without waiting the scheduler answers 714; a write
  // waits, reaches nothing meanwhile, and goes through once renewed.
  setLease(-600);
  EXPECT_EQ(d->getSched()->haveDiskLease(0), E_LEASE_EXPIRED);
  std::atomic<int> result{-1};
  auto waitingForLease = [&] { return sleepersOn(&cc->leaseWaitCond.condvarEventWordP) == 1; };
  Job writer([&] { result = io(DiskWrite, 11, 1, b); });
  writer.start();
  ASSERT_TRUE(eventually(waitingForLease));
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(sectorByte(11), 0);
  setLease(60);
  writer.done.wait();
  EXPECT_EQ(result.load(), E_OK);
  EXPECT_EQ(sectorByte(11), 0x5A);

  // Run out and then lost (quorum loss handling started): the waiting
  // write fails with 668 and the disk keeps what it had; a read too.
  setLease(-600);
  result = -1;
  Job lost([&] { result = io(DiskWrite, 12, 1, b); });
  lost.start();
  ASSERT_TRUE(eventually(waitingForLease));
  cc->gpdMutex.acquire();
  cc->quorumLossStarted = true;
  cc->leaseWaitCond.broadcast(E_OK);
  cc->gpdMutex.release();
  lost.done.wait();
  EXPECT_EQ(result.load(), E_QUORUM_LOST);
  EXPECT_EQ(sectorByte(12), 0);
  EXPECT_EQ(io(DiskRead, 10, 1, b), E_QUORUM_LOST);
  EXPECT_EQ(d->getSched()->ioState, ioAll);
  EXPECT_TRUE(d->isOnline());

  sg->homeClusterP = nullptr;
  close(fd);
  delete b;
  delete cc;
}

// A lease-fenced write counts in the in-flight slot of its file system's
// home cluster (the number of that cluster's dead-man switch); other
// fences and exempt writes count in the common slot.
TEST_F(DiskTest, ALeaseFencedWriteCountsInItsHomeClustersSlot)
{
  auto *cc = new ClusterConfiguration(3, 0x77);
  cc->leaseState.useDiskLease = false;
  StripeGroup *sg = fsWithDisk();
  openKernel(512, sg);
  Buffer *b = testBuffer(512, 0x5A);
  static int slot;
  fakeKernelDevice().beforeIO = [](MBDoDiskIOParms *doioP) {
    slot = doioP->dmsIndex;
    return 0;
  };
  struct Case
  {
    const char *name;
    int fence;
    ClusterConfiguration *home;
    int slot;
  } cases[] = {
      {"lease fence, remote home cluster", ftDLEASE, cc, 3},
      {"lease fence, no home cluster", ftDLEASE, nullptr, 0},
      {"exclusive-reservation fence", ftWEXD, cc, DMS_COMMON_INDEX},
      {"fence not known", ftUnknown, cc, DMS_COMMON_INDEX},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    d->fenceType = c.fence;
    sg->homeClusterP = c.home;
    slot = -1;
    EXPECT_EQ(io(DiskWrite, 8, 1, b), E_OK);
    EXPECT_EQ(slot, c.slot);
  }
  sg->homeClusterP = nullptr;
  delete b;
  delete cc;
}

TEST_F(DiskTest, CloseRefusedWhileRequestsRunClosesNothing)
{
  openKernel();
  Buffer *b = testBuffer(512);
  Latch inIO, release;
  fakeKernelDevice().beforeIO = [&](MBDoDiskIOParms *) {
    inIO.open();
    release.wait();
    return 0;
  };
  // Collected while quiescing: the request fails and, being the last,
  // closes the device.
  Job reader([&] { EXPECT_EQ(io(DiskRead, 8, 1, b), E_IO); });
  reader.start();
  inIO.wait();
  int fd = d->fileHandle;
  EXPECT_EQ(d->devClose(1, E_OK), E_DISK_QUIESCING);
  EXPECT_TRUE(d->isOnline());
  EXPECT_EQ(d->fileHandle, fd);
  release.open();
  reader.done.wait();
  EXPECT_FALSE(d->isOnline());
  EXPECT_EQ(d->fileHandle, -1);
  delete b;
}

TEST_F(DiskTest, SizeSearchFindsTheFirstUnreadableSector)
{
  openKernel();
  d->totalSectors = 0;
  fakeKernelDevice().firstBadSector = 1000;
  int64_t size = -1;
  EXPECT_EQ(d->calcDiskSize(&size), E_OK);
  EXPECT_EQ(size, 1000);
  fakeKernelDevice().firstBadSector = 0;
  EXPECT_EQ(d->calcDiskSize(&size), E_IO);
  EXPECT_EQ(size, 0);
}

// A fake NSD whose local device fails: the switch to the server.
struct FakeNsd
{
  static inline int transfers = 0;
  static Errno open(ClusterConfiguration *, const char *, int, NsdClientDisk **cpp)
  {
    auto *c = new NsdClientDisk();
    c->localServer = 1;
    c->nServers = 1;
    c->priServerDefined = 1;
    c->sameSubnet = 1;
    snprintf(c->localDevName, sizeof c->localDevName, "%s", testPath.c_str());
    snprintf(c->localDevType, sizeof c->localDevType, "generic");
    *cpp = c;
    return E_OK;
  }
  static void close(NsdClientDisk *c) { delete c; }
  static Errno doIO(NsdClientDisk *, int, int, int64_t, int, Buffer *, char *, uint32_t, int, int, int64_t,
                    uint32_t *serverP)
  {
    __atomic_add_fetch(&transfers, 1, __ATOMIC_SEQ_CST);
    *serverP = 0x0100000A;
    return E_OK;
  }
  static inline std::string testPath;
};

TEST_F(DiskTest, LocalEioSwitchesAnNsdToItsServerOnce)
{
  FakeNsd::testPath = path;
  FakeNsd::transfers = 0;
  nsdClientOps = {FakeNsd::open, FakeNsd::close, FakeNsd::doIO, getNsdInfoNone, nsdLookupNone};
  StripeGroup *sg = fsWithDisk();
  sg->useNsdServer = 2;
  FakeKernelDevice &dev = fakeKernelDevice();
  dev.fd = ::open(path.c_str(), O_RDWR);
  dev.bytes = 1 << 20;
  Errno err = E_OK;
  d = openTestDisk(path, "nsd", 512, sg, 0, &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_EQ(d->devType, 'x');
  // Two requests fail locally at once: one message, the second waits for
  // the first recovery and is repeated through the server.
  Latch both;
  static int inFlight;
  inFlight = 0;
  dev.beforeIO = [&](MBDoDiskIOParms *) {
    if (__atomic_add_fetch(&inFlight, 1, __ATOMIC_SEQ_CST) == 2)
      both.open();
    both.wait();
    return E_IO;
  };
  TriggerPoint::arm(d->diskErrorName, 0);  // the descriptor test fails too
  Buffer *b1 = testBuffer(512), *b2 = testBuffer(512);
  std::string out = captureDump([&] {
    Job r1([&] { EXPECT_EQ(io(DiskRead, 8, 1, b1, 1), E_OK); });
    Job r2([&] { EXPECT_EQ(io(DiskRead, 9, 1, b2, 1), E_OK); });
    r1.start();
    r2.start();
    r1.done.wait();
    r2.done.wait();
  });
  TriggerPoint::arm(d->diskErrorName, -1);
  size_t first = out.find("Local access to " + path + " failed with EIO, switching to access the disk remotely.");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Local access", first + 1), std::string::npos) << out;
  EXPECT_EQ(FakeNsd::transfers, 2);
  EXPECT_EQ(d->lanAttached, 1);
  EXPECT_EQ(d->devType, 'Z');
  EXPECT_EQ(d->fileHandle, 0);
  EXPECT_EQ(d->relAcctime, 1);
  // Later requests go through the server; sector 0 is refused there too.
  EXPECT_EQ(io(DiskRead, 8, 1, b1), E_OK);
  EXPECT_EQ(io(DiskWrite, 0, 1, b1), E_SECTOR_ZERO);
  std::string hist = captureDump([] { DiskIOHistory::theHistoryP->printQueue(); });
  delete b1;
  delete b2;
}

// An NSD's display ends with its client's lines, before the scheduler's.
TEST_F(DiskTest, AnNsdsDisplayHasItsClientsLines)
{
  FakeNsd::testPath = path;
  nsdClientOps = {FakeNsd::open, FakeNsd::close, FakeNsd::doIO, getNsdInfoNone, nsdLookupNone};
  nsdClientOps.ncDump = [](const NsdClientDisk *c) { dprintf("  client of %s\n", c->localDevName); };
  StripeGroup *sg = fsWithDisk();
  FakeKernelDevice &dev = fakeKernelDevice();
  dev.fd = ::open(path.c_str(), O_RDWR);
  dev.bytes = 1 << 20;
  Errno err = E_OK;
  d = openTestDisk(path, "nsd", 512, sg, 0, &err);
  ASSERT_EQ(err, E_OK);
  std::string out = captureDump([&] { d->display(); });
  EXPECT_NE(out.find("\n  client of " + path + "\n  Scheduling state:\n"), std::string::npos) << out;
}

TEST_F(DiskTest, NeverOrAsfoundFailsTheDiskInsteadOfSwitching)
{
  for (int setting : {0, 3})
  {
    FakeNsd::testPath = path;
    nsdClientOps = {FakeNsd::open, FakeNsd::close, FakeNsd::doIO, getNsdInfoNone, nsdLookupNone};
    StripeGroup *sg = fsWithDisk();
    sg->useNsdServer = setting;
    FakeKernelDevice &dev = fakeKernelDevice();
    dev.fd = ::open(path.c_str(), O_RDWR);
    dev.bytes = 1 << 20;
    dev.beforeIO = [](MBDoDiskIOParms *) { return E_IO; };
    Errno err = E_OK;
    d = openTestDisk(path, "nsd", 512, sg, 0, &err);
    ASSERT_EQ(err, E_OK) << setting;
    TriggerPoint::arm(d->diskErrorName, 0);
    Buffer *b = testBuffer(512);
    EXPECT_EQ(io(DiskRead, 8, 1, b, 1), E_DISK_UNAVAIL) << setting;
    EXPECT_EQ(d->lanAttached, 0);
    TriggerPoint::arm(d->diskErrorName, -1);
    delete b;
    dropTestDisk(d);
    d = nullptr;
    close(dev.fd);
    dev = FakeKernelDevice();
  }
}

// ---- Statistics and dumps

TEST_F(DiskTest, SchedulerDumpGoldenText)
{
  open();
  DiskSched *s = d->getSched();
  Buffer *b = testBuffer(600 * 512);
  EXPECT_EQ(io(DiskWrite, 8, 600, b), E_OK);
  EXPECT_EQ(io(DiskRead, 8, 4, b), E_OK);
  // A queue depth of 12 held for a while counts under "Qlen >=9".
  s->mutex.acquire();
  s->resetStats();
  HiResTime t = s->lastUtilUpdate[0];
  s->updateUtilization(t, 12, 0);
  s->updateUtilization(t + HiResTime(0u, 500000000u), -12, 0);
  s->mutex.release();
  std::string out = captureDump([&] { s->dump(); });
  EXPECT_NE(out.find("  Scheduling state:\n    devId "), std::string::npos) << out;
  EXPECT_NE(out.find(" state 'all I/O'\n    direct I/Os in progress: 0\n    read operations completed: 0\n"
                     "    write operations completed: 0\n    full-block read operations <= 1 sec: 0\n"
                     "    full-block write operations <= 1 sec: 0\n    total bytes transferred: 0\n"
                     "    direct transfers made by the module: 0, bytes 0\n    writes done "),
            std::string::npos)
    << out;
  EXPECT_NE(out.find(" fresh directory blocks not yet flushed:\n    Utilization statistics over last "),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("          Qlen >=9: "), std::string::npos) << out;
  EXPECT_EQ(out.find("total reads"), std::string::npos) << out;

  ASSERT_EQ(DiskSched::resetIOCountDetail(), E_OK);
  EXPECT_EQ(io(DiskWrite, 8, 600, b), E_OK);
  EXPECT_EQ(io(DiskRead, 8, 4, b), E_OK);
  out = captureDump([&] { s->dump(); });
  EXPECT_NE(out.find("    read operations completed: 1\n    write operations completed: 1\n"), std::string::npos)
    << out;
  EXPECT_NE(out.find("        total reads 1 total writes 1\n              1 read data\n"
                     "              1 write data\n"),
            std::string::npos)
    << out;
  out = captureDump([] { DiskSched::displayIOCountDetail(); });
  EXPECT_NE(out.find("\nI/O counts by thread name and buffer type:\n"
                     "------------------------------------------\n"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("  data: 1 reads 1 writes\n    Average read size 4.00 sectors\n"
                     "    Average write size 512.00 sectors\n"
                     "      4 sectors:      1 reads      0 writes\n"
                     "    512 or more sectors:      0 reads      1 writes\n"),
            std::string::npos)
    << out;
  // Requests of message-handler threads count in one row.
  Job handler([&] {
    Thread *me = Thread::currentThP();
    ThreadName was = me->name;
    me->name = FirstMsgHandlerThread + 3;
    EXPECT_EQ(io(DiskRead, 8, 1, b), E_OK);
    me->name = was;
  });
  handler.start();
  handler.done.wait();
  out = captureDump([] { DiskSched::displayIOCountDetail(); });
  EXPECT_NE(out.find("  MsgHandlers: 1 reads\n          1 read data\n"), std::string::npos) << out;
  delete b;
}

TEST_F(DiskTest, DiskDisplayGoldenText)
{
  open();
  d->sectorSize = 512;
  std::string out = captureDump([&] { d->display(); });
  char head[160];
  snprintf(head, sizeof head, "\nState of Disk %s (devId %08X devType Z devSubT Z):\n  Size is %lld (0x%llX) sectors\n",
           path.c_str(), d->devId[0], 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFULL);
  EXPECT_EQ(out.rfind(head, 0), 0u) << out;
  EXPECT_NE(out.find("  Disk is online and is formatted, devOpenErr 0\n"
                     "  SG descriptor area at sector 8 for 0 sectors = 0k\n"
                     "  totalSectors 2048 sectorSize 512\n"
                     "  maxRequestSectors 4194303 trackBoundarySectors 0 startPhysicalSector 0\n"
                     "  firstPaxosSector 4090, nPaxosSectors 8\n"
                     "  dtype 'file' relAcctime 0\n  Scheduling state:\n"),
            std::string::npos)
    << out;
}

TEST_F(DiskTest, StatsAccumulateAndFullBlockEstimates)
{
  StripeGroup *sg = fsWithDisk();
  sg->fullBlockSectors = 8;
  open("file", 512, sg);
  Buffer *b = testBuffer(4096);
  EXPECT_EQ(io(DiskWrite, 8, 8, b), E_OK);
  EXPECT_EQ(io(DiskRead, 8, 8, b), E_OK);
  EXPECT_EQ(io(DiskRead, 8, 1, b), E_OK);
  uint64_t bytes = 0, reads = 0, writes = 0;
  d->IOStats(&bytes, &reads, &writes);
  d->IOStats(&bytes, &reads, &writes);
  EXPECT_EQ(bytes, 2u * (4096 + 4096 + 512));
  EXPECT_EQ(reads, 4u);
  EXPECT_EQ(writes, 2u);
  double r = -1, w = -1;
  d->updateIOTimeEstimatesAndClearStats(&r, &w);
  EXPECT_GT(r, 0);
  EXPECT_GT(w, 0);
  d->updateIOTimeEstimatesAndClearStats(&r, &w);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(w, 0);
  delete b;
}

TEST_F(DiskTest, LongTransferIsWarnedInTheErrorLog)
{
  StripeGroup *sg = fsWithDisk();
  sg->sgDesc.longIOWarnLen.tv_nsec = 1;  // 1 ns: every transfer is long
  open("file", 512, sg);
  static std::vector<std::string> lines;
  lines.clear();
  auto savedWrite = syslogWriteP;
  syslogWriteP = [](int, const char *line) {
    lines.push_back(line);
    return 0;
  };
  int savedEnabled = shSeg()->errLogEnabled;
  shSeg()->errLogEnabled = 1;
  Buffer *b = testBuffer(512);
  EXPECT_EQ(io(DiskWrite, 8, 1, b), E_OK);
  shSeg()->errLogEnabled = savedEnabled;
  syslogWriteP = savedWrite;
  std::string all;
  for (const std::string &l : lines)
    all += l + "\n";
  EXPECT_NE(all.find("Unusually long disk I/O warning. command write   . time "), std::string::npos) << all;
  EXPECT_NE(all.find(path), std::string::npos) << all;
  delete b;
}

// ---- Histograms

TEST(BxpmonHistogram, RangeIndexesOfTheDefaultCuts)
{
  struct Case
  {
    uint64_t value;
    int range;
  } sizes[] = {{0, 0}, {255, 0}, {256, 1}, {4194303, 14}, {4194304, 15}, {1ULL << 40, 15}},
    latencies[] = {{10, 0}, {11, 1}, {10000, 7}, {10001, 8}};
  for (const Case &c : sizes)
    EXPECT_EQ(BxpmonRequestSizeRange::bxpmonRangeFinder(c.value, BxpmonRequestRange_DefaultCuts, 15), c.range)
      << c.value;
  for (const Case &c : latencies)
    EXPECT_EQ(BxpmonRequestSizeRange::bxpmonRangeFinder(c.value, BxpmonLatencyRange_DefaultCuts, 8), c.range)
      << c.value;
  // 1.09 ms truncates to 10, 1.1 ms is 11.
  EXPECT_EQ(bxpmonLatencyValue(HiResTime(0u, 1090000u)), 10u);
  EXPECT_EQ(bxpmonLatencyValue(HiResTime(0u, 1100000u)), 11u);
}

TEST_F(DiskTest, HistogramsCountLazilyAndSkipABusyGlobalFlag)
{
  auto *ctl = new Bxpmon_HistogramControl(2);
  ASSERT_NE(ctl, nullptr);
  ctl->histogramEnabled = 1;
  ctl->requestSizeRange_Read.set(new BxpmonRequestSizeRange(ctl->nSizeCuts, ctl->sizeCuts.get(),
                                                            ctl->nLatencyCuts, ctl->latencyCuts.get()));
  Bxpmon_Disk_Statistics st;
  st.diskHistogramEnabled = 1;
  HiResTime start = HiResTime::now();
  HiResTime end = start + HiResTime(0u, 2000000u);  // 2 ms: latency range 1
  st.countRequest(ctl, start, end, nullptr, 4096, DiskRead);
  ASSERT_NE(st.diskReadHistogram.get(), nullptr);  // created at the first request
  EXPECT_EQ(st.diskReadHistogram.get()->getCount(5), 1u);
  EXPECT_EQ(st.diskReadHistogram.get()->getLatency(5)->getCount(1), 1u);
  EXPECT_EQ(ctl->requestSizeRange_Read.get()->getCount(5), 1u);
  EXPECT_EQ(st.readQueueTotal, end - start);  // no queue time: the wait

  // histogramAtomic with the control's flag held: the global count is
  // skipped after its tries, the disk's counters still update.
  ctl->histogramAtomic = 1;
  ctl->histogram_io_wait_loop_max = 3;
  ctl->force_set_histogramOperation();
  st.countRequest(ctl, start, end, nullptr, 4096, DiskRead);
  EXPECT_EQ(ctl->requestSizeRange_Read.get()->getCount(5), 1u);
  EXPECT_EQ(st.reads, 2u);
  EXPECT_EQ(st.diskReadHistogram.get()->getCount(5), 2u);
  ctl->unlock_histogramOperation();
  EXPECT_EQ(ctl->waitFor_histogramOperation(0, 1), E_BUSY);  // no try: not held
  st.countRequest(ctl, start, end, nullptr, 0, DiskRead);
  EXPECT_EQ(ctl->requestSizeRange_Read.get()->getCount(0), 1u);
  BxpmonRequestSizeRange *zapped[2];
  st.zapDiskHistograms(zapped);
  delete zapped[0];
  delete zapped[1];
  delete ctl;
}

// ---- I/O history

TEST_F(DiskTest, IOHistoryRingKeepsTheLastRequestsInOrder)
{
  setenv("TZ", "UTC", 1);
  tzset();
  open();
  Errno err = E_OK;
  DiskIOHistory small(2, &err);
  ASSERT_EQ(err, E_OK);
  EXPECT_EQ(captureDump([&] { small.printQueue(); }), "  <empty>\n");
  DiskIOHistory *saved = DiskIOHistory::theHistoryP;
  DiskIOHistory::theHistoryP = &small;
  Buffer *b = testBuffer(512);
  EXPECT_EQ(io(DiskRead, 8, 1, b, 0, IOF_HISTORY), E_OK);
  EXPECT_EQ(io(DiskWrite, 9, 1, b, 0, IOF_HISTORY), E_OK);
  std::string out = captureDump([&] { small.printQueue(); });
  EXPECT_EQ(out.find(" R "), std::string::npos) << out;
  EXPECT_NE(out.find(" W       data   -1:9             1 "), std::string::npos) << out;

  ASSERT_EQ(small.changeSize(4), E_OK);
  for (int s = 10; s < 15; s++)
    EXPECT_EQ(io(DiskRead, s, 1, b, 0, IOF_HISTORY | IOF_BENCH), E_OK);
  out = captureDump([&] { small.printQueue(); });
  size_t p12 = out.find("-1:12 "), p13 = out.find("-1:13 "), p14 = out.find("-1:14 ");
  EXPECT_TRUE(p12 != std::string::npos && p12 < p13 && p13 < p14) << out;
  EXPECT_EQ(out.find("-1:11 "), std::string::npos) << out;
  EXPECT_NE(out.find(" lcl                 bench\n"), std::string::npos) << out;
  EXPECT_EQ(small.changeSize(4), E_OK);
  EXPECT_NE(captureDump([&] { small.printQueue(); }).find("-1:14 "), std::string::npos);
  DiskIOHistory::theHistoryP = saved;
  delete b;
}

TEST(DiskIOHistory, RowOfAFailedBenchmarkReadAndAServerWrite)
{
  setenv("TZ", "UTC", 1);
  tzset();
  diskTestEnvironment();
  Errno err = E_OK;
  DiskIOHistory h(8, &err);
  alignas(8) char parentSpace[sizeof(MBIOParms)] = {};
  alignas(8) char requestSpace[sizeof(MBDoDiskIOParms)] = {};
  auto &parent = *reinterpret_cast<MBIOParms *>(parentSpace);
  auto &r = *reinterpret_cast<MBDoDiskIOParms *>(requestSpace);
  parent.bufType = btData;
  parent.nSectors = 2;
  parent.tag32 = 7;
  parent.tag64 = 9;
  r.parentP = ioWord(&parent);
  r.diskAddr = DiskAddr96(3, 4096);
  r.startTime = HiResTime(3600u + 61u, 123456000u);
  r.elapsed = HiResTime(0u, 2500000u);
  r.err = 5;
  r.op = DiskRead;
  r.ioPath = ioPathKernel;
  h.addIO(IOF_HISTORY | IOF_BENCH, &r);
  r.op = DiskWrite;
  r.err = 0;
  r.ioPath = ioPathNsd;
  r.nsdServer = 0;
  h.addIO(IOF_HISTORY, &r);
  std::string out = captureDump([&] { h.printQueue(); });
  EXPECT_NE(out.find("01:01:01.123456  R       data    3:4096          2    2.50         7         9 "
                     " 00000000:00000000 lcl                 err 5 bench\n"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find(" W       data    3:4096          2    2.50         7         9 "
                     " 00000000:00000000 cli "),
            std::string::npos)
    << out;
}

// ---- Volume-group activation

TEST_F(DiskTest, EnxioRunsTheActivationProgramOnceThenRetries)
{
  initChildren();
  // A block device node of a major no driver has answers ENXIO.
  std::string node = path + ".blk";
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(242, 0)) != 0)
    GTEST_SKIP() << "no device nodes can be made here";
  std::string prog = path + ".actvg", log = path + ".log";
  FILE *f = fopen(prog.c_str(), "w");
  fprintf(f, "#!/bin/sh\necho \"$@\" >> %s\n", log.c_str());
  fclose(f);
  chmod(prog.c_str(), 0755);
  const char *saved = VolGroupActivationProgram;
  VolGroupActivationProgram = prog.c_str();
  Errno err = E_OK;
  d = new Disk(node.c_str(), "disk", 512, nullptr, -1, &err, 0, ftUnknown);
  std::string out = captureDump([&] { err = d->devOpen(nullptr, DOPEN_KEEP_DISK, nullptr, nullptr, nullptr); });
  EXPECT_EQ(err, 6);
  EXPECT_FALSE(d->isOnline());
  EXPECT_EQ(d->devOpenErr, 6);
  EXPECT_NE(out.find("Open of " + node + " failed with error:\n"), std::string::npos) << out;
  std::string ran;
  if (FILE *l = fopen(log.c_str(), "r"))
  {
    char line[512];
    while (fgets(line, sizeof line, l) != nullptr)
      ran += line;
    fclose(l);
  }
  EXPECT_EQ(ran, node + "\n");
  // A missing program never blocks a later caller.
  VolGroupActivationProgram = "/nonexistent/bxactvg";
  Disk::runVolGroupActivation("/dev/rsdq");
  Disk::runVolGroupActivation("/dev/sdq");
  VolGroupActivationProgram = saved;
  unlink(node.c_str());
  unlink(prog.c_str());
  unlink(log.c_str());
}

}  // namespace

namespace {

// The order of the writes and flushes of the disks a test names: "S" and
// the disk's letter when its transfer starts (direct descriptor), "W" when
// its data write is counted done, "P" when its flush point's write is done
// (before its own flush), "F" when its device was flushed.  Flushes of
// several disks run side by side and end in any order: take() gives each
// run of flushes in the order of the disks' letters.
struct FlushRecorder
{
  static FlushRecorder *current;
  std::mutex m;
  std::vector<std::pair<const DiskSched *, char>> disks;
  std::string seen;

  explicit FlushRecorder(std::vector<std::pair<const DiskSched *, char>> named) : disks(std::move(named))
  {
    current = this;
    DiskSched::flushRecordP = [](const DiskSched *s, char event) { current->note(s, event); };
    DiskSched::directTransferGateP = [](const MBDoDiskIOParms *doioP) {
      current->note(ioPtr<Disk>(doioP->dP)->getSched(), 'S');
      return 0;
    };
  }
  ~FlushRecorder()
  {
    DiskSched::flushRecordP = nullptr;
    DiskSched::directTransferGateP = nullptr;
    current = nullptr;
  }
  void note(const DiskSched *s, char what)
  {
    std::lock_guard<std::mutex> g(m);
    for (const auto &[sched, letter] : disks)
      if (sched == s)
        seen += std::string(1, what) + letter + " ";
  }
  std::string take()
  {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> events;
    for (size_t at = 0; at + 3 <= seen.size(); at += 3)
      events.push_back(seen.substr(at, 3));
    seen.clear();
    for (size_t i = 0; i < events.size();)
    {
      size_t j = i;
      while (j < events.size() && events[j][0] == 'F')
        j++;
      std::sort(events.begin() + static_cast<long>(i), events.begin() + static_cast<long>(j));
      i = j > i ? j : i + 1;
    }
    std::string s;
    for (const std::string &e : events)
      s += e;
    return s;
  }
};
FlushRecorder *FlushRecorder::current = nullptr;

}  // namespace

// Writes of file data complete without a flush; each flush point (the
// write of a log force, of a log wrap, of a descriptor commit, of any
// other metadata) first flushes every disk written since its last flush,
// then makes its write, then flushes its own disk before it is done; an
// fsync's flush (and a disk's close) flushes every disk written, and only
// those.
TEST_F(DiskTest, FlushPointsMakeWhatCameBeforeThemDurableFirst)
{
  const std::string pathB = makeTempDisk(1 << 20);
  open();
  Errno err = E_OK;
  Disk *b = openTestDisk(pathB, "file", 512, nullptr, -1, &err);
  ASSERT_EQ(err, E_OK);
  ASSERT_GE(d->directFileHandle, 0);
  ASSERT_GE(b->directFileHandle, 0);
  Buffer *buf = testBuffer(4096, 'x');
  auto write = [&](Disk *on, int64_t sector, int bufType) {
    return on->doIO(DiskWrite, -1, sector, 8, buf, bufType, nullptr, nullptr, 0, 0, 0, 0, -1, 0);
  };
  // Whatever other tests left written is flushed now, out of the record.
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  {
    FlushRecorder rec({{d->getSched(), 'A'}, {b->getSched(), 'B'}});
    struct Point
    {
      const char *what;
      int bufType;
    };
    const Point points[] = {
      {"log force", btLogData}, {"log wrap", btLogWrap}, {"log header", btLogDesc},
      {"descriptor commit", btDiskDesc}, {"file system descriptor", btSgDesc}, {"metadata block", btMetadata},
    };
    for (const Point &p : points)
    {
      // Data on both disks, then the point on B: A's data and B's are
      // durable before the point's write starts, the point before it is
      // done.
      ASSERT_EQ(write(d, 64, btData), E_OK) << p.what;
      ASSERT_EQ(write(b, 64, btData), E_OK) << p.what;
      EXPECT_EQ(rec.take(), "SA WA SB WB ") << p.what;
      ASSERT_EQ(write(b, 128, p.bufType), E_OK) << p.what;
      EXPECT_EQ(rec.take(), "FA FB SB PB FB ") << p.what;
      // Nothing written since: the next point flushes only its own write,
      // and a pass of another point finds nothing to flush.
      ASSERT_EQ(write(d, 128, p.bufType), E_OK) << p.what;
      EXPECT_EQ(rec.take(), "SA PA FA ") << p.what;
      ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
      EXPECT_EQ(rec.take(), "") << p.what;
    }
    // An fsync's flush: the disks written since their last flush.
    ASSERT_EQ(write(b, 64, btData), E_OK);
    ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    EXPECT_EQ(rec.take(), "SB WB FB ");
    ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    EXPECT_EQ(rec.take(), "");
    // A disk's close: what it holds is durable before the device goes.
    ASSERT_EQ(write(d, 64, btData), E_OK);
    EXPECT_EQ(d->devClose(0, E_OK), E_OK);
    EXPECT_EQ(rec.take(), "SA WA FA ");
  }
  delete buf;
  dropTestDisk(b);
  unlink(pathB.c_str());
}

// A write made behind (a file's inode record) waits for the data written
// before it to be flushed, and for nothing else: no flush of what earlier
// writes made behind left, none of its own.  The next flush point, an
// fsync's flush and a disk's close make it durable first; through a disk
// served to an NSD client it stays a flush point.
TEST_F(DiskTest, WritesMadeBehindWaitOnlyForTheDataBeforeThem)
{
  const std::string pathB = makeTempDisk(1 << 20);
  open();
  Errno err = E_OK;
  Disk *b = openTestDisk(pathB, "file", 512, nullptr, -1, &err);
  ASSERT_EQ(err, E_OK);
  Buffer *buf = testBuffer(4096, 'y');
  auto write = [&](Disk *on, int64_t sector, int bufType, int ioFlags) {
    return on->doIO(DiskWrite, -1, sector, 8, buf, bufType, nullptr, nullptr, 0, ioFlags, 0, 0, -1, 0);
  };
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  {
    FlushRecorder rec({{d->getSched(), 'A'}, {b->getSched(), 'B'}});
    struct Case
    {
      const char *what;
      int bufType;
      int ioFlags;
      const char *seen;  // after data on A, a write made behind on B and one on A
    };
    const Case cases[] = {
      {"behind", btMetadata, IOF_WRITE_BEHIND, "FA SB BB SA BA "},
      // Data is data: the flag changes nothing.
      {"data with the flag", btData, IOF_WRITE_BEHIND, "SB WB SA WA "},
      {"flush point", btMetadata, 0, "FA SB PB FB SA PA FA "},
    };
    for (const Case &c : cases)
    {
      ASSERT_EQ(write(d, 64, btData, 0), E_OK) << c.what;
      EXPECT_EQ(rec.take(), "SA WA ") << c.what;
      ASSERT_EQ(write(b, 128, c.bufType, c.ioFlags), E_OK) << c.what;
      ASSERT_EQ(write(d, 128, c.bufType, c.ioFlags), E_OK) << c.what;
      EXPECT_EQ(rec.take(), c.seen) << c.what;
      // What was left unflushed is durable before the next flush point's
      // write; the point then flushes only its own write.
      ASSERT_EQ(write(b, 192, btLogDesc, 0), E_OK) << c.what;
      const bool leftA = std::string(c.seen).ends_with("BA ") || std::string(c.seen).ends_with("WA ");
      const bool leftB = std::string(c.seen).find("BB") != std::string::npos ||
                         std::string(c.seen).find("WB") != std::string::npos;
      EXPECT_EQ(rec.take(), std::string(leftA ? "FA " : "") + (leftB ? "FB " : "") + "SB PB FB ") << c.what;
    }
    // An fsync's flush and a disk's close cover writes made behind.
    ASSERT_EQ(write(b, 128, btMetadata, IOF_WRITE_BEHIND), E_OK);
    ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    EXPECT_EQ(rec.take(), "SB BB FB ");
    ASSERT_EQ(write(b, 128, btMetadata, IOF_WRITE_BEHIND), E_OK);
    EXPECT_EQ(b->devClose(0, E_OK), E_OK);
    EXPECT_EQ(rec.take(), "SB BB FB ");
    // A write an NSD client asked for is a flush point, flag or not.
    ASSERT_EQ(write(d, 64, btData, 0), E_OK);
    ASSERT_EQ(write(d, 128, btMetadata, IOF_WRITE_BEHIND | IOF_NSD_SERVER), E_OK);
    EXPECT_EQ(rec.take(), "SA WA FA SA PA FA ");
  }
  delete buf;
  dropTestDisk(b);
  unlink(pathB.c_str());
}

// A new directory's first block, written fresh on both disks (as its
// completion counts it): a write made behind of another file's inode
// waits for nothing, the directory's own inode waits for the block on
// every disk holding it, and a flush point covers fresh writes of any
// file.  Past the slots of a disk, every write made behind waits.
TEST_F(DiskTest, AWriteMadeBehindWaitsOnlyForTheFreshBlockOfItsOwnDirectory)
{
  const std::string pathB = makeTempDisk(1 << 20);
  open();
  Errno err = E_OK;
  Disk *b = openTestDisk(pathB, "file", 512, nullptr, -1, &err);
  ASSERT_EQ(err, E_OK);
  Buffer *buf = testBuffer(4096, 'f');
  auto fresh = [](Disk *on, int64_t inodeNum) {
    on->getSched()->countWriteDone(WriteDurability::atNextFlush, WriteKind::fresh, inodeNum);
  };
  auto behind = [&](Disk *on, int64_t inodeNum) {
    return on->doIO(DiskWrite, -1, 128, 8, buf, btMetadata, nullptr, nullptr, 0, IOF_WRITE_BEHIND, 0, 0, -1,
                    inodeNum);
  };
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  {
    FlushRecorder rec({{d->getSched(), 'A'}, {b->getSched(), 'B'}});
    fresh(d, 7);
    fresh(b, 7);
    EXPECT_EQ(rec.take(), "WA WB ");
    std::string out = captureDump([&] { d->getSched()->dump(); });
    EXPECT_NE(out.find(" fresh directory blocks not yet flushed: inode 7\n"), std::string::npos) << out;
    ASSERT_EQ(behind(d, 9), E_OK);
    EXPECT_EQ(rec.take(), "SA BA ");
    ASSERT_EQ(behind(b, 7), E_OK);
    EXPECT_EQ(rec.take(), "FA FB SB BB ");
    ASSERT_EQ(behind(b, 7), E_OK);
    EXPECT_EQ(rec.take(), "SB BB ");
    // A flush point: every disk written first, whoever's block it holds.
    fresh(d, 11);
    ASSERT_EQ(d->doIO(DiskWrite, -1, 192, 8, buf, btLogDesc, nullptr, nullptr, 0, 0, 0, 0, -1, 0), E_OK);
    EXPECT_EQ(rec.take(), "WA FA FB SA PA FA ");
    ASSERT_EQ(behind(b, 11), E_OK);
    EXPECT_EQ(rec.take(), "SB BB ");
    // The new directories a busy mkdir makes between two log writes each
    // keep a slot: an old directory's inode written behind waits for none.
    for (int64_t ino = 1000; ino < 1064; ino++)
      fresh(d, ino);
    (void)rec.take();
    ASSERT_EQ(behind(b, 9), E_OK);
    EXPECT_EQ(rec.take(), "SB BB ");
    ASSERT_EQ(behind(d, 1063), E_OK);
    EXPECT_EQ(rec.take(), "FA SA BA ");
    // More new directories than a disk has slots for: nothing forgotten.
    for (int64_t ino = 100; ino < 100 + DiskSched::FreshSlots + 1; ino++)
      fresh(d, ino);
    (void)rec.take();
    ASSERT_EQ(behind(b, 9), E_OK);
    EXPECT_EQ(rec.take(), "FA SB BB ");
    // A caller that does not know the file waits for every fresh block.
    fresh(d, 12);
    EXPECT_EQ(DiskSched::flushWrittenDisks(true, AnyFileFresh), E_OK);
    EXPECT_EQ(rec.take(), "WA FA ");
  }
  delete buf;
  dropTestDisk(b);
  unlink(pathB.c_str());
}

// A flush of every written disk (an fsync's, a flush point's first step)
// flushes the disks side by side: the flush of each, right before its
// device's flush, waits (up to 5 s) until the other's has begun too, and
// the most flushing at once is 2.  Each is flushed once; a disk with
// nothing new is not flushed; one disk alone is flushed by the caller.
TEST_F(DiskTest, AFlushOfEveryWrittenDiskFlushesThemSideBySide)
{
  const std::string pathB = makeTempDisk(1 << 20);
  open();
  Errno err = E_OK;
  Disk *b = openTestDisk(pathB, "file", 512, nullptr, -1, &err);
  ASSERT_EQ(err, E_OK);
  Buffer *buf = testBuffer(4096, 'p');
  auto write = [&](Disk *on, int64_t sector) {
    return on->doIO(DiskWrite, -1, sector, 8, buf, btData, nullptr, nullptr, 0, 0, 0, 0, -1, 0);
  };
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  static std::atomic<int> inFlight{0}, peak{0}, begun{0};
  static std::atomic<bool> wait{true};
  DiskSched::flushBeginP = [](const DiskSched *) {
    const int now = ++inFlight;
    ++begun;
    for (int was = peak.load(); now > was && !peak.compare_exchange_weak(was, now);)
    {
    }
    for (int i = 0; i < 5000 && wait.load() && begun.load() < 2; i++)
      usleep(1000);
    --inFlight;
  };
  {
    FlushRecorder rec({{d->getSched(), 'A'}, {b->getSched(), 'B'}});
    ASSERT_EQ(write(d, 64), E_OK);
    ASSERT_EQ(write(b, 64), E_OK);
    EXPECT_EQ(rec.take(), "SA WA SB WB ");
    EXPECT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    EXPECT_EQ(peak.load(), 2);
    EXPECT_EQ(begun.load(), 2);
    EXPECT_EQ(rec.take(), "FA FB ");
    // One disk written: its flush alone, nothing to wait for.
    wait = false;
    peak = 0;
    begun = 0;
    ASSERT_EQ(write(b, 128), E_OK);
    EXPECT_EQ(rec.take(), "SB WB ");
    EXPECT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    EXPECT_EQ(begun.load(), 1);
    EXPECT_EQ(rec.take(), "FB ");
    EXPECT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    EXPECT_EQ(begun.load(), 1);
  }
  DiskSched::flushBeginP = nullptr;
  delete buf;
  dropTestDisk(b);
  unlink(pathB.c_str());
}

// Callers of a flush of every written disk queued behind a walk share the
// next walk: a caller whose walk waited while another that began after
// its call covered every disk makes no flush of its own, though the disk
// was written again meanwhile (what came after its call is not its to
// wait for); a caller that came before that walk began flushes what was
// written after the walk it waited for.  Nothing is left unflushed: the
// next call flushes the write made during the shared walk.
TEST_F(DiskTest, FlushCallsQueuedBehindAWalkShareTheNextOne)
{
  open();
  Buffer *buf = testBuffer(4096, 'q');
  auto write = [&](int64_t sector) {
    return d->doIO(DiskWrite, -1, sector, 8, buf, btData, nullptr, nullptr, 0, 0, 0, 0, -1, 0);
  };
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  static std::atomic<int> begun{0}, queued{0};
  static std::atomic<bool> holdFirst{true};
  static std::function<void()> duringSecond;
  DiskSched::flushBeginP = [](const DiskSched *) {
    const int n = ++begun;
    // The first flush holds its walk until two more calls wait behind it.
    for (int i = 0; n == 1 && i < 20000 && holdFirst.load(); i++)
      usleep(1000);
    if (n == 2 && duringSecond)
      duringSecond();
  };
  DiskSched::flushWalkWaitsP = [] { ++queued; };
  {
    FlushRecorder rec({{d->getSched(), 'A'}});
    ASSERT_EQ(write(64), E_OK);
    Job first([] { EXPECT_EQ(DiskSched::flushWrittenDisks(true), E_OK); });
    first.start();
    for (int i = 0; i < 20000 && begun.load() < 1; i++)
      usleep(1000);
    ASSERT_EQ(begun.load(), 1);
    // Written after the first walk read the counts: the next walk's.
    ASSERT_EQ(write(128), E_OK);
    duringSecond = [&] { EXPECT_EQ(write(192), E_OK); };
    Job second([] { EXPECT_EQ(DiskSched::flushWrittenDisks(true), E_OK); });
    Job third([] { EXPECT_EQ(DiskSched::flushWrittenDisks(true), E_OK); });
    second.start();
    third.start();
    for (int i = 0; i < 20000 && queued.load() < 3; i++)
      usleep(1000);
    ASSERT_EQ(queued.load(), 3);
    holdFirst = false;
    first.done.wait();
    second.done.wait();
    third.done.wait();
    // The first walk's flush, then one of the two queued behind it.
    EXPECT_EQ(begun.load(), 2);
    EXPECT_EQ(rec.take(), "SA WA SA WA FA SA WA FA ");
    duringSecond = nullptr;
    EXPECT_EQ(DiskSched::flushWrittenDisks(true), E_OK);
    EXPECT_EQ(begun.load(), 3);
    EXPECT_EQ(rec.take(), "FA ");
  }
  DiskSched::flushBeginP = nullptr;
  DiskSched::flushWalkWaitsP = nullptr;
  delete buf;
}

// The kernel path (a block device, whose transfers the host makes): the
// same order, the flush through the daemon's own descriptor of the device.
TEST_F(DiskTest, KernelPathFlushPointsFlushTheDevice)
{
  openKernel();
  Buffer *buf = testBuffer(4096, 'k');
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  std::string seen;
  {
    FlushRecorder rec({{d->getSched(), 'K'}});
    ASSERT_EQ(d->doIO(DiskWrite, -1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 0, 0, -1, 0), E_OK);
    ASSERT_EQ(d->doIO(DiskWrite, -1, 128, 8, buf, btLogData, nullptr, nullptr, 0, 0, 0, 0, -1, 0), E_OK);
    seen = rec.take();
  }
  EXPECT_EQ(seen, "WK FK PK FK ");
  delete buf;
}

namespace {

// The scheduler whose flush of its own flush point's write the tests fail
// (the mark set as a failed fdatasync sets it, right after the write).
const DiskSched *ownFlushToFail = nullptr;
void failOwnFlush(const DiskSched *s, char event)
{
  if (s == ownFlushToFail && event == 'P')
    __atomic_store_n(&const_cast<DiskSched *>(s)->flushFailed, 1, __ATOMIC_SEQ_CST);
}

int diskFailedReports = 0;
Errno countAndMarkDown(StripeGroup *sgP, int count, const int *idx, const Errno *errs)
{
  diskFailedReports++;
  return markDisksDownForTest(sgP, count, idx, errs);
}

}  // namespace

// A flush point whose own disk's flush fails (after its write, or failed
// before while the disk stayed up) has nothing durable there, however well
// the disk's descriptor reads: its disk goes down as when the write itself
// fails, and the write ends with 217.  Not when the request may not fail
// its disk or its caller holds the descriptor's mutex (it fails with EIO,
// the disk stays up), not when the manager leaves the disk up (EIO); a
// file system that cannot lose the disk is panicked.
TEST_F(DiskTest, AFlushPointWhoseOwnFlushFailsTakesItsDiskDown)
{
  enum Failure
  {
    afterItsWrite,
    markedBefore
  };
  const struct
  {
    const char *name;
    Failure failure;
    unsigned failDisk;
    bool holdDescMutex;
    Errno (*diskFailed)(StripeGroup *, int, const int *, const Errno *);
    Errno expected;
    bool down;
    int reports;
  } cases[] = {
    {"its flush fails after its write", afterItsWrite, 1, false, countAndMarkDown, E_DISK_UNAVAIL, true, 1},
    {"its flush failed before", markedBefore, 1, false, countAndMarkDown, E_DISK_UNAVAIL, true, 1},
    {"a request that may not fail its disk", afterItsWrite, 0, false, countAndMarkDown, E_IO, false, 0},
    {"the caller holds the descriptor's mutex", markedBefore, 1, true, countAndMarkDown, E_IO, false, 0},
    {"the file system cannot lose the disk", afterItsWrite, 1, false,
     [](StripeGroup *, int, const int *, const Errno *) -> Errno {
       diskFailedReports++;
       return E_NO_REPLICA;
     },
     E_PANIC, false, 1},
    {"the manager leaves the disk up", afterItsWrite, 1, false,
     [](StripeGroup *, int, const int *, const Errno *) -> Errno {
       diskFailedReports++;
       return E_OK;
     },
     E_IO, false, 1},
  };
  Buffer *buf = testBuffer(4096, 'm');
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    StripeGroup *sg = fsWithDisk();
    open("file", 512, sg);
    DiskSched *s = d->getSched();
    ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    diskFailedReports = 0;
    sgMgrRequests.diskFailed = c.diskFailed;
    if (c.failure == markedBefore)
      __atomic_store_n(&s->flushFailed, 1, __ATOMIC_SEQ_CST);
    ownFlushToFail = s;
    DiskSched::flushRecordP = failOwnFlush;
    if (c.holdDescMutex)
      sg->descMutex.acquire();
    EXPECT_EQ(d->doIO(DiskWrite, 1, 64, 8, buf, btMetadata, nullptr, nullptr, 0, 0, c.failDisk, 0, -1, 0),
              c.expected);
    if (c.holdDescMutex)
      sg->descMutex.release();
    DiskSched::flushRecordP = nullptr;
    EXPECT_EQ(sg->getDiskAvailability(0) == DiskUnavailable, c.down);
    EXPECT_EQ(diskFailedReports, c.reports);
    EXPECT_EQ(sg->isPanicked(), c.expected == E_PANIC);
    EXPECT_EQ(s->ioState, ioAll);
    // Taken down, it is left out of every later flush.
    if (c.down)
    {
      EXPECT_TRUE(s->leftOutOfFlushes());
      EXPECT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    }
    __atomic_store_n(&s->flushFailed, 0, __ATOMIC_SEQ_CST);
    dropTestDisk(d);
    d = nullptr;
  }
  sgMgrRequests.diskFailed = markDisksDownForTest;
  delete buf;
}

// A file's fsync and a file system's sync whose flush of one of its disks
// fails report the error, never a success, and take that disk down as a
// failed write would (a file system that cannot lose it is panicked);
// once it is down it is left out of the next sync, which succeeds.  A
// failed flush of a disk of another file system, or of one no file system
// holds, is not theirs: the sync succeeds and that disk is left alone.
TEST_F(DiskTest, ASyncWhoseFlushFailsReportsItAndTakesTheDiskDown)
{
  const struct
  {
    const char *name;
    bool failOther;  // the failed flush is the other disk's
    bool otherInAFileSystem;
    bool holdDescMutex;
    Errno (*diskFailed)(StripeGroup *, int, const int *, const Errno *);
    Errno expected;
    bool down;
  } cases[] = {
    {"a disk of the file system", false, false, false, countAndMarkDown, E_IO, true},
    {"the file system cannot lose it", false, false, false,
     [](StripeGroup *, int, const int *, const Errno *) -> Errno { return E_NO_REPLICA; }, E_PANIC, false},
    {"the caller holds the descriptor's mutex", false, false, true, countAndMarkDown, E_IO, false},
    {"a disk of another file system", true, true, false, countAndMarkDown, E_OK, false},
    {"a disk of no file system", true, false, false, countAndMarkDown, E_OK, false},
  };
  const std::string pathB = makeTempDisk(1 << 20);
  Buffer *buf = testBuffer(4096, 's');
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    StripeGroup *sg = fsWithDisk();
    open("file", 512, sg);
    StripeGroup *otherSg = c.otherInAFileSystem ? fsWithDisk() : nullptr;
    Errno err = E_OK;
    Disk *other = openTestDisk(pathB, "file", 512, otherSg, otherSg != nullptr ? 0 : -1, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    sgMgrRequests.diskFailed = c.diskFailed;
    ASSERT_EQ(d->doIO(DiskWrite, 1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 1, 0, -1, 0), E_OK);
    ASSERT_EQ(other->doIO(DiskWrite, otherSg != nullptr ? 1 : -1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 1, 0,
                          -1, 0),
              E_OK);
    DiskSched *failing = c.failOther ? other->getSched() : d->getSched();
    __atomic_store_n(&failing->flushFailed, 1, __ATOMIC_SEQ_CST);
    if (c.holdDescMutex)
      sg->descMutex.acquire();
    EXPECT_EQ(DiskSched::flushForSync(sg), c.expected);
    if (c.holdDescMutex)
      sg->descMutex.release();
    EXPECT_EQ(sg->getDiskAvailability(0) == DiskUnavailable, c.down);
    EXPECT_EQ(sg->isPanicked(), c.expected == E_PANIC);
    if (otherSg != nullptr)
    {
      EXPECT_EQ(otherSg->getDiskAvailability(0), DiskAvailable);
    }
    // Down, the disk is left out: the next sync succeeds.  Left up, its
    // flush keeps failing every sync of its file system.
    if (!c.failOther && c.expected != E_PANIC)
    {
      EXPECT_EQ(DiskSched::flushForSync(sg), c.down ? E_OK : E_IO);
    }
    __atomic_store_n(&failing->flushFailed, 0, __ATOMIC_SEQ_CST);
    dropTestDisk(other);
    dropTestDisk(d);
    d = nullptr;
  }
  sgMgrRequests.diskFailed = markDisksDownForTest;
  delete buf;
  unlink(pathB.c_str());
}

// A flush point among a sync's own writes (the inode of the file an
// fsync writes) that meets a failed flush of a disk of the file system
// takes that disk down and goes on: the sync after it then flushes the
// disks left and would succeed, though what it wrote on the disk taken
// down may be lost.  It fails; the next sync, with nothing failing while
// it runs, succeeds, and a failure on another file system's disk while a
// sync runs leaves it alone.
TEST_F(DiskTest, ASyncFailsWhenAFlushPointAmongItsWritesMetAFailedFlush)
{
  const std::string pathB = makeTempDisk(1 << 20);
  StripeGroup *sg = fsWithDisk();
  open("file", 512, sg);
  StripeGroup *otherSg = fsWithDisk();
  Errno err = E_OK;
  Disk *other = openTestDisk(pathB, "file", 512, otherSg, 0, &err);
  ASSERT_EQ(err, E_OK);
  Buffer *buf = testBuffer(4096, 'f');
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  ASSERT_EQ(d->doIO(DiskWrite, 1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 1, 0, -1, 0), E_OK);
  uint64_t before = DiskSched::flushFailuresOf(sg);
  __atomic_store_n(&d->getSched()->flushFailed, 1, __ATOMIC_SEQ_CST);
  EXPECT_EQ(d->doIO(DiskWrite, 1, 128, 8, buf, btMetadata, nullptr, nullptr, 0, 0, 1, 0, -1, 0), E_DISK_UNAVAIL);
  EXPECT_EQ(sg->getDiskAvailability(0), DiskUnavailable);
  EXPECT_EQ(DiskSched::syncFlushes(sg, before), E_IO);
  before = DiskSched::flushFailuresOf(sg);
  EXPECT_EQ(DiskSched::syncFlushes(sg, before), E_OK);
  // Another file system's disk fails a flush meanwhile.
  ASSERT_EQ(other->doIO(DiskWrite, 1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 1, 0, -1, 0), E_OK);
  __atomic_store_n(&other->getSched()->flushFailed, 1, __ATOMIC_SEQ_CST);
  EXPECT_EQ(other->doIO(DiskWrite, 1, 128, 8, buf, btMetadata, nullptr, nullptr, 0, 0, 1, 0, -1, 0),
            E_DISK_UNAVAIL);
  EXPECT_EQ(DiskSched::syncFlushes(sg, before), E_OK);
  __atomic_store_n(&other->getSched()->flushFailed, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&d->getSched()->flushFailed, 0, __ATOMIC_SEQ_CST);
  delete buf;
  dropTestDisk(other);
  unlink(pathB.c_str());
}

// A write that must be durable and has no disk of its own (the commit
// of blocks written fresh) meets the failed flushes of a flush of every
// written disk as a flush point does: another file system's disk, or one
// no file system holds, is left alone and the write goes on; a disk of
// its own file system is taken down first, then it goes on; it fails
// where the disk cannot be taken down or stays up.
TEST_F(DiskTest, AWriteWithNoDiskOfItsOwnSettlesFailedFlushesAsAFlushPoint)
{
  const struct
  {
    const char *name;
    bool failOther;  // the failed flush is the other disk's
    bool otherInAFileSystem;
    bool mayTakeDown;
    bool holdDescMutex;
    Errno (*diskFailed)(StripeGroup *, int, const int *, const Errno *);
    Errno expected;
    bool down;
  } cases[] = {
    {"a disk of another file system", true, true, true, false, countAndMarkDown, E_OK, false},
    {"a disk of no file system", true, false, true, false, countAndMarkDown, E_OK, false},
    {"a disk of its file system", false, false, true, false, countAndMarkDown, E_OK, true},
    {"the caller holds the descriptor's mutex", false, false, true, true, countAndMarkDown, E_IO, false},
    {"a write that may not take disks down", false, false, false, false, countAndMarkDown, E_IO, false},
    {"the manager leaves the disk up", false, false, true, false,
     [](StripeGroup *, int, const int *, const Errno *) -> Errno { return E_OK; }, E_IO, false},
    {"the file system cannot lose it", false, false, true, false,
     [](StripeGroup *, int, const int *, const Errno *) -> Errno { return E_NO_REPLICA; }, E_PANIC, false},
  };
  const std::string pathB = makeTempDisk(1 << 20);
  Buffer *buf = testBuffer(4096, 'c');
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    StripeGroup *sg = fsWithDisk();
    open("file", 512, sg);
    StripeGroup *otherSg = c.otherInAFileSystem ? fsWithDisk() : nullptr;
    Errno err = E_OK;
    Disk *other = openTestDisk(pathB, "file", 512, otherSg, otherSg != nullptr ? 0 : -1, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    sgMgrRequests.diskFailed = c.diskFailed;
    ASSERT_EQ(d->doIO(DiskWrite, 1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 1, 0, -1, 0), E_OK);
    ASSERT_EQ(other->doIO(DiskWrite, otherSg != nullptr ? 1 : -1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 1, 0,
                          -1, 0),
              E_OK);
    DiskSched *failing = c.failOther ? other->getSched() : d->getSched();
    __atomic_store_n(&failing->flushFailed, 1, __ATOMIC_SEQ_CST);
    FailedFlushes failed;
    EXPECT_EQ(DiskSched::flushWrittenDisks(true, AnyFileFresh, &failed), E_IO);
    ASSERT_EQ(failed.list.size(), 1u);
    if (c.holdDescMutex)
      sg->descMutex.acquire();
    EXPECT_EQ(DiskSched::settleFlushesOf(sg, failed, c.mayTakeDown), c.expected);
    if (c.holdDescMutex)
      sg->descMutex.release();
    EXPECT_EQ(sg->getDiskAvailability(0) == DiskUnavailable, c.down);
    EXPECT_EQ(sg->isPanicked(), c.expected == E_PANIC);
    if (otherSg != nullptr)
    {
      EXPECT_EQ(otherSg->getDiskAvailability(0), DiskAvailable);
    }
    __atomic_store_n(&failing->flushFailed, 0, __ATOMIC_SEQ_CST);
    dropTestDisk(other);
    dropTestDisk(d);
    d = nullptr;
  }
  sgMgrRequests.diskFailed = markDisksDownForTest;
  delete buf;
  unlink(pathB.c_str());
}

// A disk no file system here holds (one this node serves to NSD
// clients) has nothing another disk's failed flush could take from it: a
// flush point written for a client goes on beside such a failure, and
// fails only when its own disk's flush failed.
TEST_F(DiskTest, AServedDiskOfNoFileSystemFailsAFlushPointOnlyForItsOwnFlush)
{
  const std::string pathB = makeTempDisk(1 << 20);
  StripeGroup *sg = fsWithDisk();
  open("file", 512, sg);
  Errno err = E_OK;
  Disk *served = openTestDisk(pathB, "file", 512, nullptr, -1, &err);
  ASSERT_EQ(err, E_OK);
  Buffer *buf = testBuffer(4096, 'n');
  auto serve = [&](int64_t sector) {
    return served->doIO(DiskWrite, -1, sector, 8, buf, btMetadata, nullptr, nullptr, 0, IOF_NSD_SERVER, 0, 0, -1, 0);
  };
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  // The file system's disk written and its flush failed.
  ASSERT_EQ(d->doIO(DiskWrite, 1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 1, 0, -1, 0), E_OK);
  __atomic_store_n(&d->getSched()->flushFailed, 1, __ATOMIC_SEQ_CST);
  EXPECT_EQ(serve(64), E_OK);
  EXPECT_EQ(sg->getDiskAvailability(0), DiskAvailable);
  __atomic_store_n(&d->getSched()->flushFailed, 0, __ATOMIC_SEQ_CST);
  // Its own flush failed: the write fails.
  __atomic_store_n(&served->getSched()->flushFailed, 1, __ATOMIC_SEQ_CST);
  EXPECT_EQ(serve(128), E_IO);
  __atomic_store_n(&served->getSched()->flushFailed, 0, __ATOMIC_SEQ_CST);
  delete buf;
  dropTestDisk(served);
  unlink(pathB.c_str());
}
