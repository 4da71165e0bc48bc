// STAND-INS for what the buffer cache and open instances use of parts
// not built yet: the operations on files that recycling and the steal
// test call and the copy of a file's data into the newest snapshot.  Each
// answers "not supported" (the not-implemented error) or does nothing
// where nothing is the right answer.  The last release of a file
// (OpenFile::releaseOpenFile, OpenFile_releaseOpenFile), its removal from
// the cache (RemoveOpenFile) and stealing (StealOpenFile) are built: this
// header still brings their declarations to its former users.
#ifndef QX_FS_OPENFILESTANDIN_H
#define QX_FS_OPENFILESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"

class OpenFile;
class OpenInstance;
class StripeGroup;
struct FileUID;

// The file's inode lock object in ro without waiting (flags 26) and its
// release: "not supported" (open files carry no lock objects yet); the
// attempts are counted for the tests.
[[nodiscard]] Errno OpenFile_tryLockInodeRo(OpenFile *ofP);
void OpenFile_unlockInodeRo(OpenFile *ofP);
extern int inodeLockTries;

#endif
