#include "qx/tasking/Iterator.h"

#include <gtest/gtest.h>

#include "qx/tasking/synch.h"

namespace {

struct Elem
{
  int v;
  Elem *next;
};

void *successor(void *e)
{
  return static_cast<Elem *>(e)->next;
}

class IteratorTest : public ::testing::Test
{
 protected:
  IteratorTest() : m(90), anchor(&m, successor)
  {
    for (int i = 0; i < 4; i++)
      e[i] = {i, i + 1 < 4 ? &e[i + 1] : nullptr};
  }
  ThMutex m;
  IteratorAnchor anchor;
  Elem e[4];
};

TEST_F(IteratorTest, IteratorsSurviveTheRemovalOfTheirElement)
{
  m.acquire();
  Iterator *a = anchor.newIterator(&e[0]);
  Iterator *b = anchor.newIterator(&e[0]);
  EXPECT_EQ(a->getNext(), &e[0]);
  EXPECT_EQ(b->getNext(), &e[0]);
  // Both stand on e[1]; it is removed.
  anchor.fix(&e[1], &e[2]);
  e[0].next = &e[2];
  EXPECT_EQ(a->getNext(), &e[2]);
  EXPECT_EQ(b->getNext(), &e[2]);
  EXPECT_EQ(a->getNext(), &e[3]);
  EXPECT_EQ(a->getNext(), nullptr);
  EXPECT_EQ(a->getNext(), nullptr);
  a->end();
  b->end();
  m.release();
}

TEST_F(IteratorTest, MisuseIsFatal)
{
  EXPECT_DEATH(anchor.newIterator(&e[0]), "mutexP->isLockedByCaller\\(\\)");
  m.acquire();
  Iterator *it = anchor.newIterator(&e[0]);
  EXPECT_DEATH(delete it, "anchorP == NULL");
  it->end();
  m.release();
}

}  // namespace
