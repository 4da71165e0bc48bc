// Disk and NSD descriptors on disk (diskdescr.h).  The routines hold no
// lock: they may run on several disks at once, and a caller that lends a
// shared buffer serialises its use itself.  None of them prints; the
// callers report.
#include "qx/disk/diskdescr.h"

#include <string.h>

#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/disk/Disk.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

// Steal index of buffers that are never stolen from their holder.
const int kDescStealIndex = 1;

Buffer *newDiskDescBuffer(int sectorSize)
{
  return newBuffer(sectorSize, btDiskDesc, kDescStealIndex, nullptr, 0, 0);
}

// One-sector descriptor I/O: addressed by the disk's number in its file
// system, recorded as local I/O in the I/O history; reads are not
// counted as in-flight writes.
[[nodiscard]] Errno descIO(Disk *diskP, DiskOperation op, int sector, Buffer *bufP)
{
  int diskNum = diskP->diskIndex == -1 ? -1 : diskP->diskIndex + 1;
  return diskP->doIO(op, diskNum, sector, 1, bufP, static_cast<int>(bufP->getBufferType()),
                     nullptr, nullptr, 0, 0x10, 0, op == DiskRead ? 1 : 0, -1, 0);
}

// The routine's own buffer, released on every path; or the caller's.
class SectorBuffer
{
 public:
  SectorBuffer(Buffer *lentP, int sectorSize)
    : bufP(lentP != nullptr ? lentP : DiskDescBufferP(sectorSize)), own(lentP == nullptr)
  {
  }
  ~SectorBuffer()
  {
    if (own && bufP != nullptr)
      delete bufP;
  }
  SectorBuffer(const SectorBuffer &) = delete;

  Buffer *get() const { return bufP; }
  char *data() const { return dataOf(bufP); }

 private:
  Buffer *bufP;
  bool own;
};

// The time of day in seconds: the daemon's clock, the kernel time of day.
uint32_t secondsNow()
{
  return HiResTime::now().tv_sec;
}

}  // namespace

Buffer *(*DiskDescBufferP)(int sectorSize) = newDiskDescBuffer;

bool diskDescSectorChecksumOK(const char *sectorP, int sectorSize)
{
  // The checksum covers the whole sector, not only the record.
  const uint32_t sum = reinterpret_cast<const DiskDesc *>(sectorP)->checksum.get();
  return sum == NoChecksumWord || sum == CalcChecksum(sectorP, sectorSize, DiskDesc::checksumOffset);
}

void sealDiskDescSector(char *sectorP, int sectorSize)
{
  reinterpret_cast<DiskDesc *>(sectorP)->checksum.set(CalcChecksum(sectorP, sectorSize, DiskDesc::checksumOffset));
}

[[nodiscard]] Errno ReadDiskDesc(Disk *diskP, DiskDesc *descP, Buffer *bufP)
{
  int sectorSize = diskP->getSectorSize();
  SectorBuffer buf(bufP, sectorSize);
  if (buf.get() == nullptr)
    return E_NOMEM;
  Errno err = descIO(diskP, DiskRead, DiskDescSector, buf.get());
  if (err != E_OK)
    return err;
  const char *p = buf.data();
  const auto *d = reinterpret_cast<const DiskDesc *>(p);
  if (d->magic.get() != DiskDescMagic || d->version.get() != DiskDescVersion)
    return E_DESC_INVALID;
  if (!diskDescSectorChecksumOK(p, sectorSize))
    return E_DESC_INVALID;
  memcpy(static_cast<void *>(descP), p, sizeof *descP);
  return E_OK;
}

[[nodiscard]] Errno WriteDiskDesc(Disk *diskP, const DiskDesc *descP)
{
  int sectorSize = diskP->getSectorSize();
  SectorBuffer buf(nullptr, sectorSize);
  if (buf.get() == nullptr)
    return E_NOMEM;
  char *p = buf.data();
  memset(p, 0, static_cast<size_t>(sectorSize));
  memcpy(p, static_cast<const void *>(descP), sizeof *descP);
  auto *d = reinterpret_cast<DiskDesc *>(p);
  d->writeTime.set(secondsNow());
  sealDiskDescSector(p, sectorSize);
  return descIO(diskP, DiskWrite, DiskDescSector, buf.get());
}

[[nodiscard]] Errno ReadNsdDesc(Disk *diskP, nsd_disk_desc_t *descP)
{
  SectorBuffer buf(nullptr, diskP->getSectorSize());
  if (buf.get() == nullptr)
    return E_NOMEM;
  Errno err = descIO(diskP, DiskRead, NsdDescSector, buf.get());
  if (err != E_OK)
    return err;
  const auto *d = reinterpret_cast<const nsd_disk_desc_t *>(buf.data());
  // Only the magic is checked: version, length and checksum are the tool's.
  if (d->magic.get() != NsdDescMagic)
    return E_DESC_INVALID;
  // The write-back tells whether this node can write the disk.
  err = descIO(diskP, DiskWrite, NsdDescSector, buf.get());
  if (err != E_OK)
    return err;
  memcpy(static_cast<void *>(descP), buf.data(), sizeof *descP);
  return E_OK;
}

namespace {

[[nodiscard]] Errno readDiskDescInfo(Disk *diskP, Buffer *bufP, DiskDescInfo *infoP)
{
  DiskDesc desc;
  Errno err = ReadDiskDesc(diskP, &desc, bufP);
  if (err != E_OK)
    return err;
  infoP->uid = desc.uid;
  infoP->descAreaStart = desc.getDescAreaStart();
  infoP->descAreaSectors = static_cast<int32_t>(desc.nDescAreaSectors.get());
  return E_OK;
}

[[nodiscard]] Errno readNsdElectionArea(Disk *diskP, int64_t *firstP, int32_t *nP)
{
  nsd_disk_desc_t desc;
  Errno err = ReadNsdDesc(diskP, &desc);
  if (err != E_OK)
    return err;
  *firstP = desc.firstPaxosSector.get();
  *nP = static_cast<int32_t>(desc.nPaxosSectors.get());
  return E_OK;
}

}  // namespace

void DiskDescReadersInit()
{
  readDiskDescP = readDiskDescInfo;
  readNsdDescP = readNsdElectionArea;
}
