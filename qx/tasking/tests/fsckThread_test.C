// The file system check may meet damaged structures on purpose: on its own
// thread ("qxfsck command", which a command thread becomes by renaming
// itself) a structure error does not fail an assertion and the
// suballocator lets it free what is already free.  Any other thread gets
// neither exemption.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string.h>

#include "qx/classes/basic/Suballocator.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

int dropLine(int, const char *)
{
  return 0;
}
void noOpen(const char *, int, int) {}

// fn on a daemon thread that carries `name` while it runs.
void runAs(ThreadName name, const std::function<void()> &fn)
{
  Job job([&] {
    Thread::changeName(name);
    fn();
  });
  ASSERT_NE(job.start(TestThreadName, ThPoolNonCritical), nullptr);
  job.done.wait();
}

TEST(FsckThread, AStructureErrorOnTheCheckThreadDoesNotAssert)
{
  syslogOpenP = noOpen;
  syslogWriteP = dropLine;
  AssertOnStructureError = 1;
  unsigned char sense[156] = {};
  int rc = -1;
  runAs(QxfsckCommandThread, [&] {
    EXPECT_TRUE(Thread::currentIs(QxfsckCommandThread));
    rc = LOGSPECIFIC(0, BRIX_FSSTRUCT, 1, "", 1, "v", sense);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_DEATH(runAs(TestThreadName, [&] { LOGSPECIFIC(0, BRIX_FSSTRUCT, 1, "", 1, "v", sense); }),
               "Assert on Structure Error");
  AssertOnStructureError = 0;
}

TEST(FsckThread, OnlyTheCheckThreadFreesWhatIsFree)
{
  Suballocator *s = newSuballocator(64, 1, nullptr);
  ASSERT_NE(s, nullptr);
  int u = 0, f = 0;
  ASSERT_EQ(s->subAlloc(32, s->dataP, &u, &f), 0);
  ASSERT_EQ(s->subDealloc(10, 1, s->dataP, &u, &f), 0);

  // Subblocks 8 to 11, of which 10 is free already.
  Errno other = -1, check = -1;
  runAs(TestThreadName, [&] { other = s->subDealloc(8, 4, s->dataP, &u, &f); });
  EXPECT_EQ(other, E_BUSY);
  EXPECT_EQ(s->getStatus(0, s->dataP), 0x00200000u);
  runAs(QxfsckCommandThread, [&] { check = s->subDealloc(8, 4, s->dataP, &u, &f); });
  EXPECT_EQ(check, E_OK);
  EXPECT_EQ(u, 0);
  EXPECT_EQ(f, 3);
  EXPECT_EQ(s->getStatus(0, s->dataP), 0x00F00000u);
  EXPECT_EQ(s->checkStructure(s->dataP), 0);
  delete s;
}

}  // namespace
