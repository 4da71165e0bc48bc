// Fileset dumps and patches (see FilesetDump.h).
#include "qx/fs/FilesetDump.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"

namespace {

void vput(FilesetPrinter *p, bool toErr, const char *format, va_list ap)
{
  char text[1024];
  vsnprintf(text, sizeof text, format, ap);
  if (toErr)
    p->err(text);
  else
    p->out(text);
}

// A decimal number of 32 bits, all of the text.
bool parseInt(const char *s, int32_t *vP)
{
  if (s == nullptr || *s == '\0')
    return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
    return false;
  *vP = static_cast<int32_t>(v);
  return true;
}

const struct
{
  const char *word;
  int status;
} statusWords[] = {{"empty", 0},       {"beingCreated", 1},  {"inUse", 2},    {"beingDeleted", 3},
                   {"beingLinked", 4}, {"beingUnLinked", 5}, {"unLinked", 7}, {"invalid", 15}};

class RecordBuffer
{
 public:
  RecordBuffer() : b(newUMALLOCBuffer(FILESET_RECORD_SIZE, btMetadata)) {}
  ~RecordBuffer() { delete b; }
  RecordBuffer(const RecordBuffer &) = delete;
  RecordBuffer &operator=(const RecordBuffer &) = delete;
  Buffer *get() const { return b; }
  uint8_t *data() const { return reinterpret_cast<uint8_t *>(dataOf(b)); }

 private:
  Buffer *b;
};

void printTime(FilesetPrinter *p, const char *label, const FilesetTimeDisk &at)
{
  int32_t sec = static_cast<int32_t>(at.sec.get());
  int32_t nsec = static_cast<int32_t>(at.nsec.get());
  time_t t = sec;
  char text[64] = "\n";
  struct tm tmv;
  if (localtime_r(&t, &tmv) != nullptr)
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &tmv);
  p->outf("  %s: %d:%09d  %s", label, sec, nsec, text);
}

}  // namespace

void FilesetPrinter::outf(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  vput(this, false, format, ap);
  va_end(ap);
}

void FilesetPrinter::errf(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  vput(this, true, format, ap);
  va_end(ap);
}

void DumpFilesets()
{
  if (FilesetHashTabP != nullptr)
  {
    FilesetHashTabP->shtDump(1, 3);
    FilesetHashTabP->dumpFilesets();
  }
  forEachOpenFileSystem([](StripeGroup *sgP) {
    dprintf("\nStripe group %s:\n", sgP->getFullName());
    if (FilesetMetadata *fmP = FilesetMetadata::of(sgP))
      fmP->dump();
    else
      dprintf("fileset metadata fileP is NULL\n");
  });
}

void DumpFileset(FilesetPrinter *p, StripeGroup *sgP, int filesetId, int snapId)
{
  Errno err = E_OK;
  LLOpenFile *fP = sgP->getFilesetFileP(snapId, 1, &err);
  if (err != E_OK || fP == nullptr)
  {
    if (err == E_OK)
      err = E_NOENT;
    p->errf("Failed to locate inode file for snap %d, err %d\n", snapId, err);
  }
  else
  {
    p->outf("Metadata of fileset %d in snapshot %d:\n", filesetId, snapId);
    RecordBuffer buf;
    if (!filesetIdValid(filesetId))
    {
      p->errf("Fileset id %d invalid\n", filesetId);
      err = E_VALIDATE;
    }
    else if (buf.get() == nullptr)
      err = E_NOMEM;
    else
    {
      memset(buf.data(), 0, FILESET_RECORD_SIZE);
      FilesetValidateArg arg = {sgP, filesetId, 0};
      err = fP->readRecord(filesetRecordSlot(filesetId), buf.get(), 0, FILESET_RECORD_SIZE, filesetValidateRecord,
                           &arg, nullptr);
      if (err == E_OK || err == E_VALIDATE)
      {
        const uint8_t *r = buf.data();
        const auto *d = reinterpret_cast<const FilesetDiskRecord *>(r);
        FilesetRecordHeader h = decodeFilesetRecordHeader(r);
        char name[FILESET_NAME_SIZE], comment[FILESET_NAME_SIZE];
        snprintf(name, sizeof name, "%.*s", FILESET_NAME_SIZE - 1, d->name);
        snprintf(comment, sizeof comment, "%.*s", FILESET_NAME_SIZE - 1, d->comment);
        int status = d->status >> 4;
        p->outf("  magic: 0x%X format version: %d\n", h.magic, h.version);
        p->outf("  recordLen: %d checksum 0x%X isInUse %d type %d\n", h.recordLen, h.checksum, h.inUse ? 1 : 0,
                h.type);
        p->outf("  filesetId: %d rootInodeNum: %d\n", static_cast<int32_t>(d->filesetId.get()),
                static_cast<int32_t>(d->rootInodeNum.get()));
        p->outf("  status: %s (%d)\n", filesetStatusToString(status), status);
        p->outf("  generation: %d\n", static_cast<int32_t>(d->generation.get()));
        printTime(p, "ctime", d->ctime);
        printTime(p, "mtime", d->mtime);
        p->outf("  parentFilesetId: %d\n", static_cast<int32_t>(d->parentFilesetId.get()));
        p->outf("  beforeSnapId: %d lastSnapId: %d\n", static_cast<int32_t>(d->beforeSnapId.get()),
                static_cast<int32_t>(d->lastSnapId.get()));
        p->outf("  name: %s\n", name);
        p->outf("  comment: %s\n", comment);
      }
      else if (err == E_HOLE)
        p->errf("Found HOLE reading fileset id %d in snapshot %d\n", filesetId, snapId);
    }
  }
  if (err != E_OK)
    p->errf("  Error %d displaying fileset data\n", err);
}

