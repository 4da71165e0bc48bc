// A fileset's root directory (FilesetCommands.h): a fresh inode made an
// empty directory owned by the superuser, belonging to the fileset, whose
// ".." names the directory itself.  Its first block is written before any
// record names it; the first block's record (47), the inode's create
// record (21) and the block's allocation go in one compound record, and
// the log is forced through it.
#include <sys/stat.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/AllocWithChange.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint afterCreateFileset("afterCreateFileset", "Exit CreateFileset at various points after starting");
TriggerPoint stopCreateFileset("stopCreateFileset", "Abort CreateFileset at various points after starting");

namespace {

const uint32_t RootDirMode = S_IFDIR | 0700;
const Errno E_ROOT_TRIGGERED = 5;

class RootMaker
{
 public:
  RootMaker(StripeGroup *sg, NsNewInode &niArg, int32_t fsetId, LogFile *lf)
    : sgP(sg), ni(niArg), filesetId(fsetId), lfP(lf), rsv(lf),
      newId(FileUID::anyGeneration(niArg.ino, 0, fsetId))
  {
  }
  Errno run(int fbCode);
  int64_t compoundLsn() const { return lastLsn; }

 private:
  void prepare(int fbCode);
  void writeFirstBlock(RepDiskAddr *addrP, int *sectorsP, fsDiskAddr *blockP);
  bool openBrackets(FileMetadata &nm);
  void logRecords(FileMetadata &nm, const RepDiskAddr &blockAddr, int sectors, const char *exported, int expLen,
                  bool withAlloc);

