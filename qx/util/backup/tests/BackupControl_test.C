// The backup control record's image, the input control file's lines and
// the command line: every refusal with its message and code.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qx/util/backup/BackupControl.h"
#include "qx/util/backup/BackupMain.h"
#include "qx/util/backup/tests/BackupTestDir.h"

using namespace backup;

namespace {

class BackupControlTest : public BackupTestDir
{
 protected:
  // Parses text as the input control file into a fresh record.
  int parse(const std::string &text)
  {
    spit(path("ctl"), text);
    memset(run.ctl.get(), 0, sizeof *run.ctl);
    return processInputCtrlFile(path("ctl"), run.ctl.get());
  }
  // The command line's result (-1: the run goes on) and the run it made.
  int parseArgs(const std::vector<std::string> &args)
  {
    fresh = std::make_unique<BackupRun>();
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    return parseCommandLine(static_cast<int>(copy.size()), argv.data(), fresh.get());
  }
  std::unique_ptr<BackupRun> fresh;
};

TEST_F(BackupControlTest, RecordIsOneImageWithStatusAtByte9680)
{
  ASSERT_EQ(parse("serverName=tsm1\nclientName=n1\nclientName=n2\nnumberOfProcessesPerClient=3\n"), 0) << said();
  run.ctl->status = kStatusComplete;
  run.ctl->inodeCount = 0x0102030405060708LL;
  strcpy(run.ctl->backupType, "full");
  ASSERT_EQ(createBackupCtrlFile(path(".bxbuControl"), *run.ctl), 0);
  const std::string img = slurp(path(".bxbuControl"));
  ASSERT_EQ(img.size(), 10728u);
  EXPECT_EQ(std::string(img.data(), 4), "tsm1");
  EXPECT_EQ(img[256], 2);   // clients, host order
  EXPECT_EQ(img[260], 3);   // processes per client
  EXPECT_EQ(std::string(img.data() + 264, 2), "n1");
  EXPECT_EQ(std::string(img.data() + 264 + 260, 2), "n2");
  EXPECT_EQ(img[520 + 260], 1);  // client 1's index
  EXPECT_EQ(img[9680], 2);
  EXPECT_EQ(img[9660], 8);
  EXPECT_EQ(std::string(img.data() + 9684, 4), "full");
  kova_backup_control_t back;
  ASSERT_EQ(processBackupCtrlFile(path(".bxbuControl"), &back), 0);
  EXPECT_EQ(memcmp(&back, run.ctl.get(), sizeof back), 0);
  // A short or damaged file is refused, never used.
  spit(path(".bxbuControl"), img.substr(0, 100));
  EXPECT_EQ(processBackupCtrlFile(path(".bxbuControl"), &back), 2);
  std::string bad = img;
  bad[256] = 40;
  spit(path(".bxbuControl"), bad);
  EXPECT_EQ(processBackupCtrlFile(path(".bxbuControl"), &back), 2);
  EXPECT_EQ(checkBackupCtrlFile(path("none")), 2);
  EXPECT_EQ(said().find("Unable to open"), std::string::npos);
}

TEST_F(BackupControlTest, AcceptedLines)
{
  ASSERT_EQ(parse("# comment\n\nclientNameXY=n 1\nserverName=a=b\n"), 0) << said();
  EXPECT_EQ(run.ctl->numberOfClients, 1);
  EXPECT_STREQ(run.ctl->clients[0].name, "n 1");
  EXPECT_STREQ(run.ctl->serverName, "a=b");
  EXPECT_EQ(run.ctl->processesPerClient, 1);
  std::string many;
  for (int i = 0; i < 32; i++)
    many += "clientName=n" + std::to_string(i) + "\n";
  ASSERT_EQ(parse(many + "numberOfProcessesPerClient=512\nclientName"), 2);
  ASSERT_EQ(parse(many + "numberOfProcessesPerClient=512\n"), 0) << said();
  EXPECT_EQ(run.ctl->numberOfClients, 32);
  EXPECT_EQ(run.ctl->processesPerClient, 512);
  EXPECT_STREQ(run.ctl->clients[31].name, "n31");
  ASSERT_EQ(parse("clientName=" + std::string(255, 'v') + "\n"), 0) << said();
}

TEST_F(BackupControlTest, RefusedLines)
{
  std::string many;
  for (int i = 0; i < 33; i++)
    many += "clientName=n" + std::to_string(i) + "\n";
  const std::string f = path("ctl");
  struct Case
  {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
    {many, "File " + f + " specified 33 clients but only 32 are allowed.\n"},
    {"serverName=s\n", "File " + f + " specified 0 clients.\n"},
    {"clientName=a\nnumberOfProcessesPerClient=0\n",
     "The numberOfProcessesPerClient value (0) specified in file " + f + " is not valid.\n"},
    {"clientName=a\nnumberOfProcessesPerClient=513\n",
     "The numberOfProcessesPerClient value (513) specified in file " + f + " is not valid.\n"},
    {"clientName=a\nnumberOfProcessesPerClient=4x\n",
     "The numberOfProcessesPerClient value (4) specified in file " + f + " is not valid.\n"},
    {"clientName=a\nserverName tsm\n", "File " + f + " line 2:  No = character in line\n  serverName tsm\n"},
    {"clientName=a\nport=5\n", "File " + f + " line 2:  Line not recognized:\n  port=5\n"},
    {" clientName=a\n", "File " + f + " line 1:  Line not recognized:\n   clientName=a\n"},
    {"serverName=a\n#\nserverName=b\n",
     "File " + f + " line 3:  server name was specified more than once:\n  serverName=b\n"},
    {"numberOfProcessesPerClient=2\nnumberOfProcessesPerClient=2\n",
     "File " + f + " line 2: number of processes per client was specified more than once\n  "
     "numberOfProcessesPerClient=2\n"},
    {"clientName=a\n\nserverName=" + std::string(256, 's') + "\n",
     "File " + f + " line 3:  Value longer than 255 characters:\n  serverName=" + std::string(256, 's') + "\n"},
    {"clientName=" + std::string(256, 'c') + "\n",
     "File " + f + " line 1:  Value longer than 255 characters:\n  clientName=" + std::string(256, 'c') + "\n"},
    {"clientName=a\n" + std::string(2046, '#') + "\n",
     "File " + f + " line 2:  Line too long: \n  " + std::string(2046, '#') + "\n\n"},
  };
  for (const Case &c : cases)
  {
    rewind(msgs);
    (void)!ftruncate(fileno(msgs), 0);
    EXPECT_EQ(parse(c.text), 2) << c.message;
    EXPECT_EQ(said(), c.message);
  }
  // The longest line taken: 2045 characters and the newline.
  EXPECT_EQ(parse("clientName=a\n#" + std::string(2044, '#') + "\n"), 0) << said();
}

TEST_F(BackupControlTest, CommandLine)
{
  spit(path("ctl"), "clientName=a\n");
  const std::string ctl = path("ctl");
  struct Case
  {
    std::vector<std::string> args;
    int rc;
    std::string message;  // the start of what is said
  };
  const std::vector<Case> cases = {
    {{"qxbackup", "/dev/fs1"}, 2, "An incorrect number of parameters was passed.\nUsage:\n qxbackup Device"},
    {{"/x/qxbackup", "/dev/", "/m", "-t", "full"}, 2,
     "An incorrect parameter (/dev/) was specified for the device.\nThe value must begin with /dev/.\nUsage:\n qxbackup"},
    {{"qxbackup", "fs1", "/m", "-t", "full"}, 2, "An incorrect parameter (fs1) was specified for the device."},
    {{"qxbackup", "/dev/fs1", "/", "-t", "full"}, 2,
     "An incorrect parameter (/) was specified for the mountpoint.\nThe value must begin with a /.\n"},
    {{"qxbackup", "/dev/fs1", "m", "-t", "full"}, 2, "An incorrect parameter (m) was specified for the mountpoint."},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "full", "-R"}, 2, "Invalid combination: -t and -R\nUsage:"},
    {{"qxbackup", "/dev/fs1", "/m", "-R", "-t", "full"}, 2, "Invalid combination: -t and -R\nUsage:"},
    {{"qxbackup", "/dev/fs1", "/m", "-R", "-n", ctl}, 2, "Invalid combination: -n and -R\nUsage:"},
    {{"qxbackup", "/dev/fs1", "/m", "-n", ctl, "-R"}, 2, "Invalid combination: -n and -R\nUsage:"},
    {{"qxbackup", "/dev/fs1", "/m", "-n", ctl}, 2, "Invalid parms: specify full, incremental, or resume.\nUsage:"},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "weekly"}, 2,
     "The value (weekly) specified for the -t flag is not valid.\nUsage:"},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "full", "-r", "0"}, 2,
     "An incorrect value (0) was specified for IOrate.\nSpecify a value between 0 and 100.\nUsage:"},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "full", "-r", "101"}, 2, "An incorrect value (101) was specified"},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "full", "-r", "5x"}, 2, "An incorrect value (5) was specified"},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "full", "-n", path("none")}, 2,
     "Control file " + path("none") + " does not exist, errno=2\n"},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "full", "-s", std::string(1024, 's')}, 2, "The sort directory name"},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "full", "-x"}, 2, "Usage:"},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "full", "-r", "1"}, -1, ""},
    {{"qxbackup", "/dev/fs1", "/m", "-t", "Incremental", "-r", "100", "-T", "extra"}, -1, ""},
    {{"qxbackup", "/dev/fs1", "/m", "-R", "-s", "/var/tmp"}, -1, ""},
  };
  for (const Case &c : cases)
  {
    rewind(msgs);
    (void)!ftruncate(fileno(msgs), 0);
    const int rc = parseArgs(c.args);
    const std::string s = said();
    EXPECT_EQ(rc, c.rc) << c.args.back() << ": " << s;
    EXPECT_EQ(s.compare(0, c.message.size(), c.message), 0) << s;
  }
  ASSERT_EQ(parseArgs({"qxbackup", "/dev/fs1", "/m", "-t", "full", "-t", "incremental", "-n", ctl}), -1);
  EXPECT_EQ(fresh->type, RunType::incremental);
  EXPECT_EQ(fresh->ioRate, 100);
  EXPECT_EQ(fresh->sortDir, "/tmp");
  EXPECT_EQ(fresh->ctlFile, ctl);
  ASSERT_EQ(parseArgs({"qxbackup", "/dev/fs1", "/m", "-R", "-r", "7", "-T"}), -1);
  EXPECT_EQ(fresh->type, RunType::resume);
  EXPECT_EQ(fresh->ioRate, 7);
  EXPECT_TRUE(fresh->trace);
}

}  // namespace
