// cxiadm: sends one request to the host's admin socket and prints the reply.
// Exit status 0 for "ok", 1 for an error reply, 2 when the host is not there.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "qx/cxi/AdminServer.h"

int main(int argc, char **argv)
{
  const char *path = getenv("CXI_ADMIN") ? getenv("CXI_ADMIN") : CXI_ADMIN_PATH;
  if (argc < 2)
  {
    fprintf(stderr, "usage: cxiadm REQUEST [ARGS...]\n");
    return 2;
  }
  std::string req;
  for (int i = 1; i < argc; i++)
    req += (i > 1 ? " " : "") + std::string(argv[i]);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
  {
    fprintf(stderr, "cxiadm: cannot reach the host at %s: %s\n", path, strerror(errno));
    return 2;
  }
  if (send(fd, req.data(), req.size(), 0) < 0)
    return 2;
  static char buf[1 << 16];
  ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
  close(fd);
  if (n <= 0)
  {
    fprintf(stderr, "cxiadm: no reply\n");
    return 2;
  }
  buf[n] = '\0';
  fputs(buf, stdout);
  return strncmp(buf, "ok", 2) == 0 ? 0 : 1;
}
