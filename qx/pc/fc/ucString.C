#include "qx/pc/fc/ucString.h"

#include <string.h>

#include "qx/pc/fc/UTF8.h"

namespace {

struct Matcher
{
  unsigned char multi, single;
  const char *esc;  // null without an escape
  int escLen;

  bool escapeAt(const unsigned char *p, int pn) const
  {
    return esc != nullptr && pn >= escLen && memcmp(p, esc, (size_t)escLen) == 0;
  }

  // 1: the value matches the pattern.  0: it does not.  -1: it does not,
  // and neither does any later start of this value within the caller's
  // value, because the pattern up to its next multi-character wildcard
  // takes a fixed number of bytes and that wildcard already failed at
  // every position from here on.  This keeps patterns such as %a%a%a%b
  // linear instead of trying every combination of positions.
  int match(const unsigned char *v, int vn, const unsigned char *p, int pn) const
  {
    bool fixedWidth = true;  // every step so far consumed exactly one byte
    while (pn > 0) {
      if (escapeAt(p, pn)) {
        p += escLen;
        pn -= escLen;
        if (pn == 0 || vn == 0 || *p != *v)
          return 0;
        p++, pn--, v++, vn--;
        continue;
      }
      if (*p == single) {
        int span = vn > 0 ? UTF8::charSpan(reinterpret_cast<const char *>(v)) : 1;
        if (vn < span)
          return 0;
        v += span;
        vn -= span;
        p++, pn--;
        fixedWidth = false;
        continue;
      }
      if (*p == multi) {
        while (pn > 0 && *p == multi)
          p++, pn--;
        if (pn == 0)
          return 1;
        bool any = false;
        unsigned char c;
        if (escapeAt(p, pn)) {
          if (pn <= escLen)
            return 0;
          c = p[escLen];
        } else if (*p == single) {
          any = true;
          c = 0;
        } else {
          c = *p;
        }
        for (int pos = 0; pos < vn; pos++) {
          if (!any && v[pos] != c)
            continue;
          int r = match(v + pos, vn - pos, p, pn);
          if (r == 1)
            return 1;
          if (r < 0)
            break;
        }
        return fixedWidth ? -1 : 0;
      }
      if (vn == 0 || *p != *v)
        return 0;
      p++, pn--, v++, vn--;
    }
    return vn == 0 ? 1 : 0;
  }
};

}  // namespace

int ucString::wcMatch(const char *value, const char *pattern, char multi, char single,
                      const char *escape)
{
  return wcMatchL(value != nullptr ? value : "", value != nullptr ? (int)strlen(value) : 0,
                  pattern != nullptr ? pattern : "",
                  pattern != nullptr ? (int)strlen(pattern) : 0, multi, single, escape);
}

int ucString::wcMatchL(const char *value, int valueLen, const char *pattern, int patternLen,
                       char multi, char single, const char *escape)
{
  Matcher m;
  m.multi = (unsigned char)multi;
  m.single = (unsigned char)single;
  m.esc = escape;
  m.escLen = 0;
  if (escape != nullptr) {
    // An escape cut short by its terminator is only as long as it is.
    int span = UTF8::charSpan(escape);
    m.escLen = (int)strnlen(escape, (size_t)span);
    if (m.escLen == 0)
      m.escLen = 1;
  }
  if (valueLen < 0 || value == nullptr)
    valueLen = 0;
  if (patternLen < 0 || pattern == nullptr)
    patternLen = 0;
  const unsigned char *v = reinterpret_cast<const unsigned char *>(value != nullptr ? value : "");
  const unsigned char *p =
    reinterpret_cast<const unsigned char *>(pattern != nullptr ? pattern : "");
  return m.match(v, valueLen, p, patternLen) == 1 ? 1 : 0;
}

int ucString::trim(const char **textP, int n, TrimType kind, char c)
{
  if (n <= 0)
    return 0;
  const char *p = *textP;
  if (kind != Trailing)
    while (n > 0 && *p == c) {
      p++;
      n--;
    }
  if (kind != Leading)
    while (n > 1 && p[n - 1] == c)
      n--;
  *textP = p;
  return n;
}

unsigned int ucString::hash(const char *text, unsigned int size)
{
  return hashL(text, text != nullptr ? (int)strlen(text) : 0, size);
}

unsigned int ucString::hashL(const char *text, int n, unsigned int size)
{
  const unsigned char *b = reinterpret_cast<const unsigned char *>(text);
  unsigned int key;
  if (text == nullptr || n <= 0)
    key = 0;
  else if (n == 1)
    key = b[0];
  else if (n == 2)
    key = b[0] * 256u + b[1];
  else if (n == 3)
    key = b[0] * 65536u + b[1] * 256u + b[2];
  else
    key = b[n - 4] | b[n - 3] << 8 | b[n - 2] << 16 | (unsigned)b[n - 1] << 24;
  double product = key * 0.618034;
  double fraction = product - (double)(unsigned long long)product;
  return (unsigned int)(fraction * size);
}
