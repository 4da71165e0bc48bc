#include "qx/pc/fc/fcUnicodeStr.h"

#include <stdlib.h>
#include <string.h>

#include "qx/pc/fc/UTF8.h"
#include "qx/pc/fc/fcAlloc.h"
#include "qx/pc/fc/fcCLocale.h"
#include "qx/pc/fc/fcCaseTables.h"
#include "qx/pc/fc/fcOutStream.h"
#include "qx/pc/fc/fcString.h"

unsigned short (*fcUnicodeStr::to_upper_func)(unsigned short) = fcUnicodeStr::to_upper_v2;
unsigned short (*fcUnicodeStr::to_lower_func)(unsigned short) = fcUnicodeStr::to_lower_v2;

namespace {

const unsigned short Replacement = 0xFFFD;

bool isHighSurrogate(unsigned u)
{
  return u >= 0xD800 && u <= 0xDBFF;
}

bool isLowSurrogate(unsigned u)
{
  return u >= 0xDC00 && u <= 0xDFFF;
}

unsigned short mapThrough(const fcCaseRange *ranges, unsigned short u)
{
  for (int r = 0; r < 4; r++)
    if (u >= ranges[r].first && u - ranges[r].first < ranges[r].count)
      return ranges[r].map[u - ranges[r].first];
  return u;
}

// A work area of n units from the C heap, freed with the object.
struct UnitWork
{
  explicit UnitWork(int n)
    : p(static_cast<unsigned short *>(
        fcAlloc(__FILE__, __LINE__, sizeof(unsigned short) * (size_t)(n > 0 ? n : 1),
                fcAllocFail_Stop)))
  {
  }
  ~UnitWork() { fcFree(p); }
  UnitWork(const UnitWork &) = delete;
  UnitWork &operator=(const UnitWork &) = delete;
  unsigned short *p;
};

}  // namespace

unsigned short fcUnicodeStr::to_upper_v1(unsigned short u)
{
  return u >= 'a' && u <= 'z' ? (unsigned short)(u - 'a' + 'A') : u;
}

unsigned short fcUnicodeStr::to_lower_v1(unsigned short u)
{
  return u >= 'A' && u <= 'Z' ? (unsigned short)(u - 'A' + 'a') : u;
}

unsigned short fcUnicodeStr::to_upper_v2(unsigned short u)
{
  return mapThrough(fcUpperCaseRanges, u);
}

unsigned short fcUnicodeStr::to_lower_v2(unsigned short u)
{
  return mapThrough(fcLowerCaseRanges, u);
}

fcUnicodeStr::fcUnicodeStr() : len(0) {}

fcUnicodeStr::fcUnicodeStr(const char *utf8) : len(0)
{
  *this = utf8;
}

fcUnicodeStr::fcUnicodeStr(const char *utf8, int nBytes) : len(0)
{
  set(utf8, nBytes);
}

fcUnicodeStr::fcUnicodeStr(const unsigned short *units, int nUnits) : len(0)
{
  set(units, nUnits);
}

fcUnicodeStr::fcUnicodeStr(const fcUnicodeStr &other) : len(0)
{
  set(other.units(), other.len);
}

fcUnicodeStr::fcUnicodeStr(int capBytes, void *mem, int nUnits) : buf(mem, capBytes), len(0)
{
  int fits = buf.capacity() / 2;
  len = nUnits < 0 ? 0 : (nUnits > fits ? fits : nUnits);
}

fcUnicodeStr &fcUnicodeStr::operator=(const fcUnicodeStr &other)
{
  if (&other != this)
    set(other.units(), other.len);
  return *this;
}

fcUnicodeStr &fcUnicodeStr::operator=(const char *utf8)
{
  return set(utf8, utf8 != nullptr ? (int)strlen(utf8) : 0);
}

void fcUnicodeStr::reserveDiscard(int n)
{
  buf.ensureCapacity(2 * n, fcBuffer::Discard);
}

