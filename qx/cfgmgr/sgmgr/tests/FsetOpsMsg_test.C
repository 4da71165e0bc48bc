// The fileset-operations message (service 2 type 32) as a mounting node
// reads it: the entry count is checked against the bytes that arrived
// before anything is copied, and a peer of the other byte order is
// converted.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/sgmgr/FsetOpsMsg.h"

namespace {

std::string body(uint32_t flags, uint32_t count, const std::vector<FsetMsgRpc> &entries)
{
  FsetOpsHeader h;
  memset(&h, 0, sizeof h);
  h.flags = flags;
  h.count = count;
  std::string s(reinterpret_cast<const char *>(&h), sizeof h);
  for (const FsetMsgRpc &e : entries)
    s.append(reinterpret_cast<const char *>(&e), sizeof e);
  return s;
}

TEST(FsetOpsMsg, TheCountAndTheFlagsAreCheckedBeforeAnyEntryIsRead)
{
  const std::vector<FsetMsgRpc> two = {{100, 1, 0}, {200, 2, 0}};
  struct Case
  {
    const char *what;
    std::string data;
    Errno err;
  } cases[] = {
    {"two entries", body(0x15, 2, two), E_OK},
    {"no entry", body(0x02, 0, {}), E_OK},
    {"header cut short", body(0x15, 0, {}).substr(0, 15), E_INVAL},
    {"one entry fewer than counted", body(0x15, 3, two), E_INVAL},
    {"a count that overflows when multiplied", body(0x15, 0x10000001, two), E_INVAL},
    {"all ones", body(0x15, 0xFFFFFFFF, two), E_INVAL},
    {"more than one entry per fileset", body(0x15, FsetOpsMaxEntries + 1, two), E_INVAL},
    {"quiesce and resume together", body(0x03, 2, two), E_INVAL},
    {"an unknown flag", body(0x35, 2, two), E_INVAL},
  };
  std::vector<FsetMsgRpc> out(FsetOpsMaxEntries);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FsetOpsHeader h;
    EXPECT_EQ(decodeFsetOps(c.data.data(), static_cast<uint32_t>(c.data.size()), false, &h, out.data()), c.err);
  }
  FsetOpsHeader h;
  EXPECT_EQ(decodeFsetOps(nullptr, 0, false, &h, out.data()), E_INVAL);
}

TEST(FsetOpsMsg, APeerOfTheOtherByteOrderIsConverted)
{
  const std::vector<FsetMsgRpc> one = {
    {static_cast<int64_t>(__builtin_bswap64(0x1234)), __builtin_bswap32(7), 0xAAAAAAAAu}};
  const std::string data = body(__builtin_bswap32(0x1D), __builtin_bswap32(1), one);
  FsetOpsHeader h;
  std::vector<FsetMsgRpc> out(FsetOpsMaxEntries);
  ASSERT_EQ(decodeFsetOps(data.data(), static_cast<uint32_t>(data.size()), true, &h, out.data()), E_OK);
  EXPECT_EQ(h.flags, 0x1Du);
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(out[0].rootInode, 0x1234);
  EXPECT_EQ(out[0].filesetId, 7u);
  // A count that is valid only in the other order is refused.
  const std::string wrong = body(0x15, __builtin_bswap32(1), one);
  EXPECT_EQ(decodeFsetOps(wrong.data(), static_cast<uint32_t>(wrong.size()), false, &h, out.data()), E_INVAL);
}

}  // namespace
