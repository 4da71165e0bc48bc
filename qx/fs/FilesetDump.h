// Support tools of the fileset metadata: the daemon dump's "filesets"
// section, and the metadata debugger's printing of one fileset record
// straight from disk and its patching of single fields of one.
#ifndef QX_FS_FILESETDUMP_H
#define QX_FS_FILESETDUMP_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// Where the debugger's texts go: its output and its error output (the
// command tool's standard output and standard error).
class FilesetPrinter
{
 public:
  virtual ~FilesetPrinter() = default;
  virtual void out(const char *text) = 0;
  virtual void err(const char *text) = 0;
  void outf(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void errf(const char *format, ...) __attribute__((format(printf, 2, 3)));
};

// The "filesets" section of the daemon dump: the cache table, its objects,
// and the fileset file of every stripe group with a mounted file system.
void DumpFilesets();

// Prints record id of the fileset file of the snapshot (0: the active
// file system) as a fileset record, whatever its kind; a record that fails
// validation is printed too.  Ends with "  Error %d displaying fileset
// data" whenever an error is left.
void DumpFileset(FilesetPrinter *outP, StripeGroup *sgP, int filesetId, int snapId);

// Changes one field of fileset record id on disk: "rootInodeNum",
// "status", "parentFilesetId", "checksum" ("valid" or "invalid") or
// "isInUse".  The record must pass validation; 22 for an unknown field
// or value.  A cached copy of the record is not updated.
[[nodiscard]] Errno DoPatchFileset(FilesetPrinter *outP, StripeGroup *sgP, int filesetId, const char *field,
                                   const char *value);

#endif
