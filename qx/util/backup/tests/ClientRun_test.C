// One client step with a stand-in bxcommon: its command line, the result
// keywords, the pending work of lists that failed, and the waves of at
// most 32 processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/util/backup/BackupFlows.h"
#include "qx/util/backup/ClientRun.h"
#include "qx/libkova/KovaFake.h"
#include "qx/util/backup/tests/BackupTestDir.h"

using namespace backup;

namespace {

// Answers list j with the line in answers.J (Operation_Success without
// one), logs its arguments, and for "partial" leaves the first record of
// its list as its pending part.  Counts the processes running at once.
const char kStandIn[] = R"(#!/bin/bash
m=$4 j=${10}
printf '%s|' "$@" >> "$m/calls"; echo >> "$m/calls"
mkdir "$m/running.$j"
n=$(ls -d "$m"/running.* | wc -l)
{ flock 9; old=$(cat "$m/most" 2>/dev/null || echo 0); [ "$n" -gt "$old" ] && echo "$n" > "$m/most"; } 9>"$m/lock"
sleep 0.2
rmdir "$m/running.$j"
if [ -f "$m/answers.$j" ]; then a=$(cat "$m/answers.$j"); else a=Operation_Success; fi
if [ "$a" = partial ]; then
  p=.bxbuPendingChgs; [ "$5" = expire ] && p=.bxbuPendingDels
  head -c 1059 "$7" > "$m/$p$j"
  a=Operation_Partial_Success
fi
[ "$a" = none ] && exit 0
if [ "$a" = interrupt ]; then kill -INT "$9"; a="Operation_Failure: stopped"; fi
echo "$a"
echo "more output"
)";

