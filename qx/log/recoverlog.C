// Replay of a log (see LogRecovery.h).  Pass 2 runs on a fresh LogFile
// opened again for recovery and stops before the first record after the
// last complete one, so a compound record whose end never reached the log
// is applied neither in part nor in whole.  Nothing read from the log is
// trusted: an unknown type or kind, a length that cannot be right or a
// block length that disagrees with an earlier one is refused (E_VALIDATE).
#include "qx/log/LogRecovery.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fserrlog.h"
#include "qx/log/LogWrapRun.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

// Whether two stretches of sectors share a sector on some disk.
bool overlap(const RepDiskAddr &a, int na, const RepDiskAddr &b, int nb)
{
  for (int i = 0; i < a.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
    for (int j = 0; j < b.nValidDiskAddrs && j < RepDiskAddr::MAX_REPLICAS; j++)
    {
      const DiskAddr96 x = a.extract(i), y = b.extract(j);
      if (x.getDiskNum() != y.getDiskNum())
        continue;
      const uint64_t xs = x.getSector(), ys = y.getSector();
      if (xs < ys + static_cast<uint64_t>(nb) && ys < xs + static_cast<uint64_t>(na))
        return true;
    }
  return false;
}

// Where b lies after a, in sectors, when b's replicas are on a's disks
// and each lies at the same distance after a's replica on its disk; -1
// otherwise.  The order of the replicas does not matter: the allocator
// hands out neighbouring blocks with their replicas in either order, and
// a write of a stretch goes to every replica alike.
int64_t replayOffsetAcross(const RepDiskAddr &a, const RepDiskAddr &b)
{
  if (!a.isOK() || !b.isOK() || a.nValidDiskAddrs != b.nValidDiskAddrs || a.nValidDiskAddrs < 1 ||
      a.nValidDiskAddrs > RepDiskAddr::MAX_REPLICAS)
    return -1;
  const int n = a.nValidDiskAddrs;
  int64_t off = -1;
  for (int j = 0; j < n; j++)
  {
    const DiskAddr96 y = b.extract(j);
    int match = -1;
    for (int i = 0; i < n; i++)
    {
      const DiskAddr96 x = a.extract(i);
      if (x.getDiskNum() != y.getDiskNum())
        continue;
      if (match >= 0)
        return -1;  // two replicas on one disk: no stretch is sure
      match = i;
    }
    for (int k = 0; k < j; k++)
      if (b.extract(k).getDiskNum() == y.getDiskNum())
        return -1;
    if (match < 0)
      return -1;
    const DiskAddr96 x = a.extract(match);
    if (x.getDiskNum() < 0 || x.getFlags() != y.getFlags() || y.getSector() < x.getSector())
      return -1;
    const int64_t o = static_cast<int64_t>(y.getSector() - x.getSector());
    if (j > 0 && o != off)
      return -1;
    off = o;
  }
  return off;
}

// The slot an address's sum starts its probe at: the sums of blocks side
// by side differ in their low bits only.
size_t recoveryIndexSlot(uint32_t sum, size_t mask)
{
  uint32_t x = sum;
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return static_cast<size_t>(x) & mask;
}

}  // namespace

LogRecovery::LogRecovery(StripeGroup *sgArgP, void *argP)
  : sgP(sgArgP),
    logFileP(nullptr),
    logGroupNum(-1),
    inodeAddrP(nullptr),
    callerArgP(argP),
    memP(nullptr),
    nBuffers(0),
    nextVictim(0)
{
  for (auto &h : hashTab)
    h = nullptr;
}

LogRecovery::~LogRecovery()
{
  delete logFileP;
  free(indexP);
  for (auto &h : hashTab)
  {
    while (h != nullptr)
    {
      RecoveryBufferDesc *d = h;
      h = d->nextP;
      delete d;
    }
  }
  if (memP != nullptr)
  {
    for (int i = 0; i < nBuffers; i++)
      delete memP[i].bufP;
    free(memP);
  }
  for (int i = 0; i < nRuns; i++)
  {
    delete runsP[i].bufP;
    free(runsP[i].blocks);
  }
  free(runsP);
  for (ReadAhead &a : aheads)
    delete a.bufP;
}

