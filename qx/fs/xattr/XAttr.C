// Extended attributes in the daemon (XAttr.h).
#include "qx/fs/xattr/XAttr.h"

#include <string.h>

#include <memory>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/FileLifeCalls.h"
#include "qx/lockmgr/BR/OpenFileBRT.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/log/LogRecovery.h"
#include "qx/log/UpdateLogger.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

const char XAttrUpdateLogFmt[] = "r24r44v2";

namespace {

// The bytes of a block the entries may use.
int xattrUsedBytes(const OpenFile *xofP)
{
  const int b = xofP->metadata.getDataBytesPerFileBlock();
  return b < XAttrMaxUsedBytes ? b : XAttrMaxUsedBytes;
}

// The buffer flags of a block access under the attribute file's range
// lock of that block.
int xattrBufferFlags(int rangeFlag)
{
  return LO_CREAT | fsoFetchBlock | rangeFlag;
}

void xattrForceLog(StripeGroup *sgP, int64_t lsn, Errno *errP)
{
  LogFile *lfP = sgP->logFileP.get();
  if (lsn <= 0 || lfP == nullptr)
    return;
  Errno err = lfP->force(lsn);
  if (*errP == E_OK)
    *errP = err;
}

}  // namespace

// ---------------------------------------------------------------- log record

Errno InitXAttr()
{
  installXAttrHooks();
  return LogConfig::registerLogRecordFormat(XAttrUpdateLogRec, XAttrUpdateLogFmt, RecoverAttrBlock, LRF_RES_REQUIRED);
}

Errno RecoverAttrBlock(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn, int pass,
                       int *eofP)
{
  LOGASSERT_TEXT(type == XAttrUpdateLogRec, "recType == XAttrUpdateLogRec");
  std::unique_ptr<char[]> data(new (std::nothrow) char[XAttrMaxUsedBytes]);
  if (data == nullptr)
    return E_NOMEM;
  RepDiskAddr blockDA, inodeDA;
  int16_t sectors = 0, fill = 0;
  int32_t inodeNum = 0, offset = 0, area = 0;
  uint16_t dataLen = 0;
  Errno err = lfP->getNextRecord(type, eofP, XAttrUpdateLogFmt, &blockDA, &sectors, &inodeNum, &inodeDA, &offset,
                                 &area, &dataLen, data.get(), XAttrMaxUsedBytes, &fill);
  if (err != E_OK || *eofP)
    return err;
  int sectorSize = LogFile::sgSectorSize(sgP);
  if (sectorSize <= 0)
    sectorSize = 512;
  const int nSectors = static_cast<uint16_t>(sectors);
  int64_t blockBytes = static_cast<int64_t>(nSectors) * sectorSize;
  if (blockBytes > XAttrMaxUsedBytes)
    blockBytes = XAttrMaxUsedBytes;
  if (blockDA.isBroken() || !blockDA.isOK() || nSectors == 0 || offset < 0 || area < 0 ||
      static_cast<int64_t>(offset) + area > blockBytes || dataLen > area)
    return E_VALIDATE;
  if (pass == 1)
    return E_OK;
  if (recP->getDoneLsn(blockDA) >= lsn)
    return E_OK;
  // The block's owner is the attribute file of the active file system:
  // snapshot copies are never changed.
  const int ownerInode = sgP->sgDesc.xAttrFileInode;
  Buffer *bufP = nullptr;
  void *handle = nullptr;
  BlockCheckCall check{ValidateAttrBlock, nullptr, bcXAttrBlock};
  err = recP->getData(blockDA, nSectors, &bufP, &handle, blockCheckThrough, &check,
                      UpdateLogger::RepBlockFlushCallback, nullptr, ownerInode, inodeDA);
  if (err != E_OK)
    return err;
  err = xattrReplayChange(dataOf(bufP), static_cast<int>(blockBytes), offset, area, data.get(), dataLen, fill);
  if (err != E_OK)
    return err;
  recP->makeBufDirty(handle);
  if (blockDA.nValidDiskAddrs == 2 && inodeDA.nValidDiskAddrs == 2 && recP->callerArgP != nullptr)
    err = static_cast<InodeRecoveryList *>(recP->callerArgP)
            ->addInode(ownerInode, 0, inodeDA, InodeRecoveryList::setNoFlag);
  return err;
}