class ClientRunTest : public BackupTestDir
{
 protected:
  void SetUp() override
  {
    BackupTestDir::SetUp();
    run.installDir = dir + "/inst";
    ASSERT_EQ(mkdir(run.installDir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((run.installDir + "/bin").c_str(), 0755), 0);
    spit(run.installDir + "/bin/bxcommon", kStandIn, 0755);
    strcpy(run.ctl->serverName, "tsm 1");
    run.ioRate = 40;
  }
  void workList(int n)
  {
    std::string all;
    for (int i = 0; i < n; i++)
      all += transRecord("/m/f" + std::to_string(i), 10);
    spit(path(".bxbuTrans"), all);
    run.ctl->totalSize = 10LL * n;
  }
  void answer(int j, const std::string &line) { spit(path("answers." + std::to_string(j)), line + "\n"); }
  int leftLists()
  {
    int n = 0;
    for (int j = 0; j < 64; j++)
      n += exists(path(".bxbuTrans" + std::to_string(j))) + exists(path(".bxbuPendingChgs" + std::to_string(j)));
    return n;
  }
};

TEST_F(ClientRunTest, EveryListSucceeds)
{
  setClients(2, 1);
  workList(4);
  ASSERT_EQ(processFilelist(run, "selective", true), 0) << said();
  EXPECT_EQ(leftLists(), 0);
  EXPECT_FALSE(exists(path(".bxbuTrans")));
  EXPECT_FALSE(exists(path(".bxbuPendingChgs")));
  // The server name with its blank is one argument; list j goes to
  // client j mod 2.
  const std::string calls = slurp(path("calls"));
  EXPECT_NE(calls.find("on1long|c1|execStorvanecommand|" + dir + "|selective|filelist|" + dir +
                       "/.bxbuTrans1|node1|4242|1|tsm 1|40|"),
            std::string::npos)
    << calls;
}

TEST_F(ClientRunTest, OneFailedListBecomesThePendingWork)
{
  setClients(2, 1);
  workList(4);
  answer(1, "Operation_Failure: no space");
  ASSERT_EQ(processFilelist(run, "selective", true), 1) << said();
  EXPECT_NE(said().find("\nno space\nProcess 1 on client c1 failed in processing its list of files.\n"),
            std::string::npos)
    << said();
  EXPECT_EQ(pathsOf(path(".bxbuPendingChgs")), (std::vector<std::string>{"/m/f2", "/m/f3"}));
  EXPECT_EQ(leftLists(), 0);
}

TEST_F(ClientRunTest, PartialSuccessKeepsWhatTheClientLeft)
{
  setClients(2, 1);
  workList(4);
  answer(0, "partial");
  answer(1, "Already_running");
  ASSERT_EQ(processFilelist(run, "expire", true), 1) << said();
  // The expire step keeps its work apart from the backup work.
  EXPECT_FALSE(exists(path(".bxbuPendingChgs")));
  EXPECT_EQ(pathsOf(path(".bxbuPendingDels")), (std::vector<std::string>{"/m/f0", "/m/f2", "/m/f3"}));
  EXPECT_EQ(leftLists(), 0);
}

TEST_F(ClientRunTest, ResultsWithoutAKeywordOrSuccessFailTheStep)
{
  setClients(2, 1);
  workList(4);
  answer(0, "something else");
  ASSERT_EQ(processFilelist(run, "selective", true), 2);
  EXPECT_NE(said().find("Process 0 on client c0 returned unexpected results: something else\n"), std::string::npos);

  workList(4);
  answer(0, "Operation_Failure: a");
  answer(1, "Operation_Failure: b");
  ASSERT_EQ(processFilelist(run, "selective", true), 2);
  EXPECT_EQ(leftLists(), 0);
  EXPECT_FALSE(exists(path(".bxbuPendingChgs")));

  workList(2);
  setClients(1, 1);
  answer(0, "none");
  ASSERT_EQ(processFilelist(run, "selective", true), 2);
  EXPECT_NE(said().find("no output received from client process 0"), std::string::npos);
}

TEST_F(ClientRunTest, AtMost32ProcessesAtATime)
{
  setClients(2, 20);
  workList(40);
  ASSERT_EQ(processFilelist(run, "selective", false), 0) << said();
  EXPECT_EQ(run.ctl->listsUsed, 40);
  EXPECT_EQ(leftLists(), 0);
  const int most = atoi(slurp(path("most")).c_str());
  EXPECT_LE(most, 32);
  EXPECT_GT(most, 1);
}

void setFlag(int)
{
  gInterrupted = 1;
}

// An interrupt during a resume run: the run ends with 2, and what was not
// sent stays pending with the control record and the snapshot, so that
// the run can be resumed again.
TEST_F(ClientRunTest, AnInterruptedResumeKeepsItsPendingWork)
{
  kovafake::resetFileSystem();
  kovafake::fileSystem().mountPath = dir;
  kovafake::fileSystem().snapshots[kSnapName] = 5;
  spit(run.installDir + "/bin/qxdelsnapshot", "#!/bin/sh\ntouch " + dir + "/deleted\n", 0755);
  setClients(2, 1);
  run.ctl->status = kStatusPartial;
  strcpy(run.ctl->backupType, "full");
  strcpy(run.ctl->snapName, kSnapName);
  ASSERT_EQ(createBackupCtrlFile(path(".bxbuControl"), *run.ctl), 0);
  const std::string before = slurp(path(".bxbuControl"));
  workList(4);
  ASSERT_EQ(rename(path(".bxbuTrans").c_str(), path(".bxbuPendingChgs").c_str()), 0);
  answer(1, "interrupt");
  run.type = RunType::resume;
  run.device = "/dev/fs1";
  EXPECT_EXIT(
    {
      struct sigaction sa = {};
      sa.sa_handler = setFlag;
      sa.sa_flags = SA_RESTART;
      sigaction(SIGINT, &sa, nullptr);
      run.pid = getpid();
      std::string type;
      doFSResumeBackup(run, &type);
      exit(0);
    },
    ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(pathsOf(path(".bxbuPendingChgs")), (std::vector<std::string>{"/m/f2", "/m/f3"}));
  EXPECT_EQ(slurp(path(".bxbuControl")), before);
  EXPECT_FALSE(exists(path("deleted")));
  EXPECT_EQ(leftLists(), 0);

  // Stopped before the lists were answered: the lists not yet answered
  // and the parts of those that failed are the pending work again.
  spit(path(".bxbuTrans0"), transRecord("/m/f0", 1) + transRecord("/m/f1", 1));
  spit(path(".bxbuPendingChgs1"), transRecord("/m/f2", 1));
  unlink(path(".bxbuPendingChgs").c_str());
  EXPECT_EXIT(
    {
      run.resuming = kPendingChgsName;
      interruptExit(run);
    },
    ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(pathsOf(path(".bxbuPendingChgs")), (std::vector<std::string>{"/m/f0", "/m/f1", "/m/f2"}));
  EXPECT_EQ(leftLists(), 0);
}

}  // namespace
