// Problem kinds as text and as fatal or not; the problem list's room, its
// counts, its export and its import of a peer's records, in either byte
// order and refused when malformed.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/pfsck/FsckError.h"
#include "qx/pfsck/InodeProblem.h"

namespace {

FsckError errorsOf(std::initializer_list<FsckErrorType> kinds)
{
  FsckError e;
  for (FsckErrorType k : kinds)
    e.set(k);
  return e;
}

TEST(FsckError, FatalKindsAndBits)
{
  struct
  {
    FsckErrorType kind;
    int bit;
    bool fatal;
  } cases[] = {
    {AddrUnavail, 0, false},    {RepAddrBroken, 5, false}, {DirLinkCountBad, 19, false},
    {CksumBad, 26, true},       {LevelBad, 27, true},      {IndblockBad, 28, true},
    {RepCountBad, 20, false},   {CorruptDir, 29, true},    {InodeUnavail, 30, true},
    {BadFilesetRoot, 25, false},
  };
  for (auto &c : cases)
  {
    FsckError e = errorsOf({c.kind});
    EXPECT_EQ(e.word, 1u << c.bit) << c.kind;
    EXPECT_EQ(e.isFatal(), c.fatal) << c.kind;
    EXPECT_EQ(e.get(c.kind), 1);
    EXPECT_EQ(e.count(), 1);
  }
  FsckError e = errorsOf({AddrBroken, SizeBad});
  e.swap();
  EXPECT_EQ(e.word, (1u << 30) | (1u << 20));
}

TEST(FsckError, Text)
{
  FsckError all;
  for (int t = 0; t < FsckErrorTypes; t++)
    all.set(static_cast<FsckErrorType>(t));
  EXPECT_EQ(all.word, 0x7FFFFFFFu);
  char buf[40];
  all.errorToString(buf, sizeof(buf));
  // AddrDeleted no longer fits, the shorter SizeBad still does.
  EXPECT_STREQ(buf, " AddrUnavail AddrBroken SizeBad...");
  char big[512];
  errorsOf({SizeBad, CksumBad}).errorToString(big, sizeof(big));
  EXPECT_STREQ(big, " SizeBad CksumBad");
  char tiny[4] = "xyz";
  all.errorToString(tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "");
  // A long name skipped, a later short one still fits.
  char mid[20];
  errorsOf({DirEntryMaxLinks, SizeBad}).errorToString(mid, 16);
  EXPECT_STREQ(mid, " SizeBad...");
  char hex[16];
  FsckError x;
  x.word = 0x1234ABCD;
  EXPECT_EQ(x.errorToHexString(hex, sizeof(hex)), 0);
  EXPECT_STREQ(hex, "1234ABCD");
  EXPECT_EQ(x.errorToHexString(hex, 5), 127);
  EXPECT_STREQ(hex, "1234");
}

struct ProblemList
{
  Errno err = -1;
  InodeProblemList list;
  explicit ProblemList(int capacity) : list(capacity, &err) {}
};

TEST(InodeProblemList, FullListOverflowsAndExports)
{
  ProblemList l(2);
  ASSERT_EQ(l.err, E_OK);
  ASSERT_NE(l.list.newProblem(5, 0, 1), nullptr);
  ASSERT_NE(l.list.newProblem(5, 1, 1), nullptr);
  EXPECT_EQ(l.list.newProblem(6, 0, 1), nullptr);
  EXPECT_TRUE(l.list.overflowed());
  EXPECT_EQ(l.list.findProblem(5, 1, 1)->snapId, 1);
  EXPECT_EQ(l.list.findProblem(6, 0, 1), nullptr);
  char buf[80];
  int len = -1;
  EXPECT_EQ(l.list.Export(79, &len, buf), E_NOSPC);
  EXPECT_EQ(len, 80);
  EXPECT_EQ(l.list.Export(80, &len, buf), E_OK);
  EXPECT_EQ(len, 80);
  l.list.reinit();
  EXPECT_FALSE(l.list.overflowed());
  EXPECT_EQ(l.list.getByIndex(0), nullptr);
  EXPECT_EQ(l.list.Export(0, &len, buf), E_OK);
  EXPECT_EQ(len, 0);
}

TEST(InodeProblemList, ManyInOneBucketAreFound)
{
  ProblemList l(500);
  for (int i = 0; i < 500; i++)
    ASSERT_NE(l.list.newProblem(i * InodeProblemList::Buckets, i % 3, 1), nullptr);
  for (int i = 499; i >= 0; i--)
  {
    InodeProblem *p = l.list.findProblem(i * InodeProblemList::Buckets, i % 3, 1);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p, l.list.getByIndex(i));
  }
  EXPECT_EQ(l.list.findProblem(148, 0, 1), nullptr);  // (1, 1) exists, (1, 0) does not
}

