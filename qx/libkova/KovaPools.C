// The storage pools of a file system (libkova.h).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/KovaControl.h"
#include "qx/libkova/libkova.h"

namespace {

// More pools than a file system can have: a count above it is not the
// module's.
const int kMostPools = 4096;
const size_t kPoolNameBytes = 256;

// Command cmd on pathP with the pool arguments and `extra` bytes after
// them, all below 4 GB; the arguments back in *argsP, the bytes in outP.
int poolCommand(const char *pathP, int cmd, cxiStatFsPoolArgs_t *argsP, size_t extra, void *outP)
{
  if (pathP == nullptr)
    return kovaFail(EFAULT);
  const size_t bytes = sizeof *argsP + extra;
  char *lowP = static_cast<char *>(kovaLowAlloc(bytes));
  if (lowP == nullptr)
    return -1;
  const int fd = open(pathP, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int rc = -1;
  if (fd >= 0)
  {
    argsP->bufLen = static_cast<uint32_t>(extra);
    argsP->bufP = extra > 0 ? kovaAddr32(lowP + sizeof *argsP) : 0;
    memcpy(lowP, argsP, sizeof *argsP);
    rc = kovaFileControl(fd, cmd, lowP);
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  if (rc == 0)
  {
    memcpy(argsP, lowP, sizeof *argsP);
    if (outP != nullptr)
      memcpy(outP, lowP + sizeof *argsP, extra);
  }
  const int saved = errno;
  kovaLowFree(lowP, bytes);
  errno = saved;
  return rc;
}

}  // namespace

int kova_statfspool(const char *pathP, int *poolIdP, unsigned options, int *nPoolsP, kova_statfspool_rec *bufP)
{
  if (options != 0 || nPoolsP == nullptr || (bufP != nullptr && (poolIdP == nullptr || *nPoolsP <= 0)))
    return kovaFail(EINVAL);
  cxiStatFsPoolArgs_t a = {};
  if (bufP == nullptr)
  {
    if (poolCommand(pathP, KOVA_STATFSPOOL, &a, 0, nullptr) != 0)
      return -1;
    if (a.count < 0 || a.count > kMostPools)
      return kovaFail(EIO);
    *nPoolsP = a.count;
    return 0;
  }
  const int want = *nPoolsP < kMostPools ? *nPoolsP : kMostPools;
  a.poolId = *poolIdP;
  a.count = want;
  if (poolCommand(pathP, KOVA_STATFSPOOL, &a, static_cast<size_t>(want) * sizeof *bufP, bufP) != 0)
    return -1;
  if (a.count < 0 || a.count > want || a.poolId < -1)
    return kovaFail(EIO);
  *poolIdP = a.poolId;
  *nPoolsP = a.count;
  return 0;
}

int kova_getpoolname(const char *pathP, int poolId, char *bufP, int bufLen)
{
  if (bufP == nullptr || bufLen <= 0)
    return kovaFail(EINVAL);
  char name[kPoolNameBytes + 1] = {};
  cxiStatFsPoolArgs_t a = {};
  a.poolId = poolId;
  // The last byte is never offered: the name ends within the buffer.
  if (poolCommand(pathP, KOVA_GETPOOLNAME, &a, kPoolNameBytes, name) != 0)
    return -1;
  if (memchr(name, '\0', kPoolNameBytes) == nullptr)
    return kovaFail(EIO);
  const size_t len = strlen(name);
  if (len + 1 > static_cast<size_t>(bufLen))
    return kovaFail(ENOSPC);
  memcpy(bufP, name, len + 1);
  return 0;
}
