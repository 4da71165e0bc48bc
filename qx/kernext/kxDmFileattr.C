// The module's dm_get_fileattr: a file's DMAPI stat record built here from
// its cached inode, read under the inode lock in rs so that every field
// comes from one state.  The daemon is asked only whether the token holds
// the shared right; the change counter comes from the segment's counters
// that the daemon's numbers come from too, and the event list from the
// file's own "eventlist" attribute when its inode says it has one.
#include <errno.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/FileUID.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/disk/fserrlog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxAttr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmFileCalls.h"
#include "qx/kernext/kxDmFileRequests.h"
#include "qx/kernext/kxDmGlue.h"
#include "qx/kernext/kxDmapi.h"
#include "qx/kernext/kxFattr.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxXAttr.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

constexpr dmPassList kGetFileattrPass =
    dmPass(EPERM, ESRCH, EIO, EBADF, ENOMEM, EACCES, EFAULT, EINVAL, ENOSYS, 46);

// The mask bits the call answers: all stat fields, managed regions, the
// persistent attribute, the event mask, dtime and the change counter.
const uint32_t kAtCflag = 0x2, kAtDtime = 0x8, kAtEmask = 0x10, kAtPattr = 0x200, kAtPmanr = 0x400,
               kAtStat = 0x1000;
const uint32_t kGetFileattrMask = kAtStat | kAtPmanr | kAtPattr | kAtEmask | kAtDtime | kAtCflag;

const uint32_t kRightShared = 1;

// What the built-in attributes' states and the file's own event list
// count as in the record.
const int kBuiltinAbsent = 0, kBuiltinInvalid = 1, kBuiltinZero = 2;
const uint32_t kOwnListEvents = 23, kDefaultListEvents = 3;
const uint32_t kAllEvents = 0x7FFFFF;
const uint32_t kReadEvent = 0x10000, kWriteEvent = 0x20000, kTruncateEvent = 0x40000;

// The error-log kinds of a corrupt record (as the daemon logs them).
const int kLogEventList = 2, kLogBuiltin = 3;

// The error log names the volume by the file system's local device name
// or else its name, read through the segment's checks.
Errno corruptRecord(StripeGroup *sgP, const OpenFile *ofP, int what, const void *bytes, uint32_t len)
{
  char volume[256];
  if (copySegmentName(sgP->localDevNameP.get(), volume, sizeof(volume)) < 0 &&
      copySegmentName(sgP->nameP.get(), volume, sizeof(volume)) < 0)
    volume[0] = '\0';
  LogFSError(FSErrDmapiRecord, volume, "4 2 v", static_cast<int>(ofP->getInodeNum()), what, bytes,
             static_cast<int32_t>(len));
  return E_IO;
}

// The stat fields of the cached inode: the full mode word, the cached
// device word of a special file, the size as stat shows it and the
// allocated full blocks as cached.
Errno fillStat(StripeGroup *sgP, const OpenFile *ofP, dmStat *sP)
{
  const FileMetadata &md = ofP->metadata;
  const CachedInodeHeader &h = md.inode;
  StatGeometry g{md.subblocksPerFileBlock, md.dataBytesPerFileBlock, sgP->sgDesc.subblockSize, false, false};
  StatSpaceInput in = {h.nFullBlocks, h.lastBlockSubblocks, h.currentDataReplicas, h.currentMetadataReplicas,
                       h.mode, h.fileSize};
  uint32_t blocks512 = 0;
  int64_t size = 0;
  Errno err = statSpace(in, g, &blocks512, &size);
  if (err != E_OK)
    return err;
  sP->dev = sgP->getDevId();
  sP->ino = static_cast<uint64_t>(static_cast<int64_t>(ofP->getInodeNum()));
  sP->mode = h.mode;
  sP->nlink = h.nlink;
  sP->uid = h.uid;
  sP->gid = h.gid;
  sP->rdev = InodeModeIsDevice(h.mode) ? h.var.dev.devNum : 0;
  sP->size = static_cast<uint64_t>(size);
  sP->atime = static_cast<int32_t>(h.atimeSecs);
  sP->mtime = static_cast<int32_t>(h.mtimeSecs);
  sP->ctime = static_cast<int32_t>(h.ctimeSecs);
  sP->dtime = sP->ctime;
  sP->blksize = static_cast<uint32_t>(md.dataBytesPerFileBlock);
  sP->blocks = static_cast<uint64_t>(h.nFullBlocks);
  return E_OK;
}

// A built-in attribute's state as the record shows it: -1 absent, else
// its value; the state never stored is corrupt.
Errno builtinOf(StripeGroup *sgP, const OpenFile *ofP, const InodeBits &field, int32_t *outP)
{
  const uint8_t b = ofP->metadata.inode.placeBits;
  const int state = static_cast<int>(field.get(b));
  if (state == kBuiltinInvalid)
    return corruptRecord(sgP, ofP, kLogBuiltin, &b, 1);
  *outP = state == kBuiltinAbsent ? -1 : state - kBuiltinZero;
  return E_OK;
}

