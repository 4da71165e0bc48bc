// A line client of a daemon's monitor socket, as any monitor program
// would be: it sends request lines and reads the framed responses.
#ifndef TESTS_SUPPORT_MONCLIENT_H
#define TESTS_SUPPORT_MONCLIENT_H

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/Eventually.h"

class MonClient
{
 public:
  explicit MonClient(const std::string &path)
  {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0)
    {
      close(fd);
      fd = -1;
    }
  }
  ~MonClient()
  {
    if (fd >= 0)
      close(fd);
  }
  bool ok() const { return fd >= 0; }
  void send(const std::string &bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Takes what has arrived; false once the daemon has closed the socket.
  bool pump()
  {
    struct pollfd p = {fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1)
    {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
      {
        closed = true;
        return false;
      }
      got.append(buf, size_t(n));
    }
    return true;
  }
  // Everything received once it holds `text`; what arrived so far when it
  // never does.
  std::string waitFor(const std::string &text)
  {
    (void)eventually([&] { pump(); return got.find(text) != std::string::npos; });
    return got;
  }
  // The lines of the response to `request` (sent by the caller), from its
  // begin line to its end line.
  std::vector<std::string> response(const std::string &request)
  {
    const std::string begin = "_response_ begin " + request + "\n";
    waitFor(begin);
    size_t at = got.find(begin);
    std::vector<std::string> lines;
    if (at == std::string::npos)
      return lines;
    (void)eventually([&] { pump(); return got.find("_response_ end\n", at) != std::string::npos; });
    size_t end = got.find("_response_ end\n", at);
    if (end == std::string::npos)
      return lines;
    std::string body = got.substr(at + begin.size(), end - at - begin.size());
    for (size_t p = 0, nl; (nl = body.find('\n', p)) != std::string::npos; p = nl + 1)
      lines.push_back(body.substr(p, nl - p));
    got.erase(0, end + strlen("_response_ end\n"));
    return lines;
  }
  std::vector<std::string> ask(const std::string &request)
  {
    send(request + "\n");
    return response(request);
  }
  int fd = -1;
  std::string got;
  bool closed = false;
};

#endif
