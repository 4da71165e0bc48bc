#include "qx/pc/sql/sqlCharValue.h"

#include <ctype.h>
#include <string.h>

#include "qx/pc/fc/fcCLocale.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcOutStream.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/fc/fcUnicodeStr.h"
#include "qx/pc/fc/ucNumConv.h"

namespace {

// Another value's text written straight into the character buffer: what
// does not fit is dropped and remembered.
class BoundedOut : public fcOutStream
{
 public:
  BoundedOut(char *t, int c) : target(t), cap(c) {}
  fcOutStream &write(const char *p, int n) override
  {
    if (n > cap - count) {
      overflow = true;
      n = cap - count;
    }
    if (n > 0) {
      memcpy(target + count, p, (size_t)n);
      count += n;
    }
    return *this;
  }
  fcOutStream &wrEndOfLine() override { return write("\n", 1); }
  fcOutStream &wrEndOfString() override { return *this; }
  int error() override { return -1; }

  char *target;
  int cap;
  int count = 0;
  bool overflow = false;
};

// A byte other than the blank among n bytes.
bool nonBlank(const char *p, int n)
{
  for (int i = 0; i < n; i++)
    if (p[i] != ' ')
      return true;
  return false;
}

bool isHexDigit(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

sqlCharValue::sqlCharValue(sqlQueryRep *query, int n, SQL::StringForm f)
  : sqlValueBase(query, CharType, CharClass),
    length(n < 0 ? 0 : n),
    form(f),
    data(inlineBuffer),
    currentLength(0)
{
  if (length > InlineSize)
    data = new (__FILE__, __LINE__, 0) char[length];
  if (form == SQL::FixedLength) {
    memset(data, ' ', (size_t)length);
    currentLength = length;
  }
}

sqlCharValue::~sqlCharValue()
{
  if (data != inlineBuffer)
    delete[] data;
}

void sqlCharValue::describeType(fcOutStream &s) const
{
  s << (form == SQL::FixedLength ? "CHAR(" : "VARCHAR(") << length << ")";
}

SQL::DataType sqlCharValue::getDataType() const
{
  return form == SQL::FixedLength ? SQL::CHAR : SQL::VARCHAR;
}

void sqlCharValue::finish(int n)
{
  if (form == SQL::FixedLength) {
    memset(data + n, ' ', (size_t)(length - n));
    n = length;
  }
  currentLength = n;
  clearNull();
}

void sqlCharValue::nullify()
{
  finish(0);
  setNull();
}

int sqlCharValue::fromChar(const char *text, int len)
{
  if (text == nullptr || len < 0)
    len = 0;
  int n = len < length ? len : length;
  bool cut = nonBlank(text + n, len - n);
  memmove(data, text, (size_t)n);
  finish(n);
  return cut ? 1 : 0;
}

void sqlCharValue::toChar(fcOutStream &s) const
{
  s.write(data, currentLength);
}

void sqlCharValue::toHex(fcOutStream &s) const
{
  s.writeHex(data, currentLength);
}

sqlValueBase *sqlCharValue::cloneType() const
{
  return new (__FILE__, __LINE__, 0) sqlCharValue(getQuery(), length, form);
}

sqlValueBase *sqlCharValue::unionType(const sqlValueBase *other) const
{
  if (other == nullptr || !other->isChar())
    return nullptr;
  int n = other->getPrecision() > length ? other->getPrecision() : length;
  SQL::StringForm f = other->getForm() > form ? other->getForm() : form;
  return new (__FILE__, __LINE__, 0) sqlCharValue(getQuery(), n, f);
}

int sqlCharValue::assign(const sqlValueBase *other)
{
  if (other->isChar())
    return fromChar(other->getCharPtr(), other->getCharLength());
  BoundedOut out(data, length);
  other->toChar(out);
  finish(out.count);
  return out.overflow ? 1 : 0;
}

int sqlCharValue::compare(const sqlValueBase *other) const
{
  if (!other->isChar())
    return -1;
  const unsigned char *a = reinterpret_cast<const unsigned char *>(data);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(other->getCharPtr());
  int na = currentLength, nb = other->getCharLength();
  int common = na < nb ? na : nb;
  for (int i = 0; i < common; i++)
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  if (na == nb)
    return 0;
  if (form != SQL::FixedLength && other->getForm() != SQL::FixedLength)
    return na < nb ? -1 : 1;
  // Against CHAR the longer side's excess is measured against blanks.
  const unsigned char *rest = na > nb ? a : b;
  int longer = na > nb ? 1 : -1;
  for (int i = common; i < (na > nb ? na : nb); i++) {
    if (rest[i] > ' ')
      return longer;
    if (rest[i] < ' ')
      return -longer;
  }
  return 0;
}

int sqlCharValue::fromConcat(const char *a, int alen, const char *b, int blen)
{
  if (a == nullptr || alen < 0)
    alen = 0;
  if (b == nullptr || blen < 0)
    blen = 0;
  // A second part inside this value's own buffer is read before the first
  // part overwrites it.
  fcString copyOfB;
  if (b + blen > data && b < data + length) {
    copyOfB.set(b, blen);
    b = copyOfB.text();
  }
  bool cut;
  int n;
  if (alen > length) {
    cut = nonBlank(a + length, alen - length) || nonBlank(b, blen);
    memmove(data, a, (size_t)length);
    n = length;
  } else {
    int take = blen < length - alen ? blen : length - alen;
    cut = nonBlank(b + take, blen - take);
    memmove(data, a, (size_t)alen);
    memmove(data + alen, b, (size_t)take);
    n = alen + take;
  }
  finish(n);
  return cut ? 1 : 0;
}

int sqlCharValue::fromFold(const char *text, int len, SQL::FoldOp op)
{
  if (SQL::unicodeBehavior >= 1) {
    fcUnicodeStr u(text != nullptr ? text : "", text != nullptr && len > 0 ? len : 0);
    if (op == SQL::FoldUpper)
      u.upper();
    else
      u.lower();
    fcString folded;
    u.toStr(folded);
    return fromChar(folded.text(), folded.length());
  }
  int rc = fromChar(text, len);
  locale_t c = fcCLocale();
  for (int i = 0; i < currentLength; i++)
    data[i] = (char)(op == SQL::FoldUpper ? toupper_l((unsigned char)data[i], c)
                                          : tolower_l((unsigned char)data[i], c));
  return rc;
}

int sqlCharValue::fromHex(const char *text, int len)
{
  if (text == nullptr || len < 0)
    len = 0;
  for (int i = 0; i < len; i++)
    if (!isHexDigit(text[i]))
      return -1;
  int bytes = (len + 1) / 2;
  int n = bytes < length ? bytes : length;
  for (int i = 0; i < n; i++) {
    unsigned char hi = ucNumConv::hex_c2_uint8(text[2 * i]);
    unsigned char lo = 2 * i + 1 < len ? ucNumConv::hex_c2_uint8(text[2 * i + 1]) : 0;
    data[i] = (char)(hi << 4 | lo);
  }
  finish(n);
  return bytes > length ? 1 : 0;
}