Errno LogRecovery::open(int groupNum, const RepDiskAddr *addrP, unsigned *needsRecoveryP)
{
  *needsRecoveryP = 1;
  logFileP = new LogFile();
  if (logFileP == nullptr)
    return E_NOMEM;
  LogFile::RecoveryNeed need = LogFile::logDirty;
  Errno err = logFileP->openForRecovery(sgP, groupNum, *addrP, &need);
  if (err != E_OK)
    return err;
  if (need == LogFile::logDirty)
  {
    logGroupNum = groupNum;
    inodeAddrP = addrP;
    return E_OK;
  }
  *needsRecoveryP = 0;
  if (need == LogFile::logNeedsMark)
    return logFileP->markAvailable(LogFile::lfRecovering);
  return E_OK;
}

Errno LogRecovery::reopen()
{
  delete logFileP;
  logFileP = new LogFile();
  if (logFileP == nullptr)
    return E_NOMEM;
  LogFile::RecoveryNeed need = LogFile::logDirty;
  Errno err = logFileP->openForRecovery(sgP, logGroupNum, *inodeAddrP, &need);
  if (err != E_OK)
    return err;
  // The log did not change between the passes: it is read-only to us.
  LOGASSERT_TEXT(need == LogFile::logDirty, "whatRecovery == LogFile::logDirty");
  return E_OK;
}

Errno LogRecovery::recover(int n)
{
  Errno err = initBuffers(n);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(logFileP != nullptr && inodeAddrP != nullptr, "logFileP != NULL");

  // Pass 1: collect, and find the last complete record.
  int64_t lastComplete = 0;
  for (;;)
  {
    int kind = 0, eof = 0;
    LogRecordType type = 0;
    int64_t lsn = 0;
    err = logFileP->getNextRecordKindAndType(&kind, &type, &lsn, &eof);
    if (err != E_OK)
      return err;
    if (eof)
      break;
    if (type < 1 || type > MAX_LOG_RECORD_TYPE || LogConfig::typeDesc[type].recoverRtnP == nullptr ||
        kind > EndCompoundRec)
    {
      LogFSError(FSErrValidate, sgP->getFullName(), "2 8 4 4", 0, lsn, type, kind);
      return E_VALIDATE;
    }
    err = LogConfig::typeDesc[type].recoverRtnP(sgP, this, logFileP, type, lsn, 1, &eof);
    if (err != E_OK)
      return err;
    if (eof)
      break;
    if (kind == SingleLogRec || kind == EndCompoundRec)
      lastComplete = lsn;
  }

  // Pass 2: apply exactly the records up to lastComplete.
  err = reopen();
  if (err != E_OK)
    return err;
  for (;;)
  {
    int kind = 0, eof = 0;
    LogRecordType type = 0;
    int64_t lsn = 0;
    err = logFileP->getNextRecordKindAndType(&kind, &type, &lsn, &eof);
    if (err != E_OK)
      return err;
    if (lsn > lastComplete)
      break;
    LOGASSERT_TEXT(eof == 0, "eof == false");
    LOGASSERT_TEXT(type >= 1 && type <= MAX_LOG_RECORD_TYPE, "index >= 1");
    LOGASSERT_TEXT(LogConfig::typeDesc[type].recoverRtnP != nullptr, "recoverRtnP != NULL");
    err = LogConfig::typeDesc[type].recoverRtnP(sgP, this, logFileP, type, lsn, 2, &eof);
    if (err != E_OK)
      return err;
    LOGASSERT_TEXT(eof == 0, "eof == false");
  }
  err = flushAllBufs();
  if (err != E_OK)
    return err;
  return verifyAllComplete();
}

// ---- The cache

