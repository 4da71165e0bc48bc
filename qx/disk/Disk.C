#include "qx/disk/Disk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/DiskFlush.h"
#include "qx/disk/DiskIOHistory.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

struct NameValue
{
  const char *name;
  int value;
};
const NameValue driverTable[] = {{"disk", dtDisk}, {"file", dtFile}, {"nsd", dtNsd}};
const NameValue FTTypeTable[] = {{"WEXD", ftWEXD}, {"PR", ftPR}, {"DLEASE", ftDLEASE}};
const NameValue DskAcsTypeTable[] = {
  {"always", 1}, {"never", 0}, {"asneeded", 2}, {"asfound", 3}, {"unKnown", 4}};

template <size_t N>
int lookup(const NameValue (&table)[N], const char *s, int dflt)
{
  for (const NameValue &e : table)
    if (s != nullptr && strcmp(s, e.name) == 0)
      return e.value;
  return dflt;
}

int32_t diskSeq = 0;

void *segAlloc(size_t n, const char *tag)
{
  if (SharedSegmentBase == nullptr)
    return nullptr;
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(n), mdPermanent, muGeneral, nullptr, tag);
}
void segFree(void *p)
{
  if (p != nullptr && SharedSegmentBase != nullptr)
    shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

// One fault point of the disk: its name text from the heap, exactly as
// long as needed, and the point in the shared segment.
[[nodiscard]] Errno makePoint(const char *fmt, const char *diskName, const char *seqText, const char *desc,
                char **nameP, TriggerPoint **tpP)
{
  int len = snprintf(nullptr, 0, fmt, diskName, seqText);
  *nameP = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
  if (*nameP == nullptr)
    return E_NOMEM;
  snprintf(*nameP, static_cast<size_t>(len) + 1, fmt, diskName, seqText);
  *tpP = new TriggerPoint(*nameP, desc);
  return *tpP == nullptr ? E_NOMEM : E_OK;
}

}  // namespace

int Disk::driverType2val(const char *s) { return lookup(driverTable, s, dtUnknown); }
int Disk::ftType2val(const char *s) { return lookup(FTTypeTable, s, ftDLEASE); }
int Disk::dskAccessType2val(const char *s) { return lookup(DskAcsTypeTable, s, 4); }

const char *Disk::driverType2String(int v)
{
  switch (v)
  {
    case dtUnknown: return "unknown";
    case dtDisk: return "disk";
    case dtFile: return "file";
    case dtNsd: return "nsd";
    default: return "?";
  }
}

void *Disk::operator new(size_t n) noexcept { return segAlloc(n, "Disk"); }
void Disk::operator delete(void *p) { segFree(p); }

Errno Disk::classInit()
{
  Errno err = createHistogramControls();
  if (err != E_OK)
    return err;
  if (DiskIOHistory::theHistoryP == nullptr)
  {
    auto *h = new (std::nothrow) DiskIOHistory(IOHistorySize, &err);
    if (h == nullptr)
      return E_NOMEM;
    if (err != E_OK)
    {
      delete h;
      return err;
    }
    DiskIOHistory::theHistoryP = h;
  }
  disksDumpP = dumpEveryDisk;
  return E_OK;
}

