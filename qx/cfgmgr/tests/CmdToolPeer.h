// The tool's end of a command connection for unit tests: the daemon side
// writes its records to fd(); lines() reads what has arrived and prints
// each print record as the tool would (its format with the decoded items).
#ifndef QX_CFGMGR_TESTS_CMDTOOLPEER_H
#define QX_CFGMGR_TESTS_CMDTOOLPEER_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/CmdPrintFormat.h"
#include "qx/cfgmgr/CmdRecords.h"
#include "qx/cfgmgr/CmdTerminal.h"

class CmdToolPeer
{
 public:
  CmdToolPeer()
  {
    // The daemon's end prints through the command layer, as in the
    // daemon, when the code under test prints only through the thread
    // library's services.
    cmdTerminalInstall();
    int sv[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0)
    {
      daemonEnd = sv[0];
      toolEnd = sv[1];
    }
  }
  ~CmdToolPeer()
  {
    if (daemonEnd >= 0)
      close(daemonEnd);
    if (toolEnd >= 0)
      close(toolEnd);
  }
  CmdToolPeer(const CmdToolPeer &) = delete;
  CmdToolPeer &operator=(const CmdToolPeer &) = delete;

  int fd() const { return daemonEnd; }
  int tool() const { return toolEnd; }

  // A record as the tool sees it.
  struct Record
  {
    int kind;
    int set = 0, number = 0;
    std::string format;
    std::string text;  // the format printed with the items
  };

  // Every record that has arrived, each print record as its text; other
  // records as "<kind N>".
  std::vector<std::string> lines()
  {
    std::vector<std::string> out;
    for (const Record &r : records())
      out.push_back(r.text);
    return out;
  }

  std::vector<Record> records()
  {
    std::string bytes;
    char buf[8192];
    for (;;)
    {
      ssize_t n = recv(toolEnd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0)
        break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    std::vector<Record> out;
    size_t at = 0;
    while (bytes.size() - at >= sizeof(CmdPrintHead))
    {
      CmdPrintHead h;
      memcpy(&h, bytes.data() + at, sizeof h);
      if (h.kind == CMD_NLS || h.kind == CMD_GETS || h.kind == CMD_STRERROR)
      {
        // A request for a word, a line or an error's text of the tool: no
        // text of its own.
        out.push_back({h.kind, 0, 0, "", ""});
        at += sizeof h + h.formatLen.get() + h.argLen.get() + h.strLen.get();
        continue;
      }
      if (h.kind != CMD_STDOUT && h.kind != CMD_STDERR)
      {
        out.push_back({h.kind, 0, 0, "", "<kind " + std::to_string(h.kind) + ">"});
        at += sizeof(CmdControlRecord);
        continue;
      }
      size_t fmtLen = h.formatLen.get(), area = h.argLen.get() + h.strLen.get();
      const char *fmt = bytes.data() + at + sizeof h;
      std::vector<CmdPrintItem> items;
      std::string text;
      if (cmdDecodePrintItems(fmt, fmt + fmtLen, static_cast<int>(h.argLen.get()),
                              static_cast<int>(h.strLen.get()), &items) != E_OK ||
          cmdRenderPrint(fmt, items, &text) != E_OK)
        text = "<bad record>";
      out.push_back({h.kind, static_cast<int>(h.set.get()), static_cast<int>(h.number.get()),
                     std::string(fmt, fmtLen ? fmtLen - 1 : 0), text});
      at += sizeof h + fmtLen + area;
    }
    return out;
  }
  // Queues n pairs of answers "yes", "no" to the daemon's word requests
  // (a listing asks for both before it prints).
  void answerYesNo(int pairs)
  {
    for (int i = 0; i < pairs; i++)
      for (const char *w : {"yes", "no"})
        answer(CMD_NLS, 0, w);
  }
  // Queues the answer of kind (CMD_NLS, CMD_GETS...) with its error and
  // text.
  void answer(int kind, int32_t error, const std::string &text)
  {
    CmdAnswer a;
    a.kind.set(static_cast<uint32_t>(kind));
    a.error.set(static_cast<uint32_t>(error));
    a.value.set(static_cast<uint32_t>(text.size()));
    std::string s(reinterpret_cast<const char *>(&a), sizeof a);
    s += text;
    ASSERT_EQ(send(toolEnd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
  // All texts joined.
  std::string text()
  {
    std::string s;
    for (const std::string &l : lines())
      s += l;
    return s;
  }

 private:
  int daemonEnd = -1;
  int toolEnd = -1;
};

// A tool's listening socket on the loopback address, for the daemon to
// connect back to.
class CmdToolListener
{
 public:
  CmdToolListener()
  {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      ADD_FAILURE() << "tool socket: " << strerror(errno);
  }
  ~CmdToolListener() { close(fd); }
  CmdToolListener(const CmdToolListener &) = delete;
  CmdToolListener &operator=(const CmdToolListener &) = delete;

  // The daemon's connection, or -1 when none comes within a generous limit.
  int accept()
  {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1)
      return -1;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    struct timeval tv = {60, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
  }

  int fd = -1;
  sockaddr_in addr = {};
};

#endif
