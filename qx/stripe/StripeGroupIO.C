// Replicated disk I/O of a stripe group: which copy of a replicated address
// is read and in which order the copies are tried, which copies are
// written and what counts as success when one fails, the single-copy
// operations, the counting and suspension of I/O, and the rediscovery of
// local access to disks that were switched to their NSD server.
//
// A request is a parent record (MBIOParms) with one child per disk
// transfer (MBDoDiskIOParms), both daemon mailbox records; the disk's
// scheduler starts a child at once and the issuing thread collects it.
#include "qx/classes/basic/SectorSize.h"
#include "qx/stripe/StripeGroup.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskIOHistory.h"
#include "qx/disk/fserrlog.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/fs/BlockCheck.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int WaitSGDescCommit = 28 * 1024 + 1;   // "Wait for commit of SG desc update"
const int WaitSuspendPending = 28 * 1024 + 2; // "Suspend waiting for pending I/O to complete"
const int WaitSuspendedIO = 28 * 1024 + 3;    // "Wait for suspended IO to be resumed"
const ThreadName LocalDiskDiscoveryThread = 244;
const int ShortTransferSectors = 16;

TriggerPoint shortDataReads("shortDataReads", "Truncate data reads to 8K");
TriggerPoint shortDataWrites("shortDataWrites", "Truncate data writes to 8K");

int bufTypeOf(const MBIOParms *ioP)
{
  return ioP->bufP == 0 ? 0 : ioP->bufType;
}

// A parent record for one logical transfer of the stripe group, with its
// own copy of the replicated address.
void fillParent(MBIOParms *ioP, uint32_t msgType, const RepDiskAddr &rda, int nSectors, int sectorSize,
                uint32_t dataP, uint32_t xmem, Buffer *bufP, int bufType, int tag32, int64_t tag64)
{
  initIOParent(ioP, msgType, nSectors, sectorSize, dataP, xmem, ioWord(bufP), bufType, tag32, tag64);
  ioP->repDA = rda;
  ioP->repDAsP = ioWord(&ioP->repDA);
}

// A child for replica r, without its disk yet.
void fillChild(MBDoDiskIOParms *c, MBIOParms *ioP, DiskOperation op, int r, int ioBufOffset)
{
  memset(reinterpret_cast<char *>(c) + sizeof(MailboxHeader), 0, sizeof(MBDoDiskIOParms) - sizeof(MailboxHeader));
  c->hdr.msgType = MB_DISK_DO_IO;
  c->parentP = ioWord(ioP);
  c->nextSiblingP = 0;
  c->op = op;
  c->failDiskOnError = 1;
  c->daIndex = 0;
  c->replicaIndex = r;
  c->ioBufOffset = ioBufOffset;
  c->err = op == DiskWrite ? E_NOT_DONE : E_OK;
  c->dmsExempt = op == DiskRead ? 1 : 0;
  c->nsdServer = 0xFFFFFFFFu;
}

void setChildDisk(MBDoDiskIOParms *c, Disk *d, const SGDiskData *rec)
{
  c->dP = ioWord(d);
  c->diskNameP = d->name;
  c->devId[0] = d->devId[0];
  c->devId[1] = d->devId[1];
  c->alignSectors = static_cast<int32_t>(rec->alignSectors);
}

// What the caller's flags say of a write (qx/disk/DiskFlush.h).
WriteKind writeKindOf(DiskOperation op, int ioFlags)
{
  if (op != DiskWrite)
    return WriteKind::ofType;
  if ((ioFlags & RIO_WRITE_FRESH) != 0)
    return WriteKind::fresh;
  if ((ioFlags & RIO_WRITE_OVERWRITE) != 0)
    return WriteKind::overwrite;
  if ((ioFlags & RIO_WRITE_LOG_BEHIND) != 0)
    return WriteKind::logBehind;
  return (ioFlags & RIO_WRITE_BEHIND) != 0 ? WriteKind::behind : WriteKind::ofType;
}

// Starts the child on its disk and collects it; its result.
Errno issueChild(MBIOParms *ioP, MBDoDiskIOParms *c, Disk *d, int ioFlags)
{
  const WriteKind kind = writeKindOf(static_cast<DiskOperation>(c->op), ioFlags);
  d->getSched()->schedule(c, kind);
  MBDoDiskIOParms *done = nullptr;
  (void)DiskSched::awaitIOCompletion(ioP, &done, kind);  // returns only with a request done
  LOGASSERT_TEXT(done == c, "completeDoioP == doioP");
  c->diskUID = d->diskUID;
  if (DiskIOHistory::theHistoryP != nullptr)
    DiskIOHistory::theHistoryP->addIO(ioFlags, c);
  return c->err;
}

