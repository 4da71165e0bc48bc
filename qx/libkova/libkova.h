// The user library libkova: the calls by which programs reach the file
// control commands and the ACLs of files in Kova file systems.  Each call
// is a thin wrapper of one control command on "/dev/ss0", made on a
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

#include "qx/kernext/kxFattrRecords.h"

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

// The control commands behind the calls.
enum : unsigned
{
  kKovaCmdFileControl = 53,
  kKovaCmdPathAttr = 55,
  kKovaCmdGetAcl = 56,
  kKovaCmdPutAcl = 57,
};

#endif
