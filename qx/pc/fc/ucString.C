#include "qx/pc/fc/ucString.h"

#include <string.h>

#include "qx/pc/fc/UTF8.h"
#include "qx/pc/fc/fcAlloc.h"
#include "qx/pc/fc/fcUnicodeStr.h"

namespace {

// The bytes a single-character wildcard consumes at v: the whole character
// when the lead byte begins a valid UTF-8 sequence that the value holds,
// else the one byte (a stray, foreign or cut-off byte is a character of its
// own, so file names of any bytes match as their length in bytes suggests).
int charAt(const unsigned char *v, int vn)
{
  int span = UTF8::charSpan(reinterpret_cast<const char *>(v));
  if (span == 1 || span > vn || !fcUnicodeStr::isLegalUTF8(v, span))
    return 1;
  return span;
}

struct Matcher
{
  unsigned char multi, single;
  const char *esc;  // null without an escape
  int escLen;

  bool escapeAt(const unsigned char *p, int pn) const
  {
    return esc != nullptr && pn >= escLen && memcmp(p, esc, (size_t)escLen) == 0;
  }

  // True when a single-character wildcard follows a multi-character one:
  // then the steps after the multi wildcard are no longer of fixed width,
  // the backtracking below loses its early stop and is left to the table.
  bool needsTable(const unsigned char *p, int pn) const
  {
    bool afterMulti = false;
    while (pn > 0) {
      if (escapeAt(p, pn)) {
        p += escLen;
        pn -= escLen;
        if (pn > 0)
          p++, pn--;
        continue;
      }
      if (*p == single && afterMulti)
        return true;
      if (*p == multi)
        afterMulti = true;
      p++, pn--;
    }
    return false;
  }

  // 1: the value matches the pattern.  0: it does not.  -1: it does not,
  // and neither does any later start of this value within the caller's
  // value, because the pattern up to its next multi-character wildcard
  // takes a fixed number of bytes and that wildcard already failed at
  // every position from here on.  This keeps patterns such as %a%a%a%b
  // proportional to value times pattern length instead of trying every
  // combination of positions; patterns with a single wildcard after a
  // multi wildcard go to matchTable.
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
        if (vn == 0)
          return 0;
        int span = charAt(v, vn);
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

  // The same answer as match, as a table of (value position, pattern step)
  // pairs reached, filled forward one value position at a time: at most
  // value length times pattern length steps for any pattern.
  enum Step : unsigned char
  {
    Byte,    // the byte in `literal`
    Char,    // the single-character wildcard
    Any,     // the multi-character wildcard
    Never,   // an escape that ends the pattern
  };
  int matchTable(const unsigned char *v, int vn, const unsigned char *p, int pn) const
  {
    // Steps and their bytes; then Window rows of m + 1 flags each: the row
    // of value position i is i % Window, enough for the longest character.
    enum { Window = 5, Local = 64 };
    unsigned char localSteps[2 * Local], localRows[Window * (Local + 1)];
    unsigned char *mem = nullptr;
    unsigned char *step = localSteps;
    unsigned char *rows = localRows;
    if (pn > Local) {
      mem = static_cast<unsigned char *>(fcAlloc(__FILE__, __LINE__,
                                                 (size_t)pn * 2 + Window * ((size_t)pn + 1),
                                                 fcAllocFail_Stop));
      step = mem;
      rows = mem + 2 * (size_t)pn;
    }
    unsigned char *literal = step + pn;
    int m = 0;
    while (pn > 0) {
      if (escapeAt(p, pn)) {
        p += escLen;
        pn -= escLen;
        if (pn == 0) {
          step[m++] = Never;
          break;
        }
        literal[m] = *p;
        step[m++] = Byte;
        p++, pn--;
      } else if (*p == single) {
        step[m++] = Char;
        p++, pn--;
      } else if (*p == multi) {
        step[m++] = Any;
        while (pn > 0 && *p == multi)
          p++, pn--;
      } else {
        literal[m] = *p;
        step[m++] = Byte;
        p++, pn--;
      }
    }
    int width = m + 1;
    memset(rows, 0, (size_t)Window * (size_t)width);
    rows[0] = 1;
    int result = 0;
    for (int i = 0; i <= vn; i++) {
      unsigned char *at = rows + (size_t)(i % Window) * (size_t)width;
      unsigned char *next = rows + (size_t)((i + 1) % Window) * (size_t)width;
      bool live = false;
      for (int k = 0; k < m; k++) {
        if (!at[k])
          continue;
        live = true;
        switch (step[k]) {
          case Any:
            if (k + 1 == m) {
              result = 1;  // the rest of the value is anything
              break;
            }
            at[k + 1] = 1;
            if (i < vn)
              next[k] = 1;
            break;
          case Char:
            if (i < vn)
              rows[(size_t)((i + charAt(v + i, vn - i)) % Window) * (size_t)width + k + 1] = 1;
            break;
          case Byte:
            if (i < vn && v[i] == literal[k])
              next[k + 1] = 1;
            break;
          case Never:
            break;
        }
      }
      if (result == 1 || i == vn) {
        if (at[m])
          result = 1;
        break;
      }
      live = live || at[m];
      memset(at, 0, (size_t)width);
      if (!live) {
        // Nothing reached this position; steps of several bytes may still
        // have reached a later one.
        bool ahead = false;
        for (int d = 1; d < Window && !ahead; d++) {
          unsigned char *later = rows + (size_t)((i + d) % Window) * (size_t)width;
          for (int k = 0; k <= m && !ahead; k++)
            ahead = later[k] != 0;
        }
        if (!ahead)
          break;
      }
    }
    if (mem != nullptr)
      fcFree(mem);
    return result;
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
  if (m.needsTable(p, patternLen))
    return m.matchTable(v, valueLen, p, patternLen);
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
