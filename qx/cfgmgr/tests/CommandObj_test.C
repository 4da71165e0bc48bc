// The relay client against a fake daemon: the test takes the queued
// request, connects back to the tool's socket and plays the daemon's
// records, while the tool's exchange runs in the test's main thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qx/cfgmgr/CommandObj.h"
#include "qx/cfgmgr/tests/FakeCmdDaemon.h"
#include "qx/cfgmgr/CmdPrintFormat.h"
#include "qx/cfgmgr/CmdRecords.h"
#include "qx/cfgmgr/CmdSocketIO.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/cfgmgr/ToolErrorLog.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/SharedSegment.h"

namespace {

using namespace fakecmd;
using CommandObjTest = FakeCmdDaemonTest;

TEST_F(CommandObjTest, RequestArgumentsPrintingAndStatus)
{
  std::string argsSeen;
  Outcome o = run({"qxlsfs", "fs1"}, "fs1", [&](int fd, const InitMessage &req) {
    put(fd, control(CMD_GETPARAMS, 0, req.toolPid));
    CmdArgsHead h;
    memcpy(&h, get(fd, 16).data(), 16);
    EXPECT_EQ(h.code.get(), 4u);
    EXPECT_EQ(h.argc.get(), 2u);
    EXPECT_EQ(h.pid.get(), static_cast<uint32_t>(req.toolPid));
    argsSeen = get(fd, static_cast<int>(h.length.get()));
    put(fd, print(CMD_STDOUT, "%s has %d disks\n", "fs1", 2));
    put(fd, print(CMD_STDERR, "%s\n", "to stderr"));
    put(fd, control(CMD_STATUS, 2, req.toolPid));
  });
  EXPECT_EQ(o.rc, KovaToSystemErrno(2));
  EXPECT_EQ(o.out, "fs1 has 2 disks\n");
  EXPECT_EQ(o.err, "to stderr\n");
  EXPECT_EQ(argsSeen, std::string("qxlsfs\0fs1\0", 11));
  // The request: type 3, code 4, reply queue -1, the socket address, the
  // pid, "fs1"; its length the word's plus 36.
  EXPECT_EQ(o.length, 3u + 36);
  EXPECT_EQ(o.req.hdr.kind, 3);
  EXPECT_EQ(o.req.hdr.code, 4);
  EXPECT_EQ(o.req.hdr.generation, kGeneration);
  EXPECT_EQ(o.req.replyQueue, -1);
  EXPECT_EQ(o.req.toolAddr.sin_family, AF_INET);
  EXPECT_NE(o.req.toolAddr.sin_port, 0);
  EXPECT_EQ(o.req.toolPid, getpid());
  EXPECT_STREQ(o.req.routing, "fs1");
}

TEST_F(CommandObjTest, RoutingWordLengthAndGreetings)
{
  Outcome o = run({"qxlsfs"}, std::string(228, 'w'), [](int fd, const InitMessage &req) {
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  });
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.length, 264u);

  // Too long: refused before anything is sent.
  CommandObj c;
  char *argv[] = {const_cast<char *>("qxlsfs")};
  EXPECT_EQ(c.runCommand(4, std::string(229, 'w').c_str(), 1, argv, nullptr, nullptr, 0), EINVAL);
  EXPECT_TRUE(requests.empty());

  o = run({"qxlsfs"}, "", [](int fd, const InitMessage &req) { put(fd, control(CMD_HELLO, 0, req.toolPid + 1)); },
          false);
  EXPECT_EQ(o.rc, KovaToSystemErrno(72));
  EXPECT_NE(o.err.find("Failed to connect to file system daemon: "), std::string::npos) << o.err;
  o = run({"qxlsfs"}, "", [](int fd, const InitMessage &req) { put(fd, control(CMD_HELLO, 0, req.toolPid).substr(0, 15)); },
          false);
  EXPECT_EQ(o.rc, EINVAL);
}

TEST_F(CommandObjTest, YesNoAnswers)
{
  struct Case
  {
    std::string typed;
    int value;
    int questions;
    bool complaint;
  } cases[] = {
    {"y\n", 1, 1, false},     {"ye\n", 1, 1, false},    {"yes\n", 1, 1, false},
    {"n\n", 0, 1, false},     {"no\n", 0, 1, false},    {"noa\n", 2, 1, false},
    {"noall\n", 2, 1, false}, {"maybe\nyes\n", 1, 2, true}, {"\nno\n", 0, 2, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.typed);
    int32_t value = -1;
    Outcome o = run({"qxdelfs", "fs1"}, "fs1", [&](int fd, const InitMessage &req) {
      put(fd, print(CMD_YESNO, "Delete %s? ", "fs1"));
      CmdAnswer a;
      std::string s = get(fd, 12);
      ASSERT_EQ(s.size(), 12u);
      memcpy(&a, s.data(), 12);
      EXPECT_EQ(a.kind.get(), static_cast<uint32_t>(CMD_YESNO));
      EXPECT_EQ(a.error.get(), 0u);
      value = static_cast<int32_t>(a.value.get());
      put(fd, control(CMD_STATUS, 0, req.toolPid));
    }, true, nullptr, 0, c.typed);
    EXPECT_EQ(value, c.value);
    size_t n = 0;
    for (size_t at = o.err.find("Delete fs1? "); at != std::string::npos; at = o.err.find("Delete fs1? ", at + 1))
      n++;
    EXPECT_EQ(n, static_cast<size_t>(c.questions)) << o.err;
    EXPECT_EQ(o.err.find("Incorrect response.  Valid responses are \"no\", \"yes\", or \"noall\"") != std::string::npos,
              c.complaint) << o.err;
  }
}

