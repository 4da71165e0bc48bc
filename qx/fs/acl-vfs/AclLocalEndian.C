// The reading view of an ACL image (AclLocalEndian.h).
#include "qx/fs/acl-vfs/AclLocalEndian.h"

#include <string.h>

#include "qx/classes/basic/logAssert.h"

uint32_t aclHeaderLength(uint16_t version)
{
  switch (version)
  {
    case aclVersionPosix: return aclHeaderV1;
    case aclVersionRealm: return aclHeaderV2;
    case aclVersionNFSv4: return aclHeaderV4;
    default: return 0;
  }
}

AclLocalEndian::AclLocalEndian(const void *aclP, int32_t availBytes, bool otherOrder)
  : aclP_(static_cast<const unsigned char *>(aclP)),
    avail_(availBytes > 0 ? static_cast<uint32_t>(availBytes) : 0),
    other_(otherOrder)
{
}

bool AclLocalEndian::isValid() const
{
  if (aclP_ == nullptr || avail_ < aclOffKind)
    return false;
  const uint32_t len = aclLength();
  const uint32_t header = aclHeaderLength(aclVersion());
  return header != 0 && len >= header && len <= avail_;
}

uint32_t AclLocalEndian::firstEntry() const
{
  return aclHeaderLength(aclVersion());
}

uint8_t AclLocalEndian::u8(uint32_t off) const
{
  LOGASSERT(off < avail_);
  return aclP_[off];
}

uint16_t AclLocalEndian::u16(uint32_t off) const
{
  LOGASSERT(off <= avail_ && avail_ - off >= 2);
  uint16_t v;
  memcpy(&v, aclP_ + off, sizeof v);
  return other_ ? __builtin_bswap16(v) : v;
}

uint32_t AclLocalEndian::u32(uint32_t off) const
{
  LOGASSERT(off <= avail_ && avail_ - off >= 4);
  uint32_t v;
  memcpy(&v, aclP_ + off, sizeof v);
  return other_ ? __builtin_bswap32(v) : v;
}

ext_id_t AclLocalEndian::realm(uint32_t off) const
{
  LOGASSERT(off <= avail_ && avail_ - off >= sizeof(ext_id_t));
  ext_id_t r;
  memcpy(&r, aclP_ + off, sizeof r);
  if (other_)
    byteSwapRealm(&r);
  return r;
}

namespace {

// The least length of a classic entry of this tag.
uint32_t classicMinLength(uint8_t tag)
{
  return tag == aceTagLongUser || tag == aceTagLongGroup || tag == aceTagRealm ? aceLongLen : aceShortLen;
}

}  // namespace

Errno AclLocalEndian::checkEntries() const
{
  LOGASSERT(isValid());
  const uint32_t len = aclLength();
  const bool v4 = aclVersion() == aclVersionNFSv4;
  uint32_t n = 0;
  for (uint32_t off = firstEntry(); off < len; n++)
  {
    // Room for the length word, then the entry wholly inside the image.
    if (len - off < 4)
      return E_VALIDATE;
    const uint32_t elen = entryLength(off);
    const uint32_t least = v4 ? ace4Len : classicMinLength(u8(off + aceOffTag));
    if (elen < least || elen > len - off)
      return E_VALIDATE;
    off += elen;
  }
  if (v4)
    return n <= v4aceCount() ? E_OK : E_VALIDATE;
  const uint64_t named = static_cast<uint64_t>(u32(aclOffNUsers)) + u32(aclOffNGroups);
  return named <= n ? E_OK : E_VALIDATE;
}
