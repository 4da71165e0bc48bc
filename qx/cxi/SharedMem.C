#include "qx/cxi/SharedMem.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "qx/cxi/Context.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/ProcWatch.h"
#include "qx/cxi/RangeAllocator.h"
#include "qx/cxi/cxi.h"


namespace cxi {

namespace {

std::mutex shmLock;
RangeAllocator pieces;
int segFd = -1;
uint64_t kernelRange = kSegmentSize;

// Processes that attached the segment's first piece: pid -> attachments
// not yet detached, and a descriptor of the process itself.  Its number
// alone would not do: the machine soon gives the number of an ended user
// to another process, which would then count as the user for as long as it
// lives.  Ended processes are dropped when counted.
struct SegmentUser
{
  int attachments;
  int processFd;
};
std::map<pid_t, SegmentUser> segmentUsers;

void dropSegmentUser(std::map<pid_t, SegmentUser>::iterator it)
{
  close(it->second.processFd);
  segmentUsers.erase(it);
}

// Kernel I/O buffer pins: handle -> range.  A pin the module made for a
// direct transfer lies in the pinned arena and may be the data of a disk
// transfer; one asked for through the control device never is.
struct Pin
{
  uint64_t addr;
  uint64_t len;
  bool kernel;
};
std::map<uint32_t, Pin> pins;
uint32_t nextPin = 1;

constexpr size_t kPieceAlign = 4096;

// Hands a descriptor to the caller of the current command with the reply.
void attachFd(int fd)
{
  Context *c = current();
  if (c != nullptr && !c->kernel)
    c->replyFd = fd;
}

void attachSegmentFd()
{
  attachFd(segFd);
}

}  // namespace

bool sharedMemInit(unsigned kernelRangeMB)
{
  segFd = memfd_create("kova-segment", MFD_CLOEXEC);
  if (segFd < 0 || ftruncate(segFd, kSegmentSize) != 0)
  {
    hostLog("cannot create the segment memory: %s", strerror(errno));
    return false;
  }
  void *p = mmap(reinterpret_cast<void *>(kSegmentBase), kSegmentSize, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED_NOREPLACE, segFd, 0);
  if (p != reinterpret_cast<void *>(kSegmentBase))
  {
    hostLog("cannot map the segment window at %#lx: %s", static_cast<unsigned long>(kSegmentBase),
            strerror(errno));
    return false;
  }
  pieces.init(kSegmentBase, kSegmentSize, kPieceAlign);
  if (kernelRangeMB != 0)
    kernelRange = static_cast<uint64_t>(kernelRangeMB) << 20;
  return true;
}

size_t sharedBytesInUse()
{
  std::lock_guard<std::mutex> g(shmLock);
  return pieces.bytesInUse();
}

}  // namespace cxi

using namespace cxi;

extern "C" int cxiCalcMaxSharedSegment(uint32_t limit, uint32_t *maxP)
{
  std::lock_guard<std::mutex> g(shmLock);
  uint64_t avail = kSegmentSize - pieces.bytesInUse();
  if (limit != 0 && limit < avail)
    avail = limit;
  *maxP = static_cast<uint32_t>(avail);
  return 0;
}

extern "C" int cxiInitPtrSwizzling(uint32_t *startP, uint32_t *endP)
{
  *startP = static_cast<uint32_t>(kSegmentBase);
  *endP = static_cast<uint32_t>(kSegmentBase + kernelRange);
  return 0;
}

extern "C" int cxiAllocSharedMemory(cxiMemoryMapping_t *mapP, int isSharedSegment)
{
  if (mapP->kBytes == 0)
    return EINVAL;
  std::lock_guard<std::mutex> g(shmLock);
  uintptr_t addr = pieces.alloc(static_cast<size_t>(mapP->kBytes) * 1024);
  if (addr == 0)
    return ENOMEM;
  mapP->kvaddr = static_cast<uint32_t>(addr);
  attachSegmentFd();
  return 0;
}

extern "C" int cxiFreeSharedMemory(cxiMemoryMapping_t *mapP, int isSharedSegment)
{
  std::lock_guard<std::mutex> g(shmLock);
  size_t len = pieces.free(mapP->kvaddr);
  if (len == 0)
    return ENOENT;
  // Drop the pages, so the next user of the range sees zeros.
  fallocate(segFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
            static_cast<off_t>(mapP->kvaddr - kSegmentBase), static_cast<off_t>(len));
  mapP->vaddr = 0;
  mapP->kvaddr = 0;
  mapP->kBytes = 0;
  mapP->vindex = -1;
  return 0;
}

