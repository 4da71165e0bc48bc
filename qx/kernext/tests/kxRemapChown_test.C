// The owner and group of a chown on a file system whose user ids are
// remapped: the caller's own user and groups, as its remapped credential
// gives them by position; any other id refused.
#include <gtest/gtest.h>

#include <stddef.h>

#include "qx/kernext/kxRemap.h"

namespace {

ext_cred_t credOf(uint32_t uid, uint32_t gid, std::initializer_list<uint32_t> groups)
{
  ext_cred_t c = {};
  c.uid = uid;
  c.gid = gid;
  c.ngroups = static_cast<uint16_t>(groups.size());
  size_t i = 0;
  for (uint32_t g : groups)
    c.groups[i++] = g;
  return c;
}

TEST(KxRemapChown, TheCallersOwnIdsTakeTheirRemappedNumbers)
{
  const ext_cred_t own = credOf(1000, 1000, {50, 60});
  const ext_cred_t mapped = credOf(2000, 3000, {3050, 3060});
  struct Case
  {
    bool uidChanges, gidChanges;
    uint32_t uid, gid;
    Errno want;
    uint32_t wantUid, wantGid;
  };
  const Case cases[] = {
      {true, true, 1000, 1000, E_OK, 2000, 3000},
      {false, true, 7, 60, E_OK, 7, 3060},    // the uid kept is not looked at
      {true, false, 1000, 9, E_OK, 2000, 9},  // nor the gid kept
      {false, true, 7, 50, E_OK, 7, 3050},
      {true, true, 1001, 1000, E_INVAL, 1001, 1000},  // another user
      {false, true, 7, 70, E_INVAL, 7, 70},           // a group not the caller's
  };
  for (const Case &k : cases)
  {
    uint32_t uid = k.uid, gid = k.gid;
    EXPECT_EQ(kRemapChownIDs(&own, &mapped, k.uidChanges, &uid, k.gidChanges, &gid), k.want) << k.uid << ":" << k.gid;
    EXPECT_EQ(uid, k.wantUid);
    EXPECT_EQ(gid, k.wantGid);
  }
}

TEST(KxRemapChown, AnUnremappedCallerAndAMismatchedGroupList)
{
  // Not remapped: the numbers stand as given.
  const ext_cred_t own = credOf(1000, 1000, {50});
  uint32_t uid = 1234, gid = 4321;
  EXPECT_EQ(kRemapChownIDs(&own, &own, true, &uid, true, &gid), E_OK);
  EXPECT_EQ(uid, 1234u);
  EXPECT_EQ(gid, 4321u);
  // A cached credential of another group count says nothing of where a
  // supplementary group went; the primary group still maps.
  const ext_cred_t cached = credOf(2000, 3000, {3050, 3060});
  gid = 50;
  EXPECT_EQ(kRemapChownIDs(&own, &cached, false, &uid, true, &gid), E_INVAL);
  EXPECT_EQ(gid, 50u);
  gid = 1000;
  EXPECT_EQ(kRemapChownIDs(&own, &cached, false, &uid, true, &gid), E_OK);
  EXPECT_EQ(gid, 3000u);
}

}  // namespace
