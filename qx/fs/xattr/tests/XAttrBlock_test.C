// The attribute block in memory: the changes a set makes, what they leave
// in the block and in the area the log record carries, and the refusals.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/fs/xattr/XAttrBlock.h"

namespace {

const int kUsed = 16384;

struct Block
{
  std::vector<char> bytes = std::vector<char>(kUsed, 0);
  Block() { xattrFormatBlock(bytes.data(), kUsed); }

  // Plans and applies; also checks that replaying the planned area onto
  // the block as it was gives the same bytes (what the log record does).
  Errno set(int id, const std::string &name, int valueLen, char fill = 'v', XAttrChange *outP = nullptr)
  {
    std::string value(valueLen > 0 ? static_cast<size_t>(valueLen) : 0, fill);
    XAttrChange c;
    Errno err = xattrPlanChange(bytes.data(), kUsed, id, name.data(), static_cast<int>(name.size()), valueLen, &c);
    if (outP != nullptr)
      *outP = c;
    if (err != E_OK)
      return err;
    std::vector<char> before = bytes;
    xattrApplyChange(bytes.data(), c, id, name.data(), static_cast<int>(name.size()), value.data(), valueLen);
    EXPECT_EQ(xattrReplayChange(before.data(), kUsed, c.offset, c.area, bytes.data() + c.offset, c.data, 0), E_OK);
    EXPECT_EQ(before, bytes) << "the logged area does not bring the change back";
    return E_OK;
  }
  Errno remove(int id, const std::string &name, XAttrChange *outP = nullptr) { return set(id, name, -1, 'v', outP); }
  // The value's length (-1: missing) and its bytes.
  int get(int id, const std::string &name, std::string *valueP = nullptr, int room = 2048)
  {
    std::vector<char> buf(static_cast<size_t>(room) + 1, '#');
    int len = room;
    EXPECT_EQ(xattrGetOne(bytes.data(), kUsed, id, name.data(), static_cast<int>(name.size()), buf.data(), &len), E_OK);
    if (valueP != nullptr && len >= 0)
      *valueP = std::string(buf.data(), static_cast<size_t>(len < room ? len : room));
    if (len >= 0 && len < room)
    {
      EXPECT_EQ(buf[static_cast<size_t>(len)], '#') << "copied past the value";
    }
    return len;
  }
  int end()
  {
    int pos = -1, e = 0;
    EXPECT_EQ(XAttrFind(bytes.data(), kUsed, 1, "", 0, &pos, &e, nullptr, nullptr), E_OK);
    return e;
  }
  bool tailZero()
  {
    const int e = end();
    for (int i = e; i < kUsed; i++)
      if (bytes[static_cast<size_t>(i)] != 0)
        return false;
    return true;
  }
};

// A first value lands at offset 16 after the header; values grow, shrink
// and keep their size in place, the entries after them moved and the
// freed tail zeroed; a removal of the last entry empties the block.
TEST(XAttrBlock, SetReplaceAndRemoveKeepTheEntriesPacked)
{
  Block b;
  XAttrChange c;
  ASSERT_EQ(ValidateAttrBlock(b.bytes.data(), nullptr), E_OK);
  ASSERT_EQ(b.set(3, "first", 5, 'a', &c), E_OK);
  EXPECT_EQ(c.kind, XAttrChange::add);
  EXPECT_EQ(c.offset, XAttrFirstEntry);
  EXPECT_EQ(c.countAfter, 1);
  ASSERT_EQ(b.set(3, "second", 3, 'b'), E_OK);
  EXPECT_EQ(b.end(), XAttrFirstEntry + xattrEntrySize(5, 5) + xattrEntrySize(6, 3));
  struct Step
  {
    const char *what;
    int valueLen;
    char fill;
  };
  const Step steps[] = {
    {"grows", 40, 'c'},
    {"shrinks", 2, 'd'},
    {"same padded length", 1, 'e'},
    {"empty value", 0, 'f'},
  };
  for (const Step &s : steps)
  {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(b.set(3, "first", s.valueLen, s.fill, &c), E_OK);
    EXPECT_EQ(c.kind, XAttrChange::replace);
    std::string v;
    EXPECT_EQ(b.get(3, "first", &v), s.valueLen);
    EXPECT_EQ(v, std::string(static_cast<size_t>(s.valueLen), s.fill));
    EXPECT_EQ(b.get(3, "second", &v), 3) << "the entry after it";
    EXPECT_EQ(v, "bbb");
    EXPECT_EQ(b.end(), XAttrFirstEntry + xattrEntrySize(5, s.valueLen) + xattrEntrySize(6, 3));
    EXPECT_TRUE(b.tailZero());
  }
  // Another application's entry of the same name is another attribute.
  EXPECT_EQ(b.get(4, "first"), -1);
  ASSERT_EQ(b.remove(3, "missing", &c), E_OK);
  EXPECT_EQ(c.kind, XAttrChange::none);
  ASSERT_EQ(b.remove(3, "first", &c), E_OK);
  EXPECT_FALSE(c.emptied);
  EXPECT_EQ(b.get(3, "first"), -1);
  EXPECT_EQ(b.get(3, "second"), 3);
  EXPECT_TRUE(b.tailZero());
  ASSERT_EQ(b.remove(3, "second", &c), E_OK);
  EXPECT_TRUE(c.emptied);
  EXPECT_EQ(c.countAfter, 0);
  EXPECT_EQ(b.end(), XAttrFirstEntry);
  EXPECT_TRUE(b.tailZero());
}

// The bytes of an entry as stored: name length, application id, the name
// padded to even, the big-endian value length, the value padded to even;
// a replace rewrites the value in place.
TEST(XAttrBlock, AnEntryKeepsItsBytes)
{
  Block b;
  ASSERT_EQ(b.set(3, "first", 5, 'a'), E_OK);
  const char added[] = {5, 3, 'f', 'i', 'r', 's', 't', 0, 0, 5, 'a', 'a', 'a', 'a', 'a', 0, 0};
  EXPECT_EQ(memcmp(b.bytes.data() + XAttrFirstEntry, added, sizeof added), 0);
  EXPECT_EQ(xattrEntrySize(5, 5), 16);
  ASSERT_EQ(b.set(3, "first", 2, 'd'), E_OK);
  const char replaced[] = {5, 3, 'f', 'i', 'r', 's', 't', 0, 0, 2, 'd', 'd', 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(b.bytes.data() + XAttrFirstEntry, replaced, sizeof replaced), 0);
}

// Removing all takes every application's entries.
TEST(XAttrBlock, RemoveAllEmptiesTheBlock)
{
  Block b;
  ASSERT_EQ(b.set(1, "a", 10), E_OK);
  ASSERT_EQ(b.set(2, "b", 10), E_OK);
  ASSERT_EQ(b.set(9, "c", 10), E_OK);
  XAttrChange c;
  std::vector<char> before = b.bytes;
  ASSERT_EQ(xattrPlanChange(b.bytes.data(), kUsed, 0, nullptr, -1, -1, &c), E_OK);
  EXPECT_EQ(c.kind, XAttrChange::removeAll);
  xattrApplyChange(b.bytes.data(), c, 0, nullptr, -1, nullptr, -1);
  EXPECT_TRUE(c.emptied);
  EXPECT_EQ(b.end(), XAttrFirstEntry);
  EXPECT_TRUE(b.tailZero());
  EXPECT_EQ(xattrReplayChange(before.data(), kUsed, c.offset, c.area, nullptr, 0, 0), E_OK);
  EXPECT_EQ(before, b.bytes);
}

// The limits: names 1..254 and values up to 1022 bytes, application ids
// 1..255, a class's space for a new entry (not for a replaced value), the
// block's room.
TEST(XAttrBlock, LimitsAreRefusedWithTheirCodes)
{
  struct Case
  {
    const char *what;
    int id, nameLen, valueLen;
    Errno want;
  };
  const Case cases[] = {
    {"name of 254", 3, 254, 1, E_OK},       {"name of 255", 3, 255, 1, E_INVAL},
    {"empty name", 3, 0, 1, E_INVAL},       {"value of 1022", 3, 4, 1022, E_OK},
    {"value of 1023", 3, 4, 1023, E_INVAL}, {"application id 0", 0, 4, 1, E_INVAL},
    {"application id 256", 256, 4, 1, E_INVAL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Block b;
    EXPECT_EQ(b.set(c.id, std::string(static_cast<size_t>(c.nameLen), 'n'), c.valueLen), c.want);
  }
  // Class 2 holds 1008 bytes: two entries of 504 fit, a third is refused
  // while the block has room; a longer value for a present one is not
  // bound by the class.
  Block b;
  ASSERT_EQ(b.set(2, "aa", 500 - 4), E_OK);
  ASSERT_EQ(b.set(2, "bb", 500 - 4), E_OK);
  const std::vector<char> full = b.bytes;
  EXPECT_EQ(b.set(2, "cc", 0), E_XATTR_NO_ROOM);
  EXPECT_EQ(b.bytes, full) << "a refused change leaves the block";
  EXPECT_EQ(b.set(3, "cc", 0), E_OK) << "another class";
  EXPECT_EQ(b.set(2, "aa", 1000), E_OK);
  // The block's own room: class 0 fills up to its 8208 bytes first.
  Block r;
  int i = 0;
  Errno err = E_OK;
  while ((err = r.set(7, "k" + std::to_string(i), 1022)) == E_OK)
    i++;
  EXPECT_EQ(err, E_XATTR_NO_ROOM);
  EXPECT_LE(r.end(), XAttrFirstEntry + 8208);
}

// A short buffer gets its length of bytes and the full length back.
TEST(XAttrBlock, AShortBufferGetsThePrefixAndTheFullLength)
{
  Block b;
  ASSERT_EQ(b.set(3, "DIRECTIO", 100, 'x'), E_OK);
  std::string v;
  EXPECT_EQ(b.get(3, "DIRECTIO", &v, 1), 100);
  EXPECT_EQ(v, "x");
}

// Damaged blocks and records: every bad shape is 214, never a read past
// the used bytes.
TEST(XAttrBlock, DamagedBlocksAndRecordsAreRefused)
{
  struct Case
  {
    const char *what;
    int at;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
    {"name length 255", XAttrFirstEntry, {255, 3}},
    {"value length above 1022", XAttrFirstEntry, {2, 3, 'a', 'b', 0x03, 0xFF}},
    {"entry past the used bytes", kUsed - 6, {2, 3, 'a', 'b', 0x00, 0x10}},
    {"value length field past the used bytes", kUsed - 4, {2, 3, 'a', 'b'}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Block b;
    // Entries written as they are up to the damaged one.
    int at = XAttrFirstEntry;
    while (at < c.at)
    {
      const int left = c.at - at;
      const int v = left >= xattrEntrySize(2, 1022) + 6 ? 1022 : left - 6;
      ASSERT_GE(v, 0);
      uint8_t *p = reinterpret_cast<uint8_t *>(b.bytes.data()) + at;
      p[0] = 2;
      p[1] = 7;
      p[2] = 'f';
      p[3] = 'f';
      StoreBe16(p + 4, static_cast<uint16_t>(v));
      at += xattrEntrySize(2, v);
    }
    ASSERT_EQ(at, c.at);
    memcpy(b.bytes.data() + c.at, c.bytes.data(), c.bytes.size());
    int pos = 0;
    EXPECT_EQ(XAttrFind(b.bytes.data(), kUsed, 3, "ab", 2, &pos, nullptr, nullptr, nullptr), E_VALIDATE);
    XAttrChange ch;
    EXPECT_EQ(xattrPlanChange(b.bytes.data(), kUsed, 3, "zz", 2, 1, &ch), E_VALIDATE);
  }
  Block b;
  b.bytes[0] ^= 1;
  EXPECT_EQ(ValidateAttrBlock(b.bytes.data(), nullptr), E_VALIDATE);
  struct Rec
  {
    const char *what;
    int64_t offset, area;
    int dataLen;
    Errno want;
  };
  const Rec recs[] = {
    {"inside", 16, 100, 50, E_OK},
    {"offset plus area past the block", kUsed - 10, 11, 0, E_VALIDATE},
    {"negative offset", -2, 10, 0, E_VALIDATE},
    {"negative area", 16, -1, 0, E_VALIDATE},
    {"data longer than the area", 16, 4, 6, E_VALIDATE},
  };
  const std::vector<char> data(64, 'd');
  for (const Rec &r : recs)
  {
    SCOPED_TRACE(r.what);
    Block t;
    EXPECT_EQ(xattrReplayChange(t.bytes.data(), kUsed, r.offset, r.area, data.data(), r.dataLen, 0), r.want);
  }
}

// Listing: the entries of one application in block order, packed; a
// name buffer or a count too small for all stops the copy at the first
// that does not fit, and the totals always cover all.
TEST(XAttrBlock, ListingCopiesWhatFitsAndCountsAll)
{
  Block b;
  ASSERT_EQ(b.set(3, "one", 3, '1'), E_OK);
  ASSERT_EQ(b.set(4, "other", 2, 'o'), E_OK);
  ASSERT_EQ(b.set(3, "three", 5, '3'), E_OK);
  ASSERT_EQ(b.set(3, "x", 0), E_OK);
  struct Case
  {
    const char *what;
    int maxCount, nameRoom, valueRoom;
    int returned;
    std::string names, values;
  };
  const Case cases[] = {
    {"room for all", 8, 100, 100, 3, "onethreex", "11133333"},
    {"names room for the first", 8, 7, 100, 1, "one", "111"},
    {"values room for none", 8, 100, 2, 0, "", ""},
    {"count of two", 2, 100, 100, 2, "onethree", "11133333"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    char names[100] = {}, values[100] = {};
    int nameLens[8] = {}, valueLens[8] = {};
    int count = c.maxCount, returned = -1, nameBytes = c.nameRoom, valueBytes = c.valueRoom;
    ASSERT_EQ(xattrListBlock(b.bytes.data(), kUsed, 3, &count, &returned, names, &nameBytes, nameLens, values,
                             &valueBytes, valueLens),
              E_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(nameBytes, 9);
    EXPECT_EQ(valueBytes, 8);
    EXPECT_EQ(returned, c.returned);
    int nameSum = 0, valueSum = 0;
    for (int i = 0; i < returned; i++)
    {
      nameSum += nameLens[i];
      valueSum += valueLens[i];
    }
    EXPECT_EQ(std::string(names, static_cast<size_t>(nameSum)), c.names);
    EXPECT_EQ(std::string(values, static_cast<size_t>(valueSum)), c.values);
  }
  b.bytes[XAttrFirstEntry] = static_cast<char>(255);
  int count = 8, returned = 0, nameBytes = 100, valueBytes = 100;
  char buf[100];
  int lens[8];
  EXPECT_EQ(xattrListBlock(b.bytes.data(), kUsed, 3, &count, &returned, buf, &nameBytes, lens, buf, &valueBytes, lens),
            E_VALIDATE);
}

TEST(XAttrBlock, AttrOpNames)
{
  EXPECT_STREQ(AttrOpToString(AttrGet), "Get");
  EXPECT_STREQ(AttrOpToString(AttrClear), "Clear");
  EXPECT_STREQ(AttrOpToString(9), "Invalid");
}

}  // namespace
