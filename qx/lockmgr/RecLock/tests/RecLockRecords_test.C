// The records of the record-lock service: their sizes, the conversion of a
// body from a peer of the other byte order (every field but the sleeper's
// handle and sequence number), the refusal of short or unknown bodies, and
// the node-independent lock record's types.
#include <gtest/gtest.h>

#include <string.h>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/lockmgr/RecLock/RecLockRecords.h"

namespace {

NodeChar peer(bool other)
{
  NodeChar nc = {};
  nc.otherByteOrder = other ? 1 : 0;
  return nc;
}

TEST(RecLockRecords, AnOtherEndianBodyIsSwappedButForTheSleeper)
{
  RecLockFlockBody b = {};
  b.r.dest = 0x01020304;
  b.r.handle = 0x1122334455667788ull;
  b.r.seq = 0xA1B2C3D4;
  b.r.result = 0x0B000000;
  b.lock.l_type = 0x0200;
  b.lock.l_whence = 0x0100;
  b.lock.l_sysid = 0x04000000;
  b.lock.l_pid = 0x0700000000000000ll;
  b.lock.reserved = 0x01000000;
  b.lock.l_vfs = 0x02000000;
  b.lock.l_start = 0x6400000000000000ll;
  b.lock.l_len = 0x0B00000000000000ll;
  b.lock.l_owner = 0x0900000000000000ull;
  const NodeChar nc = peer(true);
  ASSERT_EQ(recLockCnvMsg(recLockFlock, reinterpret_cast<char *>(&b), sizeof b, &nc), E_OK);
  EXPECT_EQ(b.r.dest, 0x04030201u);
  EXPECT_EQ(b.r.handle, 0x1122334455667788ull);
  EXPECT_EQ(b.r.seq, 0xA1B2C3D4u);
  EXPECT_EQ(b.r.result, 11);
  const cxiFlockCommon_t l = b.lock;
  EXPECT_EQ(l.l_type, 2);
  EXPECT_EQ(l.l_whence, 1);
  EXPECT_EQ(l.l_sysid, 4u);
  EXPECT_EQ(l.l_pid, 7);
  EXPECT_EQ(l.reserved, 1u);
  EXPECT_EQ(l.l_vfs, 2u);
  EXPECT_EQ(l.l_start, 100);
  EXPECT_EQ(l.l_len, 11);
  EXPECT_EQ(l.l_owner, 9u);

  // A withdrawal has a retry's body: the same fields swapped.
  for (int type : {recLockRetry, recLockWithdraw})
  {
    RecLockRetryBody r = {0x01000000, 0x1122334455667788ull, 0x01000000, 0x04000000};
    ASSERT_EQ(recLockCnvMsg(type, reinterpret_cast<char *>(&r), sizeof r, &nc), E_OK);
    const uint32_t dest = r.dest, seq = r.seq;
    const uint64_t handle = r.handle;
    const int32_t result = r.result;
    EXPECT_EQ(dest, 1u) << type;
    EXPECT_EQ(handle, 0x1122334455667788ull) << type;
    EXPECT_EQ(seq, 0x01000000u) << type;
    EXPECT_EQ(result, 4) << type;
  }
}

TEST(RecLockRecords, ABodyOfTheSameOrderStaysAsItCame)
{
  RecLockRetryBody r = {7, 8, 9, 10};
  const NodeChar nc = peer(false);
  ASSERT_EQ(recLockCnvMsg(recLockRetry, reinterpret_cast<char *>(&r), sizeof r, &nc), E_OK);
  const uint32_t dest = r.dest;
  const int32_t result = r.result;
  EXPECT_EQ(dest, 7u);
  EXPECT_EQ(result, 10);
}

TEST(RecLockRecords, ShortAndUnknownBodiesAreRefused)
{
  char buf[sizeof(RecLockFlockBody)] = {};
  const NodeChar nc = peer(true);
  struct Case
  {
    int type;
    size_t len;
    bool data;
    Errno want;
  } cases[] = {
    {recLockRetry, 20, true, E_OK},  {recLockRetry, 19, true, E_INVAL}, {recLockRetry, 0, true, E_INVAL},
    {recLockFlock, 68, true, E_OK},  {recLockFlock, 67, true, E_INVAL}, {recLockFlock, 20, true, E_INVAL},
    {recLockWithdraw, 20, true, E_OK}, {recLockWithdraw, 19, true, E_INVAL},
    {recLockRetry, 20, false, E_INVAL}, {recLockPing, 68, true, E_INVAL}, {recLockNTypes, 68, true, E_INVAL},
    {-1, 68, true, E_INVAL},
  };
  for (const Case &c : cases)
    EXPECT_EQ(recLockCnvMsg(c.type, c.data ? buf : nullptr, c.len, &nc), c.want) << c.type << " " << c.len;
}

TEST(RecLockRecords, LockTypesCountFromOneOnTheWire)
{
  for (int16_t t : {0, 1, 2})
  {
    cxiFlock_t l = {};
    l.l_type = t;
    l.l_pid = 1234;
    l.l_start = 50;
    l.l_len = 11;
    l.l_owner = 0xABCDEF0123ull;
    const cxiFlockCommon_t c = toCommonFlock(l);
    EXPECT_EQ(c.l_type, t + 1);
    const cxiFlock_t back = fromCommonFlock(c);
    EXPECT_EQ(back.l_type, t);
    EXPECT_EQ(back.l_pid, 1234);
    EXPECT_EQ(back.l_start, 50);
    EXPECT_EQ(back.l_len, 11);
    EXPECT_EQ(back.l_owner, 0xABCDEF0123ull);
  }
  cxiFlockCommon_t odd = {};
  odd.l_type = 9;
  EXPECT_EQ(fromCommonFlock(odd).l_type, 9);
}

}  // namespace