  StripeGroup *sgP;
  NsNewInode &ni;
  int32_t filesetId;
  LogFile *lfP;
  NsReservations rsv;
  FileUID newId;
  FSOperation fileOp;
  OpenFile *ofP = nullptr;
  AllocWithChange blockAlloc;
  bool prepared = false, finished = false;
  int64_t firstLsn = 0, lastLsn = 0;
  Errno err = E_OK;
};

void RootMaker::prepare(int fbCode)
{
  ni.uid = 0;
  ni.gid = 0;
  ni.filesetId = filesetId;
  err = ni.read(ofP);
  if (err == E_OK)
    err = ni.chargeQuota();
  if (err != E_OK)
    return;
  FileMetadata &nm = ofP->metadata;
  const StripeGroupDesc &g = sgP->sgDesc;
  err = nm.createFilePrepare(fbCode, g.defaultMetadataReplicas, g.defaultMaxMetadataReplicas,
                             g.defaultMetadataReplicas, g.defaultMaxMetadataReplicas, 0,
                             static_cast<uint32_t>(filesetId), HiResTime::now(), 0, 0, 1, RootDirMode, nullptr, 0, 0);
  if (err != E_OK)
    return;
  prepared = true;
  ofP->lastAllocLsn = ni.allocLsn;
  LOGASSERT_TEXT(nm.getNlink() == 2, "ofP->getNlink() == 2");
}

// The first block: ".." naming the directory itself with the generation
// its creation gives it.
void RootMaker::writeFirstBlock(RepDiskAddr *addrP, int *sectorsP, fsDiskAddr *blockP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  FileUID self = newId;
  self.gen = Be32(ofP->metadata.getGeneration().next().get());
  NewSpaceLoggedByCaller firstBlock(ofP);
  err = nsInitDirBlock(sgP, fileOp, newId, self, addrP, sectorsP);
  static_cast<RepDiskAddr &>(*blockP) = *addrP;
  blockP->nSubblocks = static_cast<uint8_t>(g.sectorsPerSubblock > 0 ? *sectorsP / g.sectorsPerSubblock : 0);
  if (addrP->isOK())
    blockAlloc.prepare(sgP, *blockP);
  if (err != E_OK)
    (void)blockAlloc.commitRest();
}

// The inode's bracket, with the first block's segment held as mkdir holds
// it; whether the allocation goes in the compound.
bool RootMaker::openBrackets(FileMetadata &nm)
{
  bool withAlloc = false;
  for (int tries = 1; err == E_OK; tries++)
  {
    waitForInodeRecord(&nm);
    err = nm.beginUpdate();
    if (err == E_STALE)
    {
      err = E_OK;
      continue;
    }
    withAlloc = err == E_OK && blockAlloc.hold();
    if (err != E_OK || withAlloc)
      break;
    nm.inodeLogger.cancelUpdate();
    if (blockAlloc.missedBusy() && tries < CompoundTail::BusyTries)
    {
      blockAlloc.waitForBusy();
      continue;
    }
    err = blockAlloc.commitRest();
    if (err == E_OK)
      err = nm.beginUpdate();
    break;
  }
  return withAlloc;
}

void RootMaker::logRecords(FileMetadata &nm, const RepDiskAddr &blockAddr, int sectors, const char *exported,
                           int expLen, bool withAlloc)
{
  nm.createFileFinish(1, 1);
  finished = true;
  const GenNum gen = nm.getGeneration();
  err = lfP->append(DirInitLogRec, BeginCompoundRec, 0, 0, &firstLsn, "r24g4r", &blockAddr, sectors, ni.ino,
                    storedGeneration(gen), ni.ino, &nm.inodeDAm.recDA);
  if (err == E_OK)
  {
    rsv.consumed(DirInitLogRec);
    err = nsLogCreate(ofP, DirCreateLogRec, withAlloc ? ContCompoundRec : EndCompoundRec, expLen, exported,
                      &lastLsn);
  }
  if (err == E_OK)
  {
    rsv.consumed(DirCreateLogRec);
    if (withAlloc)
      err = blockAlloc.append(&lastLsn);
  }
}

Errno RootMaker::run(int fbCode)
{
  LockTab lt;
  lt.add(new FileLTE(newId, &fileOp, &ofP, nsNewInodeFlags), LockTab::addPermanent);
  err = lt.lockAll(sgP);
  if (err == E_OK)
    prepare(fbCode);
  RepDiskAddr blockAddr;
  int sectors = 0;
  fsDiskAddr block;
  if (err == E_OK)
    writeFirstBlock(&blockAddr, &sectors, &block);
  char exported[64];
  const int expLen = blockAddr.exportDA(exported, sizeof exported, sgP->sgDesc.diskAddrSize);
  if (err == E_OK && expLen != 2 + blockAddr.nValidDiskAddrs * sgP->sgDesc.diskAddrSize)
    err = E_VALIDATE;
  if (err == E_OK)
    err = rsv.reserve(DirCreateLogRec, expLen);
  if (err == E_OK)
    err = rsv.reserve(DirInitLogRec, -1);
  if (err == E_OK && afterCreateFileset.goesOff())
    err = E_ROOT_TRIGGERED;
  FileMetadata *nmP = ofP != nullptr ? &ofP->metadata : nullptr;
  const bool withAlloc = err == E_OK && openBrackets(*nmP);
  if (err == E_OK)
  {
    logRecords(*nmP, blockAddr, sectors, exported, expLen, withAlloc);
    checkNoNewSpaceNamed(sgP, block, err);
    if (err == E_OK)
    {
      ofP->inodeStatusFieldChangeLSN = static_cast<uint64_t>(lastLsn);
      nmP->inodeLogger.endUpdate(firstLsn, lastLsn, 1);
    }
    else
    {
      err = nsPanicAfterRecords(sgP, err, __LINE__);
      nmP->inodeLogger.cancelUpdate();
    }
  }
  else if (err != E_OK)
    (void)blockAlloc.commitRest();
  blockAlloc.finish();
  rsv.releaseAll();
  if (err == E_OK)
  {
    nsKillPoint(stopCreateFileset, lfP, lastLsn, __LINE__);
    err = nsForceLog(lfP, lastLsn);
    nsKillPoint(stopCreateFileset, lfP, lastLsn, __LINE__);
  }
  if (err != E_OK && prepared && !finished && ofP != nullptr)
    nmP->createFileCancel();
  lt.releaseAll();
  return err;
}

}  // namespace

Errno PVXCreateFilesetRoot(StripeGroup *sgP, NsNewInode &ni, int32_t filesetId, int64_t *lsnP)
{
  *lsnP = 0;
  LogFile *lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
  int fbCode = -1;
  Errno err = GetFblockSize(sgP->sgDesc.subblocksPerDirBlock, &fbCode);
  if (err != E_OK)
    return err;
  RootMaker maker(sgP, ni, filesetId, lfP);
  err = maker.run(fbCode);
  *lsnP = maker.compoundLsn();
  return err;
}
