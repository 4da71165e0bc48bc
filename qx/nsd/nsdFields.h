// The integer fields of NSD records and messages: written in this node's
// byte order, read in the sender's and swapped when it differs.
#ifndef QX_NSD_NSDFIELDS_H
#define QX_NSD_NSDFIELDS_H

#include <byteswap.h>
#include <stdint.h>
#include <string.h>

inline void nsdPut32(char *p, uint32_t v) { memcpy(p, &v, 4); }
inline void nsdPut64(char *p, uint64_t v) { memcpy(p, &v, 8); }
inline uint32_t nsdGet32(const char *p, bool swap)
{
  uint32_t v;
  memcpy(&v, p, 4);
  return swap ? bswap_32(v) : v;
}
inline uint64_t nsdGet64(const char *p, bool swap)
{
  uint64_t v;
  memcpy(&v, p, 8);
  return swap ? bswap_64(v) : v;
}

#endif  // QX_NSD_NSDFIELDS_H
