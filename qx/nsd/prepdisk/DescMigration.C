// The move of a file system descriptor on an old-format disk: the
// descriptor's first sectors become free for the NSD descriptor and the
// marker, its area shrinks by the sectors moved.  Both descriptors are
// saved to a file and handed to the administration command before
// anything on the disk changes.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/Console.h"
#include "qx/disk/diskdescr.h"
#include "qx/nsd/prepdisk/PrepareDisk.h"
#include "qx/nsd/prepdisk/SectorIO.h"
#include "qx/nsd/prepdisk/WaitSignals.h"
#include "qx/stripe/SGDescHeader.h"

extern char **environ;

namespace {

const int kSector = 512;
// No descriptor of a supported disk comes near this; a larger length read
// from a disk is damage, not a reason to allocate.
const uint32_t kMaxSgDescBytes = 64u << 20;

struct Migration
{
  const char *device;
  int fd = -1;
  char diskDesc[kSector];
  std::unique_ptr<char[]> sg;
  uint32_t sgBytes = 0;  // the descriptor's length rounded up to sectors
  int64_t current = 0;
  int64_t moved = 0;
};

void setFailure(PrepResult *rP, Errno err, int step)
{
  rP->status = err;
  rP->step = step;
}

// Runs the administration command on the saved file, without a shell:
// its exit status, or -1 when it could not be started.
int runSaveCommand(const char *file)
{
  char prog[1100];
  snprintf(prog, sizeof prog, "%s/bin/bxcommon", kovaInstallDir);
  char *argv[] = {const_cast<char *>("bxcommon"), const_cast<char *>("saveSGDescFile"), const_cast<char *>(file),
                  nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0)
  {
    consprintf(stderr, "Could not run command %s saveSGDescFile %s\n", prog, file);
    return -1;
  }
  int status = 0;
  pid_t w;
  {
    PrepWaitSignals quiet;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
      ;
  }
  if (w != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Both descriptors into the save file, then the command.
void saveDescriptors(const Migration &m, PrepResult *rP)
{
  char tmp[1200], saved[2200];
  snprintf(tmp, sizeof tmp, "%s/disk.mig%d", prepTmpDir, static_cast<int>(getpid()));
  // The file is named after the device's last component: a device path
  // holds slashes.
  const char *base = strrchr(m.device, '/');
  snprintf(saved, sizeof saved, "%s/qxpreparedisk.diskDesc.%s", prepTmpDir, base != nullptr ? base + 1 : m.device);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  bool ok = fd >= 0;
  if (!ok)
    consprintf(stderr, "can't open temp file %s, errno %d, fd %d\n", tmp, errno, fd);
  if (ok && write(fd, m.diskDesc, kSector) != kSector)
  {
    consprintf(stderr, "write DiskDesc to file %s failed with errno %d\n", tmp, errno);
    ok = false;
  }
  if (ok && (write(fd, m.sg.get(), m.sgBytes) != static_cast<ssize_t>(m.sgBytes) || fsync(fd) != 0))
  {
    consprintf(stderr, "write sgDesc to file %s failed with errno %d\n", tmp, errno);
    ok = false;
  }
  if (fd >= 0 && close(fd) != 0)
    ok = false;
  if (ok && rename(tmp, saved) != 0)
  {
    consprintf(stderr, "rename failed from %s to %s\n", tmp, saved);
    ok = false;
  }
  if (!ok)
  {
    int e = errno;
    unlink(tmp);
    consprintf(stderr, "saving diskdesc to file %s failed\n", saved);
    return setFailure(rP, prepHostErr(e), PrepMigSave);
  }
  int rc = runSaveCommand(saved);
  if (rc != 0)
  {
    if (rc > 0)
      consprintf(stderr, "cmd %s/bin/bxcommon saveSGDescFile %s failed\n", kovaInstallDir, saved);
    setFailure(rP, rc > 0 ? rc : E_CHILD, PrepMigSaveCmd);
  }
}

// Reads and checks the file system descriptor at m->current.
void readSgDesc(Migration *m, int target, PrepResult *rP)
{
  SGDescHeader h;
  Errno err = prepReadAt(m->fd, m->current * kSector, &h, sizeof h);
  if (err != E_OK)
    return setFailure(rP, err, PrepMigReadSgDesc);
  if (h.magic.get() != SGDescMagic)
  {
    consprintf(stderr, "magic = %x %x\n", h.magic.get(), SGDescMagic);
    return setFailure(rP, E_DESC_INVALID, PrepMigBadSgMagic);
  }
  m->moved = target - m->current;
  const uint32_t len = h.totalSize.get();
  const uint64_t area = h.sgDescAreaSize.get();
  const auto *dd = reinterpret_cast<const DiskDesc *>(m->diskDesc);
  const uint64_t areaSectors = dd->nDescAreaSectors.get();
  m->sgBytes = (len + kSector - 1) / kSector * kSector;
  if (m->moved < 0)
  {
    consprintf(stderr, "file system descriptor at sector %lld lies beyond sector %d\n",
               static_cast<long long>(m->current), target);
    return setFailure(rP, E_INVAL, PrepMigNoRoom);
  }
  if (len < sizeof h || len > kMaxSgDescBytes)
  {
    consprintf(stderr, "file system descriptor length %u is not valid\n", len);
    return setFailure(rP, E_DESC_INVALID, PrepMigReadSgBody);
  }
  if (area < static_cast<uint64_t>(m->moved) * kSector + len ||
      areaSectors < static_cast<uint64_t>(m->moved) + m->sgBytes / kSector)
    return setFailure(rP, E_NOSPC, PrepMigNoRoom);
  m->sg.reset(new (std::nothrow) char[m->sgBytes]);
  if (!m->sg)
    return setFailure(rP, E_NOMEM, PrepMigReadSgBody);
  err = prepReadAt(m->fd, m->current * kSector, m->sg.get(), m->sgBytes);
  if (err != E_OK)
    return setFailure(rP, err, PrepMigReadSgBody);
  uint32_t stored = LoadBe32(m->sg.get() + SGDescHeader::checksumOffset);
  uint32_t calc = CalcChecksum(m->sg.get(), static_cast<int>(m->sgBytes), SGDescHeader::checksumOffset);
  if (calc != stored)
  {
    consprintf(stderr, "calc Checksum %d didn't match with sgdesc checksum %d\n", static_cast<int>(calc),
               static_cast<int>(stored));
    return setFailure(rP, E_DESC_INVALID, PrepMigReadSgBody);
  }
}

// The new descriptors, the file system descriptor first: until the disk
// descriptor points at it the old copy stays the one in use.
void writeMoved(Migration *m, int target, PrepResult *rP)
{
  auto *dd = reinterpret_cast<DiskDesc *>(m->diskDesc);
  dd->descAreaSector.set(static_cast<uint32_t>(target));
  dd->nDescAreaSectors.set(dd->nDescAreaSectors.get() - static_cast<uint32_t>(m->moved));
  sealDiskDescSector(m->diskDesc, kSector);
  auto *h = reinterpret_cast<SGDescHeader *>(m->sg.get());
  const uint32_t shrink = static_cast<uint32_t>(m->moved) * kSector;
  const uint32_t oldSum = h->checksum.get();
  h->sgDescAreaSize.set(h->sgDescAreaSize.get() - shrink);
  const uint32_t newSum = CalcChecksum(m->sg.get(), static_cast<int>(m->sgBytes), SGDescHeader::checksumOffset);
  if (newSum != oldSum - shrink)
  {
    consprintf(stderr, "moved %d sectors, oldchecksum %d, new checksum %d didn't match expected\n",
               static_cast<int>(m->moved), static_cast<int>(oldSum), static_cast<int>(newSum));
    return setFailure(rP, E_DESC_INVALID, PrepMigReadSgBody);
  }
  h->checksum.set(newSum);
  Errno err = prepWriteAt(m->fd, static_cast<int64_t>(target) * kSector, m->sg.get(), m->sgBytes);
  if (err == E_OK && fsync(m->fd) != 0 && errno != EINVAL)
    err = prepHostErr(errno);
  if (err != E_OK)
  {
    consprintf(stderr, "writing sgDesc failed with rc %d, errno %d\n", -1, KovaToSystemErrno(err));
    return setFailure(rP, err, PrepMigWriteSgDesc);
  }
  err = prepWriteAt(m->fd, DiskDescSector * kSector, m->diskDesc, kSector);
  if (err == E_OK && fsync(m->fd) != 0 && errno != EINVAL)
    err = prepHostErr(errno);
  if (err != E_OK)
  {
    consprintf(stderr, "writing diskDesc failed with rc %d, errno %d\n", -1, KovaToSystemErrno(err));
    return setFailure(rP, err, PrepMigWriteDiskDesc);
  }
}

}  // namespace

void prepMigrate(const char *device, int target, PrepResult *rP)
{
  Migration m;
  m.device = device;
  m.fd = open(device, O_RDWR | O_CLOEXEC);
  if (m.fd < 0)
    return setFailure(rP, prepHostErr(errno), PrepMigOpen);
  int step = 0;
  Errno err = prepReadDiskDesc(m.fd, m.diskDesc, &step);
  if (err != E_OK)
    setFailure(rP, err, step);
  else
  {
    m.current = reinterpret_cast<const DiskDesc *>(m.diskDesc)->getDescAreaStart();
    if (m.current != target)
    {
      readSgDesc(&m, target, rP);
      if (rP->status == E_OK)
        saveDescriptors(m, rP);
      if (rP->status == E_OK)
        writeMoved(&m, target, rP);
    }
  }
  close(m.fd);
}
