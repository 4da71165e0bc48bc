#include "qx/nsd/PaxosDiskDisk.h"

#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/disk/Fencing.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"

namespace {

// The election area of the NSD descriptor is read with the open; a disk
// reached only through an NSD server is not opened at all.
const int kQuorumDiskOpenFlags = DOPEN_NO_SERVER | DOPEN_READ_NSD_DESC;

bool fenceTypeZero(const Disk *d)
{
  return d->nsdClientP != nullptr && d->nsdClientP->getFenceType() == ftWEXD;
}

}  // namespace

PaxosDiskDisk::PaxosDiskDisk(const char *name, int32_t myNode, Errno *errP) : PaxosDisk(kindTiebreaker, myNode)
{
  *errP = E_OK;
  diskP = new Disk(name, "nsd", 512, nullptr, -1, errP, 0, ftUnknown);
  if (diskP == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }
  if (*errP == E_OK)
  {
    bufP = newBuffer(PAXOS_DATA_SIZE, btData, 1, nullptr, 0, 0);
    if (bufP == nullptr)
      *errP = E_NOMEM;
  }
  if (*errP != E_OK)
  {
    delete diskP;
    diskP = nullptr;
  }
}

PaxosDiskDisk::~PaxosDiskDisk()
{
  pxClose();
  delete diskP;
  delete bufP;
}

PaxosDisk *PaxosDiskDisk::create(const char *name, int32_t myNode, Errno *errP)
{
  auto *d = new PaxosDiskDisk(name, myNode, errP);
  if (*errP != E_OK)
  {
    delete d;
    return nullptr;
  }
  return d;
}

const char *PaxosDiskDisk::getName() const
{
  return diskP != nullptr ? diskP->getName() : "(nil)";
}

void PaxosDiskDisk::pxClose()
{
  if (diskP != nullptr && diskP->isOnline())
    (void)diskP->devClose(0, E_OK);
}

Errno PaxosDiskDisk::fenceNameAfterRefusal(char fenceName[PAXOS_FENCE_NAME_LEN])
{
  Errno err = diskP->devOpen(nullptr, DOPEN_DEVICE_ONLY | DOPEN_NO_SERVER | DOPEN_QUIET, nullptr, nullptr, nullptr);
  LOGASSERT(!diskP->isOnline());
  if (err == E_OK && !diskP->lanAttached && fenceTypeZero(diskP))
  {
    const char *dev = diskP->nsdClientP->getLocalDevName();
    LOGASSERT(dev != nullptr && dev[0] != '\0');
    strncpy(fenceName, dev, PAXOS_FENCE_NAME_LEN - 1);
    fenceName[PAXOS_FENCE_NAME_LEN - 1] = '\0';
  }
  (void)diskP->devClose(0, E_OK);
  return err != E_OK ? err : E_RESERVATION_REFUSED;
}

Errno PaxosDiskDisk::pxOpen(bool fencingAllowed, char fenceName[PAXOS_FENCE_NAME_LEN])
{
  fenceName[0] = '\0';
  if (diskP->isOnline())
    return E_OK;
  Errno err = diskP->devOpen(nullptr, kQuorumDiskOpenFlags, nullptr, nullptr, nullptr);
  // Without its NSD server the open of a disk this node does not reach
  // itself finds no device: it is not directly attached.
  bool remote = diskP->lanAttached || (err == E_NODEV && diskP->nsdClientP != nullptr &&
                                       !diskP->nsdClientP->localServer);
  if (err != E_OK)
  {
    (void)diskP->devClose(0, err);
    if (err == E_RESERVATION_REFUSED && fencingAllowed)
      return fenceNameAfterRefusal(fenceName);
    return remote ? E_BAD_DEVICE : err;
  }
  if (remote)
  {
    pxClose();
    return E_BAD_DEVICE;
  }
  return E_OK;
}

Errno PaxosDiskDisk::transfer(bool write, int64_t sector, int nSectors, Errno *rememberP)
{
  if (!diskP->isOnline())
    return E_DISK_NOT_OPEN;
  Errno err = diskP->doIO(write ? DiskWrite : DiskRead, -1, sector, nSectors, bufP, btData, nullptr, nullptr, 0,
                          0, 0, write ? 0 : 1, -1, 0);
  if (err == E_RESERVATION_REFUSED && fenceTypeZero(diskP))
    *rememberP = err;
  return err;
}

Errno PaxosDiskDisk::pxReadAllSectors(uint8_t *buf, Errno *rememberP)
{
  if (!diskP->isOnline())
    return E_DISK_NOT_OPEN;
  // The descriptor of a disk is data from the disk: an area of another
  // size is a disk this election cannot use.
  if (diskP->nPaxosSectors != PAXOS_VOTERS || diskP->firstPaxosSector < 0)
    return E_INVAL;
  Errno err = transfer(false, diskP->firstPaxosSector, PAXOS_VOTERS, rememberP);
  if (err != E_OK)
    return err;
  memcpy(buf, dataOf(bufP), PAXOS_DATA_SIZE);
  return pxFindMySector(buf);
}

Errno PaxosDiskDisk::pxWriteMySector(uint8_t *buf, Errno *rememberP)
{
  if (!diskP->isOnline())
    return E_DISK_NOT_OPEN;
  pxMarshalMySector(buf);
  memcpy(dataOf(bufP), buf, PAXOS_SECTOR_SIZE);
  return transfer(true, diskP->firstPaxosSector + slot, 1, rememberP);
}

Errno PaxosDiskDisk::unfence(const char *const *devices, int n, NodeAddr me)
{
  Disklist list;
  for (int i = 0; i < n; i++)
    if (!list.add(devices[i], dtDisk))
      return E_INVAL;
  FenceList fence, unfence;
  fence.NoNodes = 0;
  unfence.NoNodes = 1;
  unfence.NodeAddrs[0] = me;
  return nWexdfence(&list, &fence, &unfence, 0, nullptr);
}