// ---------------------------------------------------------------- the file and its blocks

Errno accessXAttrFile(StripeGroup *sgP, int32_t snapId, FSOperation *opP, int64_t blockNum, int attrOp)
{
  // A snapshot's copy keeps the number the file had when it was taken.
  int32_t inode = snapId != 0 ? sgP->getSnapXAttrFileInode(snapId) : sgP->sgDesc.xAttrFileInode;
  if (inode == 0)
    inode = -1;
  if (inode < 0)
    return E_XATTR_NO_FILE;
  FileUID u;
  u.inodeNum = inode;
  u.gen = AnyFileGen;
  u.snapId = snapId;
  int mode = lm_ro;
  bool copied = false;
  // ro, then the stronger mode once, then once more after the snapshot
  // copy.
  for (int pass = 0; pass < 4; pass++)
  {
    OpenFile *xofP = nullptr;
    Errno err = opP->createLockedFile(sgP, u, 0, mode, &xofP, nullptr, 0);
    if (err != E_OK)
      return err;
    err = xofP->metadata.getInode(GenNum(0xFFFFFFFFu), mode != lm_ro ? 0x20 : 0, nullptr);
    if (err == E_OK && !xofP->metadata.isInodeValid())
      err = E_VALIDATE;
    if (err != E_OK)
    {
      opP->relAllLocks();
      return err;
    }
    const int64_t last = __atomic_load_n(&xofP->metadata.lastDataBlock, __ATOMIC_SEQ_CST);
    if (last < blockNum)
    {
      if (mode == lm_ro)
      {
        opP->relAllLocks();
        mode = attrOp == AttrSet ? lm_wf : lm_rf;
        continue;
      }
      if (attrOp != AttrSet)
      {
        opP->relAllLocks();
        return E_HOLE;
      }
    }
    if (mode == lm_ro)
      return E_OK;
    if (!copied && static_cast<int64_t>(xofP->metadata.getDataCopiedSnapId()) < sgP->getMaxSnapId())
    {
      opP->relAllLocks();
      copied = true;
      err = PVXCopyDataOnWrite(sgP, u, 0, 0, INT64_MAX);
      if (err != E_OK)
        return err;
      continue;
    }
    return E_OK;
  }
  opP->relAllLocks();
  return E_AGAIN;
}

