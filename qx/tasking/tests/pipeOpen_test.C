// Shell commands through plain pipes (children not registered), their
// wait statuses, and the serialisation of the terminal signals' actions
// around the waits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qx/tasking/PipeErrorFile.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/tasking/pipeOpen.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tasking/tests/childTestSupport.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

class PipeOpenTest : public testing::Test
{
 protected:
  void SetUp() override { initChildren(); }
};
using PipeOpenDeathTest = PipeOpenTest;

// The current action of sig.
void (*handlerOf(int sig))(int)
{
  struct sigaction sa;
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

void testHandler(int) {}

// Sets the three terminal signals to testHandler for the guard's lifetime.
struct TerminalSignalsGuard
{
  struct sigaction saved[3];
  TerminalSignalsGuard()
  {
    struct sigaction sa = {};
    sa.sa_handler = testHandler;
    sigemptyset(&sa.sa_mask);
    int i = 0;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT})
      sigaction(sig, &sa, &saved[i++]);
  }
  ~TerminalSignalsGuard()
  {
    int i = 0;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT})
      sigaction(sig, &saved[i++], nullptr);
  }
};

bool terminalSignalsAre(void (*handler)(int))
{
  return handlerOf(SIGHUP) == handler && handlerOf(SIGINT) == handler &&
         handlerOf(SIGQUIT) == handler;
}

TEST_F(PipeOpenTest, PipeCloseGivesTheRawWaitStatus)
{
  int pid = 0;
  FILE *streamP = pipeOpen("exit 3", "r", &pid);
  ASSERT_NE(streamP, nullptr);
  int status = pipeClose(streamP, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;

  streamP = pipeOpen("kill -9 $$", "r", &pid);
  ASSERT_NE(streamP, nullptr);
  status = pipeClose_Async(streamP, pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_EQ(pipeClose(nullptr, 0), -1);
  EXPECT_EQ(pipeClose_Async(nullptr, 0), -1);
  EXPECT_EQ(pipeClose(nullptr, getpid()), -1);  // not a child: the wait fails
}

TEST_F(PipeOpenTest, PipesCarryTheCommandsOutputAndInput)
{
  int pid = 0;
  FILE *outP = pipeOpen("print -r -- one; print -r -- two", "r", &pid);
  ASSERT_NE(outP, nullptr);
  EXPECT_EQ(readAll(outP), "one\ntwo\n");
  EXPECT_EQ(pipeClose(outP, pid), 0);

  FILE *inP = pipeOpen("read code; exit $code", "w", &pid);
  ASSERT_NE(inP, nullptr);
  fputs("17\n", inP);
  int status = pipeClose(inP, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 17) << status;
}

TEST_F(PipeOpenTest, WithoutTheShellTheChildExits127AtOnce)
{
  ShellPathGuard noShell("/nonexistent/kova/ksh");
  int pid = 0;
  FILE *streamP = pipeOpen("print never", "r", &pid);
  ASSERT_NE(streamP, nullptr);
  EXPECT_EQ(readAll(streamP), "");
  int status = pipeClose(streamP, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
}

// The pipe of one command must not reach a command started after it: that
// one would hold the first one's input open.
TEST_F(PipeOpenTest, ALaterChildDoesNotInheritAnEarlierPipe)
{
  int firstPid = 0;
  FILE *firstP = pipeOpen("cat >/dev/null", "w", &firstPid);
  ASSERT_NE(firstP, nullptr);
  struct stat st;
  ASSERT_EQ(fstat(fileno(firstP), &st), 0);

  int secondPid = 0;
  FILE *secondP = pipeOpen("/usr/bin/ls -l /proc/$$/fd", "r", &secondPid);
  ASSERT_NE(secondP, nullptr);
  std::string fds = readAll(secondP);
  EXPECT_EQ(pipeClose(secondP, secondPid), 0);
  std::string firstPipe = "pipe:[" + std::to_string(st.st_ino) + "]";
  EXPECT_EQ(fds.find(firstPipe), std::string::npos) << fds;

  EXPECT_EQ(pipeClose(firstP, firstPid), 0);
}

TEST_F(PipeOpenTest, TheTerminalSignalsAreIgnoredWhileAnyThreadIsInside)
{
  TerminalSignalsGuard guard;
  SigActionSerialize_Save();
  EXPECT_TRUE(terminalSignalsAre(SIG_IGN));
  SigActionSerialize_Save();
  SigActionSerialize_Restore();
  EXPECT_TRUE(terminalSignalsAre(SIG_IGN));
  SigActionSerialize_Restore();
  EXPECT_TRUE(terminalSignalsAre(testHandler));

  struct sigaction saved[3];
  ignoreTerminalSignals(saved);
  EXPECT_TRUE(terminalSignalsAre(SIG_IGN));
  restoreTerminalSignals(saved);
  EXPECT_TRUE(terminalSignalsAre(testHandler));
}

// The calling thread's current system call number, from /proc.
long currentSyscall(int tid)
{
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", tid);
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return -2;
  long nr = -2;
  if (fscanf(f, "%ld", &nr) != 1)
    nr = -2;
  fclose(f);
  return nr;
}

TEST_F(PipeOpenTest, AnInterruptedWaitIsRepeatedWithTheSignalsIgnored)
{
  installWakeupHandler();
  TerminalSignalsGuard guard;
  int pid = 0;
  FILE *inP = pipeOpen("read code; exit $code", "w", &pid);
  ASSERT_NE(inP, nullptr);

  std::atomic<int> tid{0};
  std::atomic<int> status{-2};
  Job closer([&] {
    tid = gettid();
    status = pipeClose(nullptr, pid);
  });
  ASSERT_NE(closer.start(), nullptr);
  auto inWait = [&] { return tid != 0 && currentSyscall(tid) == SYS_wait4; };
  ASSERT_TRUE(eventually(inWait));
  EXPECT_TRUE(terminalSignalsAre(SIG_IGN));
  for (int i = 0; i < 3; i++)
  {
    pthread_kill(closer.thP->pthread, SIGUSR1);
    ASSERT_TRUE(eventually(inWait));
  }
  EXPECT_EQ(status.load(), -2);

  fputs("6\n", inP);
  fclose(inP);
  closer.done.wait();
  EXPECT_TRUE(WIFEXITED(status.load()) && WEXITSTATUS(status.load()) == 6) << status.load();
  EXPECT_TRUE(terminalSignalsAre(testHandler));
}

TEST_F(PipeOpenTest, ShowErrorsCopiesAFileToStandardError)
{
  char path[] = "/tmp/kova-pipe-test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "first\nsecond\n", 13), 13);
  close(fd);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pipeShowErrors(path), E_OK);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": first\n"), std::string::npos) << err;
  EXPECT_NE(err.find(": second\n"), std::string::npos) << err;
  unlink(path);
  char missing[] = "/nonexistent/kova/errors";
  EXPECT_EQ(pipeShowErrors(missing), E_NOENT);
}