Errno LogRecovery::initBuffers(int n)
{
  LOGASSERT_TEXT(memP == nullptr, "memP == NULL");
  memP = static_cast<RecoveryMemDesc *>(calloc(static_cast<size_t>(n), sizeof(RecoveryMemDesc)));
  if (memP == nullptr)
    return E_NOMEM;
  nBuffers = n;
  nextVictim = 0;
  for (int i = 0; i < n; i++)
  {
    memP[i].bufP = newBuffer(sgP->sgDesc.fullBlockSize, btLogRecov, 1, nullptr, 0, 0);
    if (memP[i].bufP == nullptr)
      return E_NOMEM;
  }
  for (ReadAhead &a : aheads)
    if ((a.bufP = newBuffer(sgP->sgDesc.fullBlockSize, btLogRecov, 1, nullptr, 0, 0)) == nullptr)
      return E_NOMEM;
  // A quarter of the page pool at most: the replay shares it with the
  // rest of the mount.
  const int64_t budget = std::min<int64_t>(runBudgetBytes, PagePoolSize / 4);
  const int64_t blockBytes = std::max<int64_t>(sgP->sgDesc.fullBlockSize, 1);
  const int ss = LogFile::sgSectorSize(sgP);
  const int64_t smallBytes = std::max<int64_t>(std::min<int64_t>(blockBytes / 4, smallRunBytes) / ss * ss, ss);
  const int64_t extra = std::max<int64_t>(budget - n * blockBytes, 0) / smallBytes;
  const int want = static_cast<int>(n + std::min<int64_t>(extra, 1024));
  runsP = static_cast<WriteRun *>(calloc(static_cast<size_t>(want), sizeof(WriteRun)));
  if (runsP == nullptr)
    return E_NOMEM;
  for (int i = 0; i < want; i++)
  {
    // One run per memory buffer must be had; those beyond are taken only
    // while one round of the page pool's passes finds room for them.
    WriteRun *r = &runsP[i];
    const int64_t bytes = i < n ? blockBytes : smallBytes;
    r->capSectors = static_cast<int>(bytes / ss);
    r->bufP = newBuffer(static_cast<int>(bytes), btLogRecov, 1, nullptr, 0, i < n ? 0 : 3);
    r->blocks = static_cast<RecoveryBufferDesc **>(
      calloc(static_cast<size_t>(std::max(fullBlockSectors(), 1)), sizeof(RecoveryBufferDesc *)));
    if (r->bufP != nullptr && r->blocks != nullptr)
    {
      nRuns = i + 1;
      continue;
    }
    if (i < n)
    {
      nRuns = i + 1;  // the destructor frees what this run got
      return E_NOMEM;
    }
    delete r->bufP;
    free(r->blocks);
    r->bufP = nullptr;
    r->blocks = nullptr;
    break;
  }
  return E_OK;
}

int LogRecovery::fullBlockSectors() const
{
  return sgP->sgDesc.getSectorsPerFullBlock();
}

LogRecovery::RecoveryBufferDesc *LogRecovery::hashFind(const RepDiskAddr &repDA)
{
  const uint32_t sum = repDA.sum();
  if (indexP == nullptr)
    return nullptr;  // nothing entered yet
  const size_t mask = indexSlots - 1;
  for (size_t i = recoveryIndexSlot(sum, mask);; i = (i + 1) & mask)
  {
    RecoveryBufferDesc *d = indexP[i];
    if (d == nullptr)
      return nullptr;
    if (d->repDA.sum() == sum && d->repDA.compAddr(repDA))
      return d;
  }
}

// Enters a descriptor in the index, doubling it first when it would be
// more than half full; false without memory.
bool LogRecovery::indexAdd(RecoveryBufferDesc *d)
{
  if ((nIndexed + 1) * 2 > indexSlots)
  {
    const size_t slots = indexSlots == 0 ? 1024 : indexSlots * 2;
    auto **p = static_cast<RecoveryBufferDesc **>(calloc(slots, sizeof(RecoveryBufferDesc *)));
    if (p == nullptr)
      return false;
    for (size_t k = 0; k < indexSlots; k++)
    {
      RecoveryBufferDesc *o = indexP[k];
      if (o == nullptr)
        continue;
      size_t i = recoveryIndexSlot(o->repDA.sum(), slots - 1);
      while (p[i] != nullptr)
        i = (i + 1) & (slots - 1);
      p[i] = o;
    }
    free(indexP);
    indexP = p;
    indexSlots = slots;
  }
  size_t i = recoveryIndexSlot(d->repDA.sum(), indexSlots - 1);
  while (indexP[i] != nullptr)
    i = (i + 1) & (indexSlots - 1);
  indexP[i] = d;
  nIndexed++;
  return true;
}

