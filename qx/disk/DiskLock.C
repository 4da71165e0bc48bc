// The holds of disks against other clusters (DiskLock.h).
#include "qx/disk/DiskLock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// The locks of a hold, on the disk's own descriptor, all past 2^62 bytes:
// no disk is that large, and the locks never cover a byte of it.  Every
// daemon takes and reads them alike, so their places are fixed:
//
//   kGate                       write, while one daemon checks and takes a hold
//   kUse                        write: an exclusive hold; read: a shared one
//   kHigh + (clusterId >> 32)   read: the owning cluster's id, its high half
//   kLow + (clusterId & ~0u)    read: its low half
//   kPid + pid                  read: the holding daemon's process
//
// All holds of a disk at one time are for one cluster, so a hold for
// another cluster finds a lock in a half other than its own.  Each field
// spans 2^32 bytes with 2^32 bytes between, so that no two locks of one
// descriptor touch (the kernel would merge them into one).
const off_t kSpan = off_t(1) << 32;
const off_t kGate = off_t(1) << 62;
const off_t kUse = kGate + 2 * kSpan;
const off_t kHigh = kGate + 4 * kSpan;
const off_t kLow = kGate + 6 * kSpan;
const off_t kPid = kGate + 8 * kSpan;
static_assert(kPid + kSpan < INT64_MAX, "the locks lie within a file offset");

struct flock lockOf(short type, off_t start, off_t len)
{
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fl;
}

// One lock call on fd; 0 or the host errno.
int setLock(int fd, int cmd, short type, off_t start, off_t len)
{
  struct flock fl = lockOf(type, start, len);
  while (fcntl(fd, cmd, &fl) != 0)
    if (errno != EINTR)
      return errno;
  return 0;
}

// Whether another descriptor holds a lock that a lock of `type` on the
// range would meet; its description in *outP.  0 or the host errno.
int probe(int fd, short type, off_t start, off_t len, bool *foundP, struct flock *outP)
{
  struct flock fl = lockOf(type, start, len);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
    return errno;
  *foundP = fl.l_type != F_UNLCK;
  *outP = fl;
  return 0;
}

// Whether a lock lies in the field at base anywhere but at base + v.
int otherThan(int fd, off_t base, uint32_t v, bool *foundP)
{
  struct flock fl;
  *foundP = false;
  int e = v > 0 ? probe(fd, F_WRLCK, base, v, foundP, &fl) : 0;
  if (e == 0 && !*foundP && v < UINT32_MAX)
    e = probe(fd, F_WRLCK, base + v + 1, kSpan - v - 1, foundP, &fl);
  return e;
}

// The value held in the field at base, when a lock lies in it.
bool fieldValue(int fd, off_t base, uint64_t *valueP)
{
  bool found = false;
  struct flock fl;
  if (probe(fd, F_WRLCK, base, kSpan, &found, &fl) != 0 || !found || fl.l_start < base || fl.l_start >= base + kSpan)
    return false;
  *valueP = static_cast<uint64_t>(fl.l_start - base);
  return true;
}

void describe(int fd, DiskLockHolder *hP)
{
  *hP = {};
  bool found = false;
  struct flock fl;
  if (probe(fd, F_WRLCK, kUse, 1, &found, &fl) != 0 || !found)
    return;
  hP->seen = true;
  hP->exclusive = fl.l_type == F_WRLCK;
  uint64_t high = 0, low = 0, pid = 0;
  hP->clusterIdSeen = fieldValue(fd, kHigh, &high) && fieldValue(fd, kLow, &low);
  hP->clusterId = high << 32 | low;
  if (fieldValue(fd, kPid, &pid))
    hP->pid = static_cast<int>(pid);
}

// Whether another descriptor's hold keeps `owner` off the disk.
int conflicts(int fd, DiskLockOwner owner, bool *foundP)
{
  struct flock fl;
  if (owner.exclusive)
    return probe(fd, F_WRLCK, kUse, 1, foundP, &fl);
  int e = probe(fd, F_RDLCK, kUse, 1, foundP, &fl);
  if (e == 0 && !*foundP)
    e = otherThan(fd, kHigh, static_cast<uint32_t>(owner.clusterId >> 32), foundP);
  if (e == 0 && !*foundP)
    e = otherThan(fd, kLow, static_cast<uint32_t>(owner.clusterId), foundP);
  return e;
}

