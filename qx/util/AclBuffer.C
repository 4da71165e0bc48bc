// The ACL buffer of the ACL tools (AclBuffer.h).
#include "qx/util/AclBuffer.h"

#include <stdlib.h>
#include <string.h>

const uint32_t kNFSv4MarkBits[kNFSv4Marks] = {0x1,     0x2,  0x4,     0x100000, 0x20000, 0x80,    0x8,
                                              0x10000, 0x40, 0x80000, 0x20,     0x40000, 0x100, 0x10};

AclBuffer::AclBuffer(uint8_t type)
{
  bytes = static_cast<char *>(calloc(1, kAclBufferStart));
  if (bytes == nullptr)
    return;
  cap = kAclBufferStart;
  aclStore32(bytes, aclOffLength, aclHeaderV1);
  const uint16_t v = aclVersionPosix;
  memcpy(bytes + aclOffVersion, &v, sizeof v);
  bytes[aclOffKind] = static_cast<char>(type);
}

AclBuffer::~AclBuffer()
{
  free(bytes);
}

void AclBuffer::startNFSv4()
{
  memset(bytes, 0, cap);
  aclStore32(bytes, aclOffLength, aclXferHeader);
  const uint16_t v = aclVersionNFSv4;
  memcpy(bytes + aclOffVersion, &v, sizeof v);
  bytes[aclOffKind] = static_cast<char>(aclTypeInternalNFSv4);
  count = 0;
}

bool AclBuffer::isNFSv4() const
{
  uint16_t v;
  memcpy(&v, bytes + aclOffVersion, sizeof v);
  return v == aclVersionNFSv4;
}

bool AclBuffer::room(uint32_t more)
{
  const uint64_t need = uint64_t(length()) + more;
  size_t grown = cap;
  while (grown < need)
    grown *= 2;
  if (grown == cap)
    return true;
  char *p = static_cast<char *>(realloc(bytes, grown));
  if (p == nullptr)
    return false;
  memset(p + cap, 0, grown - cap);
  bytes = p;
  cap = grown;
  return true;
}

bool AclBuffer::addClassic(uint8_t tag, uint8_t perms, uint32_t id)
{
  if (!room(aceShortLen))
    return false;
  char *p = bytes + length();
  const uint16_t len = aceShortLen;
  memcpy(p + aceOffLength, &len, sizeof len);
  p[aceOffPerm] = static_cast<char>(perms);
  p[aceOffTag] = static_cast<char>(tag);
  memcpy(p + aceOffId, &id, sizeof id);
  aclStore32(bytes, aclOffLength, length() + aceShortLen);
  count++;
  return true;
}

bool AclBuffer::addNFSv4(const kova_ace_v4 &e)
{
  if (!room(aclXferEntry))
    return false;
  memcpy(bytes + length(), &e, sizeof e);
  aclStore32(bytes, aclOffLength, length() + aclXferEntry);
  count++;
  return true;
}
