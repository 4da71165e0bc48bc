// A realm or external identity (16 bytes): a 32-bit and two 16-bit fields
// with a byte order, then 8 single bytes.
#ifndef QX_FS_EXTID_H
#define QX_FS_EXTID_H

#include <stddef.h>
#include <stdint.h>

struct ext_id_t
{
  uint32_t w0;
  uint16_t h1;
  uint16_t h2;
  uint8_t b[8];
};
static_assert(sizeof(ext_id_t) == 16);
static_assert(offsetof(ext_id_t, h1) == 4 && offsetof(ext_id_t, b) == 8);

// The three ordered fields of a realm written in the other byte order.
inline void byteSwapRealm(ext_id_t *realmP)
{
  realmP->w0 = __builtin_bswap32(realmP->w0);
  realmP->h1 = __builtin_bswap16(realmP->h1);
  realmP->h2 = __builtin_bswap16(realmP->h2);
}

#endif
