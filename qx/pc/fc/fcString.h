// fcString: a byte string (normally UTF-8 or ASCII) in a buffer that
// policy-0 strings share by reference count and copy on change.  Policy 1
// strings never share and reuse their buffer while it is large enough;
// strings of any other policy take a fresh buffer on every change.  The
// reference count is not atomic: strings sharing a buffer belong to one
// thread at a time.
#ifndef QX_PC_FC_FCSTRING_H
#define QX_PC_FC_FCSTRING_H

class fcOutStream;

class fcString
{
 public:
  enum Policy
  {
    Shared = 0,
    PrivateReused = 1,
    PrivateFresh = 2,  // and any other value
  };
  enum Disposition
  {
    Keep = 0,
    Discard = 1,
  };

  // A null text gives the empty string.
  fcString(const char *text = nullptr, Policy p = Shared);
  // Exactly n bytes.
  fcString(const char *text, int n, Policy p = Shared);
  // Shares other's buffer when both policies are Shared, else copies.
  fcString(const fcString &other, Policy p = Shared);
  ~fcString();

  fcString &operator=(const fcString &other);
  fcString &operator=(const char *text);

  // Exactly those n bytes (zero bytes included); a null text or n <= 0
  // empties the string.
  fcString &set(const char *text, int n);
  // Appends n bytes copied as a C text: a zero byte among them ends the
  // copy and the rest of the n bytes read as zero bytes.  A null text or
  // n <= 0 changes nothing.
  fcString &append(const char *text, int n);
  fcString &operator+=(const fcString &other);
  fcString &operator+=(const char *text);
  fcString &operator+=(char c);

  // The byte at i, or 0 outside the text.
  char operator[](int i) const;
  // From i to the end / at most n bytes from i; empty when i is outside the
  // text or n is not positive.
  fcString operator()(int i) const;
  fcString operator()(int i, int n) const;

  // strcmp of the two texts (no buffer and null read as empty).
  int compare(const fcString &other) const;
  int compare(const char *text) const;
  bool operator==(const char *t) const { return compare(t) == 0; }
  bool operator!=(const char *t) const { return compare(t) != 0; }
  bool operator<(const char *t) const { return compare(t) < 0; }
  bool operator>(const char *t) const { return compare(t) > 0; }
  bool operator<=(const char *t) const { return compare(t) <= 0; }
  bool operator>=(const char *t) const { return compare(t) >= 0; }

  // ASCII letters folded in place (the C locale's toupper and tolower).
  fcString &upper();
  fcString &lower();

  // The next token from *cursor with *remaining bytes left: delimiters
  // skipped, then the bytes up to the next delimiter.  The cursor is left on
  // the delimiter after the token.
  fcString &fromNextToken(const char **cursor, int *remaining, char delimiter);
  // Doubles every escape byte (the first byte of escText) and puts one
  // before every byte found in specials.
  fcString &escape(const fcString &specials, const fcString &escText);

  // A shared policy-0 buffer becomes this string's own.
  fcString &ownCopy();
  // Policy 1 only: a buffer of exactly that capacity.
  fcString &setCapacity(int capacity, Disposition d);
  // The buffer's reference count, 1 without a buffer.
  int refCount() const;
  // On a change, the string first takes a private copy of its text.
  fcString &setPolicy(Policy p);
  Policy policy() const { return pol; }

  const char *text() const { return buf != nullptr ? buf->text() : ""; }
  int length() const { return buf != nullptr ? buf->length : 0; }
  int capacity() const { return buf != nullptr ? buf->capacity : 0; }

 private:
  struct Buffer
  {
    int capacity;  // characters, not counting the terminator
    int refCount;
    int length;
    char *text() { return reinterpret_cast<char *>(this + 1); }
  };

  // A new buffer of `capacity`, holding the old text (cut to fit) with Keep,
  // empty with Discard; the old buffer's reference is not dropped.
  Buffer *newBuf(int capacity, Disposition d) const;
  // Drops the reference to the current buffer and takes one on b.
  void takeBuf(Buffer *b);
  void dropBuf();
  // The current buffer may take a text that needs `need` bytes of capacity:
  // a shared-policy string needs exactly that capacity, unshared; a policy-1
  // string at least `enough`; other policies always take a fresh buffer.
  bool reusable(int need, int enough) const;
  // The buffer's text may be changed in place.
  bool exclusive() const { return buf != nullptr && buf->refCount < 2; }

  Buffer *buf;
  Policy pol;
};

bool operator==(const fcString &a, const fcString &b);
bool operator!=(const fcString &a, const fcString &b);
bool operator<(const fcString &a, const fcString &b);
bool operator>(const fcString &a, const fcString &b);
bool operator<=(const fcString &a, const fcString &b);
bool operator>=(const fcString &a, const fcString &b);

fcOutStream &operator<<(fcOutStream &s, const fcString &str);

#endif
