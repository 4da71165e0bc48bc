// The registry of child processes as daemon threads use it: registered
// forks and waits, the limit of eight children with its wait for a slot,
// the translated results of commands run through pipes, the cleaned
// environment and the credentials of a child, and the checks on misuse.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tasking/tests/childTestSupport.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

class SigChildNotifyTest : public testing::Test
{
 protected:
  void SetUp() override { initChildren(); }
  void TearDown() override
  {
    // Every test leaves the table as it found it.
    for (int i = 0; i < SCN.SCN_TableSize; i++)
      EXPECT_EQ(SCN.scnTableP[i].state, SCN_STATE_READY) << "slot " << i;
  }
};
using SigChildNotifyDeathTest = SigChildNotifyTest;

// A pipe that children block on until the test closes its write end.
struct Gate
{
  int fds[2] = {-1, -1};
  Gate() { EXPECT_EQ(pipe(fds), 0); }
  ~Gate() { open(); close(fds[0]); }
  void open()
  {
    if (fds[1] >= 0)
      close(fds[1]);
    fds[1] = -1;
  }
  // In a child: waits for the gate, then exits with code.
  [[noreturn]] void passAndExit(int code)
  {
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) > 0)
    {
    }
    _exit(code);
  }
};

// Forks a registered child that exits with code once the gate opens.
int gatedChild(Gate &gate, const char *description, int code)
{
  int pid = SCN.fork(description);
  if (pid == 0)
    gate.passAndExit(code);
  return pid;
}