Errno DoPatchFileset(FilesetPrinter *p, StripeGroup *sgP, int filesetId, const char *field, const char *value)
{
  if (field == nullptr)
    field = "";
  if (value == nullptr)
    value = "";
  p->outf("Patching fileset with id %d\n", filesetId);
  Errno err = E_OK;
  RecordBuffer buf;
  LLOpenFile *fP = nullptr;
  if (!filesetIdValid(filesetId))
    err = E_VALIDATE;
  else if (buf.get() == nullptr)
    err = E_NOMEM;
  else
  {
    fP = sgP->getFilesetFileP(0, 1, &err);
    if (fP == nullptr && err == E_OK)
      err = E_NOENT;
  }
  if (err == E_OK)
  {
    FilesetValidateArg arg = {sgP, filesetId, 0};
    err = fP->readRecord(filesetRecordSlot(filesetId), buf.get(), 0, FILESET_RECORD_SIZE, filesetValidateRecord,
                         &arg, nullptr);
  }
  bool recompute = true;
  if (err == E_OK)
  {
    uint8_t *r = buf.data();
    auto *d = reinterpret_cast<FilesetDiskRecord *>(r);
    int32_t v = 0;
    if (strcmp(field, "rootInodeNum") == 0 || strcmp(field, "parentFilesetId") == 0 ||
        strcmp(field, "isInUse") == 0)
    {
      if (!parseInt(value, &v))
      {
        p->errf("Invalid number %s\n", value);
        err = E_INVAL;
      }
      else if (strcmp(field, "rootInodeNum") == 0)
      {
        p->outf("Changing root inode number from %d to %d\n", static_cast<int32_t>(d->rootInodeNum.get()), v);
        d->rootInodeNum.set(static_cast<uint32_t>(v));
      }
      else if (strcmp(field, "parentFilesetId") == 0)
      {
        p->outf("Changing parent fileset id from %d to %d\n", static_cast<int32_t>(d->parentFilesetId.get()), v);
        d->parentFilesetId.set(static_cast<uint32_t>(v));
      }
      else
      {
        uint8_t &flags = d->common.flags;
        p->outf("Changing isInUse from %d to %d\n", (flags >> 3) & 1, v & 1);
        flags = static_cast<uint8_t>((flags & ~0x08) | ((v & 1) << 3));
      }
    }
    else if (strcmp(field, "status") == 0)
    {
      int newStatus = -1;
      for (const auto &w : statusWords)
        if (strcmp(value, w.word) == 0)
          newStatus = w.status;
      if (newStatus < 0)
      {
        p->errf("Invalid status %s\n", value);
        err = E_INVAL;
      }
      else
      {
        int old = d->status >> 4;
        p->outf("Changing fileset status from %d (%s) to %d (%s)\n", old, filesetStatusToString(old), newStatus,
                filesetStatusToString(newStatus));
        d->status = static_cast<uint8_t>((newStatus << 4) | (d->status & 0x0F));
      }
    }
    else if (strcmp(field, "checksum") == 0)
    {
      if (strcmp(value, "invalid") == 0)
      {
        d->common.checksum.set(0xCCCCCCCCu);
        recompute = false;
      }
      else if (strcmp(value, "valid") != 0)
      {
        p->errf("Invalid checksum arg %s\n", value);
        err = E_INVAL;
      }
    }
    else
    {
      p->errf("Invalid patch fileset subcommand %s\n", field);
      err = E_INVAL;
    }
  }
  if (err == E_OK)
  {
    if (recompute)
    {
      p->outf("Recalculating checksum\n");
      filesetSetRecordChecksum(buf.data());
    }
    err = fP->writeRecord(filesetRecordSlot(filesetId), buf.get(), FILESET_RECORD_SIZE, nullptr, nullptr,
                          UnknownBlock, 0);
  }
  p->outf("doPatchFileset: id %d subCmd %s arg %s err %d\n", filesetId, field, value, err);
  return err;
}
