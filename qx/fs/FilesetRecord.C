// The records of the fileset metadata file (see FilesetRecord.h).
#include "qx/fs/FilesetRecord.h"

#include <string.h>
#include <time.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/disk/fserrlog.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const char *const statusNames[] = {"empty",   "beingCreated", "inUse",           "beingDeleted",
                                   "beingLinked", "beingUnLinked", "deleted",    "unlinked",
                                   "beingDeletedOne", "beingDeletedTwo", "beingRestored", "invalid"};
const char *const statusDisplay[] = {"Unused",   "Creating", "Linked",   "Deleting", "Linking",  "Unlinking",
                                     "Deleted",  "Unlinked", "Emptying", "Deleting", "Restoring", "Invalid"};

const int ChecksumOffset = offsetof(FilesetRecordCommon, checksum);

int32_t ld(const Be32 &f)
{
  return static_cast<int32_t>(f.get());
}

void st(Be32 &f, int32_t v)
{
  f.set(static_cast<uint32_t>(v));
}

FilesetRecordCommon *common(uint8_t *rec)
{
  return reinterpret_cast<FilesetRecordCommon *>(rec);
}

const FilesetRecordCommon *common(const uint8_t *rec)
{
  return reinterpret_cast<const FilesetRecordCommon *>(rec);
}

void putCommon(uint8_t *rec, bool inUse, int type)
{
  memset(rec, 0, FILESET_RECORD_SIZE);
  FilesetRecordCommon *c = common(rec);
  c->magic.set(FILESET_RECORD_MAGIC);
  c->version.set(FILESET_FORMAT_VERSION);
  c->recordLen.set(FILESET_RECORD_SIZE);
  c->flags = static_cast<uint8_t>((inUse ? 0x08 : 0) | (type & 7));
}

// A string field of 256 bytes: at most max characters copied.
void putString(void *dst, const char *s, size_t max)
{
  if (s == nullptr)
    return;
  size_t n = strnlen(s, max);
  memcpy(dst, s, n);
}

// A NUL-terminated string of a 256-byte field; false when it has no NUL.
bool getString(const char *src, char *dst)
{
  const void *nul = memchr(src, 0, FILESET_NAME_SIZE);
  if (nul == nullptr)
    return false;
  memcpy(dst, src, static_cast<size_t>(static_cast<const char *>(nul) - src) + 1);
  return true;
}

void putTime(FilesetTimeDisk &d, const FilesetTime &t)
{
  st(d.sec, t.sec);
  st(d.nsec, t.nsec);
}

FilesetTime getTime(const FilesetTimeDisk &d)
{
  FilesetTime t;
  t.sec = ld(d.sec);
  t.nsec = ld(d.nsec);
  return t;
}

bool offlineCheck(const StripeGroup *sgP)
{
  return sgP != nullptr && sgP->isOfflineFsckRunning();
}

}  // namespace

FilesetTime filesetTimeNow()
{
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  FilesetTime t;
  t.sec = static_cast<int32_t>(ts.tv_sec);
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  return t;
}

const char *filesetStatusToString(int status)
{
  return status >= 0 && status < fsStatusInvalid ? statusNames[status] : "invalid";
}

const char *filesetStatusToDisplayString(int status)
{
  return status >= 0 && status < fsStatusInvalid ? statusDisplay[status] : "Invalid";
}

uint32_t filesetRecordChecksum(const uint8_t *rec)
{
  return CalcChecksum(rec, FILESET_RECORD_SIZE, ChecksumOffset);
}

void filesetSetRecordChecksum(uint8_t *rec)
{
  common(rec)->checksum.set(filesetRecordChecksum(rec));
}

FilesetRecordHeader decodeFilesetRecordHeader(const uint8_t *rec)
{
  FilesetRecordHeader h;
  const FilesetRecordCommon *c = common(rec);
  h.magic = c->magic.get();
  h.version = c->version.get();
  h.recordLen = c->recordLen.get();
  h.checksum = c->checksum.get();
  h.inUse = (c->flags & 0x08) != 0;
  h.type = c->flags & 7;
  return h;
}

namespace {
int statusByte(const uint8_t *rec)
{
  return (common(rec)->flags & 7) == recTypeSnapItem ? SNAPITEM_STATUS_BYTE : FILESET_STATUS_BYTE;
}
}  // namespace

int filesetRecordStatus(const uint8_t *rec)
{
  return rec[statusByte(rec)] >> 4;
}

void filesetSetRecordStatus(uint8_t *rec, int status)
{
  uint8_t &b = rec[statusByte(rec)];
  b = static_cast<uint8_t>(((status & 0xF) << 4) | (b & 0x0F));
}

FilesetRec::FilesetRec()
{
  for (int i = 0; i < FILESET_SNAP_SLOTS; i++)
  {
    snapIds[i] = -1;
    snapRecNums[i] = 0;
  }
}