Disk::Disk(const char *diskName, const char *driverTypeName, int sectSize, StripeGroup *, int dIndex,
           Errno *errP, int, FT ft)
{
  memset(static_cast<void *>(this), 0, sizeof(*this));
  new (&pmonStats) Bxpmon_Disk_Statistics();
  diskSize = DiskSizeUnknown;
  fileHandle = -1;
  directFileHandle = -1;
  directFileAlign = FileDirectAlignDefault;
  firstPaxosSector = 4090;
  nPaxosSectors = 8;
  fenceType = ft;
  diskIndex = dIndex;
  devId[0] = 0xFFFFFFFFu;
  sectorSize = sectSize;
  dtype = driverType2val(driverTypeName);
  *errP = E_OK;

  int seq = __atomic_add_fetch(&diskSeq, 1, __ATOMIC_SEQ_CST);
  char seqText[16];
  snprintf(seqText, sizeof seqText, "%d", seq);
  Errno err = makePoint("diskError.%s.%s", diskName, seqText, "Inject E_IO errors", &diskErrorName, &diskErrorTP);
  if (err == E_OK)
    err = makePoint("diskSpecError.%s.%s", diskName, seqText, "Inject Specific E_IO errors", &diskSpecErrorName,
                    &diskSpecErrorTP);
  if (err == E_OK)
    err = makePoint("diskSlowdown.%s.%s", diskName, seqText, "Inject disk slowdowns", &diskSlowdownName,
                    &diskSlowdownTP);
  if (err == E_OK)
    err = makePoint("diskFlushError.%s.%s", diskName, seqText, "Inject failed flushes", &diskFlushErrorName,
                    &diskFlushErrorTP);
  if (err == E_OK)
  {
    size_t len = strlen(diskName) + 1;
    char *copy = static_cast<char *>(segAlloc(len, "Disk name"));
    if (copy == nullptr)
      err = E_NOMEM;
    else
    {
      memcpy(copy, diskName, len);
      name = ioWord(copy);
    }
  }
  if (err == E_OK)
  {
    void *mem = segAlloc(sizeof(DiskSched), "DiskSched");
    if (mem == nullptr)
      err = E_NOMEM;
    else
    {
      Errno schedErr = E_OK;
      schedP = ioWord(new (mem) DiskSched(this, &schedErr));
    }
  }
  *errP = err;
}

Disk::~Disk()
{
  if (schedP != 0 && online)
    (void)devClose(0, E_OK);  // the disk goes either way
  segFree(ioPtr<char>(name));
  if (DiskSched *s = getSched())
  {
    s->~DiskSched();
    segFree(s);
  }
  delete diskErrorTP;
  delete diskSpecErrorTP;
  delete diskSlowdownTP;
  delete diskFlushErrorTP;
  free(diskErrorName);
  free(diskSpecErrorName);
  free(diskSlowdownName);
  free(diskFlushErrorName);
  pmonStats.~Bxpmon_Disk_Statistics();
}

Errno Disk::setName(const char *newName, const char *tag)
{
  char *copy = nullptr;
  if (newName != nullptr)
  {
    size_t len = strlen(newName) + 1;
    copy = static_cast<char *>(segAlloc(len, tag));
    if (copy == nullptr)
      return E_NOMEM;
    memcpy(copy, newName, len);
  }
  segFree(ioPtr<char>(name));
  name = ioWord(copy);
  return E_OK;
}

const char *Disk::getName() const
{
  const char *n = ioPtr<char>(name);
  return n == nullptr ? "" : n;
}

