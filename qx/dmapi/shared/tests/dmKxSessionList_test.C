// The module's list of the node's sessions: the entries it owns, the
// records command 104 hands out and the replacement command 105 makes,
// over an allocator that counts and can be told to fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/dmapi/shared/dmKxSessionList.h"
#include "qx/dmapi/tests/dmTestSupport.h"

namespace {

struct CountingAlloc
{
  static inline int allocs = 0, frees = 0, failAfter = -1;
  static void *alloc(unsigned long len)
  {
    if (failAfter == 0)
      return nullptr;
    if (failAfter > 0)
      failAfter--;
    allocs++;
    return malloc(len);
  }
  static void release(void *p)
  {
    frees++;
    free(p);
  }
};

class DmKxSessionListTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    CountingAlloc::allocs = CountingAlloc::frees = 0;
    CountingAlloc::failAfter = -1;
    list.construct(CountingAlloc::alloc, CountingAlloc::release);
  }
  void TearDown() override
  {
    list.destruct();
    EXPECT_EQ(CountingAlloc::allocs, CountingAlloc::frees) << "an entry was lost or freed twice";
  }
  void add(uint64_t sid, const char *info, int32_t state = dmSessValid)
  {
    list.AddSession(sid, false, info, 11, state, list.newEntry());
  }
  // The ids from the first by the next links, checked against the walk
  // back from the last and against the count.
  std::vector<uint64_t> ids()
  {
    std::vector<uint64_t> fwd, back;
    const dmKxSessionEntry *lastP = nullptr;
    for (const dmKxSessionEntry *eP = list.first(); eP != nullptr; eP = eP->nextP)
    {
      fwd.push_back(eP->rec.sid.get());
      lastP = eP;
    }
    for (const dmKxSessionEntry *eP = lastP; eP != nullptr; eP = eP->prevP)
      back.insert(back.begin(), eP->rec.sid.get());
    EXPECT_EQ(fwd, back);
    EXPECT_EQ(fwd.size(), list.count());
    return fwd;
  }
  const dmList &rec(uint64_t sid)
  {
    for (const dmKxSessionEntry *eP = list.first(); eP != nullptr; eP = eP->nextP)
      if (eP->rec.sid.get() == sid)
        return eP->rec;
    static dmList none{};
    ADD_FAILURE() << "no session " << sid;
    return none;
  }
  static dmRecoverySessInfo recovered(uint64_t sid, const char *info, uint32_t reg, int32_t cleanup)
  {
    dmRecoverySessInfo r{};
    r.sid.set(sid);
    strncpy(r.info, info, sizeof(r.info) - 1);
    r.regForMount = reg;
    r.cleanupTicks = cleanup;
    r.state = dmSessValid;
    return r;
  }

  dmKxSessionList list;
};

TEST_F(DmKxSessionListTest, AddingAppendsAndAKnownIdTakesTheNewValues)
{
  add(0x100000001ull, "hsm-one-and-more");
  add(0x200000001ull, "short\0\0\0");
  EXPECT_EQ(ids(), (std::vector<uint64_t>{0x100000001ull, 0x200000001ull}));
  EXPECT_EQ(std::string(rec(0x100000001ull).info, 8), "hsm-one-");
  EXPECT_EQ(rec(0x100000001ull).infoEnd, 0u);
  EXPECT_EQ(rec(0x100000001ull).cleanupCounter, 11);

  // The same id again: the values change in place, the entry passed is
  // freed (the list owns it either way).
  int freesBefore = CountingAlloc::frees;
  list.AddSession(0x100000001ull, true, "renamed!", 3, dmSessRecover, list.newEntry());
  EXPECT_EQ(CountingAlloc::frees, freesBefore + 1);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{0x100000001ull, 0x200000001ull}));
  EXPECT_EQ(rec(0x100000001ull).regForMount, 1u);
  EXPECT_EQ(std::string(rec(0x100000001ull).info, 8), "renamed!");
  EXPECT_EQ(rec(0x100000001ull).state, dmSessRecover);
}

TEST_F(DmKxSessionListTest, RemovingKeepsTheLinksOfTheRest)
{
  for (uint64_t s = 1; s <= 4; s++)
    add(s, "sessions");
  list.RemoveSession(9);  // unknown: nothing
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 2, 3, 4}));
  list.RemoveSession(2);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 3, 4}));
  list.RemoveSession(1);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{3, 4}));
  list.RemoveSession(4);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{3}));
  add(5, "sessions");
  EXPECT_EQ(ids(), (std::vector<uint64_t>{3, 5}));
  list.RemoveSession(3);
  list.RemoveSession(5);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{}));
  EXPECT_EQ(list.first(), nullptr);
}

