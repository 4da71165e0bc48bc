// The log record writer of the directory update protocol (DirUpdate.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirUpdate.h"

Errno appendDirEntryRecord(LogFile *lfP, const DirLogRecord &rec, int kind, int64_t *lsnP)
{
  const DirLogFormat *fP = dirLogFormat(rec.type);
  LOGASSERT_TEXT(fP != nullptr && fP->routine == DirRoutineEntry, "directory entry record type");
  int32_t dirInode32 = static_cast<int32_t>(rec.dirInode);
  if (rec.type == DirEntryDeleteLogRec)
    return lfP->append(rec.type, kind, 0, 0, lsnP, fP->layout, &rec.addr, rec.sectors, dirInode32, &rec.inodeAddr,
                       rec.start, rec.rest);
  // The name with its NUL, rounded up to an even length.
  int vlen = (rec.nameLen + 1) & ~1;
  if (rec.type == DirEntryInsertLogRecInum64)
    return lfP->append(rec.type, kind, 0, vlen, lsnP, fP->layout, &rec.addr, rec.sectors,
                       static_cast<int64_t>(rec.dirInode), &rec.inodeAddr, rec.start, rec.rest, rec.level,
                       rec.inodeWord[0], rec.inodeWord[1], rec.genWord, vlen, rec.name);
  return lfP->append(rec.type, kind, 0, vlen, lsnP, fP->layout, &rec.addr, rec.sectors, dirInode32, &rec.inodeAddr,
                     rec.start, rec.rest, rec.level, rec.inodeWord[0], rec.genWord, vlen, rec.name);
}