void encodeFilesetRecord(const FilesetRec &r, uint8_t *rec)
{
  putCommon(rec, r.status != fsStatusEmpty, recTypeFileset);
  auto *d = reinterpret_cast<FilesetDiskRecord *>(rec);
  st(d->filesetId, r.filesetId);
  st(d->rootInodeNum, r.rootInodeNum);
  d->status = static_cast<uint8_t>(((r.status & 0xF) << 4) | (r.lowNibble & 0xF));
  d->generation.set(r.generation);
  putTime(d->ctime, r.ctime);
  putTime(d->mtime, r.mtime);
  for (int i = 0; i < FILESET_SNAP_SLOTS; i++)
  {
    st(d->snapIds[i], r.snapIds[i]);
    st(d->snapRecNums[i], r.snapRecNums[i]);
  }
  st(d->nSnapItems, r.nSnapItems);
  st(d->parentFilesetId, r.parentFilesetId);
  st(d->beforeSnapId, r.beforeSnapId);
  st(d->lastSnapId, r.lastSnapId);
  putString(d->name, r.name, FILESET_NAME_SIZE - 1);
  putString(d->comment, r.comment, FILESET_NAME_SIZE - 1);
  filesetSetRecordChecksum(rec);
}

void encodeSnapItemRecord(const SnapItemRec &r, uint8_t *rec)
{
  putCommon(rec, r.status != fsStatusEmpty, recTypeSnapItem);
  auto *d = reinterpret_cast<SnapItemDiskRecord *>(rec);
  st(d->snapId, r.snapId);
  d->status = static_cast<uint8_t>(((r.status & 0xF) << 4) | (r.lowNibble & 0xF));
  putTime(d->ctime, r.ctime);
  st(d->recNum, r.recNum);
  st(d->snapDirInum, r.snapDirInum);
  d->generation.set(r.generation);
  memcpy(d->snapInodeDA, r.snapInodeDA, FILESET_SNAP_DA_SIZE);
  putString(d->name, r.name, FILESET_NAME_SIZE - 1);
  filesetSetRecordChecksum(rec);
}

Errno decodeFilesetRecord(const uint8_t *rec, FilesetRec *outP)
{
  FilesetRecordHeader h = decodeFilesetRecordHeader(rec);
  if (h.inUse && h.type != recTypeFileset)
    return E_VALIDATE;
  const auto *d = reinterpret_cast<const FilesetDiskRecord *>(rec);
  FilesetRec r;
  r.inUse = h.inUse;
  r.filesetId = ld(d->filesetId);
  r.rootInodeNum = ld(d->rootInodeNum);
  r.status = d->status >> 4;
  r.lowNibble = d->status & 0xF;
  r.generation = d->generation.get();
  r.ctime = getTime(d->ctime);
  r.mtime = getTime(d->mtime);
  for (int i = 0; i < FILESET_SNAP_SLOTS; i++)
  {
    int32_t id = ld(d->snapIds[i]);
    r.snapIds[i] = id == 0 ? -1 : id;
    r.snapRecNums[i] = ld(d->snapRecNums[i]);
  }
  r.nSnapItems = ld(d->nSnapItems);
  r.parentFilesetId = ld(d->parentFilesetId);
  r.beforeSnapId = ld(d->beforeSnapId);
  r.lastSnapId = ld(d->lastSnapId);
  if (!getString(d->name, r.name) || !getString(d->comment, r.comment))
    return E_VALIDATE;
  *outP = r;
  return E_OK;
}

Errno decodeSnapItemRecord(const uint8_t *rec, SnapItemRec *outP)
{
  FilesetRecordHeader h = decodeFilesetRecordHeader(rec);
  if (h.inUse && h.type != recTypeSnapItem)
    return E_VALIDATE;
  const auto *d = reinterpret_cast<const SnapItemDiskRecord *>(rec);
  SnapItemRec r;
  r.inUse = h.inUse;
  r.snapId = ld(d->snapId);
  r.status = d->status >> 4;
  r.lowNibble = d->status & 0xF;
  r.ctime = getTime(d->ctime);
  r.recNum = ld(d->recNum);
  r.snapDirInum = ld(d->snapDirInum);
  r.generation = d->generation.get();
  memcpy(r.snapInodeDA, d->snapInodeDA, FILESET_SNAP_DA_SIZE);
  if (!getString(d->name, r.name))
    return E_VALIDATE;
  *outP = r;
  return E_OK;
}

void filesetInitRecord(uint8_t *rec, int recNum, int status, int rootInode, const char *name,
                       const char *comment)
{
  FilesetRec r;
  r.filesetId = recNum;
  r.rootInodeNum = rootInode;
  r.status = status;
  r.ctime = r.mtime = filesetTimeNow();
  putString(r.name, name, FILESET_NAME_SIZE - 2);
  putString(r.comment, comment, FILESET_NAME_SIZE - 1);
  encodeFilesetRecord(r, rec);
}

FilesetFileHeader decodeFilesetFileHeader(const uint8_t *hdr)
{
  const auto *d = reinterpret_cast<const FilesetFileHeaderDisk *>(hdr);
  FilesetFileHeader h;
  h.magic = d->magic.get();
  h.version = d->version.get();
  h.recordLen = d->recordLen.get();
  h.nFilesets = d->nFilesets.get();
  return h;
}

