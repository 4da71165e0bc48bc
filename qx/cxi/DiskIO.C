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
// A transfer finds its open device without a lock: every proxy runs its
// caller's transfers itself, and a lock they all took would make them wait
// for each other (and for the search of /dev when one names a device not
// yet open).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

extern "C" int cxiKDoIO(uint32_t dataAddr, int isWrite, uint64_t dev, int64_t sector,
                        int sectorSize, int nSectors, int bufOffset)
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
  OpenDevice d;
  int rc = getDevice(dev, &d);
  if (rc != 0)
    return -rc;
  uint64_t align = static_cast<uint64_t>(d.logicalSectorSize);
  off_t offset = static_cast<off_t>(sector) * sectorSize;
  bool direct = d.directFd >= 0 && addr % align == 0 && len % align == 0 &&
                static_cast<uint64_t>(offset) % align == 0;
  int fd = direct ? d.directFd : d.cachedFd;
  char *p = reinterpret_cast<char *>(static_cast<uintptr_t>(addr));
  for (uint64_t done = 0; done < len;)
  {
    ssize_t n = isWrite ? pwrite(fd, p + done, len - done, offset + static_cast<off_t>(done))
                        : pread(fd, p + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    // A file whose file system wants a larger alignment for direct I/O
    // than the disk's sectors: the rest through the cache.
    if (n < 0 && errno == EINVAL && fd == d.directFd && d.cachedFd >= 0)
    {
      fd = d.cachedFd;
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
