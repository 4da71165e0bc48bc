// The daemon's half of the data-management scans (dmScanCalls.h).
#include "qx/dmapi/dmScanCalls.h"

#include <string.h>

#include "qx/dmapi/dmAllocinfo.h"
#include "qx/dmapi/dmBulkRecord.h"
#include "qx/dmapi/dmFileOp.h"
#include "qx/dmapi/shared/dmSeqGen.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"

namespace {

// The buffer type of an inode image read on its own.
const uint32_t btScanInode = 11;
const int64_t kLastBulkCookie = 0x7FFFFFFE;
const uint32_t kFirstSkippedInode = 0xFFFF0000u;
// An entry's head: inode number, next cookie, record length, a byte.
const uint32_t kEntryHead = 11;

// The stripe group of a file system id, in use until the object goes.
class UsedSG
{
 public:
  explicit UsedSG(const DiskUID &fsId)
  {
    DiskUID id = fsId;
    StripeGroup *foundP = nullptr;
    if (StripeGroupCfg::useStripeGroup(&foundP, nullptr, &id, 0, 0, -1) == E_OK)
      sgP = foundP;
  }
  ~UsedSG()
  {
    if (sgP != nullptr)
      sgP->EndUse();
  }
  UsedSG(const UsedSG &) = delete;
  UsedSG &operator=(const UsedSG &) = delete;

  // The file system's inode file when it is open here.
  LLOpenFile *inodeFile() const
  {
    if (sgP == nullptr || sgP->sgOpen == 0 || sgP->fsP.get() == nullptr)
      return nullptr;
    LLOpenFile *fP = sgP->fsP->inodeFileP;
    return fP != nullptr && fP->dataBytesPerFileBlock > 0 && fP->recordSize > 0 ? fP : nullptr;
  }

  StripeGroup *sgP = nullptr;
};

// The records one call lays into the caller's buffer, each at the next
// 8-aligned offset, the link of the last one 0 at the end.
class RecordSink
{
 public:
  RecordSink(char *buf, uint32_t buflen, bool bulkAll) : buf(buf), buflen(buflen), bulkAll(bulkAll) {}
  ~RecordSink()
  {
    if (last >= 0)
      memset(buf + last, 0, bulkAll ? 4 : 8);
  }
  RecordSink(const RecordSink &) = delete;
  RecordSink &operator=(const RecordSink &) = delete;

  // Whether a record of len bytes fits after those so far.
  bool fits(uint32_t len) const
  {
    const uint64_t at = ((used + 7) & ~7u);
    return at + len <= buflen;
  }
  void put(const char *recP, uint32_t len)
  {
    const uint32_t at = ((used + 7) & ~7u);
    memset(buf + used, 0, at - used);
    memcpy(buf + at, recP, len);
    last = at;
    used = at + len;
  }
  uint32_t length() const { return used; }

