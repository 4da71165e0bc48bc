#include "qx/disk/tests/diskTestSupport.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qx/disk/diskdescr.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/PoolMapping.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/mbTables.h"

namespace {

const int MB = 1 << 20;
const uintptr_t kPoolMemory = 0x44000000u;
alignas(8) char allocatorSpace[sizeof(PageAllocator)];
alignas(8) char historySpace[sizeof(KeyHistory)];
alignas(16) uint32_t eventWords[4 * 4096];  // 16-byte wait events

FakeSegment fs;
FakePins fakePins;
FakeKernelDevice device;

std::mutex queueLock;
std::condition_variable queueCond;

int allocEventWords(int count, uint32_t *arrayKP)
{
  EXPECT_LE(count, 4096);
  *arrayKP = addr32(eventWords);
  return 0;
}
int initKernelMailboxes()
{
  __atomic_store_n(&Mailbox::stateP->kernelMailboxesActive, 1, __ATOMIC_RELEASE);
  return 0;
}
int noOp() { return 0; }
int enableIO(int) { return 0; }

int queueCompletedIO(MBDoDiskIOParms *doioP, MBIOParms *parentP)
{
  std::lock_guard<std::mutex> g(queueLock);
  completionAppend(parentP, doioP, ioPtr<MBDoDiskIOParms>, ioWord);
  queueCond.notify_all();
  return 0;
}

int awaitIOCompletion(MBIOParms *parentP, MBDoDiskIOParms **doioPP)
{
  std::unique_lock<std::mutex> g(queueLock);
  queueCond.wait(g, [&] { return parentP->nCompleted > 0; });
  *doioPP = completionTakeHead(parentP, ioPtr<MBDoDiskIOParms>);
  return 0;
}

// Command 27 as the module runs it, on the fake device.
int startIO(MBDoDiskIOParms *doioP, uint64_t sector)
{
  MBIOParms *parentP = ioPtr<MBIOParms>(doioP->parentP);
  if (doioP->op == DiskWrite && sector == 0)
    return 210;
  device.startCalls++;
  int len = parentP->nSectors * doioP->sectorSize;
  int err = device.beforeIO ? device.beforeIO(doioP) : 0;
  if (err == 0 && device.firstBadSector >= 0 &&
      static_cast<int64_t>(sector + static_cast<uint64_t>(parentP->nSectors)) > device.firstBadSector)
    err = E_IO;
  if (err == 0)
  {
    char *p = ioPtr<char>(parentP->dataP) + doioP->ioBufOffset;
    off_t off = static_cast<off_t>(sector) * doioP->sectorSize;
    ssize_t n = doioP->op == DiskWrite ? pwrite(device.fd, p, static_cast<size_t>(len), off)
                                       : pread(device.fd, p, static_cast<size_t>(len), off);
    if (n != len)
      err = E_IO;
  }
  doioP->endTime = HiResTime::now();
  doioP->err = err;
  if (err != 0)
    doioP->resid = len;
  queueCompletedIO(doioP, parentP);
  return 0;
}

int getDiskInfo(uint64_t, DiskInfoReply *replyP)
{
  replyP->bytesLow = static_cast<uint32_t>(device.bytes);
  replyP->bytesHigh = static_cast<uint32_t>(device.bytes >> 32);
  replyP->sectorSize = static_cast<uint32_t>(device.sectorSize);
  return 0;
}

}  // namespace

FakeKernelDevice &fakeKernelDevice() { return device; }

int diskTestPoolMB = 8;
int diskTestSegmentMB = 16;

int64_t diskTestPoolBytes()
{
  return static_cast<int64_t>(diskTestPoolMB) * MB / 4;
}

void diskTestEnvironment()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  // New disks get their unique ids as the daemon's start-up allows.
  DiskUID::DiskUIDInit();
  // The mailboxes from the fake segment's pools, while the segment does not
  // count as valid: it has no window for the state's kernel-form pointer.
  ASSERT_LE(static_cast<size_t>(diskTestSegmentMB) << 20, FakeSegment::kChunkArea);
  fs.create(diskTestSegmentMB << 20);
  SharedSegmentValid = 0;
  Mailbox::kernelCalls = {allocEventWords, initKernelMailboxes, noOp, enableIO};
  ASSERT_EQ(Mailbox::initializePhase1(), E_OK);
  registerStartupMailboxHandlers();
  ASSERT_EQ(Mailbox::initializePhase2(), E_OK);
  SharedSegmentValid = 1;
  void *mem = mmap(reinterpret_cast<void *>(kPoolMemory), diskTestPoolMB * MB, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(mem, reinterpret_cast<void *>(kPoolMemory));
  cxiMemoryMapping_t *mapping = nullptr;
  ASSERT_EQ(AllocSharedMemoryStruct(&mapping), E_OK);
  mapping->vaddr = static_cast<uint32_t>(kPoolMemory);
  mapping->kBytes = diskTestPoolMB * 1024;
  PagePoolP = pooledAllocator(fs, fakePins, allocatorSpace, sizeof(allocatorSpace), historySpace, 16,
                              3, mapping->vindex, diskTestPoolBytes());

  // The programs' clusters go without disk leases, as with "usedisklease
  // no": no lease is ever obtained here, and a transfer would wait for one.
  cfgUseDiskLease = 0;
  DiskSched::kernelCalls = {startIO, queueCompletedIO, awaitIOCompletion, getDiskInfo};
  ASSERT_EQ(Disk::classInit(), E_OK);
  DiskDescReadersInit();
}