TEST(InodeProblemList, Counts)
{
  ProblemList l(10);
  struct
  {
    std::initializer_list<FsckErrorType> errors;
    uint32_t flags;
    int64_t deletable;
    bool fixed;
  } cases[] = {
    {{RepAddrBroken}, 0, 7, false},            // non-fatal, not repairable
    {{SizeBad}, 0, 5, true},                   // repairable, fixed
    {{SizeBad, RepAddrBroken}, 0, 0, false},   // repairable
    {{CksumBad}, ProblemKeep, 100, false},     // fatal, kept
    {{IndblockBad, SizeBad}, 0, 20, false},    // fatal
    {{}, 0, 1000, false},                      // no error at all
  };
  int i = 0;
  for (auto &c : cases)
  {
    InodeProblem *p = l.list.newProblem(i++, 0, 1);
    ASSERT_NE(p, nullptr);
    p->errors = errorsOf(c.errors);
    p->flags = c.flags;
    p->blocksDeletable = c.deletable;
    if (c.fixed)
      p->fixed.set(SizeBad);
  }
  EXPECT_EQ(l.list.getNumFatal(), 2);
  EXPECT_EQ(l.list.getBlocksDeletable(), 120);
  EXPECT_EQ(l.list.getNumFatalToKeep(), 1);
  EXPECT_EQ(l.list.getNumNonFatal(), 3);
  EXPECT_EQ(l.list.getNumRepairable(), 2);
  EXPECT_EQ(l.list.getNumNonFatalFixes(), 1);
  std::vector<std::string> lines = dumpLines([&] { l.list.dump(0, 1); });
  std::string all;
  for (auto &s : lines)
    all += s;
  EXPECT_NE(all.find("\nInodeProblemList: 6 entries\n"), std::string::npos) << all;
  EXPECT_NE(all.find("             3          0      0    1      0      0   0 0x04000000 CksumBad\n"),
            std::string::npos) << all;
}

// A record as a peer of the other byte order sends it.
std::vector<char> swappedRecord(uint32_t errors, uint32_t fixed, int64_t deletable, int16_t status, uint32_t flags,
                                int64_t iNum, int32_t snapId)
{
  auto rev = [](uint32_t w) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++)
      if (w & (1u << i))
        r |= 1u << (31 - i);
    return r;
  };
  InodeProblem p{};
  p.errors.word = rev(errors);
  p.fixed.word = rev(fixed);
  p.blocksDeletable = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(deletable)));
  p.status = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(status)));
  p.flags = __builtin_bswap32(flags);
  p.iNum = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(iNum)));
  p.snapId = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(snapId)));
  std::vector<char> v(InodeProblem::ExchangeLen);
  memcpy(v.data(), &p, v.size());
  return v;
}

TEST(InodeProblemList, ImportMergesAPeersRecords)
{
  ProblemList l(4);
  InodeProblem *p = l.list.newProblem(9, 2, 1);
  p->errors.set(SizeBad);
  p->fixed.set(SizeBad);
  p->blocksDeletable = 50;
  p->status = 3;
  p->flags = ProblemKeep;
  NodeChar other = myNodeChar;
  other.otherByteOrder = 1;
  std::vector<char> data = swappedRecord(FsckError::bitOf(CksumBad), FsckError::bitOf(LevelBad), 40, 0,
                                         ProblemNew, 9, 2);
  std::vector<char> more = swappedRecord(FsckError::bitOf(AddrBroken), 0, 8, 4, 0, 12, 0);
  data.insert(data.end(), more.begin(), more.end());
  ASSERT_EQ(l.list.import(&other, static_cast<int>(data.size()), data.data()), E_OK);
  ASSERT_EQ(l.list.getCount(), 2);
  EXPECT_EQ(p->errors.word, FsckError::bitOf(SizeBad) | FsckError::bitOf(CksumBad));
  EXPECT_EQ(p->fixed.word, FsckError::bitOf(SizeBad));  // the local fixed set stays
  EXPECT_EQ(int64_t{p->blocksDeletable}, 50);
  EXPECT_EQ(p->status, 3);
  EXPECT_EQ(p->flags, ProblemKeep | ProblemNew);
  InodeProblem *q = l.list.findProblem(12, 0, 1);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->errors.word, FsckError::bitOf(AddrBroken));
  EXPECT_EQ(q->fixed.word, 0u);
  EXPECT_EQ(int64_t{q->blocksDeletable}, 8);
  EXPECT_EQ(q->status, 4);
  // The same records in this node's order, through a round trip.
  ProblemList m(4);
  char buf[160];
  int len = 0;
  ASSERT_EQ(l.list.Export(sizeof(buf), &len, buf), E_OK);
  ASSERT_EQ(m.list.import(&myNodeChar, len, buf), E_OK);
  EXPECT_EQ(m.list.findProblem(9, 2, 1)->errors.word, p->errors.word);
}

TEST(InodeProblemList, ImportRefusesMalformedPeerData)
{
  ProblemList l(1);
  std::vector<char> good = swappedRecord(1, 0, 0, 0, 0, 1, 0);
  NodeChar other = myNodeChar;
  other.otherByteOrder = 1;
  struct
  {
    const char *what;
    std::vector<char> data;
    int length;
  } cases[] = {
    {"not whole records", good, 39},
    {"negative length", good, -40},
    {"negative inode", swappedRecord(1, 0, 0, 0, 0, -1, 0), 40},
    {"inode past 32 bits", swappedRecord(1, 0, 0, 0, 0, 1ll << 32, 0), 40},
    {"negative snapshot", swappedRecord(1, 0, 0, 0, 0, 1, -3), 40},
    {"bit 31", swappedRecord(0x80000000u, 0, 0, 0, 0, 1, 0), 40},
  };
  for (auto &c : cases)
  {
    EXPECT_EQ(l.list.import(&other, c.length, c.data.data()), E_INVAL) << c.what;
    EXPECT_EQ(l.list.getCount(), 0) << c.what;
  }
  // A full list drops the rest.
  std::vector<char> two = good;
  std::vector<char> second = swappedRecord(1, 0, 0, 0, 0, 2, 0);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(l.list.import(&other, 80, two.data()), E_NOSPC);
  EXPECT_EQ(l.list.getCount(), 1);
}

}  // namespace