Errno getXAttrBlock(StripeGroup *sgP, FSOperation *opP, int *gotFlushFlagP, int64_t blockNum, int attrOp)
{
  OpenFile *xofP = opP->fsOfP;
  LOGASSERT_TEXT(xofP != nullptr, "fsOfP != __null");
  const int blockBytes = xofP->metadata.getDataBytesPerFileBlock();
  if (blockBytes <= 0)
    return E_VALIDATE;
  const bool reading = attrOp == AttrGet;
  int flags = xattrBufferFlags(reading ? fsoRangeRo : fsoRangeXw);
  if (!reading && !*gotFlushFlagP)
    flags |= fsoFlushFlag;
  Errno err = opP->acquireBuffer(blockNum, reading ? lm_ww : lm_xw, xofP, flags);
  if (err != E_OK)
    return err;
  if ((flags & fsoFlushFlag) != 0)
    *gotFlushFlagP = 1;
  BufferDesc *bdP = opP->bgP;
  auto fail = [&](Errno e) {
    opP->releaseBuffer(1, lm_nl);
    return e;
  };
  if (!bdP->dataValid && !bdP->assigned.isOK() && !bdP->assigned.isBroken())
  {
    if (attrOp != AttrSet)
      return fail(E_HOLE);
    std::unique_ptr<char[]> fresh(new (std::nothrow) char[blockBytes]);
    if (fresh == nullptr)
      return fail(E_NOMEM);
    xattrFormatBlock(fresh.get(), blockBytes);
    FilePosition pos;
    pos.setPosition(blockNum * blockBytes, blockNum, 0);
    // A whole block of its own: no modification time of the file.
    err = bdP->modifyBuffer(opP, fresh.get(), blockBytes, &pos, 0x12);
    if (err != E_OK)
      return fail(err);
  }
  else
  {
    // The whole used part of the block in the buffer: a buffer staged for
    // a few sectors is read again whole.
    auto whole = [&] {
      return !bdP->dataBufP.isNull() && bdP->blockOffset + bdP->bufferOffset == 0 &&
             bdP->validBufferLength >= xattrUsedBytes(xofP);
    };
    if (!bdP->dataValid || !whole())
    {
      err = bdP->makeBufferValid(opP, 0, -1, 0x01);
      if (err != E_OK)
        return fail(err);
    }
    if (!whole())
      return fail(E_VALIDATE);
    const auto *h = reinterpret_cast<const XAttrBlockHeader *>(bdP->bufAddr());
    if (h->magic.get() != XAttrBlockMagic)
      return fail(E_VALIDATE);
    if (h->version.get() != XAttrBlockVersion)
      return fail(E_XATTR_VERSION);
  }
  if (!reading && bdP->addrDirty)
  {
    // A logged change names the block's address: the address must be the
    // one the block map holds before a record names it.
    LOGASSERT_TEXT(*gotFlushFlagP, "*gotFlushFlagP");
    err = bdP->flushBuffer(1);
    if (err != E_OK)
      return fail(err);
  }
  return E_OK;
}

Errno xattrSetOne(StripeGroup *sgP, BufferDesc *bdP, int appId, const char *nameP, int nameLen, const char *valueP,
                  int valueLen, int64_t *lsnP, int *emptiedP, int *countP)
{
  *emptiedP = 0;
  *lsnP = 0;
  OpenFile *xofP = bdP->ofP.get();
  char *blockP = bdP->bufAddr();
  XAttrChange ch;
  Errno err = xattrPlanChange(blockP, xattrUsedBytes(xofP), appId, nameP, nameLen, valueLen, &ch);
  if (err != E_OK)
    return err;
  if (countP != nullptr)
    *countP = ch.countAfter;
  if (ch.kind == XAttrChange::none || ch.area == 0)
  {
    *emptiedP = ch.emptied ? 1 : 0;
    return E_OK;
  }
  LogFile *lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != __null");
  const int varLen = xattrPad(ch.data);
  err = lfP->reserve(XAttrUpdateLogRec, varLen, 1);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(xofP->metadata.isInodeValid(), "ofIsInodeValid()");
  const int nSectors = bdP->assigned.nSubblocks * sgP->sgDesc.sectorsPerSubblock;
  err = bdP->dataUpdate.beginUpdate(lfP, FileDataBlock, &xofP->metadata.inodeDAm, &bdP->assigned, nSectors, 0);
  if (err != E_OK)
  {
    lfP->releaseReservation(XAttrUpdateLogRec, varLen, 1);
    return err;
  }
  xattrApplyChange(blockP, ch, appId, nameP, nameLen, valueP, valueLen);
  bdP->becameDirty();
  int64_t lsn = 0;
  err = lfP->append(XAttrUpdateLogRec, SingleLogRec, 0, varLen, &lsn, XAttrUpdateLogFmt, &bdP->assigned, nSectors,
                    static_cast<int>(bdP->bufferdataBlockNum), &xofP->metadata.inodeDAm.recDA, ch.offset, ch.area,
                    varLen, blockP + ch.offset, 0);
  if (err != E_OK)
  {
    LOGASSERT_TEXT(err == E_PANIC, "err == E_PANIC");
    bdP->dataUpdate.cancelUpdate();
    return E_PANIC;
  }
  bdP->dataUpdate.endUpdate(lsn, lsn, 1);
  *lsnP = lsn;
  *emptiedP = ch.emptied ? 1 : 0;
  return E_OK;
}

