// A file's generation number.  It is kept in disk byte order in memory as
// well, so it moves between inode, cached header, indirect blocks, log
// records and messages as raw bytes.  All ones (-1) in a request means
// "any generation".  A plain value of the basic classes: the page pool's
// access keys and the log's records carry it too.  Built into the module
// as well.
#ifndef QX_CLASSES_BASIC_GENNUM_H
#define QX_CLASSES_BASIC_GENNUM_H

#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"

// The generation a request gives for "whatever generation the inode has".
inline constexpr uint32_t AnyGeneration = 0xFFFFFFFFu;

class GenNum
{
 public:
  Be32 gen;

  constexpr GenNum() = default;
  constexpr explicit GenNum(uint32_t host) : gen(host) {}

  uint32_t get() const { return gen.get(); }
  void set(uint32_t host) { gen.set(host); }

  // The generation a new file gets after this one: value + 1, but never a
  // value whose high half is zero and never all ones ("any"), so generations in
  // use can be told from old 16-bit ones and from "any".
  GenNum next() const
  {
    uint32_t v = get();
    return GenNum(v <= 0xFFFFu || v >= 0xFFFFFFFEu ? 0x00010000u : v + 1);
  }

  bool operator==(const GenNum &o) const { return gen == o.gen; }
  bool operator!=(const GenNum &o) const { return !(gen == o.gen); }
};
static_assert(sizeof(GenNum) == 4 && alignof(GenNum) == 4);

// Whether two generations (host order) name the same file.  Generations
// in use have a nonzero high half; one whose high half is zero is partial
// (a directory entry or a short handle keeps only the low 16 bits) and
// names the file by those.  Two full generations must be equal, so that a
// stale handle never reaches the file that reused its inode.  No value is
// special here: where two stored copies are compared (an entry and its
// inode, an indirect block and its inode) all ones is a generation.
constexpr bool genSame(uint32_t a, uint32_t b)
{
  if ((a >> 16) != 0 && (b >> 16) != 0)
    return a == b;
  return (a & 0xFFFFu) == (b & 0xFFFFu);
}

// Whether a generation asked for (host order; all ones: any) names the
// file whose inode holds `stored`.  Only all ones is "any": a partial
// 0xFFFF is the low half of a real generation, and 0xFFFF0000 a full one.
constexpr bool genMatches(uint32_t asked, uint32_t stored)
{
  return asked == AnyGeneration || genSame(asked, stored);
}

#endif
