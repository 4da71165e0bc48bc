// Pointer vectors, lists and string heaps.
#include <gtest/gtest.h>

#include <vector>

#include "qx/pc/fc/ccListVectorPV.h"
#include "qx/pc/fc/ccStringHeap.h"
#include "qx/pc/fc/ccVectorPV.h"

namespace {

int A, B, C, D, E, F, X, Y;

std::vector<void *> entries(const ccListVectorPV &l)
{
  std::vector<void *> v;
  for (int i = 0; i < l.entries(); i++)
    v.push_back(l.at(i));
  return v;
}

}  // namespace

TEST(ccVectorPV, GrowthSteps)
{
  struct
  {
    int incr;
    std::vector<int> sizes;
  } cases[] = {{0, {2, 2, 4, 4, 8}}, {5, {5, 5, 5, 5, 5, 10}}};
  for (auto &c : cases) {
    ccVectorPV v(0, c.incr);
    for (size_t i = 0; i < c.sizes.size(); i++) {
      EXPECT_EQ(v.store(&A), (int)i);
      EXPECT_EQ(v.slots(), c.sizes[i]) << c.incr << " after " << i + 1;
    }
  }
}

TEST(ccVectorPV, StoreReusesFreeSlots)
{
  ccVectorPV v(4, 0);
  v[0] = &A;
  v[2] = &C;
  EXPECT_EQ(v.store(&D, 2), 3);
  EXPECT_EQ(v.store(&E, 0), 1);
  EXPECT_EQ(v.store(&F, 99), 4);
  EXPECT_EQ(v.slots(), 8);
  EXPECT_EQ(v.count(), 5);
  v.store(&A);
  v.clear(&A);
  EXPECT_EQ(v.count(), 4);
  EXPECT_EQ(v.at(0), nullptr);
  EXPECT_EQ(v.at(-1), nullptr);
  EXPECT_EQ(v.at(8), nullptr);

  v.setSize(2);
  EXPECT_EQ(v.at(1), &E);
  ccVectorPV w(0, 3);
  w.replaceFrom(v);
  EXPECT_EQ(w.slots(), 2);
  EXPECT_EQ(w.autoSizeIncr(), 0);
  EXPECT_EQ(v.slots(), 0);
  w.clear();
  EXPECT_EQ(w.count(), 0);
  EXPECT_EQ(w.slots(), 2);
}

TEST(ccVectorPV, FreedSlotsBelowTheFilledPartAreFoundAgain)
{
  // Filling goes on from the last slot taken; a slot freed in any way
  // below it is still the first free one.
  ccVectorPV v(0, 16);
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(v.store(&A), i);
  v[10] = nullptr;
  v.store(&B, 600);
  EXPECT_EQ(v.at(1000), &B);
  v.clear(&B);
  v[500] = nullptr;
  EXPECT_EQ(v.store(&C, 400), 500);
  EXPECT_EQ(v.store(&C), 10);
  EXPECT_EQ(v.store(&C), 1000);
  v.store(&D, 3);  // from the middle: wraps past nothing, takes the next
  EXPECT_EQ(v.at(1001), &D);
  v.setSize(5);
  v.setSize(8);
  EXPECT_EQ(v.store(&E), 5);
  v.clear();
  EXPECT_EQ(v.store(&F, 7), 7);
  EXPECT_EQ(v.store(&F), 0);
}

TEST(ccListVectorPV, InsertRemove)
{
  ccListVectorPV l(3, 0);
  l.insert(0, &A);
  l.insert(1, &B);
  l.insert(2, &C);
  l.insert(1, &X);
  EXPECT_EQ(entries(l), (std::vector<void *>{&A, &X, &B, &C}));
  EXPECT_EQ(l.remove(0), &A);
  EXPECT_EQ(entries(l), (std::vector<void *>{&X, &B, &C}));
  EXPECT_EQ(l.remove(3), nullptr);
  EXPECT_EQ(l.remove(-1), nullptr);
  EXPECT_EQ(l.insert(6, &Y), &Y);
  EXPECT_EQ(l.entries(), 7);
  EXPECT_EQ(entries(l),
            (std::vector<void *>{&X, &B, &C, nullptr, nullptr, nullptr, &Y}));
  l.insert(-2, &A);
  EXPECT_EQ(l.entries(), 7);
  l.setSize(2);
  EXPECT_EQ(l.entries(), 2);
  EXPECT_EQ(l.size(), 2);
  l.clear();
  EXPECT_EQ(l.entries(), 0);
}

TEST(ccStringHeap, CopiesAndUsage)
{
  ccStringHeap h(64, 0);
  const char *s = h.store("abcdef", 3);
  EXPECT_STREQ(s, "abc");
  int total, used;
  h.usage(&total, &used);
  EXPECT_EQ(used, 4);
  EXPECT_STREQ(h.store(nullptr), "");
  EXPECT_STREQ(h.store("x", -2), "");
  h.usage(&total, &used);
  EXPECT_EQ(used, 6);
  EXPECT_STREQ(h.store("zero\0terminated"), "zero");
  h.reset(16);
  h.usage(&total, &used);
  EXPECT_EQ(total, 16);
  EXPECT_EQ(used, 0);
}
