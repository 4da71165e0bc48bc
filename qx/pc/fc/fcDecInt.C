#include "qx/pc/fc/fcDecInt.h"

#include <limits>
#include <type_traits>

fcDecInt::fcDecInt(int v) : fcDecInt()
{
  fromInt32(v);
}

fcDecInt::fcDecInt(long long v) : fcDecInt()
{
  fromInt64(v);
}

fcDecInt::fcDecInt(const char *bcd, int len, int s) : fcDecInt()
{
  fromBCDStr(bcd, len, s);
}

fcDecInt::fcDecInt(const unsigned char *packed) : fcDecInt()
{
  fromPacked(packed);
}

fcDecInt &fcDecInt::operator=(int v)
{
  fromInt32(v);
  return *this;
}

fcDecInt &fcDecInt::operator=(long long v)
{
  fromInt64(v);
  return *this;
}

void fcDecInt::setZero()
{
  sign = 0;
  for (unsigned char &d : digits)
    d = 0;
}

void fcDecInt::normalise()
{
  for (unsigned char d : digits)
    if (d != 0)
      return;
  sign = 0;
}

template <typename T>
void fcDecInt::fromSigned(T v)
{
  // The minimum has no positive counterpart: it goes in as the maximum and
  // gets one unit more.
  bool isMin = v == std::numeric_limits<T>::min();
  T mag = isMin ? std::numeric_limits<T>::max() : (v < 0 ? (T)-v : v);
  setZero();
  for (int i = Pairs - 1; i >= 0 && mag != 0; i--) {
    digits[i] = (unsigned char)(mag % 100);
    mag /= 100;
  }
  if (isMin)
    do_increment();
  sign = (short)(v < 0 ? -1 : (v > 0 ? 1 : 0));
}

void fcDecInt::fromInt32(int v)
{
  fromSigned(v);
}

void fcDecInt::fromInt64(long long v)
{
  fromSigned(v);
}

int fcDecInt::fromBCDStr(const char *bcd, int len, int s)
{
  if (bcd == nullptr || len < 0)
    return -1;
  int start = 0;
  while (start < len && bcd[start] == 0)
    start++;
  if (start == len) {
    setZero();
    return 0;
  }
  if (len - start > MaxDigits)
    return -1;
  fcDecInt v;
  int pos = MaxDigits - 1;  // digit position of bcd[len - 1]
  for (int i = len - 1; i >= start; i--, pos--) {
    unsigned char d = (unsigned char)bcd[i];
    if (d > 9)
      return -1;
    v.digits[pos / 2] = (unsigned char)(v.digits[pos / 2] + (pos % 2 ? d : d * 10));
  }
  v.sign = (short)(s < 0 ? -1 : 1);
  v.normalise();
  *this = v;
  return 0;
}

int fcDecInt::fromPacked(const unsigned char *packed)
{
  if (packed == nullptr)
    return -1;
  int signNibble = packed[PackedBytes - 1] & 0xF;
  if (signNibble != 0xC && signNibble != 0xD && signNibble != 0xF)
    return -1;
  // Positions d0 .. d36; d0 lies beyond 36 digits and must be 0.
  char bcd[MaxDigits + 1];
  for (int k = 0; k <= MaxDigits; k++) {
    unsigned char b = packed[k / 2];
    bcd[k] = (char)(k % 2 ? (b & 0xF) : (b >> 4));
    if (bcd[k] > 9)
      return -1;
  }
  if (bcd[0] != 0)
    return -1;
  return fromBCDStr(bcd + 1, MaxDigits, signNibble == 0xD ? -1 : 1);
}

int fcDecInt::toBCDStr(char *out, int size, int allDigits) const
{
  if (out == nullptr)
    return 0;
  int first = allDigits ? 0 : MaxDigits - getLength();
  int n = 0;
  for (int pos = first; pos < MaxDigits && n < size; pos++)
    out[n++] = (char)getDigit(pos);
  return n;
}

void fcDecInt::toPacked(unsigned char *packed) const
{
  // d0 is always 0; d(k) for k >= 1 is digit position k - 1.
  for (int i = 0; i < PackedBytes; i++)
    packed[i] = 0;
  for (int k = 1; k <= MaxDigits; k++) {
    int d = getDigit(k - 1);
    packed[k / 2] = (unsigned char)(packed[k / 2] | (k % 2 ? d : d << 4));
  }
  packed[PackedBytes - 1] = (unsigned char)(packed[PackedBytes - 1] | (sign < 0 ? 0xD : 0xC));
}