Errno Disk::doIO(DiskOperation op, int diskNum, int64_t sector, int nSectors, Buffer *bufP, int bufType,
                 char *dataP, cxiXmem_t *xmemP, int bufOffset, int ioFlags, unsigned failDiskOnError,
                 unsigned dmsExempt, int tag32, int64_t tag64)
{
  if (!isOnline())
    return sgP != nullptr && sgIsPanickedHookP(sgP) ? E_PANIC : E_DISK_NOT_OPEN;

  DiskAddr96 da(static_cast<uint32_t>(diskNum), static_cast<uint64_t>(sector));
  bool errPath = (ioFlags & IOF_ERROR_PATH) != 0;

  DaemonMailbox *parentMbP = nullptr;
  Errno err = DaemonMailbox::getFree(errPath ? MBDaemonErrIO : MBDaemonIO, &parentMbP);
  if (err != E_OK)
    return err;
  auto *parentP = reinterpret_cast<MBIOParms *>(parentMbP);
  initIOParent(parentP, op == DiskWrite ? MB_DISK_WRITE : MB_DISK_READ, nSectors, getSectorSize(),
               bufP != nullptr ? bufP->getDataAddr() : ioWord(dataP), bufP != nullptr ? 0 : ioWord(xmemP),
               ioWord(bufP), bufType, tag32, tag64);
  if (bufP != nullptr)
    LOGASSERT_TEXT(bufP->getDataLen() >= parentP->nBytes, "bufP->getDataLen() >= nBytes");
  // The only replica, stored as it is: a disk outside a file system (-1)
  // at sector 0 reads like the invalid marker, which append refuses.
  parentP->repDA.setNULL();
  parentP->repDA.nValidDiskAddrs = 1;
  parentP->repDA.da[0] = da;
  parentP->repDAsP = ioWord(&parentP->repDA);

  DaemonMailbox *doioMbP = nullptr;
  err = DaemonMailbox::getFree(errPath ? MBDaemonErrDiskIO : MBDaemonDiskIO, &doioMbP);
  if (err != E_OK)
  {
    parentMbP->dFree();
    return err;
  }
  auto *doioP = reinterpret_cast<MBDoDiskIOParms *>(doioMbP);
  char *zeroFrom = reinterpret_cast<char *>(doioP) + sizeof(MailboxHeader);
  memset(zeroFrom, 0, sizeof(MBDoDiskIOParms) - sizeof(MailboxHeader));
  doioP->hdr.msgType = MB_DISK_DO_IO;
  doioP->parentP = ioWord(parentP);
  doioP->nextSiblingP = 0;
  parentP->firstChildP = ioWord(doioP);
  parentP->nChildren = 1;
  doioP->op = op;
  doioP->failDiskOnError = static_cast<int32_t>(failDiskOnError);
  doioP->daIndex = 0;
  doioP->replicaIndex = 0;
  doioP->dP = ioWord(this);
  doioP->diskNameP = name;
  doioP->devId[0] = devId[0];
  doioP->devId[1] = devId[1];
  doioP->alignSectors = 0;
  doioP->ioBufOffset = bufOffset;
  doioP->resid = 0;
  doioP->dmsExempt = static_cast<int32_t>(dmsExempt);
  doioP->nsdServer = 0xFFFFFFFFu;

  const WriteKind kind =
      (ioFlags & (IOF_WRITE_BEHIND | IOF_NSD_SERVER)) == IOF_WRITE_BEHIND ? WriteKind::behind : WriteKind::ofType;
  getSched()->schedule(doioP, kind);
  MBDoDiskIOParms *completeDoioP = nullptr;
  (void)DiskSched::awaitIOCompletion(parentP, &completeDoioP, kind);  // returns only with it done
  LOGASSERT_TEXT(completeDoioP == doioP, "completeDoioP == doioP");

  Errno result = doioP->err;
  // A client of this node's NSD server cannot flush the disk: a write made
  // for it is durable before it is answered.
  if (result == E_OK && op == DiskWrite && (ioFlags & IOF_NSD_SERVER) != 0 && !writeIsFlushPoint(bufType))
    result = getSched()->flushWrites();
  doioP->diskUID = diskUID;
  if ((ioFlags & (IOF_HISTORY | IOF_NSD_SERVER)) != 0 && DiskIOHistory::theHistoryP != nullptr)
    DiskIOHistory::theHistoryP->addIO(ioFlags, doioP);
  doioMbP->dFree();
  parentMbP->dFree();
  return result;
}

Errno Disk::invalidate(Buffer *bufP)
{
  int bufType = static_cast<int>(bufP->getBufferType());
  int diskNum = diskIndex + 1;
  auto write = [&](int64_t sector) {
    return doIO(DiskWrite, diskNum, sector, 1, bufP, bufType, nullptr, nullptr, 0, IOF_HISTORY, 0, 0, -1, 0);
  };
  Errno err = write(8);
  if (err == E_OK)
    err = write(1);
  if (err == E_OK && 4096 / getSectorSize() > 1)
    err = write(4096 / getSectorSize());
  return err;
}