extern "C" int cxiRecordSharedMemory(cxiMemoryMapping_t *)
{
  return 0;
}

extern "C" int cxiAttachSharedMemory(cxiMemoryMapping_t *mapP, int isSharedSegment)
{
  std::lock_guard<std::mutex> g(shmLock);
  if (pieces.lengthAt(mapP->kvaddr) == 0)
    return ENOENT;
  // The caller maps the window itself, from the descriptor in the reply.
  attachSegmentFd();
  Context *c = current();
  if (isSharedSegment && c != nullptr && !c->kernel)
  {
    auto it = segmentUsers.find(c->pid);
    // An ended process's record under the caller's number is not the
    // caller's.
    if (it != segmentUsers.end() && processFdEnded(it->second.processFd))
    {
      dropSegmentUser(it);
      it = segmentUsers.end();
    }
    if (it != segmentUsers.end())
      it->second.attachments++;
    else if (int fd = openProcessFd(c->pid); fd >= 0)
      segmentUsers[c->pid] = SegmentUser{1, fd};
    else
      hostLog("segment user %d cannot be followed: %s", static_cast<int>(c->pid), strerror(errno));
  }
  return 0;
}

extern "C" int cxiDetachSharedMemory(cxiMemoryMapping_t *, int isSharedSegment)
{
  std::lock_guard<std::mutex> g(shmLock);
  Context *c = current();
  if (isSharedSegment && c != nullptr && !c->kernel)
  {
    auto it = segmentUsers.find(c->pid);
    if (it != segmentUsers.end() && --it->second.attachments <= 0)
      dropSegmentUser(it);
  }
  return 0;
}

extern "C" int cxiSegmentUsers(void)
{
  std::lock_guard<std::mutex> g(shmLock);
  Context *c = current();
  pid_t self = c != nullptr && !c->kernel ? c->pid : 0;
  int n = 0;
  for (auto it = segmentUsers.begin(); it != segmentUsers.end();)
    if (processFdEnded(it->second.processFd))
      dropSegmentUser(it++);
    else
    {
      n += it->first != self;
      ++it;
    }
  return n;
}

extern "C" int cxiXmemXfer(unsigned long, unsigned long, unsigned long, uint32_t *, unsigned long)
{
  return ENOSYS;
}

extern "C" int cxiKibdPin(unsigned long addr, unsigned long len, uint32_t *handleP)
{
  Context *c = current();
  const bool kernel = c == nullptr || c->kernel || c->hostMemory;
  // The module's direct transfers reach the disks only from memory that
  // stays where it is and has a 4-byte address: the pinned arena.
  if (kernel && (addr < cxi::kPinnedBase || len > cxi::kPinnedSize || addr - cxi::kPinnedBase > cxi::kPinnedSize - len))
    return ENOMEM;
  std::lock_guard<std::mutex> g(shmLock);
  if (len == 0)
    return EINVAL;
  uint32_t h = nextPin++;
  if (nextPin == 0)
    nextPin = 1;
  pins[h] = {addr, len, kernel};
  *handleP = h;
  return 0;
}

extern "C" int cxiKibdUnpin(uint32_t handle)
{
  std::lock_guard<std::mutex> g(shmLock);
  return pins.erase(handle) ? 0 : ENOENT;
}

// The control device's pins only: the module's own end with their
// transfers.
extern "C" void cxiKibdUnpinAll(void)
{
  std::lock_guard<std::mutex> g(shmLock);
  for (auto it = pins.begin(); it != pins.end();)
    if (it->second.kernel)
      ++it;
    else
      it = pins.erase(it);
}

extern "C" uint32_t cxiGetKernelBoundary(void)
{
  return static_cast<uint32_t>(kSegmentBase);
}

namespace {
std::mutex pageoutLock;
std::map<int, int> pageoutThreads;  // thread id -> 1
}  // namespace

extern "C" int cxiSetPageoutThread(void)
{
  std::lock_guard<std::mutex> g(pageoutLock);
  pageoutThreads[cxiGetThreadId()] = 1;
  return 0;
}

