// The module's fileset lookup: a fileset's cached object (class 8) found
// in the daemon's shared table and locked ro under its token (type 13),
// fetched by the daemon when the token or the data are missing.
#ifndef QX_KERNEXT_KXFILESET_H
#define QX_KERNEXT_KXFILESET_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FilesetMDObj;
class KernelOperation;

// File systems of a format above this one have filesets.
const int32_t kLastFormatWithoutFilesets = 901;

// `getFilesetMDObj`: the object of fileset record recNum as snapshot
// snapId has it, returned locked ro (the caller gives it back with
// kReleaseFileset).  2 for a snapshot the stripe group does not know; a
// record number outside 0-999 is refused (214) before any request; with
// noFetch a missing token or missing data is 201 with nothing sent; an
// object the daemon left unsound (not loaded, another kind, another key)
// is 214.  fetchArg goes to the daemon's fetch (1: a fileset record, 0:
// a snapshot item).
[[nodiscard]] Errno getFilesetMDObj(KernelOperation *opP, int recNum, int snapId, FilesetMDObj **objPP,
                                    int32_t fetchArg, bool noFetch);
// `findFilesetById`: getFilesetMDObj of a fileset record.
[[nodiscard]] Errno findFilesetById(KernelOperation *opP, int filesetId, int snapId, FilesetMDObj **objPP,
                                    bool noFetch);
// `checkFilesetAvailability`: whether files of fileset filesetId in
// snapshot snapId may be reached: the root fileset (0) and no fileset
// (-1) always; an id of 1000 or more is 214 without a look-up; else the
// fileset is found (fetched when needed; its error is the answer) and
// must be in use (52 otherwise).  Snapshot -2 (the snapshot link
// directory) counts as the active file system.
[[nodiscard]] Errno checkFilesetAvailability(KernelOperation *opP, int filesetId, int snapId);
// `kPVXFindFileset`: the daemon's scan of the fileset records (request
// 109) of kind `what` (a FilesetScanKind) in snapshot snapId, for a
// fileset (wantFileset) or a snapshot item, with the 8-byte lookup value
// (kind 7: the root inode number).  With lock mode ro the object comes
// back locked ro for this thread (given back with kReleaseFileset); the
// module takes only ro this way, anything else is refused (22).  The
// send's error or the daemon's (2 when nothing matches); 214 for an
// object the daemon left unsound.
[[nodiscard]] Errno kPVXFindFileset(KernelOperation *opP, int what, int snapId, bool wantFileset, int lockMode,
                                    uint64_t value, FilesetMDObj **objPP);
// `findFilesetIdByRootInodeNum` of the module: *idP = the fileset whose
// root directory is inode inodeNum in snapshot snapId, -1 with the error
// when none is (2) or the records cannot be had.
[[nodiscard]] Errno kFindFilesetIdByRootInodeNum(KernelOperation *opP, int64_t inodeNum, int snapId, int *idP);
// `findParentFilesetId` of the module: *parentP = the fileset holding the
// junction of fileset filesetId, -1 when it is not linked (the root
// fileset has none); a fileset in use without a parent is a damaged
// record (214).
[[nodiscard]] Errno kFindParentFilesetId(KernelOperation *opP, int filesetId, int snapId, int *parentP);

// The ro lock of a found fileset given back.
void kReleaseFileset(FilesetMDObj *objP);
// The found fileset's name with its NUL into nameP of nameSize bytes: 7
// when it does not fit, 214 when the name the daemon left does not end
// in the segment within a fileset name's bytes.
[[nodiscard]] Errno kFilesetName(const FilesetMDObj *objP, char *nameP, int nameSize);

#endif
