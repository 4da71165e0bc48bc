// The trigger list once TriggerInit has run: the daemon's threads change
// and arm it under its mutex.
#include <gtest/gtest.h>

#include <string>

#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

TEST(TriggerList, WorksUnderItsMutexAfterTriggerInit)
{
  TriggerInit();
  std::string fired;
  Job job([&] {
    TriggerPoint p("lockedPoint", "after init");
    TriggerPoint::arm("lockedPoint", 2);
    for (int i = 0; i < 3; i++)
      fired += p.goesOff() ? '1' : '0';
  });
  std::string out = capturedOutput([&] {
    ASSERT_NE(job.start(TestThreadName, ThPoolNonCritical), nullptr);
    job.done.wait();
  });
  EXPECT_EQ(fired, "010");
  EXPECT_EQ(out, "Enabling trigger point lockedPoint to go off in 2 passes\n");
}

}  // namespace
