// ucNumConv: text to integers, unsigned integers, doubles and
// mantissa-exponent pairs, with exact range checks and in the C locale.
// Each returns 0 and stores the value, or -1 (the target then holds nothing
// meaningful); nothing is printed, nothing thrown, and no byte beyond the
// given length is read.  Callers trim blanks first.
#ifndef QX_PC_FC_UCNUMCONV_H
#define QX_PC_FC_UCNUMCONV_H

class ucNumConv
{
 public:
  // An optional sign, then one or more decimal digits, within the type.
  static int char2Int(const char *text, int n, signed char *out);
  static int char2Int(const char *text, int n, short *out);
  static int char2Int(const char *text, int n, int *out);
  static int char2Int(const char *text, int n, long long *out);

  // "0x" or "0X" and hexadecimal digits, else unsigned decimal digits.
  static int char2Uint(const char *text, int n, unsigned char *out);
  static int char2Uint(const char *text, int n, unsigned short *out);
  static int char2Uint(const char *text, int n, unsigned int *out);
  static int char2Uint(const char *text, int n, unsigned long long *out);

  // At most 2, 4, 8 or 16 hexadecimal digits; the 8-bit form reads no
  // digits as 0, the others need one.
  static int hex_char2_uint(const char *text, int n, unsigned char *out);
  static int hex_char2_uint(const char *text, int n, unsigned short *out);
  static int hex_char2_uint(const char *text, int n, unsigned int *out);
  static int hex_char2_uint(const char *text, int n, unsigned long long *out);

  // One or more decimal digits, within the type.
  static int dec_char2_uint(const char *text, int n, unsigned char *out);
  static int dec_char2_uint(const char *text, int n, unsigned short *out);
  static int dec_char2_uint(const char *text, int n, unsigned int *out);
  static int dec_char2_uint(const char *text, int n, unsigned long long *out);

  // A decimal number with optional sign, point and exponent (E and 1 to 4
  // digits): its sign (0 for zero), its significant digits as characters
  // (at most maxDigits, into digits[]), their count, the number of them
  // after the point, and the exponent.  The number is sign * digits *
  // 10^(exponent - scale).
  static int char2MantExp(const char *text, int n, int maxDigits, int *sign, char *digits,
                          int *count, int *scale, int *exponent);
  // The same syntax as a double; -1 for a magnitude beyond the finite
  // doubles or below the smallest normal one (a value too small to be told
  // from zero reads as 0.0).
  static int char2Double(const char *text, int n, double *out);

  // Every hexadecimal digit counts with its value, any other character as
  // 0; the last 16 digits survive.  Always 0.
  static int char2hex(const char *text, int n, unsigned long long *out);
  // The lowest n hexadecimal digits, upper case, most significant first,
  // without a terminator.
  static void hex2Char(unsigned long long value, char *out, int n);
  // One hexadecimal digit's value, 0 for any other character.
  static unsigned char hex_c2_uint8(char c);
};

#endif
