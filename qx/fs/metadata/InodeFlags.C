// The inode flags of a file (FileMetadata.h): raised in the cached inode,
// made durable at once on the metanode by rewriting the flag bytes of the
// record, and refreshed from the record when another node may have set
// some.  A missed replica write must be recorded even when memory is
// short, so the missed-update flags go through the class's own buffer.
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

Buffer *(*FileMetadata::newInodeBufferP)(int len) = nullptr;

namespace {

const uint32_t btLLInode = 11;  // the buffer type of an inode image
const Errno E_NOT_MNODE = 235;  // the file's metanode moved
// Ends a logged write through which nothing was written: the logged
// updates of the block stay pending.
const Errno E_NOT_WRITTEN = 56;

Buffer *newInodeBuffer(int len)
{
  if (FileMetadata::newInodeBufferP != nullptr)
    return FileMetadata::newInodeBufferP(len);
  return newUMALLOCBuffer(len, btLLInode);
}

}  // namespace

namespace {

// The in-memory flags (IF_*) and their bits of the inode's flag byte;
// illPlaced lies in the placement byte.
const struct
{
  uint32_t flag;
  const InodeBits *bits;
} flagByteMap[] = {{IF_exposed, &IB_exposed},
                   {IF_illReplicated, &IB_illReplicated},
                   {IF_unbalanced, &IB_unbalanced},
                   {IF_dataUpdateMiss, &IB_dataUpdateMiss},
                   {IF_metaUpdateMiss, &IB_metaUpdateMiss}};

void changeFlagBits(uint8_t *flagBitsP, uint8_t *placeBitsP, uint32_t flags, unsigned value)
{
  for (const auto &m : flagByteMap)
    if ((flags & m.flag) != 0)
      m.bits->set(*flagBitsP, value);
  if ((flags & IF_illPlaced) != 0)
    IB_illPlaced.set(*placeBitsP, value);
}

}  // namespace

void FileMetadata::setFlagBits(uint8_t *flagBitsP, uint8_t *placeBitsP, uint32_t flags)
{
  changeFlagBits(flagBitsP, placeBitsP, flags, 1);
}

uint32_t FileMetadata::clearSettledInodeFlags()
{
  const uint32_t settled = inodeFlagsFromHeader() & ~assignedInodeFlags & IF_all;
  if (settled == 0)
    return 0;
  changeFlagBits(&inode.flagBits, &inode.placeBits, settled, 0);
  committedInodeFlags &= ~settled;
  setInodeDirty();
  return settled;
}

Errno FileMetadata::forceInodeFlags(int whichFlags, unsigned noBeginRecord, unsigned local)
{
  OpenFile *fP = ofP.get();
  const uint32_t w = static_cast<uint32_t>(whichFlags) & IF_all;
  for (;;)
  {
    fP->mutex.acquire();
    if ((inodeFlagsFromHeader() & w) == w && (assignedInodeFlags & w) == w && (committedInodeFlags & w) == w)
    {
      fP->mutex.release();
      return E_OK;
    }
    setFlagBits(&inode.flagBits, &inode.placeBits, w);
    assignedInodeFlags |= w;
    fP->mutex.release();

    if (!mnodeStatusIs(fP, MN_NOT))
      break;
    Errno err = mnForceInodeFlags(static_cast<int>(w), noBeginRecord);
    if (err == E_NOT_MNODE)
    {
      err = mnTryToBecomeMnode(fP, lm_ww, MN_TRY_TOKEN_ONLY);
      if (err == E_OK)
        continue;
      return err;
    }
    if (err == E_OK)
    {
      fP->mutex.acquire();
      committedInodeFlags |= w;
      fP->mutex.release();
    }
    return err;
  }
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE), "ofP->mnodeStatusIs(0x2 | 0x4)");
  return forceInodeFlagsOnMnode(w, noBeginRecord, local);
}

// Logged inode updates not yet written (the logger is on the log's
// logged-update list) whose records the log still holds: the record on
// disk is behind them, so it is written whole.  A begin record of this
// write alone does not count.
bool FileMetadata::loggedUpdatesUnwritten(LogFile *logP)
{
  int64_t tail = logP->getTail();
  UpdateLogger::classMutex.acquire();
  int64_t first = inodeLogger.firstUpdateLsn;
  int64_t upd = inodeLogger.lastUpdateLsn;
  int64_t done = inodeLogger.doneLsn;
  UpdateLogger::classMutex.release();
  return first != 0 && upd > done && upd >= tail;
}

