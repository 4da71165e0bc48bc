// fcOutStream: formatted output of texts and numbers onto an abstract byte
// sink.  Writing an fcHexFmtModifier asks for the next integer or character
// in hexadecimal, an fcExpFmtModifier for the next double in exponent form;
// each request is used up by the next output it applies to.  Numbers are
// formatted in the C locale and written with one write call each.
#ifndef QX_PC_FC_FCOUTSTREAM_H
#define QX_PC_FC_FCOUTSTREAM_H

struct fcHexFmtModifier
{
};
struct fcExpFmtModifier
{
};

class fcOutStream
{
 public:
  enum
  {
    HexFlag = 0x80,
    ExpFlag = 0x40,
  };

  fcOutStream() : flags(0) {}
  virtual ~fcOutStream() {}
  virtual fcOutStream &write(const char *p, int n) = 0;
  virtual fcOutStream &wrEndOfLine() = 0;
  virtual fcOutStream &wrEndOfString() = 0;
  virtual int error() = 0;

  fcOutStream &operator<<(char c);
  fcOutStream &operator<<(unsigned char v);
  fcOutStream &operator<<(short v);
  fcOutStream &operator<<(unsigned short v);
  fcOutStream &operator<<(int v);
  fcOutStream &operator<<(unsigned int v);
  fcOutStream &operator<<(long long v);
  fcOutStream &operator<<(unsigned long long v);
  fcOutStream &operator<<(double v);
  fcOutStream &operator<<(const void *p);
  fcOutStream &operator<<(const char *text);
  fcOutStream &operator<<(const fcHexFmtModifier &);
  fcOutStream &operator<<(const fcExpFmtModifier &);

  // Every byte as two upper-case hexadecimal digits, one write per byte.
  fcOutStream &writeHex(const char *p, int n);
  fcOutStream &writeHex(const unsigned char *p, int n);
  // Printable ASCII bytes as themselves, every other byte as ".".
  fcOutStream &writePrintable(const char *p, int n);
  fcOutStream &writePrintable(const unsigned char *p, int n);

  unsigned char formatFlags() const { return flags; }

 private:
  // Formats one integer: `hexFmt` with the hex flag, else `decFmt`.
  template <typename T>
  fcOutStream &writeInt(T v, const char *decFmt, const char *hexFmt);

  unsigned char flags;
};

#endif
