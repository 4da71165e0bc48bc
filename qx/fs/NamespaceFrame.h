// What the namespace operations share inside the file layer: their log
// reservations given back at the end unless a record took them, the
// log forced for the synchronous flag and at a kill point, and the record
// type of a directory insert.  Daemon only.
#ifndef QX_FS_NAMESPACEFRAME_H
#define QX_FS_NAMESPACEFRAME_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/DirRecovery.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"

class OpenFile;
class TriggerPoint;

// A fileset root that a caller asks to remove.
constexpr Errno E_FILESET_ROOT = 730;
// The symbolic link failed on purpose at its trigger point.
constexpr Errno E_SYMLINK_FAIL = 39;

// The log reservations of one operation: each kind is reserved once and
// taken by the record of that kind that is appended; what no record took
// goes back when the set goes.
class NsReservations
{
 public:
  explicit NsReservations(LogFile *lfP) : lf(lfP) {}
  ~NsReservations() { releaseAll(); }
  NsReservations(const NsReservations &) = delete;
  NsReservations &operator=(const NsReservations &) = delete;

  [[nodiscard]] Errno reserve(LogRecordType type, int varLen);
  // The record of that kind was appended.
  void consumed(LogRecordType type);
  void releaseAll();

 private:
  static const int maxKinds = 8;
  struct Kind
  {
    LogRecordType type;
    int varLen;
    int left;
  };
  LogFile *lf;
  Kind kinds[maxKinds] = {};
  int nKinds = 0;
};

// The insert record's type for the file system's entry form.
inline LogRecordType nsInsertRecType(const StripeGroup *sgP)
{
  return sgP->sgDesc.diskAddrSize == 12 ? DirEntryInsertLogRecInum64 : DirEntryInsertLogRecInum32;
}
// An insert record's variable length: the name's length made even.
inline int nsNameVarLen(const char *name)
{
  int n = static_cast<int>(__builtin_strlen(name));
  return n + (n & 1);
}

// Reads the locked file's inode (FileMetadata::getInode): read under its
// lock, the inode the lock guards is valid from then on.
[[nodiscard]] Errno nsReadInode(OpenFile *ofP, uint32_t gen, int flags);

// Forces the log through lsn (nothing for 0) under the log's mutex.
[[nodiscard]] Errno nsForceLog(LogFile *lfP, int64_t lsn);
// At a kill point: when the point goes off, the log is forced through
// lsn and the daemon stops.
void nsKillPoint(TriggerPoint &tp, LogFile *lfP, int64_t lsn, int line);

// The caller's owner and group for a new file in the directory: the
// directory's group when it has the set-group-id bit.
void nsNewOwner(const OpenFile *dirOfP, const struct ext_cred_t *credP, uint32_t *uidP, uint32_t *gidP);

#endif