LogRecovery::RecoveryBufferDesc *LogRecovery::hashInsert(const RepDiskAddr &repDA, int nSectors)
{
  auto *d = new (std::nothrow) RecoveryBufferDesc();
  if (d == nullptr)
    return nullptr;
  d->repDA = repDA;
  d->nSectors = nSectors;
  d->memIndex = -1;
  d->doneLsn = 0;
  d->dirty = d->written = d->incomplete = false;
  d->flushCB = nullptr;
  d->flushArg = nullptr;
  d->auxInodeNum = -1;
  d->auxRepDA.setNULL();
  if (!indexAdd(d))
  {
    delete d;
    return nullptr;
  }
  uint32_t chain = repDA.sum() % nHashChains;
  d->nextP = hashTab[chain];
  hashTab[chain] = d;
  return d;
}

LogRecovery::RecoveryBufferDesc *LogRecovery::validateHandle(void *handle)
{
  auto *d = static_cast<RecoveryBufferDesc *>(handle);
  LOGASSERT_TEXT(d != nullptr, "rbdP != NULL");
  LOGASSERT_TEXT(d->memIndex >= -1 && d->memIndex < nBuffers, "rbdP->memIndex >= -1 && rbdP->memIndex < nBuffers");
  LOGASSERT_TEXT(d->memIndex == -1 || memP[d->memIndex].descP == d,
                 "rbdP->memIndex == -1 || memP[rbdP->memIndex].descP == rbdP");
  return d;
}

Errno LogRecovery::getData(const RepDiskAddr &repDA, int nSectors, Buffer **bufPP, void **handleP, CheckRtn checkP,
                           void *checkArg, FlushCB flushCB, void *flushArg, int inodeNum,
                           const RepDiskAddr &inodeRepDA)
{
  *bufPP = nullptr;
  *handleP = nullptr;
  // The address and length come from the log: a length beyond a block is
  // damage, not a reason to stop the daemon.
  if (nSectors <= 0 || nSectors > sgP->sgDesc.getSectorsPerFullBlock())
    return E_VALIDATE;
  RecoveryBufferDesc *d = hashFind(repDA);
  if (d == nullptr)
  {
    d = hashInsert(repDA, nSectors);
    if (d == nullptr)
      return E_NOMEM;
  }
  d->flushCB = flushCB;
  d->flushArg = flushArg;
  d->auxInodeNum = inodeNum;
  d->auxRepDA = inodeRepDA;
  if (d->nSectors != nSectors && d->nSectors != 0)
    return E_VALIDATE;
  *handleP = d;
  if (d->memIndex == -1)
  {
    int idx = 0;
    Errno err = getFreeBuffer(&idx);
    if (err != E_OK)
      return err;
    memP[idx].descP = d;
    d->memIndex = idx;
    d->nSectors = nSectors;
    bool dirty = false;
    err = readBlock(d, memP[idx].bufP, checkP, checkArg, &dirty);
    if (err != E_OK)
    {
      memP[idx].descP = nullptr;
      d->memIndex = -1;
      return err;
    }
    d->dirty = dirty;
  }
  memP[d->memIndex].referenced = true;
  *bufPP = memP[d->memIndex].bufP;
  return E_OK;
}

Errno LogRecovery::lookupData(const RepDiskAddr &repDA, Buffer **bufPP, void **handleP)
{
  RecoveryBufferDesc *d = hashFind(repDA);
  *handleP = d;
  *bufPP = nullptr;
  if (d == nullptr)
    return E_NOENT;
  if (d->memIndex >= 0)
    *bufPP = memP[d->memIndex].bufP;
  return E_OK;
}

