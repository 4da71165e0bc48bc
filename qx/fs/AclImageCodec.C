// The ACL image's stored form (AclImageCodec.h).
#include "qx/fs/AclImageCodec.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "qx/fs/Direct.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"

uint32_t hashAcl(uint32_t len, const void *bytesP)
{
  return hashExternal(foldBytes(bytesP, len));
}

namespace {

void swap16(unsigned char *p, uint32_t off)
{
  uint16_t v;
  memcpy(&v, p + off, sizeof v);
  v = __builtin_bswap16(v);
  memcpy(p + off, &v, sizeof v);
}

void swap32(unsigned char *p, uint32_t off)
{
  uint32_t v;
  memcpy(&v, p + off, sizeof v);
  v = __builtin_bswap32(v);
  memcpy(p + off, &v, sizeof v);
}

void swapRealmAt(unsigned char *p, uint32_t off)
{
  ext_id_t r;
  memcpy(&r, p + off, sizeof r);
  byteSwapRealm(&r);
  memcpy(p + off, &r, sizeof r);
}

void swapHeader(unsigned char *p, uint16_t version)
{
  for (uint32_t off : {aclOffLength, aclOffMode, aclOffNUsers, aclOffNGroups, aclOffFlagsWord})
    swap32(p, off);
  swap16(p, aclOffVersion);
  if (version == aclVersionRealm)
  {
    swap32(p, aclOffExtBits);
    swap16(p, aclOffV2Count);
    swapRealmAt(p, aclOffRealm);
  }
  else if (version == aclVersionNFSv4)
  {
    swap32(p, aclOffAceCount);
    swap32(p, aclOffAaList);
  }
}

void swapEntry(unsigned char *p, uint32_t off, uint16_t version)
{
  if (version == aclVersionNFSv4)
  {
    swap16(p, off);
    swap16(p, off + ace4OffType);
    for (uint32_t w = 4; w <= 20; w += 4)
      swap32(p, off + w);
    return;
  }
  swap16(p, off + aceOffLength);
  swap32(p, off + aceOffId);
  const uint8_t tag = p[off + aceOffTag];
  if (tag == aceTagLongUser || tag == aceTagLongGroup)
    swapRealmAt(p, off + aceOffRealm);
}

}  // namespace

Errno byteSwapAcl(const void *srcP, uint32_t availBytes, void *dstP)
{
  if (srcP == nullptr || availBytes > INT32_MAX)
    return E_INVAL;
  uint16_t raw = 0;
  if (availBytes >= aclOffKind)
    memcpy(&raw, static_cast<const char *>(srcP) + aclOffVersion, sizeof raw);
  const bool local = aclHeaderLength(raw) != 0;
  const AclLocalEndian src(srcP, static_cast<int32_t>(availBytes), !local);
  if (!src.isValid() || src.checkEntries() != E_OK)
    return E_INVAL;
  // Everything the walk needs is read from the source before a field of
  // it changes, so an in-place conversion reads the same.
  const uint32_t len = src.aclLength();
  const uint16_t version = src.aclVersion();
  auto *p = static_cast<unsigned char *>(dstP != nullptr ? dstP : const_cast<void *>(srcP));
  if (p != srcP)
    memmove(p, srcP, len);
  for (uint32_t off = src.firstEntry(); off < len;)
  {
    const uint32_t elen = src.entryLength(off);
    swapEntry(p, off, version);
    off += elen;
  }
  swapHeader(p, version);
  return E_OK;
}

#ifndef KOVA_KERNEL
char *ext_id_as_string(const ext_id_t *realmP, char *bufP)
{
  const uint8_t *b = realmP->b;
  snprintf(bufP, aclRealmTextLen, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", realmP->w0, realmP->h1,
           realmP->h2, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  return bufP;
}
#endif
