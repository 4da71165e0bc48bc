// The error text of a panicked file system, with the stripe group as the
// daemon has it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/stripe/StripeGroup.h"

namespace {

TEST(Clem, APanickedFileSystemShowsItsReasonOnce)
{
  diskTestEnvironment();
  Errno err = E_OK;
  StripeGroup &sg = *new StripeGroup("fs1", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  sg.panicReason = 217;
  sg.mountedHere = 1;
  CmdToolPeer tool;
  ASSERT_EQ(printErrnoMsg(tool.fd(), E_PANIC, &sg), E_OK);
  std::vector<CmdToolPeer::Record> r = tool.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, "Too many disks are unavailable.\n");
  EXPECT_EQ(r[1].number, 295);
  ASSERT_EQ(printErrnoMsg(tool.fd(), E_PANIC, &sg), E_OK);
  r = tool.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].number, 294);
  EXPECT_EQ(r[0].text, "Some file system data are inaccessible at this time.\n");
  ASSERT_EQ(printErrnoMsg(tool.fd(), E_PANIC, nullptr), E_OK);
  EXPECT_EQ(tool.records().at(0).number, 296);
  ASSERT_EQ(printErrnoMsg(tool.fd(), 229, &sg), E_OK);
  EXPECT_EQ(tool.lines(), std::vector<std::string>{"Log recovery failed.\n"});
}

// A failed recovery says why after "Log recovery failed.": the step that
// met the first error its manager met, then that error, unless that is
// the failure itself.
TEST(Clem, AFailedLogRecoveryShowsTheErrorItMet)
{
  diskTestEnvironment();
  Errno err = E_OK;
  StripeGroup &sg = *new StripeGroup("fs1", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  if (sg.sgMgrDataP == nullptr)
    sg.sgMgrDataP = new SGMgrData(&sg);
  CmdToolPeer tool;
  const struct
  {
    Errno met;
    RecoveryStep step;
    std::vector<std::string> lines;
  } cases[] = {
    {0, recoveryStepNone, {"Log recovery failed.\n"}},
    {225, recoveryStepNone, {"Log recovery failed.\n"}},
    {225, recoveryStepReplay, {"Log recovery failed.\n"}},
    {234, recoveryStepNone, {"Log recovery failed.\n", "Inconsistency in file system metadata.\n"}},
    {217, recoveryStepNone, {"Log recovery failed.\n", "Too many disks are unavailable.\n"}},
    {234,
     recoveryStepReplay,
     {"Log recovery failed.\n", "Failed step: replaying the recovery logs.\n",
      "Inconsistency in file system metadata.\n"}},
    {224,
     recoveryStepLogGroup,
     {"Log recovery failed.\n", "Failed step: assigning the manager its log group, after the log replay.\n",
      "No log available.\n"}},
  };
  for (const auto &c : cases)
  {
    sg.sgMgrDataP->recoveryErr = c.met;
    sg.sgMgrDataP->recoveryErrStep = c.step;
    ASSERT_EQ(printErrnoMsg(tool.fd(), 225, &sg), E_OK);
    EXPECT_EQ(tool.lines(), c.lines) << c.met << " step " << c.step;
  }
}

}  // namespace
