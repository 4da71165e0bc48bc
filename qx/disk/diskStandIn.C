// STAND-IN: see diskStandIn.h.
#include "qx/disk/diskStandIn.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "qx/classes/basic/logAssert.h"

Errno Disk::openFile(const char *path, bool readOnly)
{
  closeFile();
  int fd = open(path, (readOnly ? O_RDONLY : O_RDWR | O_DSYNC) | O_CLOEXEC);
  if (fd < 0)
    return KovaErrno(errno);
  fileHandle = fd;
  online = 1;
  return E_OK;
}

void Disk::closeFile()
{
  if (fileHandle >= 0)
    close(fileHandle);
  fileHandle = -1;
  online = 0;
}

Errno Disk::doIO(DiskOperation op, int diskNum, long long sector, int nSectors, Buffer *bufP,
                 BufferType bufType, char *dataP, cxiXmem_t *xmemP, int bufOffset, int ioFlags,
                 unsigned failDiskOnError, unsigned dmsExempt, int tag32, long long tag64)
{
  if (!isOnline())
    return E_DISK_NOT_OPEN;
  LOGASSERT_TEXT(bufP != nullptr, "bufP != NULL");
  LOGASSERT_TEXT(nSectors > 0, "nSectors > 0");
  int64_t nBytes = static_cast<int64_t>(nSectors) * getSectorSize();
  LOGASSERT_TEXT(bufP->getDataLen() - bufOffset >= nBytes, "bufP->getDataLen() >= nBytes");
  char *p = reinterpret_cast<char *>(static_cast<uintptr_t>(bufP->getDataAddr())) + bufOffset;
  off_t offset = static_cast<off_t>(sector) * getSectorSize();
  for (int64_t done = 0; done < nBytes;)
  {
    ssize_t n = op == DiskRead
                  ? pread(fileHandle, p + done, static_cast<size_t>(nBytes - done), offset + done)
                  : pwrite(fileHandle, p + done, static_cast<size_t>(nBytes - done), offset + done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return KovaErrno(errno);
    // A read beyond the end of the file: the sectors are not there.
    if (n == 0)
      return E_IO;
    done += n;
  }
  return E_OK;
}