fcUnicodeStr &fcUnicodeStr::set(const char *utf8, int nBytes)
{
  if (utf8 == nullptr || nBytes <= 0) {
    len = 0;
    return *this;
  }
  UnitWork work(nBytes);
  const unsigned char *src = reinterpret_cast<const unsigned char *>(utf8);
  int n = fromUTF8(src, src + nBytes, work.p, work.p + nBytes);
  return set(work.p, n);
}

fcUnicodeStr &fcUnicodeStr::set(const unsigned short *units, int nUnits)
{
  if (units == nullptr || nUnits <= 0) {
    len = 0;
    return *this;
  }
  if (units == this->units()) {
    len = nUnits <= len ? nUnits : len;
    return *this;
  }
  reserveDiscard(nUnits);
  memmove(data(), units, sizeof(unsigned short) * (size_t)nUnits);
  len = nUnits;
  return *this;
}

fcUnicodeStr &fcUnicodeStr::fromNetByteOrder(const unsigned short *units, int nUnits)
{
  return fromNetByteOrderChar(reinterpret_cast<const unsigned char *>(units), nUnits);
}

fcUnicodeStr &fcUnicodeStr::fromNetByteOrderChar(const unsigned char *bytes, int nUnits)
{
  if (bytes == nullptr || nUnits <= 0) {
    len = 0;
    return *this;
  }
  UnitWork work(nUnits);
  for (int i = 0; i < nUnits; i++)
    work.p[i] = (unsigned short)(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return set(work.p, nUnits);
}

void fcUnicodeStr::toNetByteOrder(unsigned short *out) const
{
  toNetByteOrderChar(reinterpret_cast<unsigned char *>(out));
}

void fcUnicodeStr::toNetByteOrderChar(unsigned char *out) const
{
  for (int i = 0; i < len; i++) {
    out[2 * i] = (unsigned char)(units()[i] >> 8);
    out[2 * i + 1] = (unsigned char)units()[i];
  }
}

fcUnicodeStr &fcUnicodeStr::fromXMLChar(const char *text, int nBytes)
{
  if (text == nullptr || nBytes <= 0) {
    len = 0;
    return *this;
  }
  UnitWork work(nBytes);
  int n = 0;
  for (int i = 0; i < nBytes;) {
    const char *p = text + i;
    int left = nBytes - i;
    if (*p != '&') {
      work.p[n++] = (unsigned char)*p;
      i++;
      continue;
    }
    if (left >= 5 && memcmp(p, "&amp;", 5) == 0) {
      work.p[n++] = '&';
      i += 5;
      continue;
    }
    if (left >= 4) {
      if (memcmp(p, "&gt;", 4) == 0 || memcmp(p, "&lt;", 4) == 0) {
        work.p[n++] = p[1] == 'g' ? '>' : '<';
        i += 4;
        continue;
      }
      if (p[1] == '#') {
        const char *semi = static_cast<const char *>(memchr(p, ';', (size_t)left));
        if (semi != nullptr && semi - p < 10) {
          char digits[10];
          int nd = (int)(semi - p - 2);
          memcpy(digits, p + 2, (size_t)nd);
          digits[nd] = '\0';
          char *end;
          long v = strtol_l(digits, &end, 10, fcCLocale());
          if (end != digits && end == digits + nd && v >= 0 && v <= 65535) {
            work.p[n++] = (unsigned short)v;
            i += (int)(semi - p) + 1;
            continue;
          }
        }
      }
    }
    work.p[n++] = '&';
    i++;
  }
  return set(work.p, n);
}

void fcUnicodeStr::toXML(fcString &out, bool keepRefs) const
{
  out.set(nullptr, 0);
  for (int i = 0; i < len && units()[i] != 0; i++) {
    unsigned short u = units()[i];
    if (u >= 128) {
      char ref[16];
      int n = fcSnprintfC(ref, sizeof(ref), "&#%u;", (unsigned)u);
      out.append(ref, n);
    } else if (u == '&') {
      if (keepRefs && i + 1 < len && units()[i + 1] == '#')
        out += '&';
      else
        out += "&amp;";
    } else if (u == '<') {
      out += "&lt;";
    } else if (u == '>') {
      out += "&gt;";
    } else {
      out += (char)u;
    }
  }
}

void fcUnicodeStr::toStr(fcString &out) const
{
  int size = 4 * len + 1;
  unsigned char *work =
    static_cast<unsigned char *>(fcAlloc(__FILE__, __LINE__, (size_t)size, fcAllocFail_Stop));
  int n = toUTF8(work, size, Strict);
  out.set(reinterpret_cast<char *>(work), n);
  fcFree(work);
}

int fcUnicodeStr::toUTF8(unsigned char *out, int size, ConversionFlags flags) const
{
  int n = 0;
  for (int i = 0; i < len; i++) {
    unsigned cp = units()[i];
    if (isHighSurrogate(cp) && i + 1 < len) {
      unsigned next = units()[i + 1];
      if (isLowSurrogate(next)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
        i++;
      } else if (flags == Strict) {
        break;
      }
    } else if (isLowSurrogate(cp) && flags == Strict) {
      break;
    }
    int bytes = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (n + bytes > size)
      break;
    static const unsigned char Lead[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    for (int k = bytes - 1; k > 0; k--) {
      out[n + k] = (unsigned char)(0x80 | (cp & 0x3F));
      cp >>= 6;
    }
    out[n] = (unsigned char)(Lead[bytes] | cp);
    n += bytes;
  }
  if (n < size)
    out[n] = 0;
  return n;
}

unsigned short fcUnicodeStr::operator[](int i) const
{
  return i >= 0 && i < len ? units()[i] : 0;
}

int fcUnicodeStr::compare(const unsigned short *a, int aLen, const unsigned short *b, int bLen)
{
  int n = aLen < bLen ? aLen : bLen;
  for (int i = 0; i < n; i++)
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  return aLen == bLen ? 0 : (aLen < bLen ? -1 : 1);
}

int fcUnicodeStr::compare(const fcUnicodeStr &other) const
{
  return compare(units(), len, other.units(), other.len);
}

int fcUnicodeStr::compareInsensitive(const unsigned short *a, int aLen, const unsigned short *b,
                                     int bLen)
{
  int n = aLen < bLen ? aLen : bLen;
  for (int i = 0; i < n; i++) {
    unsigned short ua = toUpper(a[i]), ub = toUpper(b[i]);
    if (ua != ub)
      return ua < ub ? -1 : 1;
  }
  return aLen == bLen ? 0 : (aLen < bLen ? -1 : 1);
}

int fcUnicodeStr::compareInsensitiveWithSort(const unsigned short *a, int aLen,
                                             const unsigned short *b, int bLen)
{
  int c = compareInsensitive(a, aLen, b, bLen);
  return c != 0 ? c : compare(a, aLen, b, bLen);
}

fcUnicodeStr &fcUnicodeStr::upper()
{
  for (int i = 0; i < len; i++)
    data()[i] = toUpper(data()[i]);
  return *this;
}

fcUnicodeStr &fcUnicodeStr::lower()
{
  for (int i = 0; i < len; i++)
    data()[i] = toLower(data()[i]);
  return *this;
}

fcUnicodeStr &fcUnicodeStr::append(const fcUnicodeStr &other)
{
  int add = other.len, total = len + add;
  if (add <= 0)
    return *this;
  bool self = &other == this;
  if (buf.capacity() < 2 * total)
    buf.setCapacity(2 * total, fcBuffer::Keep);
  // After growing, the units to append of the string itself are in the new
  // buffer.
  memmove(data() + len, self ? units() : other.units(), sizeof(unsigned short) * (size_t)add);
  len = total;
  return *this;
}

fcUnicodeStr &fcUnicodeStr::escape(const fcUnicodeStr &specials, const fcUnicodeStr &escStr)
{
  if (escStr.len < 1 || len == 0)
    return *this;
  unsigned short e = escStr.units()[0];
  UnitWork work(2 * len);
  int n = 0;
  for (int i = 0; i < len; i++) {
    unsigned short u = units()[i];
    bool special = false;
    for (int k = 0; k < specials.len && !special; k++)
      special = specials.units()[k] == u;
    if (u == e || special)
      work.p[n++] = e;
    work.p[n++] = u;
  }
  return set(work.p, n);
}

void fcUnicodeStr::setCaseFoldingVersion(CaseFoldingVersion v)
{
  if (v == CaseFoldingV1) {
    to_upper_func = to_upper_v1;
    to_lower_func = to_lower_v1;
  } else if (v == CaseFoldingV2) {
    to_upper_func = to_upper_v2;
    to_lower_func = to_lower_v2;
  }
}

bool fcUnicodeStr::hasCaseFoldingProblem() const
{
  if (to_upper_func != to_upper_v1)
    return false;
  for (int i = 0; i < len; i++)
    if (units()[i] > 127 && to_upper_v2(units()[i]) != units()[i])
      return true;
  return false;
}

bool fcUnicodeStr::isLegalUTF8(const unsigned char *p, int span)
{
  if (span < 1 || span > 4)
    return false;
  unsigned char lead = p[0];
  if (span >= 2) {
    for (int k = 2; k < span; k++)
      if (p[k] < 0x80 || p[k] > 0xBF)
        return false;
    unsigned char second = p[1];
    if (second > 0xBF)
      return false;
    switch (lead) {
      case 0xE0: if (second < 0xA0) return false; break;
      case 0xF0: if (second < 0x90) return false; break;
      case 0xF4: if (second > 0x8F) return false; break;
      default: if (second < 0x80) return false; break;
    }
  }
  return !(lead >= 0x80 && lead <= 0xC1) && lead <= 0xF4;
}

int fcUnicodeStr::fromUTF8(const unsigned char *src, const unsigned char *srcEnd,
                           unsigned short *dst, unsigned short *dstEnd)
{
  unsigned short *start = dst;
  while (src < srcEnd && dst < dstEnd) {
    int span = UTF8::charSpan(reinterpret_cast<const char *>(src));
    if (span > srcEnd - src || !isLegalUTF8(src, span)) {
      *dst++ = Replacement;
      src += span < srcEnd - src ? span : srcEnd - src;
      continue;
    }
    static const unsigned char Payload[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned cp = src[0] & Payload[span];
    for (int k = 1; k < span; k++)
      cp = cp << 6 | (src[k] & 0x3F);
    src += span;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      *dst++ = Replacement;
    } else if (cp > 0xFFFF) {
      if (dstEnd - dst < 2) {
        *dst++ = Replacement;
      } else {
        cp -= 0x10000;
        *dst++ = (unsigned short)(0xD800 + (cp >> 10));
        *dst++ = (unsigned short)(0xDC00 + (cp & 0x3FF));
      }
    } else {
      *dst++ = (unsigned short)cp;
    }
  }
  return (int)(dst - start);
}

bool operator==(const fcUnicodeStr &a, const fcUnicodeStr &b) { return a.compare(b) == 0; }
bool operator!=(const fcUnicodeStr &a, const fcUnicodeStr &b) { return a.compare(b) != 0; }
bool operator<(const fcUnicodeStr &a, const fcUnicodeStr &b) { return a.compare(b) < 0; }
bool operator>(const fcUnicodeStr &a, const fcUnicodeStr &b) { return a.compare(b) > 0; }
bool operator<=(const fcUnicodeStr &a, const fcUnicodeStr &b) { return a.compare(b) <= 0; }
bool operator>=(const fcUnicodeStr &a, const fcUnicodeStr &b) { return a.compare(b) >= 0; }

fcOutStream &operator<<(fcOutStream &s, const fcUnicodeStr &u)
{
  fcHexFmtModifier hex;
  for (int i = 0; i < u.length(); i++) {
    if (u[i] <= 127)
      s << (char)u[i];
    else
      s << "<" << hex << (unsigned)u[i] << ">";
  }
  return s;
}
