// The answers of which directories every caller may search: a change of
// a directory whose answer is known or in use counts, and makes the
// answer worked out meanwhile go unkept; a change of any other node
// (the files a long listing's lookups push out of the daemon's cache)
// leaves the count alone.
#include <gtest/gtest.h>

#include "qx/cxi/SharedDirs.h"

#include <memory>

namespace cxi {
namespace {

constexpr uint64_t kDir = 7, kOtherDir = 8, kFile = 9;

TEST(SharedDirs, OnlyChangesOfDirectoriesKnownOrInUseCount)
{
  SharedDirs d(10.0, 16);
  // Nothing known, nothing in use: a change of any node does not count.
  uint64_t e = d.epoch();
  d.changed(kFile);
  d.changed(kDir);
  EXPECT_EQ(d.epoch(), e);

  // A known answer goes with a change of its directory, which counts.
  d.remember(kDir, true, d.epoch());
  EXPECT_EQ(d.known(kDir), 1);
  d.changed(kFile);
  EXPECT_EQ(d.epoch(), e);
  d.changed(kDir);
  EXPECT_EQ(d.known(kDir), -1);
  EXPECT_EQ(d.epoch(), ++e);
  d.changed(kDir);
  EXPECT_EQ(d.epoch(), e);

  // In use and not known yet: a change counts, and the answer worked out
  // before it is not kept.  Two lookups in one directory: the directory
  // stays in use until both have ended.
  auto first = std::make_unique<SharedDirs::Use>(d, kDir);
  {
    const SharedDirs::Use second(d, kDir);
    const uint64_t since = d.epoch();
    d.changed(kOtherDir);
    EXPECT_EQ(d.epoch(), since);
    d.changed(kDir);
    EXPECT_EQ(d.epoch(), since + 1);
    d.remember(kDir, true, since);
    EXPECT_EQ(d.known(kDir), -1);
  }
  d.changed(kDir);
  EXPECT_EQ(d.epoch(), e + 2);
  first.reset();
  d.changed(kDir);
  EXPECT_EQ(d.epoch(), e + 2);
}

// A full table starts again; answers older than the kernel keeps names
// are not used.
TEST(SharedDirs, AFullTableStartsAgainAndOldAnswersAreNotUsed)
{
  SharedDirs d(10.0, 2);
  d.remember(1, true, d.epoch());
  d.remember(2, false, d.epoch());
  EXPECT_EQ(d.known(1), 1);
  EXPECT_EQ(d.known(2), 0);
  d.remember(3, true, d.epoch());
  EXPECT_EQ(d.known(1), -1);
  EXPECT_EQ(d.known(3), 1);

  SharedDirs brief(0.0, 2);
  brief.remember(1, true, brief.epoch());
  EXPECT_EQ(brief.known(1), -1);
}

}  // namespace
}  // namespace cxi