TEST_F(SigChildNotifyTest, TheNinthChildWaitsForASlotUntilOneIsWaitedFor)
{
  Gate gate;
  std::vector<int> children;
  for (int i = 0; i < 8; i++)
  {
    int pid = gatedChild(gate, "gated child", 0);
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  int waitsForSlot = SCN.nWaitForSlot;

  std::atomic<int> ninthPid{-1};
  std::atomic<int> ninthWaited{-1};
  int ninthStatus = -1;
  Job ninth([&] {
    int pid = SCN.fork("ninth child");
    if (pid == 0)
      _exit(9);
    ninthPid = pid;
    ninthWaited = SCN.waitpid(pid, &ninthStatus);
  });
  ASSERT_NE(ninth.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return ninth.thP->waitCond == SCN.tableCondP; }));
  EXPECT_STREQ(ninth.thP->reason, "waiting for slot");
  EXPECT_EQ(SCN.nWaitForSlot, waitsForSlot + 1);
  EXPECT_EQ(ninthPid.load(), -1);

  // Freeing one slot lets the ninth child start; its own thread reaps it.
  gate.open();
  int status = -1;
  EXPECT_EQ(SCN.waitpid(children[0], &status), children[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ninth.done.wait();
  EXPECT_GT(ninthPid.load(), 0);
  EXPECT_EQ(ninthWaited.load(), ninthPid.load());
  EXPECT_TRUE(WIFEXITED(ninthStatus) && WEXITSTATUS(ninthStatus) == 9) << ninthStatus;

  for (size_t i = 1; i < children.size(); i++)
    EXPECT_EQ(SCN.waitpid(children[i], &status), children[i]);
}

TEST_F(SigChildNotifyTest, OnlyTheRegisteringThreadReapsAChild)
{
  Gate gate;
  int pid = gatedChild(gate, "mine", 0);
  ASSERT_GT(pid, 0);

  int status = 0;
  EXPECT_EQ(SCN.waitpid(getpid(), &status), -1);  // never registered
  EXPECT_EQ(status, -1);

  std::atomic<int> otherResult{0};
  std::atomic<int> otherStatus{0};
  Job other([&] {
    int st = 0;
    otherResult = SCN.waitpid(pid, &st);
    otherStatus = st;
  });
  ASSERT_NE(other.start(), nullptr);
  other.done.wait();
  EXPECT_EQ(otherResult.load(), -1);
  EXPECT_EQ(otherStatus.load(), -1);

  gate.open();
  EXPECT_EQ(SCN.waitpid(pid, &status), pid);
  EXPECT_EQ(SCN.waitpid(pid, &status), -1);  // the slot is gone
}

TEST_F(SigChildNotifyTest, PipeCloseGivesTheTranslatedResult)
{
  struct Case
  {
    const char *command;
    int rc;
  };
  const Case cases[] = {
    {"exit 0", 0},
    {"exit 3", 3},
    {"exit 75", 8},   // the exit code of error 127 on this platform
    {"exit 127", 127},
    {"kill -9 $$", 4},
  };
  ASSERT_EQ(KovaToSystemErrno(127), 75);
  for (const Case &c : cases)
  {
    int pid = 0;
    FILE *streamP = SCN.pipeOpen(c.command, "r", &pid);
    ASSERT_NE(streamP, nullptr) << c.command;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(SCN.pipeClose(streamP, pid), c.rc) << c.command;
  }
}

TEST_F(SigChildNotifyTest, PipesCarryTheCommandsOutputAndInput)
{
  int pid = 0;
  FILE *outP = SCN.pipeOpen("print -r -- 'from the child'", "r", &pid);
  ASSERT_NE(outP, nullptr);
  EXPECT_EQ(readAll(outP), "from the child\n");
  EXPECT_EQ(SCN.pipeClose(outP, pid), 0);

  FILE *inP = SCN.pipeOpen("read code; exit $code", "w", &pid);
  ASSERT_NE(inP, nullptr);
  fputs("42\n", inP);
  EXPECT_EQ(SCN.pipeClose(inP, pid), 42);
}

TEST_F(SigChildNotifyTest, PipeCloseWithoutAKnownChildWaitsForNothing)
{
  int adds = SCN.nAdd;
  int waits = SCN.nWait;
  EXPECT_EQ(SCN.pipeClose(nullptr, 0), -1);
  EXPECT_EQ(SCN.pipeClose(nullptr, getpid()), -1);

  // The stream is still closed.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE *streamP = fdopen(fds[0], "r");
  ASSERT_NE(streamP, nullptr);
  EXPECT_EQ(SCN.pipeClose(streamP, 0), -1);
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  close(fds[1]);
  EXPECT_EQ(SCN.nAdd, adds);
  EXPECT_EQ(SCN.nWait, waits);
}

TEST_F(SigChildNotifyTest, WithoutTheShellTheChildExits127)
{
  ShellPathGuard noShell("/nonexistent/kova/ksh");
  int pid = 0;
  FILE *streamP = SCN.pipeOpen("print never", "r", &pid);
  ASSERT_NE(streamP, nullptr);
  EXPECT_EQ(readAll(streamP), "");
  EXPECT_EQ(SCN.pipeClose(streamP, pid), 127);
}

// An environment block of NUL-terminated entries.
std::string envBlock(const std::vector<std::string> &entries)
{
  std::string block;
  for (const std::string &e : entries)
    block.append(e).push_back('\0');
  return block;
}

TEST_F(SigChildNotifyTest, DualPipeGivesTheChildOnlyTheSecureEntries)
{
  std::string block =
    envBlock({"PATH=/kova/test/bin", "LD_PRELOAD=/kova/test/preload.so", "HOME=/kova/test/home"});
  FILE *outP = nullptr;
  FILE *inP = nullptr;
  int pid = 0;
  ASSERT_EQ(SCN.dualPipeOpen("read line; /usr/bin/env; print -r -- \"got $line\"", &outP, &inP, &pid,
                             block.data(), int(block.size()), nullptr),
            E_OK);
  ASSERT_NE(outP, nullptr);
  ASSERT_NE(inP, nullptr);
  fputs("input line\n", inP);
  fclose(inP);
  std::string out = readAll(outP);
  EXPECT_NE(out.find("HOME=/kova/test/home\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("/kova/test/bin"), std::string::npos) << out;
  EXPECT_EQ(out.find("LD_PRELOAD"), std::string::npos) << out;
  EXPECT_NE(out.find("got input line\n"), std::string::npos) << out;
  EXPECT_EQ(SCN.pipeClose(outP, pid), 0);
}

TEST_F(SigChildNotifyTest, DualPipeWithoutAnEnvironmentPassesTheDaemons)
{
  setenv("KOVA_CHILD_TEST", "inherited", 1);
  FILE *outP = nullptr;
  FILE *inP = nullptr;
  int pid = 0;
  ASSERT_EQ(SCN.dualPipeOpen("print -r -- \"$KOVA_CHILD_TEST\"", &outP, &inP, &pid, nullptr, 0,
                             nullptr),
            E_OK);
  fclose(inP);
  EXPECT_EQ(readAll(outP), "inherited\n");
  EXPECT_EQ(SCN.pipeClose(outP, pid), 0);
  unsetenv("KOVA_CHILD_TEST");
}

TEST_F(SigChildNotifyTest, DualPipeRunsUnderTheGivenCredentials)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to change credentials";
  ext_cred_t cred = {};
  cred.uid = 65534;
  cred.gid = 65533;
  cred.ngroups = 2;
  cred.groups[0] = 65533;
  cred.groups[1] = 65532;
  FILE *outP = nullptr;
  FILE *inP = nullptr;
  int pid = 0;
  ASSERT_EQ(SCN.dualPipeOpen("/usr/bin/id -u; /usr/bin/id -g; /usr/bin/id -G", &outP, &inP, &pid,
                             nullptr, 0, &cred),
            E_OK);
  fclose(inP);
  EXPECT_EQ(readAll(outP), "65534\n65533\n65533 65532\n");
  EXPECT_EQ(SCN.pipeClose(outP, pid), 0);

  // Credentials that cannot be taken never run the command as the daemon.
  cred.ngroups = EXT_CRED_MAX_GROUPS + 1;
  ASSERT_EQ(SCN.dualPipeOpen("print ran", &outP, &inP, &pid, nullptr, 0, &cred), E_OK);
  fclose(inP);
  EXPECT_EQ(readAll(outP), "");
  EXPECT_EQ(SCN.pipeClose(outP, pid), 1);
}

TEST(SigChildNotifyEnv, InsecureEntriesAreThoseWithTheListedBeginnings)
{
  for (const char *e : {"IFS= ", "PWD=/", "ENV=/etc/kshrc", "ENVX=1", "PATH=/bin", "PATHX=1",
                        "LIBPATH=/lib", "LD_LIBRARY_PATH=/x", "LD_PRELOAD=x", "ELF_LD_X=1",
                        "AOUT_LD_X=1", "_RLD_ROOT=/"})
    EXPECT_EQ(isInsecureEnv(e), 1) << e;
  for (const char *e : {"HOME=/root", "LANG=C", "XPATH=1", "ld_preload=x", "LD=1", "", "I=1"})
    EXPECT_EQ(isInsecureEnv(e), 0) << e;
}

TEST(SigChildNotifyEnv, ParseEnvironKeepsTheSecureEntriesInOrder)
{
  std::string block = envBlock({"A=1", "PATH=/bin", "", "B=2", "LD_X=3", "C=3"});
  block += "D=unterminated";
  char **envP = parseEnviron(block.data(), int(block.size()));
  ASSERT_NE(envP, nullptr);
  std::vector<std::string> got;
  for (char **p = envP; *p != nullptr; p++)
  {
    EXPECT_TRUE(*p >= block.data() && *p < block.data() + block.size());
    got.push_back(*p);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
  delete[] envP;

  envP = parseEnviron(block.data(), 0);
  ASSERT_NE(envP, nullptr);
  EXPECT_EQ(envP[0], nullptr);
  delete[] envP;
}

TEST_F(SigChildNotifyTest, DumpShowsTheCountersAndTheRegisteredChildren)
{
  Gate gate;
  int pid = gatedChild(gate, "dumped child", 0);
  ASSERT_GT(pid, 0);
  std::string out = capturedOutput([] { SCN.dump(); });
  char line[128];
  snprintf(line, sizeof(line), "\n    SigChildNotify: 0x%lX TableP 0x%lX maxClients 8\n",
           reinterpret_cast<unsigned long>(&SCN), reinterpret_cast<unsigned long>(SCN.scnTableP));
  EXPECT_EQ(out.rfind(line, 0), 0u) << out;
  // A taken slot keeps the ready bit: 0x1 | 0x2 taken | 0x4 child recorded.
  snprintf(line, sizeof(line), "state 0x7 pid %d child %d rc 0 rtnP 0x0\n           dumped child\n",
           gettid(), pid);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find("      add "), std::string::npos) << out;
  EXPECT_NE(out.find("      callbacks (0/0) wait4slot "), std::string::npos) << out;
  gate.open();
  int status;
  EXPECT_EQ(SCN.waitpid(pid, &status), pid);
  EXPECT_EQ(capturedOutput([] { SCN.dump(); }).find("dumped child"), std::string::npos);
}

TEST_F(SigChildNotifyDeathTest, MisuseFailsItsChecks)
{
  struct Case
  {
    const char *what;
    std::function<void()> call;
    const char *text;
  };
  const Case cases[] = {
    {"set without the mutex", [] { SCN.setClient(0, 1, nullptr, nullptr); },
     "tableMutex.isLockedByCaller()"},
    {"slot outside the table",
     [] {
       SCN.addClient("x");
       SCN.cancelClient(SCN.SCN_TableSize);
     },
     "(slot >= 0) && (slot < SCN_TableSize)"},
    {"another thread's slot",
     [] {
       int slot = SCN.addClient("x");
       SCN.scnTableP[slot].pid = -5;
       SCN.setClient(slot, 1, nullptr, nullptr);
     },
     "scnTableP[slot].pid == pid"},
    {"a child waited for twice",
     [] {
       int pid = SCN.fork("twice");
       if (pid == 0)
         _exit(0);
       int rc, status;
       SCN.waitClient(pid, &rc, &status);
       SCN.waitClient(pid, &rc, &status);
     },
     "(s.state & (SCN_STATE_WAITING | SCN_STATE_DONE)) == 0"},
    {"removing a child not waited for",
     [] {
       Gate gate;
       int pid = gatedChild(gate, "not waited for", 0);
       SCN.removeClient(pid);
     },
     "scnTableP[i].state & 0x00000040"},
  };
  for (const Case &c : cases)
    EXPECT_DEATH(c.call(), quoted(c.text)) << c.what;
}

}  // namespace