// The command tool's texts, by client.

TEST_F(PipeOpenTest, AnErrorFileCollectsAChildsErrorsForTheCommandTool)
{
  char dir[] = "/tmp/kova-errfile-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string tmpl = std::string(dir) + "/bxcommon.XXXXXX";
  const char *savedTemplate = PipeErrorFile::tempTemplate;
  PipeErrorFile::tempTemplate = tmpl.c_str();

  PipeErrorFile errFile;
  char name[] = "testcmd";
  char *pathP = errFile.createFile(name);
  ASSERT_NE(pathP, nullptr);
  EXPECT_EQ(std::string(pathP).rfind(std::string(dir) + "/bxcommon.", 0), 0u) << pathP;
  std::string command = std::string("{ print -u2 'bad disk'; print -u2 'second'; } 2>") + pathP;
  int pid = 0;
  FILE *streamP = pipeOpen(command.c_str(), "r", &pid);
  ASSERT_NE(streamP, nullptr);
  EXPECT_EQ(pipeClose(streamP, pid), 0);

  CmdToolPeer tool;
  testing::internal::CaptureStderr();
  errFile.showErrors(tool.fd());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "bad disk\nsecond\n");
  EXPECT_EQ(tool.lines(), (std::vector<std::string>{"bad disk\n", "second\n"}));
  EXPECT_EQ(errFile.fd, -1);
  EXPECT_NE(access(pathP, F_OK), 0);
  errFile.showErrors(7);  // nothing open: nothing shown

  // A file that cannot be created is reported with the command's name.
  PipeErrorFile::tempTemplate = "/nonexistent/kova/bxcommon.XXXXXX";
  testing::internal::CaptureStderr();
  EXPECT_EQ(errFile.createFile(name), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": testcmd was unable to create temporary file: No such file or directory\n"),
            std::string::npos)
    << err;

  PipeErrorFile::tempTemplate = savedTemplate;
  rmdir(dir);
}

TEST_F(PipeOpenDeathTest, MoreRestoresThanSavesFailACheck)
{
  EXPECT_DEATH(SigActionSerialize_Restore(), quoted("sigActionNesting > 0"));
}

}  // namespace
