// The log records of inode allocation segments: their registration and
// their replay (InodeAllocRecord.h).
//
// Replay trusts nothing of a record: the address, the sizes and the element
// are checked before the segment block is touched, and a record that does
// not fit is an error code, so that one bad record cannot stop every
// mount.
#include <stdint.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/log/LogRecovery.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

Errno validateBlock(const char *dataP, void *arg)
{
  const IAllocValidateArg *a = static_cast<const IAllocValidateArg *>(arg);
  return IAllocValidateRecord(dataP, a->bufLen);
}

// The largest record replay reads: a segment of 2^24 elements.
const int MaxRecordSectors = (IAllocHeaderLen + (1 << 22) + 511) / 512;

}  // namespace

namespace {

// A segment record about to be written (the argument its length): sealed
// when it carries a checksum (a new segment goes out without one), then
// held to its read check.
Errno iallocBeforeWrite(char *dataP, void *lenArg)
{
  const int len = static_cast<int>(reinterpret_cast<intptr_t>(lenArg));
  if (len >= IAllocHeaderLen && reinterpret_cast<const IAllocRecordHeader *>(dataP)->checksum.get() != IAllocNoChecksum)
    IAllocStoreChecksum(dataP, len);
  return IAllocValidateRecord(dataP, len);
}

}  // namespace

void SGInodeMap::classInit()
{
  registerBlockCheck(bcInodeAllocSegment,
                     {"inode allocation segment", vkInodeAllocSegment, InodeAllocSegment::validate, iallocBeforeWrite});
  const LogRecordType types[] = {IAllocCreateOldLogRec, IAllocFreeLogRec, IAllocToBeDeletedLogRec, IAllocUsedLogRec,
                                 IAllocCreateLogRec};
  for (LogRecordType t : types)
    (void)LogConfig::registerLogRecordFormat(t, IAllocLogLayout(t), RecoverInodeAllocSegment, LRF_NON_BLOCKING);
}

Errno RecoverInodeAllocSegment(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                               int pass, int *eofP)
{
  IAllocLogRecord rec;
  Errno err = IAllocReadLogRecord(lfP, type, eofP, &rec);
  if (err != E_OK || *eofP)
    return err;
  const StripeGroupDesc &desc = sgP->sgDesc;
  if (!rec.addr.isOK())
    return E_VALIDATE;
  if (rec.element < 0 || rec.element >= desc.nInodes || rec.sectors <= 0 || rec.sectors > MaxRecordSectors)
    return E_VALIDATE;
  if (pass == 1)
    return E_OK;
  if (lsn <= recP->getDoneLsn(rec.addr))
    return E_OK;
  const int sectorSize = sectorSizeOrDefault(desc.sectorSize);
  IAllocValidateArg arg{rec.sectors * sectorSize};
  Buffer *bufP = nullptr;
  void *handle = nullptr;
  RepDiskAddr noInode;
  BlockCheckCall check{validateBlock, &arg, bcInodeAllocSegment};
  err = recP->getData(rec.addr, rec.sectors, &bufP, &handle, blockCheckThrough, &check, LogRecovery::DefaultFlushCB,
                      nullptr, 0, noInode);
  if (err != E_OK)
    return err;
  char *blk = dataOf(bufP);
  bool reserved = false;
  if (type == IAllocCreateLogRec && desc.imapLayout.nRegions > 0 && rec.recordNo >= 0)
  {
    int32_t ino = -1;
    const int32_t R = desc.imapLayout.nRegions;
    const int64_t A = desc.addReservedInodeNum;
    if (SGInodeMap::iAllocSeg2Inode(rec.recordNo % R, rec.recordNo / R, rec.element, desc.imapLayout, &ino) == E_OK)
      reserved = A >= 0 && ino >= A && ino < A + desc.nAddReservedInodes;
  }
  IAllocReplayAction action = IAllocReplayNothing;
  err = IAllocApplyLogRecord(blk, arg.bufLen, desc.imapLayout.nBitsPerSegment, type, rec.version, rec.element,
                             reserved, &action);
  if (err != E_OK)
  {
    if (AssertOnStructureError && !sgP->isPanicked())
    {
      if (err == 225)
        logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                        logAssertData("RecoverInodeAllocSegment hdrP->objectVersion %d objectVersion %d",
                                      static_cast<int>(reinterpret_cast<const IAllocRecordHeader *>(blk)->objectVersion.get()), static_cast<int>(rec.version)),
                        "RecoverInodeAllocSegment bad objectVersion");
      LOGASSERT_TEXT(err == E_OK, "err == E_OK");
    }
    return err;
  }
  if (action != IAllocReplayNothing)
    recP->makeBufDirty(handle);
  return E_OK;
}
