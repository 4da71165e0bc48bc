// Device open and close of a Disk, its size search, the switch back to
// local access, volume-group activation and the NSD accessors.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskLock.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/SigChildNotify.h"

const char *VolGroupActivationProgram = "/opt/brix/bin/bxactvg";
Errno (*readDiskDescP)(Disk *diskP, Buffer *bufP, DiskDescInfo *infoP) = nullptr;
Errno (*readNsdDescP)(Disk *diskP, int64_t *firstPaxosSectorP, int32_t *nPaxosSectorsP) = nullptr;
int32_t Disk::opensInFlight = 0;
int32_t Disk::opensInFlightPeak = 0;
int32_t Disk::opensDone = 0;

namespace {

const MutexName VolGroupActivationMutexName = 146;
const CondvarName VolGroupActivationCondName = 94;
const int WaitVolGroupActivation = 7 * 1024 + 1;

StaticThMutex VolGroupActivationMutex;
ThCond *VolGroupActivationCondP = nullptr;
int32_t VolGroupActivationActive = 0;

// Descriptors 0 to 2 stay taken (by /dev/null when free), so that an open
// device never gets descriptor 0, the mark of a disk reached through a
// server.
void occupyLowDescriptors()
{
  // Every other opener waits here until 0 to 2 are taken, so that none of
  // them gets a disk on a standard descriptor while the first is at work.
  static const bool occupied = [] {
    for (int fd = 0; fd <= 2; fd++)
      if (fcntl(fd, F_GETFD) < 0)
      {
        int n = open("/dev/null", O_RDWR);
        if (n > 2)
          close(n);
      }
    return true;
  }();
  (void)occupied;
}

int readReplicaPolicy()
{
  return SharedSegmentBase != nullptr ? shSeg()->readReplicaPolicy : 0;
}

// Whom this node holds a disk for: a single-node cluster for itself
// alone, any other cluster together with its other nodes; the cluster is
// the one whose file system the disk belongs to (a remote cluster's node
// shares the disks of the file systems it mounts with their home
// cluster's nodes).
DiskLockOwner diskLockOwner(StripeGroup *sg)
{
  const ClusterConfiguration *home = sg != nullptr ? sgHomeClusterHookP(sg) : nullptr;
  return {clusterType == CLUSTER_TYPE_SINGLE, home != nullptr ? home->clusterId : myClusterId};
}

void printOpenError(const char *path, Errno err)
{
  consprintf(stdout, CatGets(7, 20, "Open of %s failed with error:\n"), path);
  consprintf(stdout, "%s\n", strerror(KovaToSystemErrno(err)));
}

}  // namespace

Errno Disk::getDiskInfo(int, const char *, uint64_t dev, int64_t *totalSectorsP, int *maxRequestSectorsP,
                        int *trackBoundarySectorsP, int64_t *startPhysicalSectorP, char *devTypeP,
                        char *devSubTP, int *sectorSizeP)
{
  *maxRequestSectorsP = -1;
  *trackBoundarySectorsP = 0;
  *startPhysicalSectorP = 0;
  *devTypeP = 'x';
  *devSubTP = 'y';
  DiskInfoReply info = {};
  int rc = DiskSched::kernelCalls.getDiskInfo(dev, &info);
  if (rc != 0)
    return rc;
  int ss = static_cast<int>(info.sectorSize);
  uint64_t bytes = (static_cast<uint64_t>(info.bytesHigh) << 32) | info.bytesLow;
  *sectorSizeP = ss;
  *totalSectorsP = ss > 0 ? static_cast<int64_t>(bytes / static_cast<uint64_t>(ss)) : 0;
  return E_OK;
}

