// The records of the fileset metadata file (see FilesetRecord.h).
#include "qx/fs/FilesetRecord.h"

#include <string.h>
#include <time.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/fs/fserrlog.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const char *const statusNames[] = {"empty",   "beingCreated", "inUse",           "beingDeleted",
                                   "beingLinked", "beingUnLinked", "deleted",    "unlinked",
                                   "beingDeletedOne", "beingDeletedTwo", "beingRestored", "invalid"};
const char *const statusDisplay[] = {"Unused",   "Creating", "Linked",   "Deleting", "Linking",  "Unlinking",
                                     "Deleted",  "Unlinked", "Emptying", "Deleting", "Restoring", "Invalid"};

FilesetTime now()
{
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  FilesetTime t;
  t.sec = static_cast<int32_t>(ts.tv_sec);
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  return t;
}

int32_t ld(const uint8_t *rec, int off)
{
  return static_cast<int32_t>(LoadBe32(rec + off));
}

void st(uint8_t *rec, int off, int32_t v)
{
  StoreBe32(rec + off, static_cast<uint32_t>(v));
}

void putCommon(uint8_t *rec, bool inUse, int type)
{
  memset(rec, 0, FILESET_RECORD_SIZE);
  StoreBe32(rec, FILESET_RECORD_MAGIC);
  StoreBe16(rec + 4, FILESET_FORMAT_VERSION);
  StoreBe16(rec + 6, FILESET_RECORD_SIZE);
  rec[12] = static_cast<uint8_t>((inUse ? 0x08 : 0) | (type & 7));
}

// A string field of 256 bytes: at most max characters copied.
void putString(uint8_t *dst, const char *s, size_t max)
{
  if (s == nullptr)
    return;
  size_t n = strnlen(s, max);
  memcpy(dst, s, n);
}

// A NUL-terminated string of a 256-byte field; false when it has no NUL.
bool getString(const uint8_t *src, char *dst)
{
  const void *nul = memchr(src, 0, FILESET_NAME_SIZE);
  if (nul == nullptr)
    return false;
  memcpy(dst, src, static_cast<size_t>(static_cast<const uint8_t *>(nul) - src) + 1);
  return true;
}

void putTime(uint8_t *rec, int off, const FilesetTime &t)
{
  st(rec, off, t.sec);
  st(rec, off + 4, t.nsec);
}

FilesetTime getTime(const uint8_t *rec, int off)
{
  FilesetTime t;
  t.sec = ld(rec, off);
  t.nsec = ld(rec, off + 4);
  return t;
}

bool offlineCheck(const StripeGroup *sgP)
{
  return sgP != nullptr && sgP->isOfflineFsckRunning();
}

}  // namespace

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
  return CalcChecksum(rec, FILESET_RECORD_SIZE, FILESET_CHECKSUM_OFFSET);
}

void filesetSetRecordChecksum(uint8_t *rec)
{
  StoreBe32(rec + FILESET_CHECKSUM_OFFSET, filesetRecordChecksum(rec));
}

FilesetRecordHeader decodeFilesetRecordHeader(const uint8_t *rec)
{
  FilesetRecordHeader h;
  h.magic = LoadBe32(rec);
  h.version = LoadBe16(rec + 4);
  h.recordLen = LoadBe16(rec + 6);
  h.checksum = LoadBe32(rec + 8);
  h.inUse = (rec[12] & 0x08) != 0;
  h.type = rec[12] & 7;
  return h;
}

