// The directory and file-inode log records bound to the recovery log
// (DirLogReplay.h).
#include "qx/fs/DirLogReplay.h"

#include <string.h>

#include <memory>
#include <new>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/Direct.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/inodcksm.h"
#include "qx/log/UpdateLogger.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

Errno InitDir()
{
  for (const DirLogFormat &f : DirLogFormats)
  {
    LogRecoverRtn rtn = f.routine == DirRoutineEntry       ? RecoverDirEntry
                        : f.routine == DirRoutineFileInode ? RecoverFileInode
                                                           : RecoverDirInit;
    Errno err = LogConfig::registerLogRecordFormat(f.type, f.layout, rtn, f.flags);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

// ---------------------------------------------------------------- reading

Errno readDirLogRecord(StripeGroup *sgP, LogFile *lfP, int type, DirLogRecord *recP, DirLogRecordBytes *bytesP,
                       int *eofP)
{
  const DirLogFormat *fP = dirLogFormat(type);
  LOGASSERT_TEXT(fP != nullptr, "dirLogFormat(type) != NULL");
  *recP = DirLogRecord();
  DirLogRecord &r = *recP;
  r.type = type;
  int16_t sectors = 0, start = 0, rest = 0, level = 0, nlink = 0;
  int32_t four = 0, newInode = 0;
  int64_t eight = 0;
  int32_t times[5] = {};
  uint16_t varLen = 0;
  const int varSize = static_cast<int>(sizeof bytesP->var);
  Errno err = E_OK;
  switch (type)
  {
    case DirEntryInsertLogRecInum32:
      err = lfP->getNextRecord(type, eofP, fP->layout, &r.addr, &sectors, &four, &r.inodeAddr, &start, &rest, &level,
                               &r.inodeWord[0], &r.genWord, &varLen, bytesP->var, varSize);
      r.dirInode = static_cast<uint32_t>(four);
      break;
    case DirEntryInsertLogRecInum64:
      err = lfP->getNextRecord(type, eofP, fP->layout, &r.addr, &sectors, &eight, &r.inodeAddr, &start, &rest, &level,
                               &r.inodeWord[0], &r.inodeWord[1], &r.genWord, &varLen, bytesP->var, varSize);
      r.dirInode = static_cast<uint64_t>(eight);
      break;
    case DirEntryDeleteLogRec:
      err = lfP->getNextRecord(type, eofP, fP->layout, &r.addr, &sectors, &four, &r.inodeAddr, &start, &rest);
      r.dirInode = static_cast<uint32_t>(four);
      break;
    case FileCreateLogRec:
    case DirCreateLogRec:
    case SymlinkCreateLogRec:
    case MknodCreateLogRec:
      r.headerLen = Inode::getHeaderLen(sgP);
      LOGASSERT_TEXT(r.headerLen <= static_cast<int>(sizeof bytesP->header), "headerLen <= sizeof header");
      err = lfP->getNextRecord(type, eofP, fP->layout, &r.addr, &sectors, bytesP->header, &varLen, bytesP->var,
                               varSize);
      r.headerP = bytesP->header;
      r.varP = bytesP->var;
      r.varLen = varLen;
      r.objectVersion = LoadBe64(bytesP->header);
      break;
    case FileNlinkLogRec:
      err = lfP->getNextRecord(type, eofP, fP->layout, &r.addr, &sectors, &eight, &nlink);
      r.objectVersion = static_cast<uint64_t>(eight);
      break;
    case SnapFileNlinkLogRec:
      err = lfP->getNextRecord(type, eofP, fP->layout, &r.addr, &sectors, &eight, &nlink, &times[0], &times[1],
                               &times[2], &times[3], &times[4]);
      r.objectVersion = static_cast<uint64_t>(eight);
      r.mtime[0] = static_cast<uint32_t>(times[0]);
      r.mtime[1] = static_cast<uint32_t>(times[1]);
      r.ctime[0] = static_cast<uint32_t>(times[2]);
      r.ctime[1] = static_cast<uint32_t>(times[3]);
      r.fileModifiedSnapId = static_cast<uint32_t>(times[4]);
      break;
    case FileDestroyLogRec:
      err = lfP->getNextRecord(type, eofP, fP->layout, &r.addr, &sectors, &eight, &r.genWord);
      r.objectVersion = static_cast<uint64_t>(eight);
      break;
    case DirInitLogRec:
      err = lfP->getNextRecord(type, eofP, fP->layout, &r.addr, &sectors, &four, &r.genWord, &newInode,
                               &r.inodeAddr);
      r.dirInode = static_cast<uint32_t>(four);
      r.newInode = static_cast<uint32_t>(newInode);
      break;
    default:
      LOGASSERT_TEXT(false, "!\"directory log record type\"");
  }
  if (err != E_OK || *eofP)
    return err;
  r.sectors = static_cast<uint16_t>(sectors);
  r.start = static_cast<uint16_t>(start);
  r.rest = static_cast<uint16_t>(rest);
  r.level = static_cast<uint16_t>(level);
  r.nlink = static_cast<uint16_t>(nlink);
  if (type == DirEntryInsertLogRecInum32 || type == DirEntryInsertLogRecInum64)
    return r.setName(bytesP->var, varLen);
  return E_OK;
}

// ---------------------------------------------------------------- binding

namespace {

// The check of a directory block the replay reads: a block marked damaged
// by an earlier write of the replay is read as the rest of its header
// allows (bindBlock says why).
Errno validateReplayedDirBlock(const char *dataP, void *dlP)
{
  const auto *hP = reinterpret_cast<const DirBlockHeader *>(dataP);
  if (hP->freeListHead.get() != DirDamagedMark)
    return ValidateDirBlock(dataP, dlP);
  DirBlockHeader h;
  memcpy(&h, dataP, sizeof h);
  h.freeListHead.set(0);
  return ValidateDirBlock(reinterpret_cast<const char *>(&h), dlP);
}

// One routine's view of its LogRecovery: the file system's facts and the
// services, with the buffer the routine read last (the replay marks the
// buffer it has just changed).
struct Binding
{
  StripeGroup *sgP;
  LogRecovery *recP;
  DirLayout ownLayout;
  DirReplayFs fs;
  DirReplayServices svc;
  int sectorSize;
  char *lastDataP = nullptr;
  void *lastHandle = nullptr;

  Binding(StripeGroup *s, LogRecovery *r, bool otherOrder) : sgP(s), recP(r)
  {
    const StripeGroupDesc &d = sgP->sgDesc;
    const DirLayout *dlP = sgP->dirLayoutP.get();
    if (dlP == nullptr)
    {
      ownLayout.init(&d, d.subblocksPerDirBlock);
      dlP = &ownLayout;
    }
    sectorSize = LogFile::sgSectorSize(sgP);
    fs = DirReplayFs{dlP,          d.curFmtVersion, d.subblockSize, d.inodeSize, d.diskAddrSize,
                     d.getDiskAddrsPerInode(), otherOrder ? 1 : 0, sgP->getFullName()};
    svc.ctx = this;
    svc.getDoneLsn = [](void *c, const RepDiskAddr &a) -> uint64_t {
      return static_cast<uint64_t>(static_cast<Binding *>(c)->recP->getDoneLsn(a));
    };
    svc.getData = [](void *c, const RepDiskAddr &a, int sectors, DirReadKind kind, uint32_t auxInode,
                     const RepDiskAddr *auxInodeAddrP, char **dataPP, int *lenP) -> Errno {
      auto *b = static_cast<Binding *>(c);
      Buffer *bufP = nullptr;
      void *handle = nullptr;
      Errno err;
      // Refusals named by the block's type.
      BlockCheckCall inodeCheck{Inode::validateInode,
                                reinterpret_cast<void *>(static_cast<intptr_t>(b->fs.inodeSize)), bcInode};
      BlockCheckCall dirCheck{validateReplayedDirBlock, const_cast<DirLayout *>(b->fs.dlP), bcDirBlock};
      if (kind == DirReadInode)
        err = b->recP->getData(a, sectors, &bufP, &handle, blockCheckThrough, &inodeCheck,
                               LogRecovery::DefaultFlushCB, nullptr, -1, RepDiskAddr::nullRepDA);
      else if (kind == DirReadBlock)
        err = b->recP->getData(a, sectors, &bufP, &handle, blockCheckThrough, &dirCheck, DirBlockFlushCallback,
                               nullptr, static_cast<int>(auxInode), *auxInodeAddrP);
      else
        // Formatted whatever it holds.
        err = b->recP->getData(a, sectors, &bufP, &handle, LogRecovery::takeAsItStands, nullptr,
                               DirBlockFlushCallback, nullptr, static_cast<int>(auxInode), *auxInodeAddrP);
      if (err != E_OK)
        return err;
      b->lastHandle = handle;
      b->lastDataP = dataOf(bufP);
      *dataPP = b->lastDataP;
      *lenP = b->recP->getBufNSectors(handle) * b->sectorSize;
      return E_OK;
    };
    svc.makeBufDirty = [](void *c, char *dataP) {
      auto *b = static_cast<Binding *>(c);
      LOGASSERT_TEXT(dataP == b->lastDataP && b->lastHandle != nullptr, "dataP == lastDataP");
      b->recP->makeBufDirty(b->lastHandle);
    };
    svc.addInode = [](void *c, uint32_t inodeNum, const RepDiskAddr &inodeAddr) -> Errno {
      auto *listP = static_cast<InodeRecoveryList *>(static_cast<Binding *>(c)->recP->callerArgP);
      LOGASSERT_TEXT(listP != nullptr, "recP->callerArgP != NULL");
      return listP->addInode(static_cast<int>(inodeNum), 0, inodeAddr, InodeRecoveryList::setNoFlag);
    };
  }
};

bool otherOrderOf(const LogFile *lfP)
{
  return lfP->writerIsLittleEndian() == HostIsBigEndian;
}

typedef Errno (*ReplayFn)(const DirReplayFs &, const DirReplayServices &, const DirLogRecord &, uint64_t, int);

Errno replay(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn, int pass,
             int *eofP, ReplayFn fn)
{
  std::unique_ptr<DirLogRecordBytes> bytes(new (std::nothrow) DirLogRecordBytes);
  if (bytes == nullptr)
    return E_NOMEM;
  DirLogRecord rec;
  Errno err = readDirLogRecord(sgP, lfP, type, &rec, bytes.get(), eofP);
  if (err != E_OK || *eofP)
    return err;
  Binding b(sgP, recP, otherOrderOf(lfP));
  return fn(b.fs, b.svc, rec, static_cast<uint64_t>(lsn), pass);
}

}  // namespace

Errno RecoverDirEntry(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn, int pass,
                      int *eofP)
{
  LOGASSERT_TEXT(type == DirEntryInsertLogRecInum32 || type == DirEntryInsertLogRecInum64 ||
                     type == DirEntryDeleteLogRec,
                 "recType == DirEntryInsertLogRecInum32 || recType == DirEntryInsertLogRecInum64 || recType == "
                 "DirEntryDeleteLogRec");
  return replay(sgP, recP, lfP, type, lsn, pass, eofP, dirReplayEntry);
}

Errno RecoverFileInode(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                       int pass, int *eofP)
{
  const DirLogFormat *fP = dirLogFormat(type);
  LOGASSERT_TEXT(fP != nullptr && fP->routine == DirRoutineFileInode, "bad recType in RecoverFileInode");
  return replay(sgP, recP, lfP, type, lsn, pass, eofP, dirReplayFileInode);
}

Errno RecoverDirInit(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn, int pass,
                     int *eofP)
{
  LOGASSERT_TEXT(type == DirInitLogRec, "recType == DirInitLogRec");
  return replay(sgP, recP, lfP, type, lsn, pass, eofP, dirReplayInit);
}

Errno DirBlockFlushCallback(StripeGroup *sgP, LogRecovery *recP, LogRecovery::FlushCBReason reason, Buffer *bufP,
                            void *handle, Errno status, void *flushArg)
{
  if (reason != LogRecovery::flushBeforeWrite)
    return UpdateLogger::RepBlockFlushCallback(sgP, recP, reason, bufP, handle, status, flushArg);
  Binding b(sgP, recP, false);
  char *dataP = dataOf(bufP);
  int dirInode = -1;
  const RepDiskAddr *inodeAddrP = nullptr;
  recP->getBufAuxData(handle, &dirInode, &inodeAddrP);
  return dirBlockFlushHook(b.fs, 0, dataP, recP->getBufNSectors(handle) * b.sectorSize, status,
                           static_cast<uint32_t>(dirInode), recP->getBufRepDA(handle));
}
