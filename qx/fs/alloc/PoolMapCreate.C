// Creating the allocation map of a pool being added (SGAllocSet.h): the
// layout, a reserved inode, the map file preallocated and formatted, then
// the pool enabled.  Every step is marked by trigger points.  After an
// error the map is closed and the file's blocks and inode are given back;
// the pool stays PoolBeingAdded for the command to try again.
#include <new>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/poolMapTriggers.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

TriggerPoint StopCreateAllocMap1("StopCreateAllocMap1", "Stop after allocating alloc map inode");
TriggerPoint IntrCreateAllocMap1("IntrCreateAllocMap1", "Interrupt after allocating alloc map inode");
TriggerPoint StopCreateAllocMap2("StopCreateAllocMap2", "Stop after creating alloc map file");
TriggerPoint IntrCreateAllocMap2("IntrCreateAllocMap2", "Interrupt after creating alloc map file");
TriggerPoint StopCreateAllocMap3("StopCreateAllocMap3", "Stop after formatting alloc map file");
TriggerPoint IntrCreateAllocMap3("IntrCreateAllocMap3", "Interrupt after formatting alloc map file");
TriggerPoint StopCreateAllocMap4("StopCreateAllocMap4", "Stop after updating alloc map inode in sg desc");
TriggerPoint IntrCreateAllocMap4("IntrCreateAllocMap4", "Stop after updating alloc map inode in sg desc");
TriggerPoint StopCreateAllocMap5("StopCreateAllocMap5", "Stop after updating alloc map inode in sg desc");
TriggerPoint IntrCreateAllocMap5("IntrCreateAllocMap5", "Stop after updating alloc map inode in sg desc");
TriggerPoint StopCreateAllocMap6("StopCreateAllocMap6", "Stop after updating alloc map inode in sg desc");
TriggerPoint IntrCreateAllocMap6("IntrCreateAllocMap6", "Stop after updating alloc map inode in sg desc");
TriggerPoint SleepCreateAllocMap1("SleepCreateAllocMap1", "Sleep when creating alloc map");
TriggerPoint SleepCreateAllocMap2("SleepCreateAllocMap2", "Sleep when creating alloc map");
TriggerPoint SleepCreateAllocMap3("SleepCreateAllocMap3", "Sleep when creating alloc map");
TriggerPoint SleepCreateAllocMap4("SleepCreateAllocMap4", "Sleep when creating alloc map");

void (*printMaxDiskSizeHookP)(int outFd, StripeGroup *sgP, int poolId, int64_t bytes) = nullptr;
void (*eprtAllocMapFailHookP)(int outFd, Errno err) = nullptr;

