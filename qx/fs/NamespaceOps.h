// What the namespace operations (link, symlink, mkdir, rmdir, remove,
// rename) share: the check of a name handed in by a caller and the logged
// change of a file's link count.  Daemon only.
#ifndef QX_FS_NAMESPACEOPS_H
#define QX_FS_NAMESPACEOPS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenFile;
class StripeGroup;
struct FileUID;

const int MAX_NLINK = 65535;

// A name to enter into, remove from or look up in a directory: 86 when it
// is longer than a directory entry holds (255 bytes), 22 when it is empty,
// "." or ".." (the directory and its parent are never entries a caller
// names), a null pointer included.  Checked before any lock is taken.
[[nodiscard]] Errno checkEntryName(const char *name);

// Sets the link count of a locked file whose inode is valid and opened in
// the caller's update brackets, makes its change time now, raises its
// object version and logs the change (record 42) as the given part
// (CompoundLogRecordKind) of the operation's compound record; *lsnP the
// record's position.  The kernel's copy of the file is refreshed whatever
// the append answered; the append's result.  A count outside 0 to
// MAX_NLINK, or 1 for a directory, stops the daemon: callers check the
// counts they read from disk first.
[[nodiscard]] Errno ChangeNlink(OpenFile *ofP, int nlink, int kind, int64_t *lsnP);

// Looks a name up in a directory for the daemon's own callers: the
// directory (any generation) locked xw in an operation of its own, the
// name's block found and searched, every lock given back.  0 and the
// entry's id in *uidP (its inode number, the low 16 bits of its
// generation, the directory's snapshot and fileset); 2 for a name not
// there, 20 for a file that is no directory, 22 for a null or empty name,
// 86 for one longer than an entry holds, 214 for a damaged directory, the
// lock's and the reads' errors; *uidP is unchanged on failure.  ".." names
// the directory's parent (the root's names the root).
[[nodiscard]] Errno lookupFile(const FileUID &dirId, const char *name, StripeGroup *sgP, FileUID *uidP);

#endif
