// The user structure of an ACL, `kova_acl`: a header, then classic
// entries (version 1) or NFSv4 entries (version 4), in host byte order.
// User programs, the layer's POSIX ACL attributes and the module's
// conversions (kxAclFormats.h) exchange it; nothing in it is trusted
// before the conversions check it.
#ifndef QX_KERNEXT_RECORDS_KOVAACL_H
#define QX_KERNEXT_RECORDS_KOVAACL_H

#include <stddef.h>
#include <stdint.h>

// The user structure's header and entries.
struct kova_acl
{
  uint32_t acl_length;
  uint32_t acl_reserved;
  uint32_t acl_version;
  uint32_t acl_type;
  uint32_t acl_nace;
};
static_assert(sizeof(kova_acl) == 20);
static_assert(offsetof(kova_acl, acl_version) == 8 && offsetof(kova_acl, acl_nace) == 16);

struct kova_ace_v1
{
  uint32_t ace_tag_type;
  uint32_t ace_qualifier;
  uint32_t ace_permissions;
};
static_assert(sizeof(kova_ace_v1) == 12);

struct kova_ace_v4
{
  uint32_t aceType;
  uint32_t aceFlags;
  uint32_t aceIFlags;
  uint32_t aceMask;
  uint32_t aceWho;
};
static_assert(sizeof(kova_ace_v4) == 20);
static_assert(offsetof(kova_ace_v4, aceMask) == 12 && offsetof(kova_ace_v4, aceWho) == 16);

// The structure's types.
constexpr uint32_t kovaAclTypeAccess = 1;
constexpr uint32_t kovaAclTypeDefault = 2;
constexpr uint32_t kovaAclTypeNFSv4 = 3;

#endif
