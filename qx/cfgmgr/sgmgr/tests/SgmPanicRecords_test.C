// The records of a panic's report and notice (types 8 and 29): short
// records and counts the data cannot hold are refused before a byte past
// the data is read, the tokens of a peer of the other byte order are
// converted, and what a node encodes reads back the same.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/sgmgr/SgmPanicRecords.h"
#include "qx/classes/basic/BigEndian.h"

namespace {

std::string pw32(uint32_t v, bool swap = false)
{
  if (swap)
    v = ByteSwap32(v);
  return std::string(reinterpret_cast<const char *>(&v), 4);
}

const std::string kPanicUid("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

std::string panicTokens(uint32_t n)
{
  return std::string(32 * static_cast<size_t>(n), '\x5a');
}

// Each case in a buffer of its own size, so that ASan sees any read past it.
Errno decodePanic(const std::string &r, SgmPanicRec *outP, bool swap = false)
{
  std::vector<char> buf(r.begin(), r.end());
  return decodePanicRecord(buf.empty() ? nullptr : buf.data(), static_cast<uint32_t>(buf.size()), swap, outP);
}

TEST(SgmPanicRecords, ShortAndOverCountedRecordsAreRefused)
{
  struct Case
  {
    const char *what;
    std::string rec;
    Errno want;
  } cases[] = {
    {"empty", "", E_INVAL},
    {"the uid alone", kPanicUid, E_INVAL},
    {"no count", kPanicUid + pw32(666), E_INVAL},
    {"a count a byte short", kPanicUid + pw32(666) + pw32(1).substr(0, 3), E_INVAL},
    {"no tokens", kPanicUid + pw32(666) + pw32(0), E_OK},
    {"one token", kPanicUid + pw32(666) + pw32(1) + panicTokens(1), E_OK},
    {"a token a byte short", kPanicUid + pw32(666) + pw32(1) + panicTokens(1).substr(1), E_INVAL},
    {"two counted, one sent", kPanicUid + pw32(666) + pw32(2) + panicTokens(1), E_INVAL},
    {"a count whose bytes overflow", kPanicUid + pw32(666) + pw32(0x08000000) + panicTokens(1), E_INVAL},
    {"over the limit", kPanicUid + pw32(666) + pw32(SgmMaxPanicTokens + 1) + panicTokens(SgmMaxPanicTokens + 1), E_INVAL},
    {"at the limit", kPanicUid + pw32(666) + pw32(SgmMaxPanicTokens) + panicTokens(SgmMaxPanicTokens), E_OK},
    {"more than counted (not read)", kPanicUid + pw32(666) + pw32(0) + panicTokens(1), E_OK},
  };
  for (const Case &c : cases)
  {
    SgmPanicRec rec;
    EXPECT_EQ(decodePanic(c.rec, &rec), c.want) << c.what;
  }
}

TEST(SgmPanicRecords, WhatIsEncodedReadsBackAndTheOtherByteOrderIsConverted)
{
  dmSidTokVer t[2] = {};
  t[0].version = 7;
  t[1].version = 9;
  DiskUID uid;
  memcpy(&uid, kPanicUid.data(), sizeof uid);
  std::vector<char> buf(sgmPanicRecordSize(2));
  ASSERT_EQ(encodePanicRecord(buf.data(), uid, 0x01000002, 2, t), 16u + 64u);
  SgmPanicRec rec;
  ASSERT_EQ(decodePanicRecord(buf.data(), static_cast<uint32_t>(buf.size()), false, &rec), E_OK);
  EXPECT_EQ(memcmp(&rec.uid, &uid, sizeof uid), 0);
  EXPECT_EQ(rec.word, 0x01000002u);
  ASSERT_EQ(rec.nTokens, 2u);
  EXPECT_EQ(sgmPanicToken(rec, 1).version, 9u);

  // The bytes as the message always carried them: the uid, the word and
  // the count in this node's order, then the tokens.
  const std::string tokens(reinterpret_cast<const char *>(t), sizeof t);
  EXPECT_EQ(std::string(buf.data(), buf.size()), kPanicUid + pw32(0x01000002) + pw32(2) + tokens);

  // From a peer of the other byte order: the words and the tokens' fields
  // reversed, the uid as it came.
  const std::string other = kPanicUid + pw32(2, true) + pw32(1, true) + panicTokens(1);
  std::vector<char> obuf(other.begin(), other.end());
  const uint32_t v = ByteSwap32(5);
  memcpy(obuf.data() + 16 + 24, &v, 4);
  ASSERT_EQ(decodePanicRecord(obuf.data(), static_cast<uint32_t>(obuf.size()), true, &rec), E_OK);
  EXPECT_EQ(memcmp(&rec.uid, kPanicUid.data(), 8), 0);
  EXPECT_EQ(rec.word, 2u);
  ASSERT_EQ(rec.nTokens, 1u);
  EXPECT_EQ(sgmPanicToken(rec, 0).version, 5u);
}

}  // namespace
