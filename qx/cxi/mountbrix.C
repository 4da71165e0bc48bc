// mount.brix: the mount helper that mount(8) runs for "mount -t brix DEV
// DIR": asks the host (admin socket, root only) to mount the file system.
// Called as "mount.brix DEV DIR [-sfnv] [-o OPTIONS]"; the options go to
// the module unparsed.  Exit status 0 when mounted, 32 when the mount
// failed (what the daemon's mount printed, its reasons, then this helper's
// own line, on standard error), 1 for a usage error.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "qx/cxi/AdminServer.h"

namespace {

constexpr int kUsage = 1;
constexpr int kMountFailed = 32;

bool plainWord(const char *s)
{
  if (*s == '\0')
    return false;
  for (; *s != '\0'; s++)
    if (static_cast<unsigned char>(*s) <= ' ')
      return false;
  return true;
}

}  // namespace

int main(int argc, char **argv)
{
  const char *adminPath = getenv("CXI_ADMIN") ? getenv("CXI_ADMIN") : CXI_ADMIN_PATH;
  if (argc < 3)
  {
    fprintf(stderr, "usage: mount.brix DEVICE DIRECTORY [-sfnv] [-o OPTIONS]\n");
    return kUsage;
  }
  const char *dev = argv[1], *dir = argv[2];
  std::string opts;
  for (int i = 3; i < argc; i++)
  {
    if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
      opts += (opts.empty() ? "" : ",") + std::string(argv[++i]);
    else if (argv[i][0] != '-')
    {
      fprintf(stderr, "mount.brix: unexpected argument %s\n", argv[i]);
      return kUsage;
    }
  }
  if (!plainWord(dev) || !plainWord(dir) || (!opts.empty() && !plainWord(opts.c_str())))
  {
    fprintf(stderr, "mount.brix: the device, directory and options may not hold blanks\n");
    return kUsage;
  }
  char real[4096];
  if (realpath(dir, real) == nullptr)
  {
    fprintf(stderr, "mount.brix: %s: %s\n", dir, strerror(errno));
    return kMountFailed;
  }
  std::string req = std::string("mount ") + dev + " " + real + " " + (opts.empty() ? "-" : opts);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", adminPath);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
  {
    fprintf(stderr, "mount.brix: cannot reach the host at %s: %s\n", adminPath, strerror(errno));
    return kMountFailed;
  }
  if (req.size() >= 4096 || send(fd, req.data(), req.size(), 0) < 0)
  {
    fprintf(stderr, "mount.brix: request too long\n");
    return kMountFailed;
  }
  static char buf[4096];
  ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
  close(fd);
  if (n <= 0)
  {
    fprintf(stderr, "mount.brix: no answer from the host\n");
    return kMountFailed;
  }
  buf[n] = '\0';
  if (strncmp(buf, "ok", 2) == 0)
    return 0;
  // "error ERRNO TEXT\n", then what the daemon's mount printed: its
  // reasons come first.
  int err = 0, used = 0;
  if (sscanf(buf, "error %d %n", &err, &used) < 1)
    used = 0;
  const size_t lineEnd = strcspn(buf, "\n");
  if (buf[lineEnd] == '\n')
  {
    buf[lineEnd] = '\0';
    fputs(buf + lineEnd + 1, stderr);
  }
  fprintf(stderr, "mount.brix: cannot mount %s on %s: %s (%s)\n", dev, real, strerror(err), buf + used);
  return kMountFailed;
}
