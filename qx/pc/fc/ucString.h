// ucString: byte-level helpers on UTF-8 text: the LIKE matcher, blank
// trimming for the conversions from text, and a bucket hash.
#ifndef QX_PC_FC_UCSTRING_H
#define QX_PC_FC_UCSTRING_H

class ucString
{
 public:
  enum TrimType
  {
    Leading = 0,
    Trailing = 1,
    Both = 2,  // and any other value
  };

  // wcMatchL on two zero-terminated texts (null counts as empty).
  static int wcMatch(const char *value, const char *pattern, char multi, char single,
                     const char *escape);
  // 1 when the value matches the pattern, else 0.  `multi` matches any run
  // of bytes, `single` one whole UTF-8 character; `escape` (one UTF-8
  // character, or null) makes the byte after it literal.  Bytes compare
  // exactly.
  static int wcMatchL(const char *value, int valueLen, const char *pattern, int patternLen,
                      char multi, char single, const char *escape);
  // Removes bytes equal to c; at the end it never removes the first
  // remaining byte.  *textP moves past what was removed at the start; the
  // remaining length.
  static int trim(const char **textP, int n, TrimType kind, char c);
  // A bucket in 0 .. size-1 (0 for a size of 0).
  static unsigned int hash(const char *text, unsigned int size);
  static unsigned int hashL(const char *text, int n, unsigned int size);
};

#endif