// The replicas of a direct transfer's write in flight together: a file
// disk's transfer (and a server's) is made by the thread that schedules
// it, so one helper schedules the second replica while the caller
// schedules the first.  The helper is the direct request's own ("Direct
// I/O handler") in the pool of threads nothing critical waits for; when
// none can start, the caller schedules both in turn.
const ThreadName DirectIOHandlerThread = 47;

class ReplicaWriteWork : public MultiThreadWork
{
 public:
  ReplicaWriteWork(StripeGroup *sgP, MBDoDiskIOParms *const *childrenP, Disk *const *disksP, WriteKind kindArg)
    : MultiThreadWork(sgP, -1), children(childrenP), disks(disksP), kind(kindArg)
  {
  }

 protected:
  [[nodiscard]] Errno doOneStep(int step) override
  {
    disks[step]->getSched()->schedule(children[step], kind);
    return E_OK;
  }

 private:
  MBDoDiskIOParms *const *children;
  Disk *const *disks;
  WriteKind kind;
};

// Makes the writes of the children still to be written (E_NOT_DONE) and
// collects each: in turn, each waited for before the next starts, but for
// a direct transfer's replicas, which are scheduled together and then
// collected in the order they complete.
void issueReplicaWrites(StripeGroup *sgP, MBIOParms *ioP, MBDoDiskIOParms *const *children, Disk *const *disks,
                        int nCopies, int ioFlags)
{
  MBDoDiskIOParms *todo[RepDiskAddr::MAX_REPLICAS] = {};
  Disk *on[RepDiskAddr::MAX_REPLICAS] = {};
  int n = 0;
  for (int i = 0; i < nCopies; i++)
  {
    if (sgP->isPanicked())
      children[i]->err = E_PANIC;
    else if (children[i]->err == E_NOT_DONE)
    {
      todo[n] = children[i];
      on[n++] = disks[i];
    }
  }
  if (n < 2 || ioP->hdr.msgType != MB_DISK_DIRECT_IO)
  {
    for (int k = 0; k < n; k++)
      (void)issueChild(ioP, todo[k], on[k], ioFlags);
    return;
  }
  const WriteKind kind = writeKindOf(DiskWrite, ioFlags);
  ReplicaWriteWork work(sgP, todo, on, kind);
  work.init(0, n, 0);
  (void)work.doit(n, DirectIOHandlerThread, ThPoolNonCritical);
  for (int k = 0; k < n; k++)
  {
    MBDoDiskIOParms *done = nullptr;
    (void)DiskSched::awaitIOCompletion(ioP, &done, kind);  // returns only with a request done
    int j = 0;
    while (j < n && todo[j] != done)
      j++;
    LOGASSERT_TEXT(j < n, "completeDoioP is a child of ioP");
    done->diskUID = on[j]->diskUID;
    if (DiskIOHistory::theHistoryP != nullptr)
      DiskIOHistory::theHistoryP->addIO(ioFlags, done);
  }
}

void discoveryBody(void *parm)
{
  StripeGroup::reDiscoverLocalAccess(static_cast<StripeGroup *>(parm));
}

uint64_t ioTickCount(const TickTime &t)
{
  return (static_cast<uint64_t>(t.wraps) << 32) | t.ticks;
}

bool isNever(const TickTime &t)
{
  return t.ticks == 0xFFFFFFFFu && t.wraps == 0x7FFFFFFFu;
}

}  // namespace

int StripeGroup::checkKind(SGCheckRoutine checkP, const void *checkArgP)
{
  return blockCheckKindOfCall(checkP, checkArgP);
}

// ---- The wrappers

Errno StripeGroup::readRepDA(const RepDiskAddr &rda, int nSectors, Buffer *bufP, int ioFlags,
                             SGCheckRoutine checkP, void *checkArgP)
{
  return readRepDAExt(rda, nSectors, bufP, ioFlags, 0, -1, 0, checkP, checkArgP);
}