 private:
  char *buf;
  uint32_t buflen;
  bool bulkAll;
  uint32_t used = 0;
  int64_t last = -1;
};

Errno changeCounter(uint32_t mask, uint32_t *changeP)
{
  *changeP = 0;
  return (mask & DM_SCAN_CFLAG) != 0 ? dmGenUniqueSeqNum32(shSeg(), parityAny, *changeP) : E_OK;
}

// Whether the inode image is that of a user file a scan lists.
bool listed(StripeGroup *sgP, int32_t ino, const Inode *imageP)
{
  return IB_status.get(imageP->statusLevel) == INODE_USERFILE && !dmIsReservedFile(sgP, ino) &&
         imageP->nlink.get() != 0;
}

// One block of the inode file: its inodes from `first` that the scan
// lists, into the sink.  *doneP when inode N was reached; *fullP (the
// cookie then the inode that did not fit) when the buffer is full.
struct BulkWalk
{
  StripeGroup *sgP;
  uint32_t mask;
  const dmAttrName *nameP;
  uint32_t change;
  int64_t nInodes;
  int perBlock;
  int recSize;
};

Errno bulkBlock(const BulkWalk &w, const char *blockP, int64_t blk, int first, RecordSink &sink, int64_t *cookieP,
                bool *stopP)
{
  char rec[kDmMaxScanRecord];
  for (int r = first; r < w.perBlock; r++)
  {
    const int64_t ino = blk * w.perBlock + r;
    if (ino >= w.nInodes)
      return E_OK;
    const auto *imageP = reinterpret_cast<const Inode *>(blockP + static_cast<size_t>(r) * w.recSize);
    if (!listed(w.sgP, static_cast<int32_t>(ino), imageP))
      continue;
    uint32_t len = sizeof rec;
    Errno err = dmGetFileMetadataForBulk(static_cast<int32_t>(ino), imageP, w.sgP, w.mask, w.nameP, w.change, &len,
                                         rec, nullptr, 0);
    if (err != E_OK)
      return err;
    if (len > sizeof rec || !sink.fits(len))
    {
      *cookieP = ino;
      *stopP = true;
      return E_OK;
    }
    sink.put(rec, len);
  }
  return E_OK;
}

Errno bulkScan(const BulkWalk &w, LLOpenFile *inodeFileP, int64_t start, RecordSink &sink, int64_t *cookieP)
{
  Buffer *bufP = newBuffer(inodeFileP->dataBytesPerFileBlock, btMetadata, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  Errno err = E_OK;
  bool stop = false;
  for (int64_t blk = start / w.perBlock; err == E_OK && !stop && blk <= (w.nInodes - 1) / w.perBlock; blk++)
  {
    err = inodeFileP->readBlock(blk, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
    if (err == E_HOLE)
    {
      // No space for these inodes: none is in use.
      err = E_OK;
      continue;
    }
    if (err == E_OK)
      err = bulkBlock(w, dataOf(bufP), blk, blk == start / w.perBlock ? static_cast<int>(start % w.perBlock) : 0,
                      sink, cookieP, &stop);
  }
  delete bufP;
  if (err == E_OK && !stop)
    *cookieP = 0;
  return err;
}

// One entry of the module's buffer at p (left bytes): its inode number,
// the cookie after it, its length and name; false for an entry that
// passes the buffer or whose name has no NUL in it.
struct DirEntryRec
{
  uint32_t ino;
  int64_t next;
  uint32_t recLen;
  const char *name;
  uint32_t nameLen;  // with the NUL
};

bool readEntry(const char *p, uint32_t left, DirEntryRec *eP)
{
  if (left < kEntryHead + 1)
    return false;
  int32_t next;
  uint16_t len;
  memcpy(&eP->ino, p, 4);
  memcpy(&next, p + 4, 4);
  memcpy(&len, p + 8, 2);
  eP->next = next;
  eP->recLen = len;
  if (len == 0)
    return true;
  if (len < kEntryHead + 1 || len > left)
    return false;
  const void *nul = memchr(p + kEntryHead, '\0', len - kEntryHead);
  if (nul == nullptr)
    return false;
  eP->name = p + kEntryHead;
  eP->nameLen = static_cast<uint32_t>(static_cast<const char *>(nul) - eP->name) + 1;
  return true;
}

// The directory entries into records; *cookieP the working cookie.
Errno dirWalk(StripeGroup *sgP, LLOpenFile *inodeFileP, uint32_t mask, uint32_t change, const char *entries,
              uint32_t entriesLen, RecordSink &sink, int64_t *cookieP)
{
  Buffer *inodeBufP = newUMALLOCBuffer(inodeFileP->recordSize, btScanInode);
  if (inodeBufP == nullptr)
    return E_NOMEM;
  const int64_t nInodes = inodeFileP->nBlocks() * inodeFileP->recordsPerBlock;
  char rec[kDmMaxScanRecord];
  Errno err = E_OK;
  for (uint32_t at = 0; err == E_OK && at < entriesLen;)
  {
    DirEntryRec e = {};
    if (!readEntry(entries + at, entriesLen - at, &e))
    {
      err = E_INVAL;
      break;
    }
    if (e.recLen == 0)
      break;
    bool skip = e.ino >= kFirstSkippedInode || dmIsReservedFile(sgP, static_cast<int32_t>(e.ino));
    const auto *imageP = reinterpret_cast<const Inode *>(dataOf(inodeBufP));
    if (!skip && static_cast<int64_t>(e.ino) >= nInodes)
      err = E_INVAL;
    else if (!skip)
      err = inodeFileP->readInodeRecord(static_cast<int>(e.ino), inodeBufP, 0, true, nullptr);
    if (err != E_OK)
      break;
    if (!skip)
      skip = IB_status.get(imageP->statusLevel) != INODE_USERFILE || imageP->nlink.get() == 0;
    if (skip)
    {
      at += e.recLen;
      *cookieP = e.next;
      continue;
    }
    uint32_t len = sizeof rec;
    err = dmGetFileMetadataForBulk(static_cast<int32_t>(e.ino), imageP, sgP, mask, nullptr, change, &len, rec, e.name,
                                   e.nameLen);
    if (err != E_OK)
      break;
    if (len > sizeof rec || !sink.fits(len))
      break;
    sink.put(rec, len);
    at += e.recLen;
    *cookieP = e.next;
  }
  delete inodeBufP;
  return err;
}

void HandleMBdmGetBulkattr(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetBulkattrParm *>(mbP);
  char *bufP = p->bufP != 0 ? static_cast<char *>(fromKernelForm(p->bufP)) : nullptr;
  int64_t cookie = static_cast<int64_t>(p->cookie.get());
  uint32_t len = 0;
  p->result = PVXdmGetBulk(p->fsHandle, p->mask, &cookie, nullptr, bufP, bufP != nullptr ? p->bufLen : 0, &len);
  p->cookie.set(static_cast<uint64_t>(cookie));
  p->retLen = len;
}

void HandleMBdmGetBulkall(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetBulkallParm *>(mbP);
  char *bufP = p->bufP != 0 ? static_cast<char *>(fromKernelForm(p->bufP)) : nullptr;
  int64_t cookie = static_cast<int64_t>(p->cookie.get());
  uint32_t len = 0;
  p->result = PVXdmGetBulk(p->fsHandle, p->mask, &cookie, &p->attrName, bufP, bufP != nullptr ? p->bufLen : 0, &len);
  p->cookie.set(static_cast<uint64_t>(cookie));
  p->retLen = len;
}

void HandleMBdmGetDirAttrs(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetDirAttrsParm *>(mbP);
  const char *entriesP = p->entriesP != 0 ? static_cast<const char *>(fromKernelForm(p->entriesP)) : nullptr;
  char *bufP = p->bufP != 0 ? static_cast<char *>(fromKernelForm(p->bufP)) : nullptr;
  int64_t cookie = static_cast<int64_t>(p->cookie.get());
  uint32_t len = 0;
  p->result = PVXdmGetDirAttrs(p->mask, &cookie, p->fsId, p->rootDir, entriesP, entriesP != nullptr ? p->entriesLen : 0,
                               bufP, bufP != nullptr ? p->bufLen : 0, &len);
  p->cookie.set(static_cast<uint64_t>(cookie));
  p->retLen = len;
}

}  // namespace

Errno PVXdmGetBulk(const dmHandleRec &fsHandle, uint32_t mask, int64_t *cookieP, const dmAttrName *nameP, char *buf,
                   uint32_t buflen, uint32_t *lenP)
{
  *lenP = 0;
  UsedSG sg(fsHandle.fsId);
  LLOpenFile *inodeFileP = sg.inodeFile();
  if (inodeFileP == nullptr)
    return E_BADF;
  int64_t start = 0;
  if (*cookieP != -1)
  {
    const uint64_t c = static_cast<uint64_t>(*cookieP);
    if ((c >> 32) != 0 || static_cast<int64_t>(c) > kLastBulkCookie)
      return E_INVAL;
    start = static_cast<int64_t>(c);
  }
  const int perBlock = inodeFileP->recordsPerBlock;
  const int recSize = inodeFileP->recordSize;
  if (perBlock <= 0 || static_cast<int64_t>(perBlock) * recSize > inodeFileP->dataBytesPerFileBlock)
    return E_IO;
  const int64_t nInodes = inodeFileP->nBlocks() * perBlock;
  TRACE_X(TRACE_dmapi, 2, 0x1E0E0A01, "PVXdmGetBulk: from inode %lld of %lld, mask 0x%X, %u bytes, all %d",
          static_cast<long long>(start), static_cast<long long>(nInodes), mask, buflen, nameP != nullptr ? 1 : 0);
  if (start >= nInodes)
  {
    *cookieP = 0;
    return E_OK;
  }
  if (buflen == 0 || buf == nullptr)
    return E_OK;
  BulkWalk w = {sg.sgP, mask, nameP, 0, nInodes, perBlock, recSize};
  Errno err = changeCounter(mask, &w.change);
  if (err != E_OK)
    return err;
  int64_t cookie = *cookieP;
  RecordSink sink(buf, buflen, nameP != nullptr);
  err = bulkScan(w, inodeFileP, start, sink, &cookie);
  if (err != E_OK)
    return err;
  *cookieP = cookie;
  *lenP = sink.length();
  return E_OK;
}

Errno PVXdmGetDirAttrs(uint32_t mask, int64_t *cookieP, const DiskUID &fsId, uint32_t, const char *entries,
                       uint32_t entriesLen, char *buf, uint32_t buflen, uint32_t *lenP)
{
  *lenP = 0;
  UsedSG sg(fsId);
  LLOpenFile *inodeFileP = sg.inodeFile();
  if (inodeFileP == nullptr)
    return E_BADF;
  if (entries == nullptr || buf == nullptr)
    return E_INVAL;
  uint32_t change = 0;
  Errno err = changeCounter(mask, &change);
  if (err != E_OK)
    return err;
  int64_t cookie = *cookieP;
  RecordSink sink(buf, buflen, false);
  err = dirWalk(sg.sgP, inodeFileP, mask, change, entries, entriesLen, sink, &cookie);
  if (err != E_OK)
    return err;
  *cookieP = cookie;
  *lenP = sink.length();
  return E_OK;
}

void dmRegisterScanRequests()
{
  dmRequestHooks[kDmGetBulkattr] = HandleMBdmGetBulkattr;
  dmRequestHooks[kDmGetBulkall] = HandleMBdmGetBulkall;
  dmRequestHooks[kDmGetDirAttrs] = HandleMBdmGetDirAttrs;
  dmRegisterAllocinfoRequest();
}
