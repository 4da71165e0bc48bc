// Binding a log object to the replicas of a log file: the inode copy at
// the start of each replica decides where the descriptors, the partial-
// sector slots and the ring of data sectors lie (prepareForIO); the open
// for append starts the log at a fresh tail; the open for recovery finds
// the first record to replay.  Everything read here is disk data and is
// checked before it is used.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/format/Inode.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint failDiskInLogPrepare("failDiskInLogPrepare", "Simulate disk failure in LogFile::prepareForIO");

const int LOG_FILE_INODE_STATUS = 5;

// Data sectors of block i of a replica (S sectors a block, I of inode).
int blockDataSectors(int i, int S, int I)
{
  int x = S - I - 2;
  if (i == 0)
    return x <= 1 ? 0 : S - I - 4;
  if (i == 1)
  {
    if (x == 0)
      return S - 2;
    if (x == 1)
      return S - 1;
  }
  return S;
}

// The partial-sector slots hold log sectors, checked field by field once
// read: any image is taken from the disk.
Errno readAnyLogSector(char *, void *)
{
  return E_OK;
}

}  // namespace

void LogFile::calcLogFileDiskAddrs(const char *inodeP, DiskAddr96 *lfd0P, DiskAddr96 *partial0P,
                                   DiskAddr96 *partial1P)
{
  int S = sgP->sgDesc.dataBytesPerFullBlock / sectorSize;
  int I = sgP->sgDesc.inodeSize / sectorSize;
  DiskAddrContainer dac;
  dac.init(const_cast<Inode *>(reinterpret_cast<const Inode *>(inodeP)), sgP);
  DiskAddr96 b0 = dac[0];
  *lfd0P = b0;
  lfd0P->setSector(b0.getSector() + static_cast<uint64_t>(I));
  int slotBlock, slotSector;
  if (I + 2 >= S)
  {
    slotBlock = 1;
    slotSector = 0;
  }
  else
  {
    slotBlock = 0;
    slotSector = I + 2;
  }
  DiskAddr96 sb = dac[slotBlock];
  *partial0P = sb;
  partial0P->setSector(sb.getSector() + static_cast<uint64_t>(slotSector));
  if (slotSector + 1 < S)
  {
    *partial1P = sb;
    partial1P->setSector(sb.getSector() + static_cast<uint64_t>(slotSector + 1));
  }
  else
    *partial1P = dac[slotBlock + 1];
}

bool LogFile::logInodeAcceptable(const char *ip, DiskAddr96 da, int64_t *nBlocksP) const
{
  const StripeGroupDesc &sd = sgP->sgDesc;
  int S = sd.dataBytesPerFullBlock / sectorSize;
  int I = sd.inodeSize / sectorSize;
  int slots = sd.getDiskAddrsPerInode();
  const Inode *inP = reinterpret_cast<const Inode *>(ip);
  int64_t fileSize = static_cast<int64_t>(inP->fileSize.get());
  int64_t nFullBlocks = static_cast<int64_t>(inP->nFullBlocks.get());
  *nBlocksP = nFullBlocks;
  DiskAddrContainer dac;
  dac.init(const_cast<Inode *>(inP), sgP);
  bool ok = Inode::validateInode(ip, reinterpret_cast<void *>(static_cast<intptr_t>(sd.inodeSize))) == E_OK &&
            IB_status.get(inP->statusLevel) == LOG_FILE_INODE_STATUS &&
            fileSize >= calcLogHeaderSize(sgP) && inP->currentDataReplicas == 1 &&
            IB_indirectionLevel.get(inP->statusLevel) == 1 && nFullBlocks > 0 && nFullBlocks <= slots &&
            fileSize == nFullBlocks * sd.dataBytesPerFullBlock && dac[0] == da;
  // Every block the ring uses must have an address on a disk of the
  // file system.
  for (int64_t b = 0; ok && b < nFullBlocks; b++)
  {
    DiskAddr96 bda = dac[static_cast<int>(b)];
    ok = !bda.isMarker() && sd.getDiskData(bda.getDiskNum()) != nullptr;
  }
  if (ok && I + 2 >= S && nFullBlocks < 2)
    ok = false;
  return ok;
}

