// The quota manager's access to its quota files: open, close, flush,
// records read and checked, entries written to their records, records
// handed out and taken back (see QuotaMgr.h).
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint killWriteEntry("killWriteEntry", "Kill daemon in WriteEntry call");

namespace {

const int KOpenReadWrite = 3;
const uint32_t SectorAlignedRecords = 1;

bool validType(int type)
{
  return type >= 0 && type < MAXQUOTAS;
}

// The file's data is older than the newest snapshot: it must be copied
// there before it changes.
bool olderThanLatestSnapshot(StripeGroup *sgP, const OpenFile *fP)
{
  const uint32_t latest = static_cast<uint32_t>(sgP->getMaxSnapId());
  return latest != 0 && fP->metadata.getDataCopiedSnapId() < latest;
}

}  // namespace

Errno QuotaMgr::openQuotaFile(int type)
{
  LOGASSERT_TEXT(validType(type) && oiQFP[type] == nullptr, "oiQFP[type] == __null");
  const int32_t ino = *quotaDescSlot(sgP, type);
  if (ino == -1 || ino == 0)
    return E_NOENT;
  FileUID id = FileUID::anyGeneration(ino);
  OpenInstance *oiP = nullptr;
  Errno err = PVXOpen(sgP, &id, KOpenReadWrite, 0, nullptr, nullptr, &oiP, 0,
                      static_cast<int32_t>(QuotaRecordSize), SectorAlignedRecords);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(oiP != nullptr, "oiP != __null");
  LOGASSERT_TEXT(!oiP->ofP.isNull(), "oiP->ofP != __null");
  OpenFile *fP = oiP->ofP.get();
  if (olderThanLatestSnapshot(sgP, fP))
    err = PVXCopyDataOnWrite(sgP, fileUIDOf(fP), 0, 0, INT64_MAX);
  if (err != E_OK)
  {
    (void)PVXClose(oiP, 0);
    return err;
  }
  fP->metadata.metadataFile = 1;
  oiQFP[type] = oiP;
  return E_OK;
}

Errno QuotaMgr::closeQuotaFile(int type)
{
  LOGASSERT_TEXT(validType(type), "((type) == 0 || (type) == 1 || (type) == 2)");
  OpenInstance *oiP = oiQFP[type];
  if (oiP == nullptr)
    return E_OK;
  oiQFP[type] = nullptr;
  return PVXClose(oiP, CLOSE_MODIFIED);
}

Errno QuotaMgr::FlushQuotaFile(int type)
{
  LOGASSERT_TEXT(validType(type), "((type) == 0 || (type) == 1 || (type) == 2)");
  OpenInstance *oiP = oiQFP[type];
  if (oiP == nullptr)
    return E_OK;
  OpenFile *fP = oiP->ofP.get();
  FSOperation op;
  Errno err = op.getFileLock(fP, lm_ro, 0, 0x1000);
  if (err != E_OK)
    return err;
  const ByteRange whole = {0, ~0ULL};
  err = fP->metadata.flushFile(0, whole, nullptr, nullptr, nullptr);
  op.relAllLocks();
  return err;
}

Errno QuotaMgr::readQuotaFile(int type, int64_t recordNo, DiskQuotaInfo *recP, bool validate)
{
  LOGASSERT_TEXT(validType(type) && oiQFP[type] != nullptr, "oiP != __null");
  char disk[QuotaRecordSize];
  Errno err = oiQFP[type]->readRecord(recordNo, static_cast<int32_t>(QuotaRecordSize), disk, nullptr);
  if (err == E_FBIG)
    return E_INVAL;
  if (err != E_OK)
    return err;
  if (validate && quotaRecordReadCheck(disk, nullptr) != E_OK)
  {
    // The quota file's blocks are read without an address of their own:
    // the record is named by its type, the message says which it is.
    blockCheckRefused(bcQuotaRecord, sgP->getFullName(), *DiskAddr96::invalidDiskAddrP, false);
    (void)cprintf(1, QuotaMsgSet, 120, "The quota record %lld in file %s is not valid.\n",
                  static_cast<long long>(recordNo), quotaFileName(type));
    return E_VALIDATE;
  }
  *recP = decodeQuotaRecord(disk);
  return E_OK;
}

Errno QuotaMgr::protectSnapshot(int type)
{
  OpenFile *fP = oiQFP[type]->ofP.get();
  if (!olderThanLatestSnapshot(sgP, fP))
    return E_OK;
  Errno err = FlushQuotaFile(type);
  if (err == E_OK)
    err = PVXCopyDataOnWrite(sgP, fileUIDOf(fP), 0, 0, INT64_MAX);
  return err;
}

Errno QuotaMgr::writeEmptyRecord(int type, int64_t pos)
{
  QuotaEntry empty(0, static_cast<int32_t>(pos), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, RESERVED_ENTRY);
  char disk[QuotaRecordSize];
  empty.writeToBuf(disk, sgP->sgDesc.curFmtVersion);
  return oiQFP[type]->writeRecord(pos, static_cast<int32_t>(QuotaRecordSize), disk);
}

