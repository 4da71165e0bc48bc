// One record of the data-management scans from an inode on disk
// (dmBulkRecord.h).
#include "qx/dmapi/dmBulkRecord.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/dmapi/dmAttrCalls.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int kBulkDmAttrApp = 1;
const int kBulkEventListApp = 2;
const int kBulkNameLen = 8;
const uint32_t kBulkValueRoom = 1023;

// The built-in attributes' states (inode byte 32).
const int kBulkStateAbsent = 0;
const int kBulkStateInvalid = 1;
const int kBulkStateZero = 2;

const uint32_t kBulkAllEvents = 0x7FFFFF;
const uint32_t kBulkReadEvent = 0x10000, kBulkWriteEvent = 0x20000, kBulkTruncateEvent = 0x40000;
const uint32_t kBulkOwnList = 23, kBulkDefaultList = 3;

uint32_t bulkRoundUp8(uint32_t n)
{
  return (n + 7) & ~7u;
}

int bulkBuiltinState(const Inode *imageP, int which)
{
  return which == 1 ? IB_dmOpaqueAttr1.get(imageP->placeBits) : IB_dmOpaqueAttr2.get(imageP->placeBits);
}

// A built-in attribute as the record shows it: -1 absent, else its value.
Errno bulkBuiltinField(const Inode *imageP, int which, int32_t *outP)
{
  const int state = bulkBuiltinState(imageP, which);
  if (state == kBulkStateInvalid)
    return E_IO;
  *outP = state == kBulkStateAbsent ? -1 : state - kBulkStateZero;
  return E_OK;
}

// A directory's size: its subblocks (the full blocks, the last block's
// subblocks of each data replica when it is not full) over the metadata
// replicas, in bytes.
uint64_t bulkDirectorySize(const Inode *imageP, uint64_t subblockSize)
{
  const uint64_t perBlock = 1ull << IB_fblockSize.get(imageP->flagBits);
  uint64_t sub = static_cast<uint64_t>(imageP->nFullBlocks.get()) * perBlock;
  const uint64_t last = imageP->lastBlockSubblocks;
  if (last != 0 && last < perBlock)
    sub += last * imageP->currentDataReplicas;
  const uint64_t replicas = imageP->currentMetadataReplicas != 0 ? imageP->currentMetadataReplicas : 1;
  return (sub + replicas - 1) / replicas * subblockSize;
}

void bulkFillStat(int32_t ino, const Inode *imageP, StripeGroup *sgP, dmStat *sP)
{
  const uint32_t mode = imageP->mode.get();
  const uint64_t subblock = static_cast<uint64_t>(sgP->sgDesc.subblockSize);
  sP->dev = sgP->getDevId();
  sP->ino = static_cast<uint64_t>(ino);
  sP->mode = mode;
  sP->nlink = imageP->nlink.get();
  sP->uid = imageP->uid.get();
  sP->gid = imageP->gid.get();
  sP->atime = static_cast<int32_t>(imageP->atimeSecs.get());
  sP->mtime = static_cast<int32_t>(imageP->mtimeSecs.get());
  sP->ctime = static_cast<int32_t>(imageP->ctimeSecs.get());
  sP->dtime = sP->ctime;
  sP->blksize = static_cast<uint32_t>((1ull << IB_fblockSize.get(imageP->flagBits)) * subblock);
  sP->blocks = static_cast<uint64_t>(imageP->nFullBlocks.get());
  sP->rdev = 0;
  if (InodeModeIsDevice(mode))
  {
    const uint32_t w = LoadBe32(reinterpret_cast<const char *>(imageP) + Inode::getHeaderLen(&sgP->sgDesc));
    sP->rdev = static_cast<uint64_t>(w >> 16) * 256 + (w & 0xFF);
  }
  sP->size = (mode & 0xF000u) == 0x4000u ? bulkDirectorySize(imageP, subblock)
                                         : static_cast<uint64_t>(imageP->fileSize.get());
}

// The file's event list: its own from the "eventlist" attribute, all
// events or none as the summary says; the data events follow the region
// summaries.
Errno bulkEventList(int32_t ino, const Inode *imageP, StripeGroup *sgP, dmStat *sP)
{
  const uint8_t sum = imageP->summaryBits;
  const unsigned own = IB_dmEventListSummary.get(sum);
  uint32_t events = own == 3 ? kBulkAllEvents : 0;
  if (own == 1)
  {
    char value[8];
    int len = sizeof value;
    Errno err = xattrGetByInode(sgP, ino, kBulkEventListApp, "eventlist", 9, value, &len);
    if (err != E_OK)
      return err;
    if (len == 4)
      events = LoadBe32(value);
    else if (len >= 0)
      return E_IO;
  }
  events &= ~(kBulkReadEvent | kBulkWriteEvent | kBulkTruncateEvent);
  events |= (IB_dmReadEventSummary.get(sum) ? kBulkReadEvent : 0) | (IB_dmWriteEventSummary.get(sum) ? kBulkWriteEvent : 0) |
            (IB_dmTruncateEventSummary.get(sum) ? kBulkTruncateEvent : 0);
  sP->eventMask = events;
  sP->eventCount = own != 0 ? kBulkOwnList : kBulkDefaultList;
  return E_OK;
}

