// Walking down a file's block tree on its metanode: the block that holds
// the pointer to a given child, found from the lowest cached ancestor and
// created on the way when the caller allocates; the creation of one new,
// empty indirect block; the next existing block of a level and the next
// allocated data block, skipping null subtrees unread.  A walk holds one
// descriptor at a time.
#include <stdio.h>

#include "qx/classes/basic/Console.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/lockmgr/ShHash/LkObj.h"

namespace {

const int WALK_APIB_ALLOCATE = 0x02;
const int APIB_STOP_DEEPEST = 0x20;

}  // namespace

Errno FileMetadata::topNotReached(int parentLevel, int64_t childIndex, Errno err)
{
  // Every change of the top block or the level holds the indirect-access
  // flag the walk holds, so this is a tree the cache lost.  The caller
  // (a flush, a lookup) fails with the error; nothing is changed.
  const Errno result = err == E_OK || err == E_NOENT ? E_IO : err;
  consprintf(stderr,
             "brixd: inode %u: the block map has no cached block above level %d for child %lld at level %d "
             "(lookup error %d); the access fails with error %d\n",
             ofP.get()->getInodeNum(), parentLevel, static_cast<long long>(childIndex), inode.getIndirectionLevel(),
             static_cast<int>(err), static_cast<int>(result));
  return result;
}

Errno FileMetadata::accessParentIndBlock(int parentLevel, int64_t childIndex, int options, indBlockDesc **ibdPP)
{
  *ibdPP = nullptr;
  const int L = inode.getIndirectionLevel();
  LOGASSERT_TEXT(parentLevel >= 1 && parentLevel <= INDIRECTION_INDIRECT_MAX, "parentLevel >= 1");
  if (parentLevel > L)
    return topNotReached(parentLevel, childIndex, E_OK);
  // A lookup's usual case: the parent itself is cached, and there is
  // nothing to walk down or to reserve.  It stays a small frame; the walk
  // and its path of block numbers are taken only when it is not.
  const int64_t parentIndex = divFanout(childIndex, indFanout(parentLevel));
  if (parentLevel == L && parentIndex != 0)
    return topNotReached(parentLevel, childIndex, E_OK);
  indBlockDesc *ibdP = nullptr;
  if (getIndirectDescriptor(parentLevel, parentIndex, 0, &ibdP, nullptr) == E_OK)
  {
    if ((options & (WALK_APIB_ALLOCATE | APIB_STOP_DEEPEST)) == 0 || !ibdP->assignedIndDA.isDITTO())
    {
      *ibdPP = ibdP;
      return E_OK;
    }
    ibdP->unlockInd();
  }
  return walkToParentIndBlock(parentLevel, childIndex, options, ibdPP);
}