namespace {
// The disks made by this test program lie in a folder of its own,
// /tmp/kovadtPPPPPPP (its pid in seven digits), removed when it exits (not
// when a child it forked does).  A program that ended without its exit
// handlers (a crash, a kill) leaves its folder: the next program that
// makes a disk removes the folders whose program has ended, and the loose
// disk files /tmp/kova-disktest-* that programs made before the folders,
// once they are a day old.  A disk's name has the length the loose files'
// had, 25 characters.
const char kDiskDirPrefix[] = "kovadt";
const char kLooseDiskPrefix[] = "kova-disktest-";
std::mutex madeDisksMutex;
std::string *madeDisksDir;
pid_t madeDisksOwner;

void removeFolder(const std::string &path)
{
  if (DIR *d = opendir(path.c_str()))
  {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        unlink((path + "/" + e->d_name).c_str());
    closedir(d);
  }
  rmdir(path.c_str());
}

void removeMadeDisks()
{
  std::lock_guard<std::mutex> g(madeDisksMutex);
  if (madeDisksDir == nullptr || getpid() != madeDisksOwner)
    return;
  removeFolder(*madeDisksDir);
}

void sweepEndedPrograms()
{
  DIR *d = opendir("/tmp");
  if (d == nullptr)
    return;
  const size_t n = strlen(kDiskDirPrefix);
  while (struct dirent *e = readdir(d))
  {
    const std::string path = std::string("/tmp/") + e->d_name;
    struct stat st;
    if (strncmp(e->d_name, kDiskDirPrefix, n) == 0 && strlen(e->d_name) == n + 7)
    {
      char *end = nullptr;
      long pid = strtol(e->d_name + n, &end, 10);
      if (*end == '\0' && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        removeFolder(path);
    }
    else if (strncmp(e->d_name, kLooseDiskPrefix, strlen(kLooseDiskPrefix)) == 0 && lstat(path.c_str(), &st) == 0 &&
             S_ISREG(st.st_mode) && st.st_mtime < time(nullptr) - 86400)
      unlink(path.c_str());
  }
  closedir(d);
}
}  // namespace

std::string makeTempDisk(long long bytes)
{
  std::lock_guard<std::mutex> g(madeDisksMutex);
  if (madeDisksDir == nullptr || madeDisksOwner != getpid())
  {
    sweepEndedPrograms();
    delete madeDisksDir;
    char name[32];
    snprintf(name, sizeof name, "/tmp/%s%07d", kDiskDirPrefix, static_cast<int>(getpid()));
    madeDisksDir = new std::string(name);
    EXPECT_TRUE(mkdir(madeDisksDir->c_str(), 0700) == 0 || errno == EEXIST) << *madeDisksDir;
    if (madeDisksOwner == 0)
      atexit(removeMadeDisks);
    madeDisksOwner = getpid();
  }
  std::string tmpl = *madeDisksDir + "/XXXXXX";
  int fd = mkstemp(tmpl.data());
  EXPECT_GE(fd, 0) << tmpl;
  EXPECT_EQ(ftruncate(fd, bytes), 0);
  close(fd);
  return tmpl;
}

Disk *openTestDisk(const std::string &path, const char *driver, int sectorSize, StripeGroup *sgP,
                   int diskIndex, Errno *errP, int flags)
{
  Errno err = E_OK;
  Disk *d = new Disk(path.c_str(), driver, sectorSize, sgP, diskIndex, &err, 0, ftUnknown);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(err, E_OK);
  *errP = d->devOpen(sgP, DOPEN_QUIET | flags, nullptr, nullptr, nullptr);
  return d;
}

Disk *addTestDiskToSG(StripeGroup *sgP, int diskIndex, const std::string &path, Errno *errP)
{
  auto *rec = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
  memset(static_cast<void *>(rec), 0, sizeof *rec);
  rec->status = InUse;
  rec->availability = DiskAvailable;
  rec->holdsData = rec->holdsMetadata = 1;
  sgP->sgDesc.diskDataPP[diskIndex] = rec;
  sgP->sgDesc.nDiskDataItems = diskIndex + 1;
  Disk *d = openTestDisk(path, "file", 512, sgP, diskIndex, errP);
  // As a file system's record gives it: the size the disk was made with.
  rec->nSectors = d->totalSectors;
  sgP->diskPP[diskIndex] = d;
  return d;
}

void dropTestDisk(Disk *d)
{
  if (d == nullptr)
    return;
  if (d->isOnline())
  {
    EXPECT_EQ(d->devClose(0, E_OK), E_OK);
  }
  delete d;
}

std::string captureDump(const std::function<void()> &f)
{
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

Buffer *testBuffer(int bytes, int fill)
{
  Buffer *b = newBuffer(bytes, btData, FIRST_STEALABLE_FUNCTION, nullptr, 0, 0);
  EXPECT_NE(b, nullptr);
  if (b != nullptr)
    memset(dataOf(b), fill, static_cast<size_t>(bytes));
  return b;
}

Errno markDisksDownForTest(StripeGroup *sgP, int count, const int *diskIndices, const Errno *)
{
  for (int i = 0; i < count; i++)
  {
    int k = diskIndices[i];
    if (k >= 0 && k < sgP->sgDesc.nDiskDataItems && sgP->sgDesc.diskDataPP[k] != nullptr)
      sgP->sgDesc.diskDataPP[k]->availability = DiskUnavailable;
  }
  return E_OK;
}