Errno StripeGroup::readRepDAExt(const RepDiskAddr &rda, int nSectors, Buffer *bufP, int ioFlags,
                                int ioBufOffset, int tag32, int64_t tag64, SGCheckRoutine checkP,
                                void *checkArgP)
{
  LOGASSERT_TEXT(checkP != nullptr || (bufP->getBufferType() & 0x1F) == btData,
                 "checkP != nullptr || bufType == btData");
  return bufferedRepIO(DiskRead, rda, nSectors, bufP, ioFlags, ioBufOffset, tag32, tag64, checkP, checkArgP);
}

Errno StripeGroup::writeRepDA(const RepDiskAddr &rda, int nSectors, Buffer *bufP, int ioFlags)
{
  return writeRepDAExt(rda, nSectors, bufP, ioFlags, 0, -1, 0);
}

Errno StripeGroup::writeRepDAExt(const RepDiskAddr &rda, int nSectors, Buffer *bufP, int ioFlags,
                                 int ioBufOffset, int tag32, int64_t tag64)
{
  return bufferedRepIO(DiskWrite, rda, nSectors, bufP, ioFlags, ioBufOffset, tag32, tag64, nullptr, nullptr);
}

Errno StripeGroup::bufferedRepIO(DiskOperation op, const RepDiskAddr &rda, int nSectors, Buffer *bufP,
                                 int ioFlags, int ioBufOffset, int tag32, int64_t tag64, SGCheckRoutine checkP,
                                 void *checkArgP)
{
  // Test truncation of data transfers, counted by every read or write.
  int bufType = static_cast<int>(bufP->getBufferType()) & 0x1F;
  TriggerPoint &shortTP = op == DiskRead ? shortDataReads : shortDataWrites;
  if (shortTP.goesOffStanding() && bufType == btData && nSectors > ShortTransferSectors)
    nSectors = ShortTransferSectors;
  DaemonMailbox *mbP = nullptr;
  Errno err = DaemonMailbox::getFree(MBDaemonIO, &mbP);
  if (err != E_OK)
    return err;
  auto *ioP = reinterpret_cast<MBIOParms *>(mbP);
  uint32_t msgType = op == DiskRead ? MB_DISK_READ : (ioFlags & RIO_REP_WRITE) ? MB_DISK_REP_WRITE : MB_DISK_WRITE;
  int ss = sectorSizeOrDefault(sgDesc.sectorSize);
  fillParent(ioP, msgType, rda, nSectors, ss, bufP->getDataAddr(), 0, bufP, bufType, tag32, tag64);
  LOGASSERT_TEXT(bufP->getDataLen() >= ioP->nBytes, "bufP->getDataLen() >= ioP->nBytes");
  err = op == DiskRead ? doReplicatedRead(ioP, ioFlags, checkP, checkArgP, ioBufOffset)
                       : doReplicatedWrite(ioP, ioFlags, ioBufOffset);
  mbP->dFree();
  return err;
}

Errno StripeGroup::directioFSDA(const RepDiskAddr &rda, int nSectors, int isRead, int ioFlags, char *dataP,
                                cxiXmem_t *xmemP, int tag32, int64_t tag64)
{
  DaemonMailbox *mbP = nullptr;
  Errno err = DaemonMailbox::getFree(MBDaemonIO, &mbP);
  if (err != E_OK)
    return err;
  auto *ioP = reinterpret_cast<MBIOParms *>(mbP);
  int ss = sectorSizeOrDefault(sgDesc.sectorSize);
  fillParent(ioP, MB_DISK_DIRECT_IO, rda, nSectors, ss, ioWord(dataP), ioWord(xmemP), nullptr, btData, tag32,
             tag64);
  err = isRead ? doReplicatedRead(ioP, ioFlags, nullptr, nullptr, 0) : doReplicatedWrite(ioP, ioFlags, 0);
  mbP->dFree();
  return err;
}

// ---- Reads

