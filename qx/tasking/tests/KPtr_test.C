// Pointers in shared records: the kernel form's conversion by the window's
// offset and its range checks, and the 4-byte daemon address.
#include "qx/tasking/KPtr.h"

#include <gtest/gtest.h>

#include <string>

#include "qx/tasking/tests/assertText.h"

namespace {

void *ptrOf(uintptr_t v)
{
  return reinterpret_cast<void *>(v);
}

const std::string kStoreRule = quoted(
  "(q == 0) || (((char *)(q) >= SharedSegmentSwizzledBase) && ((char *)(q) <= SharedSegmentSwizzledMax))");
const std::string kFormRule = quoted("(p >= (void *)0xC0000000) || (p == 0)");

class KPtrTest : public ::testing::Test
{
 protected:
  void SetUp() override { window(0xC0000000u, 0x10000000u); }
  void TearDown() override { window(0, 0); }
  // The values pointer swizzling sets for a kernel range.
  static void window(uint32_t kernelBase, uint32_t size)
  {
    SharedSegmentKernelBase = kernelBase;
    SharedSegmentSwizzledSize = size;
    SharedSegmentKernelMax = kernelBase + size - 1;
    SharedSegmentSwizzledBase = size ? 0x90000000u : 0;
    SharedSegmentSwizzledMax = size ? 0x90000000u + size - 1 : 0;
    SharedSegmentOffset = size ? 0x90000000u - kernelBase : 0;
  }
};

TEST_F(KPtrTest, StoreAndLoadConvertByTheWindowOffset)
{
  const struct
  {
    uint32_t kernelBase, size;
    uintptr_t daemon;
    uint32_t kernel;
  } cases[] = {
    {0xC0000000u, 0x10000000u, 0x90000000u, 0xC0000000u},
    {0xC0000000u, 0x10000000u, 0x9FFFFFFFu, 0xCFFFFFFFu},
    {0xC0000000u, 0x10000000u, 0x91234568u, 0xC1234568u},
    {0xC1000000u, 0x04800000u, 0x90000000u, 0xC1000000u},
    {0xC1000000u, 0x04800000u, 0x947FFFFCu, 0xC57FFFFCu},
    // The offset is taken modulo 2^32.
    {0xF0000000u, 0x0FFFF000u, 0x9FFFEFFCu, 0xFFFFEFFCu},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.daemon);
    window(c.kernelBase, c.size);
    KPtr<int> k;
    k = static_cast<int *>(ptrOf(c.daemon));
    EXPECT_EQ(k.kernelForm(), c.kernel);
    EXPECT_EQ(k.get(), ptrOf(c.daemon));
    EXPECT_EQ(toKernelForm(ptrOf(c.daemon)), c.kernel);
    EXPECT_EQ(fromKernelForm(c.kernel), ptrOf(c.daemon));
  }
}

TEST_F(KPtrTest, NullStaysZeroBothWays)
{
  KPtr<int> k;
  k.setKernelForm(0xC0000010u);
  k = nullptr;
  EXPECT_EQ(k.kernelForm(), 0u);
  EXPECT_TRUE(k.isNull());
  EXPECT_EQ(k.get(), nullptr);
  k = static_cast<int *>(nullptr);
  EXPECT_EQ(k.kernelForm(), 0u);
  // Without any window, null is still stored.
  window(0, 0);
  EXPECT_EQ(toKernelForm(nullptr), 0u);
  EXPECT_EQ(fromKernelForm(0), nullptr);
}

TEST_F(KPtrTest, DaemonPointerOutsideTheWindowIsAnAssertion)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int local = 0;
  for (uintptr_t bad : {uintptr_t(0x8FFFFFFFu), uintptr_t(0xA0000000u), uintptr_t(0x30000000u),
                        reinterpret_cast<uintptr_t>(&local)})
  {
    SCOPED_TRACE(bad);
    KPtr<int> k;
    EXPECT_DEATH(k = static_cast<int *>(ptrOf(bad)), kStoreRule);
  }
  // A window of 4 MB ends at 0x903FFFFF.
  window(0xC0000000u, 0x400000u);
  EXPECT_DEATH(toKernelForm(ptrOf(0x90400000u)), kStoreRule);
  // No window yet: nothing but null can be stored.
  window(0, 0);
  EXPECT_DEATH(toKernelForm(ptrOf(0x90000000u)), kStoreRule);
}

TEST_F(KPtrTest, StoredValueBelowTheKernelIsAnAssertion)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint32_t bad : {1u, 0x1000u, 0x90000000u, 0xBFFFFFFFu})
  {
    SCOPED_TRACE(bad);
    EXPECT_DEATH(fromKernelForm(bad), kFormRule);
    KPtr<int> k;
    EXPECT_DEATH(k.setKernelForm(bad), kFormRule);
  }
  // A window whose kernel range wraps would store values below the kernel.
  window(0x20000000u, 0x10000000u);
  EXPECT_DEATH(toKernelForm(ptrOf(0x90000000u)), kFormRule);
}

TEST_F(KPtrTest, DereferencingNullIsAnAssertion)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Rec
  {
    int v;
  };
  KPtr<Rec> k;
  k = nullptr;
  EXPECT_DEATH((void)k->v, quoted("p != 0"));
  EXPECT_DEATH((void)*k, quoted("p != 0"));
}

TEST_F(KPtrTest, DaemonAddressesAreFourBytesBelow4GB)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DPtr<char> d;
  d = static_cast<char *>(ptrOf(0x30000000u));
  EXPECT_EQ(d.addr(), 0x30000000u);
  EXPECT_EQ(d.get(), ptrOf(0x30000000u));
  d = static_cast<char *>(ptrOf(0xFFFFFFFFu));
  EXPECT_EQ(d.addr(), 0xFFFFFFFFu);
#ifndef NDEBUG
  EXPECT_DEATH(d = static_cast<char *>(ptrOf(0x100000000ull)), quoted("(UIntPtr)(q) <= 0xFFFFFFFF"));
#endif
}

}  // namespace