Errno LogFile::prepareForIO(StripeGroup *sgArgP, const RepDiskAddr &addr, int nBuf, int bufSize,
                            LogAccessType access)
{
  LOGASSERT_TEXT(nBuf >= 2 && nBuf <= MAX_LOG_BUFFERS, "nBuffers >= 2 && nBuffers <= MAX_LOG_BUFFERS");
  sgP = sgArgP;
  nBuffers = nBuf;
  const StripeGroupDesc &sd = sgP->sgDesc;
  int size = bufSize < sd.inodeSize ? sd.inodeSize : bufSize;
  if (size > sd.fullBlockSize)
    size = sd.fullBlockSize;
  int stealIdx = access == accessForAppend ? 0 : 1;
  for (int i = 0; i < nBuffers; i++)
  {
    delete bdesc[i].bufP;
    bdesc[i].bufP = newBuffer(size, btLogData, stealIdx, nullptr, 0, 0);
    if (bdesc[i].bufP == nullptr)
      return E_NOMEM;
  }
  sectorSize = sgSectorSize(sgP);
  sectorsPerBuffer = size / sectorSize;
  int S = sd.dataBytesPerFullBlock / sectorSize;
  int I = sd.inodeSize / sectorSize;
  if (S - I - 2 < 0 || sectorsPerBuffer < 1)
    return E_INVAL;

  inodeAddr = addr;
  nReplicas = inodeAddr.nValidDiskAddrs;
  uint32_t version = sgP->getLatestFailureConfigVersion(inodeAddr);
  lfd0Addr.setNULL();
  partialAddr[0].setNULL();
  partialAddr[1].setNULL();

  int r = 0;
  while (r < nReplicas)
  {
    DiskAddr96 da = inodeAddr.extract(r);
    const SGDiskData *rec = da.isMarker() ? nullptr : sd.getDiskData(da.getDiskNum());
    bool usable = rec != nullptr && (version == 0 ? rec->availability == DiskAvailable
                                                  : rec->availability == DiskRecovering &&
                                                      static_cast<uint32_t>(rec->failureConfigVersion) == version);
    if (!usable)
    {
      inodeAddr.remove(r);
      nReplicas--;
      continue;
    }
    Errno err = sgP->readDA(da, I, bdesc[0].bufP, 0);
    if (failDiskInLogPrepare.goesOffStanding())
      err = E_IO;
    if (err != E_OK)
    {
      if (access == accessForAppend)
      {
        // The node's own log goes on without a replica whose disk failed;
        // the layout is built again from the replicas that remain.  A
        // replica that was not dropped would fail again: its error stands.
        int before = nReplicas;
        err = handleIOError(r, err, errInodeRead);
        if (err == E_OK && nReplicas == before)
          err = E_DISK_UNAVAIL;
        if (err != E_OK)
          return err;
        free(extentTab);
        extentTab = nullptr;
        nExtents = 0;
        lfd0Addr.setNULL();
        partialAddr[0].setNULL();
        partialAddr[1].setNULL();
        r = 0;
        continue;
      }
      if (rec->availability == DiskAvailable)
        logGroupInconsistent = true;
      inodeAddr.remove(r);
      nReplicas--;
      continue;
    }
    const char *ip = dataOf(bdesc[0].bufP);
    int64_t nFullBlocks = 0;
    bool ok = logInodeAcceptable(ip, da, &nFullBlocks);
    if (!ok)
    {
      if (access == accessForAppend)
        return E_INVAL;
      logGroupInconsistent = true;
      inodeAddr.remove(r);
      nReplicas--;
      continue;
    }
    DiskAddrContainer dac;
    dac.init(const_cast<Inode *>(reinterpret_cast<const Inode *>(ip)), sgP);
    DiskAddr96 d0, p0, p1;
    calcLogFileDiskAddrs(ip, &d0, &p0, &p1);
    lfd0Addr.append(d0);
    partialAddr[0].append(p0);
    partialAddr[1].append(p1);
    int blocks = static_cast<int>(nFullBlocks);
    if (extentTab == nullptr)
    {
      extentTab = static_cast<LogExtent *>(calloc(static_cast<size_t>(blocks), sizeof(LogExtent)));
      if (extentTab == nullptr)
        return E_NOMEM;
      nExtents = blocks;
      for (int i = 0; i < blocks; i++)
      {
        new (&extentTab[i].addr) RepDiskAddr();
        extentTab[i].nSectors = blockDataSectors(i, S, I);
      }
    }
    replicaDataSectors[r] = blocks * S - I - 4;
    if (blocks < nExtents)
      nExtents = blocks;
    for (int i = 0; i < nExtents; i++)
    {
      DiskAddr96 bda = dac[i];
      bda.setSector(bda.getSector() + static_cast<uint64_t>(S - extentTab[i].nSectors));
      extentTab[i].addr.append(bda);
    }
    r++;
  }
  if (nReplicas == 0)
    return E_NO_REPLICA;
  delete lfdBufferP;
  lfdBufferP = newBuffer(sectorSize, btLogDesc, stealIdx, nullptr, 0, 0);
  return lfdBufferP == nullptr ? E_NOMEM : E_OK;
}