void Disk::updateStats(int op, int64_t bytes)
{
  DiskSched *s = getSched();
  if (op == DiskRead)
    s->nReadsDone++;
  else
    s->nWritesDone++;
  s->bytesTransferred += bytes;
}

void Disk::IOStats(uint64_t *bytesP, uint64_t *readsP, uint64_t *writesP)
{
  if (DiskSched *s = getSched())
    s->IOStats(bytesP, readsP, writesP);
}

void Disk::resetStats()
{
  if (DiskSched *s = getSched())
    s->resetStats();
}

void Disk::updateIOTimeEstimatesAndClearStats(double *readSecP, double *writeSecP)
{
  getSched()->updateIOTimeEstimatesAndClearStats(readSecP, writeSecP);
}

void Disk::resetIOifQuiescing()
{
  if (DiskSched *s = getSched())
    s->resetIOifQuiescing();
}

void Disk::cameBack()
{
  if (DiskSched *s = getSched())
    s->cameBack();
}

void Disk::calcPerMonStats(const HiResTime &start, const HiResTime &end, const HiResTime *queueP,
                           uint64_t bytes, int op)
{
  Bxpmon_HistogramControl *ctlP = HistogramControls[sgP != nullptr ? 1 : 2];
  pmonStats.countRequest(ctlP, start, end, queueP, bytes, op);
}

void Disk::setUpThenInitializeDiskHistograms(Bxpmon_HistogramControl *ctlP)
{
  if (ctlP == nullptr || !ctlP->histogramEnabled)
    return;
  if (ctlP->waitFor_histogramOperation(ctlP->histogram_global_wait_loop_max,
                                       ctlP->histogram_global_wait_loop_sleep_microseconds) != E_OK)
  {
    pmonStats.pending[0] = 1;
    pmonStats.pending[1] = static_cast<int32_t>(ioWord(ctlP));
    pmonStats.pending[2] = 0;
    return;
  }
  pmonStats.initializeDiskHistograms(ctlP);
  ctlP->unlock_histogramOperation();
}

void Disk::display()
{
  auto letter = [](char c) { return c == 0 ? '?' : c; };
  dprintf("\nState of Disk %s (devId %08lX devType %c devSubT %c):\n", getName(),
          static_cast<unsigned long>(devId[0]), letter(devType), letter(devSubT));
  dprintf("  Size is %lld (0x%llX) sectors\n", static_cast<long long>(diskSize),
          static_cast<unsigned long long>(diskSize));
  char uid[64];
  diskUID.asString(uid, sizeof uid);
  dprintf("  Unique ID is %s\n", uid);
  char info[128] = "";
  diskUID.info(info, sizeof info);
  dprintf("  Created on %s\n", info);
  dprintf("  Disk is %s and is %sformatted, devOpenErr %d\n", online ? "online" : "offline",
          notFormatted ? "not " : "", devOpenErr);
  dprintf("  SG descriptor area at sector %lld for %d sectors = %dk\n",
          static_cast<long long>(descAreaStart), descAreaSectors,
          descAreaSectors * sectorSize / 1024);
  dprintf("  totalSectors %lld sectorSize %d\n", static_cast<long long>(totalSectors), sectorSize);
  dprintf("  maxRequestSectors %d trackBoundarySectors %d startPhysicalSector %lld\n",
          maxRequestSectors, trackBoundarySectors, static_cast<long long>(startPhysicalSector));
  dprintf("  firstPaxosSector %lld, nPaxosSectors %d\n", static_cast<long long>(firstPaxosSector),
          nPaxosSectors);
  const char *attach = lanAttached ? ", LAN attached" : dtype == dtNsd ? ", directly attached" : "";
  dprintf("  dtype '%s'%s relAcctime %d\n", driverType2String(dtype), attach, relAcctime);
  if (nsdClientP != nullptr && nsdClientOps.ncDump != nullptr)
    nsdClientOps.ncDump(nsdClientP);
  if (DiskSched *s = getSched())
    s->dump();
}