Errno FileMetadata::walkToParentIndBlock(int parentLevel, int64_t childIndex, int options, indBlockDesc **ibdPP)
{
  const int L = inode.getIndirectionLevel();
  const bool passDitto = (options & (WALK_APIB_ALLOCATE | APIB_STOP_DEEPEST)) != 0;
  // n[k]: the number of the path's block at level k - 1.
  int64_t n[INDIRECTION_INDIRECT_MAX + 2];
  n[parentLevel] = childIndex;
  n[parentLevel + 1] = divFanout(childIndex, indFanout(parentLevel));
  indBlockDesc *ibdP = nullptr;
  Errno err = E_NOENT;
  // The parent itself was looked for: the climb starts above it.
  int k = parentLevel;
  while (k < L)
  {
    k++;
    n[k + 1] = divFanout(n[k], indFanout(k));
    if (k == L && n[k + 1] != 0)
    {
      err = E_OK;
      break;
    }
    err = getIndirectDescriptor(k, n[k + 1], 0, &ibdP, nullptr);
    if (err == E_OK)
    {
      if (!passDitto || !ibdP->assignedIndDA.isDITTO())
        break;
      ibdP->unlockInd();
      ibdP = nullptr;
    }
  }
  if (err != E_OK || ibdP == nullptr)
    return topNotReached(parentLevel, childIndex, err);
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LogFile *logP = sg->logFileP.get();
  LogReservation rsv34(logP, FilePtrChange2LogRec);
  LogReservation rsv41(logP, SnapIndirectPtrChange2LogRec);

  while (k > parentLevel)
  {
    err = makeIndBufferValid(ibdP);
    if (err != E_OK)
      break;
    LOGASSERT_TEXT(ibdP->bufferP.get() != nullptr, "ibdP->bufferP != __null");
    const int ifan = indFanout(k);
    const int64_t ptrnum = n[k] - static_cast<int64_t>(ifan) * n[k + 1];
    LOGASSERT_TEXT(ptrnum >= 0 && ptrnum < ifan, "ptrnum < ifan");
    DiskAddrContainer dac;
    blockEntries(this, ibdP, &dac);
    fsDiskAddr next;
    next.getFromArray(&dac, static_cast<int>(ptrnum), inode.maxMetadataReplicas);
    const bool alloc = next.isOK() && !next.isDITTO();
    next.nSubblocks = static_cast<uint8_t>(alloc ? d->subblocksPerIndBlock : 0);

    if (!alloc && !(next.isDITTO() && !passDitto))
    {
      if ((options & WALK_APIB_ALLOCATE) == 0)
      {
        if (next.isBroken())
          err = E_DATA_LOST;
        else if ((options & APIB_STOP_DEEPEST) != 0)
          err = E_OK;
        else
          err = E_HOLE;
        break;  // the deepest block is the result with 0x20
      }

      // Create the missing child with the parent unlocked, then find the
      // parent again and point it at the child.
      ibdP->unlockInd();
      ibdP = nullptr;
      if (rsv34.count() == 0)
        err = rsv34.take(1);
      if (err == E_OK && rsv41.count() == 0)
        err = rsv41.take(1);
      if (err == E_OK)
        err = createIndirectBlock(k - 1, n[k], &next);
      if (err != E_OK)
        break;
      err = accessParentIndBlock(k, n[k], 0, &ibdP);
      if (err != E_OK)
      {
        indBlockDesc *childP = nullptr;
        if (getIndirectDescriptor(k - 1, n[k], 0, &childP, nullptr) == E_OK)
        {
          (void)childP->indLogger.doneUpdate(1);
          LOGASSERT_TEXT(childP->assignedIndDA == next && childP->assignedIndDA.nSubblocks == next.nSubblocks,
                         "ibdP->assignedIndDA == nextIndirect");
          (void)deallocDiskAddr(next, childP->indLogger.doneLsn, 1);
          childP->assignedIndDA.setNULL();
          childP->assignedIndDA.nSubblocks = 0;
          if (__atomic_exchange_n(&childP->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
            __atomic_sub_fetch(&dirtyIndBufs, 1, __ATOMIC_SEQ_CST);
          deleteIndirectBlock(childP);
        }
        else
          (void)sg->deallocBlock(next, fP, -1, 1);
        ibdP = nullptr;
        break;
      }
      err = makeIndBufferValid(ibdP);
      if (err != E_OK)
        break;

      int64_t lsn = 0;
      UpdateLogger *loggerP;
      if (ibdP == pseudoIbdP.get())
      {
        LOGASSERT_TEXT(inodeDAm.recDA.isOK() && !inodeDAm.recDA.isDITTO(), "inodeDAm.getDiskAddr().isALLOC()");
        LOGASSERT_TEXT(inode.maxDataReplicas > 0 && inode.maxDataReplicas <= 2,
                       "inode.maxDataReplicas > 0 && inode.maxDataReplicas <= MAX_REPLICAS");
        loggerP = &inodeLogger;
        err = inodeLogger.beginUpdate(logP, FileInodeBlock, &inodeDAm, nullptr, 0, 0);
        if (err != E_OK)
          break;
        inode.objectVersion++;
        err = logP->append(FilePtrChange2LogRec, SingleLogRec, 0, 0, &lsn, "r2842r", &inodeDAm.recDA,
                           static_cast<int>(inodeDAm.nSectors), static_cast<long long>(inode.objectVersion),
                           static_cast<int>(ptrnum), static_cast<int>(inode.maxMetadataReplicas),
                           static_cast<const RepDiskAddr *>(&next));
        if (err == E_OK)
          rsv34.used();
      }
      else
      {
        loggerP = &ibdP->indLogger;
        err = ibdP->indLogger.beginUpdate(logP, FileIndirectBlock, &inodeDAm, &ibdP->assignedIndDA,
                                          indBlockSectors(d), 0);
        if (err != E_OK)
          break;
        LOGASSERT_TEXT(ibdP->isAddrALLOC(), "ibdP->assignedIndDA.isALLOC()");
        err = logP->append(SnapIndirectPtrChange2LogRec, SingleLogRec, 0, 0, &lsn, "r244r2842r",
                           static_cast<const RepDiskAddr *>(&ibdP->assignedIndDA), indBlockSectors(d),
                           static_cast<int>(fP->getInodeNum()), static_cast<int>(fP->getSnapId()), &inodeDAm.recDA,
                           k, static_cast<long long>(n[k + 1]), static_cast<int>(ptrnum),
                           static_cast<int>(inode.maxMetadataReplicas), static_cast<const RepDiskAddr *>(&next));
        if (err == E_OK)
          rsv41.used();
      }
      if (err != E_OK)
      {
        checkAppend(err);
        loggerP->cancelUpdate();
        break;
      }
      blockEntries(this, ibdP, &dac);
      bool updatedAddr = next.putIntoArray(&dac, static_cast<int>(ptrnum), inode.maxMetadataReplicas);
      LOGASSERT_TEXT(updatedAddr, "updatedAddr");
      markIndDirty(ibdP);
      setInodeDirtyAndVerify(0);
      loggerP->endUpdate(lsn, lsn, 1);
    }

    // Follow the pointer: one descriptor locked at a time.
    ibdP->unlockInd();
    ibdP = nullptr;
    k--;
    err = getIndirectDescriptor(k, n[k + 1], LO_CREAT, &ibdP, nullptr);
    if (err != E_OK)
      break;
    if (ibdP->isAddrALLOC())
      LOGASSERT_TEXT(ibdP->assignedIndDA == next && ibdP->assignedIndDA.nSubblocks == next.nSubblocks,
                     "ibdP->assignedIndDA == nextIndirect");
    else
      ibdP->assignedIndDA = next;
  }

  if (err != E_OK)
  {
    if (ibdP != nullptr)
      ibdP->unlockInd();
    return err;
  }
  *ibdPP = ibdP;
  return E_OK;
}

Errno FileMetadata::createIndirectBlock(int level, int64_t index, fsDiskAddr *daP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LOGASSERT_TEXT(fP->inodeFlushHolder != 0 && fP->inodeFlushHolder == LkObj::myWriterId(),
                 "ofP->inodeFlushHolder == ((cxiThreadId)(((Int32)(IntPtr)(pthread_getspecific(pid_key)))))");
  Errno err = allocIndirect(daP);
  if (err != E_OK)
    return err;

  LogFile *logP = sg->logFileP.get();
  LogReservation rsv39(logP, SnapIndirectCreateLogRec);
  indBlockDesc *ibdP = nullptr;
  bool begun = false;
  err = rsv39.take(1);
  if (err == E_OK)
    err = getIndirectDescriptor(level, index, LO_CREAT, &ibdP, nullptr);
  if (err == E_OK)
  {
    LOGASSERT_TEXT(ibdP->assignedIndDA.isNULL() || ibdP->assignedIndDA.isDITTO(),
                   "ibdP->assignedIndDA.isNULL() || ibdP->assignedIndDA.isDITTO()");
    // An empty image built in memory: null pointers, ditto ones in a
    // snapshot file.
    err = makeIndBufferValid(ibdP);
  }
  if (err == E_OK)
  {
    ibdP->assignedIndDA = *daP;
    err = ibdP->indLogger.beginUpdate(logP, FileIndirectBlock, &inodeDAm, &ibdP->assignedIndDA,
                                      indBlockSectors(d), 0);
    begun = err == E_OK;
  }
  if (err == E_OK)
  {
    markIndDirty(ibdP);
    LOGASSERT_TEXT(fP->getSnapId() == 0 || (inodeDAm.recDA.isOK() && !inodeDAm.recDA.isDITTO()),
                   "(ofP->getSnapId() == ((SGSnapId) 0)) || (inodeDAm.getDiskAddr().isALLOC())");
    int64_t lsn = 0;
    err = logP->append(SnapIndirectCreateLogRec, SingleLogRec, 0, 0, &lsn, "r244rg28",
                       static_cast<const RepDiskAddr *>(&ibdP->assignedIndDA), indBlockSectors(d),
                       static_cast<int>(fP->getInodeNum()), static_cast<int>(fP->getSnapId()), &inodeDAm.recDA,
                       storedGeneration(inode.generation), level, static_cast<long long>(index));
    if (err == E_OK)
    {
      rsv39.used();
      ibdP->indLogger.endUpdate(lsn, lsn, 0);
    }
    else
    {
      checkAppend(err);
      ibdP->indLogger.cancelUpdate();
    }
  }
  if (ibdP != nullptr)
  {
    if (err == E_OK)
      ibdP->unlockInd();
    else
    {
      // A block whose creation failed leaves the cache: its address goes
      // back below and must not stay named by a cached descriptor.
      (void)begun;
      ibdP->assignedIndDA.setNULL();
      ibdP->assignedIndDA.nSubblocks = 0;
      if (__atomic_exchange_n(&ibdP->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
        __atomic_sub_fetch(&dirtyIndBufs, 1, __ATOMIC_SEQ_CST);
      deleteIndirectBlock(ibdP);
    }
  }
  if (err != E_OK)
  {
    (void)sg->deallocBlock(*daP, fP, 0, 0);
    daP->setNULL();
    daP->nSubblocks = 0;
  }
  return err;
}

Errno FileMetadata::accessNextIndBlock(int level, int64_t start, int dir, indBlockDesc **ibdPP)
{
  *ibdPP = nullptr;
  OpenFile *fP = ofP.get();
  const StripeGroupDesc *d = fP->sgP.get()->getSGDescP();
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_ACTIVE), "ofP->mnodeStatusIs(ACTIVE_MN)");
  const int L = inode.getIndirectionLevel();
  if (L == INDIRECTION_INODE || level > L)
    return E_OK;
  LOGASSERT_TEXT(level >= 1 && (dir == 1 || dir == -1), "level >= 1 && (dir == 1 || dir == -1)");

  // capacity[k]: how many level-k blocks the tree can have.  Numbers stay
  // below 2^56, so a deep tree read from disk cannot overflow the product.
  int64_t capacity[INDIRECTION_INDIRECT_MAX + 2];
  const int64_t limit = INT64_C(1) << 56;
  capacity[L] = 1;
  for (int k = L; k > level; k--)
    capacity[k - 1] = capacity[k] > limit / indFanout(k) ? limit : capacity[k] * indFanout(k);

  acquireIndAccessFlag();
  int c = level;
  int64_t n = start;
  int mark = level - 1;  // levels at or below it were entered freshly
  int64_t saved[INDIRECTION_INDIRECT_MAX + 2] = {};
  fsDiskAddr nextIndirect;
  Errno err = E_OK;
  indBlockDesc *ibdP = nullptr;
  for (;;)
  {
    if (n < 0 || n >= capacity[c])
      break;
    // Climb to the lowest cached ancestor, or make the block whose
    // pointer was just read.
    for (;;)
    {
      err = getIndirectDescriptor(c, n, 0, &ibdP, nullptr);
      if (err == E_OK)
        break;
      if (nextIndirect.isOK() && !nextIndirect.isDITTO())
      {
        err = getIndirectDescriptor(c, n, LO_CREAT, &ibdP, nullptr);
        if (err != E_OK)
          break;
        LOGASSERT_TEXT(!ibdP->isAddrALLOC() && !ibdP->isValid(), "!ibdP->assignedIndDA.isALLOC() && !ibdP->isValid()");
        ibdP->assignedIndDA = nextIndirect;
        nextIndirect.setNULL();
        break;
      }
      LOGASSERT_TEXT(c < L, "err == E_OK && ibdP != NULL");
      saved[c] = n;
      c++;
      n /= indFanout(c);
    }
    if (err != E_OK)
    {
      ibdP = nullptr;
      break;
    }
    if (c == level)
      break;  // found, locked

    err = makeIndBufferValid(ibdP);
    if (err != E_OK)
    {
      ibdP->unlockInd();
      ibdP = nullptr;
      break;
    }
    LOGASSERT_TEXT(ibdP->bufferP.get() != nullptr, "ibdP->bufferP != __null");
    const int ifan = indFanout(c);
    int64_t startingPtrnum;
    if (mark < c)
    {
      startingPtrnum = saved[c - 1] - n * ifan;
      LOGASSERT_TEXT(startingPtrnum >= 0 && startingPtrnum < ifan, "startingPtrnum >= 0 && startingPtrnum < ifan");
    }
    else
    {
      startingPtrnum = dir > 0 ? 0 : ifan - 1;
      saved[c - 1] = n * ifan + startingPtrnum;
      mark = c - 1;
    }
    DiskAddrContainer dac;
    blockEntries(this, ibdP, &dac);
    int64_t found = -1;
    for (int64_t p = startingPtrnum; p >= 0 && p < ifan; p += dir)
    {
      nextIndirect.getFromArray(&dac, static_cast<int>(p), inode.maxMetadataReplicas);
      const bool alloc = nextIndirect.isOK() && !nextIndirect.isDITTO();
      nextIndirect.nSubblocks = static_cast<uint8_t>(alloc ? d->subblocksPerIndBlock : 0);
      if (alloc)
      {
        found = p;
        break;
      }
    }
    ibdP->unlockInd();
    ibdP = nullptr;
    if (found >= 0)
    {
      c--;
      n = saved[c] + (found - startingPtrnum);
      if (found != startingPtrnum)
        mark = c;
    }
    else
    {
      nextIndirect.setNULL();
      n += dir;
      mark = c;
    }
  }
  releaseIndAccessFlag();
  *ibdPP = err == E_OK ? ibdP : nullptr;
  return err;
}

int64_t FileMetadata::nextDataBlock(int64_t b, bool withDitto)
{
  if (inode.getIndirectionLevel() == INDIRECTION_INODE)
    return -1;
  const int ifan = indFanout(1);
  int64_t x = b + 1;
  int64_t q = x / ifan;
  for (;;)
  {
    indBlockDesc *ibdP = nullptr;
    if (accessNextIndBlock(1, q, 1, &ibdP) != E_OK || ibdP == nullptr)
      return -1;
    const int64_t got = ibdP->getIndIndex();
    if (got != q)
    {
      q = got;
      x = got * ifan;
    }
    if (makeIndBufferValid(ibdP) == E_OK)
    {
      DiskAddrContainer dac;
      blockEntries(this, ibdP, &dac);
      for (; x - q * ifan < ifan; x++)
      {
        LOGASSERT_TEXT(isInodeValid(), "ofIsInodeValid()");
        if (x > __atomic_load_n(&lastDataBlock, __ATOMIC_SEQ_CST))
          break;
        RepDiskAddr a;
        a.getFromArray(&dac, static_cast<int>(x % ifan), inode.maxDataReplicas);
        if ((a.isOK() && (withDitto || !a.isDITTO())) || a.isBroken())
        {
          releaseIndirectBlock(ibdP);
          return x;
        }
      }
    }
    releaseIndirectBlock(ibdP);
    q++;
  }
}
