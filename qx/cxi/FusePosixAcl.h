// The host's POSIX ACL attribute values ("system.posix_acl_access" and
// "system.posix_acl_default": a version word 2, then entries of tag,
// permissions and id, little-endian) and the module's user structure
// `kova_acl` of classic entries (version 1), converted both ways.
#ifndef QX_CXI_FUSEPOSIXACL_H
#define QX_CXI_FUSEPOSIXACL_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace fuseacl {

// The two attribute names and which of the file's ACLs each is.
constexpr const char *accessName = "system.posix_acl_access";
constexpr const char *defaultName = "system.posix_acl_default";
// 1 the access ACL, 2 the default ACL, 0 for any other name.
int aclTypeOfName(const char *name);

// The user structure of a host value; 0, EINVAL for a value that is not
// whole (a size that is not the header plus whole entries, another
// version, an unknown tag, permission bits beyond rwx).
int hostToKova(const char *value, size_t size, int aclType, std::string *kovaP);
// The host value of a user structure the module answered, entries in the
// host's order (owner, named users by id, owning group, named groups by
// id, mask, other); rights beyond rwx (the owner's control right) have no
// host form and are left out.  0, EIO for a structure the module should
// not have answered.
int kovaToHost(const char *kova, size_t size, std::string *valueP);

// An NFSv4 ACL in the module's user structure (version 4) as the POSIX
// ACL (version 1) the kernel checks accesses with before the module
// decides (the kernel looks at it only when the mode has group bits):
// each entry grants what the NFSv4 ACL grants every caller it stands for
// (each user and group the ACL names, the owning group, everyone else),
// so that where the kernel alone decides (FIFOs, sockets, execution, a
// search of a directory it holds names of) it never grants what the
// module would refuse.  An entry whose effect depends on the caller's
// groups grants only if it is an allow that surely applies, and a deny
// that may apply refuses.  The owner's entry, which the kernel does not
// use, shows what the owner and everyone are granted; the mask limits no
// entry.  0, EIO for a structure that is not whole.
int nfs4ToKova(const char *kova, size_t size, std::string *kovaP);

// The module's ACL get (put false, slot 43) or set (put true, slot 44)
// with the flags on the request buffer; 0 or a host errno.
using AclRunner = std::function<int(bool put, int flags, void *bufP)>;

// The host's calls on the two attribute names, aclType 1 or 2.  get:
// size 0 asks the length (*lenP); a value longer than a non-zero size is
// ERANGE; ENODATA when the file has no such ACL (a file whose mode says
// all has none, a file that is not a directory no default ACL, an NFSv4
// ACL no default ACL; its access ACL is shown through nfs4ToKova).  set:
// the value as the host checked it, ENOTDIR for a default ACL of a file
// that is not a directory.  remove: the ACL gone,
// the mode kept.
int get(const AclRunner &run, int aclType, size_t size, std::string *valueP, size_t *lenP);
int set(const AclRunner &run, int aclType, const char *value, size_t size);
int remove(const AclRunner &run, int aclType);
// The names of the ACLs the file has, each with its NUL, for a list.
int names(const AclRunner &run, std::string *namesP);

// The group bits of the mode shown for a file with an access ACL: those
// of the POSIX ACL the host checks accesses with (its mask, else its
// owning group's entry), into *bitsP (rwx, 0 without an ACL).  The
// kernel consults a file's ACL only when the mode it was shown has group
// bits; an NFSv4 ACL's mode may have none while it grants named users
// and groups, who the kernel would then refuse by the mode alone.  0, or
// the host errno of the ACL's read.
int groupBitsShown(const AclRunner &run, uint32_t *bitsP);

}  // namespace fuseacl

#endif
