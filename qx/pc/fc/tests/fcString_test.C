// Strings, buffers and output streams.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "qx/pc/fc/fcBufOutStream.h"
#include "qx/pc/fc/fcBuffer.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/fc/tests/CommaLocale.h"

namespace {

// The bytes an output step writes into a roomy buffer stream.
template <typename F>
std::string streamed(F write)
{
  char buf[256];
  fcBufOutStream s(buf, sizeof(buf));
  write(s);
  return std::string(buf, (size_t)s.written());
}

}  // namespace

TEST(fcString, PolicyZeroSharesUntilChanged)
{
  fcString a("shared text");
  fcString b(a);
  EXPECT_EQ(a.refCount(), 2);
  EXPECT_EQ(a.text(), b.text());
  b += "!";
  EXPECT_EQ(a.refCount(), 1);
  EXPECT_EQ(b.refCount(), 1);
  EXPECT_STREQ(a.text(), "shared text");
  EXPECT_STREQ(b.text(), "shared text!");

  fcString c;
  c = a;
  EXPECT_EQ(a.refCount(), 2);
  c.upper();
  EXPECT_STREQ(c.text(), "SHARED TEXT");
  EXPECT_STREQ(a.text(), "shared text");
  EXPECT_EQ(a.refCount(), 1);

  // A copy under another policy owns its text.
  fcString d(a, fcString::PrivateReused);
  EXPECT_EQ(a.refCount(), 1);
  EXPECT_STREQ(d.text(), "shared text");
  // Self-assignment keeps everything.
  a = a;
  EXPECT_STREQ(a.text(), "shared text");
}

TEST(fcString, BufferReuseByPolicy)
{
  fcString p1(nullptr, fcString::PrivateReused);
  p1.set("abcdef", 6);
  const char *first = p1.text();
  EXPECT_EQ(p1.capacity(), 7);
  p1.set("xyz", 3);
  EXPECT_EQ(p1.text(), first);
  EXPECT_EQ(p1.capacity(), 7);
  p1.set("0123456789", 10);
  EXPECT_STREQ(p1.text(), "0123456789");
  EXPECT_GE(p1.capacity(), 10);

  // Emptying: policy 0 drops its buffer, policy 1 keeps it.
  fcString p0("abc");
  p0 = "";
  EXPECT_EQ(p0.capacity(), 0);
  EXPECT_EQ(p0.refCount(), 1);
  p1.set(nullptr, 0);
  EXPECT_EQ(p1.length(), 0);
  EXPECT_GE(p1.capacity(), 10);
  EXPECT_STREQ(p1.text(), "");

  fcString p2("ab", fcString::PrivateFresh);
  fcString p2copy(p2, fcString::PrivateFresh);
  EXPECT_NE(p2copy.text(), p2.text());
  EXPECT_EQ(p2.refCount(), 1);
}

TEST(fcString, SetKeepsZeroBytesAppendStopsAtThem)
{
  fcString s;
  s.set("a\0b", 3);
  EXPECT_EQ(s.length(), 3);
  EXPECT_EQ(s[2], 'b');
  fcString t("x");
  t.append("ab\0cd", 5);
  EXPECT_EQ(t.length(), 6);
  EXPECT_EQ(memcmp(t.text(), "xab\0\0\0", 7), 0);
  t += 'z';
  EXPECT_EQ(t[6], 'z');
  t.append(nullptr, 4);
  t.append("q", 0);
  EXPECT_EQ(t.length(), 7);
  // Appending a string to itself.
  fcString self("abc");
  self += self;
  EXPECT_STREQ(self.text(), "abcabc");
}

TEST(fcString, IndexAndSubstrings)
{
  fcString s("hello");
  struct
  {
    int at, count;
    const char *want;
  } cases[] = {{1, 10, "ello"}, {5, 3, ""}, {1, 0, ""}, {-1, 2, ""}, {0, 2, "he"}, {4, 1, "o"}};
  for (auto &c : cases)
    EXPECT_STREQ(s(c.at, c.count).text(), c.want) << c.at << "," << c.count;
  EXPECT_STREQ(s(2).text(), "llo");
  EXPECT_STREQ(s(5).text(), "");
  EXPECT_EQ(s[0], 'h');
  EXPECT_EQ(s[5], '\0');
  EXPECT_EQ(s[-1], '\0');
}

TEST(fcString, CompareAndFold)
{
  fcString a("abc"), b("abd"), empty;
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b >= a);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a == "abc");
  EXPECT_TRUE(empty == nullptr);
  EXPECT_TRUE(empty == "");
  EXPECT_TRUE(a > "ab");
  // Folding is the C locale's whatever the process locale is.
  fcString mixed("Ab\xC3\xA9z");
  mixed.upper();
  EXPECT_STREQ(mixed.text(), "AB\xC3\xA9Z");
  mixed.lower();
  EXPECT_STREQ(mixed.text(), "ab\xC3\xA9z");
}

TEST(fcString, NextToken)
{
  const char *text = ",,a,,b";
  const char *cur = text;
  int left = 6;
  fcString tok;
  tok.fromNextToken(&cur, &left, ',');
  EXPECT_STREQ(tok.text(), "a");
  EXPECT_EQ(cur, text + 3);
  EXPECT_EQ(left, 3);
  tok.fromNextToken(&cur, &left, ',');
  EXPECT_STREQ(tok.text(), "b");
  EXPECT_EQ(left, 0);
  tok.fromNextToken(&cur, &left, ',');
  EXPECT_STREQ(tok.text(), "");
  const char *none = nullptr;
  tok = "x";
  tok.fromNextToken(&none, &left, ',');
  EXPECT_STREQ(tok.text(), "");
}

