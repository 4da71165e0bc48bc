// The ACL layouts the module handles and the pure conversions between
// them: the user structure `kova_acl` (kovaAcl.h: classic entries,
// version 1, or NFSv4 entries, version 4), the NFSv4 transfer form (the
// 7-byte header then 20-byte entries, unaligned), the classic image in
// its full shape (base entries first, as users see it) and its stored
// shape (base entries folded into the mode word), and the stored NFSv4
// image.  All in
// host byte order; nothing here touches a file or allocates: callers hand
// in the buffers.
#ifndef QX_KERNEXT_KXACLFORMATS_H
#define QX_KERNEXT_KXACLFORMATS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/records/kovaAcl.h"

class AclLocalEndian;

// A word of an internal form at any offset, in host order.
inline uint32_t aclLoad32(const char *p, uint32_t off)
{
  uint32_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}
inline void aclStore32(char *p, uint32_t off, uint32_t v)
{
  memcpy(p + off, &v, sizeof v);
}

// The internal type of an NFSv4 request (the user structure's types are
// in kovaAcl.h).
constexpr uint8_t aclTypeInternalNFSv4 = 251;
// The transfer form's header: length, version, type.
constexpr uint32_t aclXferHeader = 7;
constexpr uint32_t aclXferEntry = 20;
// A mask entry built from the mode carries this bit besides its rights.
constexpr uint8_t aclMaskFromMode = 0x80;
// Control bits recorded in the classic flags word: the owning group, the
// other and the mask entry carry control (c).
constexpr uint32_t aclFlagApplyModeHigh = 0x1;
constexpr uint32_t aclFlagGroupControl = 0x2;
constexpr uint32_t aclFlagOtherControl = 0x4;
constexpr uint32_t aclFlagMaskControl = 0x8;
// The file system format version from which classic entries other than
// the owner may carry control.
constexpr int aclControlFormatVersion = 700;

// The bytes of the base ACL (header and base entries) of a classic ACL
// of this version built over the stored image (null: none, no mask).
uint32_t calcBaseAclSize(const AclLocalEndian *storedP, uint16_t version);
// Builds the header and base entries of a full-shape classic ACL for the
// mode (and the second 9-bit permission word) into outP.  22 for a
// version other than 1 and 2 or a buffer smaller than the size.
[[nodiscard]] Errno createBaseAcl(uint32_t mode, const AclLocalEndian *storedP, char *outP, uint32_t outLen,
                                  uint16_t version, uint32_t secondWord);

// The internal form a user structure of userLen bytes converts into: the
// full-shape classic ACL (version 1) or the transfer form (version 4).
// *neededP gets its length; 22 for a header that does not agree with its
// entry count, a form longer than the largest image, or an NFSv4 entry
// outside the accepted bits; 28 when outCap is smaller than the length.
[[nodiscard]] Errno Ext2ACL(const void *userP, uint32_t userLen, char *outP, uint32_t outCap, uint32_t *neededP);
// The user structure of an internal form (classic version 1 in full
// shape, or a transfer form) of aclLen bytes; *neededP its size.  22 for
// another version or a form that is not whole, 28 when outSize is short.
[[nodiscard]] Errno ACL2Ext(const char *aclP, uint32_t aclLen, void *outP, uint32_t outSize, uint32_t *neededP);
// The size of the user structure an internal form of len bytes converts
// into.
uint32_t calcStructAclLength(uint32_t len, bool nfs4);

// 0 when the NFSv4 entry may be stored on this object, else 22.
[[nodiscard]] Errno ValidateNFS4Acl(const kova_ace_v4 *aceP, bool isDir);
// The stored NFSv4 image of a transfer form, into outP of capacity
// 32 + 24 n; *newModeP the mode the image implies.  22 for a form that is
// not whole or an entry refused.
[[nodiscard]] Errno CreateInternalACL4(const char *xferP, uint32_t xferLen, char *outP, uint32_t capacity,
                                       uint32_t mode, uint32_t *newModeP);

// The scratch bytes verifyQXAcl needs for an ACL of len bytes.
inline uint32_t verifyQXAclScratch(uint32_t len)
{
  return 2 * len;
}
// Checks a full-shape classic ACL of its aclLength (at most bufLen bytes
// at aclP) and rewrites it in place into the stored shape: base entries
// folded into the mode word and the mask byte, named users sorted, then
// named groups sorted, then realm entries.  22 for anything malformed: a
// base entry twice or missing, a named entry without a mask, the same id
// twice, an entry shorter than 8 bytes or past the end, control on a
// non-owner entry before format version 700.
[[nodiscard]] Errno verifyQXAcl(char *aclP, uint32_t bufLen, char *scratchP, uint32_t scratchLen,
                                int formatVersion);

#endif