Errno FileMetadata::forceInodeFlagsOnMnode(uint32_t w, unsigned noBeginRecord, unsigned local)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  if ((w & ~committedInodeFlags) == 0)
    return E_OK;
  const int inodeSize = sg->getSGDescP()->inodeSize;
  const int inodeNum = static_cast<int>(fP->getInodeNum());

  // The missed-update flags must get through when memory is short: they
  // use the class buffer, as does every call that must not allocate.
  Buffer *ownP = nullptr;
  const bool classBuf = noBeginRecord != 0 || (w & (IF_dataUpdateMiss | IF_metaUpdateMiss)) != 0;
  if (!classBuf)
  {
    ownP = newInodeBuffer(inodeSize);
    if (ownP == nullptr)
      return E_NOMEM;
  }

  Errno err = E_OK;
  bool begun = false;
  bool viaLogger = false;  // something went through the logged path
  LogFile *logP = sg->logFileP.get();
  if (logP != nullptr)
  {
    err = inodeLogger.beginWrite(logP, FileInodeBlock, inodeNum, noBeginRecord == 0 ? 1 : 0, 0, &inodeDAm,
                                 nullptr, 0);
    if (err != E_OK)
    {
      delete ownP;
      return err;
    }
    begun = true;
    loggedUpdatesPresent = 1;
  }
  Buffer *bufP = ownP;
  if (classBuf)
  {
    InodeIOBufMutex.acquire();
    bufP = InodeIOBufP;
    LOGASSERT_TEXT(bufP != nullptr, "InodeIOBufP != NULL");
  }

  if ((w & ~committedInodeFlags) == 0)
  {
    // Another thread committed them meanwhile.
  }
  else if (logP != nullptr && mnodeStatusIs(fP, MN_ACTIVE) &&
           ((noBeginRecord != 0 && local != 0) || loggedUpdatesUnwritten(logP)))
  {
    err = writeInode(bufP, 0x01 | 0x02);
    viaLogger = true;
  }
  else
  {
    LLOpenFile *inodeFileP = inodeFileOf(&err);
    if (inodeFileP != nullptr)
    {
      LOGASSERT_TEXT(bufP->getDataLen() >= inodeSize, "inodeBufP->getDataLen() >= inodeSize");
      err = inodeFileP->readRecord(inodeNum, bufP, 0, inodeSize, Inode::validateInode,
                                   reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize)), &inodeDAm);
    }
    auto *tP = reinterpret_cast<Inode *>(dataOf(bufP));
    // A record of another generation is another file now: its flags are
    // not ours to set.
    if (err == E_OK && !genSame(inode.generation.get(), tP->generation.get()))
      err = E_NOENT;
    if (err == E_OK)
    {
      setFlagBits(&tP->flagBits, &tP->placeBits, w);
      tP->seal(inodeSize);
      err = inodeFileP->writeRecord(inodeNum, bufP, inodeSize, &inodeDAm, nullptr, FileInodeBlock, 0);
    }
    if (err == E_OK)
    {
      fP->mutex.acquire();
      committedInodeFlags = flagWord(tP->flagBits, tP->placeBits);
      fP->mutex.release();
    }
  }

  if (classBuf)
    InodeIOBufMutex.release();
  delete ownP;
  if (begun)
  {
    // Nothing written through the logged path: the inode's logged
    // updates stay pending.
    Errno endErr = inodeLogger.endWrite(err != E_OK ? err : viaLogger ? E_OK : E_NOT_WRITTEN, noBeginRecord == 0 ? 1 : 0);
    if (err == E_OK && viaLogger)
      err = endErr;
  }
  if (err == E_OK)
    LOGASSERT_TEXT((w & ~committedInodeFlags) == 0, "err != E_OK || (whichFlags & ~committedInodeFlags) == 0");
  return err;
}

Errno FileMetadata::logMissingUpdate(int whichFlags, unsigned noBeginRecord)
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  Errno err = forceInodeFlags(whichFlags, noBeginRecord, 1);
  if (err == E_OK)
    return E_OK;
  fP->sgP.get()->SGPanic(__FILE__, __LINE__, err, 0, 0);
  return E_PANIC;
}

Errno FileMetadata::refreshInodeFlags(Buffer *bufP)
{
  OpenFile *fP = ofP.get();
  const int inodeSize = fP->sgP.get()->getSGDescP()->inodeSize;
  Errno err = E_OK;
  LLOpenFile *inodeFileP = inodeFileOf(&err);
  if (inodeFileP == nullptr)
    return err;
  Buffer *ownP = nullptr;
  if (bufP == nullptr)
  {
    ownP = bufP = newInodeBuffer(inodeSize);
    if (bufP == nullptr)
      return E_NOMEM;
  }
  const int inodeNum = static_cast<int>(fP->getInodeNum());
  err = inodeFileP->readRecord(inodeNum, bufP, 0, inodeSize, Inode::validateInode,
                               reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize)), &inodeDAm);
  if (err == E_OK)
  {
    const auto *tP = reinterpret_cast<const Inode *>(dataOf(bufP));
    fP->mutex.acquire();
    setFlagBits(&inode.flagBits, &inode.placeBits, flagWord(tP->flagBits, tP->placeBits));
    assignedInodeFlags = inodeFlagsFromHeader();
    fP->mutex.release();
  }
  delete ownP;
  return err;
}

void FileMetadata::clearInodeFlags()
{
  // The caller holds the open file's mutex.
  for (const InodeBits *b : {&IB_exposed, &IB_illReplicated, &IB_unbalanced, &IB_dataUpdateMiss, &IB_metaUpdateMiss})
    b->set(inode.flagBits, 0);
  IB_illPlaced.set(inode.placeBits, 0);
  inodeDAm.outOfBandUpdate = 0;
  assignedInodeFlags = 0;
  committedInodeFlags = 0;
}