void filesetFormatFileHeader(uint8_t *buf, int len, uint32_t nFilesets)
{
  memset(buf, 0, static_cast<size_t>(len));
  auto *d = reinterpret_cast<FilesetFileHeaderDisk *>(buf);
  d->magic.set(FILESET_HEADER_MAGIC);
  d->version.set(FILESET_FORMAT_VERSION);
  d->recordLen.set(FILESET_HEADER_RECLEN);
  d->nFilesets.set(nFilesets);
}

void filesetFormatRecoveryList(uint8_t *buf)
{
  memset(buf, 0, FILESET_HEADER_SIZE);
  auto *d = reinterpret_cast<FilesetRecoveryListDisk *>(buf);
  d->magic.set(FILESET_RECLIST_MAGIC);
  d->version.set(FILESET_FORMAT_VERSION);
  d->length.set(0);
  for (int i = 0; i < FILESET_RECLIST_ENTRIES; i++)
    d->entries[i].set(0xFFFFFFFFu);
  d->checksum.set(CalcChecksum(buf, FILESET_HEADER_SIZE, offsetof(FilesetRecoveryListDisk, checksum)));
}

Errno filesetValidateHeader(const char *data, void *)
{
  FilesetFileHeader h = decodeFilesetFileHeader(reinterpret_cast<const uint8_t *>(data));
  if (h.magic != FILESET_HEADER_MAGIC || h.version != FILESET_FORMAT_VERSION || h.recordLen > FILESET_HEADER_RECLEN)
    return E_VALIDATE;
  return E_OK;
}

Errno filesetValidateRecoveryList(const char *data, void *)
{
  const auto *d = reinterpret_cast<const FilesetRecoveryListDisk *>(data);
  uint32_t sum = d->checksum.get();
  if (d->magic.get() != FILESET_RECLIST_MAGIC || d->version.get() != FILESET_FORMAT_VERSION)
    return E_VALIDATE;
  if (sum != NoChecksumWord && sum != CalcChecksum(data, FILESET_HEADER_SIZE, offsetof(FilesetRecoveryListDisk, checksum)))
    return E_VALIDATE;
  return E_OK;
}

Errno filesetValidateRecord(const char *data, void *argP)
{
  const uint8_t *rec = reinterpret_cast<const uint8_t *>(data);
  FilesetRecordHeader h = decodeFilesetRecordHeader(rec);
  bool ok = h.magic == FILESET_RECORD_MAGIC && h.version == FILESET_FORMAT_VERSION &&
            (h.checksum == NoChecksumWord || h.checksum == filesetRecordChecksum(rec)) &&
            (!h.inUse || h.type == recTypeFileset || h.type == recTypeSnapItem);
  if (ok)
    return E_OK;
  auto *a = static_cast<FilesetValidateArg *>(argP);
  StripeGroup *sgP = a != nullptr ? a->sgP : nullptr;
  if (!offlineCheck(sgP))
    LogFSError(FSErrFilesetRecord, sgErrLogName(sgP), "4 v", a != nullptr ? a->number : -1, data, 128);
  return E_VALIDATE;
}

Errno filesetValidateGeneric(const char *data, void *argP)
{
  auto *a = static_cast<FilesetValidateArg *>(argP);
  uint32_t magic = reinterpret_cast<const FilesetRecordCommon *>(data)->magic.get();
  if (magic == FILESET_RECORD_MAGIC || a->number >= FILESET_FIRST_RECORD_SLOT)
    return filesetValidateRecord(data, argP);
  if (a->number == 0 && magic == FILESET_HEADER_MAGIC)
    return filesetValidateHeader(data, argP);
  return E_OK;
}

Errno filesetRecordBeforeWrite(char *data, void *lenArg)
{
  const int len = static_cast<int>(reinterpret_cast<intptr_t>(lenArg));
  const uint8_t *rec = reinterpret_cast<const uint8_t *>(data);
  const uint32_t magic = reinterpret_cast<const FilesetRecordCommon *>(data)->magic.get();
  if (magic == FILESET_HEADER_MAGIC && len == FILESET_HEADER_SIZE)
    return filesetValidateHeader(data, nullptr);
  if (magic != FILESET_RECORD_MAGIC || len != FILESET_RECORD_SIZE)
    return E_VALIDATE;
  FilesetRecordHeader h = decodeFilesetRecordHeader(rec);
  const bool ok = h.version == FILESET_FORMAT_VERSION && (!h.inUse || h.type == recTypeFileset || h.type == recTypeSnapItem);
  return ok ? E_OK : E_VALIDATE;
}

Errno filesetValidateBlock(const char *data, void *argP)
{
  auto *a = static_cast<FilesetValidateArg *>(argP);
  int slots = a->blockBytes / FILESET_RECORD_SIZE;
  for (int j = 0; j < slots; j++)
  {
    a->number = j;
    Errno err = filesetValidateGeneric(data + static_cast<ptrdiff_t>(j) * FILESET_RECORD_SIZE, argP);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}