bool fcDecInt::fitsInInt32() const
{
  fcDecInt bound(sign < 0 ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max());
  return compareMagnitude(bound) <= 0;
}

bool fcDecInt::fitsInInt64() const
{
  fcDecInt bound(sign < 0 ? std::numeric_limits<long long>::min()
                          : std::numeric_limits<long long>::max());
  return compareMagnitude(bound) <= 0;
}

template <typename T>
T fcDecInt::toSigned() const
{
  // Unsigned arithmetic wraps without undefined behaviour.
  typedef std::make_unsigned_t<T> U;
  U sum = 0, mult = sign < 0 ? (U)-1 : 1;
  for (int i = Pairs - 1; i >= 0; i--) {
    sum = (U)(sum + mult * digits[i]);
    mult = (U)(mult * 100);
  }
  return (T)sum;
}

int fcDecInt::toInt32() const
{
  return toSigned<int>();
}

long long fcDecInt::toInt64() const
{
  return toSigned<long long>();
}

int fcDecInt::getLength() const
{
  for (int pos = 0; pos < MaxDigits; pos++)
    if (getDigit(pos) != 0)
      return MaxDigits - pos;
  return 0;
}

int fcDecInt::getDigit(int pos) const
{
  if (pos < 0 || pos >= MaxDigits)
    return 0;
  int pair = digits[pos / 2];
  return pos % 2 ? pair % 10 : pair / 10;
}

int fcDecInt::compareMagnitude(const fcDecInt &other) const
{
  for (int i = 0; i < Pairs; i++)
    if (digits[i] != other.digits[i])
      return digits[i] < other.digits[i] ? -1 : 1;
  return 0;
}

int fcDecInt::compare(const fcDecInt &other) const
{
  if (sign != other.sign) {
    if (sign < 0)
      return -1;
    if (sign == 0)
      return -other.sign;
    return 1;
  }
  int c = compareMagnitude(other);
  return sign < 0 ? -c : c;
}

int fcDecInt::do_add(const fcDecInt &other)
{
  int carry = 0;
  for (int i = Pairs - 1; i >= 0; i--) {
    int t = digits[i] + other.digits[i] + carry;
    carry = t >= 100;
    digits[i] = (unsigned char)(t - (carry ? 100 : 0));
  }
  return carry ? -1 : 0;
}

int fcDecInt::do_subtract(const fcDecInt &other)
{
  int borrow = 0;
  for (int i = Pairs - 1; i >= 0; i--) {
    int t = digits[i] - other.digits[i] - borrow;
    borrow = t < 0;
    digits[i] = (unsigned char)(t + (borrow ? 100 : 0));
  }
  return borrow ? -1 : 0;
}

int fcDecInt::do_increment()
{
  for (int i = Pairs - 1; i >= 0; i--) {
    if (digits[i] < 99) {
      digits[i]++;
      return 0;
    }
    digits[i] = 0;
  }
  return -1;
}

int fcDecInt::do_decrement()
{
  for (int i = Pairs - 1; i >= 0; i--) {
    if (digits[i] > 0) {
      digits[i]--;
      return 0;
    }
    digits[i] = 99;
  }
  return -1;
}

int fcDecInt::add(const fcDecInt &other)
{
  if (other.sign == 0)
    return 0;
  if (sign == 0) {
    *this = other;
    return 0;
  }
  if (sign == other.sign) {
    fcDecInt r = *this;
    if (r.do_add(other) != 0)
      return -1;
    *this = r;
    return 0;
  }
  int c = compareMagnitude(other);
  if (c == 0) {
    setZero();
  } else if (c > 0) {
    do_subtract(other);
  } else {
    fcDecInt r = other;
    r.do_subtract(*this);
    *this = r;
  }
  return 0;
}

int fcDecInt::subtract(const fcDecInt &other)
{
  fcDecInt neg = other;
  neg.negate();
  return add(neg);
}

