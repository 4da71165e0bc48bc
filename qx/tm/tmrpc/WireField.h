// Reading and writing the token messages' records field by field.  Records
// travel in the sender's byte order and are not aligned (a copyset is 17
// plus 32 bytes per entry), so no record is ever copied as a structure: a
// writer puts each field in this node's order, a reader takes each field
// and reverses it when the peer's order differs, and the converters
// reverse fields in place by a table of (offset, width).
#ifndef QX_TM_TMRPC_WIREFIELD_H
#define QX_TM_TMRPC_WIREFIELD_H

#include <stdint.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/tm/Conflict.h"

// One multi-byte field of a record: where it is and how wide (2, 4, 8).
struct WireField
{
  uint16_t offset;
  uint16_t width;
};

// Reverses the fields of the table in the record at p.
template <int N>
inline void cnvFields(void *p, const WireField (&fields)[N])
{
  char *bP = static_cast<char *>(p);
  for (const WireField &f : fields)
  {
    char *fP = bP + f.offset;
    if (f.width == 2)
    {
      uint16_t v;
      memcpy(&v, fP, 2);
      v = ByteSwap16(v);
      memcpy(fP, &v, 2);
    }
    else if (f.width == 4)
    {
      uint32_t v;
      memcpy(&v, fP, 4);
      v = ByteSwap32(v);
      memcpy(fP, &v, 4);
    }
    else
    {
      uint64_t v;
      memcpy(&v, fP, 8);
      v = ByteSwap64(v);
      memcpy(fP, &v, 8);
    }
  }
}

// Writes fields one after the other in this node's byte order.
class WireWriter
{
 public:
  explicit WireWriter(char *bufP) : p(bufP), start(bufP) {}
  void u8(uint8_t v) { *p++ = static_cast<char>(v); }
  void u16(uint16_t v) { put(&v, 2); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void bytes(const void *src, int n) { put(src, n); }
  void zero(int n)
  {
    memset(p, 0, static_cast<size_t>(n));
    p += n;
  }
  int length() const { return static_cast<int>(p - start); }

 private:
  void put(const void *src, int n)
  {
    memcpy(p, src, static_cast<size_t>(n));
    p += n;
  }
  char *p;
  char *start;
};

// Reads fields one after the other, reversing them when `swap` is set;
// raw() takes bytes as they stand (file system ids, opaque data).
class WireReader
{
 public:
  WireReader(const char *bufP, bool swapOrder) : p(bufP), start(bufP), swap(swapOrder) {}
  uint8_t u8() { return static_cast<uint8_t>(*p++); }
  uint16_t u16()
  {
    uint16_t v;
    get(&v, 2);
    return swap ? ByteSwap16(v) : v;
  }
  uint32_t u32()
  {
    uint32_t v;
    get(&v, 4);
    return swap ? ByteSwap32(v) : v;
  }
  uint64_t u64()
  {
    uint64_t v;
    get(&v, 8);
    return swap ? ByteSwap64(v) : v;
  }
  void raw(void *dst, int n) { get(dst, n); }
  void skip(int n) { p += n; }
  int length() const { return static_cast<int>(p - start); }

 private:
  void get(void *dst, int n)
  {
    memcpy(dst, p, static_cast<size_t>(n));
    p += n;
  }
  const char *p;
  const char *start;
  bool swap;
};

// A byte range: start, then end.
inline void putRange(WireWriter &w, const ByteRangeData &br)
{
  w.u64(br.start);
  w.u64(br.end);
}

inline void getRange(WireReader &r, ByteRangeData *brP)
{
  brP->start = r.u64();
  brP->end = r.u64();
}

#endif
