// Junction names of the fileset commands: the tools send a junction path
// in a form that does not depend on the file system it lies in, "/KOVA:"
// followed by the decimal inode number of a directory and the absolute
// path.  Here that form is parsed, the fileset it names found, the
// readable path of a fileset's junction built (walking ".." entries up to
// the mount point, through a snapshot for a deleted fileset), and a
// comma-separated list of fileset names parsed.  Daemon only.
#ifndef QX_FS_JUNCTIONNAME_H
#define QX_FS_JUNCTIONNAME_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class Fileset;
class FilesetList;
class StripeGroup;

const int JunctionPrefixLen = 6;  // "/KOVA:"
const int32_t FsRootDirInode = 3;
const uint32_t FsRootDirGeneration = 16777216;

// `parseJuncName`: 0 with the low 32 bits of the number as *inodeP and
// *restP the path from the first '/' after the number; 22 for a text that
// does not begin with "/KOVA:" and digits, a number of 0 or 2^64 - 1 or
// beyond, or no '/' after the number.
[[nodiscard]] Errno parseJuncName(const char *text, int32_t *inodeP, const char **restP);

// `findIdFromJuncName`: the fileset of the directory the junction form
// names, read from its inode (*idP -1 unless found).  22 for a malformed
// form or a reserved inode number, else the lock's and the read's errors.
[[nodiscard]] Errno findIdFromJuncName(StripeGroup *sgP, const char *text, int32_t *idP);

// `searchDirByInode`: the name of the entry of the directory that names
// the child (its inode, and the low 16 bits of its generation unless gen
// is -1), copied into name of nameSize bytes.  0; 2 when no entry names
// it; 7 when the name does not fit; the lock's and the reads' errors.
[[nodiscard]] Errno searchDirByInode(StripeGroup *sgP, const FileUID &dir, int32_t childInode, uint32_t childGen,
                                     char *name, int nameSize);

// `FindJunctionName`: the readable path of the fileset's junction in
// *pathP (the caller frees it with free()): the mount point for the
// root fileset, "--" for one not linked, the path it had in the newest
// snapshot that still holds it for a deleted fileset.  The fileset is
// held by the caller (at least ro).
[[nodiscard]] Errno FindJunctionName(StripeGroup *sgP, Fileset *fsP, char **pathP);

// Whether the absolute junction path reaches its directory through the
// snapshot link directory, so names a directory of a snapshot: a file of
// a snapshot shows the inode number of its active version, so the tool's
// junction form cannot tell the two apart and only the path can.  The
// path below the mount point is looked up by name in the active file
// system up to the first component named like the link directory; true
// only when that name is not an entry there.  A path outside the mount
// point, without such a component, or one whose lookups fail is false.
bool junctionInSnapshot(StripeGroup *sgP, const char *path);

// `ParseFilesetList`: one entry per comma-separated name; 22 for an empty
// list or a name twice, 86 for a name over 1022 characters, 12 without
// memory.
[[nodiscard]] Errno ParseFilesetList(const char *text, FilesetList *listP);

#endif
