// Return codes, constants, raw memory and the memory pool.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>

#include <string>

#include "qx/pc/fc/FC.h"
#include "qx/pc/fc/fcAlloc.h"
#include "qx/pc/fc/fcMemoryPool.h"
#include "qx/pc/fc/fcNew.h"
#include "qx/pc/fc/fcRC.h"

// The exhaustion tests ask malloc for more than any heap holds; under ASan
// that must come back as null, as it does from the C library.
extern "C" const char *__asan_default_options()
{
  return "allocator_may_return_null=1";
}

namespace {

const char *namer(int)
{
  return "named";
}

void handler(int) {}

// A size no heap can satisfy, hidden from the compiler's size checks.
size_t hugeSize()
{
  volatile size_t s = SIZE_MAX / 2;
  return s;
}

}  // namespace

TEST(fcRC, MapErrno)
{
  struct { int in, out; } cases[] = {{0, 0}, {ENOSPC, 11002}, {EIO, 11001}, {-1, 11001}};
  for (auto &c : cases)
    EXPECT_EQ(fcRC::Map_Errno(c.in), c.out) << c.in;
}

TEST(fcRC, Callbacks)
{
  EXPECT_EQ(fcRC::rc_handleRCFcn, nullptr);
  EXPECT_STREQ(fcRC::rc_getRCNameFcn(-1), "");
  fcRC::registerCallbacks(handler, namer);
  EXPECT_EQ(fcRC::rc_handleRCFcn, &handler);
  EXPECT_STREQ(fcRC::rc_getRCNameFcn(5), "named");
  fcRC::registerCallbacks(handler, nullptr);
  EXPECT_EQ(fcRC::rc_getRCNameFcn, &fcRC::defaultGetRCName);
  fcRC::unRegisterCallbacks();
  EXPECT_EQ(fcRC::rc_handleRCFcn, nullptr);
  EXPECT_STREQ(fcRC::rc_getRCNameFcn(0), "");
}

TEST(FC, ConstantsAndHelpers)
{
  struct { unsigned n; int e; } logs[] = {{1, 0}, {2, 1}, {2147483648u, 31}, {0, -1}, {6, -1}};
  for (auto &c : logs)
    EXPECT_EQ(FC::log2(c.n), c.e) << c.n;
  EXPECT_EQ(FC::ByteReversalTable[1], 0x80);
  EXPECT_EQ(FC::ByteReversalTable[2], 0x40);
  EXPECT_EQ(FC::ByteReversalTable[0x3C], 0x3C);
  EXPECT_EQ(FC::ByteReversalTable[0x01 | 0x04], 0xA0);
  EXPECT_EQ(FC::Int64_Power10[18], 1000000000000000000LL);
  EXPECT_EQ(FC::Uint64_Power10[19], 10000000000000000000ULL);
  EXPECT_EQ(FC::Int32_Power10[9], 1000000000);
  EXPECT_EQ(FC::Int64_Min, INT64_MIN);
  unsigned seed = 7, seed2 = 7;
  EXPECT_EQ(FC::random(&seed), rand_r(&seed2));
}

TEST(fcAlloc, ModeOneReturnsNullQuietly)
{
  testing::internal::CaptureStderr();
  EXPECT_EQ(fcAlloc("t", 1, hugeSize(), fcAllocFail_ReturnNull), nullptr);
  // (Under ASan the sanitizer itself may warn about the failed request.)
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Available memory"), std::string::npos);
  fcFree(nullptr);
  void *p = fcAlloc("t", 1, 16, fcAllocFail_Stop);
  ASSERT_NE(p, nullptr);
  fcFree(p);
}

TEST(fcAllocDeathTest, ModeZeroReportsAndAborts)
{
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(fcAlloc("qx/pc/sql/sqlvalue", 42, hugeSize(), fcAllocFail_Stop),
               "Available memory exceeded on request to allocate [0-9]+ bytes\\. "
               "Trace point qx/pc/sql/sqlvalue-42\\.\n"
               "Assertion failed in file qx/pc/fc/fcalloc line 78\n");
}

TEST(fcMemoryPool, GrowthAndUsage)
{
  struct
  {
    int autoExt;
    int total, used;
  } cases[] = {{0, 110, 110}, {4096, 4196, 110}, {-3, 110, 110}};
  for (auto &c : cases) {
    fcMemoryPool pool(100, c.autoExt);
    EXPECT_EQ(pool.autoExtension(), c.autoExt < 0 ? 0 : c.autoExt);
    char *a = pool.alloc(60);
    char *b = pool.alloc(40);
    EXPECT_EQ(b, a + 60);
    int total, used;
    pool.usage(&total, &used);
    EXPECT_EQ(total, 100);
    EXPECT_EQ(used, 100);
    ASSERT_NE(pool.alloc(10), nullptr);
    pool.usage(&total, &used);
    EXPECT_EQ(total, c.total) << c.autoExt;
    EXPECT_EQ(used, c.used) << c.autoExt;
  }
}

TEST(fcMemoryPool, OldBlocksServeWhatFitsAndBadSizes)
{
  fcMemoryPool pool(100, 50);
  pool.alloc(90);
  pool.alloc(200);  // larger than the extension: a block of its own size
  int total, used;
  pool.usage(&total, &used);
  EXPECT_EQ(total, 300);
  EXPECT_NE(pool.alloc(10), nullptr);  // fits the first block's last 10 bytes
  pool.usage(&total, &used);
  EXPECT_EQ(total, 300);
  EXPECT_EQ(used, 300);
  EXPECT_EQ(pool.alloc(0), nullptr);
  EXPECT_EQ(pool.alloc(-5), nullptr);
  pool.usage(&total, &used);
  EXPECT_EQ(used, 300);
  pool.reset(20);
  pool.usage(&total, &used);
  EXPECT_EQ(total, 20);
  EXPECT_EQ(used, 0);
  pool.reset(0);
  pool.usage(&total, &used);
  EXPECT_EQ(total, 0);
}

TEST(fcNew, SourcePositionOperators)
{
  struct Obj
  {
    int v = 5;
  };
  Obj *o = new (__FILE__, __LINE__, 0) Obj;
  EXPECT_EQ(o->v, 5);
  delete o;
  Obj *z = new (__FILE__, __LINE__, quvRetZero, 0) Obj;
  ASSERT_NE(z, nullptr);
  delete z;
  int *arr = new (__FILE__, __LINE__, 0) int[10]();
  EXPECT_EQ(arr[9], 0);
  delete[] arr;
}