Errno QuotaMgr::appendEmptyBlock(int type, int64_t recordNo)
{
  OpenInstance *oiP = oiQFP[type];
  OpenFile *fP = oiP->ofP.get();
  const int32_t bpb = fP->metadata.getDataBytesPerFileBlock();
  const int32_t spacing = fP->OnDiskRecSize();
  if (bpb <= 0 || spacing <= 0)
    return E_INVAL;
  std::unique_ptr<char[]> block(new (std::nothrow) char[static_cast<size_t>(bpb)]);
  if (block == nullptr)
    return E_NOMEM;
  memset(block.get(), 0, static_cast<size_t>(bpb));
  QuotaEntry empty(0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, RESERVED_ENTRY);
  for (int32_t i = 0; i < fP->recordsPerBlock; i++)
    empty.writeToBuf(block.get() + static_cast<ptrdiff_t>(i) * spacing, sgP->sgDesc.curFmtVersion);
  Errno err = oiP->AppendBlockOfRecords(recordNo, block.get(), bpb);
  if (err == E_OK)
    err = FlushQuotaFile(type);
  return err;
}

Errno QuotaMgr::assignPosition(int type, QuotaEntry *entryP)
{
  posMutex.acquire();
  lastRecordPos[type]++;
  entryP->positionInFile = lastRecordPos[type];
  OpenFile *fP = oiQFP[type]->ofP.get();
  // The record to write and the terminator behind it need their block.
  Errno err = E_OK;
  for (int64_t r = lastRecordPos[type]; r <= lastRecordPos[type] + 1 && err == E_OK; r++)
    if (fP->NeedAppendBlockRecords(r, &err) != 0)
      err = appendEmptyBlock(type, r);
  if (err == E_OK)
    err = writeEmptyRecord(type, lastRecordPos[type] + 1);
  posMutex.release();
  if (err != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return E_PANIC;
  }
  return E_OK;
}

Errno QuotaMgr::WriteEntry(int type, QuotaEntry *entryP, bool flush)
{
  if (quotaEntryWriterP != nullptr)
    return quotaEntryWriterP(this, type, entryP, flush);
  return writeEntry(type, entryP, flush, false);
}

Errno QuotaMgr::writeEntry(int type, QuotaEntry *entryP, bool flush, bool posHeld)
{
  if (sgP->isPanicked())
    return E_PANIC;
  LOGASSERT_TEXT(validType(type) && oiQFP[type] != nullptr && !oiQFP[type]->ofP.isNull(),
                 "oiQFP[type] != __null && oiQFP[type]->ofP != __null");
  Errno err = protectSnapshot(type);
  if (err != E_OK)
    return err;
  const int64_t pos = entryP->positionInFile;
  if (pos == RootQuotaPosition && entryP->quotaId != 0)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                    logAssertData("id %d, position in file %d", static_cast<int>(entryP->quotaId), static_cast<int>(pos)),
                    "(qe->positionInFile != ROOT_POS || qe->quotaId == ROOT_ID)");
  if (pos < 0 && pos != NoQuotaPosition)
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                    logAssertData("id %d, position in file %d", static_cast<int>(entryP->quotaId), static_cast<int>(pos)),
                    "(!(qe->positionInFile < 0) || qe->positionInFile == -1)");
  if (entryP->positionInFile == NoQuotaPosition)
    err = assignPosition(type, entryP);
  else
  {
    // A record that lies past the file: the root record of an empty
    // file, whose block the first write must bring.
    if (!posHeld)
      posMutex.acquire();
    if (oiQFP[type]->ofP.get()->NeedAppendBlockRecords(entryP->positionInFile, &err) != 0)
      err = appendEmptyBlock(type, entryP->positionInFile);
    if (!posHeld)
      posMutex.release();
    if (err != E_OK)
    {
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
      err = E_PANIC;
    }
  }
  if (err != E_OK)
    return err;
  OpenFile *qfP = oiQFP[type]->ofP.get();
  LOGASSERT_TEXT(isQuotaFile(static_cast<int>(qfP->getInodeNum()), qfP->getSnapId(), type),
                 "isQuotaFile(qfP->getInodeNum(), qfP->getSnapId(), type)");
  char disk[QuotaRecordSize];
  entryP->writeToBuf(disk, sgP->sgDesc.curFmtVersion);
  err = oiQFP[type]->writeRecord(entryP->positionInFile, static_cast<int32_t>(QuotaRecordSize), disk);
  if (err != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return E_PANIC;
  }
  if (killWriteEntry.goesOff())
    killWriteEntry.abort(__FILE__, __LINE__);
  entryP->flags = static_cast<uint16_t>(entryP->flags & ~QUOTA_FLAG_MODIFIED);
  return flush ? oiQFP[type]->FlushRecord(entryP->positionInFile) : E_OK;
}

Errno QuotaMgr::freeFilePosition(int type, QuotaEntry *entryP)
{
  posMutex.acquire();
  const int64_t p = entryP->positionInFile;
  entryP->positionInFile = NoQuotaPosition;
  const int64_t last = lastRecordPos[type];
  Errno err = E_OK;
  int64_t emptyAt = p;
  if (p != last)
  {
    QuotaEntry *moveP = entryTab[type]->findPosAndHold(last);
    LOGASSERT_TEXT(moveP != nullptr, "toMove != NULL");
    moveP->acquireMutex();
    moveP->positionInFile = p;
    err = writeEntry(type, moveP, false, true);
    moveP->releaseMutex();
    entryTab[type]->relHold(moveP);
    emptyAt = last;
  }
  if (err == E_OK)
  {
    QuotaEntry empty(0, static_cast<int32_t>(emptyAt), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, RESERVED_ENTRY);
    err = writeEntry(type, &empty, false, true);
  }
  if (err == E_OK)
  {
    entryTab[type]->acquireMutex();
    (void)entryTab[type]->removeM(entryP->quotaId);
    entryTab[type]->releaseMutex();
    lastRecordPos[type]--;
  }
  posMutex.release();
  return err;
}