// The locks of a hold for `owner` on fd, checked and taken while fd holds
// the gate: two daemons never check at once, so none takes a hold that
// another's check has just passed.  0; E_BUSY with *heldByP; or the host
// error of a lock call.
Errno takeLocks(int fd, DiskLockOwner owner, DiskLockHolder *heldByP)
{
  int e = setLock(fd, F_OFD_SETLKW, F_WRLCK, kGate, 1);
  if (e != 0)
    return KovaErrno(e);
  bool found = false;
  e = conflicts(fd, owner, &found);
  const off_t fields[][2] = {{kUse, 0},
                             {kHigh, static_cast<off_t>(owner.clusterId >> 32)},
                             {kLow, static_cast<off_t>(owner.clusterId & UINT32_MAX)},
                             {kPid, static_cast<off_t>(getpid())}};
  for (int i = 0; e == 0 && !found && i < 4; i++)
  {
    e = setLock(fd, F_OFD_SETLK, i == 0 && owner.exclusive ? F_WRLCK : F_RDLCK, fields[i][0] + fields[i][1], 1);
    // A holder that keeps out of the gate (none of ours does).
    found = e == EAGAIN || e == EACCES;
    if (found)
      e = 0;
  }
  if (found)
    describe(fd, heldByP);
  // A gate left held would stop every other daemon's open: a failed
  // unlock fails the hold, whose descriptor is then closed.
  int unlockErr = setLock(fd, F_OFD_SETLK, F_UNLCK, kGate, 1);
  if (e == 0)
    e = unlockErr;
  return e != 0 ? KovaErrno(e) : found ? E_BUSY : E_OK;
}

struct Held
{
  uint64_t dev;
  uint64_t ino;
  int fd;  // the locks' descriptor, this registry's own
  DiskLockOwner owner;
  std::vector<const void *> holders;
};

std::mutex heldMutex;
std::vector<Held> &held()
{
  static std::vector<Held> v;
  return v;
}

}  // namespace

Errno DiskLock::hold(int fd, const char *path, DiskLockOwner owner, const void *holder, DiskLockHolder *heldByP)
{
  *heldByP = {};
  struct stat st;
  if (fstat(fd, &st) != 0)
    return KovaErrno(errno);
  // A block device is one disk whatever node names it; a file is its inode.
  const uint64_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
  const uint64_t ino = S_ISBLK(st.st_mode) ? UINT64_MAX : st.st_ino;
  std::lock_guard<std::mutex> g(heldMutex);
  for (Held &h : held())
  {
    if (h.dev != dev || h.ino != ino)
      continue;
    if (!(h.owner == owner))
    {
      *heldByP = {true, h.owner.exclusive, true, h.owner.clusterId, static_cast<int>(getpid()), true};
      return E_BUSY;
    }
    if (std::find(h.holders.begin(), h.holders.end(), holder) == h.holders.end())
      h.holders.push_back(holder);
    return E_OK;
  }
  // The locks go on an open file of their own, which nothing but this
  // registry refers to: they stay when the caller closes its descriptor,
  // and end when this one is closed (a copy of the caller's would keep
  // them while the caller's stays open).  The same disk, or no hold.
  int lockFd = open(path, O_RDWR | O_CLOEXEC);
  if (lockFd < 0)
    return KovaErrno(errno);
  struct stat again;
  if (fstat(lockFd, &again) != 0 || again.st_mode != st.st_mode || again.st_dev != st.st_dev ||
      again.st_ino != st.st_ino || again.st_rdev != st.st_rdev)
  {
    close(lockFd);
    return KovaErrno(ENODEV);
  }
  Errno err = takeLocks(lockFd, owner, heldByP);
  if (err == E_OK)
    held().push_back(Held{dev, ino, lockFd, owner, {holder}});
  else
    close(lockFd);
  return err;
}

void DiskLock::releaseAll(const void *holder)
{
  std::lock_guard<std::mutex> g(heldMutex);
  std::vector<Held> &v = held();
  for (size_t i = 0; i < v.size();)
  {
    std::vector<const void *> &hs = v[i].holders;
    hs.erase(std::remove(hs.begin(), hs.end(), holder), hs.end());
    if (!hs.empty())
    {
      i++;
      continue;
    }
    close(v[i].fd);
    v.erase(v.begin() + static_cast<long>(i));
  }
}

int DiskLock::nHeld()
{
  std::lock_guard<std::mutex> g(heldMutex);
  return static_cast<int>(held().size());
}

void describeDiskLockHolder(const DiskLockHolder &h, char *buf, size_t len)
{
  if (len == 0)
    return;
  char id[32] = "";
  if (h.clusterIdSeen)
    snprintf(id, sizeof id, " %llu", static_cast<unsigned long long>(h.clusterId));
  char pid[32] = "";
  if (h.pid > 0 && !h.thisDaemon)
    snprintf(pid, sizeof pid, ", process %d", h.pid);
  if (!h.seen)
    snprintf(buf, len, "a node of another cluster, which has let go of it since");
  else if (h.thisDaemon)
    snprintf(buf, len, "this node for %s%s", h.exclusive ? "its single-node cluster" : "cluster", h.exclusive ? "" : id);
  else if (!h.clusterIdSeen)
    snprintf(buf, len, "%s%s", h.exclusive ? "the node of a single-node cluster" : "a node of another cluster", pid);
  else if (h.exclusive)
    snprintf(buf, len, "the node of single-node cluster%s%s", id, pid);
  else
    snprintf(buf, len, "a node of cluster%s%s", id, pid);
}
