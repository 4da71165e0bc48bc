#include "qx/kernext/kLogFormat.h"

#include <string.h>

#include "qx/tasking/MBELogParms.h"

namespace {

const char kDigits[] = "0123456789ABCDEF";

// Output that stops at its last byte, which is kept for the NUL.
struct Out
{
  char *p;
  char *end;

  void put(char c)
  {
    if (p < end)
      *p++ = c;
  }
  void put(const char *s, size_t n)
  {
    for (size_t i = 0; i < n && p < end; i++)
      *p++ = s[i];
  }
  void put(const char *s) { put(s, strlen(s)); }
};

}  // namespace

char *printn(int32_t value, char conv, char *out, char *end, char pad, int width)
{
  unsigned base = 10, maxDigits = 10;
  if (conv == 'o')
    base = 8, maxDigits = 11;
  else if (conv == 'x' || conv == 'X')
    base = 16, maxDigits = 8;
  Out o{out, end};
  uint32_t u = static_cast<uint32_t>(value);
  if (base == 10 && value < 0)
  {
    o.put('-');
    u = 0u - u;
    width--;
  }
  // Negative values in base 8 and 16 come out as their two's complement,
  // which always has the most digits.
  char digits[12];
  unsigned n = 0;
  do
  {
    digits[n++] = kDigits[u % base];
    u /= base;
  } while (u != 0 && n < maxDigits);
  for (int i = static_cast<int>(n); i < width; i++)
    o.put(pad);
  while (n > 0)
    o.put(digits[--n]);
  return o.p;
}

void _doprnt(const char *format, va_list ap, char *out, int outLen)
{
  if (outLen <= 0)
    return;
  Out o{out, out + outLen - 1};
  for (const char *f = format; *f != '\0';)
  {
    if (*f != '%')
    {
      o.put(*f++);
      continue;
    }
    f++;
    char pad = ' ';
    if (*f == ' ' || *f == '0')
      pad = *f++;
    int width = 0;
    if (*f == '*')
    {
      width = va_arg(ap, int);
      f++;
    }
    else
      for (; *f >= '0' && *f <= '9'; f++)
        if (width < 100000)
          width = width * 10 + (*f - '0');
    char conv = *f;
    if (conv == '\0')
      break;
    f++;
    switch (conv)
    {
      case 'd':
      case 'D':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        o.p = printn(va_arg(ap, int32_t), conv, o.p, o.end, pad, width);
        break;
      case 'c':
        o.put(static_cast<char>(va_arg(ap, int)));
        break;
      case 's':
      {
        const char *s = va_arg(ap, const char *);
        if (s == nullptr)
          s = "";
        size_t n = strlen(s);
        if (width > 0 && n > static_cast<size_t>(width) + 1)
          n = static_cast<size_t>(width) + 1;
        o.put(s, n);
        break;
      }
      default:
        break;  // dropped, no argument taken
    }
  }
  *o.p = '\0';
}

void FillMailboxLogSpec(MBELogSpecParms *recP, const char *format, va_list ap)
{
  int len = 0;
  unsigned char *data = recP->data;
  for (const char *f = format; *f != '\0';)
  {
    if (*f++ != '%')
      continue;  // only the arguments travel
    int w = elogFieldWidth(&f);
    char conv = *f;
    if (conv == '\0')
      break;
    f++;
    if (conv == 'd')
    {
      int32_t v = va_arg(ap, int32_t);
      if (len + 4 > ELOG_SPEC_DATA_MAX)
        break;
      memcpy(data + len, &v, 4);
      len += 4;
    }
    else if (conv == 'h')
    {
      const void *src = va_arg(ap, const void *);
      if (len + w > ELOG_SPEC_DATA_MAX)
        break;
      if (src != nullptr && w > 0)
        memcpy(data + len, src, w);
      else
        memset(data + len, 0, w);
      len += w;
    }
    else if (conv == 's')
    {
      const char *s = va_arg(ap, const char *);
      int field = w != 0 ? w : 64;
      if (len + field > ELOG_SPEC_DATA_MAX)
        break;
      size_t n = s != nullptr ? strnlen(s, field) : 0;
      if (n > 0)
        memcpy(data + len, s, n);
      memset(data + len + n, ' ', field - n);
      len += field;
    }
  }
  recP->dataLen = len;
}

void formatPanicText(char *buf, int bufLen, const char *expression, const char *file,
                     unsigned line, int retCode, int reasonCode, const char *data,
                     uintptr_t symbolTableAddr)
{
  if (bufLen <= 0)
    return;
  Out o{buf, buf + bufLen - 1};
  const char *slash = file != nullptr ? strrchr(file, '/') : nullptr;
  o.put(slash != nullptr ? slash + 1 : file != nullptr ? file : "");
  const int32_t numbers[] = {static_cast<int32_t>(line), retCode, reasonCode};
  for (int32_t v : numbers)
  {
    o.put(':');
    o.p = printn(v, 'd', o.p, o.end, ' ', 0);
  }
  o.put(':');
  char hex[2 * sizeof(uintptr_t)];
  int n = 0;
  do
  {
    hex[n++] = kDigits[symbolTableAddr & 15];
    symbolTableAddr >>= 4;
  } while (symbolTableAddr != 0);
  for (int i = n; i < 8; i++)
    o.put('0');
  while (n > 0)
    o.put(hex[--n]);
  o.put(':');
  if (data != nullptr)
    o.put(data);
  o.put(':');
  if (expression != nullptr)
    o.put(expression);
  *o.p = '\0';
}
