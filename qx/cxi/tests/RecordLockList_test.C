// A file's record locks as the host keeps them: an owner's unlock or type
// change splits its lock, adjacent locks of one type merge, locks of one
// owner never conflict, the waiters a change may let go are handed back,
// and a wait that would close a cycle is found.
#include <gtest/gtest.h>

#include "qx/cxi/RecordLockList.h"

#include <algorithm>
#include <string>

namespace cxi {
namespace {

RecLockRange R(int16_t type, uint64_t s, uint64_t e, uint64_t owner, int32_t pid = 1)
{
  RecLockRange r;
  r.type = type;
  r.start = s;
  r.end = e;
  r.who.owner = owner;
  r.who.pid = pid;
  return r;
}

std::string shape(const RecordLockList &l)
{
  std::vector<RecLockRange> v = l.held();
  std::sort(v.begin(), v.end(), [](const RecLockRange &a, const RecLockRange &b) {
    return a.who.owner != b.who.owner ? a.who.owner < b.who.owner : a.start < b.start;
  });
  std::string s;
  for (const RecLockRange &r : v)
    s += std::to_string(r.who.owner) + (r.type == kRecWrite ? "w" : "r") + "[" + std::to_string(r.start) + "," +
         (r.end == UINT64_MAX ? std::string("eof") : std::to_string(r.end)) + "] ";
  return s;
}

TEST(RecordLockList, SplitsMergesAndChangesTypeWithinOneOwner)
{
  struct Step
  {
    RecLockRange r;
    const char *after;
  };
  const Step steps[] = {
    {R(kRecWrite, 0, 99, 7), "7w[0,99] "},
    {R(kRecUnlock, 40, 59, 7), "7w[0,39] 7w[60,99] "},
    {R(kRecWrite, 40, 59, 7), "7w[0,99] "},
    {R(kRecRead, 10, 19, 7), "7w[0,9] 7r[10,19] 7w[20,99] "},
    {R(kRecWrite, 10, 19, 7), "7w[0,99] "},
    {R(kRecRead, 100, UINT64_MAX, 7), "7w[0,99] 7r[100,eof] "},
    {R(kRecUnlock, 0, UINT64_MAX, 7), ""},
  };
  RecordLockList l;
  std::vector<RecLockWaiter> woken;
  for (const Step &s : steps)
  {
    l.apply(s.r, &woken);
    EXPECT_EQ(shape(l), s.after);
  }
}

TEST(RecordLockList, ConflictsOnlyBetweenOwnersAndWithAWrite)
{
  RecordLockList l;
  std::vector<RecLockWaiter> woken;
  l.apply(R(kRecWrite, 0, 99, 1), &woken);
  l.apply(R(kRecRead, 200, 299, 1), &woken);
  struct Case
  {
    RecLockRange want;
    bool conflicts;
  };
  const Case cases[] = {
    {R(kRecWrite, 50, 60, 2), true},   {R(kRecRead, 50, 60, 2), true},    {R(kRecRead, 250, 260, 2), false},
    {R(kRecWrite, 250, 260, 2), true}, {R(kRecWrite, 100, 199, 2), false}, {R(kRecWrite, 0, 500, 1), false},
    // The daemon's locks (owner 0) are told apart by process id.
    {R(kRecWrite, 0, 0, 0, 5), true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(l.conflict(c.want) != nullptr, c.conflicts) << c.want.start << "-" << c.want.end;
}

TEST(RecordLockList, AnUnlockHandsBackTheWaitersItMeets)
{
  RecordLockList l;
  std::vector<RecLockWaiter> woken;
  l.apply(R(kRecWrite, 0, 99, 1), &woken);
  RecLockWaiter near, far;
  near.want = R(kRecWrite, 50, 60, 2);
  near.blocker = 11;
  far.want = R(kRecWrite, 500, 600, 3);
  far.blocker = 12;
  l.addWaiter(near);
  l.addWaiter(far);
  l.apply(R(kRecUnlock, 0, 49, 1), &woken);
  EXPECT_TRUE(woken.empty());
  l.removeOwner(R(kRecWrite, 0, 0, 1).who, &woken);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].blocker, 11u);
  EXPECT_TRUE(l.removeWaiter(12));
  EXPECT_FALSE(l.removeWaiter(12));
}

TEST(RecordLockList, FindsACycleOfWaitsAcrossFiles)
{
  RecordLockList a, b;
  // Owner 1 waits on file a for owner 2; owner 2 asking for what owner 1
  // holds on file b would close the cycle, owner 3 would not.
  RecLockWaiter w;
  w.want = R(kRecWrite, 0, 0, 1);
  w.blockedBy = R(kRecWrite, 0, 0, 2).who;
  w.blocker = 1;
  a.addWaiter(w);
  std::vector<const RecordLockList *> lists = {&a, &b};
  EXPECT_TRUE(recLockDeadlock(lists, R(0, 0, 0, 2).who, R(0, 0, 0, 1).who));
  EXPECT_FALSE(recLockDeadlock(lists, R(0, 0, 0, 3).who, R(0, 0, 0, 1).who));
  EXPECT_FALSE(recLockDeadlock(lists, R(0, 0, 0, 2).who, R(0, 0, 0, 3).who));
}

}  // namespace
}  // namespace cxi
