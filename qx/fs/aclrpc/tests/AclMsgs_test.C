// The records of the ACL data file's messages as a receiver reads them:
// from a sender of this byte order and of the other one the same values,
// and bytes that do not hold what they say refused before anything is
// converted.
#include "qx/fs/aclrpc/AclMsgs.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/classes/basic/BigEndian.h"

namespace {

template <typename T>
std::string bytesOf(const T &v)
{
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

uint32_t sw(uint32_t v)
{
  return ByteSwap32(v);
}

TEST(AclMsgs, StoreInfoReadsTheSameFromEitherByteOrder)
{
  const std::string image(40, 'i');
  for (bool swap : {false, true})
  {
    SCOPED_TRACE(swap ? "other order" : "this order");
    AclStoreInfo sent{0x01020304, 0x200, swap ? static_cast<int32_t>(sw(0xFFFFFFFFu)) : -1, 0x01000000};
    if (swap)
    {
      sent.index = sw(sent.index);
      sent.freeLen = sw(sent.freeLen);
    }
    std::string msg = bytesOf(sent) + image;
    AclStoreInfo *infoP = nullptr;
    const char *imageP = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(aclParseStore(msg.data(), static_cast<uint32_t>(msg.size()), swap, &infoP, &imageP, &len), E_OK);
    EXPECT_EQ(infoP->index, 0x01020304u);
    EXPECT_EQ(infoP->freeLen, 0x200u);
    EXPECT_EQ(infoP->largestFree, -1);
    EXPECT_EQ(infoP->reformatted, 1u) << "a Boolean whatever its order";
    EXPECT_EQ(std::string(imageP, len), image) << "the image as it came";
  }
}

TEST(AclMsgs, CountsAndPairsMustFillTheMessage)
{
  // Referenced: a count, then exactly that many indexes.
  for (bool swap : {false, true})
  {
    SCOPED_TRACE(swap ? "other order" : "this order");
    auto w = [&](uint32_t v) { return bytesOf(swap ? sw(v) : v); };
    std::string two = w(2) + w(7) + w(9);
    uint32_t n = 0, *indexesP = nullptr;
    ASSERT_EQ(aclParseReferenced(two.data(), static_cast<uint32_t>(two.size()), swap, &n, &indexesP), E_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(indexesP[0], 7u);
    EXPECT_EQ(indexesP[1], 9u);
    std::string over = w(3) + w(7) + w(9);
    EXPECT_EQ(aclParseReferenced(over.data(), static_cast<uint32_t>(over.size()), swap, &n, &indexesP), E_INVAL);
    std::string under = w(1) + w(7) + w(9);
    EXPECT_EQ(aclParseReferenced(under.data(), static_cast<uint32_t>(under.size()), swap, &n, &indexesP), E_INVAL);
    // Delete: the info and whole pairs.
    AclDeleteInfo info{5, 3, 48, 100, 0xABCDEF01};
    AclRefHash pair{0x1000, 0xCAFEF00D};
    if (swap)
    {
      info.dataBlockNum = static_cast<int64_t>(ByteSwap64(5));
      info.freedUnits = sw(3);
      info.largestFree = static_cast<int32_t>(sw(48));
      info.keptUnits = static_cast<int32_t>(sw(100));
      pair = AclRefHash{sw(0x1000), sw(0xCAFEF00D)};
    }
    std::string del = bytesOf(info) + bytesOf(pair);
    AclDeleteInfo *infoP = nullptr;
    AclRefHash *pairsP = nullptr;
    uint32_t k = 0;
    ASSERT_EQ(aclParseDelete(del.data(), static_cast<uint32_t>(del.size()), swap, &infoP, &k, &pairsP), E_OK);
    EXPECT_EQ(infoP->dataBlockNum, 5);
    EXPECT_EQ(infoP->freedUnits, 3u);
    EXPECT_EQ(infoP->largestFree, 48);
    EXPECT_EQ(infoP->keptUnits, 100);
    EXPECT_EQ(infoP->spare, 0xABCDEF01u) << "not interpreted, not converted";
    ASSERT_EQ(k, 1u);
    EXPECT_EQ(pairsP[0].index, 0x1000u);
    EXPECT_EQ(pairsP[0].hashVal, 0xCAFEF00Du);
  }
}

TEST(AclMsgs, BytesThatDoNotHoldTheirRecordAreRefused)
{
  struct Case
  {
    const char *what;
    std::string data;
    int kind;  // 0 store, 1 delete, 2 forward's type
  } cases[] = {
    {"a store without its info", std::string(15, 's'), 0},
    {"a store whose image is shorter than a header", std::string(16 + 23, 's'), 0},
    {"a store whose image is over 15360 bytes", std::string(16 + 15361, 's'), 0},
    {"a delete short of its info", std::string(23, 'd'), 1},
    {"a delete with half a pair", std::string(24 + 4, 'd'), 1},
    {"a forward without its id", bytesOf(uint32_t(1)) + "1234567", 2},
    {"a forward of an unknown kind", bytesOf(uint32_t(2)) + "12345678", 2},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string before = c.data;
    const uint32_t len = static_cast<uint32_t>(c.data.size());
    Errno err = E_OK;
    if (c.kind == 0)
    {
      AclStoreInfo *infoP = nullptr;
      const char *imageP = nullptr;
      uint32_t n = 0;
      err = aclParseStore(c.data.data(), len, true, &infoP, &imageP, &n);
    }
    else if (c.kind == 1)
    {
      AclDeleteInfo *infoP = nullptr;
      AclRefHash *pairsP = nullptr;
      uint32_t k = 0;
      err = aclParseDelete(c.data.data(), len, true, &infoP, &k, &pairsP);
    }
    else
    {
      AclBcastRPCType t;
      err = aclParseBcastType(c.data.data(), len, false, &t);
    }
    EXPECT_EQ(err, E_INVAL);
    if (c.kind != 2) {
      EXPECT_EQ(c.data, before) << "nothing converted";
    }
  }
}

}  // namespace
