#include "qx/cxi/AdminServer.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "qx/cxi/CtlServer.h"
#include "qx/cxi/Dms.h"
#include "qx/cxi/FuseSession.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/TraceReader.h"

namespace cxi {

namespace {

int adminFd = -1;

// A reply is one message that cxiadm reads whole.
constexpr size_t kTraceReplyBytes = 60000;

// One request on its own thread, so that a long request (a hook that
// waits) does not hold up the others.
void *adminConnection(void *p)
{
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(p));
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
  bool stop = false;
  if (n > 0)
  {
    buf[n] = '\0';
    std::string r = adminRequest(buf, stop);
    send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  }
  close(fd);
  if (stop)
    kill(getpid(), SIGTERM);
  return nullptr;
}

void *adminMain(void *)
{
  for (;;)
  {
    int fd = accept4(adminFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
    {
      if (errno == EINTR)
        continue;
      return nullptr;
    }
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0)
    {
      std::string r = adminReply(EPERM, "the admin socket is for root only");
      send(fd, r.data(), r.size(), MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, adminConnection, reinterpret_cast<void *>(static_cast<intptr_t>(fd))) != 0)
      adminConnection(reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    pthread_attr_destroy(&attr);
  }
}

}  // namespace

// A failure's body, when it has one, says more of why.
std::string adminReply(int err, const std::string &msg, const std::string &body)
{
  if (err != 0)
    return "error " + std::to_string(err) + " " + msg + "\n" + body;
  return "ok " + msg + "\n" + body;
}

bool adminParseInt(const std::string &s, long &v)
{
  if (s.empty())
    return false;
  char *end = nullptr;
  errno = 0;
  v = strtol(s.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0';
}

std::string adminRequest(const std::string &req, bool &stop)
{
  std::istringstream in(req);
  std::vector<std::string> w;
  for (std::string t; in >> t;)
    w.push_back(t);
  if (w.empty())
    return adminReply(EINVAL, "empty request");
  ModuleManager &m = moduleManager();
  std::string msg;
  const std::string &op = w[0];
  if (op == "status" && w.size() == 1)
  {
    std::ostringstream o;
    o << m.status() << "clients: " << ctlClients() << "\n"
      << "refused: " << ctlRefused() << "\n"
      << "pinnedBytes: " << pinnedBytesInUse() << "\n"
      << "traceLevels:";
    for (int c = 0; c < CXI_TRACE_CLASSES; c++)
      if (TraceFlagsP[c] != 0)
        o << " " << c << "=" << static_cast<int>(TraceFlagsP[c]);
    o << "\n"
      << "traceFlushes: " << traceFlushes.load() << "\n";
    return adminReply(0, "status", o.str());
  }
  if (op == "load" && w.size() == 2)
  {
    int rc = m.load(w[1], msg);
    return adminReply(rc, msg);
  }
  if (op == "unload" && w.size() == 1)
  {
    if (vfsMountCount() > 0)
      return adminReply(EBUSY, "file systems are mounted");
    int rc = m.unload(msg);
    return adminReply(rc, msg);
  }
  long v;
  if (op == "configure" && w.size() == 2 && adminParseInt(w[1], v))
  {
    int rc = m.configure(static_cast<int>(v), msg);
    return adminReply(rc, msg);
  }
  if (op == "symbols" && w.size() == 1)
    return adminReply(0, "symbols", m.symbols());
  if (op == "trace" && w.size() == 2 && w[1] == "clear")
  {
    traceRing().clear();
    return adminReply(0, "trace cleared");
  }
  if (op == "trace" && w.size() <= 2 && (w.size() == 1 || (adminParseInt(w[1], v) && v >= 0)))
    return adminReply(0, "trace", traceRing().dump(w.size() == 2 ? static_cast<uint64_t>(v) : 0, kTraceReplyBytes));
  if (op == "dms" && w.size() == 2 && w[1] == "status")
    return adminReply(0, "dms armed " + dmsStatus());
  // The mount helper's request: device, mount point, options ("-": none).
  // A failure's body is what the daemon's mount printed.
  if (op == "mount" && w.size() == 4)
  {
    std::string helperText;
    int rc = vfsMount(w[1], w[2], w[3], msg, helperText);
    return adminReply(rc, msg, rc != 0 ? helperText : "");
  }
  // An unmount of a mount point, "force" as umount -f.
  if (op == "unmount" && (w.size() == 2 || (w.size() == 3 && w[2] == "force")))
  {
    int rc = vfsUnmount(w[1], w.size() == 3, msg);
    return adminReply(rc, msg);
  }
  if (op == "mounts" && w.size() == 1)
    return adminReply(0, "mounts", vfsMounts() + "notifier: " + vfsNotifierStatus() + "\n");
  if (op == "stop" && w.size() == 1)
  {
    stop = true;
    return adminReply(0, "stopping");
  }
  std::string out;
  if (adminTestRequest(req, w, out))
    return out;
  return adminReply(EINVAL, "unknown request: " + req);
}

bool adminServerStart(const std::string &path)
{
  adminFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (adminFd < 0)
    return false;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path))
    return false;
  strcpy(sa.sun_path, path.c_str());
  unlink(path.c_str());
  mode_t old = umask(077);
  int rc = bind(adminFd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
  umask(old);
  if (rc != 0 || listen(adminFd, 16) != 0)
  {
    hostLog("cannot serve %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  pthread_t t;
  if (pthread_create(&t, nullptr, adminMain, nullptr) != 0)
    return false;
  pthread_detach(t);
  return true;
}

}  // namespace cxi
