// fcDecInt: a signed integer of up to 36 decimal digits kept as 18 base-100
// pairs, most significant first, with exact arithmetic, shifts by powers of
// ten and conversions to integers, digit strings and packed decimal.  The
// scale of a DECIMAL value is its holder's business.  A fixed-size value
// without heap memory; operations that can fail return 0 or -1.
#ifndef QX_PC_FC_FCDECINT_H
#define QX_PC_FC_FCDECINT_H

class fcDecInt
{
 public:
  enum
  {
    MaxDigits = 36,
    Pairs = 18,
    PackedBytes = 19,
  };
  // The smallest magnitude that no longer fits.
  static constexpr double Max_Double = 1e36;

  fcDecInt() : sign(0), digits() {}
  fcDecInt(int v);
  fcDecInt(long long v);
  // A digit string (bytes 0 to 9), its length and a sign (negative means
  // negative); zero when the conversion fails.
  fcDecInt(const char *bcd, int len, int sign);
  // 19 bytes of packed decimal; zero when they are not valid.
  explicit fcDecInt(const unsigned char *packed);
  fcDecInt(const fcDecInt &) = default;

  fcDecInt &operator=(const fcDecInt &) = default;
  fcDecInt &operator=(int v);
  fcDecInt &operator=(long long v);
  void fromInt32(int v);
  void fromInt64(long long v);
  // -1 (value unchanged) for a null pointer, more than 36 significant
  // digits, a negative length or a byte above 9.
  int fromBCDStr(const char *bcd, int len, int sign);
  // -1 (value unchanged) for a null pointer, a bad sign nibble, a digit
  // nibble above 9, or a digit in the 37th (topmost) position.
  int fromPacked(const unsigned char *packed);

  // The digits into out[0 .. size-1], most significant first, without the
  // leading zeros unless allDigits (then all 36); the number written.
  int toBCDStr(char *out, int size, int allDigits) const;
  void toPacked(unsigned char *packed) const;

  bool fitsInInt32() const;
  bool fitsInInt64() const;
  // Wrap around when the matching fits-check is false.
  int toInt32() const;
  long long toInt64() const;

  // Significant digits, 0 for zero.
  int getLength() const;
  // Digit pos (0 to 35 from the most significant end), 0 outside.
  int getDigit(int pos) const;
  int getSign() const { return sign; }

  int compare(const fcDecInt &other) const;
  // -1 on overflow of 36 digits; the value is then unchanged.
  int add(const fcDecInt &other);
  int subtract(const fcDecInt &other);
  int multiply(const fcDecInt &other);
  // The quotient truncated toward zero; the remainder, when wanted, takes
  // the quotient's sign (the product of the signs).  -1 (nothing changed)
  // for a zero divisor.
  int divide(const fcDecInt &divisor, fcDecInt *remainder);
  void negate() { sign = (short)-sign; }
  // Appends n zero digits; -1 (unchanged) when more than 36 would be needed.
  int multPow10(int n);
  // Drops the last n digits (n clamped to 0..36), truncating toward zero;
  // the dropped digits, with this value's sign, into *remainder.
  void divPow10(int n, fcDecInt *remainder);
  // One unit more magnitude (zero becomes 1); -1 and zero on overflow.
  int round();

  // On digit strings without leading zeros: a longer one is larger.
  static int compareBCDStr(const char *a, int aLen, const char *b, int bLen);
  // a -= b (right-aligned, a not smaller), the result moved to the front
  // without leading zeros; its length.
  static int subtractBCDStr(char *a, int aLen, const char *b, int bLen);

  // Magnitude steps, ignoring signs; -1 when a carry or borrow leaves the
  // top pair.
  int do_add(const fcDecInt &other);
  int do_subtract(const fcDecInt &other);
  int do_increment();
  int do_decrement();

 private:
  template <typename T>
  void fromSigned(T v);
  template <typename T>
  T toSigned() const;
  // Magnitude order, ignoring signs.
  int compareMagnitude(const fcDecInt &other) const;
  void setZero();
  // Sign 0 when every pair is 0.
  void normalise();

  short sign;
  unsigned char digits[Pairs];
};

#endif
