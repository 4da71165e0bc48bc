// What the namespace operations (link, symlink, mkdir, rmdir, remove,
// rename) share: the check of a name handed in by a caller and the logged
// change of a file's link count.  Daemon only.
#ifndef QX_FS_NAMESPACEOPS_H
#define QX_FS_NAMESPACEOPS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/GenNum.h"

class FSOperation;
class OpenFile;
class StripeGroup;
class TriggerPoint;
struct FileUID;
struct ext_cred_t;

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

// ---- The namespace operations.  Each checks its names (checkEntryName)
// and identities before any lock is taken (22 for an inode number of -1,
// 314 for a snapshot id), locks its files through one lock table in
// ascending inode order, logs its change as one compound record and gives
// everything back.  A null credential skips the permission checks (the
// daemon's own callers).  Flag nsSync forces the log through the
// operation's last record before the call returns.
const int nsSync = 4;

// Creates directory `name` in `parent`: the new directory holds ".." and
// two links, the parent gains one.  fileStatus must be 1 (a user file).
// 17 the name exists, 28 no free inode, 31 the parent has MAX_NLINK
// links, 214 the inode map handed out an inode in use on disk (kept
// allocated); on any other failure the new inode goes back with its quota
// charge.  *newIdP (when given) the new directory's id, inode -1 when none
// was allocated; *ofPP (when given) its open file still locked xw.
[[nodiscard]] Errno PVXMkdir(StripeGroup *sgP, const FileUID &parent, const char *name, int fileStatus,
                             uint32_t mode, uint32_t umask, void *devP, FileUID *newIdP, OpenFile **ofPP,
                             const ext_cred_t *credP, int flags);
// A new link `name` in `dir` to the existing file: 1 for a directory, 17
// the name exists, 18 across filesets, 31 at MAX_NLINK links.
[[nodiscard]] Errno PVXLinkFile(StripeGroup *sgP, const FileUID &dir, const char *name, const FileUID &file,
                                const ext_cred_t *credP, OpenFile **ofPP, int flags);
// A new symbolic link `name` in `dir` holding `text` (86 when it does not
// fit one data block); the text is on disk before any record names it.
[[nodiscard]] Errno PVXSymlink(StripeGroup *sgP, const FileUID &dir, const char *name, const char *text,
                               FileUID *newIdP, OpenFile **ofPP, const ext_cred_t *credP, int flags);
// Removes the empty directory `name` of `parent`; *inodeNumP in: the
// caller's expectation, out: the inode the name denotes.  17 not empty,
// 2 gone, 730 a fileset's root.
[[nodiscard]] Errno PVXRmdir(StripeGroup *sgP, const FileUID &parent, const char *name, int *inodeNumP,
                             const ext_cred_t *credP, unsigned dropKernelRef);
// Removes the name of a non-directory file (1 for a directory); *targetP
// in: the expected inode and generation (-1: any), out: the entry's
// generation.  The last link marks the file to be destroyed at its last
// close.
[[nodiscard]] Errno PVXRemove(StripeGroup *sgP, const FileUID &dir, const char *name, FileUID *targetP,
                              int smbMode, unsigned skipOplockCheck, const ext_cred_t *credP);
// Moves srcName of srcDir (the caller expects inode srcIno) to dstName
// of dstDir, replacing the name's file there (tgtIno: the one the caller
// expects, -1 none): the source entry deleted, the destination entry
// inserted or repointed, a moved directory's ".." repointed and the link
// counts changed, as one compound record.  22 for a directory moved below
// itself, 21 a file onto a directory, 20 a directory onto a file, 17 onto
// a directory that is not empty, 18 across filesets, 2 when a name is gone
// or the target is another name of the source.
[[nodiscard]] Errno PVXRename(StripeGroup *sgP, const FileUID &srcDir, const char *srcName, int srcIno,
                              const FileUID &dstDir, const char *dstName, int tgtIno, int smbMode,
                              const ext_cred_t *credP);
// Whether the destination held in dstOpP lies below the directory moved:
// 22 when it does, 0 when the walk up ".." reaches the root or the old
// parent, 54 when an ancestor's lock would wait (the ancestors are then
// added to the table to be locked in order), 214 for a directory without
// "..".
[[nodiscard]] Errno checkAncestors(int movedIno, int oldParentIno, StripeGroup *sgP, class LockTab *ltP,
                                   FSOperation *dstOpP);
// 0 when the directory held by opP (its open file dirOfP) has no entry
// but ".." naming parentInode and no subdirectory; 17 otherwise.
[[nodiscard]] Errno checkDeleteDir(FSOperation *opP, OpenFile *dirOfP, int parentInode);
// Compacts the directory after block b became empty, in locks of its
// own; the result only traced.
void mergeDir(StripeGroup *sgP, const FileUID &dir, int64_t b);
// Finds or creates "lost+found" (mode 040700, owner 0) in the directory
// that opP holds locked; *idP in: an inode number above 0 is the one the
// check expects (9 when the entry names another), out: its id, all -1 on
// failure.  After a creation the parent is locked xw again in opP.
[[nodiscard]] Errno findOrCreateLostAndFound(StripeGroup *sgP, int snapId, FSOperation *opP, FileUID *idP);

// Stores a new access or default ACL of the file the caller holds locked
// (generation gen): an NFSv4 list is the access list, and for a directory
// also, reduced to its inheritable entries, the default list; a POSIX
// list the one its type names.  314 for a file in a snapshot, 22 for a
// list shorter than its header, the store's errors.
[[nodiscard]] Errno PVXPutACL(StripeGroup *sgP, GenNum gen, OpenFile *ofP, struct ACL *aclP);
// Rewrites a stored NFSv4 list to the part a new file or directory
// inherits: the entries with an inheritance flag, marked for whom they
// are not, without the inherit-only flag.  22 for another list, a length
// that does not follow from the count, an entry not 24 bytes long or an
// audit or alarm entry.
[[nodiscard]] Errno makeDefaultAcl(struct ACL *aclP);

// The places where a test stops the daemon inside a namespace operation
// (after the log is forced through the operation's records).
extern TriggerPoint PVXLinkFileForceAndKill;
extern TriggerPoint PVXSymlinkForceAndKill;
extern TriggerPoint PVXMkdirForceAndKill;
extern TriggerPoint PVXRmdirForceAndKill;
extern TriggerPoint PVXRemoveForceAndKill;
extern TriggerPoint PVXRemoveForceFlushAndKill;
extern TriggerPoint PVXSymlinkFail;
extern TriggerPoint PVXRenameForceAndKill;
extern TriggerPoint TestCompoundLogRecords;

#endif
