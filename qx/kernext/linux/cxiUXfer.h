// The module's copies between a page-pool data buffer and the memory of a
// read or write request.  Under the host layer the request's memory is the
// FUSE reply or request buffer, or the memory of a process calling through
// the control device; the layer's user-memory copies reach either.
#ifndef QX_KERNEXT_LINUX_CXIUXFER_H
#define QX_KERNEXT_LINUX_CXIUXFER_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"

class Buffer;

// A data buffer attached for copies: where its bytes are and how many.
struct cxiIOBufferAttachment_t
{
  char *dataP;
  int32_t dataLen;
};

// Attaches the buffer's memory as the buffer records it.  The record is
// the daemon's: 214 when it names no memory of the page pool or no bytes
// (the attachment is then empty).
[[nodiscard]] Errno cxiAttachIOBuffer(const Buffer *bufP, cxiIOBufferAttachment_t *attP);
void cxiDetachIOBuffer(cxiIOBufferAttachment_t *attP);

// Directions of cxiUXfer.
enum : int
{
  CXI_UIO_TO_CALLER = 0,    // a read: kernel bytes into the request
  CXI_UIO_FROM_CALLER = 1,  // a write: the request's bytes into the kernel
};

// Moves n bytes between kernP and the request, advancing its pieces, its
// offset and its residual count by what was moved.  0; EINVAL (host) when
// n is negative, exceeds the residual count or the pieces, or the request
// is malformed; the layer's host error of a failed copy (the request then
// shows what was moved before it).
int cxiUXfer(char *kernP, int32_t n, int direction, cxiUio_t *uioP);

#endif
