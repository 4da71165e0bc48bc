// The mount's extended attributes: the host's attribute names mapped onto
// the module's attribute kinds, and the host's get, set, list and remove
// served through the module's file-control commands 12 to 14.
//
// Names: "user.NAME" is NAME of kind 4 (the attribute file keeps no kind
// 0, and 3 is the direct-I/O attribute's); "trusted." and "security." names
// are kept whole, of the system kind 1, for the superuser only; every
// other name (the "system." ones among them) is not this file system's.
// A name is stored with its NUL, so that a list of the stored names, one
// after the other, reads as the host's list.
#ifndef QX_CXI_FUSEXATTR_H
#define QX_CXI_FUSEXATTR_H

#include <stddef.h>

#include <functional>
#include <string>

namespace fusexattr {

// One file-control command of the node the request names (command, the
// request header in memory the module can address); 0 or a host errno.
using FattrRunner = std::function<int(int cmd, void *dataP)>;

// The module's kind and the stored name (with its NUL) of a host name; 0,
// EOPNOTSUPP for a name of no namespace this file system keeps, EPERM for
// a system name of a caller who is not the superuser, ERANGE for a name
// too long to store.
int mapName(const char *name, bool superUser, int *kindP, std::string *storedP);

// The host's calls.  get: size 0 asks the length (*lenP); a value longer
// than a non-zero size is ERANGE; ENODATA when absent.  set: flags
// XATTR_CREATE and XATTR_REPLACE as the host's.  list: the host's list of
// NUL-ended names into out (size 0: only the length).  remove: ENODATA
// when absent.
int get(const FattrRunner &run, const char *name, bool superUser, size_t size, std::string *valueP, size_t *lenP);
int set(const FattrRunner &run, const char *name, bool superUser, const char *value, size_t size, int flags);
int list(const FattrRunner &run, bool superUser, size_t size, std::string *outP, size_t *lenP);
int remove(const FattrRunner &run, const char *name, bool superUser);

}  // namespace fusexattr

#endif