TEST_F(CommandObjTest, FilesAreSentJoinedBySeparators)
{
  char dir[] = "/tmp/kovacmdXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/desc";
  struct Case
  {
    const char *prog;
    const char *text;
    std::string sent;
  } cases[] = {
    {"qxadddisk", "a;b\n# x\n\nc\n", std::string("a;;b;c\0", 7)},
    {"/usr/bin/qxlsfileset", "x,y\n* skipped\nz  \n", std::string("x,,y,z\0", 7)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.prog);
    FILE *f = fopen(file.c_str(), "w");
    fputs(c.text, f);
    fclose(f);
    std::string got;
    Outcome o = run({c.prog, "fs1", "-F", file}, "fs1", [&](int fd, const InitMessage &req) {
      put(fd, control(CMD_GETFILE, 0, req.toolPid));
      CmdArgsHead h;
      memcpy(&h, get(fd, 16).data(), 16);
      got = get(fd, static_cast<int>(h.length.get()));
      put(fd, control(CMD_STATUS, 0, req.toolPid));
    });
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(got, c.sent);
  }
  unlink(file.c_str());
  rmdir(dir);
}

TEST_F(CommandObjTest, BadRecordsEditorAndInput)
{
  for (int kind : {0, 15})
  {
    Outcome o = run({"qxlsfs"}, "", [&](int fd, const InitMessage &req) { put(fd, control(kind, 0, req.toolPid)); });
    EXPECT_EQ(o.rc, KovaToSystemErrno(E_BADMSG));
    EXPECT_EQ(o.err, "Unexpected message from file system daemon.\n");
  }
  // A print record whose format has a conversion the walker does not know.
  Outcome o = run({"qxlsfs"}, "", [&](int fd, const InitMessage &req) {
    std::string r = print(CMD_STDOUT, "%d\n", 5);
    r[40] = 'p';  // "%p"
    r[41] = '%';
    put(fd, r);
  });
  EXPECT_EQ(o.rc, KovaToSystemErrno(E_BADMSG));

  setenv("EDITOR", "vi", 1);
  o = run({"qxedquota"}, "", [&](int fd, const InitMessage &) {
    CmdPrintHead h = {};
    h.magic = 3;
    h.kind = CMD_EDIT;
    h.formatLen.set(5);
    h.answerLimit.set(100);
    put(fd, std::string(reinterpret_cast<char *>(&h), sizeof h) + std::string("text\0", 5));
  });
  unsetenv("EDITOR");
  EXPECT_EQ(o.rc, KovaToSystemErrno(710));
  EXPECT_EQ(o.err, "EDITOR environment variable must be full pathname.\n");

  // Input data: exactly what is asked for; more than is held is refused.
  std::string got;
  o = run({"qxchpolicy"}, "", [&](int fd, const InitMessage &req) {
    CmdReadRequest r = {};
    r.head = cmdControlRecord(CMD_READ, 0, 0);
    r.want.set(4);
    put(fd, std::string(reinterpret_cast<char *>(&r), sizeof r));
    got = get(fd, 8 + 4);
    r.want.set(10);
    put(fd, std::string(reinterpret_cast<char *>(&r), sizeof r));
    got += get(fd, 8);
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  }, true, "abcdefgh", 8);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(got, std::string("\0\0\0\x0e\0\0\0\0abcd\0\0\0\x0e\0\0\0\x16", 20));
}

