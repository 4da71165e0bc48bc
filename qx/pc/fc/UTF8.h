// UTF8: counting, cutting and trimming UTF-8 text by characters, as the
// lead bytes give them (a continuation byte counts as a character of one
// byte).
#ifndef QX_PC_FC_UTF8_H
#define QX_PC_FC_UTF8_H

#include "qx/pc/fc/ucString.h"

class UTF8
{
 public:
  // 1 for 0x00-0xBF, 2 for 0xC0-0xDF, 3 for 0xE0-0xEF, 4 for 0xF0-0xF7,
  // 5 for 0xF8-0xFB, 6 for 0xFC-0xFF.
  static int charSpan(const char *p)
  {
    unsigned char b = (unsigned char)*p;
    return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : 6;
  }
  // The bytes of the first n characters (the text must hold them).
  static int stringSpan(const char *p, int n);
  // The characters in the first n bytes; one cut off at the end counts.
  static int length(const char *p, int n);
  // n copies of the character at src into target; no terminator.
  static char *charSet(char *target, int n, const char *src);
  // Removes characters of the set (setLen bytes of UTF-8) from the start
  // (kind 0), the end (1) or both; everything can go.  *textP moves past
  // what was removed at the start; the remaining length.
  static int trim(const char **textP, int n, ucString::TrimType kind, const char *set,
                  int setLen);
};

#endif