Errno clearXAttrBlock(StripeGroup *sgP, OpenFile *ofP, FSOperation *opP, int *gotFlushFlagP, int deallocDirectly,
                      int64_t *lsnP)
{
  const int64_t blockNum = ofP->getInodeNum();
  Errno err;
  if (!deallocDirectly)
  {
    err = getXAttrBlock(sgP, opP, gotFlushFlagP, blockNum, AttrClear);
    if (err == E_HOLE)
      return ofP->metadata.setXAttrSummaryBit(0, 0);
    if (err != E_OK)
      return err;
    int emptied = 0;
    err = xattrSetOne(sgP, opP->bgP, 0, nullptr, -1, nullptr, -1, lsnP, &emptied, nullptr);
    if (err != E_OK)
    {
      opP->releaseBuffer(1, lm_nl);
      return err;
    }
  }
  else
  {
    OpenFile *xofP = opP->fsOfP;
    int flags = xattrBufferFlags(fsoRangeXw);
    if (!*gotFlushFlagP)
      flags |= fsoFlushFlag;
    err = opP->acquireBuffer(blockNum, lm_xw, xofP, flags);
    if (err != E_OK)
      return err;
    if ((flags & fsoFlushFlag) != 0)
      *gotFlushFlagP = 1;
    if (!opP->bgP->dataValid && !opP->bgP->assigned.isOK())
    {
      opP->releaseBuffer(1, lm_nl);
      return E_OK;
    }
  }
  LOGASSERT_TEXT(*gotFlushFlagP, "*gotFlushFlagP");
  BufferDesc *bdP = opP->bgP;
  err = bdP->flushBuffer(1);
  if (err == E_OK)
  {
    err = bdP->deallocDataBlock();
    if (err == E_BUSY)
      err = E_OK;
    if (err == E_OK)
      err = ofP->metadata.setXAttrSummaryBit(0, 0);
  }
  opP->releaseBuffer(1, lm_nl);
  return err;
}

// ---------------------------------------------------------------- the owning file's bits

Errno FileMetadata::setXAttrSummaryBit(int value, int64_t)
{
  if (getXAttrSummaryBit() == (value != 0 ? 1 : 0))
    return E_OK;
  IB_hasXAttr.set(inode.summaryBits, value != 0 ? 1 : 0);
  if (value == 0)
    IB_dmOpaqueAttrSummary.set(inode.summaryBits, 0);
  setInodeDirtyAndVerify(1);
  if (value == 0)
    return E_OK;
  const ByteRange whole = {0, ~0ULL};
  return flushFile(0, whole, nullptr, nullptr, nullptr);
}

