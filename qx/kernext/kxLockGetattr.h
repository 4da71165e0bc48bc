// The getattr lock every attribute load of the module goes through: the
// file's open file held with its mutex and a read (or xw) mode on its
// inode lock object, and its attributes.
#ifndef QX_KERNEXT_KXLOCKGETATTR_H
#define QX_KERNEXT_KXLOCKGETATTR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxLockInode.h"

class KernelOperation;
class OpenFile;
struct kovaVfsData_t;


// lockGetattr flags.
enum : int
{
  LGA_XW = 0x1,       // take xw instead of the read mode
  LGA_NFS = 0x2,      // an NFS open's access
  LGA_COMPACT = 0x4,  // a compacted (stat-cache) object may answer
  LGA_NO_WAIT = 0x8,  // never ask the daemon nor wait for the lock: 201 instead
};

// The lookup details of a file found without a directory.
extern const LookupDetails kInitialLookupDetails;

// Locks the file and fills *vaP.  On 0: *ofPP is the full open file with
// one hold and its mutex held, the mode taken is in *wlP; the file id gets
// the inode's generation and the open file's fileset.  On an error nothing
// is held and *vaP carries only the file system id, the inode number and a
// link count of 1.
[[nodiscard]] Errno lockGetattr(KernelOperation *kopP, kovaVfsData_t *vfsP, FileUID *fileIdP, int flags,
                                const LookupDetails *detailsP, WhatLocked *wlP, OpenFile **ofPP, cxiVattr_t *vaP);

// Ends what lockGetattr left held: the mode, the hold and the mutex.
void unlockGetattr(OpenFile *ofP, const WhatLocked &wl);

#endif
