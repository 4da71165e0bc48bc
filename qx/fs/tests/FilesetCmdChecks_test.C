// The entry checks every fileset command runs first, on a stripe group
// as the daemon has it, with the tool's end of the connection reading
// what is printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/FilesetCmdFrame.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The entry checks every fileset command runs first, in their order: no
// file system (the device message only without a device), a panicked one
// before its format, a format without filesets for all six commands, and
// the manager node for all but the list.
TEST(FilesetCmdChecks, EachRefusalComesInItsOrderWithItsOneMessage)
{
  diskTestEnvironment();
  Errno err = E_OK;
  StripeGroup &sg = *new StripeGroup("fs1", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  sg.mountedHere = 1;
  sg.sgMgrDataP = new SGMgrData(&sg);
  struct Command
  {
    const char *tool;
    CmdUsageRoutine usage;
    const char *usageStart;
  } commands[] = {
    {"/usr/bin/qxcrfileset", usageQXCrFileset, "Usage: qxcrfileset Device FilesetName [-t Comment]"},
    {"/usr/bin/qxdelfileset", usageQXDelFileset, "Usage: qxdelfileset Device FilesetName [-f]"},
    {"qxlinkfileset", usageQXLinkFileset, "Usage: qxlinkfileset Device FilesetName [-J JunctionPathName]"},
    {"qxlsfileset", usageQXlsFileset, "Usage: qxlsfileset Device [[FilesetName[,FilesetName...]]"},
    {"qxunlinkfileset", usageQXUnlinkFileset, "Usage: qxunlinkfileset Device {FilesetName | -J JunctionPathName}"},
    {"qxchfileset", usageQXChFileset, "Usage: qxchfileset Device {FilesetName | -J JunctionPathName}"},
  };
  enum State
  {
    NoFsNoDevice,
    NoFs,
    PanickedOld,
    Old,
    NotManager,
    Manager
  };
  CmdToolPeer tool;
  for (const Command &c : commands)
  {
    const bool list = c.usage == usageQXlsFileset;
    for (State st : {NoFsNoDevice, NoFs, PanickedOld, Old, NotManager, Manager})
    {
      SCOPED_TRACE(std::string(c.tool) + " state " + std::to_string(st));
      sg.panicked = st == PanickedOld ? 1 : 0;
      sg.sgDesc.curFmtVersion = st == PanickedOld || st == Old ? 901 : 903;
      sg.myAddr = NodeAddr(7);
      sg.sgMgrDataP->mgrAddr = NodeAddr(st == NotManager ? 8 : 7);
      // The text of 231 comes from the tool's host.
      if (st == NotManager && !list)
        tool.answer(CMD_STRERROR, 0, "No route to host");
      StripeGroup *sgP = st == NoFsNoDevice || st == NoFs ? nullptr : &sg;
      const Errno got = filesetCmdChecks(tool.fd(), sgP, st == NoFsNoDevice ? 1 : 3, c.tool, c.usage);
      const std::vector<std::string> lines = tool.lines();
      switch (st)
      {
        case NoFsNoDevice:
        case NoFs:
          EXPECT_EQ(got, 216);
          ASSERT_EQ(lines.size(), st == NoFsNoDevice ? 2u : 1u);
          if (st == NoFsNoDevice)
          {
            EXPECT_EQ(lines[0], "Device argument is missing.\n");
          }
          EXPECT_EQ(lines.back().rfind(c.usageStart, 0), 0u) << lines.back();
          break;
        case PanickedOld:
          EXPECT_EQ(got, E_PANIC);
          ASSERT_FALSE(lines.empty());
          for (const std::string &l : lines)
            EXPECT_EQ(l.find("not been enabled"), std::string::npos) << l;
          break;
        case Old:
          EXPECT_EQ(got, 236);
          EXPECT_EQ(lines, std::vector<std::string>{"Filesets have not been enabled for file system 'fs1'.\n"});
          break;
        case NotManager:
          EXPECT_EQ(got, list ? E_OK : E_NOT_MANAGER);
          if (!list)
          {
            std::string all;
            for (const std::string &l : lines)
              all += l;
            EXPECT_NE(all.find("No route to host"), std::string::npos) << all;
          }
          EXPECT_EQ(lines.empty(), list);
          break;
        case Manager:
          EXPECT_EQ(got, E_OK);
          EXPECT_TRUE(lines.empty());
          break;
      }
    }
  }
}

}  // namespace
