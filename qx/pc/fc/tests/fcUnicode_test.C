// UTF-16 strings, UTF-8 text, case tables and the LIKE matcher.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/pc/fc/UTF8.h"
#include "qx/pc/fc/fcBufOutStream.h"
#include "qx/pc/fc/fcString.h"
#include "qx/pc/fc/fcUnicodeStr.h"
#include "qx/pc/fc/ucString.h"

namespace {

typedef std::vector<unsigned short> Units;

Units units(const fcUnicodeStr &u)
{
  return Units(u.units(), u.units() + u.length());
}

Units decoded(const std::string &bytes)
{
  return units(fcUnicodeStr(bytes.data(), (int)bytes.size()));
}

std::string encoded(const Units &u, fcUnicodeStr::ConversionFlags flags)
{
  fcUnicodeStr s(u.data(), (int)u.size());
  unsigned char out[64];
  int n = s.toUTF8(out, sizeof(out), flags);
  return std::string(reinterpret_cast<char *>(out), (size_t)n);
}

int like(const char *value, const char *pattern, const char *escape = nullptr)
{
  return ucString::wcMatch(value, pattern, '%', '_', escape);
}

}  // namespace

TEST(fcUnicodeStr, DecodeUTF8)
{
  struct
  {
    std::string bytes;
    Units want;
  } cases[] = {
    {"\xC3\xA9", {0x00E9}},
    {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
    {"\xC3\x41", {0xFFFD}},
    {"\xC3\x41z", {0xFFFD, 'z'}},
    {"\x80", {0xFFFD}},
    {"\xED\xA0\x80", {0xFFFD}},
    {"\xF8\x88\x80\x80\x80", {0xFFFD}},
    {"\xF8\x88", {0xFFFD}},
    {"a\xE2\x82", {'a', 0xFFFD}},
    {"\xC0\xAF", {0xFFFD}},
    {"\xE0\x80\xAF", {0xFFFD}},
    {"\xF4\x90\x80\x80", {0xFFFD}},
    {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    {"\xEF\xBF\xBF", {0xFFFF}},
    {std::string("a\0b", 3), {'a', 0, 'b'}},
  };
  for (auto &c : cases)
    EXPECT_EQ(decoded(c.bytes), c.want) << testing::PrintToString(c.bytes);

  // A pair with room for only one unit.
  const unsigned char smile[] = {0xF0, 0x9F, 0x98, 0x80};
  unsigned short one[1];
  EXPECT_EQ(fcUnicodeStr::fromUTF8(smile, smile + 4, one, one + 1), 1);
  EXPECT_EQ(one[0], 0xFFFD);
}

TEST(fcUnicodeStr, EncodeUTF8)
{
  EXPECT_EQ(encoded({0x41, 0xDC00, 0x42}, fcUnicodeStr::Strict), "A");
  EXPECT_EQ(encoded({0x41, 0xDC00, 0x42}, fcUnicodeStr::Lenient), "A\xED\xB0\x80" "B");
  EXPECT_EQ(encoded({0x41, 0xD800, 0x42}, fcUnicodeStr::Strict), "A");
  EXPECT_EQ(encoded({0x41, 0xD800}, fcUnicodeStr::Strict), "A\xED\xA0\x80");
  EXPECT_EQ(encoded({0xD83D, 0xDE00, 0xE9, 0x7FF, 0x800}, fcUnicodeStr::Strict),
            "\xF0\x9F\x98\x80\xC3\xA9\xDF\xBF\xE0\xA0\x80");

  fcUnicodeStr s("h\xC3\xA9");
  unsigned char exact[3] = {9, 9, 9};
  EXPECT_EQ(s.toUTF8(exact, 3, fcUnicodeStr::Strict), 3);
  EXPECT_EQ(memcmp(exact, "h\xC3\xA9", 3), 0);
  unsigned char shortBuf[3] = {9, 9, 9};
  EXPECT_EQ(s.toUTF8(shortBuf, 2, fcUnicodeStr::Strict), 1);
  EXPECT_EQ(shortBuf[1], 0);
  EXPECT_EQ(shortBuf[2], 9);

  fcString str;
  s.toStr(str);
  EXPECT_STREQ(str.text(), "h\xC3\xA9");
}

TEST(fcUnicodeStr, XMLReferences)
{
  struct
  {
    std::string text;
    Units want;
  } cases[] = {
    {"a&amp;b&#233;&lt;", {'a', '&', 'b', 0xE9, '<'}},
    {"&#70000;", {'&', '#', '7', '0', '0', '0', '0', ';'}},
    {"&#65", {'&', '#', '6', '5'}},
    {"&gt;&am", {'>', '&', 'a', 'm'}},
    {"&#;", {'&', '#', ';'}},
    {"&#65x;", {'&', '#', '6', '5', 'x', ';'}},
    {"&#000000065;", {'&', '#', '0', '0', '0', '0', '0', '0', '0', '6', '5', ';'}},
    {"&#65535;\xE9", {0xFFFF, 0xE9}},
  };
  for (auto &c : cases) {
    fcUnicodeStr u;
    u.fromXMLChar(c.text.data(), (int)c.text.size());
    EXPECT_EQ(units(u), c.want) << c.text;
  }

  Units mixed = {'a', '&', '#', '<', 0xE9, '>', 0xD83D, 0xDE00, 0, 'z'};
  fcUnicodeStr u(mixed.data(), (int)mixed.size());
  fcString xml;
  u.toXML(xml, false);
  EXPECT_STREQ(xml.text(), "a&amp;#&lt;&#233;&gt;&#55357;&#56832;");
  u.toXML(xml, true);
  EXPECT_STREQ(xml.text(), "a&#&lt;&#233;&gt;&#55357;&#56832;");
}

TEST(fcUnicodeStr, CaseTables)
{
  struct
  {
    unsigned short in, up;
  } upper[] = {{0x0061, 0x0041}, {0x00E0, 0x00C0}, {0x00FF, 0x0178}, {0x03C2, 0x03A3},
               {0x0430, 0x0410}, {0x0561, 0x0531}, {0x2170, 0x2160}, {0x24D0, 0x24B6},
               {0xFF41, 0xFF21}, {0x00E9, 0x00C9}, {0x1E01, 0x1E00},
               // kept unmapped
               {0x00B5, 0x00B5}, {0x00DF, 0x00DF}, {0x0131, 0x0131}, {0x017F, 0x017F},
               {0x01C5, 0x01C5}, {0x01C8, 0x01C8}, {0x01CB, 0x01CB}, {0x01F2, 0x01F2},
               {0x0450, 0x0450},
               // outside the tables
               {0x0587, 0x0587}, {0x2C30, 0x2C30}, {0xD801, 0xD801}};
  for (auto &c : upper)
    EXPECT_EQ(fcUnicodeStr::toUpper(c.in), c.up) << std::hex << c.in;
  struct
  {
    unsigned short in, low;
  } lower[] = {{0x0041, 0x0061}, {0x0178, 0x00FF}, {0x0391, 0x03B1}, {0x24B6, 0x24D0},
               {0xFF21, 0xFF41}, {0x2160, 0x2170}, {0x0130, 0x0130}, {0x0400, 0x0400},
               {0x1E9E, 0x1E9E}, {0x2126, 0x2126}, {0x212A, 0x212A}, {0x212B, 0x212B},
               {0x0557, 0x0557}};
  for (auto &c : lower)
    EXPECT_EQ(fcUnicodeStr::toLower(c.in), c.low) << std::hex << c.in;

  fcUnicodeStr s("a\xC3\xA9\xC3\x9F\xC4\xB1");
  s.upper();
  EXPECT_EQ(units(s), (Units{'A', 0xC9, 0xDF, 0x131}));
  s.lower();
  EXPECT_EQ(units(s), (Units{'a', 0xE9, 0xDF, 0x131}));

  fcUnicodeStr e("\xC3\xA9z");
  EXPECT_FALSE(e.hasCaseFoldingProblem());
  fcUnicodeStr::setCaseFoldingVersion(fcUnicodeStr::CaseFoldingV1);
  EXPECT_TRUE(e.hasCaseFoldingProblem());
  EXPECT_FALSE(fcUnicodeStr("\xC3\x9F").hasCaseFoldingProblem());
  e.upper();
  EXPECT_EQ(units(e), (Units{0xE9, 'Z'}));
  fcUnicodeStr::setCaseFoldingVersion((fcUnicodeStr::CaseFoldingVersion)1);
  EXPECT_EQ(fcUnicodeStr::toUpper(0xE9), 0xE9);
  fcUnicodeStr::setCaseFoldingVersion(fcUnicodeStr::CaseFoldingV2);
  EXPECT_EQ(fcUnicodeStr::toUpper(0xE9), 0xC9);
}

TEST(fcUnicodeStr, CompareAppendEscape)
{
  fcUnicodeStr a("abc"), b("abd"), ab("ab"), upperA("ABC");
  EXPECT_LT(a, b);
  EXPECT_LT(ab, a);
  EXPECT_GT(a, upperA);
  EXPECT_EQ(fcUnicodeStr::compareInsensitive(a.units(), 3, upperA.units(), 3), 0);
  EXPECT_EQ(fcUnicodeStr::compareInsensitiveWithSort(a.units(), 3, upperA.units(), 3), 1);
  Units hi = {0xFFFF}, lo = {0x0001};
  EXPECT_EQ(fcUnicodeStr::compare(hi.data(), 1, lo.data(), 1), 1);
  EXPECT_EQ(a[3], 0);
  EXPECT_EQ(a[-1], 0);

  a.append(ab);
  EXPECT_EQ(units(a), (Units{'a', 'b', 'c', 'a', 'b'}));
  a.append(a);
  EXPECT_EQ(a.length(), 10);
  EXPECT_EQ(a[9], 'b');

  fcUnicodeStr text("a%b!c"), specials("%_"), esc("!");
  text.escape(specials, esc);
  EXPECT_EQ(units(text), (Units{'a', '!', '%', 'b', '!', '!', 'c'}));
  fcUnicodeStr none;
  text.escape(specials, none);
  EXPECT_EQ(text.length(), 7);
}

TEST(fcUnicodeStr, BorrowedMemoryAndByteOrder)
{
  unsigned short mem[4] = {'x', 'y', 0, 0};
  fcUnicodeStr s((int)sizeof(mem), mem, 2);
  EXPECT_EQ(units(s), (Units{'x', 'y'}));
  s.set("abcd", 4);
  EXPECT_EQ(s.units(), mem);
  EXPECT_EQ(mem[3], 'd');
  s.set("abcde", 5);
  EXPECT_NE(s.units(), mem);
  EXPECT_EQ(mem[3], 'd');
  EXPECT_EQ(s.length(), 5);

  unsigned char be[4];
  fcUnicodeStr e(Units{0x1234, 0x00E9}.data(), 2);
  e.toNetByteOrderChar(be);
  EXPECT_EQ(memcmp(be, "\x12\x34\x00\xE9", 4), 0);
  fcUnicodeStr back;
  back.fromNetByteOrderChar(be, 2);
  EXPECT_EQ(back, e);

  char out[64];
  fcBufOutStream os(out, sizeof(out));
  os << fcUnicodeStr("a\xC3\xA9");
  EXPECT_EQ(std::string(out, (size_t)os.written()), "a<E9>");
}

TEST(UTF8, LengthsAndTrim)
{
  const char text[] = "a\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(UTF8::length(text, 5), 3);
  EXPECT_EQ(UTF8::length(text, 6), 3);
  EXPECT_EQ(UTF8::stringSpan(text, 2), 3);
  EXPECT_EQ(UTF8::charSpan("\xFC"), 6);
  EXPECT_EQ(UTF8::charSpan("\xBF"), 1);
  char set[6];
  UTF8::charSet(set, 3, "\xC3\xA9");
  EXPECT_EQ(std::string(set, 6), "\xC3\xA9\xC3\xA9\xC3\xA9");

  struct
  {
    const char *text;
    ucString::TrimType kind;
    const char *set;
    std::string want;
  } cases[] = {
    {"   ", ucString::Trailing, " ", ""},
    {"  x  ", ucString::Leading, " ", "x  "},
    {"  x  ", ucString::Both, " ", "x"},
    {"\xC3\xA9x\xC3\xA9\xC3\xA9", ucString::Both, "\xC3\xA9", "x"},
    {"ab\xC3\xA9", ucString::Trailing, "\xA9", "ab\xC3"},
    {"xyx", ucString::Both, "xy", ""},
  };
  for (auto &c : cases) {
    const char *p = c.text;
    int n = UTF8::trim(&p, (int)strlen(c.text), c.kind, c.set, (int)strlen(c.set));
    EXPECT_EQ(std::string(p, (size_t)n), c.want) << c.text;
  }
}

TEST(ucString, TrimKeepsOneByteAtTheEnd)
{
  struct
  {
    const char *text;
    ucString::TrimType kind;
    std::string want;
  } cases[] = {{"   ", ucString::Trailing, " "}, {"   ", ucString::Both, ""},
               {"   ", ucString::Leading, ""},  {" a ", ucString::Both, "a"},
               {"a  ", ucString::Trailing, "a"}, {"", ucString::Both, ""}};
  for (auto &c : cases) {
    const char *p = c.text;
    int n = ucString::trim(&p, (int)strlen(c.text), c.kind, ' ');
    EXPECT_EQ(std::string(p, (size_t)n), c.want) << "'" << c.text << "' " << c.kind;
  }
}

TEST(ucString, Like)
{
  struct
  {
    const char *value, *pattern, *escape;
    int want;
  } cases[] = {
    {"abc", "a%", nullptr, 1},       {"abc", "%c", nullptr, 1},
    {"abc", "a_c", nullptr, 1},      {"abc", "%b%", nullptr, 1},
    {"abc", "abc", nullptr, 1},      {"abc", "%%", nullptr, 1},
    {"abc", "ab", nullptr, 0},       {"abc", "a_", nullptr, 0},
    {"", "%", nullptr, 1},           {"", "_", nullptr, 0},
    {"", "", nullptr, 1},            {"abc", "ABC", nullptr, 0},
    {"a%c", "a!%c", "!", 1},         {"a%xc", "a!%c", "!", 0},
    {"abc", "a!%c", "!", 0},         {"a!c", "a!!c", "!", 1},
    {"a_c", "%!_%", "!", 1},         {"abc", "%!_%", "!", 0},
    {"a!", "a!", "!", 0},            {"a\xC3\xA9" "b", "a_b", nullptr, 1},
    {"a\xC3\xA9" "b", "a__b", nullptr, 0},
    {"a\xC3\xA9", "a_", nullptr, 1},
    // A byte that begins no valid UTF-8 sequence, or a cut-off one, is a
    // character of its own.
    {"a\xC3", "a_", nullptr, 1},    {"a\xE2\x82", "a__", nullptr, 1},
    {"a\xE2\x82", "%_", nullptr, 1}, {"a\xE2\x82", "a_", nullptr, 0},
    {"caf\xE9.dat", "caf_.dat", nullptr, 1}, {"caf\xE9.dat", "caf%.dat", nullptr, 1},
    {"\xC0\x80", "_", nullptr, 0},  {"\xC0\x80", "__", nullptr, 1},
    {"xaxbxc", "%a%b%c", nullptr, 1}, {"xaxbx", "%a%b%c", nullptr, 0},
    {"abab", "%_b", nullptr, 1},     {"aXb", "%_%b", nullptr, 1},
    {"file.tmp", "%.tmp", nullptr, 1}, {"file.tmpx", "%.tmp", nullptr, 0},
    // A single wildcard between multi wildcards may take a character of
    // several bytes from a later start: no shortcut may lose this match.
    {"\xE2\x82\xAC" "ab", "%_b%", nullptr, 1},
    {"\xE2\x82\xAC" "b", "%_%_b", nullptr, 1},
    {"x\xC3\xA9y", "%\xC3\xA9%", nullptr, 1},
    {"a\xC3\xA9" "b", "a\xC3\xA9" "b", "\xC3\xA9", 0},
    // An escape makes only the one byte after it literal.
    {"a" "\xC3\xA9" "b", "a" "\xC3\xA9" "\xC3\xA9" "b", "\xC3\xA9", 1},
  };
  for (auto &c : cases)
    EXPECT_EQ(like(c.value, c.pattern, c.escape), c.want)
      << c.value << " LIKE " << c.pattern << (c.escape ? " ESCAPE " : "")
      << (c.escape ? c.escape : "");
  EXPECT_EQ(ucString::wcMatch(nullptr, "%", '%', '_', nullptr), 1);
  EXPECT_EQ(ucString::wcMatchL("abcdef", 3, "abc", 3, '%', '_', nullptr), 1);
  EXPECT_EQ(ucString::wcMatchL("abc", 3, "abcdef", 3, '%', '_', nullptr), 1);
}

// Plain backtracking over every byte position, remembering the pairs of
// positions already tried so that long patterns stay affordable here.  The
// single wildcard takes a whole character when the lead byte begins a valid
// UTF-8 sequence that the value holds, else one byte.
struct PlainLike
{
  const std::string &v, &p;
  std::vector<signed char> memo;

  bool at(size_t vi, size_t pi)
  {
    signed char &known = memo[vi * (p.size() + 1) + pi];
    if (known >= 0)
      return known == 1;
    bool r;
    if (pi == p.size()) {
      r = vi == v.size();
    } else if (p[pi] == '%') {
      r = false;
      for (size_t k = vi; k <= v.size() && !r; k++)
        r = at(k, pi + 1);
    } else if (vi == v.size()) {
      r = false;
    } else if (p[pi] == '_') {
      size_t span = (size_t)UTF8::charSpan(&v[vi]);
      if (vi + span > v.size() ||
          !fcUnicodeStr::isLegalUTF8(reinterpret_cast<const unsigned char *>(&v[vi]), (int)span))
        span = 1;
      r = at(vi + span, pi + 1);
    } else {
      r = p[pi] == v[vi] && at(vi + 1, pi + 1);
    }
    known = r ? 1 : 0;
    return r;
  }
};

bool plainLike(const std::string &v, const std::string &p)
{
  PlainLike m{v, p, std::vector<signed char>((v.size() + 1) * (p.size() + 1), -1)};
  return m.at(0, 0);
}

TEST(ucString, LikeAgreesWithPlainBacktracking)
{
  // Every pattern over {a, b, %, _} up to 5 bytes against every value of up
  // to 4 pieces from {a, b, a two-byte and a three-byte character, a stray
  // continuation byte}, and of up to 3 pieces with a Latin-1 byte and a
  // cut-off three-byte character.
  auto grow = [](std::vector<std::string> pieces, size_t maxPieces) {
    std::vector<std::string> all = {""};
    for (size_t len = 1, from = 0; len <= maxPieces; len++) {
      size_t to = all.size();
      for (size_t i = from; i < to; i++)
        for (auto &piece : pieces)
          all.push_back(all[i] + piece);
      from = to;
    }
    return all;
  };
  std::vector<std::string> patterns = grow({"a", "b", "%", "_"}, 5);
  std::vector<std::string> values = grow({"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xA9"}, 4);
  for (auto &v : grow({"a", "\xC3\xA9", "\xE9", "\xE2\x82"}, 3))
    values.push_back(v);
  int mismatches = 0;
  for (auto &p : patterns)
    for (auto &v : values)
      if ((like(v.c_str(), p.c_str()) == 1) != plainLike(v, p) && ++mismatches < 5)
        ADD_FAILURE() << "'" << v << "' LIKE '" << p << "'";
  EXPECT_EQ(mismatches, 0);

  // Single wildcards after multi wildcards, against long values: once these
  // took minutes of backtracking.
  std::string path = "/data/projects/climate/run-0042/output/" + std::string(150, 'x') + ".tmpx";
  path.resize(204, 'y');
  std::vector<std::string> longValues = {
    std::string(64, 'a'), std::string(255, 'a'), std::string(254, 'a') + "b", path,
    path.substr(0, 200) + ".tmp", std::string(60, 'a') + "\xC3\xA9\xE9" "b",
    std::string(100, 'a') + "\xE2\x82\xAC" "b", std::string(3, 'a') + "b"};
  std::vector<std::string> longPatterns = {
    "%_%_%_%_%_%_%_%_%b", "%_%_%_%_%b", "%_%_%_%_%.tmp", "%_%_%_%_%.tmp%", "%__%__%b",
    "_%_%_%_%_", "%a_%a_%a_%b", "%_b", "%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%"
    "_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%_%b"};
  for (auto &p : longPatterns)
    for (auto &v : longValues)
      EXPECT_EQ(like(v.c_str(), p.c_str()) == 1, plainLike(v, p))
        << "'" << v << "' LIKE '" << p << "'";
}

TEST(ucString, Hash)
{
  struct
  {
    const char *text;
    int n;
    unsigned key;
  } cases[] = {{"", 0, 0}, {"a", 1, 'a'}, {"ab", 2, 'a' * 256 + 'b'},
               {"abc", 3, 'a' * 65536 + 'b' * 256 + 'c'},
               {"xabcd", 5, 'a' | 'b' << 8 | 'c' << 16 | (unsigned)'d' << 24}};
  for (auto &c : cases) {
    double product = c.key * 0.618034;
    unsigned want = (unsigned)((product - (double)(unsigned long long)product) * 1000);
    EXPECT_EQ(ucString::hashL(c.text, c.n, 1000), want) << c.text;
    EXPECT_LT(ucString::hashL(c.text, c.n, 1000), 1000u);
  }
  EXPECT_EQ(ucString::hash("abc", 77), ucString::hashL("abc", 3, 77));
  EXPECT_EQ(ucString::hash(nullptr, 77), 0u);
  EXPECT_EQ(ucString::hashL("abc", 3, 0), 0u);
}