int fcDecInt::multiply(const fcDecInt &other)
{
  if (sign == 0 || other.sign == 0) {
    setZero();
    return 0;
  }
  fcDecInt m = *this;  // this magnitude times 100 to the power of the step
  bool mLost = false;  // a non-zero pair of m fell off the top
  fcDecInt acc;
  for (int j = Pairs - 1; j >= 0; j--) {
    int mult = other.digits[j];
    if (mult != 0) {
      if (mLost)
        return -1;
      int carry = 0;
      for (int i = Pairs - 1; i >= 0; i--) {
        int t = acc.digits[i] + m.digits[i] * mult + carry;
        acc.digits[i] = (unsigned char)(t % 100);
        carry = t / 100;
      }
      if (carry != 0)
        return -1;
    }
    if (m.digits[0] != 0)
      mLost = true;
    for (int i = 0; i < Pairs - 1; i++)
      m.digits[i] = m.digits[i + 1];
    m.digits[Pairs - 1] = 0;
  }
  acc.sign = (short)(sign * other.sign);
  *this = acc;
  return 0;
}

int fcDecInt::compareBCDStr(const char *a, int aLen, const char *b, int bLen)
{
  if (aLen != bLen)
    return aLen < bLen ? -1 : 1;
  for (int i = 0; i < aLen; i++)
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  return 0;
}

int fcDecInt::subtractBCDStr(char *a, int aLen, const char *b, int bLen)
{
  int borrow = 0;
  for (int i = aLen - 1, j = bLen - 1; i >= 0; i--, j--) {
    int t = a[i] - (j >= 0 ? b[j] : 0) - borrow;
    borrow = t < 0;
    a[i] = (char)(t + (borrow ? 10 : 0));
  }
  int lead = 0;
  while (lead < aLen && a[lead] == 0)
    lead++;
  for (int i = lead; i < aLen; i++)
    a[i - lead] = a[i];
  return aLen - lead;
}

int fcDecInt::divide(const fcDecInt &divisor, fcDecInt *remainder)
{
  if (divisor.sign == 0)
    return -1;
  int signs = sign * divisor.sign;
  char a[MaxDigits], b[MaxDigits];
  int aLen = toBCDStr(a, MaxDigits, 0);
  int bLen = divisor.toBCDStr(b, MaxDigits, 0);
  if (aLen < bLen) {
    if (remainder != nullptr) {
      fcDecInt r = *this;
      r.sign = (short)(r.sign == 0 ? 0 : signs);
      *remainder = r;
    }
    setZero();
    return 0;
  }
  char q[MaxDigits], w[MaxDigits + 1];
  int qLen = 0, wLen = 0, next = 0;
  for (; next < bLen; next++)
    w[wLen++] = a[next];
  for (;;) {
    char count = 0;
    while (compareBCDStr(w, wLen, b, bLen) >= 0) {
      wLen = subtractBCDStr(w, wLen, b, bLen);
      count++;
    }
    if (qLen > 0 || count != 0)
      q[qLen++] = count;
    if (next == aLen)
      break;
    if (wLen > 0 || a[next] != 0)
      w[wLen++] = a[next];
    next++;
  }
  fcDecInt quot, rem;
  quot.fromBCDStr(q, qLen, signs);
  rem.fromBCDStr(w, wLen, signs);
  *this = quot;
  if (remainder != nullptr)
    *remainder = rem;
  return 0;
}

int fcDecInt::multPow10(int n)
{
  if (sign == 0 || n <= 0)
    return 0;
  int len = getLength();
  if (len + n > MaxDigits)
    return -1;
  char bcd[MaxDigits];
  toBCDStr(bcd, MaxDigits, 0);
  for (int i = 0; i < n; i++)
    bcd[len + i] = 0;
  return fromBCDStr(bcd, len + n, sign);
}

void fcDecInt::divPow10(int n, fcDecInt *remainder)
{
  if (n < 0)
    n = 0;
  if (n > MaxDigits)
    n = MaxDigits;
  char bcd[MaxDigits];
  toBCDStr(bcd, MaxDigits, 1);
  fcDecInt quot, rem;
  quot.fromBCDStr(bcd, MaxDigits - n, sign);
  rem.fromBCDStr(bcd + MaxDigits - n, n, sign);
  *this = quot;
  if (remainder != nullptr)
    *remainder = rem;
}

int fcDecInt::round()
{
  if (do_increment() != 0) {
    setZero();
    return -1;
  }
  if (sign == 0)
    sign = 1;
  return 0;
}
