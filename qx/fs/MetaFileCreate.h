// Reserved metadata files made without a directory entry.
#ifndef QX_FS_METAFILECREATE_H
#define QX_FS_METAFILECREATE_H

#include "qx/classes/basic/Errno.h"

class OpenInstance;
class StripeGroup;
class TriggerPoint;
struct FileUID;

// A new reserved metadata file of subblocksPerBlock subblocks a block: a
// recovery log file whose blocks come from restrictedDisk alone (status
// 5, one replica of each kind), or with restrictedDisk -1 another of the
// file system's own files (status 3, from the reserved inodes).  *idP its
// id, *oiPP an open instance the caller owns.  22 for a block geometry
// that is no power of two up to 128, 28 for no free inode; the errors of
// the instance, the log force and the inode write.  After a failure the
// inode is free again, or, once its inode may be on disk, has no link and
// goes with its instance.
[[nodiscard]] Errno PVXCreateMetaFile(StripeGroup *sgP, int restrictedDisk, int subblocksPerBlock, FileUID *idP,
                                      OpenInstance **oiPP);

// The instance of a new metadata file closed and the file taken out of
// the open-file cache, so that the low-level file or the log that uses it
// next is the only one that names it: the close's error.
[[nodiscard]] Errno PVXCloseMetaFile(OpenInstance *oiP);

// The metadata file id deleted: its inode and blocks go with its last
// close, as those of a file without links.  22 for an inode whose status
// is not status or, with wantNlink 0 or more, whose link count is not
// wantNlink (a user's file is never deleted here); the open's errors.
[[nodiscard]] Errno PVXDeleteMetaFile(StripeGroup *sgP, const FileUID &id, int status, int wantNlink);

extern TriggerPoint PVXCreateMetaFileAfterAlloc;
extern TriggerPoint PVXCreateMetaFileAfterForce;
extern TriggerPoint PVXCreateMetaFileAfterInodeWr;

// When set, the create fails with its nonzero answer after the inode was
// written (the tests of a create cut short).
extern Errno (*metaFileAfterInodeWriteP)();

#endif
