// The user library (libkova.h).
#include "qx/libkova/libkova.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/KovaControl.h"

namespace {

// A command on pathP's O_PATH descriptor.
int onPath(const char *pathP, unsigned cmd, uint64_t w1, const void *p2, const void *p3)
{
  if (pathP == nullptr)
  {
    errno = EFAULT;
    return -1;
  }
  const int fd = open(pathP, O_PATH | O_CLOEXEC);
  if (fd < 0)
    return -1;
  const int rc = kovaControl(cmd, static_cast<uint64_t>(fd), w1, kovaAddr(p2), kovaAddr(p3));
  const int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

}  // namespace

int kova_getacl(const char *pathP, int flags, void *aclP)
{
  return onPath(pathP, kKovaCmdGetAcl, static_cast<uint32_t>(flags), aclP, nullptr) == 0 ? 0 : -1;
}

int kova_putacl(const char *pathP, int flags, void *aclP)
{
  return onPath(pathP, kKovaCmdPutAcl, static_cast<uint32_t>(flags), aclP, nullptr) == 0 ? 0 : -1;
}

int qxattr(const char *pathP, int cmd, void *resultP, void *secondP)
{
  return onPath(pathP, kKovaCmdPathAttr, static_cast<uint32_t>(cmd), resultP, secondP) == 0 ? 0 : -1;
}

int qxfattr(int fd, int cmd, void *dataP, int *resultP)
{
  const int rc = kovaControl(kKovaCmdFileControl, static_cast<uint64_t>(fd), static_cast<uint32_t>(cmd), kovaAddr(dataP),
                             kovaAddr(resultP));
  if (rc == 0)
    return 0;
  // The module's negative answers carry no error number of their own.
  if (errno == 0)
    errno = EIO;
  return errno;
}

int kova_fcntl(int fd, void *directivesP)
{
  return qxfattr(fd, IO_HINTS, directivesP, nullptr) == 0 ? 0 : -1;
}
