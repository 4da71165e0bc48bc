// The module's entries that change the name space, and the daemon
// requests they send.  No directory is changed in the module: each change
// is one request, run by the daemon under its own locks and tokens.
#ifndef QX_KERNEXT_KXNAMESPACE_H
#define QX_KERNEXT_KXNAMESPACE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/records/kxNameLimits.h"
#include "qx/tasking/MBRemapParms.h"

class KernelOperation;
class OpenInstance;
class kovaNode_t;
struct BRIXVInfo;
struct FileUID;
struct kovaVfsData_t;

// Message types of the name-space requests.
const uint32_t MBCreateFile = 3;
const uint32_t MBMkdir = 30;
const uint32_t MBLinkFile = 29;
const uint32_t MBRmdir = 31;
const uint32_t MBRename = 32;
const uint32_t MBRemoveFile = 33;
const uint32_t MBSymlink = 34;
const uint32_t MBCreateMix = 11;
const uint32_t MBInodeDelete = 104;
const uint32_t MBInodeDeleteNoReply = 105;

// The request flag of a create that asks for an open instance of the
// file.
const uint32_t kCreateWantInstance = 0x2;
// The create requests (message 3) sent so far (statistics; tests read
// them).
extern uint32_t kCreateRequests;

// The open flags of a create that must make a new file: create,
// exclusive, write access.
const int kCreateNewFlags = 0xC2;

// Asks the daemon to make the directory `name` in the directory dirId
// (message 30) with the mode (the directory type added) and creation mask,
// as the credential's user.  On success *newIdP is the new directory's id
// (its generation unknown: all ones).  The name is at most kMaxNameLen
// bytes (22 otherwise, nothing sent).
[[nodiscard]] Errno kPVXMkdir(KernelOperation *kopP, const FileUID &dirId, const char *name, uint32_t mode,
                              uint32_t umask, const ext_cred_t *credP, FileUID *newIdP);

// Asks the daemon to create `name` in dirId (message 3) with the open
// flags, mode (its type bits included), creation mask and device number;
// without the exclusive flag an existing name opens that file.  *newIdP
// in: the caller's proposal, out: the file's id as for kPVXMkdir.  With
// oiPP the daemon hands over an open instance of the file (*oiPP, in the
// segment, on success).  No open file is asked for.
[[nodiscard]] Errno kPVXCreate(KernelOperation *kopP, const FileUID &dirId, const char *name, int openFlags,
                               uint32_t mode, uint32_t umask, uint64_t rdev, const ext_cred_t *credP,
                               FileUID *newIdP, OpenInstance **oiPP);

// Asks the daemon to make the symbolic link `name` to `target` in dirId
// (message 34): the target follows the name in the record's area when
// both fit, else it travels in a segment buffer.  *newIdP as for
// kPVXMkdir; a target of more than kMaxLinkTargetLen bytes is 22.
// Message 11: an inode made, brought up to date or replaced from a
// 104-byte attribute record (iattrP; nameP null, requestFlags the
// create, update and replace bits, targetP a link's target or null), or
// the directory dirId given the entry nameP for the record's inode.  A
// name longer than kMaxNameLen or a target longer than
// kMaxByInodeTargetLen is refused (22) before anything is sent.
const int kMaxByInodeTargetLen = 1024;
[[nodiscard]] Errno kPVXCreateMix(KernelOperation *kopP, const FileUID &dirId, const char *nameP, int requestFlags,
                                  const ext_cred_t *credP, const char *targetP, const void *iattrP);
[[nodiscard]] Errno kPVXSymlink(KernelOperation *kopP, const FileUID &dirId, const char *name, const char *target,
                                const ext_cred_t *credP, FileUID *newIdP);

// Asks the daemon to add the name `name` in dirId for the file fileId
// (message 29); no open file is asked for.
[[nodiscard]] Errno kPVXLink(KernelOperation *kopP, const FileUID &dirId, const char *name, const FileUID &fileId,
                             const ext_cred_t *credP);
// Asks the daemon to remove the empty directory `name` of dirId, which
// must still be the directory targetId names (message 31).
[[nodiscard]] Errno kPVXRmdir(KernelOperation *kopP, const FileUID &dirId, const char *name, const FileUID &targetId,
                              const ext_cred_t *credP);
// Asks the daemon to remove the name `name` of a file that is no
// directory from dirId (message 33); targetId's inode number the file
// the name must still denote (all ones: any).
[[nodiscard]] Errno kPVXRemove(KernelOperation *kopP, const FileUID &dirId, const char *name, const FileUID &targetId,
                               const ext_cred_t *credP);

// Asks the daemon to rename srcName of srcDirId (the file srcId) to
// tgtName of tgtDirId (tgtId the file that name denotes now, inode number
// all ones: none) (message 32).
[[nodiscard]] Errno kPVXRename(KernelOperation *kopP, const FileUID &srcDirId, const char *srcName,
                               const FileUID &srcId, const FileUID &tgtDirId, const char *tgtName,
                               const FileUID &tgtId, const ext_cred_t *credP);

