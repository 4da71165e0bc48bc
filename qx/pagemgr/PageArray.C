// The file-backed paged array (PageArray.h).
#include "qx/pagemgr/PageArray.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <numeric>

#include "qx/classes/basic/ErrnoHost.h"
#include "qx/classes/basic/logAssert.h"

namespace {

const size_t MaxDirLen = 1012;

char *mapAt(int fd, int64_t len, int64_t offset)
{
  void *p = mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

}  // namespace

PageArray::PageArray()
{
  init();
}

PageArray::~PageArray()
{
  releaseBackingFile();
}

void PageArray::init()
{
  interest = waiters = locking = 0;
  fd = -1;
  windowBase = nullptr;
  fileSize = bytesWritten = windowLen = 0;
  rowLen = nRows = elemSize = 0;
  windowFirst = -1;
  windowCount = nElements = capacity = 0;
}

int64_t PageArray::setDim(int elemSize_, int rowLen_, int nRows_)
{
  if (elemSize_ <= 0 || rowLen_ <= 0 || nRows_ <= 0)
    return -1;
  const int64_t n = static_cast<int64_t>(rowLen_) * nRows_;
  if (fd >= 0 && n * elemSize_ > fileSize)
    return -1;
  elemSize = elemSize_;
  rowLen = rowLen_;
  nRows = nRows_;
  nElements = capacity = n;
  windowCount = fd >= 0 ? windowLen / elemSize : n;
  return n;
}

int64_t PageArray::setDimRow(int64_t nElements_, int elemSize_, int rowLen_)
{
  if (nElements_ < 0 || elemSize_ <= 0 || rowLen_ <= 0)
    return -1;
  const int64_t c = nElements_ + rowLen_ - nElements_ % rowLen_;
  if (c / rowLen_ > INT32_MAX || c > INT64_MAX / elemSize_ || (fd >= 0 && c * elemSize_ > fileSize))
    return -1;
  capacity = c;
  nRows = static_cast<int>(c / rowLen_);
  nElements = nElements_;
  elemSize = elemSize_;
  rowLen = rowLen_;
  if (fd >= 0)
    windowCount = windowLen / elemSize;
  return c;
}

Errno PageArray::clearBackingFile()
{
  if (fd < 0)
    return E_NOENT;
  struct stat st;
  if (fstat(fd, &st) != 0)
    return cxiErrno();
  const size_t bufLen = st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : 4096;
  std::unique_ptr<char[]> zeros(new (std::nothrow) char[bufLen]());
  if (zeros == nullptr)
    return E_NOMEM;
  bytesWritten = 0;
  for (int64_t off = 0; off < fileSize; off += static_cast<int64_t>(bufLen))
  {
    ssize_t n = pwrite(fd, zeros.get(), bufLen, static_cast<off_t>(off));
    if (n > 0)
      bytesWritten += n;
  }
  return bytesWritten < fileSize ? E_NOSPC : E_OK;
}

int64_t PageArray::roundWindow(int64_t len) const
{
  if (len >= bytesWritten)
    return bytesWritten;
  return len / granule() * granule();
}

int64_t PageArray::granule() const
{
  return std::lcm(static_cast<int64_t>(sysconf(_SC_PAGESIZE)), static_cast<int64_t>(elemSize));
}

// The first window at offset 0: windowSize when it maps, else the largest
// length that does (by bisection), each made a whole number of granules.
Errno PageArray::mapWindow(int64_t windowSize)
{
  int64_t asked = 0;
  if (windowSize > 0)
  {
    // At least one granule: a smaller window could never move.
    const int64_t len = asked = roundWindow(std::max(windowSize, granule()));
    if (len > 0 && (windowBase = mapAt(fd, len, 0)) != nullptr)
    {
      windowLen = len;
      return E_OK;
    }
  }
  int64_t lo = 0, hi = windowSize > 0 ? asked - 1 : bytesWritten, best = 0;
  while (lo <= hi)
  {
    const int64_t len = lo + (hi - lo) / 2 > 0 ? lo + (hi - lo) / 2 : hi;
    if (len <= 0)
      break;
    char *p = mapAt(fd, len, 0);
    if (p != nullptr)
    {
      munmap(p, static_cast<size_t>(len));
      best = len;
      lo = len + 1;
    }
    else
      hi = len - 1;
  }
  const int64_t len = roundWindow(best);
  if (len <= 0 || (windowBase = mapAt(fd, len, 0)) == nullptr)
    return E_INVAL;
  windowLen = len;
  return E_OK;
}

Errno PageArray::createBackingFile(int64_t fileSize_, const char *dir, unsigned lockFlag, int64_t windowSize)
{
  if (dir == nullptr || strlen(dir) > MaxDirLen)
    return KovaErrno(ENAMETOOLONG);
  if (fileSize_ <= 0)
    return E_INVAL;
  char path[MaxDirLen + 16];
  snprintf(path, sizeof(path), "%s/fidoXXXXXX", dir);
  fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0)
  {
    Errno err = cxiErrno();
    init();
    return err;
  }
  // No name from here on: the file goes when the descriptor closes, also
  // when the process is killed.
  if (unlink(path) != 0)
  {
    Errno err = cxiErrno();
    releaseBackingFile();
    return err;
  }
  fileSize = fileSize_;
  if (nElements == 0)
  {
    // No dimensions: 4-byte elements filling the file, rows of one.
    elemSize = 4;
    rowLen = 1;
    nRows = static_cast<int>(std::min<int64_t>(fileSize / 4, INT32_MAX));
    nElements = capacity = fileSize / 4;
  }
  Errno err = clearBackingFile();
  if (err == E_OK)
    err = mapWindow(windowSize);
  if (err != E_OK)
  {
    releaseBackingFile();
    return err;
  }
  windowFirst = 0;
  locking = windowLen != bytesWritten && lockFlag != 0 ? 1 : 0;
  windowCount = windowLen / elemSize;
  return E_OK;
}

