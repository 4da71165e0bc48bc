#include "qx/kernext/linux/cxiUXfer.h"

#include <errno.h>

#include "qx/kernext/base/kaddr.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/tasking/linux/cxiShSeg.h"

namespace {

// Pieces of one request at most: a FUSE request has one, a vectored call
// of a process at most the host's IOV_MAX.
constexpr int32_t kMaxIovecs = 1024;

}  // namespace

Errno cxiAttachIOBuffer(const Buffer *bufP, cxiIOBufferAttachment_t *attP)
{
  attP->dataP = nullptr;
  attP->dataLen = 0;
  if (bufP == nullptr)
    return E_VALIDATE;
  const uint32_t addr = bufP->getDataAddr();
  const int32_t len = bufP->getDataLen();
  if (addr < PAGE_POOL_BASE || len <= 0 || static_cast<uint64_t>(addr) + static_cast<uint64_t>(len) > 0xFFFFFFFFull)
    return E_VALIDATE;
  attP->dataP = kPtr<char>(addr);
  attP->dataLen = len;
  return E_OK;
}

void cxiDetachIOBuffer(cxiIOBufferAttachment_t *attP)
{
  attP->dataP = nullptr;
  attP->dataLen = 0;
}

int cxiUXfer(char *kernP, int32_t n, int direction, cxiUio_t *uioP)
{
  if (uioP == nullptr || n < 0 || n > uioP->uio_resid || uioP->uio_iovcnt < 0 || uioP->uio_iovcnt > kMaxIovecs ||
      (n > 0 && (kernP == nullptr || uioP->uio_iov == nullptr)) ||
      (direction != CXI_UIO_TO_CALLER && direction != CXI_UIO_FROM_CALLER))
    return EINVAL;
  while (n > 0)
  {
    // Used-up pieces are passed over; running out of them is a request
    // whose residual count does not match its pieces.
    if (uioP->uio_iovcnt == 0)
      return EINVAL;
    cxiIovec_t *iovP = uioP->uio_iov;
    if (iovP->iov_len == 0)
    {
      uioP->uio_iov++;
      uioP->uio_iovcnt--;
      continue;
    }
    const int32_t chunk = iovP->iov_len < static_cast<unsigned long>(n) ? static_cast<int32_t>(iovP->iov_len) : n;
    const int rc = direction == CXI_UIO_TO_CALLER ? cxiCopyOut(kernP, iovP->iov_base, static_cast<unsigned long>(chunk))
                                                  : cxiCopyIn(iovP->iov_base, kernP, static_cast<unsigned long>(chunk));
    if (rc != 0)
      return rc;
    iovP->iov_base = static_cast<char *>(iovP->iov_base) + chunk;
    iovP->iov_len -= static_cast<unsigned long>(chunk);
    uioP->uio_offset += chunk;
    uioP->uio_resid -= chunk;
    kernP += chunk;
    n -= chunk;
  }
  return 0;
}