extern "C" int cxiClearPageoutThread(void)
{
  std::lock_guard<std::mutex> g(pageoutLock);
  pageoutThreads.erase(cxiGetThreadId());
  return 0;
}

extern "C" int cxiHasMountHelper(void)
{
  return 1;
}

// Page-pool chunks: a memory file per chunk, mapped at the same address in
// the host and in the daemon (which maps it from the descriptor handed back
// with the reply).
namespace {

constexpr uint64_t kPoolLow = 0x44000000u;
constexpr uint64_t kPoolHigh = 0x8FFFF000u;
constexpr uint64_t kMaxChunk = 64u << 20;

struct Chunk
{
  uint64_t len;
  int fd;
};
std::map<uint64_t, Chunk> chunks;  // address -> chunk

}  // namespace

namespace cxi {

int mapPrivateChunk(uint64_t addr, uint64_t len, uint32_t *gotP)
{
  if (len == 0 || len % 1024 != 0 || len > kMaxChunk || addr % 4096 != 0 || addr < kPoolLow ||
      addr > kPoolHigh || len > kPoolHigh - addr)
    return EINVAL;
  std::lock_guard<std::mutex> g(shmLock);
  auto it = chunks.find(addr);
  if (it != chunks.end() && it->second.len == len)
  {
    // A new daemon asks for the chunk a previous one had: the same memory.
    *gotP = static_cast<uint32_t>(addr);
    attachFd(it->second.fd);
    return 0;
  }
  uint64_t mapLen = (len + 4095) & ~uint64_t(4095);
  // Chunks in the way are an earlier daemon's, cut differently (another
  // page pool size): no live daemon maps a range twice, so they go.
  for (auto c = chunks.begin(); c != chunks.end();)
  {
    uint64_t cLen = (c->second.len + 4095) & ~uint64_t(4095);
    if (c->first < addr + mapLen && addr < c->first + cLen)
    {
      munmap(reinterpret_cast<void *>(c->first), cLen);
      close(c->second.fd);
      c = chunks.erase(c);
    }
    else
      ++c;
  }
  int fd = memfd_create("kova-pagepool", MFD_CLOEXEC);
  if (fd < 0)
    return errno;
  void *p = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(mapLen)) == 0)
    p = mmap(reinterpret_cast<void *>(addr), mapLen, PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (p != reinterpret_cast<void *>(addr))
  {
    int e = p == MAP_FAILED ? errno : EEXIST;
    if (p != MAP_FAILED)
      munmap(p, mapLen);
    close(fd);
    return e;
  }
  chunks[addr] = {len, fd};
  *gotP = static_cast<uint32_t>(addr);
  attachFd(fd);
  return 0;
}

bool kernelPinCovers(uint64_t addr, uint64_t len)
{
  std::lock_guard<std::mutex> g(shmLock);
  if (addr + len < addr)
    return false;
  for (const auto &[h, pin] : pins)
    if (pin.kernel && addr >= pin.addr && addr + len <= pin.addr + pin.len)
      return true;
  return false;
}

bool chunkRangeMapped(uint64_t addr, uint64_t len)
{
  std::lock_guard<std::mutex> g(shmLock);
  auto it = chunks.upper_bound(addr);
  if (it == chunks.begin())
    return false;
  --it;
  return addr + len > addr && addr + len <= it->first + it->second.len;
}

}  // namespace cxi

extern "C" int kxMadvise(unsigned long addr, unsigned long len, unsigned long advice)
{
  // Advice 4 gives the pages of a chunk range back; other advice changes
  // nothing here.
  if (advice != 4)
    return 0;
  // The chunks are the daemon's page pool, shared with the host: only the
  // superuser (the daemon runs as root) may throw their pages away.
  if (!cxiIsSuperUser())
    return EPERM;
  std::lock_guard<std::mutex> g(shmLock);
  auto it = chunks.upper_bound(addr);
  if (it == chunks.begin())
    return EINVAL;
  --it;
  if (addr - it->first > it->second.len || len > it->second.len - (addr - it->first))
    return EINVAL;
  if (fallocate(it->second.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(addr - it->first), static_cast<off_t>(len)) != 0)
    return errno;
  return 0;
}
