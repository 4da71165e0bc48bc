// The token server's containers: the domain's hash table of tokens, the
// client lists of a token and the pointer-array allocator behind them.
#include <gtest/gtest.h>
#include <sched.h>

#include <set>
#include <vector>

#include "qx/tasking/tests/assertText.h"
#include "qx/tasking/tests/lowStack.h"
#include "qx/tm/tests/tmTestSupport.h"
#include "qx/tm/token/ClientNodeList.h"
#include "qx/tm/token/PointerArrayAllocator.h"
#include "qx/tm/token/TokenHashTable.h"

namespace {

template <class T>
T load(const T *p)
{
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

class TokenTableTest : public TmSegmentTest
{
 protected:
  void SetUp() override
  {
    TmSegmentTest::SetUp();
    PAA.paaInit(11);
  }
  // Objects whose addresses go into stored pointers live in the segment.
  template <class T, class... Args>
  T *inPool(Args... args)
  {
    void *p = fs.tm().shAlloc(sizeof(T), mdShort, muGeneral, nullptr, "test");
    return new (p) T(args...);
  }
  ClientNode *newClient(int node)
  {
    return new (fs.seg()->subpools[spServerClientObject].spAlloc()) ClientNode(node);
  }
};

TEST_F(TokenTableTest, HashTableSizesAndIteration)
{
  TokenHashTable *small = inPool<TokenHashTable>(1000);
  EXPECT_EQ(small->size, 32768);
  EXPECT_EQ(small->shift, 15);
  TokenHashTable *big = inPool<TokenHashTable>(40000);
  EXPECT_EQ(big->size, 65536);
  EXPECT_EQ(big->mask, 65535u);
  EXPECT_EQ(big->shift, 16);
  big->~TokenHashTable();

  TokenHashTable *t = small;
  EXPECT_EQ(t->FirstObj(-1), nullptr);  // all empty: the last bucket
  EXPECT_EQ(t->thtCurIndex, 32767);

  std::vector<Token *> tokens;
  for (uint32_t i = 0; i < 40; i++)
  {
    Token *tP = inPool<Token>();
    tP->id = smallTokenID_t{i % 4 == 0 ? 7u : i, i * 65536u};  // some share a bucket
    tP->majType = 1;
    tP->minType = 7;
    tP->tHash(t);
    tokens.push_back(tP);
  }
  for (Token *tP : tokens)
  {
    TokenID_t id{};
    id.key.w[2] = tP->id.w2;
    id.key.w[3] = tP->id.w3;
    id.majType = 1;
    id.minType = 7;
    id.tokType = objTypeMnode;  // selects a sub-token only
    EXPECT_EQ(t->thtLocate(id), tP);
    ASSERT_LT(t->TokenHashFunc(&id.key.w[2]), 32768);  // the ten bytes: words 2, 3 and types
  }
  TokenID_t other{};
  other.key.w[2] = 1;
  other.key.w[3] = 65536;
  other.majType = 0;
  other.minType = 10;
  EXPECT_EQ(t->thtLocate(other), nullptr);

  // An iteration that unhashes the token it would return next still sees
  // every other token once.
  std::set<Token *> seen;
  Token *victim = nullptr;
  for (Token *tP = t->FirstObjTid(-1); tP != nullptr; tP = t->NextObj())
  {
    EXPECT_TRUE(seen.insert(tP).second);
    if (victim == nullptr && !t->next.isNull())
    {
      victim = t->next.get();
      victim->tUnhash(t);
    }
  }
  t->LastObjTid();
  EXPECT_EQ(t->thtThreadP, THT_NO_OWNER);
  ASSERT_NE(victim, nullptr);
  EXPECT_EQ(seen.size(), tokens.size() - 1);
  EXPECT_EQ(seen.count(victim), 0u);

  // Taking the domain down: the trash iterators own the cursor.
  int n = 0;
  Token *tP = t->FirstTrash(0);  // the first bucket's first token, or null
  for (tP = tP != nullptr ? tP : t->NextTrash(); tP != nullptr; tP = t->NextTrash())
  {
    tP->tUnhash(t);
    n++;
  }
  t->LastTrash();
  EXPECT_EQ(n, 39);
  EXPECT_EQ(t->FirstObj(-1), nullptr);
  t->~TokenHashTable();
}

TEST_F(TokenTableTest, ClientListsGrowAndShrinkByPowersOfTwo)
{
  ClientNodeList *l = inPool<ClientNodeList>();
  for (int node = 0; node < 8; node++)
    l->clInsert(newClient(node * 3));
  EXPECT_EQ(l->cnlOrder, 0);
  l->clInsert(newClient(100));  // the ninth
  EXPECT_EQ(l->cnlOrder, 2);
  EXPECT_EQ(l->size, 9);
  EXPECT_EQ(PAA.orders[2].nInUse, 1);
  for (int node = 0; node < 8; node++)
    ASSERT_NE(l->clLocate(node * 3), nullptr);
  EXPECT_EQ(l->clLocate(1), nullptr);

  for (int node = 200; node < 232; node++)
    l->clInsert(newClient(node));
  EXPECT_EQ(l->cnlOrder, 4);
  std::vector<int> all;
  ClientNodeListTraversal tr(l);
  for (ClientNode *cP = tr.traverseNext(); cP != nullptr; cP = tr.traverseNext())
  {
    all.push_back(cP->cliNode);
    if (cP->cliNode >= 200 || cP->cliNode == 100 || cP->cliNode > 6)
      l->clRemoveNoReorg(cP);  // removing the returned record is allowed
  }
  EXPECT_EQ(all.size(), 41u);
  EXPECT_EQ(l->size, 3);
  EXPECT_EQ(l->cnlOrder, 4);  // removals never reorganise by themselves
  l->clResize();                // from order 4 with 3 records straight to 0
  EXPECT_EQ(l->cnlOrder, 0);
  EXPECT_EQ(l->headPP.get(), &l->cnlInternalHeaderP);
  for (int node : {0, 3, 6})
    EXPECT_NE(l->clLocate(node), nullptr);
  EXPECT_EQ(PAA.orders[4].nInUse, 0);
  EXPECT_EQ(l->clEmptyList(), 3);
  EXPECT_EQ(inUse(spServerClientObject), 0);
  EXPECT_EQ(cnlParms[11].growAt, 0xFFFFFFFFu);  // order 11 never grows
}

TEST_F(TokenTableTest, FreedBuddiesMergeIntoTheNextOrder)
{
  // Use up the order-2 and order-3 blocks that carving the first area
  // left, so that the next ones come from splitting a larger block.
  std::vector<void *> carved{PAA.paaAlloc(2)};
  EXPECT_EQ(PAA.totalUnderlyingBytes, 32768);
  while (PAA.orders[2].nFree > 0)
    carved.push_back(PAA.paaAlloc(2));
  std::vector<void *> carved3;
  while (PAA.orders[3].nFree > 0)
    carved3.push_back(PAA.paaAlloc(3));
  char *aP = static_cast<char *>(PAA.paaAlloc(2));
  char *bP = static_cast<char *>(PAA.paaAlloc(2));
  char *cP = static_cast<char *>(PAA.paaAlloc(3));
  EXPECT_EQ(bP, aP + 16);  // the upper half of the split
  EXPECT_EQ(cP, aP + 32);  // the next order's upper half
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(aP), 0u);
  int free2 = PAA.orders[2].nFree;
  int free3 = PAA.orders[3].nFree;
  PAA.paaFree(aP, 2);
  EXPECT_EQ(PAA.orders[2].nFree, free2 + 1);
  PAA.paaFree(bP, 2);  // joins a: one block of order 3 (its buddy c is in use)
  EXPECT_EQ(PAA.orders[2].nFree, free2);
  EXPECT_EQ(PAA.orders[3].nFree, free3 + 1);
  EXPECT_EQ(PAA.orders[3].freeBlockP, addr32(aP));
  EXPECT_EQ(PAA.orders[2].nInUse, static_cast<int>(carved.size()));
  EXPECT_DEATH(PAA.paaFree(aP + 4, 2), quoted("(((UIntPtr)(p)) & ((sizeof(void*)*(1<<order))-1)) == 0"));
  PAA.paaFree(cP, 3);
  for (void *p : carved)
    PAA.paaFree(p, 2);
  for (void *p : carved3)
    PAA.paaFree(p, 3);
  EXPECT_EQ(PAA.orders[3].nInUse, 0);
  EXPECT_EQ(PAA.orders[2].nInUse, 0);
  EXPECT_EQ(PAA.orders[2].nAllocs, PAA.orders[2].nDeallocs);
  PAA.paaResetStats();
  EXPECT_EQ(PAA.orders[2].nAllocs, 0);
}

TEST_F(TokenTableTest, AllocatorWaitsForAnAreaThatAnotherThreadTakes)
{
  static PointerArrayAllocator paa;
  paa.paaInit(3);  // areas of 128 bytes
  paa.expandInProgress = 1;  // another thread is taking an area
  void *gotP = nullptr;
  pthread_t t = startOnTestStack([&] { gotP = paa.paaAlloc(2); });
  while (load(&paa.paaCond.waitCount) == 0)
    sched_yield();
  // The other thread brings its area: the waiter uses it and takes none.
  paa.paaMutex.acquire();
  char *areaP = static_cast<char *>(fs.tm().shAlloc(paa.paaAreaBytes(), mdPermanent, muTmTokens, nullptr, "PAA block"));
  paa.paaFormatArea(areaP, paa.paaAreaBytes());
  paa.expandInProgress = 0;
  paa.paaCond.broadcast(E_OK);
  paa.paaMutex.release();
  pthread_join(t, nullptr);
  EXPECT_NE(gotP, nullptr);
  EXPECT_EQ(paa.totalUnderlyingBytes, 0);
  EXPECT_EQ(paa.orders[2].nInUse, 1);
}

}  // namespace
