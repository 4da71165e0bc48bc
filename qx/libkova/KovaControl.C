// What the library's calls share (KovaControl.h).
#include "qx/libkova/KovaControl.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "qx/tasking/linux/kxTransport.h"

namespace {

const char *const kDevice = "/dev/ss0";

// A mountinfo field up to the next blank, its octal escapes ("\040")
// undone; the position after it.
const char *field(const char *p, std::string *outP)
{
  outP->clear();
  while (*p == ' ')
    p++;
  while (*p != '\0' && *p != ' ' && *p != '\n')
  {
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7')
    {
      outP->push_back(static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0')));
      p += 4;
      continue;
    }
    outP->push_back(*p++);
  }
  return p;
}

const char *baseName(const char *device)
{
  return strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
}

}  // namespace

int kovaControl(unsigned cmd, uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3)
{
  const int dev = ctlOpenPrivate(kDevice);
  if (dev < 0)
    return -1;
  uint64_t w[5] = {w0, w1, w2, w3, 0};
  errno = 0;
  const int rc = ctlIoctlPrivate(dev, cmd, reinterpret_cast<unsigned long>(w), true);
  const int saved = errno;
  ctlClosePrivate(dev);
  errno = saved;
  return rc;
}

uint64_t kovaAddr(const void *p)
{
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

int kovaFileControl(int fd, int cmd, void *dataP)
{
  const int rc = kovaControl(53, static_cast<uint64_t>(fd), static_cast<uint32_t>(cmd), kovaAddr(dataP), 0);
  if (rc == 0)
    return 0;
  // The module's negative answers carry no error number of their own.
  if (errno == 0)
    errno = EIO;
  return -1;
}

int kovaHandleControl(kova_fssnap_handle_t *fsP, int cmd, void *dataP)
{
  std::lock_guard<std::mutex> g(fsP->devLock);
  if (fsP->dev < 0)
  {
    fsP->dev = ctlOpenPrivate(kDevice);
    if (fsP->dev < 0)
      return -1;
  }
  uint64_t w[5] = {static_cast<uint64_t>(fsP->fd), static_cast<uint32_t>(cmd), kovaAddr(dataP), 0, 0};
  errno = 0;
  const int rc = ctlIoctlPrivate(fsP->dev, 53, reinterpret_cast<unsigned long>(w), true);
  if (rc == 0)
    return 0;
  const int saved = errno != 0 ? errno : EIO;
  // A connection that failed as a connection is not used again.
  if (saved == EPIPE || saved == ECONNRESET || saved == ENOTCONN)
  {
    ctlClosePrivate(fsP->dev);
    fsP->dev = -1;
  }
  errno = saved;
  return -1;
}

void kovaHandleDisconnect(kova_fssnap_handle_t *fsP)
{
  std::lock_guard<std::mutex> g(fsP->devLock);
  if (fsP->dev >= 0)
    ctlClosePrivate(fsP->dev);
  fsP->dev = -1;
}

int kovaFail(int err)
{
  errno = err;
  return -1;
}

void *kovaLowAlloc(size_t bytes)
{
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED)
  {
    errno = ENOMEM;
    return nullptr;
  }
  if (reinterpret_cast<uintptr_t>(p) + bytes > 0xFFFFFFFFu)
  {
    munmap(p, bytes);
    errno = ENOMEM;
    return nullptr;
  }
  return p;
}

void kovaLowFree(void *p, size_t bytes)
{
  if (p != nullptr)
    munmap(p, bytes);
}

uint32_t kovaAddr32(const void *p)
{
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

bool kovaMountOfLine(const char *line, const char *device, std::string *mountPointP)
{
  // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
  std::string id, parent, devno, root, mountPoint, type, source;
  const char *p = field(line, &id);
  p = field(p, &parent);
  p = field(p, &devno);
  p = field(p, &root);
  p = field(p, &mountPoint);
  const char *sep = strstr(p, " - ");
  if (sep == nullptr || root != "/" || mountPoint.empty())
    return false;
  p = field(sep + 3, &type);
  field(p, &source);
  if (type != "fuse.brix" || strcmp(baseName(source.c_str()), baseName(device)) != 0)
    return false;
  *mountPointP = mountPoint;
  return true;
}
