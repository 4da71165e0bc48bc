// fcUnicodeStr: a string of UTF-16 code units in host order, with strict
// UTF-8 conversion both ways, XML character references and switchable case
// tables.  Units are stored unchecked: unpaired surrogates and zero units
// may occur.  The memory is owned, or borrowed from the caller until a
// change needs more room.
#ifndef QX_PC_FC_FCUNICODESTR_H
#define QX_PC_FC_FCUNICODESTR_H

#include "qx/pc/fc/fcBuffer.h"

class fcOutStream;
class fcString;

class fcUnicodeStr
{
 public:
  enum ConversionFlags
  {
    Strict = 0,   // an unpaired surrogate ends the conversion
    Lenient = 1,  // (any other value) it is encoded as if it were a character
  };
  enum CaseFoldingVersion
  {
    CaseFoldingV1 = 0,  // ASCII only, through the C locale
    CaseFoldingV2 = 2,  // the generated tables
  };

  // The active case mapping of single units; version 2 from the start.
  static unsigned short (*to_upper_func)(unsigned short);
  static unsigned short (*to_lower_func)(unsigned short);
  static unsigned short to_upper_v1(unsigned short u);
  static unsigned short to_lower_v1(unsigned short u);
  static unsigned short to_upper_v2(unsigned short u);
  static unsigned short to_lower_v2(unsigned short u);

  fcUnicodeStr();
  // From a zero-terminated UTF-8 text (null gives empty).
  explicit fcUnicodeStr(const char *utf8);
  fcUnicodeStr(const char *utf8, int nBytes);
  fcUnicodeStr(const unsigned short *units, int nUnits);
  fcUnicodeStr(const fcUnicodeStr &other);
  // Over caller memory of capBytes bytes that already holds nUnits units.
  fcUnicodeStr(int capBytes, void *mem, int nUnits);

  fcUnicodeStr &operator=(const fcUnicodeStr &other);
  fcUnicodeStr &operator=(const char *utf8);

  // Decodes nBytes of UTF-8; each bad sequence becomes one U+FFFD.
  fcUnicodeStr &set(const char *utf8, int nBytes);
  fcUnicodeStr &set(const unsigned short *units, int nUnits);
  fcUnicodeStr &fromNetByteOrder(const unsigned short *units, int nUnits);
  fcUnicodeStr &fromNetByteOrderChar(const unsigned char *bytes, int nUnits);
  // Every unit, big-endian, into memory that holds length() units.
  void toNetByteOrder(unsigned short *out) const;
  void toNetByteOrderChar(unsigned char *out) const;

  // Bytes as units, with "&amp;", "&gt;", "&lt;" and decimal "&#N;"
  // references (N up to 65535) decoded; any other ampersand stays.
  fcUnicodeStr &fromXMLChar(const char *text, int nBytes);
  // Units of 128 and more as "&#N;", & < > as references (with keepRefs an
  // ampersand before a number sign stays as it is).
  void toXML(fcString &out, bool keepRefs) const;
  // The strict UTF-8 form.
  void toStr(fcString &out) const;
  // Encodes into out[0 .. size-1]; the bytes written, not counting the zero
  // byte added when room is left.
  int toUTF8(unsigned char *out, int size, ConversionFlags flags) const;

  // The unit at i, 0 outside the string.
  unsigned short operator[](int i) const;
  int length() const { return len; }
  const unsigned short *units() const { return reinterpret_cast<unsigned short *>(buf.data()); }

  int compare(const fcUnicodeStr &other) const;
  static int compare(const unsigned short *a, int aLen, const unsigned short *b, int bLen);
  // On the upper-case mapping of each unit.
  static int compareInsensitive(const unsigned short *a, int aLen, const unsigned short *b,
                                int bLen);
  // compareInsensitive, then compare to break ties.
  static int compareInsensitiveWithSort(const unsigned short *a, int aLen,
                                        const unsigned short *b, int bLen);

  fcUnicodeStr &upper();
  fcUnicodeStr &lower();
  static unsigned short toUpper(unsigned short u) { return to_upper_func(u); }
  static unsigned short toLower(unsigned short u) { return to_lower_func(u); }

  fcUnicodeStr &append(const fcUnicodeStr &other);
  // Doubles every escape unit (the first unit of escStr) and puts one before
  // every unit found among the specials.
  fcUnicodeStr &escape(const fcUnicodeStr &specials, const fcUnicodeStr &escStr);

  // 0 selects version 1, 2 version 2; other values change nothing.
  static void setCaseFoldingVersion(CaseFoldingVersion v);
  // Version 1 is active and a unit above 127 would fold to upper case
  // under version 2.
  bool hasCaseFoldingProblem() const;

  // One character's bytes of the given span are well-formed UTF-8.
  static bool isLegalUTF8(const unsigned char *p, int span);
  // Decodes [src, srcEnd) into [dst, dstEnd); the units written.
  static int fromUTF8(const unsigned char *src, const unsigned char *srcEnd, unsigned short *dst,
                      unsigned short *dstEnd);

 private:
  unsigned short *data() { return reinterpret_cast<unsigned short *>(buf.data()); }
  // Room for n units, the old contents dropped.
  void reserveDiscard(int n);

  fcBuffer buf;
  int len;
};

bool operator==(const fcUnicodeStr &a, const fcUnicodeStr &b);
bool operator!=(const fcUnicodeStr &a, const fcUnicodeStr &b);
bool operator<(const fcUnicodeStr &a, const fcUnicodeStr &b);
bool operator>(const fcUnicodeStr &a, const fcUnicodeStr &b);
bool operator<=(const fcUnicodeStr &a, const fcUnicodeStr &b);
bool operator>=(const fcUnicodeStr &a, const fcUnicodeStr &b);

// Units up to 127 as bytes, others as <HEX>.
fcOutStream &operator<<(fcOutStream &s, const fcUnicodeStr &u);

#endif
