// A fake daemon for the tool side's tests: the queued request is taken
// from a stand-in of the queue, and the test connects back to the tool's
// socket and plays the daemon's records, while the tool runs in the test's
// main thread.
#ifndef QX_CFGMGR_TESTS_FAKECMDDAEMON_H
#define QX_CFGMGR_TESTS_FAKECMDDAEMON_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qx/cfgmgr/CmdPrintFormat.h"
#include "qx/cfgmgr/CmdRecords.h"
#include "qx/cfgmgr/CmdSocketIO.h"
#include "qx/cfgmgr/CommandObj.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/tasking/SharedSegment.h"
#include "tests/support/Eventually.h"

namespace fakecmd {

const uint32_t kGeneration = 0x1234;

inline std::mutex queued;
inline std::vector<std::pair<long, std::string>> requests;

inline int captureSend(int, const void *recP, size_t textLen, int)
{
  const auto *rec = static_cast<const MsgQueueRecord *>(recP);
  std::lock_guard<std::mutex> g(queued);
  requests.push_back({rec->mtype, std::string(rec->mtext, textLen)});
  return 0;
}

// The request as the daemon reads it: the first word from the type, the
// rest from the text.
inline InitMessage takeRequest(size_t *lengthP)
{
  InitMessage m = {};
  *lengthP = 0;
  (void)eventually([&] {
    std::lock_guard<std::mutex> g(queued);
    if (requests.empty())
      return false;
    uint32_t word = static_cast<uint32_t>(requests.front().first);
    memcpy(&m, &word, 4);
    memcpy(reinterpret_cast<char *>(&m) + 4, requests.front().second.data(), requests.front().second.size());
    *lengthP = requests.front().second.size() + 4;
    requests.erase(requests.begin());
    return true;
  });
  return m;
}

inline std::string control(int kind, uint32_t a, uint32_t b)
{
  CmdControlRecord r = cmdControlRecord(static_cast<uint8_t>(kind), a, b);
  return std::string(reinterpret_cast<char *>(&r), sizeof r);
}

// A print record of `kind` with the format and its items.
inline std::string print(int kind, const char *format, ...)
{
  char buf[CMD_PRINT_MAX];
  int len = 0;
  va_list ap;
  va_start(ap, format);
  EXPECT_EQ(remotePrintFormat(kind, buf, sizeof buf, &len, kind == CMD_GETS ? 64 : 0, -1, -1, format, ap), E_OK);
  va_end(ap);
  return std::string(buf, len);
}

inline void put(int fd, const std::string &s)
{
  ASSERT_EQ(writeFully(fd, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
}
inline std::string get(int fd, int n)
{
  std::string s(n, '\0');
  s.resize(std::max(0, readFully(fd, s.data(), n)));
  return s;
}

class FakeCmdDaemonTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    segP = static_cast<SharedSeg *>(calloc(1, sizeof(SharedSeg)));
    SharedSegmentBase = reinterpret_cast<char *>(segP);
    segP->msgQueueId = 7;
    segP->daemonGeneration = kGeneration;
    savedSend = msgQueuePlatform.msgsnd;
    msgQueuePlatform.msgsnd = captureSend;
    requests.clear();
    savedAttach = daemonAttachPlatform;
    daemonAttachPlatform = {[]() -> Errno { return E_OK; }, []() {}};
    CommandObj::recheckP = [](int) -> Errno {
      rechecks++;
      return E_OK;
    };
    rechecks = 0;
  }
  void TearDown() override
  {
    msgQueuePlatform.msgsnd = savedSend;
    daemonAttachPlatform = savedAttach;
    SharedSegmentBase = nullptr;
    free(segP);
    CommandObj::periodMs = 30000;
  }

  // Runs the tool with `args` while `daemon` plays the other side on the
  // connection it opened (after the hello unless it sends its own).
  struct Outcome
  {
    int rc;
    std::string out, err;
    InitMessage req;  // the last request
    size_t length;
    std::vector<InitMessage> all;
  };
  Outcome run(std::vector<std::string> args, const std::string &routing,
              std::function<void(int fd, const InitMessage &req)> daemon, bool hello = true,
              const char *input = nullptr, int inputLen = 0, const std::string &stdinText = "")
  {
    return runTool(
      [&](int argc, char **argv) {
        CommandObj c;
        return c.runCommand(4, routing.c_str(), argc, argv, nullptr, input, inputLen);
      },
      args, daemon, hello, stdinText);
  }

  // Runs `tool` on `args` while the fake daemon answers `exchanges`
  // requests, each with `daemon`.
  Outcome runTool(std::function<int(int, char **)> tool, std::vector<std::string> args,
                  std::function<void(int fd, const InitMessage &req)> daemon, bool hello = true,
                  const std::string &stdinText = "", int exchanges = 1)
  {
    Outcome o = {};
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE *savedIn = stdin;
    FILE *in = fmemopen(const_cast<char *>(stdinText.c_str()), stdinText.size() + 1, "r");
    if (!stdinText.empty())
      stdin = in;
    std::thread d([&] {
      for (int i = 0; i < exchanges; i++)
      {
        o.req = takeRequest(&o.length);
        if (o.length == 0)
          return;
        o.all.push_back(o.req);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = o.req.toolAddr;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        if (hello)
          put(fd, control(CMD_HELLO, 0, o.req.toolPid));
        daemon(fd, o.req);
        close(fd);
      }
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.rc = tool(static_cast<int>(argv.size()) - 1, argv.data());
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    d.join();
    stdin = savedIn;
    fclose(in);
    return o;
  }

  DaemonAttachPlatform savedAttach = {};
  SharedSeg *segP = nullptr;
  int (*savedSend)(int, const void *, size_t, int) = nullptr;
  static inline int rechecks = 0;
};

}  // namespace fakecmd

#endif