Errno FileMetadata::setXAttrBits(int setHasXAttr, int summaryFlags, int64_t)
{
  uint8_t bits = inode.summaryBits;
  const uint8_t before = bits;
  if (setHasXAttr)
    IB_hasXAttr.set(bits, 1);
  if ((summaryFlags & XAttrSumDmOpaque) != 0)
    IB_dmOpaqueAttrSummary.set(bits, 1);
  if ((summaryFlags & XAttrSumDmWrite) != 0)
    IB_dmWriteEventSummary.set(bits, 1);
  if ((summaryFlags & XAttrSumDmRead) != 0)
    IB_dmReadEventSummary.set(bits, 1);
  if ((summaryFlags & XAttrSumDmTruncate) != 0)
    IB_dmTruncateEventSummary.set(bits, 1);
  if ((summaryFlags & XAttrSumDmEventList) != 0)
    IB_dmEventListSummary.set(bits, 1);
  bool changed = bits != before;
  inode.summaryBits = bits;
  if ((summaryFlags & XAttrSumCtime) != 0)
  {
    newCtime();
    changed = true;
  }
  if (!changed)
    return E_OK;
  setInodeDirtyAndVerify(1);
  const ByteRange whole = {0, ~0ULL};
  return flushFile(0, whole, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- reading

namespace {

void noAttrs(int count, XAttrArg *attrsP)
{
  for (int i = 0; i < count; i++)
    attrsP[i].valueLen = -1;
}

}  // namespace

namespace {

// The file's own attribute block reached for reading under opP, which
// takes a use of the stripe group first: 0, 238 when the file has none,
// or the error.
Errno readOwnXAttrBlock(OpenFile *ofP, FSOperation *opP)
{
  StripeGroup *sgP = ofP->sgP.get();
  Errno err = opP->CheckSGUse(sgP);
  if (err != E_OK)
    return err;
  const int64_t blockNum = ofP->getInodeNum();
  int gotFlush = 0;
  err = accessXAttrFile(sgP, ofP->getSnapId(), opP, blockNum, AttrGet);
  if (err == E_OK)
    err = getXAttrBlock(sgP, opP, &gotFlush, blockNum, AttrGet);
  return err;
}

// The end of the entries of a block, each checked to lie in the used
// bytes: 214 otherwise.
Errno xattrEntriesEnd(const char *bP, int used, int *endP)
{
  int at = XAttrFirstEntry;
  while (at + static_cast<int>(sizeof(XAttrEntryHead)) <= used)
  {
    const int nameLen = static_cast<uint8_t>(bP[at]);
    if (nameLen == 0)
      break;
    const int lenAt = xattrValueLenAt(at, nameLen);
    if (nameLen == XAttrBadNameLen || xattrValueAt(lenAt) > used)
      return E_VALIDATE;
    const int valueLen = LoadBe16(bP + lenAt);
    const int next = xattrValueAt(lenAt) + xattrPad(valueLen);
    if (valueLen > XAttrMaxValueLen || next > used)
      return E_VALIDATE;
    at = next;
  }
  *endP = at;
  return E_OK;
}

}  // namespace

Errno xattrEntriesOf(OpenFile *ofP, std::string *entriesP)
{
  entriesP->clear();
  if (ofP->metadata.getXAttrSummaryBit() == 0)
    return E_OK;
  FSOperation op;
  Errno err = readOwnXAttrBlock(ofP, &op);
  if (err == E_HOLE)
    err = E_OK;
  else if (err == E_OK)
  {
    const char *bP = op.bgP->bufAddr();
    int end = XAttrFirstEntry;
    err = xattrEntriesEnd(bP, xattrUsedBytes(op.fsOfP), &end);
    if (err == E_OK)
      entriesP->assign(bP + XAttrFirstEntry, static_cast<size_t>(end - XAttrFirstEntry));
  }
  op.relAllLocks();
  return err;
}

Errno xattrGetByInode(StripeGroup *sgP, int32_t inodeNum, int appId, const char *nameP, int nameLen, char *valueP,
                      int *lenP)
{
  if (inodeNum < 0 || nameLen < 0 || nameLen > XAttrMaxNameLen)
    return E_INVAL;
  FSOperation op;
  int gotFlush = 0;
  Errno err = op.CheckSGUse(sgP);
  if (err == E_OK)
    err = accessXAttrFile(sgP, 0, &op, inodeNum, AttrGet);
  if (err == E_OK)
    err = getXAttrBlock(sgP, &op, &gotFlush, inodeNum, AttrGet);
  // No attribute file, or no block of this inode: no attribute.
  if (err == E_HOLE || err == E_XATTR_NO_FILE)
  {
    *lenP = -1;
    err = E_OK;
  }
  else if (err == E_OK)
    err = xattrGetOne(op.bgP->bufAddr(), xattrUsedBytes(op.fsOfP), appId, nameP, nameLen, valueP, lenP);
  op.relAllLocks();
  return err;
}

Errno FileMetadata::getAttrs(int appId, int count, XAttrArg *attrsP)
{
  if (count < 0)
    return E_INVAL;
  if (getXAttrSummaryBit() == 0)
  {
    noAttrs(count, attrsP);
    return E_OK;
  }
  FSOperation op;
  Errno err = readOwnXAttrBlock(getOfP(), &op);
  if (err == E_HOLE)
  {
    noAttrs(count, attrsP);
    op.relAllLocks();
    return E_OK;
  }
  if (err == E_OK)
  {
    const char *blockP = op.bgP->bufAddr();
    const int used = xattrUsedBytes(op.fsOfP);
    for (int i = 0; i < count && err == E_OK; i++)
    {
      XAttrArg &a = attrsP[i];
      if (a.nameLen < 0 || a.nameLen > XAttrMaxNameLen)
        err = E_INVAL;
      else
        err = xattrGetOne(blockP, used, appId, a.nameP, a.nameLen, a.valueP, &a.valueLen);
    }
  }
  op.relAllLocks();
  return err;
}

int FileMetadata::checkDioAttr()
{
  if (getXAttrSummaryBit() == 0)
    return 0;
  char value = 0;
  static const char name[] = "DIRECTIO";
  XAttrArg a{name, static_cast<int>(sizeof name - 1), &value, 1};
  if (getAttrs(3, 1, &a) != E_OK || a.valueLen <= 0)
    return 0;
  return (value & 0x1) != 0 ? 1 : 0;
}

Errno FileMetadata::getAllAttrs(int appId, int *countP, int *returnedP, char *namesP, int *nameBytesP,
                                int *nameLensP, char *valuesP, int *valueBytesP, int *valueLensP)
{
  *returnedP = 0;
  if (*countP < 0 || *nameBytesP < 0 || *valueBytesP < 0)
    return E_INVAL;
  auto none = [&] {
    *countP = 0;
    *nameBytesP = 0;
    *valueBytesP = 0;
    return E_OK;
  };
  if (getXAttrSummaryBit() == 0)
    return none();
  FSOperation op;
  Errno err = readOwnXAttrBlock(getOfP(), &op);
  if (err == E_HOLE)
    err = none();
  else if (err == E_OK)
    err = xattrListBlock(op.bgP->bufAddr(), xattrUsedBytes(op.fsOfP), appId, countP, returnedP, namesP, nameBytesP,
                         nameLensP, valuesP, valueBytesP, valueLensP);
  op.relAllLocks();
  return err;
}

// ---------------------------------------------------------------- setting

namespace {

struct XAttrSetRun
{
  int summaryFlags;
  int count;
  int oneAppId;              // setAttrs: every attribute's id
  const uint8_t *appIdsP;    // PVXSetXAttr: one id per attribute
  const XAttrArg *attrsP;
  bool kernel;
  int forceLog;
};

// The entries of appId in the held block.
Errno xattrCountOf(BufferDesc *bdP, int appId, int *countP)
{
  int pos = -1, end = 0;
  return XAttrFind(bdP->bufAddr(), xattrUsedBytes(bdP->ofP.get()), appId, nullptr, 0, &pos, &end, countP, nullptr);
}

Errno xattrSetAll(OpenFile *ofP, const XAttrSetRun &r)
{
  StripeGroup *sgP = ofP->sgP.get();
  FileMetadata &m = ofP->metadata;
  FSOperation op;
  Errno err = op.CheckSGUse(sgP);
  if (err != E_OK)
    return err;
  const int64_t blockNum = ofP->getInodeNum();
  int gotFlush = 0;
  int64_t lastLsn = 0;
  bool emptied = false;
  // Entries of application ids 1 and 2 left after the last change of
  // one (-1: none changed).
  int left[3] = {-1, -1, -1};
  int pending = r.summaryFlags & 0xFF;
  auto note = [&](int64_t lsn, int e) {
    if (lsn > lastLsn)
      lastLsn = lsn;
    emptied = e != 0;
  };
  err = accessXAttrFile(sgP, ofP->getSnapId(), &op, blockNum, AttrSet);
  if (err == E_OK && r.kernel && (r.summaryFlags & XAttrRemoveAllFirst) != 0)
  {
    err = getXAttrBlock(sgP, &op, &gotFlush, blockNum, AttrDel);
    if (err == E_HOLE)
      err = E_OK;
    else if (err == E_OK)
    {
      int64_t lsn = 0;
      int e = 0;
      err = xattrSetOne(sgP, op.bgP, 0, nullptr, -1, nullptr, -1, &lsn, &e, nullptr);
      op.releaseBuffer(1, lm_nl);
      note(lsn, e);
    }
  }
  for (int i = 0; i < r.count && err == E_OK; i++)
  {
    const XAttrArg &a = r.attrsP[i];
    const int appId = r.kernel ? r.appIdsP[i] : r.oneAppId;
    if (a.nameLen < 1 || a.nameLen > XAttrMaxNameLen || a.valueLen > XAttrMaxValueLen)
    {
      err = E_INVAL;
      break;
    }
    if (a.valueLen >= 0 && (m.getXAttrSummaryBit() == 0 || pending != 0))
    {
      err = m.setXAttrBits(1, pending, 0);
      pending = 0;
      if (err != E_OK)
        break;
    }
    err = getXAttrBlock(sgP, &op, &gotFlush, blockNum, a.valueLen >= 0 ? AttrSet : AttrDel);
    if (err == E_HOLE && a.valueLen < 0)
    {
      err = E_OK;
      continue;
    }
    if (err != E_OK)
      break;
    int64_t lsn = 0;
    int e = 0, n = 0;
    err = xattrSetOne(sgP, op.bgP, appId, a.nameP, a.nameLen, a.valueP, a.valueLen, &lsn, &e, &n);
    // The DM attributes are those of application 1: the last entry of
    // application 2 gone takes the summary only when none of them is left.
    if (err == E_OK && appId == 2 && n == 0)
      err = xattrCountOf(op.bgP, 1, &left[1]);
    op.releaseBuffer(1, lm_nl);
    if (err != E_OK)
      break;
    if (a.valueLen >= 0 || lsn != 0)
      note(lsn, e);
    if (appId == 1 || appId == 2)
      left[appId] = n;
  }
  if (err == E_OK && pending != 0)
    err = m.setXAttrBits(1, pending, 0);
  if (err == E_OK && emptied && (!r.kernel || r.forceLog))
  {
    int64_t lsn = 0;
    err = clearXAttrBlock(sgP, ofP, &op, &gotFlush, 1, &lsn);
    if (lsn > lastLsn)
      lastLsn = lsn;
  }
  if (err == E_OK && left[1] == 0 && (left[2] == 0 || !r.kernel) &&
      IB_dmOpaqueAttrSummary.get(m.inode.summaryBits) != 0)
  {
    IB_dmOpaqueAttrSummary.set(m.inode.summaryBits, 0);
    m.setInodeDirty();
  }
  // Also after an error: what was logged is made durable.
  if (!r.kernel || r.forceLog)
    xattrForceLog(sgP, lastLsn, &err);
  if (gotFlush && op.fsOfP != nullptr)
    op.fsOfP->ReleaseFlushFlag(0);
  op.relAllLocks();
  return err;
}

}  // namespace

Errno FileMetadata::setAttrs(int appId, int summaryFlags, int count, const XAttrArg *attrsP)
{
  if (count < 0)
    return E_INVAL;
  XAttrSetRun r{summaryFlags & 0xFF, count, appId, nullptr, attrsP, false, 1};
  return xattrSetAll(getOfP(), r);
}

Errno PVXSetXAttr(StripeGroup *sgP, OpenFile *ofP, int summaryFlags, int count, const uint8_t *appIdsP,
                  const XAttrArg *attrsP, int dmOpaqueFlags, int forceLog)
{
  if (ofP->getSnapId() != 0)
    return 314;
  if (ofP->sgP.get() != sgP || count < 0)
    return E_INVAL;
  FileMetadata &m = ofP->metadata;
  if ((dmOpaqueFlags & 0x3) != 0)
  {
    if (ofP->inodeLk.obj_status != LkObj::valid)
      return E_INVAL;
    if ((dmOpaqueFlags & 0x1) != 0)
      IB_dmOpaqueAttr1.set(m.inode.placeBits, static_cast<unsigned>(dmOpaqueFlags >> 2) & 3);
    if ((dmOpaqueFlags & 0x2) != 0)
      IB_dmOpaqueAttr2.set(m.inode.placeBits, static_cast<unsigned>(dmOpaqueFlags >> 4) & 3);
    m.setInodeDirty();
  }
  XAttrSetRun r{summaryFlags, count, 0, appIdsP, attrsP, true, forceLog};
  return xattrSetAll(ofP, r);
}

Errno PVXClearXAttrs(StripeGroup *sgP, OpenFile *ofP)
{
  if (ofP->getSnapId() != 0 || ofP->metadata.getXAttrSummaryBit() == 0)
    return E_OK;
  FSOperation op;
  Errno err = op.CheckSGUse(sgP);
  if (err != E_OK)
    return err;
  int gotFlush = 0;
  err = accessXAttrFile(sgP, 0, &op, ofP->getInodeNum(), AttrDel);
  if (err == E_HOLE)
    return E_OK;
  if (err == E_OK)
  {
    int64_t lsn = 0;
    err = clearXAttrBlock(sgP, ofP, &op, &gotFlush, 0, &lsn);
  }
  if (gotFlush && op.fsOfP != nullptr)
    op.fsOfP->ReleaseFlushFlag(0);
  op.relAllLocks();
  return err;
}

// ---------------------------------------------------------------- tokens and destroyed files

void relinquishAttrByteRange(StripeGroup *sgP, const int32_t *inodesP)
{
  const int n = FileSystem::XAttrBatchSize;
  FSOperation op;
  if (op.CheckSGUse(sgP) != E_OK)
    return;
  if (accessXAttrFile(sgP, 0, &op, inodesP[n - 1], AttrGet) != E_OK)
    return;
  OpenFile *xofP = op.fsOfP;
  const int64_t bytes = xofP->metadata.getDataBytesPerFileBlock();
  if (bytes > 0)
  {
    // One range per run of consecutive numbers, each a whole block per
    // inode; a refusal other than 54 ends the walk.
    ByteRange r{0, 0};
    bool open = false;
    bool going = true;
    int32_t prev = -1;
    auto give = [&] {
      const Errno e = releaseBRT(xofP, r, 0x100);
      going = e == E_OK || e == E_WOULDBLOCK;
    };
    for (int i = 0; i < n && going; i++)
    {
      const int32_t ino = inodesP[i];
      if (ino < 0 || (open && ino == prev))
        continue;
      if (open && ino == prev + 1)
        r.end += static_cast<uint64_t>(bytes);
      else
      {
        if (open)
          give();
        r = ByteRange{static_cast<uint64_t>(ino) * static_cast<uint64_t>(bytes),
                      static_cast<uint64_t>(ino) * static_cast<uint64_t>(bytes) + static_cast<uint64_t>(bytes) - 1};
        open = true;
      }
      prev = ino;
    }
    if (open && going)
      give();
  }
  op.relAllLocks();
}

void installXAttrHooks()
{
  fileLifeCalls.PVXClearXAttrs = [](FileMetadata *mP) {
    OpenFile *ofP = mP->getOfP();
    return PVXClearXAttrs(ofP->sgP.get(), ofP);
  };
  fileLifeCalls.relinquishAttrByteRange = relinquishAttrByteRange;
}