Errno LogFile::readNewestDescriptor(int replica, LogFileDescriptor *outP, Errno *lastErrP)
{
  bool have = false;
  for (int copy = 0; copy < 2; copy++)
  {
    LogFileDescriptor d;
    Errno err = readLogFileDescriptor(replica, copy, &d);
    if (err != E_OK)
    {
      *lastErrP = err;
      continue;
    }
    uint64_t t = (static_cast<uint64_t>(d.lastUpdateTime.seconds.get()) << 32) | d.lastUpdateTime.nanoseconds.get();
    uint64_t have0 = (static_cast<uint64_t>(outP->lastUpdateTime.seconds.get()) << 32) |
                     outP->lastUpdateTime.nanoseconds.get();
    if (!have || t > have0)
      *outP = d;
    have = true;
  }
  return have ? E_OK : *lastErrP;
}

Errno LogFile::openForAppend(StripeGroup *sgArgP, int logGroupNum, const RepDiskAddr &addr, int nBuf, int bufSize)
{
  LOGASSERT_TEXT(state == lfNone, "state == lfNone");
  state = lfInTransition;
  LOGASSERT_TEXT(nBuf >= 2, "nBuffers >= 2");
  Errno err = prepareForIO(sgArgP, addr, nBuf, bufSize, accessForAppend);
  if (err != E_OK)
    return err;
  int migSize = 4096;
  if (migSize < 2 * sectorSize)
    migSize = 2 * sectorSize;
  if (migSize < sgP->sgDesc.inodeSize)
    migSize = sgP->sgDesc.inodeSize;
  migBufferP = newBuffer(migSize, btLogData, 0, nullptr, 0, 0);
  if (migBufferP == nullptr)
    return E_NOMEM;

  bool inUse = true;
  int64_t maxTail = 0;
  int maxData = 0, minData = 2147483647;
  for (int r = 0; r < nReplicas; r++)
  {
    Errno lastErr = E_IO;
    err = readNewestDescriptor(r, &descriptor, &lastErr);
    if (err != E_OK)
    {
      // Without the replica the scan starts again.
      int before = nReplicas;
      err = handleIOError(r, err, errDescRead);
      if (err == E_OK && nReplicas == before)
        err = E_DISK_UNAVAIL;
      if (err != E_OK)
        return err;
      inUse = true;
      maxTail = 0;
      maxData = 0;
      minData = 2147483647;
      r = -1;
      continue;
    }
    if (descriptor.status.get() == logAvailable ||
        static_cast<int>(descriptor.lastLogGroupNum.get()) != logGroupNum)
      inUse = false;
    int64_t tail = static_cast<int64_t>(descriptor.tailLsn.get());
    if (tail > maxTail)
      maxTail = tail;
    if (replicaDataSectors[r] > maxData)
      maxData = replicaDataSectors[r];
    if (replicaDataSectors[r] < minData)
      minData = replicaDataSectors[r];
  }
  if (inUse)
    return E_BUSY;
  // The data area of a ring bounds the sectors a tail moves over; an old
  // tail this close to the end of the LSN range cannot have been written.
  if (maxTail > maxLsn / 2)
    return E_VALIDATE;

  descriptor.magic.set(LOG_DESC_MAGIC);
  descriptor.formatVersion.set(LOG_FORMAT_VERSION);
  descriptor.lastUpdateTime.now();
  descriptor.checksum.set(0);
  descriptor.status.set(logNeedsRecovery);
  descriptor.lastLogGroupNum.set(static_cast<uint32_t>(logGroupNum));
  // The word is stored as it lies in memory: the address bytes in order.
  memcpy(static_cast<void *>(&descriptor.lastLogUser), &sgP->myIpAddr, 4);
  descriptor.sysFlags.set(StripeGroupDesc::getSysFlags());
  descriptor.nLogDataSectorsInUse.set(static_cast<uint32_t>(minData));
  descriptor.tailSectorOffset.set(0);
  int64_t newTail = ((maxTail + static_cast<int64_t>(maxData + 2) * sectorSize) / sectorSize) * sectorSize;
  descriptor.tailLsn.set(static_cast<uint64_t>(newTail));
  for (int r = 0; r < nReplicas; r++)
    for (int copy = 0; copy < 2; copy++)
    {
      err = writeLogFileDescriptor(&descriptor, r, copy);
      if (err != E_OK)
      {
        // Without the replica every replica is written again.
        int before = nReplicas;
        err = handleIOError(r, err, errDescWrite);
        if (err == E_OK && nReplicas == before)
          err = E_DISK_UNAVAIL;
        if (err != E_OK)
          return err;
        r = -1;
        break;
      }
    }

  int firstExt = 0;
  while (firstExt < nExtents && extentTab[firstExt].nSectors == 0)
    firstExt++;
  if (firstExt == nExtents)
    return E_INVAL;
  for (int i = 0; i < nBuffers; i++)
  {
    LogBufDesc &d = bdesc[i];
    d.lowLsn = newTail;
    d.lowDataLsn = 0;
    d.extentNum = 0;
    d.extentP = nullptr;
    d.extentOffset = 0;
    d.nSectors = 0;
    d.partialSec = d.forced = d.rewritesForcedSector = false;
    d.bufState = LogBufDesc::unused;
  }
  LogBufDesc &b0 = bdesc[0];
  b0.bufState = LogBufDesc::active;
  LOGASSERT_TEXT((b0.lowLsn % sectorSize) == 0, "(bdesc[0].lowLsn % sectorSize) == 0");
  b0.lowDataLsn = maxLsn;
  b0.extentNum = firstExt;
  b0.extentP = &extentTab[firstExt];
  b0.nSectors = extentTab[firstExt].nSectors < sectorsPerBuffer ? extentTab[firstExt].nSectors : sectorsPerBuffer;

  curBufferIndex = 0;
  curDescP = &b0;
  curSector = 0;
  curSectorHdrP = sectorOf(&b0, 0);
  curSectorHdrP->sectorLsn.set(static_cast<uint64_t>(newTail));
  curSectorHdrP->firstRecOffset.set(0);
  curSectorHdrP->validLen.set(0);
  curSectorHdrP->reserved.set(0);
  curOffset = sizeof(LogSectorHeader);
  curPos = reinterpret_cast<char *>(curSectorHdrP) + curOffset;

  lastRecLsn = 0;
  afterLastRecLsn = statsStartLsn = newTail + static_cast<int64_t>(sizeof(LogSectorHeader));
  lastSectorRecLsn = highestForceLsn = lastDoneLsn = 0;
  behindLowLsn = behindEndLsn = 0;
  nBehindReplicas = 0;
  setTailInProgress = writebehindLogIOInProgress = migrateStarted = migrateInProgress = false;
  nBytesReserved = 0;
  nBytesFree = (sectorSize - static_cast<int>(sizeof(LogSectorHeader))) * minData;
  wrapDelta = nBytesFree / 4;

  mutex.acquire();
  wrapbufP = newBuffer(sgP->sgDesc.inodeSize, btLogWrap, 0, nullptr, 0, 0);
  ioSizeHistogramMax = (bufSize + sectorSize - 1) / sectorSize;
  ioSizeHistogram = static_cast<int *>(calloc(static_cast<size_t>(ioSizeHistogramMax) + 1, sizeof(int)));
  if (wrapbufP == nullptr || ioSizeHistogram == nullptr)
  {
    mutex.release();
    return E_NOMEM;
  }
  // A replica on a disk that is coming back was left out above: it is
  // put back as a full copy of the log as it is now.
  for (int r = 0; r < addr.nValidDiskAddrs; r++)
  {
    DiskAddr96 da = addr.extract(r);
    const SGDiskData *rec = da.isMarker() ? nullptr : sgP->sgDesc.getDiskData(da.getDiskNum());
    bool present = false;
    for (int k = 0; k < inodeAddr.nValidDiskAddrs; k++)
      present = present || inodeAddr.extract(k) == da;
    if (rec != nullptr && rec->availability == DiskRecovering && !present)
    {
      err = repairReplica(*DiskAddr96::invalidDiskAddrP, da, updateAndCopy, 0);
      if (err != E_OK)
      {
        mutex.release();
        return err;
      }
    }
  }
  state = lfOpenForAppend;
  mutex.release();
  return E_OK;
}