void LogRecovery::makeBufDirty(void *handle)
{
  RecoveryBufferDesc *d = validateHandle(handle);
  LOGASSERT_TEXT(d->memIndex >= 0, "rbdP->memIndex >= 0");
  d->dirty = true;
}

bool LogRecovery::wasWritten(void *handle)
{
  return validateHandle(handle)->written;
}

const RepDiskAddr &LogRecovery::getBufRepDA(void *handle)
{
  return validateHandle(handle)->repDA;
}

int LogRecovery::getBufNSectors(void *handle)
{
  return validateHandle(handle)->nSectors;
}

void LogRecovery::getBufAuxData(void *handle, int *inodeNumP, const RepDiskAddr **repDAPP)
{
  RecoveryBufferDesc *d = validateHandle(handle);
  *inodeNumP = d->auxInodeNum;
  *repDAPP = &d->auxRepDA;
}

Errno LogRecovery::setDoneLsn(const RepDiskAddr &repDA, int64_t lsn)
{
  RecoveryBufferDesc *d = hashFind(repDA);
  if (d == nullptr)
  {
    d = hashInsert(repDA, 0);
    if (d == nullptr)
      return E_NOMEM;
  }
  d->doneLsn = lsn;
  return E_OK;
}

int64_t LogRecovery::getDoneLsn(const RepDiskAddr &repDA)
{
  RecoveryBufferDesc *d = hashFind(repDA);
  return d == nullptr ? 0 : d->doneLsn;
}

Errno LogRecovery::getFreeBuffer(int *indexP)
{
  int chosen = -1;
  for (int k = 0; k < nBuffers && chosen < 0; k++)
  {
    int i = (nextVictim + k) % nBuffers;
    if (memP[i].descP == nullptr)
      chosen = i;
  }
  if (chosen < 0)
  {
    for (int k = 0; k < nBuffers && chosen < 0; k++)
    {
      int i = (nextVictim + k) % nBuffers;
      if (memP[i].referenced)
        memP[i].referenced = false;
      else
        chosen = i;
    }
    if (chosen < 0)
      chosen = nextVictim;
    RecoveryMemDesc *m = &memP[chosen];
    RecoveryBufferDesc *d = m->descP;
    LOGASSERT_TEXT(d->memIndex == chosen, "rbdP->memIndex == memIndex");
    if (d->dirty)
    {
      Errno err = writeBack(m);
      if (err != E_OK)
        return err;
      d->dirty = false;
    }
    m->descP = nullptr;
    d->memIndex = -1;
  }
  *indexP = chosen;
  nextVictim = (chosen + 1) % nBuffers;
  return E_OK;
}

Errno LogRecovery::writeBuf(RecoveryMemDesc *m)
{
  RecoveryBufferDesc *d = m->descP;
  Errno err = d->flushCB == nullptr ? E_OK : d->flushCB(sgP, this, flushBeforeWrite, m->bufP, d, E_OK, d->flushArg);
  if (err == E_OK)
    d->incomplete = false;
  else if (err == E_INCOMPLETE)
    d->incomplete = true;
  else
    return err;
  Errno wErr = sgP->writeRepDA(d->repDA, d->nSectors, m->bufP, 0);
  wroteSectors(d->repDA, d->nSectors);
  err = d->flushCB == nullptr ? wErr : d->flushCB(sgP, this, flushAfterWrite, m->bufP, d, wErr, d->flushArg);
  if (err == E_OK)
    d->written = true;
  return err;
}

