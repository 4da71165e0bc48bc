// The user library libkova: the calls by which programs reach the file
// control commands and the ACLs of files in Kova file systems, and walk a
// file system by inode number.  Each call is a wrapper of control
// commands on "/dev/ss0", each made on a
// connection of its own, so that the layer sees the caller's identity as
// it is at the call (a set-user-id program that gave its rights up is
// seen as its user).  A path is opened by the call itself with O_PATH:
// the kernel checks the caller's right to reach it, and the layer finds
// the file from that descriptor.  Unless said otherwise each call returns
// 0, or -1 with errno set.  The records are those of the commands:
// kxFattrRecords.h, kxDirectiveRecords.h and the ACL buffer layouts of
// qx/fs/acl-vfs/AclLocalEndian.h (classic) and kxAclFormats.h (NFSv4).
//
// The in-memory fake of these calls, for the unit tests of the programs
// that use them, is KovaFake.h: a program links either this library or
// the fake.
#ifndef QX_LIBKOVA_LIBKOVA_H
#define QX_LIBKOVA_LIBKOVA_H

#include <stdint.h>

#include "qx/kernext/records/kxFattrRecords.h"

// The ACL of pathP into the buffer at aclP, whose length field (word 0)
// the caller sets to the buffer's size, with the version and the type (1
// access, 2 default) at bytes 4 and 6.  flags: 1 NFSv4 form, 2 classic
// form, 4 the stored form, 8 the owner's group counts for the owner.
// After success, and after error 28, the length field is the size the ACL
// needs.
int kova_getacl(const char *pathP, int flags, void *aclP);
// Sets pathP's ACL from the buffer at aclP (its length field is its
// length); flags 0.
int kova_putacl(const char *pathP, int flags, void *aclP);
// The file-control directives of the buffer at directivesP (header and
// records of kxDirectiveRecords.h) on the open descriptor fd; a refused
// directive carries its reason in its record.  0, or nonzero with errno.
int kova_fcntl(int fd, void *directivesP);
// File-control command cmd on the open descriptor fd with the command's
// record at dataP (resultP: a word that receives a result, may be null):
// 0 or the error number (errno is set too).
int qxfattr(int fd, int cmd, void *dataP, int *resultP);
// Path command cmd on pathP: 22 (REMOTE_STAT) writes the file's
// `kova_remote_stat` to resultP; secondP is not used.  Negative on
// failure, with errno.
int qxattr(const char *pathP, int cmd, void *resultP, void *secondP);

// File systems, inode scans and files by inode.  The library's objects
// are opaque; the records they hand out (kova_iattr, kova_idirent,
// kova_statfspool_rec) are those of the commands, checked before they are
// handed out, and valid until the next call on the same object.  A
// handle, scan or file is used by one thread at a time; threads that walk
// together each take their own handle.
typedef uint32_t kova_ino_t;
// The 48-byte identity of one file system and snapshot.
struct kova_fssnap_id_t
{
  uint8_t bytes[kFsSnapIdBytes];
};
static_assert(sizeof(kova_fssnap_id_t) == 48);
struct kova_fssnap_handle_t;
struct kova_iscan_t;
struct kova_ifile_t;

// The handle of the file system fsName ("fs1" or "/dev/fs1") mounted on
// this node; snapName names one of its snapshots, null the active file
// system.  Null with errno: ENOENT when no such file system is mounted.
kova_fssnap_handle_t *kova_get_fssnaphandle_by_name(const char *fsName, const char *snapName);
// The handle of the file system (or snapshot) that holds pathName.
kova_fssnap_handle_t *kova_get_fssnaphandle_by_path(const char *pathName);
// The path at which the handle's file system (or snapshot) is mounted
// here, valid while the handle lives; null with errno when it cannot be
// found.
const char *kova_get_pathname_from_fssnaphandle(kova_fssnap_handle_t *fsP);
// The name of the directory below the mount point in which the file
// system shows its snapshots, into bufP (bufLen bytes, with the
// terminator): ENOSPC when it does not fit; the superuser's.
int kova_get_snapdirname(kova_fssnap_handle_t *fsP, char *bufP, int bufLen);
// The identity of the file system and snapshot the handle names, as the
// module wrote it (its fields big-endian, see kxFattrRecords.h); a
// program keeps it as it is, for example to scan incrementally from that
// snapshot later.
int kova_get_fssnapid_from_fssnaphandle(kova_fssnap_handle_t *fsP, kova_fssnap_id_t *idP);
void kova_free_fssnaphandle(kova_fssnap_handle_t *fsP);