Errno StripeGroup::doReplicatedRead(MBIOParms *ioP, int ioFlags, SGCheckRoutine checkP, void *checkArgP,
                                    int ioBufOffset)
{
  const RepDiskAddr &rda = ioP->repDA;
  if (rda.isBroken() || rda.isDITTO())
    return E_DATA_LOST;
  LOGASSERT_TEXT(rda.nValidDiskAddrs <= RepDiskAddr::MAX_REPLICAS, "nCopies <= 2");
  LOGASSERT_TEXT((ioFlags & RIO_ERROR_PATH) == 0, "(ioFlags & 0x01) == 0");
  LOGASSERT_TEXT(ioBufOffset % 512 == 0, "ioBufOffset % 512 == 0");

  DaemonMailbox *cMb = nullptr;
  Errno err = DaemonMailbox::getFree(MBDaemonDiskIO, &cMb);
  if (err != E_OK)
    return err;
  auto *c = reinterpret_cast<MBDoDiskIOParms *>(cMb);
  uint32_t ioType = (ioFlags & RIO_BENCH) ? SG_IO_BENCH : SG_IO_NORMAL;
  sgIOBegin(ioType);
  ioP->firstChildP = ioWord(c);
  ioP->nChildren = 1;

  int nCopies = rda.nValidDiskAddrs;
  int r = getDiskIndexForRead(rda);
  uint32_t latest = getLatestFailureConfigVersion(rda);
  Errno result = E_NO_REPLICA;
  for (int attempt = 0; attempt < nCopies; attempt++, r = r + 1 < nCopies ? r + 1 : 0)
  {
    DiskAddr96 da = rda.extract(r);
    int dn = da.getDiskNum();
    const SGDiskData *rec = sgDesc.getDiskData(dn);
    if (rec == nullptr)
    {
      LogFSError(FSErrBadDiskAddr, getFullName(), "d 2", &da, bufTypeOf(ioP));
      result = E_VALIDATE;
      continue;
    }
    bool usable = latest == 0 ? rec->availability == DiskAvailable
                              : rec->availability == DiskRecovering &&
                                  static_cast<uint32_t>(rec->failureConfigVersion) == latest;
    if (!usable)
      continue;
    if (isPanicked())
    {
      result = E_PANIC;
      break;
    }
    Disk *d = getDisk(dn - 1);
    if (d == nullptr)
    {
      // A record without its disk object: nothing to read it through.
      result = E_NODEV;
      continue;
    }
    fillChild(c, ioP, DiskRead, r, ioBufOffset);
    setChildDisk(c, d, rec);
    result = issueChild(ioP, c, d, ioFlags);
    if (result == E_DISK_UNAVAIL)
      result = E_NO_REPLICA;
    if (result == E_OK && checkP != nullptr)
    {
      char *dataP = ioPtr<char>(ioP->dataP) + ioBufOffset;
      Errno checkErr = checkP(dataP, checkArgP);
      if (checkErr != E_OK)
      {
        LogFSError(FSErrValidate, getFullName(), "2 d2 r v", checkKind(checkP, checkArgP), &da, ioP->nSectors,
                   &ioP->repDA, dataP, bufTypeOf(ioP));
        blockCheckRefused(blockCheckTypeOfCall(checkP, checkArgP), getFullName(), da, false);
        result = checkErr;
      }
    }
    if (result == E_OK)
      break;
  }
  if (result == E_NO_REPLICA && rda.chkBroken(this))
    result = E_DATA_LOST;
  sgIOEnd(ioType);
  cMb->dFree();
  return result;
}

uint32_t StripeGroup::getLatestFailureConfigVersion(const RepDiskAddr &rda)
{
  descMutex.acquire();
  uint32_t v = getLatestFailureConfigVersionM(rda);
  descMutex.release();
  return v;
}