Errno LogFile::openForRecovery(StripeGroup *sgArgP, int logGroupNum, const RepDiskAddr &addr, RecoveryNeed *needP)
{
  LOGASSERT_TEXT(state == lfNone, "state == lfNone");
  state = lfInTransition;
  *needP = logDirty;
  bool notNeeded = false;
  int nAvailable = 0;
  Errno err = prepareForIO(sgArgP, addr, 2, 65536, accessForRecovery);
  if (err == E_OK)
  {
    int minData = 2147483647;
    bool haveDesc = false;
    for (int r = 0; r < nReplicas; r++)
    {
      LogFileDescriptor d;
      memset(static_cast<void *>(&d), 0, sizeof d);
      Errno lastErr = E_IO;
      if (readNewestDescriptor(r, &d, &lastErr) != E_OK)
        continue;
      if (static_cast<int>(d.lastLogGroupNum.get()) != logGroupNum)
        notNeeded = true;
      if (!haveDesc)
      {
        descriptor = d;
        haveDesc = true;
      }
      if (d.status.get() == logAvailable)
      {
        nAvailable++;
        notNeeded = true;
      }
      if (static_cast<int64_t>(d.tailLsn.get()) > static_cast<int64_t>(descriptor.tailLsn.get()))
      {
        descriptor.tailLsn = d.tailLsn;
        descriptor.tailSectorOffset = d.tailSectorOffset;
      }
      if (replicaDataSectors[r] < minData)
        minData = replicaDataSectors[r];
    }
    if (!haveDesc)
      err = E_IO;
    else if (!notNeeded)
    {
      int64_t ring = descriptor.nLogDataSectorsInUse.get();
      int64_t tail = static_cast<int64_t>(descriptor.tailLsn.get());
      if (minData < ring)
        err = 27;
      // A ring or tail the descriptor cannot mean: the log is damaged.
      else if (ring <= 0 || tail < 0 || tail > maxLsn / 2 ||
               static_cast<int64_t>(descriptor.tailSectorOffset.get()) >= ring)
      {
        LogFSError(FSErrValidate, sgP->getFullName(), "2 d2 r v", 0, &lfd0Addr.da[0], 1, &inodeAddr,
                   static_cast<void *>(&descriptor), static_cast<int>(sizeof descriptor));
        err = E_VALIDATE;
      }
    }
  }
  if (err == E_OK && !notNeeded)
  {
    // The newest partial sector goes back to its home on the first replica
    // when the home holds an older one.
    LogSectorHeader *slotHdr[2] = {nullptr, nullptr};
    for (int j = 0; j < 2; j++)
    {
      if (sgP->readRepDA(partialAddr[j], 1, bdesc[j].bufP, 0, readAnyLogSector, nullptr) != E_OK)
        continue;
      LogSectorHeader *h = sectorOf(&bdesc[j], 0);
      int vl = h->validLen.get();
      if (vl == 0 || vl > sectorSize - static_cast<int>(sizeof(LogSectorHeader)) ||
          static_cast<int64_t>(h->sectorLsn.get()) < 0 || static_cast<int64_t>(h->sectorLsn.get()) % sectorSize != 0)
        continue;
      slotHdr[j] = h;
    }
    int chosen = -1;
    if (slotHdr[0] != nullptr && slotHdr[1] != nullptr)
    {
      uint64_t l0 = slotHdr[0]->sectorLsn.get(), l1 = slotHdr[1]->sectorLsn.get();
      if (l0 != l1)
        chosen = l0 > l1 ? 0 : 1;
      else
        chosen = slotHdr[0]->validLen.get() > slotHdr[1]->validLen.get() ? 0 : 1;
    }
    else if (slotHdr[0] != nullptr)
      chosen = 0;
    else if (slotHdr[1] != nullptr)
      chosen = 1;
    int64_t tail = static_cast<int64_t>(descriptor.tailLsn.get());
    if (chosen >= 0)
    {
      int64_t slotLsn = static_cast<int64_t>(slotHdr[chosen]->sectorLsn.get());
      if (slotLsn / sectorSize >= tail / sectorSize &&
          slotLsn / sectorSize - tail / sectorSize < descriptor.nLogDataSectorsInUse.get())
      {
        int ext = 0, off = 0;
        if (locateRingIndex(ringIndexOf(slotLsn), &ext, &off))
        {
          DiskAddr96 home = extentTab[ext].addr.extract(0);
          home.setSector(home.getSector() + static_cast<uint64_t>(off));
          LogBufDesc *other = &bdesc[1 - chosen];
          err = sgP->readDA(home, 1, other->bufP, 0);
          if (err == E_OK &&
              static_cast<int64_t>(sectorOf(other, 0)->sectorLsn.get()) < slotLsn)
            err = sgP->writeDA(home, 1, bdesc[chosen].bufP, 0);
        }
      }
    }
    if (err == E_OK)
    {
      LogBufDesc &b0 = bdesc[0];
      b0.bufState = LogBufDesc::activeRecovery;
      b0.lowLsn = (tail / sectorSize) * sectorSize;
      int ext = 0, off = 0;
      if (!locateRingIndex(static_cast<int>(descriptor.tailSectorOffset.get()), &ext, &off))
        err = E_VALIDATE;
      else
      {
        b0.extentNum = ext;
        b0.extentP = &extentTab[ext];
        b0.extentOffset = off;
        int left = extentTab[ext].nSectors - off;
        b0.nSectors = left < sectorsPerBuffer ? left : sectorsPerBuffer;
        b0.partialSec = false;
        curDescP = &b0;
        curBufferIndex = 0;
        bdesc[1].bufState = LogBufDesc::activeRecovery;
        cmpDescP = &bdesc[1];
        readEof = false;
        err = readBuffer();
      }
    }
    if (err == E_OK)
    {
      LogBufDesc &b0 = bdesc[0];
      if (b0.nSectors == 0)
        notNeeded = true;
      else
      {
        curSector = 0;
        curSectorHdrP = sectorOf(&b0, 0);
        curOffset = static_cast<int>(tail % sectorSize);
        if (curOffset < static_cast<int>(sizeof(LogSectorHeader)))
          curOffset = sizeof(LogSectorHeader);
        curPos = reinterpret_cast<char *>(curSectorHdrP) + curOffset;
        if (static_cast<int64_t>(curSectorHdrP->sectorLsn.get()) == b0.lowLsn)
        {
          for (;;)
          {
            int fro = curSectorHdrP->firstRecOffset.get();
            int end = curSectorHdrP->validLen.get() + static_cast<int>(sizeof(LogSectorHeader));
            if (fro != 0)
            {
              if (fro >= static_cast<int>(sizeof(LogSectorHeader)) && fro < end && (fro & 1) == 0)
              {
                curOffset = fro;
                curPos = reinterpret_cast<char *>(curSectorHdrP) + curOffset;
              }
              else
                notNeeded = true;
              break;
            }
            int eof = 0;
            err = advanceToNextReadSector(&eof);
            if (err != E_OK)
              break;
            if (eof)
            {
              notNeeded = true;
              break;
            }
          }
        }
      }
    }
  }
  if (err == E_OK)
    state = lfRecovering;
  if (notNeeded)
    *needP = nAvailable < nReplicas ? logNeedsMark : logClean;
  return err;
}
