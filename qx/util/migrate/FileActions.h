// The two actions qxmigrate performs on a chosen file: migration (a
// directive buffer to kova_fcntl: replication 2005, storage pool 2006,
// restripe 2007; the file system moves the data) and deletion.  Both
// report their failures and return the errno; they never end the process.
#ifndef QX_UTIL_MIGRATE_FILEACTIONS_H
#define QX_UTIL_MIGRATE_FILEACTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/util/FileDirectives.h"

// The directives a chosen decision sends.  Codes 5 and 6 (ill-placed
// files) ask for 1 and 2 copies.
AttrChange migrationChange(const char *targetPool, int dataCode, int metaCode, bool moveData);

class FileIdentity;
// The file a decision was made for; a path that names another file (a
// different inode, or the inode reused since) is skipped with 2.
struct ExpectedFile
{
  FileIdentity *checker = nullptr;
  uint32_t inode = 0;
  uint32_t generation = 0;
};

int migrateFile(const char *dir, const char *name, const char *targetPool, int dataCode, int metaCode, bool moveData,
                const ExpectedFile *expect = nullptr);
int deleteFile(const char *dir, const char *name, const ExpectedFile *expect = nullptr);

// label(first,second), label(first), label(,second) or nothing, by which
// values equal `unset`.  Characters written, at most size - 1.
int formatOptionalPair(char *buf, size_t size, const char *label, int first, int second, int unset);
// The text of a refusal's reason; reasons outside 1..18 as numbers.
int formatFcntlReason(char *buf, size_t size, const char *pool, int reason, int value1, int value2);

#endif
