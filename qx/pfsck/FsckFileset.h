// One fileset as the check holds it: the record image exactly as the
// fileset metadata file stores it (big-endian), read, changed and written
// back whole.  The check keeps two tables of them by fileset id: the
// filesets the file records and the filesets the directory scan observed.
#ifndef QX_PFSCK_FSCKFILESET_H
#define QX_PFSCK_FSCKFILESET_H

#include <stdint.h>

#include "qx/fs/FilesetRecord.h"

struct FsckFileset
{
  FilesetDiskRecord rec;

  // A record for fileset id (below 1000) that only the scan knows of:
  // named "root" (id 0) or "Fileset<id>", no root, unlinked, no parent,
  // created now.  Null when memory is short.
  static FsckFileset *newObservedFileset(int id);
  // A copy of a record read from the file, null when memory is short.
  static FsckFileset *fromRecord(const uint8_t *image);

  int id() const { return static_cast<int32_t>(rec.filesetId.get()); }
  int rootInode() const { return static_cast<int32_t>(rec.rootInodeNum.get()); }
  void setRootInode(int ino) { rec.rootInodeNum.set(static_cast<uint32_t>(ino)); }
  int status() const { return filesetRecordStatus(reinterpret_cast<const uint8_t *>(&rec)); }
  void setStatus(int s) { filesetSetRecordStatus(reinterpret_cast<uint8_t *>(&rec), s); }
  int parent() const { return static_cast<int32_t>(rec.parentFilesetId.get()); }
  void setParent(int p) { rec.parentFilesetId.set(static_cast<uint32_t>(p)); }
  bool inUse() const { return (rec.common.flags & 0x08) != 0; }
  // The name, always ending within the field.
  const char *name() const { return rec.name; }
  const char *statusName() const { return filesetStatusToString(status()); }
  // Neither being deleted nor deleted.
  bool live() const { return status() != fsStatusBeingDeleted && status() != fsStatusDeleted; }
};
static_assert(sizeof(FsckFileset) == 1024);

#endif