// A scan of the handle's file system or snapshot, in inode order, as it
// is when the scan reads its first block (the file system's cached inode
// changes are written out then).  With prevSnapIdP null it returns every
// inode in use.  With the identity of an earlier snapshot of the same
// file system (kova_get_fssnapid_from_fssnaphandle) it is incremental:
// it returns every inode changed since that snapshot was taken, deleted
// ones too (with ia_mode 0 and ia_nlink 0); EINVAL for an identity of
// another file system or of no snapshot (the active file system).
// *maxInoP (may be null) receives the number of inodes the file system
// has room for.
kova_iscan_t *kova_open_inodescan(kova_fssnap_handle_t *fsP, const kova_fssnap_id_t *prevSnapIdP,
                                  kova_ino_t *maxInoP);
// The next inode's record into *iattrPP, or null at the end of the scan
// (0 either way); termIno, when not 0, ends the scan before that inode.
// A block of the inode file that could not be read fails the call with
// its error; the next call goes on after that block.
int kova_next_inode(kova_iscan_t *scanP, kova_ino_t termIno, const kova_iattr **iattrPP);
// The scan goes on at inode ino (forward or back).
int kova_seek_inode(kova_iscan_t *scanP, kova_ino_t ino);
void kova_close_inodescan(kova_iscan_t *scanP);
// The names of a pool and of a fileset of the scanned file system into
// bufP (bufLen bytes, with the terminator): ENOSPC when it does not fit,
// EINVAL for a pool that does not exist.
int kova_igetstoragepool(kova_iscan_t *scanP, int poolId, char *bufP, int bufLen);
int kova_igetfilesetname(kova_iscan_t *scanP, int filesetId, char *bufP, int bufLen);

// The storage pools of the file system that holds pathP: with bufP null
// *nPoolsP receives their number; otherwise up to *nPoolsP records from
// pool *poolIdP on are written to bufP, *nPoolsP receives how many and
// *poolIdP the next pool's id (-1 after the last).  options must be 0.
int kova_statfspool(const char *pathP, int *poolIdP, unsigned options, int *nPoolsP, kova_statfspool_rec *bufP);
// The name of pool poolId of the file system that holds pathP.
int kova_getpoolname(const char *pathP, int poolId, char *bufP, int bufLen);

// The file ino of the handle's file system, opened by inode number for
// reading (openFlags 0; creation from an attribute record and a link
// target is not offered: iattrP and symlinkP must be null).  Null with
// errno: ENOENT when no such file is in use.
kova_ifile_t *kova_iopen(kova_fssnap_handle_t *fsP, kova_ino_t ino, int openFlags, const kova_iattr *iattrP,
                         const char *symlinkP);
// The directory's next entry into *entPP, null at its end (0 either way);
// ENOTDIR for a file that is not a directory.
int kova_ireaddir(kova_ifile_t *fileP, const kova_idirent **entPP);
int kova_iclose(kova_ifile_t *fileP);

// The control commands behind the calls.
enum : unsigned
{
  kKovaCmdFileControl = 53,
  kKovaCmdFsAttr = 54,
  kKovaCmdPathAttr = 55,
  kKovaCmdGetAcl = 56,
  kKovaCmdPutAcl = 57,
};

#endif