TEST_F(DmKxSessionListTest, UpdateParmsChangesOnlyTheMaskedFields)
{
  struct Case
  {
    uint32_t mask;
    uint32_t reg;
    int32_t cleanup;
    int32_t state;
  } cases[] = {
      {0, 0, 11, dmSessValid},
      {DM_KXS_STATE, 0, 11, dmSessRecover},
      {DM_KXS_REGFORMOUNT, 1, 11, dmSessValid},
      {DM_KXS_CLEANUP, 0, 99, dmSessValid},
      {DM_KXS_STATE | DM_KXS_REGFORMOUNT | DM_KXS_CLEANUP, 1, 99, dmSessRecover},
  };
  for (const Case &c : cases)
  {
    add(7, "masked..");
    list.UpdateParms(7, true, 99, dmSessRecover, c.mask);
    list.UpdateParms(8, true, 99, dmSessRecover, c.mask);  // unknown: nothing
    EXPECT_EQ(rec(7).regForMount, c.reg) << c.mask;
    EXPECT_EQ(rec(7).cleanupCounter, c.cleanup) << c.mask;
    EXPECT_EQ(rec(7).state, c.state) << c.mask;
    list.RemoveSession(7);
  }
  add(7, "masked..");
  list.ChangeRegformount(7, true);
  list.ChangeStatus(7, dmSessDeleted);
  EXPECT_EQ(rec(7).regForMount, 1u);
  EXPECT_EQ(rec(7).state, dmSessDeleted);
}

TEST_F(DmKxSessionListTest, FillBufLaysThe48ByteRecordsInOrder)
{
  add(0x0000000500000001ull, "hsm-one-...");
  add(0x0000000600000001ull, "second..");
  uint8_t buf[96];
  memset(buf, 0xEE, sizeof(buf));
  EXPECT_EQ(list.FillBuf(buf, 95), E_INVAL);
  EXPECT_EQ(buf[0], 0xEE);  // nothing written
  ASSERT_EQ(list.FillBuf(buf, sizeof(buf)), E_OK);
  // id (low word first), flag 0, 8 characters, 0, cleanup 11, state 0,
  // the module's 16 bytes 0.
  EXPECT_EQ(dmTestHex(buf, 48), "0100000005000000" "00000000" + dmTestHex("hsm-one-", 8) +
                                    "00000000" "0b000000" "00000000" + std::string(32, '0'));
  EXPECT_EQ(dmTestHex(buf + 48, 8), "0100000006000000");
}

TEST_F(DmKxSessionListTest, UpdateSessionsReplacesTheListAllInStateRecover)
{
  for (uint64_t s = 1; s <= 3; s++)
    add(s, "old.....");
  // Fewer records: two entries reused, the third freed.
  dmRecoverySessInfo two[] = {recovered(21, "newone..", 1, 40), recovered(22, "newtwo..", 0, 41)};
  int allocsBefore = CountingAlloc::allocs, freesBefore = CountingAlloc::frees;
  ASSERT_EQ(list.UpdateSessions(two, 2), E_OK);
  EXPECT_EQ(CountingAlloc::allocs, allocsBefore);
  EXPECT_EQ(CountingAlloc::frees, freesBefore + 1);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{21, 22}));
  EXPECT_EQ(rec(21).state, dmSessRecover);
  EXPECT_EQ(rec(21).regForMount, 1u);
  EXPECT_EQ(rec(22).cleanupCounter, 41);
  EXPECT_EQ(std::string(rec(22).info, 8), "newtwo..");

  // More records than entries: new ones appended; when memory runs out
  // the placed ones stay and the count says how many.
  dmRecoverySessInfo four[] = {recovered(31, "a", 0, 1), recovered(32, "b", 0, 1), recovered(33, "c", 0, 1),
                               recovered(34, "d", 0, 1)};
  CountingAlloc::failAfter = 1;
  EXPECT_EQ(list.UpdateSessions(four, 4), E_NOMEM);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{31, 32, 33}));
  CountingAlloc::failAfter = -1;
  ASSERT_EQ(list.UpdateSessions(four, 4), E_OK);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{31, 32, 33, 34}));

  // No records: the list is empty.
  ASSERT_EQ(list.UpdateSessions(four, 0), E_OK);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{}));
  EXPECT_EQ(list.first(), nullptr);
  add(40, "after...");
  EXPECT_EQ(ids(), (std::vector<uint64_t>{40}));
}

}  // namespace