Errno LogRecovery::flushAllBufs()
{
  for (int i = 0; i < nBuffers; i++)
  {
    RecoveryBufferDesc *d = memP[i].descP;
    if (d == nullptr || !d->dirty)
      continue;
    Errno err = writeBack(&memP[i]);
    if (err != E_OK)
      return err;
    d->dirty = false;
  }
  for (int i = 0; i < nRuns; i++)
  {
    Errno err = writeRun(&runsP[i]);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

// ---- Small blocks together

Errno LogRecovery::writeBack(RecoveryMemDesc *m)
{
  RecoveryBufferDesc *d = m->descP;
  const int full = fullBlockSectors();
  if (nRuns == 0 || d->nSectors >= full)
    return writeBuf(m);
  // The run that holds the block already, else the one it continues,
  // else an empty one, else the one longest left alone; any other that
  // holds a sector of it goes first.
  WriteRun *runP = nullptr;
  int64_t slot = -1;
  for (int i = 0; i < nRuns; i++)
  {
    WriteRun *r = &runsP[i];
    if (r->nBlocks == 0)
      continue;
    if (overlap(r->repDA, r->nSectors, d->repDA, d->nSectors))
    {
      const int64_t off = runSlot(r, d);
      if (off >= 0)
      {
        runP = r;
        slot = off;
        continue;
      }
      Errno err = writeRun(r);
      if (err != E_OK)
        return err;
    }
    else if (slot < 0 && replayOffsetAcross(r->repDA, d->repDA) == r->nSectors && r->nSectors + d->nSectors <= full)
      runP = r;
  }
  if (runP != nullptr && slot < 0 && runP->nSectors + d->nSectors > runP->capSectors)
  {
    Errno err = moveToFullRun(&runP);
    if (err != E_OK)
      return err;
  }
  if (runP == nullptr)
  {
    // An empty run that holds the block, the smallest first, else the
    // one with room for it longest left alone.
    for (int i = 0; i < nRuns; i++)
      if (runsP[i].nBlocks == 0 && runsP[i].capSectors >= d->nSectors &&
          (runP == nullptr || runsP[i].capSectors < runP->capSectors))
        runP = &runsP[i];
    for (int i = 0; i < nRuns && runP == nullptr; i++)
      if (runsP[i].capSectors >= d->nSectors)
        runP = &runsP[i];
    if (runP == nullptr)
      return writeBuf(m);  // no run has room for it
    for (int i = 0; i < nRuns && runP->nBlocks > 0; i++)
      if (runsP[i].capSectors >= d->nSectors && runsP[i].lastUse < runP->lastUse)
        runP = &runsP[i];
    Errno err = writeRun(runP);
    if (err != E_OK)
      return err;
  }
  // The checks of the block's own write, before it joins the run.
  Errno err = d->flushCB == nullptr ? E_OK : d->flushCB(sgP, this, flushBeforeWrite, m->bufP, d, E_OK, d->flushArg);
  if (err == E_OK)
    d->incomplete = false;
  else if (err == E_INCOMPLETE)
    d->incomplete = true;
  else
    return err;
  if (runP->nBlocks == 0)
  {
    runP->repDA = d->repDA;
    runP->nSectors = 0;
  }
  const size_t ss = static_cast<size_t>(LogFile::sgSectorSize(sgP));
  if (slot < 0)
  {
    slot = runP->nSectors;
    runP->blocks[runP->nBlocks++] = d;
    runP->nSectors += d->nSectors;
  }
  memcpy(dataOf(runP->bufP) + static_cast<size_t>(slot) * ss, dataOf(m->bufP), static_cast<size_t>(d->nSectors) * ss);
  runP->lastUse = ++runClock;
  return E_OK;
}

// A small run that the next block of its stretch would overflow moves
// into a run of a full block (an empty one, else the one longest left
// alone, written first); without such a run the block starts a run of
// its own (*runPP null).
Errno LogRecovery::moveToFullRun(WriteRun **runPP)
{
  WriteRun *r = *runPP;
  const int full = fullBlockSectors();
  WriteRun *f = nullptr;
  for (int i = 0; i < nRuns; i++)
  {
    WriteRun *c = &runsP[i];
    if (c == r || c->capSectors < full)
      continue;
    if (f == nullptr || (f->nBlocks > 0 && (c->nBlocks == 0 || c->lastUse < f->lastUse)))
      f = c;
  }
  *runPP = f;
  if (f == nullptr)
    return E_OK;
  Errno err = writeRun(f);
  if (err != E_OK)
    return err;
  const size_t ss = static_cast<size_t>(LogFile::sgSectorSize(sgP));
  memcpy(dataOf(f->bufP), dataOf(r->bufP), static_cast<size_t>(r->nSectors) * ss);
  memcpy(f->blocks, r->blocks, static_cast<size_t>(r->nBlocks) * sizeof(RecoveryBufferDesc *));
  f->repDA = r->repDA;
  f->nSectors = r->nSectors;
  f->nBlocks = r->nBlocks;
  f->lastUse = r->lastUse;
  r->nBlocks = 0;
  r->nSectors = 0;
  return E_OK;
}

// Where the block lies in the run, in sectors, when it is one of the
// run's blocks; -1 otherwise.
int64_t LogRecovery::runSlot(const WriteRun *r, const RecoveryBufferDesc *d) const
{
  // The blocks follow each other: their offsets rise with their index.
  const int64_t off = replayOffsetAcross(r->repDA, d->repDA);
  if (off < 0 || off >= r->nSectors)
    return -1;
  int lo = 0, hi = r->nBlocks - 1;
  while (lo <= hi)
  {
    const int mid = lo + (hi - lo) / 2;
    const int64_t o = replayOffsetAcross(r->repDA, r->blocks[mid]->repDA);
    if (o == off)
      return r->blocks[mid] == d ? off : -1;
    if (o < off)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

Errno LogRecovery::writeRun(WriteRun *r)
{
  if (r->nBlocks == 0)
    return E_OK;
  const Errno wErr = sgP->writeRepDA(r->repDA, r->nSectors, r->bufP, 0);
  wroteSectors(r->repDA, r->nSectors);
  Errno result = E_OK;
  for (int i = 0; i < r->nBlocks; i++)
  {
    RecoveryBufferDesc *d = r->blocks[i];
    const Errno err =
      d->flushCB == nullptr ? wErr : d->flushCB(sgP, this, flushAfterWrite, r->bufP, d, wErr, d->flushArg);
    if (err == E_OK)
      d->written = true;
    else if (result == E_OK)
      result = err;
  }
  r->nBlocks = 0;
  r->nSectors = 0;
  return result;
}

Errno LogRecovery::readBlock(RecoveryBufferDesc *d, Buffer *bufP, CheckRtn checkP, void *checkArg, bool *dirtyP)
{
  const int n = d->nSectors;
  const size_t ss = static_cast<size_t>(LogFile::sgSectorSize(sgP));
  *dirtyP = false;
  for (int i = 0; i < nRuns; i++)
  {
    WriteRun *r = &runsP[i];
    if (r->nBlocks == 0 || !overlap(r->repDA, r->nSectors, d->repDA, n))
      continue;
    const int64_t off = runSlot(r, d);
    if (off >= 0)
    {
      // The newest image of the block, not on disk yet: it keeps its
      // place in the run, where its next write-back puts its next image.
      memcpy(dataOf(bufP), dataOf(r->bufP) + static_cast<size_t>(off) * ss, static_cast<size_t>(n) * ss);
      *dirtyP = true;
      return E_OK;
    }
    Errno err = writeRun(r);
    if (err != E_OK)
      return err;
  }
  if (n >= fullBlockSectors())
    return sgP->readRepDA(d->repDA, n, bufP, 0, checkP, checkArg);
  return readAhead(d, bufP, checkP, checkArg);
}

Errno LogRecovery::readAhead(RecoveryBufferDesc *d, Buffer *bufP, CheckRtn checkP, void *checkArg)
{
  const int n = d->nSectors;
  const size_t ss = static_cast<size_t>(LogFile::sgSectorSize(sgP));
  ReadAhead *aP = nullptr;
  int64_t off = -1;
  for (ReadAhead &a : aheads)
  {
    const int64_t o = a.nSectors > 0 ? replayOffsetAcross(a.repDA, d->repDA) : -1;
    if (a.bufP != nullptr && o >= 0 && o + n <= a.nSectors)
    {
      aP = &a;
      off = o;
    }
  }
  if (aP == nullptr)
  {
    bool sequential = false;
    for (const RepDiskAddr &e : readEnds)
      sequential = sequential || replayOffsetAcross(e, d->repDA) == 0;
    // As far as a full block reaches inside every replica's disk.
    int64_t want = sequential ? fullBlockSectors() : 0;
    for (int i = 0; i < d->repDA.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
    {
      const DiskAddr96 da = d->repDA.extract(i);
      const SGDiskData *recP = da.getDiskNum() < 0 ? nullptr : sgP->sgDesc.getDiskData(da.getDiskNum());
      const uint64_t end = recP == nullptr || recP->nSectors < 0 ? 0 : static_cast<uint64_t>(recP->nSectors);
      want = end <= da.getSector() ? 0 : std::min<int64_t>(want, static_cast<int64_t>(end - da.getSector()));
    }
    aP = &aheads[0];
    for (ReadAhead &a : aheads)
      if (a.lastUse < aP->lastUse)
        aP = &a;
    if (want <= n || aP->bufP == nullptr ||
        sgP->readRepDA(d->repDA, static_cast<int>(want), aP->bufP, 0, takeAsItStands, nullptr) != E_OK)
    {
      if (want > n)
        aP->nSectors = 0;
      noteReadEnd(d->repDA, n);
      return sgP->readRepDA(d->repDA, n, bufP, 0, checkP, checkArg);
    }
    aP->repDA = d->repDA;
    aP->nSectors = static_cast<int>(want);
    noteReadEnd(d->repDA, aP->nSectors);
    off = 0;
  }
  aP->lastUse = ++aheadClock;
  memcpy(dataOf(bufP), dataOf(aP->bufP) + static_cast<size_t>(off) * ss, static_cast<size_t>(n) * ss);
  // What a replica holds is checked as the block's own read checks it; a
  // copy that fails is read again, replica by replica.
  if (checkP == nullptr || checkP(dataOf(bufP), checkArg) == E_OK)
    return E_OK;
  return sgP->readRepDA(d->repDA, n, bufP, 0, checkP, checkArg);
}

// Where a small read ended, on every replica: a read that starts there
// reads ahead.
void LogRecovery::noteReadEnd(const RepDiskAddr &repDA, int nSectors)
{
  RepDiskAddr e = repDA;
  for (int i = 0; i < e.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
  {
    DiskAddr96 da = e.extract(i);
    da.setSector(da.getSector() + static_cast<uint64_t>(nSectors));
    e.replace(i, da);
  }
  readEnds[nextReadEnd] = e;
  nextReadEnd = (nextReadEnd + 1) % nReadEnds;
}

void LogRecovery::wroteSectors(const RepDiskAddr &repDA, int nSectors)
{
  for (ReadAhead &a : aheads)
    if (a.nSectors > 0 && overlap(a.repDA, a.nSectors, repDA, nSectors))
      a.nSectors = 0;
}

Errno LogRecovery::verifyAllComplete()
{
  Errno result = E_OK;
  for (auto *h : hashTab)
    for (RecoveryBufferDesc *d = h; d != nullptr; d = d->nextP)
    {
      if (!d->incomplete)
        continue;
      if (result == E_OK && AssertOnStructureError != 0)
      {
        DiskAddr96 da = d->repDA.extract(0);
        logAssertData("LogRecovery::verifyAllComplete handle %d repDA (%d) %d:%lld auxInodeNum %d",
                      static_cast<int>(reinterpret_cast<uintptr_t>(d)), d->repDA.nValidDiskAddrs,
                      da.getDiskNum(), static_cast<long long>(da.getSector()), d->auxInodeNum);
        LOGASSERT_TEXT(false, "(!\"LogRecovery::verifyAllComplete\")");
      }
      result = E_INCOMPLETE;
    }
  return result;
}

Errno LogRecovery::DefaultFlushCB(StripeGroup *, LogRecovery *, FlushCBReason reason, Buffer *, void *, Errno writeErr,
                                  void *)
{
  if (reason == flushBeforeWrite)
    return E_OK;
  return writeErr == E_DISK_UNAVAIL ? E_OK : writeErr;
}

Errno LogRecovery::takeAsItStands(char *, void *)
{
  return E_OK;
}