namespace {
int statusByte(const uint8_t *rec)
{
  return (rec[12] & 7) == recTypeSnapItem ? SNAPITEM_STATUS_BYTE : FILESET_STATUS_BYTE;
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
  st(rec, 16, r.filesetId);
  st(rec, 20, r.rootInodeNum);
  rec[FILESET_STATUS_BYTE] = static_cast<uint8_t>(((r.status & 0xF) << 4) | (r.lowNibble & 0xF));
  StoreBe32(rec + 28, r.generation);
  putTime(rec, 32, r.ctime);
  putTime(rec, 40, r.mtime);
  for (int i = 0; i < FILESET_SNAP_SLOTS; i++)
  {
    st(rec, 48 + 4 * i, r.snapIds[i]);
    st(rec, 176 + 4 * i, r.snapRecNums[i]);
  }
  st(rec, 304, r.nSnapItems);
  st(rec, 308, r.parentFilesetId);
  st(rec, 312, r.beforeSnapId);
  st(rec, 316, r.lastSnapId);
  putString(rec + 512, r.name, FILESET_NAME_SIZE - 1);
  putString(rec + 768, r.comment, FILESET_NAME_SIZE - 1);
  filesetSetRecordChecksum(rec);
}

void encodeSnapItemRecord(const SnapItemRec &r, uint8_t *rec)
{
  putCommon(rec, r.status != fsStatusEmpty, recTypeSnapItem);
  st(rec, 16, r.snapId);
  rec[SNAPITEM_STATUS_BYTE] = static_cast<uint8_t>(((r.status & 0xF) << 4) | (r.lowNibble & 0xF));
  putTime(rec, 24, r.ctime);
  st(rec, 32, r.recNum);
  st(rec, 36, r.snapDirInum);
  StoreBe32(rec + 40, r.generation);
  memcpy(rec + 48, r.snapInodeDA, FILESET_SNAP_DA_SIZE);
  putString(rec + 512, r.name, FILESET_NAME_SIZE - 1);
  filesetSetRecordChecksum(rec);
}

Errno decodeFilesetRecord(const uint8_t *rec, FilesetRec *outP)
{
  FilesetRecordHeader h = decodeFilesetRecordHeader(rec);
  if (h.inUse && h.type != recTypeFileset)
    return E_VALIDATE;
  FilesetRec r;
  r.inUse = h.inUse;
  r.filesetId = ld(rec, 16);
  r.rootInodeNum = ld(rec, 20);
  r.status = rec[FILESET_STATUS_BYTE] >> 4;
  r.lowNibble = rec[FILESET_STATUS_BYTE] & 0xF;
  r.generation = LoadBe32(rec + 28);
  r.ctime = getTime(rec, 32);
  r.mtime = getTime(rec, 40);
  for (int i = 0; i < FILESET_SNAP_SLOTS; i++)
  {
    int32_t id = ld(rec, 48 + 4 * i);
    r.snapIds[i] = id == 0 ? -1 : id;
    r.snapRecNums[i] = ld(rec, 176 + 4 * i);
  }
  r.nSnapItems = ld(rec, 304);
  r.parentFilesetId = ld(rec, 308);
  r.beforeSnapId = ld(rec, 312);
  r.lastSnapId = ld(rec, 316);
  if (!getString(rec + 512, r.name) || !getString(rec + 768, r.comment))
    return E_VALIDATE;
  *outP = r;
  return E_OK;
}

Errno decodeSnapItemRecord(const uint8_t *rec, SnapItemRec *outP)
{
  FilesetRecordHeader h = decodeFilesetRecordHeader(rec);
  if (h.inUse && h.type != recTypeSnapItem)
    return E_VALIDATE;
  SnapItemRec r;
  r.inUse = h.inUse;
  r.snapId = ld(rec, 16);
  r.status = rec[SNAPITEM_STATUS_BYTE] >> 4;
  r.lowNibble = rec[SNAPITEM_STATUS_BYTE] & 0xF;
  r.ctime = getTime(rec, 24);
  r.recNum = ld(rec, 32);
  r.snapDirInum = ld(rec, 36);
  r.generation = LoadBe32(rec + 40);
  memcpy(r.snapInodeDA, rec + 48, FILESET_SNAP_DA_SIZE);
  if (!getString(rec + 512, r.name))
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
  r.ctime = r.mtime = now();
  putString(reinterpret_cast<uint8_t *>(r.name), name, FILESET_NAME_SIZE - 2);
  putString(reinterpret_cast<uint8_t *>(r.comment), comment, FILESET_NAME_SIZE - 1);
  encodeFilesetRecord(r, rec);
}

FilesetFileHeader decodeFilesetFileHeader(const uint8_t *hdr)
{
  FilesetFileHeader h;
  h.magic = LoadBe32(hdr);
  h.version = LoadBe16(hdr + 4);
  h.recordLen = LoadBe16(hdr + 6);
  h.nFilesets = LoadBe32(hdr + 8);
  return h;
}

void filesetFormatFileHeader(uint8_t *buf, int len, uint32_t nFilesets)
{
  memset(buf, 0, static_cast<size_t>(len));
  StoreBe32(buf, FILESET_HEADER_MAGIC);
  StoreBe16(buf + 4, FILESET_FORMAT_VERSION);
  StoreBe16(buf + 6, FILESET_HEADER_RECLEN);
  StoreBe32(buf + 8, nFilesets);
}

void filesetFormatRecoveryList(uint8_t *buf)
{
  memset(buf, 0, FILESET_HEADER_SIZE);
  StoreBe32(buf, FILESET_RECLIST_MAGIC);
  StoreBe16(buf + 4, FILESET_FORMAT_VERSION);
  StoreBe16(buf + 6, 0);
  for (int i = 0; i < FILESET_RECLIST_ENTRIES; i++)
    StoreBe32(buf + 12 + 4 * i, 0xFFFFFFFFu);
  StoreBe32(buf + 8, CalcChecksum(buf, FILESET_HEADER_SIZE, 8));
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
  const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
  uint32_t sum = LoadBe32(p + 8);
  if (LoadBe32(p) != FILESET_RECLIST_MAGIC || LoadBe16(p + 4) != FILESET_FORMAT_VERSION)
    return E_VALIDATE;
  if (sum != NoChecksumWord && sum != CalcChecksum(p, FILESET_HEADER_SIZE, 8))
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
  uint32_t magic = LoadBe32(data);
  if (magic == FILESET_RECORD_MAGIC || a->number >= FILESET_FIRST_RECORD_SLOT)
    return filesetValidateRecord(data, argP);
  if (a->number == 0 && magic == FILESET_HEADER_MAGIC)
    return filesetValidateHeader(data, argP);
  return E_OK;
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