uint32_t StripeGroup::getLatestFailureConfigVersionM(const RepDiskAddr &rda) const
{
  LOGASSERT_TEXT(descMutex.isLockedByCaller(), "descMutex.isLockedByCaller()");
  uint32_t latest = 0;
  for (int i = 0; i < rda.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
  {
    const SGDiskData *rec = sgDesc.getDiskData(rda.da[i].getDiskNum());
    if (rec == nullptr)
      continue;
    if (rec->availability == DiskAvailable)
      return 0;
    uint32_t v = static_cast<uint32_t>(rec->failureConfigVersion);
    if (v > latest)
      latest = v;
  }
  return latest;
}

// ---- Writes

Errno StripeGroup::doReplicatedWrite(MBIOParms *ioP, int ioFlags, int ioBufOffset)
{
  const RepDiskAddr &rda = ioP->repDA;
  if (rda.isBroken())
    return E_NO_REPLICA;
  LOGASSERT_TEXT((ioFlags & RIO_ERROR_PATH) == 0, "(ioFlags & 0x01) == 0");
  int nCopies = rda.nValidDiskAddrs;
  LOGASSERT_TEXT(nCopies >= 1 && nCopies <= RepDiskAddr::MAX_REPLICAS, "nCopies >= 1");
  LOGASSERT_TEXT(ioBufOffset % 512 == 0, "ioBufOffset % 512 == 0");

  // Every child at once, so that a write never holds some while waiting
  // for the others.
  MailboxQueue q;
  Errno err = DaemonMailbox::getNFree(MBDaemonDiskIO, nCopies, &q);
  if (err != E_OK)
    return err;
  uint32_t ioType = (ioFlags & RIO_BENCH) ? SG_IO_BENCH : SG_IO_NORMAL;
  sgIOBegin(ioType);

  MBDoDiskIOParms *children[RepDiskAddr::MAX_REPLICAS] = {};
  Disk *disks[RepDiskAddr::MAX_REPLICAS] = {};
  const SGDiskData *recs[RepDiskAddr::MAX_REPLICAS] = {};
  uint32_t w = q.head;
  bool anyInvalid = false;
  for (int i = 0; i < nCopies; i++)
  {
    auto *c = ioPtr<MBDoDiskIOParms>(w);
    w = c->hdr.next;
    children[i] = c;
    fillChild(c, ioP, DiskWrite, i, ioBufOffset);
    if (i > 0)
      children[i - 1]->nextSiblingP = ioWord(c);
    DiskAddr96 da = rda.extract(i);
    recs[i] = sgDesc.getDiskData(da.getDiskNum());
    if (recs[i] == nullptr)
    {
      LogFSError(FSErrBadDiskAddr, getFullName(), "d 2", &da, bufTypeOf(ioP));
      c->err = E_VALIDATE;
      anyInvalid = true;
    }
    else if (recs[i]->availability == DiskUnavailable)
      c->err = E_DISK_UNAVAIL;
    else if ((disks[i] = getDisk(da.getDiskNum() - 1)) == nullptr)
      c->err = E_NODEV;  // a record without its disk object
    else
      setChildDisk(c, disks[i], recs[i]);
  }
  ioP->firstChildP = ioWord(children[0]);
  ioP->nChildren = nCopies;

  if (!anyInvalid)
    issueReplicaWrites(this, ioP, children, disks, nCopies, ioFlags);

  // What was written where.  v: all ones for an available disk, else its
  // failure configuration version.
  uint32_t allMax = 0, okMax = 0;
  int written = 0, skipped = 0, ioErrors = 0;
  Errno hard = E_OK;
  for (int i = 0; i < nCopies; i++)
  {
    Errno e = children[i]->err;
    if (recs[i] != nullptr)
    {
      uint32_t v = recs[i]->availability == DiskAvailable ? 0xFFFFFFFFu
                                                          : static_cast<uint32_t>(recs[i]->failureConfigVersion);
      if (v > allMax)
        allMax = v;
      if ((e == E_OK || e == 111) && v > okMax)
        okMax = v;
    }
    if (e == E_OK || e == 111)
      written++;
    else if (e == E_DISK_UNAVAIL)
      skipped++;
    else if (e == E_IO)
      ioErrors++;
    else if (e != E_NOT_DONE)
      hard = e;
  }
  int soft = written + skipped + ioErrors;

  Errno result;
  if (skipped == nCopies)
    result = E_NO_REPLICA;
  else if (okMax != allMax)
    result = isPanicked() ? E_PANIC : E_NO_REPLICA;
  else if (nCopies > 1 && soft > 0 && written < nCopies)
  {
    // Written, with a copy missing: the copies that failed take their
    // disks down.
    result = E_DISK_UNAVAIL;
    for (int i = 0; i < nCopies; i++)
    {
      Errno e = children[i]->err;
      if (e == E_PANIC || e == E_SG_MOUNT_LOST)
        result = E_PANIC;
      if (e == E_OK || e == 111 || e == E_DISK_UNAVAIL || e == E_PANIC || e == E_SG_MOUNT_LOST)
        continue;
      int diskIndex = rda.extract(i).getDiskNum() - 1;
      Errno answer = SGDiskFailed(1, &diskIndex, &e);
      if (answer != E_OK)
      {
        SGPanic(__FILE__, __LINE__, answer, E_NO_REPLICA, 0);
        result = E_PANIC;
      }
    }
  }
  else
    result = hard;

  sgIOEnd(ioType);
  for (int i = 0; i < nCopies; i++)
    reinterpret_cast<DaemonMailbox *>(children[i])->dFree();
  if (result == E_DISK_UNAVAIL)
    waitPendingSGDescChange(SG_DESC_UPDATE_PENDING);
  return result;
}

// ---- Single copies

Errno StripeGroup::readDA(DiskAddr96 da, int nSectors, Buffer *bufP, int ioFlags)
{
  return singleCopyIO(DiskRead, da, nSectors, bufP, ioFlags);
}

Errno StripeGroup::writeDA(DiskAddr96 da, int nSectors, Buffer *bufP, int ioFlags)
{
  return singleCopyIO(DiskWrite, da, nSectors, bufP, ioFlags);
}

Errno StripeGroup::singleCopyIO(DiskOperation op, DiskAddr96 da, int nSectors, Buffer *bufP, int ioFlags)
{
  int bufType = static_cast<int>(bufP->getBufferType()) & 0x1F;
  int dn = da.getDiskNum();
  if (sgDesc.getDiskData(dn) == nullptr)
  {
    LogFSError(FSErrBadDiskAddr, getFullName(), "d 2", &da, bufType);
    return E_VALIDATE;
  }
  Disk *d = getDisk(dn - 1);
  if (op == DiskRead && d == nullptr)
    return E_NODEV;
  LOGASSERT_TEXT(d != nullptr, "diskPP[diskNum - 1] != NULL");
  return d->doIO(op, dn, static_cast<int64_t>(da.getSector()), nSectors, bufP, bufType, nullptr, nullptr, 0,
                 ioFlags | IOF_HISTORY, 1, op == DiskRead ? 1 : 0, -1, 0);
}

// ---- Descriptor changes, I/O counting and suspension

void StripeGroup::waitPendingSGDescChange(uint32_t mask)
{
  descMutex.acquire();
  while ((descUpdateFlags & mask) != 0)
    (void)descUpdateCond.wait(WaitSGDescCommit, "Wait for commit of SG desc update");
  descMutex.release();
}

void StripeGroup::sgIOBegin(uint32_t ioType)
{
  LOGASSERT_TEXT(ioType == SG_IO_NORMAL || ioType == SG_IO_BENCH, "ioType == 0x0010 || ioType == 0x0020");
  ioSuspendMutex.acquire();
  while ((ioSuspendFlags & ioType) != 0)
    (void)ioSuspendCond.wait(WaitSuspendedIO, "Wait for suspended IO to be resumed");
  if (ioType == SG_IO_NORMAL)
    sgNormalIOCount++;
  else
    sgBenchmarkIOCount++;
  ioSuspendMutex.release();
}

void StripeGroup::sgIOEnd(uint32_t ioType)
{
  LOGASSERT_TEXT(ioType == SG_IO_NORMAL || ioType == SG_IO_BENCH, "ioType == 0x0010 || ioType == 0x0020");
  ioSuspendMutex.acquire();
  int32_t *countP = ioType == SG_IO_NORMAL ? &sgNormalIOCount : &sgBenchmarkIOCount;
  if (ioType == SG_IO_NORMAL)
    LOGASSERT_TEXT(sgNormalIOCount > 0, "sgNormalIOCount > 0");
  else
    LOGASSERT_TEXT(sgBenchmarkIOCount > 0, "sgBenchmarkIOCount > 0");
  if (--*countP == 0 && (ioSuspendFlags & ioType) != 0)
    ioSuspendCond.broadcast(E_OK);
  ioSuspendMutex.release();
}

Errno StripeGroup::suspendIO(uint32_t flags)
{
  flags &= SG_IO_LOG_TAIL | SG_IO_NORMAL | SG_IO_BENCH;
  if (flags & SG_IO_LOG_TAIL)
  {
    if (logFileP.get() != nullptr && logTailAdvancerP != nullptr)
    {
      Errno err = logTailAdvancerP(logFileP.get(), 0);
      if (err != E_OK)
        return err;
    }
    flags &= ~SG_IO_LOG_TAIL;
  }
  ioSuspendMutex.acquire();
  ioSuspendFlags |= flags;
  while (((ioSuspendFlags & SG_IO_NORMAL) && sgNormalIOCount > 0) ||
         ((ioSuspendFlags & SG_IO_BENCH) && sgBenchmarkIOCount > 0))
    (void)ioSuspendCond.wait(WaitSuspendPending, "Suspend waiting for pending I/O to complete");
  ioSuspendMutex.release();
  return E_OK;
}

void StripeGroup::resumeIO(uint32_t flags)
{
  ioSuspendMutex.acquire();
  ioSuspendFlags &= ~(flags & (SG_IO_NORMAL | SG_IO_BENCH));
  ioSuspendCond.broadcast(E_OK);
  ioSuspendMutex.release();
}

// ---- Rediscovery of local access

bool StripeGroup::lclAccessRetryDue()
{
  if (isNever(lastLclAccessDiscovery))
    return true;
  TickTime now;
  now.now();
  uint64_t ticks = ioTickCount(now) - ioTickCount(lastLclAccessDiscovery);
  uint32_t perSec = TickTime::ticksPerSecond != 0 ? TickTime::ticksPerSecond : 100;
  return ticks / perSec > static_cast<uint64_t>(DiskSched::retryLclAccessInterval);
}

void StripeGroup::reDiscoverLocalAccessThread(unsigned force)
{
  if (useNsdServer == NsdAccessAlways)
    return;
  discoveryMutex.acquire();
  if (force)
    rediscoveryForced = 1;
  if (!rediscoveryRunning && (force || lclAccessRetryDue()))
  {
    rediscoveryRunning = 1;
    if (newThread(LocalDiskDiscoveryThread, discoveryBody, this) == nullptr)
      rediscoveryRunning = 0;
  }
  discoveryMutex.release();
}

namespace {

// Tries the local device of a disk served through its NSD server.
void tryLocalAccess(Disk *d)
{
  LOGASSERT_TEXT(d->nsdClientP != nullptr, "dP->nsdClientP != __null");
  NsdClientDisk *cP = nullptr;
  StripeGroup *sgP = d->sgP;
  if (nsdClientOps.nsdOpen(sgP != nullptr ? sgP->homeClusterP.get() : nullptr, d->getName(), 1, &cP) != E_OK ||
      cP == nullptr)
    return;
  if (cP->localServer)
  {
    char devName[1024];
    snprintf(devName, sizeof devName, "%s", cP->getLocalDevName());
    LOGASSERT_TEXT(d->fileHandle == 0, "dP->fileHandle == 0");
    int fd = open(devName, O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0)
    {
      d->fileHandle = fd;
      d->setDevId(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev);
      // Local access only with this node's hold of the device against
      // other clusters, as an open takes it.
      if (d->holdLocalDisk(d->sgP, devName) == E_OK && d->setLclDiskAccess() == E_OK)
        fd = -1;
      else
        d->fileHandle = 0;
    }
    if (fd >= 0)
      close(fd);
  }
  if (cP != d->nsdClientP)
    nsdClientOps.nsdClose(cP);
}

}  // namespace

void StripeGroup::reDiscoverLocalAccess(StripeGroup *sgP)
{
  sgP->discoveryMutex.acquire();
  bool forced = sgP->rediscoveryForced != 0;
  sgP->discoveryMutex.release();
  for (;;)
  {
    for (int i = 0; i < sgP->sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    {
      if (!forced)
      {
        // A forced request meanwhile: start over as a forced pass.
        sgP->discoveryMutex.acquire();
        bool nowForced = sgP->rediscoveryForced != 0;
        sgP->discoveryMutex.release();
        if (nowForced)
        {
          forced = true;
          i = -1;
          continue;
        }
      }
      Disk *d = sgP->getDisk(i);
      if (d == nullptr || !d->isOnline() || !d->lanAttached || d->dtype != dtNsd)
        continue;
      if (!forced && !d->lclAccessLost)
        continue;
      if (d->getSched()->setDiscoveryInProgress(1) != E_OK)
        continue;
      tryLocalAccess(d);
      (void)d->getSched()->setDiscoveryInProgress(0);  // clearing cannot fail
    }
    sgP->discoveryMutex.acquire();
    sgP->lastLclAccessDiscovery.now();
    if (forced || !sgP->rediscoveryForced)
    {
      if (forced)
        sgP->rediscoveryForced = 0;
      sgP->rediscoveryRunning = 0;
      sgP->discoveryMutex.release();
      return;
    }
    forced = true;
    sgP->discoveryMutex.release();
  }
}
