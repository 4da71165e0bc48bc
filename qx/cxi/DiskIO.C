// Disk I/O of the module's kernel transfers.  Each block device is opened
// once and kept: through a node of the node's own /dev that carries its
// device number (a device the node was not given is not reached), once with
// O_DIRECT and once through the host's cache for transfers whose address or
// length does not meet the device's alignment.  Data moves straight between
// the device and the page-pool chunk, which the host maps at the daemon's
// address.  Neither descriptor waits for the device's cache: the daemon
// flushes the device (fdatasync of its own descriptor of it, which writes
// the device's cached pages and flushes its cache) where a write must be
// durable.
// A batch's direct transfers are submitted together through the calling
// thread's asynchronous I/O context, so that the blocks of one request on
// several disks are in flight together; whatever the context refuses or
// leaves short is made in the thread.
// A transfer finds its open device without a lock: every proxy runs its
// caller's transfers itself, and a lock they all took would make them wait
// for each other (and for the search of /dev when one names a device not
// yet open).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "qx/cxi/SharedMem.h"
#include "qx/cxi/cxi.h"

namespace {

struct OpenDevice
{
  int directFd = -1;
  int cachedFd = -1;
  int logicalSectorSize = 512;
};

// The devices opened so far, in the order they were opened.  An entry is
// written once, before the count that covers it is published, and never
// changed or closed: readers take the count and read the entries below it
// without a lock.  devLock serialises the openings only.
constexpr int kMaxDevices = 1024;
struct DeviceEntry
{
  uint64_t dev = 0;
  OpenDevice open;
};
DeviceEntry deviceTable[kMaxDevices];
std::atomic<int> nDevices{0};
std::mutex devLock;

bool findOpenDevice(uint64_t dev, int n, OpenDevice *outP)
{
  for (int i = 0; i < n; i++)
    if (deviceTable[i].dev == dev)
    {
      *outP = deviceTable[i].open;
      return true;
    }
  return false;
}

// The path of the block device node in /dev (top level or one directory
// down) whose device number is dev; "" when the node has none.
std::string findDeviceNode(dev_t dev)
{
  for (const char *dir : {"/dev", "/dev/block", "/dev/mapper"})
  {
    DIR *d = opendir(dir);
    if (d == nullptr)
      continue;
    std::string found;
    while (dirent *e = readdir(d))
    {
      std::string p = std::string(dir) + "/" + e->d_name;
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev)
      {
        found = p;
        break;
      }
    }
    closedir(d);
    if (!found.empty())
      return found;
  }
  return "";
}

// The path of the regular file of /dev (top level: where the node's disks
// are bound) whose inode number is ino; "" when there is none.  An empty
// file is never a disk.
std::string findDiskFile(uint64_t ino)
{
  DIR *d = opendir("/dev");
  if (d == nullptr)
    return "";
  std::string found;
  while (dirent *e = readdir(d))
  {
    std::string p = std::string("/dev/") + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_ino) == ino)
    {
      found = p;
      break;
    }
  }
  closedir(d);
  return found;
}

// The open device, opened on first use; 0 or a host errno.
int getDevice(uint64_t dev, OpenDevice *outP)
{
  if (findOpenDevice(dev, nDevices.load(std::memory_order_acquire), outP))
    return 0;
  std::lock_guard<std::mutex> g(devLock);
  // Opened by another proxy meanwhile?
  int n = nDevices.load(std::memory_order_relaxed);
  if (findOpenDevice(dev, n, outP))
    return 0;
  if (n == kMaxDevices)
    return ENFILE;
  const bool file = (dev & CXI_FILE_DISK_DEV) != 0;
  std::string path = file ? findDiskFile(dev & ~CXI_FILE_DISK_DEV) : findDeviceNode(static_cast<dev_t>(dev));
  if (path.empty())
    return ENXIO;
  OpenDevice d;
  // A file's cached writes would wait in the host's page cache: they are
  // made durable before they are reported done.
  d.cachedFd = open(path.c_str(), O_RDWR | O_CLOEXEC | (file ? O_DSYNC : 0));
  if (d.cachedFd < 0)
    return errno;
  d.directFd = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  int ss = 0;
  if (ioctl(d.cachedFd, BLKSSZGET, &ss) == 0 && ss > 0)
    d.logicalSectorSize = ss;
  deviceTable[n].dev = dev;
  deviceTable[n].open = d;
  nDevices.store(n + 1, std::memory_order_release);
  *outP = d;
  return 0;
}

}  // namespace

