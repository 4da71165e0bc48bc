// The records of a file's attribute blob (see kxOpaqueRecords.h).
#include "qx/kernext/kxOpaqueRecords.h"

void swapOpaqueAttrHdr(OpaqueAttrHdr *hP)
{
  hP->magic = __builtin_bswap32(hP->magic);
  hP->version = __builtin_bswap16(hP->version);
  hP->hdrSize = __builtin_bswap16(hP->hdrSize);
  hP->totalLen = __builtin_bswap32(hP->totalLen);
  hP->reserved = __builtin_bswap32(hP->reserved);
}

void swapOpaqueSecHdr(OpaqueSecHdr *hP)
{
  hP->type = __builtin_bswap32(hP->type);
  hP->size = __builtin_bswap32(hP->size);
}

void swapExtXAttrHdr(ExtXAttrHdr *hP)
{
  hP->blockVersion = __builtin_bswap32(hP->blockVersion);
  hP->count = __builtin_bswap32(hP->count);
  // The other order's writer laid the flag bits out from the high bit of
  // byte 11 on into byte 10, where this order has the padding.
  const auto *b = reinterpret_cast<const uint8_t *>(hP) + offsetof(ExtXAttrHdr, pad);
  const uint8_t hi = b[0], lo = b[1];
  const auto bit = [](uint8_t v, int k) { return static_cast<uint16_t>((v >> k) & 1); };
  uint16_t f = 0;
  f |= static_cast<uint16_t>(bit(lo, 7) | bit(lo, 6) << 1);
  f |= static_cast<uint16_t>((bit(lo, 5) | bit(lo, 4) << 1) << 2);
  f |= static_cast<uint16_t>((bit(lo, 3) | bit(lo, 2) << 1) << 4);
  f |= static_cast<uint16_t>(bit(lo, 1) << 6 | bit(lo, 0) << 7 | bit(hi, 7) << 8 | bit(hi, 6) << 9);
  hP->flags = f;
  hP->pad = 0;
}

void opaqueXAttrSetFlags(uint16_t flags, int *summaryP, int *dmOpaqueP)
{
  int s = 0;
  if ((flags & 0x200) != 0)
    s |= 0x01;
  if ((flags & 0x80) != 0)
    s |= 0x02;
  if ((flags & 0x40) != 0)
    s |= 0x04;
  if ((flags & 0x100) != 0)
    s |= 0x08;
  switch ((flags >> 4) & 3)
  {
    case 1: s |= 0x20; break;
    case 3: s |= 0x40; break;
    case 2: s |= 0x80; break;
    default: break;
  }
  *summaryP = s;
  *dmOpaqueP = (flags & 0xF) * 4 + 3;
}