// The file's event list: all events, none, or its stored "eventlist"
// (4 bytes, big-endian); the data events follow the region summaries.
Errno eventListOf(KernelOperation *opP, StripeGroup *sgP, OpenFile *ofP, dmStat *sP)
{
  const uint8_t sum = ofP->metadata.inode.summaryBits;
  const unsigned own = IB_dmEventListSummary.get(sum);
  uint32_t events = own == 3 ? kAllEvents : 0;
  Errno err = E_OK;
  if (own == 1)
  {
    XAttrAccess reader;
    const char *valueP = nullptr;
    int len = -1;
    err = reader.prepare(opP, ofP);
    if (err == E_OK)
      err = reader.getattr(2, "eventlist", 9, &valueP, &len);
    if (err == E_OK && len == 4)
      events = LoadBe32(valueP);
    else if (err == E_OK && len >= 0)
      err = corruptRecord(sgP, ofP, kLogEventList, valueP, static_cast<uint32_t>(len < 64 ? len : 64));
  }
  events &= ~(kReadEvent | kWriteEvent | kTruncateEvent);
  events |= (IB_dmReadEventSummary.get(sum) ? kReadEvent : 0) | (IB_dmWriteEventSummary.get(sum) ? kWriteEvent : 0) |
            (IB_dmTruncateEventSummary.get(sum) ? kTruncateEvent : 0);
  sP->eventMask = events;
  sP->eventCount = own != 0 ? kOwnListEvents : kDefaultListEvents;
  return err;
}

// The field groups the mask asks for, from the locked file.
Errno fillRecord(KernelOperation *opP, StripeGroup *sgP, OpenFile *ofP, uint32_t mask, dmStat *sP)
{
  const uint8_t sum = ofP->metadata.inode.summaryBits;
  Errno err = E_OK;
  if ((mask & kAtStat) != 0)
    err = fillStat(sgP, ofP, sP);
  else if ((mask & kAtDtime) != 0)
    sP->dtime = static_cast<int32_t>(ofP->metadata.inode.ctimeSecs);
  if (err == E_OK && (mask & kAtCflag) != 0)
    err = dmKxNewChangeCounter(kSharedSeg(), sP->changeCounter);
  if (err == E_OK && (mask & kAtPattr) != 0)
  {
    sP->persistent = IB_dmOpaqueAttrSummary.get(sum);
    err = builtinOf(sgP, ofP, IB_dmOpaqueAttr1, &sP->opaqueAttr1);
    if (err == E_OK)
      err = builtinOf(sgP, ofP, IB_dmOpaqueAttr2, &sP->opaqueAttr2);
  }
  if (err == E_OK && (mask & kAtPmanr) != 0)
    sP->managedRegions = IB_dmReadEventSummary.get(sum) || IB_dmWriteEventSummary.get(sum) ||
                                 IB_dmTruncateEventSummary.get(sum)
                             ? 1
                             : 0;
  if (err == E_OK && (mask & kAtEmask) != 0)
    err = eventListOf(opP, sgP, ofP, sP);
  return err;
}

// The file locked in rs (an inode in use whose generation the handle
// names), its record filled, the lock given back.
Errno statFile(KernelOperation *opP, const dmHandleRec &h, uint32_t mask, dmStat *sP)
{
  StripeGroup *sgP = opP->getSGP();
  FileUID id;
  Errno err = dmFileUidOfHandle(sgP, h, true, &id);
  if (err != E_OK)
    return err;
  WhatLocked wl;
  wl.reset();
  OpenFile *ofP = nullptr;
  err = lockFile(opP, opLockRead, id, lm_rs, &ofP, &wl, 0);
  if (err != E_OK)
    return err;
  const int status = ofP->metadata.inode.getStatus();
  if (status != INODE_USERFILE)
    err = E_BADF;
  if (err == E_OK)
    err = fillRecord(opP, sgP, ofP, mask, sP);
  unlockFile(ofP, wl);
  return err;
}

}  // namespace

// (session id address, handle address, handle length, token address,
// mask, stat record address)
int brix_dm_get_fileattr(const dmCallRow &row, const uint64_t *a)
{
  dmFileCallArgs fa;
  if (int rc = dmCopyInSidAndToken(a, &fa))
    return -rc;
  const uint64_t mask = a[4];
  Errno err = dmFirstChecksAndToken(row, fa);
  if (err == E_OK && (mask == 0 || (mask & ~static_cast<uint64_t>(kGetFileattrMask)) != 0))
    err = E_INVAL;
  KernelOperation op;
  dmHandleRec h = {};
  if (err == E_OK)
    err = dmBeginOnFile(row, fa, false, op, &h);
  if (err == E_OK && !(fa.token == dmNoToken))
    err = kPVXdmCheckAccessRights(&op, fa.sid, fa.token, h, kRightShared);
  dmStat st;
  memset(&st, 0, sizeof(st));
  if (err == E_OK)
    err = statFile(&op, h, static_cast<uint32_t>(mask), &st);
  if (err == E_OK)
  {
    // A single record: no link, no handle, an empty name behind it.
    st.name.offset = sizeof(st);
    err = dmCopyOut(&st, a[5], sizeof(st));
  }
  return dmCallResult(err, kGetFileattrPass, true);
}
