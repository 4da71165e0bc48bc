// The fileset commands on the daemon's side: create (52), delete (53),
// link (54), unlink (55), list (56) and change (57), their handlers and
// the operations they run on the file system manager's node.  Daemon
// only.
#ifndef QX_FS_FILESETCOMMANDS_H
#define QX_FS_FILESETCOMMANDS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class Buffer;
class ErrorDetails;
class Fileset;
class StripeGroup;
class TriggerPoint;
struct NsNewInode;

// The fileset operation's result codes of their own.
const Errno E_FSET_LIMIT = 34;        // 1000 filesets
const Errno E_FSET_LINKED = 56;       // already linked
const Errno E_FSET_SNAPSHOT = 314;    // a junction in a snapshot
const Errno E_FSET_NOT_ROOT = 730;    // the inode is no fileset's root

// The handlers (the dispatcher's argument vectors).
[[nodiscard]] Errno runQXCrFileset(int fd, StripeGroup *sgP, int argc, char **argv);
[[nodiscard]] Errno runQXLinkFileset(int fd, StripeGroup *sgP, int argc, char **argv);
[[nodiscard]] Errno runQXLsFileset(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid);
[[nodiscard]] Errno runQXChFileset(int fd, StripeGroup *sgP, int argc, char **argv);

// `PVXCreateFileset`: the record and the root directory; 17 name in use,
// 34 at the limit, 28 no free inode, or the error of a step (nothing left
// behind).
[[nodiscard]] Errno PVXCreateFileset(StripeGroup *sgP, const char *name, const char *comment);
// `PVXCreateFilesetRoot`: the inode ni holds (allocated, not yet read)
// made the empty root directory of the fileset; *lsnP the compound
// record's position.  214 when the inode's slot is in use.
[[nodiscard]] Errno PVXCreateFilesetRoot(StripeGroup *sgP, NsNewInode &ni, int32_t filesetId, int64_t *lsnP);
// `PVXLinkFileset`: an entry `entryName` in the directory dir naming the
// fileset's root, the root's ".." naming dir, one compound record.  56
// linked already, 46 in a state that cannot be linked, 17 the name
// exists, 31 a link count at its limit, 314 a directory of a snapshot,
// 214 an inconsistency.
[[nodiscard]] Errno PVXLinkFileset(StripeGroup *sgP, const char *filesetName, const char *entryName,
                                   const FileUID &dir);

// `PVXUnLinkFileset`: the fileset's junction entry in dir removed, the
// root's ".." naming the root again, one compound record; the caller
// holds the fileset in *heldP (xw on entry, xw again on return unless the
// lock could not be raised), the junction path (may be null: the entry is
// searched for) is cut at its last '/'.  0 at once for an unlinked
// fileset, 46 for one not in use, 22 for the root fileset, 730 for a root
// that is none, 2 when no entry names the root.  With a target status
// other than unlinked the record stays beingUnLinked.
[[nodiscard]] Errno PVXUnLinkFileset(StripeGroup *sgP, Fileset *fsP, int *heldP, char *junctionPath,
                                     const FileUID &dir, int targetStatus);
[[nodiscard]] Errno runQXUnlinkFileset(int fd, StripeGroup *sgP, int argc, char **argv);

// `PVXDeleteFile`: one file destroyed whatever names it (once its last
// open elsewhere closes); inode -1 does nothing.
[[nodiscard]] Errno PVXDeleteFile(StripeGroup *sgP, const FileUID &fid);
// `DeleteInodeRange`: the traversal's step of a fileset deletion over
// `count` inodes from *startInodeP, which begin an inode-file block of
// the active file system (bufP holds one block): every user file of the
// fileset but its root destroyed, each result but 2 counted in *detailsP.
// 0 at once for a snapshot's range, 228 without the inode file, a read
// error of the block, or the traversal's answer that it has ended.  The
// block words are the traversal's and are not used.
[[nodiscard]] Errno DeleteInodeRange(StripeGroup *sgP, int32_t filesetId, int32_t snapId, int32_t *startInodeP,
                                     int count, int64_t *startBlockP, int64_t *endBlockP, Buffer *bufP,
                                     ErrorDetails *detailsP);
// `PVXDeleteFileset`: the fileset (held ro, released here) deleted with
// its files (force) and its messages printed.  1 for the root fileset, 16
// for a refusal (linked, files without force, children that stay
// linked), 5 at a trigger point, or the error of a step.
[[nodiscard]] Errno PVXDeleteFileset(int fd, StripeGroup *sgP, Fileset *fsP, bool force);
// Every fileset linked in the given one unlinked; *failedP those that
// could not be.
[[nodiscard]] Errno PVXUnlinkAllChildFilesets(int fd, StripeGroup *sgP, Fileset *parentP, int *failedP);
[[nodiscard]] Errno runQXDelFileset(int fd, StripeGroup *sgP, int argc, char **argv);
// `PurgeDeletedFilesets`: after a snapshot is deleted, every fileset kept
// as deleted for a snapshot that no snapshot needs any more has its
// record emptied, without a word to the tool.
void PurgeDeletedFilesets(StripeGroup *sgP);

// Makes the dispatcher's codes 52 to 57 reach the handlers.
void registerFilesetCommands();

extern TriggerPoint afterCreateFileset;
extern TriggerPoint stopCreateFileset;
extern TriggerPoint afterLinkFileset;
extern TriggerPoint stopLinkFileset;
extern TriggerPoint afterUnlinkFileset;
extern TriggerPoint stopUnlinkFileset;
extern TriggerPoint afterDeleteFileset;
extern TriggerPoint stopDeleteFileset;

#endif