// Tells the daemon that the kernel holds the file fileId no more
// (message 104, or 105 without waiting for the reply): it gives back the
// kernel's hold and closes the file, which destroys a file without links.
[[nodiscard]] Errno kPVXInodeDelete(KernelOperation *kopP, const FileUID &fileId, bool noReply,
                                    const ext_cred_t *credP);

// Slot 12: the layer's new OS inode of a file it names by number only
// (kovaNode_t::readOSNode): its OS node and node with one reference.  A
// host error number (ESTALE: the file has no links left).
int kovaInodeRead(kovaVfsData_t *vfsP, void **osNodePP, kovaNode_t **nodePP, uint32_t inodeNum, void *argsP);

// Slot 13: the layer lets go of the node of a file that may have no links
// left.  The node's reference goes (as slot 36 gives it back, without
// clearing the open file's mark of a kernel reference), and the daemon
// is told to drop the kernel's hold on the file: the flag
// CXI_INODE_DELETE_NO_WAIT sends it without waiting.  The file stays
// cached across the two by one more open-instance count on it, which the
// daemon takes back.  A host error number.
int kovaInodeDelete(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, const ext_cred_t *credP);

// Slot 9: makes the directory and hands the layer its node with one
// reference (both outs optional; *inoP the new inode number, -1 on
// error).  A name of more than 255 bytes gives ENAMETOOLONG and "." or
// ".." EEXIST, before any request.  A host error number.
int kovaMkdir(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, void *nameCtxP, const char *nameP, int mode, int umask,
              const ext_cred_t *credP, void **osNodePP, kovaNode_t **nodePP, int *inoP);

// Slot 35: creates a new file (exclusive: an existing name is 17) with
// the mode (a regular file when it has no type bits) and device number
// (high and low words).  Both outs are required (22 otherwise); *inoP the
// new inode number, -1 on error.  A parent that is no directory gives
// ENOTDIR; the names as kovaMkdir.
int kovaMknod(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, int *inoP, void *nameCtxP, const char *nameP, int mode,
              int umask, uint32_t devHigh, uint32_t devLow, const ext_cred_t *credP, void **osNodePP,
              kovaNode_t **nodePP);

// Slot 34: creates the file `name` in dirNodeP, or, without the
// exclusive flag (0x80) in the open flags, finds the file of that name
// (the truncate flag 0x200 then empties it), and hands the layer its node
// with one reference.  *inoP in: the proposed inode number (gen the
// proposed generation), out: the file's, -1 on error.  With vinfoPP the
// file is opened as well by the same request, with the open flags as
// kovaOpen takes them: *vinfoPP its per-open record, the node counted one
// open more (the flags need one of the access bits 0x1 and 0x2, 22
// otherwise).  A name that is a directory's gives EISDIR.  Both node outs
// are required (22 otherwise); names and modes as kovaMknod.
int kovaCreate(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, int *inoP, uint32_t gen, int openFlags, void *nameCtxP,
               const char *nameP, int mode, int umask, const ext_cred_t *credP, void **osNodePP,
               kovaNode_t **nodePP, BRIXVInfo **vinfoPP);

// Slot 20: the symbolic link `name` to `target`; outs as kovaMkdir.  A
// name of more than 255 bytes or a target of more than kMaxLinkTargetLen
// bytes gives ENAMETOOLONG before any request.
int kovaSymlink(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, void *nameCtxP, const char *nameP, const char *targetP,
                const ext_cred_t *credP, void **osNodePP, kovaNode_t **nodePP, int *inoP);

// Slot 10: adds the name `name` in dirNodeP for the file fileNodeP.  A
// name of more than 255 bytes gives ENAMETOOLONG before any request.
int kovaLink(kovaVfsData_t *vfsP, kovaNode_t *fileNodeP, kovaNode_t *dirNodeP, void *nameCtxP, const char *nameP,
             const ext_cred_t *credP);
// Slot 16: removes the name of the file fileNodeP from dirNodeP.  A name
// of more than 255 bytes gives ENAMETOOLONG before any request.
int kovaRemove(kovaVfsData_t *vfsP, kovaNode_t *fileNodeP, kovaNode_t *dirNodeP, const char *nameP,
               const ext_cred_t *credP);
// Slot 18: removes the empty directory dirNodeP, the entry `name` of
// parentNodeP.  "." gives EINVAL, ".." EEXIST, a name of more than 255
// bytes ENAMETOOLONG, before any request.
int kovaRmdir(kovaVfsData_t *vfsP, kovaNode_t *dirNodeP, kovaNode_t *parentNodeP, const char *nameP,
              const ext_cred_t *credP);
// Slot 17: renames srcName of srcDirP (the file srcNodeP) to tgtName of
// tgtDirP, replacing tgtNodeP (null: no file has that name).  Either name
// "." or ".." gives EINVAL, one of more than 255 bytes ENAMETOOLONG,
// before any request.
int kovaRename(kovaVfsData_t *vfsP, kovaNode_t *srcNodeP, kovaNode_t *srcDirP, const char *srcName,
               kovaNode_t *tgtNodeP, kovaNode_t *tgtDirP, const char *tgtName, const ext_cred_t *credP);

#endif