// The stat record's fields the mask asks for.
Errno bulkFillFields(int32_t ino, const Inode *imageP, StripeGroup *sgP, uint32_t mask, uint32_t change, dmStat *sP)
{
  const uint8_t sum = imageP->summaryBits;
  Errno err = E_OK;
  if ((mask & DM_SCAN_STAT) != 0)
    bulkFillStat(ino, imageP, sgP, sP);
  else if ((mask & DM_SCAN_DTIME) != 0)
    sP->dtime = static_cast<int32_t>(imageP->ctimeSecs.get());
  if ((mask & DM_SCAN_CFLAG) != 0)
    sP->changeCounter = change;
  if ((mask & DM_SCAN_PATTR) != 0)
  {
    sP->persistent = IB_dmOpaqueAttrSummary.get(sum);
    err = bulkBuiltinField(imageP, 1, &sP->opaqueAttr1);
    if (err == E_OK)
      err = bulkBuiltinField(imageP, 2, &sP->opaqueAttr2);
  }
  if (err == E_OK && (mask & DM_SCAN_PMANR) != 0)
    sP->managedRegions =
        IB_dmReadEventSummary.get(sum) || IB_dmWriteEventSummary.get(sum) || IB_dmTruncateEventSummary.get(sum) ? 1
                                                                                                                 : 0;
  if (err == E_OK && (mask & DM_SCAN_EMASK) != 0)
    err = bulkEventList(ino, imageP, sgP, sP);
  return err;
}

// The handle of the inode's file in its 16-byte export form.
Errno bulkExportHandle(int32_t ino, const Inode *imageP, StripeGroup *sgP, uint8_t *bytes, uint32_t *lenP)
{
  dmHandleRec h = {};
  h.fsId = sgP->sgUid;
  h.inode.set(static_cast<uint64_t>(ino));
  // The handle carries the generation as the inode stores it.
  memcpy(&h.generation, &imageP->generation, sizeof h.generation);
  if (dmSameHandle(h, dmGlobalFileHandle) || dmSameHandle(h, dmInvalidFileHandle))
    return E_IO;
  uint64_t hanp = 0;
  return dmExportHandle(h, &hanp, lenP, bytes);
}

}  // namespace

Errno dmGetOneAttrForBulk(int32_t ino, const Inode *imageP, StripeGroup *sgP, const dmAttrName &name, uint32_t *lenP,
                          uint32_t room, char *buf)
{
  *lenP = 0;
  if (const int which = dmBuiltinAttr(name); which != 0)
  {
    const int state = bulkBuiltinState(imageP, which);
    if (state == kBulkStateInvalid)
      return E_IO;
    if (state == kBulkStateAbsent)
      return E_NOENT;
    if (room < 1)
      return E_IO;
    buf[0] = static_cast<char>(state - kBulkStateZero);
    *lenP = 1;
    return E_OK;
  }
  if (IB_dmOpaqueAttrSummary.get(imageP->summaryBits) == 0)
    return E_NOENT;
  int len = static_cast<int>(room);
  Errno err = xattrGetByInode(sgP, ino, kBulkDmAttrApp, name.name, kBulkNameLen, buf, &len);
  if (err != E_OK)
    return err;
  if (len < 0)
    return E_NOENT;
  if (static_cast<uint32_t>(len) > room)
    return E_IO;
  *lenP = static_cast<uint32_t>(len);
  return E_OK;
}

Errno dmGetFileMetadataForBulk(int32_t ino, const Inode *imageP, StripeGroup *sgP, uint32_t mask,
                               const dmAttrName *nameP, uint32_t change, uint32_t *lenP, char *recP,
                               const char *entryName, uint32_t nameLen)
{
  const uint32_t room = *lenP;
  dmStat st = {};
  uint8_t handle[16];
  uint32_t h = 0;
  Errno err = (mask & DM_SCAN_HANDLE) != 0 ? bulkExportHandle(ino, imageP, sgP, handle, &h) : E_OK;
  if (err == E_OK)
    err = bulkFillFields(ino, imageP, sgP, mask, change, &st);
  if (err != E_OK)
    return err;
  if (nameP == nullptr)
  {
    const uint32_t L = static_cast<uint32_t>(sizeof st) + h + nameLen;
    *lenP = L;
    if (L > room)
      return E_OK;
    st.link = bulkRoundUp8(L);
    st.handle = {static_cast<uint32_t>(sizeof st), h};
    st.name = {static_cast<uint32_t>(sizeof st) + h, nameLen};
    memcpy(recP, &st, sizeof st);
    memcpy(recP + sizeof st, handle, h);
    if (nameLen > 0)
      memcpy(recP + sizeof st + h, entryName, nameLen);
    return E_OK;
  }
  char value[kBulkValueRoom];
  uint32_t v = 0;
  static const dmAttrName noName = {};
  if (memcmp(nameP, &noName, sizeof noName) != 0)
  {
    err = dmGetOneAttrForBulk(ino, imageP, sgP, *nameP, &v, kBulkValueRoom, value);
    if (err == E_NOENT)
      err = E_OK;
    if (err != E_OK)
      return err;
  }
  const uint32_t L = kDmBulkAllHead + h + v;
  *lenP = L;
  if (L > room)
    return E_OK;
  const uint32_t head[2] = {bulkRoundUp8(L), 0};
  const uint32_t valueAt[2] = {kDmBulkAllHead + h, v};
  // The stat record's offsets count from its own start, 8 into the head.
  st.handle = {kDmBulkAllHead - 8, h};
  memcpy(recP, head, sizeof head);
  memcpy(recP + 8, &st, sizeof st);
  memcpy(recP + 136, valueAt, sizeof valueAt);
  memcpy(recP + kDmBulkAllHead, handle, h);
  memcpy(recP + kDmBulkAllHead + h, value, v);
  return E_OK;
}
