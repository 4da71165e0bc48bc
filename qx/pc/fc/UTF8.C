#include "qx/pc/fc/UTF8.h"

#include <string.h>

int UTF8::stringSpan(const char *p, int n)
{
  int bytes = 0;
  for (int i = 0; i < n; i++)
    bytes += charSpan(p + bytes);
  return bytes;
}

int UTF8::length(const char *p, int n)
{
  int chars = 0;
  for (int bytes = 0; bytes < n; bytes += charSpan(p + bytes))
    chars++;
  return chars;
}

char *UTF8::charSet(char *target, int n, const char *src)
{
  int span = charSpan(src);
  for (int i = 0; i < n; i++)
    memcpy(target + i * span, src, (size_t)span);
  return target;
}

namespace {

// The span of the set's character at `at`, cut to what the set holds.
int setCharSpan(const char *set, int setLen, int at)
{
  int span = UTF8::charSpan(set + at);
  return span < setLen - at ? span : setLen - at;
}

// The span of the set's character that the text starts (atEnd: ends) with,
// or 0.
int matchingSetChar(const char *text, int n, const char *set, int setLen, bool atEnd)
{
  for (int at = 0; at < setLen;) {
    int span = setCharSpan(set, setLen, at);
    if (span <= n && memcmp(atEnd ? text + n - span : text, set + at, (size_t)span) == 0)
      return span;
    at += span;
  }
  return 0;
}

}  // namespace

int UTF8::trim(const char **textP, int n, ucString::TrimType kind, const char *set, int setLen)
{
  if (set == nullptr || setLen <= 0 || n <= 0)
    return n < 0 ? 0 : n;
  const char *p = *textP;
  if (kind != ucString::Trailing)
    for (int span; n > 0 && (span = matchingSetChar(p, n, set, setLen, false)) > 0;) {
      p += span;
      n -= span;
    }
  if (kind != ucString::Leading)
    for (int span; n > 0 && (span = matchingSetChar(p, n, set, setLen, true)) > 0;)
      n -= span;
  *textP = p;
  return n;
}
