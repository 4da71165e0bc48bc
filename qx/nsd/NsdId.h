// The identity of a network shared disk: 8 raw bytes, written into the
// disk's NSD descriptor when the disk is prepared and carried unchanged in
// every message.  Never byte-swapped; compared as bytes.
//
// Text forms: 16 upper-case hexadecimal digits, two per byte in byte order
// ("0A0B0C0D11223344"), and in traces and dumps the same with a colon after
// the eighth digit.  Text is read as two groups of eight digits
// ("%8x %8x"), each group stored big-endian.
#ifndef QX_NSD_NSDID_H
#define QX_NSD_NSDID_H

#include <stdint.h>
#include <string.h>

struct NsdId
{
  uint8_t b[8] = {};

  bool operator==(const NsdId &o) const { return memcmp(b, o.b, 8) == 0; }
  bool operator!=(const NsdId &o) const { return !(*this == o); }
  bool isZero() const
  {
    static const uint8_t zero[8] = {};
    return memcmp(b, zero, 8) == 0;
  }
  // The second 4-byte word as this machine reads it (the server's hash).
  uint32_t word1() const
  {
    uint32_t w;
    memcpy(&w, b + 4, 4);
    return w;
  }
  // "0A0B0C0D11223344" into buf (17 bytes at least); returns buf.
  char *toHex(char *buf) const;
  // "0A0B0C0D:11223344" into buf (18 bytes at least); returns buf.
  char *toColon(char *buf) const;
  // Reads two groups of hexadecimal digits as sscanf "%8x %8x" does:
  // false (and no change) when the text does not yield both or holds
  // anything after them but white space.
  bool parse(const char *text);
};
static_assert(sizeof(NsdId) == 8);

#endif
