#include "qx/pmon/exporter/EEListener.h"

#include <errno.h>
#include <stddef.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/pmon/exporter/EEConnType.h"
#include "qx/pmon/exporter/EventsExporter.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const uint32_t kQxcMagic = 0xF3689038u;
const int kBacklog = 128;
// A TCP client that connects and says nothing holds the listener this long
// at most.
const HiResTime kGreetingWait(5, 0);

uint32_t wordAt(const uint8_t *bytes, int i)
{
  return LoadBe32(bytes + 4 * i);
}

bool setCommonOptions(int sock)
{
  int on = 1;
  struct linger lin = {1, 0};  // a close resets instead of lingering
  return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         setsockopt(sock, SOL_SOCKET, SO_LINGER, &lin, sizeof lin) == 0;
}

void failed(const char *step, int *sockP)
{
  TRACE_X(TRACE_eventsExporter, 1, 0, "EE listener: %s failed: errno %d", step, errno);
  if (*sockP >= 0)
    close(*sockP);
  *sockP = -1;
}

Errno greetingHandshake(int sock)
{
  uint8_t buf[kEEGreetingLen];
  HiResTime wait = kGreetingWait;
  Errno err = E_OK;
  int n = Thread::read(sock, buf, sizeof buf, &wait, &err);
  if (!eeGreetingValid(buf, n))
    return 120;
  uint8_t reply[kEEGreetingReplyLen] = {};
  uint32_t magic = HostToBe32(kQxcMagic);
  memcpy(reply, &magic, sizeof magic);
  int sent = Thread::write(sock, reply, sizeof reply, nullptr, nullptr, &err);
  return sent == kEEGreetingReplyLen ? E_OK : 120;
}

void acceptLoop(int listenSock, int type)
{
  for (;;)
  {
    int sock = Thread::coAccept(listenSock, nullptr, nullptr);
    if (sock < 0)
      continue;
    int on = 1;
    if (!setCommonOptions(sock) ||
        (type == eeExporterPort && setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0))
    {
      close(sock);
      continue;
    }
    if (type == eeExporterPort && (eventsExporter_edpc.load() == 0 || greetingHandshake(sock) != E_OK))
    {
      TRACE_X(TRACE_eventsExporter, 1, 0, "EE: disallow bxpmon EE port connection on port %d, sock %d",
              eventsExporterTcpPort, sock);
      close(sock);
      continue;
    }
    (void)EventsExporter::init(sock, type);
  }
}

}  // namespace

bool eeGreetingValid(const uint8_t *bytes, int n)
{
  return n == kEEGreetingLen && wordAt(bytes, 0) == kQxcMagic && wordAt(bytes, 5) == 12 &&
         wordAt(bytes, 7) == 7 && wordAt(bytes, 9) == 2;
}

void eeListenNamed(const char *path, int *sockP)
{
  struct sockaddr_un sun{};
  if (strlen(path) >= sizeof sun.sun_path || strrchr(path, '/') == nullptr)
    return failed("path", sockP);
  // The folder of the socket is the node's own; an old socket file of an
  // earlier daemon goes.
  std::string dir(path, strrchr(path, '/') - path);
  (void)mkdir(dir.c_str(), 0755);
  (void)unlink(path);
  *sockP = Thread::socket(AF_UNIX, SOCK_STREAM, 0);
  if (*sockP < 0)
    return failed("socket", sockP);
  if (!setCommonOptions(*sockP))
    return failed("setsockopt", sockP);
  sun.sun_family = AF_UNIX;
  strcpy(sun.sun_path, path);
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + strlen(path) + 1);
  if (bind(*sockP, reinterpret_cast<sockaddr *>(&sun), len) != 0)
    return failed("bind", sockP);
  if (chmod(path, 0600) != 0)
    return failed("chmod", sockP);
  if (listen(*sockP, kBacklog) != 0)
    return failed("listen", sockP);
  acceptLoop(*sockP, eeNamedSocket);
}

void eeListenTcp(int port, int *sockP)
{
  if (port <= 0 || port > 65535)
    return failed("port", sockP);
  *sockP = Thread::socket(AF_INET, SOCK_STREAM, 0);
  if (*sockP < 0)
    return failed("socket", sockP);
  if (!setCommonOptions(*sockP))
    return failed("setsockopt", sockP);
  struct sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = listenOnAllInterfaces ? htonl(INADDR_ANY) : myNodeAddr.toIpAddr().value();
  if (bind(*sockP, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
    return failed("bind", sockP);
  if (listen(*sockP, kBacklog) != 0)
    return failed("listen", sockP);
  acceptLoop(*sockP, eeExporterPort);
}