Errno Disk::devOpen(StripeGroup *sg, int flags, Buffer *descBufP, NsdServerWaitNugget *,
                    StaticThMutex *descMutexP)
{
  occupyLowDescriptors();
  int32_t inFlight = __atomic_add_fetch(&opensInFlight, 1, __ATOMIC_SEQ_CST);
  int32_t peak = __atomic_load_n(&opensInFlightPeak, __ATOMIC_SEQ_CST);
  while (inFlight > peak &&
         !__atomic_compare_exchange_n(&opensInFlightPeak, &peak, inFlight, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
  {
  }
  Errno result = E_OK;
  refusedByHold = 0;
  int access = sg != nullptr ? sgUseNsdServerHookP(sg) : 2;
  int policy = readReplicaPolicy();
  char path[1024];
  int reportedSectorSize = 512;
  bool localFile = false;  // the device is used as a file
  bool serverAccess = false;
  int openDriver = dtype;

  auto goServer = [&] {
    lanAttached = 1;
    if (policy != 2)
      relAcctime = nsdClientP != nullptr && nsdClientP->sameSubnet ? 1 : 2;
    fileHandle = 0;
    serverAccess = true;
  };

  if (sg != nullptr && sgIsPanickedHookP(sg))
  {
    result = E_PANIC;
    goto exit;
  }
  if ((flags & DOPEN_KEEP_DISK) == 0 && clusterType == 3 && dtype == dtDisk)
    dtype = dtNsd;
  getDirectDevPath(path, sizeof path);

  if (dtype == dtNsd)
  {
    // The NSDs of a file system of another cluster are that cluster's.
    result = nsdClientOps.nsdOpen(sg != nullptr ? sgHomeClusterHookP(sg) : nullptr, getName(), access != 1, &nsdClientP);
    if (result != E_OK)
      goto exit;
    if ((access == 1 && !nsdClientP->amIDefinedServer) || !nsdClientP->localServer)
    {
      if ((flags & DOPEN_NO_SERVER) != 0 || access == 0)
      {
        result = E_NODEV;
        goto exit;
      }
      goServer();
    }
    else
    {
      snprintf(path, sizeof path, "%s", nsdClientP->getLocalDevName());
      openDriver = strcmp(nsdClientP->getLocalDevType(), "file") == 0 ? dtFile : dtDisk;
    }
  }
  else if (dtype != dtDisk && dtype != dtFile)
  {
    result = E_BAD_DEVICE;
    goto exit;
  }
  localFile = openDriver == dtFile;

  if (!serverAccess)
  {
    // No O_DSYNC: a write does not wait for the device's cache; the
    // writes that must be durable are made so by a flush (DiskFlush.h).
    // Close-on-exec from the start: a program the daemon runs meanwhile
    // must not keep the disk (nor its hold) open after the daemon.
    const int openFlags = O_RDWR | O_CLOEXEC;
    int fd = open(path, openFlags);
    Errno openErr = fd < 0 ? KovaErrno(errno) : E_OK;
    fileHandle = fd < 0 ? -1 : fd;
    bool switched = false;
    if (fd < 0 && dtype == dtNsd && nsdClientP != nullptr && (localFile || access != 0) &&
        nsdClientP->getPriServerDefined() != -1 && (flags & DOPEN_NO_SERVER) == 0)
    {
      goServer();
      switched = true;
      if (openErr != 6)
        openErr = E_OK;
    }
    if (fileHandle == -1 || (switched && openErr != E_OK))
    {
      if (openErr == 6)
      {
        runVolGroupActivation(path);
        fd = open(path, openFlags);
        if (fd >= 0)
        {
          fileHandle = fd;
          if (switched)
          {
            lanAttached = 0;
            serverAccess = false;
            if (policy != 2)
              relAcctime = 0;
          }
        }
        else if (switched)
          fileHandle = 0;
        else
          openErr = KovaErrno(errno);
      }
      if (fileHandle == -1)
      {
        if ((flags & DOPEN_QUIET) == 0)
          printOpenError(path, openErr);
        result = openErr != E_OK ? openErr : E_NODEV;
        goto exit;
      }
    }
  }

  if (!serverAccess && (result = holdLocalDisk(sg, path)) != E_OK)
    goto exit;
  if (flags & DOPEN_DEVICE_ONLY)
    goto exit;

  if (!serverAccess)
  {
    fcntl(fileHandle, F_SETFD, FD_CLOEXEC);
    struct stat st;
    if (fstat(fileHandle, &st) != 0)
    {
      result = KovaErrno(errno);
      goto exit;
    }
    if (!localFile)
    {
      setDevId(st.st_rdev);
      result = getDiskInfo(fileHandle, path, getDevId(), &totalSectors, &maxRequestSectors,
                           &trackBoundarySectors, &startPhysicalSector, &devType, &devSubT,
                           &reportedSectorSize);
      if (result != E_OK)
        goto exit;
    }
    else
    {
      if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
      {
        result = E_BAD_DEVICE;
        goto exit;
      }
      setDevId(st.st_ino);
      openDirectFileHandle(path);
      devType = devSubT = 'Z';
      reportedSectorSize = 512;
      int64_t size = st.st_size == 0 ? 4194304 : st.st_size;
      totalSectors = (size + 511) / 512;
      maxRequestSectors = 2147483647 / 512;
      trackBoundarySectors = 0;
      startPhysicalSector = 0;
    }
  }
  else
  {
    result = nsdClientOps.getNsdInfo(nsdClientP, (flags & DOPEN_WAIT_SERVER) != 0, &totalSectors,
                                     &startPhysicalSector, &reportedSectorSize);
    if (result != E_OK)
      goto exit;
    maxRequestSectors = trackBoundarySectors = 0;
    devType = 'Z';
    devSubT = 'N';
  }

  if (trackBoundarySectors != 0 &&
      (reportedSectorSize != 512 || (trackBoundarySectors & (trackBoundarySectors - 1)) != 0))
  {
    result = E_BAD_DEVICE;
    goto exit;
  }
  if (reportedSectorSize != getSectorSize())
  {
    result = E_SECTOR_SIZE;
    goto exit;
  }
  if (totalSectors >= 2147483648LL && sg != nullptr && sgDiskAddrSizeHookP(sg) != 12)
  {
    printf("This file system format only allows disks up to 1TB in size.  A file system must be created "
           "with -u flag to enable large LUN support\n");
    fflush(stdout);
    result = E_BAD_DEVICE;
    goto exit;
  }

  online = 1;
  notFormatted = 0;
  getSched()->setDiskInfo();
  if (flags & DOPEN_READ_NSD_DESC)
  {
    result = readNsdDescP != nullptr ? readNsdDescP(this, &firstPaxosSector, &nPaxosSectors) : E_OK;
    if (result != E_OK)
      goto exit;
  }
  if (flags & (DOPEN_READ_DESC | DOPEN_DESC_OR_UNFORMATTED))
  {
    for (;;)
    {
      DiskDescInfo info = {};
      if (descMutexP != nullptr)
        descMutexP->acquire();
      result = readDiskDescP != nullptr ? readDiskDescP(this, descBufP, &info) : E_IO;
      if (descMutexP != nullptr)
        descMutexP->release();
      if (result != E_OK && (flags & DOPEN_DESC_OR_UNFORMATTED))
      {
        descAreaStart = 8;
        descAreaSectors = 1;
        notFormatted = 1;
        result = E_OK;
        break;
      }
      if (result == 48)
      {
        notFormatted = 1;
        if ((flags & DOPEN_QUIET) == 0)
          consprintf(stdout, CatGets(7, 22, "Volume label of disk %s is corrupt.\n"), getName());
        goto exit;
      }
      if (result == E_IO && !lanAttached && dtype == dtNsd && (flags & DOPEN_NO_SERVER) == 0 &&
          access != 0 && nsdClientP != nullptr && nsdClientP->getPriServerDefined() != -1)
      {
        getSched()->mutex.acquire();
        int fd = fileHandle;
        closeDirectFileHandle();
        goServer();
        devType = 'Z';
        devSubT = 'N';
        getSched()->mutex.release();
        if (fd > 2)
          close(fd);
        continue;
      }
      if (result != E_OK)
        goto exit;
      diskUID = info.uid;
      descAreaStart = info.descAreaStart;
      descAreaSectors = info.descAreaSectors;
      // A free slot (a disk being created in it) has no label to match.
      DiskUID label;
      int64_t labelSectors = 0;
      if (sg != nullptr && sgDiskInUseHookP(sg, diskIndex + 1, &label, &labelSectors))
      {
        const uint32_t *want = label.word;
        if (diskUID.word[0] != want[0] || diskUID.word[1] != want[1])
        {
          notFormatted = 1;
          result = 48;
          if ((flags & DOPEN_QUIET) == 0)
          {
            DiskUID expected;
            expected.word[0] = want[0];
            expected.word[1] = want[1];
            char found[32], should[32];
            diskUID.asString(found, sizeof found);
            expected.asString(should, sizeof should);
            consprintf(stdout, CatGets(7, 21, "Volume label of disk %s is %s, should be %s.\n"), getName(),
                       found, should);
          }
        }
        else
          result = checkDiskSize(labelSectors, flags);
      }
      break;
    }
  }
  else
  {
    DiskUID::generate(&diskUID);
    descAreaStart = 8;
    descAreaSectors = sg != nullptr ? (sgDescAreaSizeHookP(sg) + getSectorSize() - 1) / getSectorSize() : 0;
  }
  sgP = sg;

exit:
  if (result != E_OK)
    (void)devClose(0, E_OK);  // the open's error is the answer
  devOpenErr = result;
  __atomic_sub_fetch(&opensInFlight, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&opensDone, 1, __ATOMIC_SEQ_CST);
  return result;
}

Errno Disk::checkDiskSize(int64_t descSectors, int flags)
{
  // A record without a size bounds nothing: the size stays not known.
  if (descSectors <= 0)
    return E_OK;
  if (totalSectors < descSectors)
  {
    if ((flags & DOPEN_QUIET) == 0)
      consprintf(stdout,
                 CatGets(7, 31, "Disk %s has %lld sectors, fewer than the %lld of its file system descriptor; "
                                "the disk is not used.\n"),
                 getName(), static_cast<long long>(totalSectors), static_cast<long long>(descSectors));
    return E_BAD_DEVICE;
  }
  diskSize = descSectors;
  return E_OK;
}

Errno Disk::holdLocalDisk(StripeGroup *sg, const char *path)
{
  // A stripe group's hold lasts until the group is cleaned up: from the
  // descriptor reads of its mount to its last disk's close.
  Errno err = DiskLock::hold(fileHandle, path, diskLockOwner(sg),
                             sg != nullptr ? static_cast<const void *>(sg) : this, &heldBy);
  refusedByHold = err == E_BUSY;
  if (err == E_BUSY)
  {
    char line[256];
    heldByText(line, sizeof line);
    consprintf(stdout, "%s", line);
  }
  else if (err != E_OK)
    consprintf(stdout, "Disk %s (%s) cannot be locked against other clusters: %s\n", getName(), path,
               strerror(KovaToSystemErrno(err)));
  return err;
}

void Disk::heldByText(char *buf, size_t len) const
{
  char who[128];
  describeDiskLockHolder(heldBy, who, sizeof who);
  snprintf(buf, len, "Disk %s is in use by %s; this node does not open it.\n", getName(), who);
}

void Disk::openDirectFileHandle(const char *path)
{
  closeDirectFileHandle();
  // A file system without direct I/O refuses it here (22); the cached
  // descriptor then serves every transfer.
  int fd = open(path, O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0)
    return;
  // The alignment the file system asks of direct transfers, when it says;
  // an answer that is no power of two up to 1 MiB is not taken.
  int32_t align = FileDirectAlignDefault;
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 && (stx.stx_mask & STATX_DIOALIGN) != 0)
  {
    if (stx.stx_dio_offset_align == 0)
    {
      close(fd);  // no direct I/O for this file
      return;
    }
    uint32_t a = std::max(stx.stx_dio_mem_align, stx.stx_dio_offset_align);
    if (a <= (1u << 20) && (a & (a - 1)) == 0)
      align = static_cast<int32_t>(a);
  }
  directFileHandle = fd;
  directFileAlign = align;
  // The cached descriptor is left the small transfers: no read-ahead
  // of it fills the host's cache with blocks the direct one writes.
  (void)posix_fadvise(fileHandle, 0, 0, POSIX_FADV_RANDOM);
}

void Disk::closeDirectFileHandle()
{
  if (directFileHandle > 2)
    close(directFileHandle);
  directFileHandle = -1;
  directFileAlign = FileDirectAlignDefault;
}

Errno Disk::devClose(unsigned quiesceFlags, Errno reason)
{
  DiskSched *s = getSched();
  if (s != nullptr && s->quiesce(static_cast<int>(quiesceFlags)) != 0)
    return E_DISK_QUIESCING;
  Errno result = E_OK;
  if (s != nullptr)
    s->mutex.acquire();
  online = 0;
  if (devOpenErr == E_OK)
    devOpenErr = reason != E_OK ? reason : E_NODEV;
  if (fileHandle != -1 && !lanAttached && fileHandle > 2)
  {
    // What was written is durable before the device (and its hold) is let go.
    if (s != nullptr)
      result = s->flushBeforeClose();
    if (close(fileHandle) != 0 && errno != EIO && result == E_OK)
      result = KovaErrno(errno);
  }
  DiskLock::releaseAll(this);
  if (nsdClientP != nullptr)
    nsdClientOps.nsdClose(nsdClientP);
  nsdClientP = nullptr;
  diskUID.word[0] = diskUID.word[1] = 0;
  diskSize = DiskSizeUnknown;
  devId[0] = 0xFFFFFFFFu;
  devId[1] = 0;
  fileHandle = -1;
  closeDirectFileHandle();
  if (s != nullptr)
    s->mutex.release();
  return result;
}

Errno Disk::calcDiskSize(int64_t *sizeP)
{
  *sizeP = 0;
  Buffer *bufP = newBuffer(getSectorSize(), btDiskDesc, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  auto readSector = [&](int64_t sector) {
    return doIO(DiskRead, diskIndex + 1, sector, 1, bufP, btDiskDesc, nullptr, nullptr, 0, 0, 0, 1, -1, 0);
  };
  Errno err = E_OK;
  int64_t size = 0;
  if (totalSectors != 0 && totalSectors != -1 && (err = readSector(totalSectors - 1)) == E_OK)
    size = totalSectors;
  else
  {
    diskSize = DiskSizeUnknown;
    int64_t low = -1, high = DiskSizeUnknown;
    while (low + 1 != high)
    {
      int64_t mid = (low + high) / 2;
      LOGASSERT_TEXT(mid >= 0, "mid >= 0");
      Errno e = readSector(mid);
      if (e == E_OK)
        low = mid;
      else
      {
        high = mid;
        err = e;
      }
    }
    size = high;
  }
  delete bufP;
  *sizeP = size;
  return size > 0 ? E_OK : err;
}

Errno Disk::setLclDiskAccess()
{
  DiskSched *s = getSched();
  s->mutex.acquire();
  int ss = 0;
  Errno err = getDiskInfo(fileHandle, getName(), getDevId(), &totalSectors, &maxRequestSectors,
                          &trackBoundarySectors, &startPhysicalSector, &devType, &devSubT, &ss);
  if (err != E_OK)
  {
    s->mutex.release();
    return err;
  }
  lanAttached = 0;
  lclAccessLost = 0;
  if (readReplicaPolicy() != 2)
    relAcctime = 0;
  s->mutex.release();
  consprintf(stdout, CatGets(7, 30, "Rediscovered local access to %s.\n"), getName());
  return E_OK;
}

void Disk::runVolGroupActivation(const char *devPath)
{
  VolGroupActivationMutex.acquire();
  if (VolGroupActivationCondP == nullptr)
    VolGroupActivationCondP = new ThCond(&VolGroupActivationMutex, VolGroupActivationCondName);
  while (VolGroupActivationActive)
    VolGroupActivationCondP->wait(WaitVolGroupActivation, "wait for pending volume group activation command");
  VolGroupActivationActive = 1;
  VolGroupActivationMutex.release();

  if (access(VolGroupActivationProgram, X_OK) == 0)
  {
    const char *arg = strncmp(devPath, "/dev/r", 6) == 0 && strlen(devPath) > 6 ? devPath + 6 : devPath;
    int pid = SCN.fork("volume group activation");
    if (pid == 0)
    {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      errno = 0;
      execl(VolGroupActivationProgram, VolGroupActivationProgram, arg, static_cast<char *>(nullptr));
      int e = errno;
      consprintf(stderr, CatGets(7, 27, "File %s could not be run:\n"), VolGroupActivationProgram);
      fprintf(stderr, "%s\n", strerror(e));
      _exit(e);
    }
    if (pid > 0)
    {
      int status = 0;
      SCN.waitpid(pid, &status);
    }
  }

  VolGroupActivationMutex.acquire();
  VolGroupActivationActive = 0;
  VolGroupActivationCondP->broadcast(E_OK);
  VolGroupActivationMutex.release();
}

int Disk::getNsdDiskType() const { return nsdClientP != nullptr ? nsdClientP->getFenceType() : fenceType; }

void Disk::getDirectDevPath(char *buf, int len) const
{
  if (len <= 0)
    return;
  if (getName()[0] == '/')
    snprintf(buf, static_cast<size_t>(len), "%s", getName());
  else
    snprintf(buf, static_cast<size_t>(len), "/dev/%s", getName());
}

void Disk::getRawDevNameP(char *buf, int len) const
{
  if (len <= 0)
    return;
  snprintf(buf, static_cast<size_t>(len), "%s", nsdClientP != nullptr ? nsdClientP->getLocalDevName() : "");
}

int Disk::getLastUsedServer() const { return nsdClientP != nullptr ? nsdClientP->lastUsedServer : -1; }

void Disk::getNsdId(uint8_t out[8]) const
{
  if (nsdClientP != nullptr)
    memcpy(out, nsdClientP->nsdId, 8);
  else
    memset(out, 0, 8);
}

int Disk::getPriServer() const { return nsdClientP != nullptr ? nsdClientP->priServerDefined : -1; }
int Disk::getBackupServer() const { return -1; }
const char *Disk::getLocalDevType() const
{
  return nsdClientP != nullptr ? nsdClientP->getLocalDevType() : nullptr;
}
