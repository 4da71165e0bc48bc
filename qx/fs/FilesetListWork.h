// The two parallel works of the list-fileset command: the junction path
// of each listed fileset (`FilesetWork`), and the count of inodes and
// bytes per fileset over every block of the active inode file
// (`qxlsFilesetWork`, driven by `GetFilesetCounts`); with the list whose
// entries carry the counts.  Daemon only.
#ifndef QX_FS_FILESETLISTWORK_H
#define QX_FS_FILESETLISTWORK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FilesetLookup.h"

class StripeGroup;

// A list entry with its counts: files (in-use user inodes) of the fileset
// and the bytes charged to it.
class FilesetListEntry : public FilesetList::entry
{
 public:
  FilesetListEntry(const char *name, int len) : entry(name, len) {}
  int32_t inodes = 0;
  int64_t bytes = 0;
};

class FilesetListWithCounts : public FilesetList
{
 public:
  entry *newEntry(const char *name, int len) override;
};

// `IsDuplicateFilesetId`: an entry of the list holds the fileset's object.
bool IsDuplicateFilesetId(const FilesetList *listP, int32_t id);

// `GetFilesetCounts` with a list: each entry's counts from one pass over
// the active inode file on up to 8 threads; countOnly leaves the bytes.
// The blocks are read as the disk holds them, so inodes not yet written
// back are not counted.  An error of a step (a block that cannot be read
// or does not check) ends the pass and is the result.
[[nodiscard]] Errno GetFilesetCounts(StripeGroup *sgP, FilesetListWithCounts *listP, bool countOnly);

// The junction path of every entry that holds a fileset, into its text
// (the `FilesetWork` steps, one after the other); the first path that
// cannot be had ends them, and the entries left keep none.
void findJunctionPaths(StripeGroup *sgP, FilesetList *listP);

#endif