namespace {

const int CreateMsgSet = 8;
const int CreateMsgCreating = 100;
const int CreateMsgFlushing = 101;

#define CREATE_POINTS(n)                                                                                   \
  passPoolMapPoints(&IntrCreateAllocMap##n, StopCreateAllocMap##n, nullptr, __FILE__, __LINE__)
#define CREATE_POINTS_SLEEP(n)                                                                             \
  passPoolMapPoints(&IntrCreateAllocMap##n, StopCreateAllocMap##n, &SleepCreateAllocMap##n, __FILE__, __LINE__)

// The descriptor changed under descMutex, written and sent; a failure
// panics the file system: 666.
template <typename Change>
Errno changeDesc(StripeGroup *sgP, Change change)
{
  sgP->descMutex.acquire();
  change();
  Errno err = sgServices.writeSGDescAndBcast(sgP, 0);
  sgP->descMutex.release();
  if (err == E_OK)
    return E_OK;
  if (err != E_PANIC)
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  return E_PANIC;
}

// The map file opened, its blocks taken from and given back to the set.
Errno openMapFile(StripeGroup *sgP, LLOpenFile *inodeFileP, int32_t inode, int32_t recordBytes, LLOpenFile **filePP)
{
  return LLOpenFile::openWithAllocator(sgP, inodeFileP, inode, recordBytes, getAllocP(sgP), filePP);
}

// Whether the inode a pool's record names may be a map file that a
// stopped creation of that pool left: an additional reserved inode that no
// other pool's map or summary, no log and no other reserved file of the
// descriptor names.  Any other inode is not given back, whatever the
// descriptor says: it may be another file's.
bool mayBeLeftMapInode(const StripeGroupDesc &desc, const SGPoolData *poolP, int32_t inode)
{
  if (inode < desc.addReservedInodeNum || inode - desc.addReservedInodeNum >= desc.nAddReservedInodes)
    return false;
  if (inode == desc.filesetMetadataFileInode || inode == desc.policyInode || inode == desc.xAttrFileInode ||
      inode == desc.sumFileInode)
    return false;
  for (int i = 0; desc.poolDataP != nullptr && i < desc.maxSGPoolItems; i++)
  {
    const SGPoolData &p = desc.poolDataP[i];
    if (&p != poolP && p.poolStatus != PoolNotInUse && (p.allocMapInode == inode || p.allocSumInode == inode))
      return false;
  }
  for (int i = 0; desc.logDataP != nullptr && i < desc.nLogDataItems; i++)
    if (desc.logDataP[i].logInodeNum == inode)
      return false;
  return true;
}

// The new map opens its file and shares the region cache of the other
// maps.
Errno attachMapFile(SGAllocSet *setP, int poolIndex, LLOpenFile *inodeFileP, int32_t inode, int32_t recordBytes)
{
  StripeGroup *sgP = setP->sgP;
  SGAllocMap *mapP = setP->poolMapP[poolIndex];
  if (mapP == nullptr)
    return E_INVAL;
  Errno err = openMapFile(sgP, inodeFileP, inode, recordBytes, &mapP->allocFileP);
  if (err != E_OK)
    return err;
  // The map closes its file, as it does a file the open gave it.
  mapP->ownsAllocFile = true;
  if (mapP->regionCacheP != nullptr)
    return E_OK;
  mapP->myAddr = sgP->myAddr;
  mapP->deallocList.setLocalNode(sgP->myAddr);
  // One table of cached regions serves every pool's map.
  for (int j = 0; j < MaxAllocPools && mapP->regionCacheP == nullptr; j++)
    if (setP->poolMapP[j] != nullptr)
      mapP->regionCacheP = setP->poolMapP[j]->regionCacheP;
  return mapP->regionCacheP == nullptr ? E_INVAL : E_OK;
}

// The new map closed after an error: its file object (or fileP when it
// took none yet), to be destroyed.
LLOpenFile *closeCreatedMap(SGAllocSet *setP, int poolIndex, LLOpenFile *fileP)
{
  Errno err = E_OK;
  SGAllocMap *mapP = setP->accessAllocMapByIndex(poolIndex, fExclusive, &err);
  // Its cached regions go first: their segments hold records of the file.
  if (mapP != nullptr)
    mapP->recycleAllocSegments();
  setP->setMutex.acquire();
  if (mapP != nullptr && mapP->allocFileP != nullptr)
  {
    fileP = mapP->allocFileP;
    mapP->allocFileP = nullptr;
  }
  if (mapP != nullptr || setP->poolMapP[poolIndex] != nullptr)
    setP->closeAllocMap(poolIndex);
  setP->setMutex.release();
  return fileP;
}

}  // namespace

Errno SGAllocSet::createAllocMap(int cmdFd, int32_t poolId)
{
  StripeGroupDesc &desc = sgP->sgDesc;
  FileSystem *fsP = sgP->fsP.get();
  SGPoolData *poolP = poolEntry(desc, poolId);
  const int idx = poolId & 0xFFFF;
  if (poolStatusOf(desc, poolId) != PoolBeingAdded || poolP == nullptr || idx >= MaxAllocPools || fsP == nullptr ||
      fsP->inodeMapP == nullptr || fsP->inodeFileP == nullptr)
    return E_INVAL;
  SGInodeMap *imapP = fsP->inodeMapP;
  const char *nameP = sgP->getStoragePoolName(idx);
  if (nameP == nullptr)
    nameP = "";
  (void)cprintf(cmdFd, CreateMsgSet, CreateMsgCreating, "Creating Allocation Map for storage pool '%s'\n", nameP);

  Errno err = E_OK;
  // A creation that ended in the middle (the daemon stopped after the
  // descriptor named its inode) left that inode, and perhaps its file,
  // behind: both are given back before a new inode is taken.
  if (poolP->allocMapInode != -1)
  {
    const int32_t left = poolP->allocMapInode;
    FatBit st = -1;
    if (!mayBeLeftMapInode(desc, poolP, left) || imapP->queryInode(left, &st) != E_OK)
      return E_VALIDATE;
    // A set built after the stop opened the map of the pool over that
    // file: the map goes first, so that the file is opened once and the
    // new map takes the slot.
    if (poolMapP[idx] != nullptr)
      delete closeCreatedMap(this, idx, nullptr);
    LLOpenFile *leftP = nullptr;
    if (st == InodeUsedBit && openMapFile(sgP, fsP->inodeFileP, left, poolP->bytesPerAllocSegment, &leftP) == E_OK)
    {
      if (leftP->inodeP != nullptr)
        (void)leftP->destroy();
      delete leftP;
    }
    if ((err = changeDesc(sgP, [&] { poolP->allocMapInode = -1; })) != E_OK)
      return err;
    if (st != InodeFreeBit && imapP->markToBeDeleted(left) == E_OK)
    {
      int wasFree = 0;
      (void)imapP->deallocInode(left, 0, &wasFree);
    }
  }

  int64_t maxDiskBlocks = 0;
  err = layoutAllocMap(sgP, poolId, &maxDiskBlocks);
  if (err != E_OK)
    return err;
  int32_t inode = -1;
  int64_t lsn = 0;
  err = imapP->allocReservedInode(&inode, &lsn);
  if (err != E_OK)
    return err;
  if (inode == -1)
    return E_NOSPC;

  LLOpenFile *fileP = nullptr;
  SGAllocMap *mapP = nullptr;
  bool mapOpened = false, fileMade = false;
  do
  {
    if ((err = CREATE_POINTS_SLEEP(1)) != E_OK || (err = imapP->finishAllocation(inode, lsn)) != E_OK ||
        (err = CREATE_POINTS_SLEEP(2)) != E_OK)
      break;
    if ((err = changeDesc(sgP, [&] { poolP->allocMapInode = inode; })) != E_OK ||
        (err = CREATE_POINTS_SLEEP(3)) != E_OK)
      break;

    fileP = LLOpenFile::New(sgP, &err);
    if (fileP == nullptr)
    {
      err = E_NOMEM;
      break;
    }
    if (err != E_OK)
      break;
    fileP->inode0FileP = fsP->inodeFileP;
    const int subblocks =
      poolP->subblocksPerAllocMapBlock > 0 ? poolP->subblocksPerAllocMapBlock : desc.subblocksPerAllocMapBlock;
    if ((err = fileP->create(inode, 0, getAllocP(sgP), subblocks, desc.defaultMetadataReplicas,
                             desc.defaultMaxMetadataReplicas, 1, -1)) != E_OK)
      break;
    fileMade = true;
    LogFile *logP = sgP->logFileP.get();
    if (logP != nullptr && lsn != 0)
    {
      err = logP->force(lsn);
      if (err != E_OK)
        break;
    }
    if ((err = allocFile(sgP, poolId, fileP, nullptr)) != E_OK)
    {
      if (eprtAllocMapFailHookP != nullptr)
        eprtAllocMapFailHookP(cmdFd, err);
      break;
    }
    if ((err = fileP->sync()) != E_OK)
      break;
    delete fileP;
    fileP = nullptr;
    if ((err = CREATE_POINTS_SLEEP(4)) != E_OK)
      break;

    // The map takes the file over.
    if ((err = openAllocMap(poolId, sgP->logFileP.get())) != E_OK)
      break;
    mapOpened = true;
    if ((err = attachMapFile(this, idx, fsP->inodeFileP, inode, poolP->bytesPerAllocSegment)) != E_OK)
      break;
    if ((mapP = accessAllocMapByIndex(idx, fExclusive, &err)) == nullptr || (err = mapP->format(nullptr, cmdFd)) != E_OK)
      break;
    (void)cprintf(cmdFd, CreateMsgSet, CreateMsgFlushing, "Flushing Allocation Map for storage pool '%s'\n", nameP);
    if ((err = mapP->flush()) != E_OK)
      break;
    releaseAllocMap(mapP);
    mapP = nullptr;
    if ((err = CREATE_POINTS(5)) != E_OK)
      break;

    if ((err = changeDesc(sgP, [&] {
           poolP->poolStatus = PoolValid;
           desc.diskDataVersion++;
         })) != E_OK)
      break;
    // The pool is enabled with its map in use: nothing is undone past
    // here.
    if ((err = CREATE_POINTS(6)) != E_OK)
      return err;
    if (printMaxDiskSizeHookP != nullptr)
      printMaxDiskSizeHookP(cmdFd, sgP, poolId, maxDiskBlocks * desc.subblocksPerFullBlock * desc.subblockSize);
    return E_OK;
  } while (false);

  // Undo.
  if (mapP != nullptr)
    releaseAllocMap(mapP);
  if (err == E_PANIC)
  {
    delete fileP;
    return err;
  }
  if (mapOpened)
    fileP = closeCreatedMap(this, idx, fileP);
  // A file made and closed again is opened to give its blocks back.
  if (fileP == nullptr && fileMade)
    (void)openMapFile(sgP, fsP->inodeFileP, inode, poolP->bytesPerAllocSegment, &fileP);
  if (fileP != nullptr)
  {
    if (fileP->inodeP != nullptr)
      (void)fileP->destroy();
    delete fileP;
  }
  // The descriptor names no inode given back.
  if (poolP->allocMapInode == inode)
  {
    Errno e = changeDesc(sgP, [&] { poolP->allocMapInode = -1; });
    if (e != E_OK)
      return e;
  }
  if (imapP->markToBeDeleted(inode) == E_OK)
  {
    int wasFree = 0;
    (void)imapP->deallocInode(inode, 0, &wasFree);
  }
  return err;
}

#undef CREATE_POINTS
#undef CREATE_POINTS_SLEEP
