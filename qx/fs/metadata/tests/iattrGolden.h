// The golden file attribute record of the tests and the patches that
// make its variants.
#ifndef QX_FS_METADATA_TESTS_IATTRGOLDEN_H
#define QX_FS_METADATA_TESTS_IATTRGOLDEN_H

#include <stdint.h>
#include <string.h>

#include <string>

namespace iattrgolden {

inline std::string fromHex(const char *hex)
{
  std::string s;
  for (const char *p = hex; *p != '\0';)
  {
    if (*p == ' ')
    {
      p++;
      continue;
    }
    s.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return s;
}

// The record of the base case below, in a little-endian host's order.
inline const char *const kGolden =
  "01000000 68000000 00000000 a4810000"   // version, length, resv1, mode 0100644
  "e9030000 d2070000 07000000 05000100"   // uid 1001, gid 2002, inode 7, generation 0x00010005
  "0300 0000"                             // nlink 3, flags
  "00000000 00000000 00000000 00000000 00000000 00000000"
  "0a000000 14000000 1e000000 28000000 32000000 3c000000"  // times
  "00000000 00000000 07000000 09000000 00000000";          // devnum, hasacl, lastmodsnap, fileset, pool

struct Patch
{
  int offset, width;
  uint32_t value;
};

inline void apply(std::string &rec, const Patch &p)
{
  if (p.width == 2)
  {
    uint16_t v = static_cast<uint16_t>(p.value);
    memcpy(&rec[static_cast<size_t>(p.offset)], &v, 2);
  }
  else
    memcpy(&rec[static_cast<size_t>(p.offset)], &p.value, 4);
}

}  // namespace iattrgolden

#endif