void PageArray::releaseBackingFile()
{
  LOGASSERT(interest == 0);
  if (windowBase != nullptr)
    munmap(windowBase, static_cast<size_t>(windowLen));
  if (fd >= 0)
    close(fd);
  init();
}

// With the mutex held (when locking) and no element out: the window moved
// to hold element k; null, the array left unmapped, when it cannot be.
void *PageArray::moveWindow(int64_t k)
{
  munmap(windowBase, static_cast<size_t>(windowLen));
  windowBase = nullptr;
  windowFirst = k / windowCount * windowCount;
  windowBase = mapAt(fd, windowLen, windowFirst * elemSize);
  if (windowBase == nullptr)
  {
    windowFirst = -1;
    windowCount = 0;
  }
  return windowBase;
}

void *PageArray::getIJthObject(int64_t i, int64_t j)
{
  if (i < 0 || j < 0 || elemSize <= 0 || rowLen <= 0)
    return nullptr;
  const int64_t k = i + j * rowLen;
  if (k > INT64_MAX / elemSize - 1 || (k + 1) * elemSize > fileSize)
    return nullptr;
  if (locking != 0)
    mutex.acquire();
  void *result = nullptr;
  while (windowBase != nullptr && windowCount > 0)
  {
    if (k >= windowFirst && k < windowFirst + windowCount)
    {
      result = windowBase + (k - windowFirst) * elemSize;
      if (locking != 0)
        interest++;
      break;
    }
    if (interest != 0 && locking != 0)
    {
      waiters++;
      (void)remapCond.wait(0, "Waiting to remap PageArray.");
      waiters--;
      continue;
    }
    if (moveWindow(k) == nullptr)
      break;
  }
  if (locking != 0)
    mutex.release();
  return result;
}

void PageArray::putIJthObject(int64_t, int64_t)
{
  if (locking == 0)
    return;
  mutex.acquire();
  LOGASSERT(interest > 0);
  if (--interest == 0 && waiters != 0)
    remapCond.broadcast(E_OK);
  mutex.release();
}
