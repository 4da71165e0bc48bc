// The fileset ids a directory lookup needs where an entry leads into
// another fileset: the fileset that holds the junction of a given fileset
// (its parent), and the fileset whose root directory an inode is.  Both
// answer from the object cache when they can; the root-inode lookup reads
// the fileset metadata file through when no cached object matches.
#ifndef QX_FS_FILESETIDLOOKUPS_H
#define QX_FS_FILESETIDLOOKUPS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FilesetMDObj;
class StripeGroup;

// `FilesetCmpRootInum`: an object holding a fileset (not a snapshot item)
// whose root directory is the inode.
bool FilesetCmpRootInum(const FilesetMDObj *objP, int64_t inodeNum);

// `findParentFilesetId`: *parentP = the parent fileset id of fileset
// filesetId as snapshot snapId has it; -1 when the fileset is not found
// (its error is the answer) or not linked.  The root fileset has no
// parent (-1, 0).  A fileset in use without a parent is a damaged record
// (214) unless an offline check runs, which repairs such records.
// kopP and flags are the caller's context and are only traced.
[[nodiscard]] Errno findParentFilesetId(void *kopP, StripeGroup *sgP, int filesetId, int snapId, int *parentP,
                                        int flags);
// `findFilesetIdByRootInodeNum`: *idP = the id of the fileset rooted at
// inodeNum in snapshot snapId, -1 with the error when there is none (2)
// or the records cannot be read.
[[nodiscard]] Errno findFilesetIdByRootInodeNum(void *kopP, StripeGroup *sgP, int64_t inodeNum, int snapId,
                                                int *idP, int flags);

// Makes directory lookups reach the two above (at the file system layer's
// start; the module's lookups leave such entries to the file's inode).
void installDirFilesetLookups();

#endif
