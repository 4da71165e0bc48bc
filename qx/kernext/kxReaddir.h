// The module's listing of a directory (slot 32) and reading of a symbolic
// link's target (slot 33), both from the blocks in the shared buffer
// cache, with no request to the daemon but the block and token fetches of
// the locks they take.
#ifndef QX_KERNEXT_KXREADDIR_H
#define QX_KERNEXT_KXREADDIR_H

#include <stdint.h>

#include "qx/cxi/cxi.h"

// Slot 32: hands the entries of the directory nodeP from *offsetP on to
// fillP (with fillCtxP) until it has no room or the directory ends;
// *offsetP becomes the offset of the next call (0x7FFFFFFF at the end).
// Offsets 0 and 1 start the directory with "."; a removed directory lists
// nothing.  A host error number: 0 (also when not even one entry fit);
// ENOTDIR for a node that is no directory; EINVAL for a null argument or
// an offset no listing handed out; ENOMEM; EIO for a damaged directory
// (an error-log entry written).
int kovaReaddir(void *vfsP, void *nodeP, void *fillCtxP, cxiFillDir_t fillP, int64_t *offsetP, int context);

// Slot 33: copies the target of the symbolic link nodeP (at most the
// length of the request's first vector) there, advancing the request.  A
// host error number: EINVAL for a node that is no symbolic link or a bad
// request, EIO for a link whose data contradicts its size.
int kovaReadlink(void *vfsP, void *nodeP, cxiUio_t *uioP);

#endif