// The editor exchange: the text reaches the editor's file whole and the
// edited text comes back (the file is a plain file, not a socket).
TEST_F(CommandObjTest, TheEditorEditsTheTextAndItComesBack)
{
  char script[] = "/tmp/kova-editor-XXXXXX";
  int sfd = mkstemp(script);
  ASSERT_GE(sfd, 0);
  const std::string body = "#!/bin/sh\nsed -i 's/hard = 0K/hard = 1M/' \"$1\"\n";
  ASSERT_EQ(write(sfd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(sfd);
  ASSERT_EQ(chmod(script, 0700), 0);
  setenv("EDITOR", script, 1);
  const std::string text = "header\nfs1: blocks in use: 0K, limits (soft = 0K, hard = 0K)\n";
  std::string edited;
  uint32_t error = 99;
  Outcome o = run({"qxedquota", "-u", "1000"}, "", [&](int fd, const InitMessage &req) {
    CmdPrintHead h = {};
    h.magic = CMD_MAGIC;
    h.kind = CMD_EDIT;
    h.formatLen.set(static_cast<uint32_t>(text.size() + 1));
    h.answerLimit.set(1000);
    put(fd, std::string(reinterpret_cast<char *>(&h), sizeof h) + text + std::string(1, '\0'));
    CmdAnswer a;
    std::string s = get(fd, 12);
    ASSERT_EQ(s.size(), 12u);
    memcpy(&a, s.data(), 12);
    error = a.error.get();
    edited = get(fd, static_cast<int>(a.value.get()));
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  });
  unsetenv("EDITOR");
  unlink(script);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(edited, std::string("header\nfs1: blocks in use: 0K, limits (soft = 0K, hard = 1M)\n") + '\0');
}

TEST_F(CommandObjTest, NoConnectionEndsAfterElevenPeriods)
{
  CommandObj::periodMs = 10;
  CommandObj c;
  char *argv[] = {const_cast<char *>("qxlsfs")};
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.runCommand(4, "", 1, argv, nullptr, nullptr, 0), ETIMEDOUT);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rechecks, 10);
  EXPECT_NE(err.find("Failed to connect to file system daemon: "), std::string::npos);
}

// The daemon the request was queued for ends before it connects: the tool
// re-checks at once instead of at the end of a period (an hour here).
TEST_F(CommandObjTest, TheDaemonsEndIsRecheckedAtOnce)
{
  pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0)
  {
    for (;;)
      pause();
  }
  segP->daemonPid = daemon;
  CommandObj::periodMs = 3600 * 1000;
  CommandObj::recheckP = [](int) -> Errno {
    rechecks++;
    return 72;
  };
  std::atomic<int> rc{-1};
  testing::internal::CaptureStderr();
  std::thread tool([&] {
    CommandObj c;
    char *argv[] = {const_cast<char *>("qxlsfs")};
    rc = c.runCommand(4, "", 1, argv, nullptr, nullptr, 0);
  });
  size_t length = 0;
  takeRequest(&length);
  EXPECT_GT(length, 0u);
  // Killed and not yet reaped: a zombie has ended too.
  kill(daemon, SIGKILL);
  bool ended = eventually([&] { return rc != -1; });
  waitpid(daemon, nullptr, 0);
  EXPECT_TRUE(ended);
  if (!ended)
  {
    tool.detach();
    testing::internal::GetCapturedStderr();
    return;
  }
  tool.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, KovaToSystemErrno(72));
  EXPECT_EQ(rechecks, 1);
  EXPECT_NE(err.find("Failed to connect to file system daemon: "), std::string::npos) << err;
}

}  // namespace

namespace {

std::vector<std::string> logged;
void captureLine(int, const char *line)
{
  logged.push_back(line);
}
void printLine(int, const char *line)
{
  fprintf(stderr, "syslog: %s\n", line);
}

std::string expand(const char *format, ...)
{
  char buf[ELOG_TEXT_MAX];
  va_list ap;
  va_start(ap, format);
  toolExpandFormat(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

TEST(ToolErrorLog, ExpansionAndEntries)
{
  EXPECT_EQ(expand("[%8s]", "abc"), "[abc     ]");
  EXPECT_EQ(expand("[%8s]", "abcdefghij"), "[abcdefgh]");
  EXPECT_EQ(expand("[%5s]", "abcdefghij"), "[abcdefgh]");  // widths go up to a multiple of 4
  EXPECT_EQ(expand("%d %s", -5, "x"), "-5 x");
  const unsigned char bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(expand("%5h", bytes), "\n 01 02 03 04 05 06 07 08 \n");

  toolSyslogP = captureLine;
  toolProgramName = "qxtest";
  logged.clear();
  EXPECT_EQ(LOGSPECIFIC(0, BRIX_DISKFAIL, 9, "", "fs1", 5, "d1"), 0);
  EXPECT_EQ(logGenIF(0, "f.C", 12, 3, 4, nullptr, nullptr, 7), 0);
  EXPECT_EQ(logged, (std::vector<std::string>{
                      "Error=BRIX_DISKFAIL, ID=0x9C6C05FA, Tag=9:   Disk failure.  Volume fs1. rc = 5. Physical volume d1",
                      "qxtest: Error=BRIX_GENERIC, ID=0x30D9195E, Tag=7",
                      "Generic error in f.C line 12  retCode 3, reasonCode 4"}));
}

TEST(ToolErrorLogDeathTest, AToolAssertionLogsAndAborts)
{
  EXPECT_DEATH(
    {
      toolSyslogP = printLine;
      toolProgramName = "qxtest";
      logAssertFailed(0, "f.C", 12, 1, 2, 7, nullptr, "n > 0");
    },
    "syslog: qxtest: Error=BRIX_GENERIC, ID=0x30D9195E, Tag=7\nsyslog: Generic error in f.C line 12  "
    "retCode 1, reasonCode 2\n.*n > 0");
}

}  // namespace
