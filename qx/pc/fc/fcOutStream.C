#include "qx/pc/fc/fcOutStream.h"

#include "qx/pc/fc/fcCLocale.h"

namespace {
const char HexDigits[] = "0123456789ABCDEF";
}

template <typename T>
fcOutStream &fcOutStream::writeInt(T v, const char *decFmt, const char *hexFmt)
{
  char work[sizeof(T) > 4 ? 32 : 16];
  const char *fmt = (flags & HexFlag) ? hexFmt : decFmt;
  flags &= ~HexFlag;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = fcSnprintfC(work, sizeof(work), fmt, v);
#pragma GCC diagnostic pop
  return write(work, n);
}

fcOutStream &fcOutStream::operator<<(char c)
{
  if (flags & HexFlag) {
    flags &= ~HexFlag;
    return writeHex(&c, 1);
  }
  return write(&c, 1);
}

fcOutStream &fcOutStream::operator<<(unsigned char v)
{
  return writeInt((unsigned)v, "%u", "%X");
}

fcOutStream &fcOutStream::operator<<(short v)
{
  return writeInt((int)v, "%d", "%X");
}

fcOutStream &fcOutStream::operator<<(unsigned short v)
{
  return writeInt((unsigned)v, "%u", "%X");
}

fcOutStream &fcOutStream::operator<<(int v)
{
  return writeInt(v, "%d", "%X");
}

fcOutStream &fcOutStream::operator<<(unsigned int v)
{
  return writeInt(v, "%u", "%X");
}

fcOutStream &fcOutStream::operator<<(long long v)
{
  return writeInt(v, "%lld", "%llX");
}

fcOutStream &fcOutStream::operator<<(unsigned long long v)
{
  return writeInt(v, "%llu", "%llX");
}

fcOutStream &fcOutStream::operator<<(double v)
{
  char work[64];
  bool exp = (flags & ExpFlag) != 0;
  flags &= ~ExpFlag;
  int n = fcSnprintfC(work, sizeof(work), exp ? "%.*E" : "%.*f", 6, v);
  // A fixed-point form too long for the work area would lose its low
  // digits silently: such magnitudes are written in exponent form.
  if (n >= (int)sizeof(work))
    n = fcSnprintfC(work, sizeof(work), "%.*E", 6, v);
  return write(work, n);
}

fcOutStream &fcOutStream::operator<<(const void *p)
{
  char work[64];
  int n = fcSnprintfC(work, sizeof(work), "%p", p);
  return write(work, n);
}

fcOutStream &fcOutStream::operator<<(const char *text)
{
  if (text == nullptr)
    return *this;
  int n = 0;
  while (text[n] != '\0')
    n++;
  return write(text, n);
}

fcOutStream &fcOutStream::operator<<(const fcHexFmtModifier &)
{
  flags |= HexFlag;
  return *this;
}

fcOutStream &fcOutStream::operator<<(const fcExpFmtModifier &)
{
  flags |= ExpFlag;
  return *this;
}

fcOutStream &fcOutStream::writeHex(const unsigned char *p, int n)
{
  for (int i = 0; i < n; i++) {
    char two[2] = {HexDigits[p[i] >> 4], HexDigits[p[i] & 0xF]};
    write(two, 2);
  }
  return *this;
}

fcOutStream &fcOutStream::writeHex(const char *p, int n)
{
  return writeHex(reinterpret_cast<const unsigned char *>(p), n);
}

fcOutStream &fcOutStream::writePrintable(const unsigned char *p, int n)
{
  for (int i = 0; i < n; i++) {
    char c = (p[i] >= 0x20 && p[i] < 0x7F) ? (char)p[i] : '.';
    write(&c, 1);
  }
  return *this;
}

fcOutStream &fcOutStream::writePrintable(const char *p, int n)
{
  return writePrintable(reinterpret_cast<const unsigned char *>(p), n);
}
