#include "qx/fs/DiskDescWork.h"

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/disk/Disk.h"
#include "qx/disk/diskdescr.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int DiskMsgSet = 7;
const int FSMsgSet = 8;

// One step per disk slot of the stripe group: its descriptor sectors
// overwritten with the marker.
class InvalDiskDescWork : public MultiThreadWork
{
 public:
  InvalDiskDescWork(StripeGroup *sgP, Buffer *markerP, int sock, unsigned ignore)
    : MultiThreadWork(sgP, -1), sgP(sgP), markerBufP(markerP), cmdSock(sock), ignoreErrors(ignore)
  {
  }

 protected:
  Errno doOneStep(int slot) override
  {
    Disk *diskP = sgP->getDisk(slot);
    if (diskP == nullptr)
      return E_OK;
    Errno err = diskP->invalidate(markerBufP);
    if (err == E_OK)
      return E_OK;
    (void)eprintf(cmdSock, FSMsgSet, 132, "Could not invalidate disk %s of %s.\n", diskP->getName(),
                  sgP->getFullName());
    return ignoreErrors ? E_OK : err;
  }

 private:
  StripeGroup *sgP;
  Buffer *markerBufP;
  int cmdSock;
  unsigned ignoreErrors;
};

}  // namespace

Errno WriteDiskDescWork::init(ParsedDiskDescEntryList *list, Buffer *copyP, int copyLen)
{
  listP = list;
  descCopyP = copyP;
  descCopyLen = copyLen;
  MultiThreadWork::init(0, list->count, 0);
  return E_OK;
}

Errno WriteDiskDescWork::doOneStep(int i)
{
  if (i < 0 || i >= listP->count)
    return E_INVAL;
  Disk *diskP = sgP->getDisk(listP->entries[i]->diskIndex);
  if (diskP == nullptr)
    return E_OK;
  DiskDesc desc;
  memset(static_cast<void *>(&desc), 0, sizeof desc);
  desc.magic.set(DiskDescMagic);
  desc.version.set(DiskDescVersion);
  desc.descLength.set(sizeof(DiskDesc));
  desc.uid = diskP->diskUID;
  desc.descAreaSector.set(static_cast<uint32_t>(diskP->descAreaStart));
  desc.nDescAreaSectors.set(static_cast<uint32_t>(diskP->descAreaSectors));
  Errno err = WriteDiskDesc(diskP, &desc);
  if (err == E_OK)
    diskP->notFormatted = 0;  // it now carries its descriptor
  if (err != E_OK)
  {
    printMutex.acquire();
    (void)eprintf(cmdSock, DiskMsgSet, 4, "I/O error writing disk descriptor for disk %s.\n", diskP->getName());
    printMutex.release();
    return err;
  }
  if (descCopyP == nullptr)
    return E_OK;
  err = sgP->sgDesc.writeToOneDisk(diskP, descCopyP, descCopyLen);
  if (err != E_OK)
  {
    printMutex.acquire();
    (void)eprintf(cmdSock, DiskMsgSet, 7, "I/O error writing file system descriptor for disk %s.\n",
                  diskP->getName());
    (void)printErrnoMsg(cmdSock, err, sgP);
    printMutex.release();
  }
  return err;
}

namespace {

Buffer *newSGDescCopyBuffer(int bytes)
{
  return newBuffer(bytes, btSgDesc, 1, nullptr, 0, 0);
}

}  // namespace

Buffer *(*sgDescCopyBufferP)(int bytes) = newSGDescCopyBuffer;

Errno makeSGDescCopy(StripeGroup *sgP, Buffer **bufPP, int *lenP)
{
  *bufPP = nullptr;
  *lenP = 0;
  const StripeGroupDesc &d = sgP->sgDesc;
  sgP->descMutex.acquire();
  int size = d.calcSize(0);
  sgP->descMutex.release();
  for (;;)
  {
    int unit = sectorSizeOrDefault(d.sectorSize);
    if (size <= 0 || size > INT32_MAX - unit)
      return E_INVAL;
    int bytes = (size + unit - 1) / unit * unit;
    Buffer *bufP = sgDescCopyBufferP(bytes);
    if (bufP == nullptr)
      return E_NOMEM;
    sgP->descMutex.acquire();
    size = d.calcSize(0);
    if (size > bytes)
    {
      // The descriptor grew while the buffer was had.
      sgP->descMutex.release();
      delete bufP;
      continue;
    }
    Errno err = d.writeToBuf(dataOf(bufP), size, bytes, 0);
    sgP->descMutex.release();
    if (err != E_OK)
    {
      delete bufP;
      return err;
    }
    *bufPP = bufP;
    *lenP = size;
    return E_OK;
  }
}

void fillInvalidMarker(char *p, int len)
{
  memset(p, 'i', len);
  if (len < 128)
    return;
  char when[64];
  time_t now = time(nullptr);
  if (ctime_r(&now, when) == nullptr)
    when[0] = '\0';
  snprintf(p, len, "%s%s", InvalidatedMarkerText, when);
}

Errno PVXInvalidate(StripeGroup *sgP, int sock, unsigned ignoreErrors)
{
  int sectorSize = sectorSizeOrDefault(sgP->sgDesc.sectorSize);
  Buffer *bufP = DiskDescBufferP(sectorSize);
  if (bufP == nullptr)
    return E_NOMEM;
  fillInvalidMarker(dataOf(bufP), sectorSize);
  Errno err;
  {
    InvalDiskDescWork work(sgP, bufP, sock, ignoreErrors);
    work.init(0, MAX_DISKS_PER_SG, 0);
    err = work.doit(DiskDescWorkThreads, InvalidateWorkerThread);
  }
  delete bufP;
  return err;
}
