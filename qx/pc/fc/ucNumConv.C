#include "qx/pc/fc/ucNumConv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/pc/fc/FC.h"
#include "qx/pc/fc/fcCLocale.h"

namespace {

bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

int hexValue(char c)
{
  if (isDigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decimal digits (no sign) within a bound given as its digit text; the
// magnitude into *mag.  Compared with the bound digit by digit, so a bound
// such as the magnitude of a minimum is reached exactly.
int digitsWithin(const char *p, int n, const char *bound, const unsigned long long *pow10,
                 unsigned long long *mag)
{
  while (n > 0 && *p == '0') {
    p++;
    n--;
  }
  *mag = 0;
  int boundLen = (int)strlen(bound);
  if (n > boundLen)
    return -1;
  bool below = n < boundLen;
  for (int i = 0; i < n; i++) {
    if (!isDigit(p[i]))
      return -1;
    if (!below && p[i] != bound[i]) {
      if (p[i] > bound[i])
        return -1;
      below = true;
    }
    *mag += (unsigned long long)(p[i] - '0') * pow10[n - 1 - i];
  }
  return 0;
}

template <typename T>
int signedFromText(const char *p, int n, const char *maxStr, const char *minMagStr, T *out)
{
  if (p == nullptr || n <= 0)
    return -1;
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    p++;
    n--;
    if (n == 0)
      return -1;
  }
  unsigned long long mag;
  if (digitsWithin(p, n, neg ? minMagStr : maxStr, FC::Uint64_Power10, &mag) != 0)
    return -1;
  // Conversion to a signed type is modular, so the minimum comes out exact.
  *out = (T)(neg ? 0 - mag : mag);
  return 0;
}

template <typename T>
int decFromText(const char *p, int n, const char *maxStr, T *out)
{
  if (p == nullptr || n <= 0)
    return -1;
  unsigned long long mag;
  if (digitsWithin(p, n, maxStr, FC::Uint64_Power10, &mag) != 0)
    return -1;
  *out = (T)mag;
  return 0;
}

template <typename T>
int hexFromText(const char *p, int n, bool emptyIsZero, T *out)
{
  if (n < 0 || (p == nullptr && n > 0))
    return -1;
  if (n == 0 && !emptyIsZero)
    return -1;
  if (n > (int)(2 * sizeof(T)))
    return -1;
  unsigned long long v = 0;
  for (int i = 0; i < n; i++) {
    int d = hexValue(p[i]);
    if (d < 0)
      return -1;
    v = v << 4 | (unsigned)d;
  }
  *out = (T)v;
  return 0;
}

template <typename T>
int uintFromText(const char *p, int n, T *out)
{
  if (p == nullptr || n <= 0)
    return -1;
  if (n >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    return ucNumConv::hex_char2_uint(p + 2, n - 2, out);
  return ucNumConv::dec_char2_uint(p, n, out);
}

}  // namespace

int ucNumConv::char2Int(const char *t, int n, signed char *out)
{
  return signedFromText(t, n, FC::Int8_Max_Str, FC::Int8_Min_Str, out);
}

int ucNumConv::char2Int(const char *t, int n, short *out)
{
  return signedFromText(t, n, FC::Int16_Max_Str, FC::Int16_Min_Str, out);
}

int ucNumConv::char2Int(const char *t, int n, int *out)
{
  return signedFromText(t, n, FC::Int32_Max_Str, FC::Int32_Min_Str, out);
}

int ucNumConv::char2Int(const char *t, int n, long long *out)
{
  return signedFromText(t, n, FC::Int64_Max_Str, FC::Int64_Min_Str, out);
}

int ucNumConv::char2Uint(const char *t, int n, unsigned char *out)
{
  return uintFromText(t, n, out);
}

int ucNumConv::char2Uint(const char *t, int n, unsigned short *out)
{
  return uintFromText(t, n, out);
}

int ucNumConv::char2Uint(const char *t, int n, unsigned int *out)
{
  return uintFromText(t, n, out);
}

int ucNumConv::char2Uint(const char *t, int n, unsigned long long *out)
{
  return uintFromText(t, n, out);
}

int ucNumConv::hex_char2_uint(const char *t, int n, unsigned char *out)
{
  return hexFromText(t, n, true, out);
}

int ucNumConv::hex_char2_uint(const char *t, int n, unsigned short *out)
{
  return hexFromText(t, n, false, out);
}

int ucNumConv::hex_char2_uint(const char *t, int n, unsigned int *out)
{
  return hexFromText(t, n, false, out);
}

int ucNumConv::hex_char2_uint(const char *t, int n, unsigned long long *out)
{
  return hexFromText(t, n, false, out);
}

int ucNumConv::dec_char2_uint(const char *t, int n, unsigned char *out)
{
  return decFromText(t, n, FC::Uint8_Max_Str, out);
}

int ucNumConv::dec_char2_uint(const char *t, int n, unsigned short *out)
{
  return decFromText(t, n, FC::Uint16_Max_Str, out);
}

int ucNumConv::dec_char2_uint(const char *t, int n, unsigned int *out)
{
  return decFromText(t, n, FC::Uint32_Max_Str, out);
}

int ucNumConv::dec_char2_uint(const char *t, int n, unsigned long long *out)
{
  return decFromText(t, n, FC::Uint64_Max_Str, out);
}

int ucNumConv::char2MantExp(const char *p, int n, int maxDigits, int *signP, char *digits,
                            int *countP, int *scaleP, int *exponentP)
{
  int sign = 1, count = 0, scale = 0, exponent = 0;
  *signP = 1;
  *countP = *scaleP = *exponentP = 0;
  if (p == nullptr || n <= 0)
    return -1;
  int i = 0;
  if (p[0] == '+' || p[0] == '-') {
    sign = p[0] == '-' ? -1 : 1;
    i++;
  }
  bool point = false, anyDigit = false;
  for (; i < n; i++) {
    char c = p[i];
    if (c == '.') {
      if (point)
        return -1;
      point = true;
      continue;
    }
    if (!isDigit(c))
      break;
    anyDigit = true;
    if (count >= maxDigits) {
      if (!point)
        return -1;
      continue;  // digits beyond the limit after the point are cut
    }
    if (point)
      scale++;
    if (c != '0' || count > 0)
      digits[count++] = c;
  }
  if (!anyDigit)
    return -1;
  if (count == 0) {
    scale = 0;
    sign = 0;
  }
  if (i < n) {
    if ((p[i] != 'E' && p[i] != 'e') || n - i < 2)
      return -1;
    i++;
    int expSign = 1;
    if (p[i] == '+' || p[i] == '-') {
      expSign = p[i] == '-' ? -1 : 1;
      i++;
    }
    while (n - i > 1 && p[i] == '0')
      i++;
    int expDigits = n - i;
    if (expDigits < 1 || expDigits > 4)
      return -1;
    for (; i < n; i++) {
      if (!isDigit(p[i]))
        return -1;
      exponent = exponent * 10 + (p[i] - '0');
    }
    exponent *= expSign;
  }
  *signP = sign;
  *countP = count;
  *scaleP = scale;
  *exponentP = exponent;
  return 0;
}

int ucNumConv::char2Double(const char *p, int n, double *out)
{
  const int MaxDigits = 30;
  char digits[MaxDigits];
  int sign, count, scale, exponent;
  if (char2MantExp(p, n, MaxDigits, &sign, digits, &count, &scale, &exponent) != 0)
    return -1;
  if (sign == 0) {
    *out = 0.0;
    return 0;
  }
  // The kept digits and the power of ten as one text, read in the C
  // locale: correctly rounded, with no intermediate overflow.
  char text[MaxDigits + 16];
  snprintf(text, sizeof(text), "%.*se%d", count, digits, exponent - scale);
  double v = strtod_l(text, nullptr, fcCLocale());
  if (v != 0.0 && (v < FC::Double_Min || v > FC::Double_Max))
    return -1;
  *out = v * sign;
  return 0;
}

int ucNumConv::char2hex(const char *p, int n, unsigned long long *out)
{
  unsigned long long v = 0;
  for (int i = 0; p != nullptr && i < n; i++) {
    int d = hexValue(p[i]);
    v = v << 4 | (unsigned)(d < 0 ? 0 : d);
  }
  *out = v;
  return 0;
}

void ucNumConv::hex2Char(unsigned long long value, char *out, int n)
{
  static const char HexDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; i++) {
    int shift = 4 * (n - 1 - i);
    out[i] = shift < 64 ? HexDigits[(value >> shift) & 0xF] : '0';
  }
}

unsigned char ucNumConv::hex_c2_uint8(char c)
{
  int d = hexValue(c);
  return (unsigned char)(d < 0 ? 0 : d);
}
