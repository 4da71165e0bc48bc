#include "qx/classes/basic/HashTab.h"
#include "qx/classes/basic/tests/FailingHeap.h"

#include <gtest/gtest.h>

namespace {

TEST(HashTabTest, BucketIsTheSumOfTheKeysBytes)
{
  EXPECT_EQ(hash_func(0x01020304, 7), 3u);
  EXPECT_EQ(hash_func(0xFFFFFFFF, 1021), 1020u);
  Errno err = -1;
  HashTab t(7, &err);
  ASSERT_EQ(err, E_OK);
  HashObj a = {0x01020304, nullptr};
  EXPECT_EQ(t.insert(&a), 3);
}

TEST(HashTabTest, FindRemoveAndEqualKeys)
{
  Errno err = -1;
  HashTab t(7, &err);
  ASSERT_EQ(err, E_OK);
  HashObj a = {10, nullptr}, b = {17, nullptr}, c = {10, nullptr};
  t.insert(&a);
  t.insert(&b);  // byte sums 17 and 10: the same bucket of 7
  t.insert(&c);
  EXPECT_EQ(t.find(10), &c);  // the most recently inserted of equal keys
  EXPECT_EQ(t.find(17), &b);
  EXPECT_EQ(t.find(3), nullptr);
  EXPECT_EQ(t.remove(10), 0);
  EXPECT_EQ(c.next, nullptr);
  EXPECT_EQ(t.find(10), &a);
  EXPECT_EQ(t.remove(10), 0);
  EXPECT_EQ(t.find(10), nullptr);
  EXPECT_EQ(t.remove(10), -1);
  EXPECT_EQ(t.remove(12345), -1);
  EXPECT_EQ(t.find(17), &b);
}

TEST(HashTabTest, BucketsThatCannotBeAllocated)
{
  Errno err = -1;
  failHeapAfter(0);
  HashTab t(7, &err);
  failHeapAfter(-1);
  EXPECT_EQ(err, E_NOMEM);
  HashTab none(0, &err);
  EXPECT_EQ(err, E_INVAL);
}

}  // namespace
