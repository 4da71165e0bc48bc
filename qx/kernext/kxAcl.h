// The module's ACL get and set (slots 43 and 44): a file's classic access
// or default ACL read from the ACL data file and answered in full shape
// (base entries built from the mode) or as the user structure `kova_acl`;
// a new one normalised, stored through the daemon (request 39, which
// records its index in the inode) or, when the mode alone says all it
// says, not stored at all; removals and the mode change made on the
// cached inode.
//
// The caller's buffer starts with its whole length (u32) and, at byte 6,
// the request type: 1 the access ACL (0 is taken as 1 for a get), 2 the
// default ACL, 251 an NFSv4 ACL, 252 the access ACL removed, 253 the
// default ACL removed.
#ifndef QX_KERNEXT_KXACL_H
#define QX_KERNEXT_KXACL_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenFile;
class kovaNode_t;
struct ext_cred_t;
struct kovaVfsData_t;

// Flags of a get: the answer in NFSv4 form, in classic form, in the
// stored form; a missing access ACL is 122 rather than the base ACL made
// from the mode.  Of both: the buffer holds a `kova_acl`.
constexpr int kovaAclGetNFSv4 = 0x01;
constexpr int kovaAclGetClassic = 0x02;
constexpr int kovaAclGetStored = 0x04;
constexpr int kovaAclGetNoBase = 0x10;
constexpr int kovaAclUserStruct = 0x20;
// Of both: the named ids as the file system's own cluster numbers them,
// never turned into this cluster's (the ACL tools relay such an ACL to
// that cluster, which converts it by names).
constexpr int kovaAclOwnerIds = 0x40;

// Request types beyond the two classic ones.
constexpr uint8_t kovaAclRemoveAccess = 252;
constexpr uint8_t kovaAclRemoveDefault = 253;

// The ACL sections of a file's attribute blob (kxOpaqueAttrs.h), on the
// file locked by the caller (exclusively for a put).  A get writes the
// section's body into bufP (*sizeP its length, 0 when the file has none
// to save; 28 when bufLen is short, *sizeP still the length): the access
// ACL as the NFSv4 transfer form under NFSv4 semantics or an NFSv4 ACL,
// else the classic access ACL in full shape; the default ACL in full
// shape.  A put applies a section of secLen bytes (the caller's copy,
// changed in place; otherOrder: written on a node of the other byte
// order); a removal takes the file's ACL of the section's kind away.
constexpr int kovaOpaqueAccessAcl = 1;
constexpr int kovaOpaqueDefaultAcl = 2;
[[nodiscard]] Errno getOpaqueAcl(KernelOperation *kopP, OpenFile *ofP, int section, char *bufP, uint32_t bufLen,
                                 uint32_t *sizeP, const ext_cred_t *credP);
[[nodiscard]] Errno putOpaqueAcl(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, int section, char *secP,
                                 uint32_t secLen, bool otherOrder, const ext_cred_t *credP);
[[nodiscard]] Errno removeOpaqueAcl(KernelOperation *kopP, OpenFile *ofP, uint32_t gen, int section,
                                    const ext_cred_t *credP);

// The host error number; 28 when the buffer is too small, its first word
// then holding the length needed.
int kovaGetAcl(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, void *userBufP, const ext_cred_t *credP);
int kovaPutAcl(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, void *userBufP, const ext_cred_t *credP);

#endif