TEST(fcString, Escape)
{
  struct
  {
    const char *in, *specials, *esc, *want;
  } cases[] = {
    {"a%b!c", "%_", "!", "a!%b!!c"},
    {"plain", "%_", "!", "plain"},
    {"", "%", "!", ""},
    {"_x_", "%_", "\\", "\\_x\\_"},
  };
  for (auto &c : cases) {
    fcString s(c.in);
    s.escape(fcString(c.specials), fcString(c.esc));
    EXPECT_STREQ(s.text(), c.want) << c.in;
  }
}

TEST(fcString, SetPolicyAndCapacity)
{
  fcString a("abc");
  fcString b(a);
  b.setPolicy(fcString::PrivateReused);
  EXPECT_EQ(a.refCount(), 1);
  EXPECT_EQ(b.policy(), fcString::PrivateReused);
  b.setCapacity(40, fcString::Keep);
  EXPECT_EQ(b.capacity(), 40);
  EXPECT_STREQ(b.text(), "abc");
  b.setCapacity(2, fcString::Keep);
  EXPECT_STREQ(b.text(), "ab");
  a.setCapacity(40, fcString::Keep);  // policy 0: nothing
  EXPECT_EQ(a.capacity(), 4);
}

TEST(fcBuffer, OwnedBorrowedAndFailModes)
{
  char mem[8] = "borrow";
  fcBuffer b(mem, 8);
  EXPECT_TRUE(b.isBorrowed());
  b.setCapacity(8, fcBuffer::Keep);  // same size, borrowed: becomes owned
  EXPECT_FALSE(b.isBorrowed());
  EXPECT_STREQ(b.data(), "borrow");
  EXPECT_NE(b.data(), mem);
  b.ensureCapacity(4, fcBuffer::Keep);
  EXPECT_EQ(b.capacity(), 8);
  EXPECT_EQ(memcmp(b.store("xyz", 3), "xyz", 3), 0);
  EXPECT_EQ(b.store("q", 0), b.data());

  fcBuffer other(16);
  other.replaceFrom(b);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.capacity(), 0);
  EXPECT_EQ(other.capacity(), 8);

  fcBuffer empty(nullptr, 5);
  EXPECT_EQ(empty.capacity(), 0);
  empty.reset(mem, 4);
  EXPECT_TRUE(empty.isBorrowed());
  empty.reset();
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(fcBufOutStream, CutsAtCapacityAndKeepsTerminator)
{
  char buf[8];
  memset(buf, 'X', sizeof(buf));
  fcBufOutStream s(buf, 8);
  EXPECT_EQ(buf[7], '\0');
  s.write("abcdefghij", 10);
  EXPECT_EQ(std::string(buf), "abcdefg");
  EXPECT_TRUE(s.overflowed());
  EXPECT_EQ(buf[7], '\0');
  EXPECT_EQ(s.written(), 7);
  EXPECT_EQ(s.error(), -1);

  char untouched[4] = {'u', 'u', 'u', 'u'};
  fcBufOutStream zero(untouched, 0);
  zero << "text";
  zero.wrEndOfString();
  EXPECT_EQ(memcmp(untouched, "uuuu", 4), 0);
  EXPECT_EQ(zero.written(), 0);
  fcBufOutStream negative(untouched, -3);
  negative << 'a';
  EXPECT_EQ(memcmp(untouched, "uuuu", 4), 0);
}

TEST(fcOutStream, NumberFormats)
{
  fcHexFmtModifier hex;
  fcExpFmtModifier exp;
  struct
  {
    std::string got, want;
  } cases[] = {
    {streamed([&](fcOutStream &s) { s << hex << (char)10; }), "0A"},
    {streamed([&](fcOutStream &s) { s << hex << (unsigned char)10; }), "A"},
    {streamed([&](fcOutStream &s) { s << hex << (short)-1 << 255; }), "FFFFFFFF255"},
    {streamed([&](fcOutStream &s) { s << hex << -1LL; }), "FFFFFFFFFFFFFFFF"},
    {streamed([&](fcOutStream &s) { s << 18446744073709551615ULL << (unsigned short)7; }),
     "184467440737095516157"},
    {streamed([&](fcOutStream &s) { s << (short)-12 << 'x' << -2147483647 - 1; }),
     "-12x-2147483648"},
    {streamed([&](fcOutStream &s) { s << 1234.5; }), "1234.500000"},
    {streamed([&](fcOutStream &s) { s << exp << 1234.5 << 1.0; }), "1.234500E+031.000000"},
    // The hex request survives a double and a text; the exponent request an
    // integer.
    {streamed([&](fcOutStream &s) { s << hex << 1.5 << "t" << 255; }), "1.500000tFF"},
    {streamed([&](fcOutStream &s) { s << exp << 3 << 2.0; }), "32.000000E+00"},
    {streamed([&](fcOutStream &s) { s.writeHex("\x01\xAB", 2); }), "01AB"},
    {streamed([&](fcOutStream &s) { s.writePrintable("a\tb\x80", 4); }), "a.b."},
    {streamed([&](fcOutStream &s) { s << fcString("str"); }), "str"},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.got, c.want);
  // A fixed-point form longer than the work area is written in exponent
  // form rather than cut.
  EXPECT_EQ(streamed([&](fcOutStream &s) { s << 1e300; }), "1.000000E+300");
}

TEST(fcOutStream, DoublesIgnoreTheProcessLocale)
{
  CommaLocale comma;
  if (!comma.active())
    GTEST_SKIP() << "no locale with a decimal comma";
  fcExpFmtModifier exp;
  EXPECT_EQ(streamed([&](fcOutStream &s) { s << 2.5 << ' ' << exp << 1234.5; }),
            "2.500000 1.234500E+03");
}
