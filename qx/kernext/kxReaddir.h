// The module's listing of a directory (slot 32) and reading of a symbolic
// link's target (slot 33), both from the blocks in the shared buffer
// cache, with no request to the daemon but the block and token fetches of
// the locks they take.
#ifndef QX_KERNEXT_KXREADDIR_H
#define QX_KERNEXT_KXREADDIR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/records/kxFattrRecords.h"

class KernelOperation;
struct kovaVfsData_t;
class kovaNode_t;

// Directory read calls of the node (the monitor's "_dir_"); each mount
// counts its own as well (kovaVfsData_t::readdirCalls).
extern uint64_t kReaddirCalls;

// Where the module's own listing puts its entries (myFillDir): a user
// buffer of bufLen bytes at bufP, of which `used` are filled, and the
// entries placed so far; copyErr the Errno of a copy to the buffer that
// failed (0 while none did).
struct MyFillDirState
{
  uint32_t count;
  void *bufP;
  uint64_t bufLen;
  uint64_t used;
  Errno copyErr;
};

// The module's fill function (a MyFillDirState as the context): the entry
// goes to the user buffer when it ends before the buffer's end (a record
// that would end exactly there is not written); 0, or -1 when it does not
// fit or cannot be copied.
int myFillDir(void *ctxP, const char *nameP, int nameLen, int64_t offset, uint32_t inodeNum, uint32_t mode,
              uint32_t gen);

// Slot 32: hands the entries of the directory nodeP from *offsetP on to
// fillP (with fillCtxP) until it has no room or the directory ends;
// *offsetP becomes the offset of the next call (0x7FFFFFFF at the end).
// Offsets 0 and 1 start the directory with "."; a removed directory lists
// nothing.  A host error number: 0 (also when not even one entry fit);
// ENOTDIR for a node that is no directory; EINVAL for a null argument or
// an offset no listing handed out; ENOMEM; EIO for a damaged directory
// (an error-log entry written).  Without a fill function the entries go
// to myFillDir with fillCtxP a MyFillDirState.
int kovaReaddir(void *vfsP, void *nodeP, void *fillCtxP, cxiFillDir_t fillP, int64_t *offsetP, int context);

// The same within the caller's begun operation (the read-directory-by-
// inode command); an Errno.
[[nodiscard]] Errno kReaddirInOp(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *dirP, void *fillCtxP,
                                 cxiFillDir_t fillP, int64_t *offsetP, int context);

// Slot 33: copies the target of the symbolic link nodeP (at most the
// length of the request's first vector) there, advancing the request.  A
// host error number: EINVAL for a node that is no symbolic link or a bad
// request, EIO for a link whose data contradicts its size.
int kovaReadlink(void *vfsP, void *nodeP, cxiUio_t *uioP);

#endif
