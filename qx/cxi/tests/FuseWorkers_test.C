// The count of a mount's FUSE workers: a lone caller does not make the
// workers start and end a thread per call, and requests that stay inside
// (parked at a quiesced file system) always leave one worker reading.
#include <gtest/gtest.h>

#include "qx/cxi/FuseWorkers.h"

#include <algorithm>

namespace cxi {
namespace {

// One caller after another: its next request is taken now before, now
// after the worker that answered the last one has counted itself out (a
// busy machine makes the first common).  One spare is started for good,
// and none ends.
TEST(FuseWorkerCount, ALoneCallerStartsOneSpareAndKeepsIt)
{
  FuseWorkerCount c;
  c.starting(FuseWorkerCount::kBase);
  int started = c.took() ? 1 : 0, ended = 0;
  for (int i = 0; i < 1000; i++)
  {
    if (i % 2 == 0)
    {
      started += c.took() ? 1 : 0;
      ended += c.finished() ? 1 : 0;
    }
    else
    {
      ended += c.finished() ? 1 : 0;
      started += c.took() ? 1 : 0;
    }
  }
  ended += c.finished() ? 1 : 0;
  EXPECT_EQ(started, 1);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(c.count(), FuseWorkerCount::kBase + 1);
  EXPECT_EQ(c.inside(), 0);
}

// Requests that all stay inside: a spare each time while below the
// maximum, so one worker is reading; once they all come back the idle
// ones beyond the kept number end, and the kept ones stay.
TEST(FuseWorkerCount, ParkedRequestsLeaveOneReadingAndTheSparesEndOnceBack)
{
  FuseWorkerCount c;
  c.starting(FuseWorkerCount::kBase);
  for (int n = 1; n <= FuseWorkerCount::kMax; n++)
  {
    c.took();
    EXPECT_EQ(c.count(), std::max(FuseWorkerCount::kBase, std::min(n + 1, FuseWorkerCount::kMax))) << n;
  }
  int ended = 0;
  for (int n = 0; n < FuseWorkerCount::kMax; n++)
    ended += c.finished() ? 1 : 0;
  EXPECT_EQ(ended, FuseWorkerCount::kMax - FuseWorkerCount::kIdleKept);
  EXPECT_EQ(c.count(), FuseWorkerCount::kIdleKept);
  for (int n = 1; n < FuseWorkerCount::kIdleKept; n++)
    EXPECT_FALSE(c.left()) << n;
  EXPECT_TRUE(c.left());
}

}  // namespace
}  // namespace cxi
