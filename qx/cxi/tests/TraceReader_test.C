// The host's trace ring: framing the FIFO's bytes into records, dropping
// the oldest when full, and handing them out in pages.
#include "qx/cxi/TraceReader.h"

#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <vector>

#include "qx/cxi/traceRecord.h"

namespace cxi {
void hostLog(const char *, ...) {}
}  // namespace cxi

namespace {

using Bytes = std::vector<unsigned char>;

// A record of n words and no string, each word its index.
Bytes rec(uint32_t hook, uint8_t n)
{
  Bytes b(8 + 4 * n);
  TraceRecHdr h = {hook, n, TRC_POS_NO_STRING, 0};
  memcpy(b.data(), &h, 8);
  for (uint32_t i = 0; i < n; i++)
    memcpy(&b[8 + 4 * i], &i, 4);
  return b;
}

std::string hex(const Bytes &b)
{
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b)
  {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<std::string> lines(const std::string &s)
{
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    v.push_back(l);
  return v;
}

TEST(TraceRing, FramesRecordsAcrossReads)
{
  cxi::TraceRing r(1 << 20);
  Bytes a = rec(0x30000001, 2), b = rec(0x30000002, 0);
  Bytes text(8 + 8);
  TraceRecHdr h = {0x30000003, 0, TRC_POS_TEXT, 8};
  memcpy(text.data(), &h, 8);
  memcpy(&text[8], "hi\0\0\0\0\0", 8);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), text.begin(), text.end());
  // In two pieces, the second starting inside a record.
  r.feed(all.data(), 11);
  r.feed(all.data() + 11, all.size() - 11);
  std::vector<std::string> l = lines(r.dump(0, 100000));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "first 0 next 3 dropped 0 bad 0");
  EXPECT_EQ(l[1], "0 " + hex(a));
  EXPECT_EQ(l[2], "1 " + hex(b));
  EXPECT_EQ(l[3], "2 " + hex(text));
}

TEST(TraceRing, BadBytesAreCountedAndSkipped)
{
  cxi::TraceRing r(1 << 20);
  const Bytes junk[] = {
    Bytes{1, 2, 3, 4, 5, 9, 0, 0, 0, 0, 0, 0},  // unknown position code
    Bytes{1, 0, 0, 0, 0, 250, 4, 0},            // a string length without a string
    Bytes{1, 0, 0, 0, 200, 250, 0, 0},          // longer than 512 bytes
    Bytes{1, 0, 0, 0, 0, 252, 0, 0},            // a text record without text
    Bytes{1, 0, 0, 0, 1, 3, 4, 0},              // string after more words than it has
  };
  for (const Bytes &j : junk)
    r.feed(j.data(), j.size());
  Bytes good = rec(7, 1);
  r.feed(good.data(), good.size());
  std::vector<std::string> l = lines(r.dump(0, 100000));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "first 0 next 1 dropped 0 bad 5");
  EXPECT_EQ(l[1], "0 " + hex(good));
}

TEST(TraceRing, FullRingDropsTheOldest)
{
  Bytes one = rec(1, 23);  // 100 bytes
  cxi::TraceRing r(1000);
  for (int i = 0; i < 15; i++)
    r.feed(one.data(), one.size());
  std::vector<std::string> l = lines(r.dump(0, 100000));
  ASSERT_EQ(l.size(), 11u);
  EXPECT_EQ(l[0], "first 5 next 15 dropped 5 bad 0");
  EXPECT_EQ(l[1].substr(0, 2), "5 ");

  // Pages: from a sequence number, as many as fit.
  size_t lineLen = l[1].size() + 1;
  l = lines(r.dump(7, 3 * lineLen));
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "first 5 next 10 dropped 5 bad 0");
  EXPECT_EQ(l[1].substr(0, 2), "7 ");
  EXPECT_EQ(lines(r.dump(10, 100000)).size(), 6u);

  r.clear();
  EXPECT_EQ(r.dump(0, 100000), "first 15 next 15 dropped 5 bad 0\n");
}

}  // namespace
