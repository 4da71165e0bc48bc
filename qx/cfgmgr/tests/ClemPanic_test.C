// The error text of a panicked file system, with the stripe group as the
// daemon has it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/SGMgr.h"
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

// A failed recovery says why after "Log recovery failed.": the first
// error its manager met, unless that is the failure itself.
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
    std::vector<std::string> lines;
  } cases[] = {
    {0, {"Log recovery failed.\n"}},
    {225, {"Log recovery failed.\n"}},
    {234, {"Log recovery failed.\n", "Inconsistency in file system metadata.\n"}},
    {217, {"Log recovery failed.\n", "Too many disks are unavailable.\n"}},
  };
  for (const auto &c : cases)
  {
    sg.sgMgrDataP->recoveryErr = c.met;
    ASSERT_EQ(printErrnoMsg(tool.fd(), 225, &sg), E_OK);
    EXPECT_EQ(tool.lines(), c.lines) << c.met;
  }
}

}  // namespace
