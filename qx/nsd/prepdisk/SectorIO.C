#include "qx/nsd/prepdisk/SectorIO.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/Console.h"
#include "qx/disk/diskdescr.h"
#include "qx/nsd/prepdisk/PrepareDisk.h"

Errno prepHostErr(int hostErrno)
{
  return hostErrno != 0 ? KovaErrno(hostErrno) : E_IO;
}

namespace {

Errno seekTo(int fd, int64_t offset)
{
  if (offset < 0 || lseek(fd, offset, SEEK_SET) != offset)
  {
    int e = offset < 0 ? EINVAL : errno;
    consprintf(stderr, "lseek to offset %lld failed\n", static_cast<long long>(offset));
    return prepHostErr(e);
  }
  return E_OK;
}

// A read whose failure is an answer, not a fault to report.
Errno quietRead(int fd, int64_t offset, void *buf, size_t len)
{
  ssize_t rc = pread(fd, buf, len, offset);
  return rc == static_cast<ssize_t>(len) ? E_OK : prepHostErr(rc < 0 ? errno : 0);
}

}  // namespace

Errno prepReadAt(int fd, int64_t offset, void *buf, size_t len)
{
  Errno err = seekTo(fd, offset);
  if (err != E_OK)
    return err;
  ssize_t rc = read(fd, buf, len);
  if (rc != static_cast<ssize_t>(len))
  {
    int e = rc < 0 ? errno : 0;
    consprintf(stderr, "req bytes %zu read failed rc %zd err %d\n", len, rc, e);
    return prepHostErr(e);
  }
  return E_OK;
}

Errno prepWriteAt(int fd, int64_t offset, const void *buf, size_t len)
{
  Errno err = seekTo(fd, offset);
  if (err != E_OK)
    return err;
  ssize_t rc = write(fd, buf, len);
  if (rc != static_cast<ssize_t>(len))
  {
    int e = rc < 0 ? errno : 0;
    consprintf(stderr, "req bytes %zu, write failed rc %zd err %d\n", len, rc, e);
    return prepHostErr(e);
  }
  return E_OK;
}

Errno prepReadDiskDesc(int fd, char sector[512], int *stepP, bool quiet)
{
  const int64_t at = DiskDescSector * 512;
  Errno err = quiet ? quietRead(fd, at, sector, 512) : prepReadAt(fd, at, sector, 512);
  if (err != E_OK)
  {
    *stepP = PrepMigReadDiskDesc;
    return err;
  }
  const auto *d = reinterpret_cast<const DiskDesc *>(sector);
  uint32_t stored = d->checksum.get();
  bool sumOK = diskDescSectorChecksumOK(sector, 512);
  if (d->magic.get() != DiskDescMagic || d->version.get() != DiskDescVersion || !sumOK)
  {
    *stepP = PrepMigBadDiskDesc;
    if (quiet)
      return E_DESC_INVALID;
    consprintf(stderr, "magic %x format version = %d, nsgdescSectors %d\n", d->magic.get(),
               static_cast<int>(d->version.get()), static_cast<int>(d->nDescAreaSectors.get()));
    consprintf(stderr, "descSize %d, checksum = %x, %x\n", static_cast<int>(d->descLength.get()), stored,
               CalcChecksum(sector, 512, DiskDesc::checksumOffset));
    *stepP = PrepMigBadDiskDesc;
    return E_DESC_INVALID;
  }
  return E_OK;
}