namespace {

// One transfer made ready: its device, the bytes and where they go.
struct ReadyTransfer
{
  OpenDevice d;
  char *p = nullptr;
  uint64_t len = 0;
  off_t offset = 0;
  int isWrite = 0;
  bool direct = false;
};

// The checks of a transfer and its device: 0 or a negative host errno.
int readyTransfer(uint32_t dataAddr, int isWrite, uint64_t dev, int64_t sector, int sectorSize, int nSectors,
                  int bufOffset, ReadyTransfer *tP)
{
  if (sector < 0 || sectorSize <= 0 || nSectors <= 0 || bufOffset < 0)
    return -EINVAL;
  uint64_t len = static_cast<uint64_t>(sectorSize) * static_cast<uint64_t>(nSectors);
  uint64_t addr = static_cast<uint64_t>(dataAddr) + static_cast<uint64_t>(bufOffset);
  // The data must lie in the page pool or in a caller's buffer the module
  // pinned for a direct transfer: nothing else of the host is the daemon's
  // to read or overwrite.
  if (!cxi::chunkRangeMapped(addr, len) && !cxi::kernelPinCovers(addr, len))
    return -EFAULT;
  int rc = getDevice(dev, &tP->d);
  if (rc != 0)
    return -rc;
  uint64_t align = static_cast<uint64_t>(tP->d.logicalSectorSize);
  tP->offset = static_cast<off_t>(sector) * sectorSize;
  tP->direct = tP->d.directFd >= 0 && addr % align == 0 && len % align == 0 &&
               static_cast<uint64_t>(tP->offset) % align == 0;
  tP->p = reinterpret_cast<char *>(static_cast<uintptr_t>(addr));
  tP->len = len;
  tP->isWrite = isWrite;
  return 0;
}

// The transfer from byte `done` on, in this thread: 0 or a negative host
// errno.
int transferRest(const ReadyTransfer &t, uint64_t done)
{
  int fd = t.direct ? t.d.directFd : t.d.cachedFd;
  while (done < t.len)
  {
    ssize_t n = t.isWrite ? pwrite(fd, t.p + done, t.len - done, t.offset + static_cast<off_t>(done))
                          : pread(fd, t.p + done, t.len - done, t.offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    // A file whose file system wants a larger alignment for direct I/O
    // than the disk's sectors: the rest through the cache.
    if (n < 0 && errno == EINVAL && fd == t.d.directFd && t.d.cachedFd >= 0)
    {
      fd = t.d.cachedFd;
      continue;
    }
    if (n < 0)
      return -errno;
    // Past the end of the device.
    if (n == 0)
      return -EIO;
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

// The calling thread's asynchronous I/O context, made on first use (0:
// none could be made; the transfers are then made one after the other).
thread_local aio_context_t aioContext = 0;
thread_local bool aioTried = false;

aio_context_t threadAioContext()
{
  if (!aioTried)
  {
    aioTried = true;
    aio_context_t ctx = 0;
    if (syscall(SYS_io_setup, CXI_KIO_BATCH_MAX, &ctx) == 0)
      aioContext = ctx;
  }
  return aioContext;
}

// The direct transfers of ts submitted together and collected; each that
// could not be submitted, or ended short or refused, is finished in this
// thread.  results[i]: 0 or a negative host errno.
void transferTogether(const ReadyTransfer *ts, int n, int *results)
{
  iocb cbs[CXI_KIO_BATCH_MAX];
  iocb *cbps[CXI_KIO_BATCH_MAX];
  uint64_t moved[CXI_KIO_BATCH_MAX] = {};
  bool pending[CXI_KIO_BATCH_MAX] = {};
  aio_context_t ctx = threadAioContext();
  int nSubmit = 0;
  for (int i = 0; i < n; i++)
  {
    if (!ts[i].direct || ctx == 0)
      continue;
    memset(&cbs[nSubmit], 0, sizeof cbs[nSubmit]);
    cbs[nSubmit].aio_data = static_cast<uint64_t>(i);
    cbs[nSubmit].aio_lio_opcode = ts[i].isWrite ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
    cbs[nSubmit].aio_fildes = static_cast<uint32_t>(ts[i].d.directFd);
    cbs[nSubmit].aio_buf = reinterpret_cast<uint64_t>(ts[i].p);
    cbs[nSubmit].aio_nbytes = ts[i].len;
    cbs[nSubmit].aio_offset = static_cast<int64_t>(ts[i].offset);
    cbps[nSubmit] = &cbs[nSubmit];
    nSubmit++;
  }
  int submitted = 0;
  while (submitted < nSubmit)
  {
    long rc = syscall(SYS_io_submit, ctx, nSubmit - submitted, cbps + submitted);
    if (rc < 0 && errno == EINTR)
      continue;
    if (rc <= 0)
      break;
    submitted += static_cast<int>(rc);
  }
  for (int k = 0; k < submitted; k++)
    pending[cbs[k].aio_data] = true;
  for (int got = 0; got < submitted;)
  {
    io_event evs[CXI_KIO_BATCH_MAX];
    long rc = syscall(SYS_io_getevents, ctx, 1, submitted - got, evs, nullptr);
    if (rc < 0 && errno == EINTR)
      continue;
    if (rc < 0)
    {
      // The context goes, which waits for the transfers still in flight:
      // none may move data after the caller's buffer is let go.
      (void)syscall(SYS_io_destroy, ctx);
      aioContext = 0;
      aioTried = false;
      break;
    }
    for (long e = 0; e < rc; e++)
    {
      const int i = static_cast<int>(evs[e].data);
      pending[i] = false;
      moved[i] = evs[e].res > 0 ? static_cast<uint64_t>(evs[e].res) : 0;
      if (evs[e].res < 0 && evs[e].res != -EINVAL)
        results[i] = static_cast<int>(evs[e].res);
    }
    got += static_cast<int>(rc);
  }
  for (int i = 0; i < n; i++)
  {
    // An event that never came cannot be told from one in flight: the
    // transfer is failed rather than made again under it.
    if (pending[i])
      results[i] = -EIO;
    else if (results[i] == 0 && moved[i] < ts[i].len)
      results[i] = transferRest(ts[i], moved[i]);
  }
}

}  // namespace

extern "C" int cxiKDoIO(uint32_t dataAddr, int isWrite, uint64_t dev, int64_t sector,
                        int sectorSize, int nSectors, int bufOffset)
{
  ReadyTransfer t;
  int rc = readyTransfer(dataAddr, isWrite, dev, sector, sectorSize, nSectors, bufOffset, &t);
  return rc != 0 ? rc : transferRest(t, 0);
}

extern "C" int cxiKDoIOBatch(cxiKIOReq_t *reqs, int n)
{
  if (reqs == nullptr || n < 1 || n > CXI_KIO_BATCH_MAX)
    return EINVAL;
  ReadyTransfer ts[CXI_KIO_BATCH_MAX];
  int results[CXI_KIO_BATCH_MAX] = {};
  for (int i = 0; i < n; i++)
    results[i] = readyTransfer(reqs[i].dataAddr, reqs[i].isWrite, reqs[i].dev, reqs[i].sector, reqs[i].sectorSize,
                               reqs[i].nSectors, reqs[i].bufOffset, &ts[i]);
  // Those refused before they start are left out.
  ReadyTransfer go[CXI_KIO_BATCH_MAX];
  int goResults[CXI_KIO_BATCH_MAX] = {};
  int index[CXI_KIO_BATCH_MAX];
  int nGo = 0;
  for (int i = 0; i < n; i++)
    if (results[i] == 0)
    {
      index[nGo] = i;
      go[nGo++] = ts[i];
    }
  if (nGo == 1)
    goResults[0] = transferRest(go[0], 0);
  else if (nGo > 1)
    transferTogether(go, nGo, goResults);
  for (int k = 0; k < nGo; k++)
    results[index[k]] = goResults[k];
  for (int i = 0; i < n; i++)
    reqs[i].result = results[i];
  return 0;
}

extern "C" int GetDiskInfoX(uint32_t devLow, uint32_t devHigh, void *info12P)
{
  uint64_t dev = (static_cast<uint64_t>(devHigh) << 32) | devLow;
  OpenDevice d;
  int rc = getDevice(dev, &d);
  if (rc != 0)
    return rc;
  uint64_t bytes = 0;
  if (ioctl(d.cachedFd, BLKGETSIZE64, &bytes) != 0)
    return errno;
  uint32_t words[3] = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32),
                       static_cast<uint32_t>(d.logicalSectorSize)};
  memcpy(info12P, words, sizeof(words));
  return 0;
}
