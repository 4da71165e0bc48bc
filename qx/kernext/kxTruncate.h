// The module's size changes of a file through the daemon: truncate (slot
// 27) and clear, which frees the blocks of a byte range without changing
// the size (slot 26), and the internal forms the attribute change shares.
#ifndef QX_KERNEXT_KXTRUNCATE_H
#define QX_KERNEXT_KXTRUNCATE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class kovaNode_t;
struct BRIXVInfo;
struct ext_cred_t;
struct kovaVfsData_t;

// The daemon's answer when the file changed under a truncate that checked
// its size: the truncate is sent again.
const Errno E_TRUNC_SIZE_CHANGED = 681;
// A change to a file of a snapshot, which is read-only.
const Errno E_SNAPSHOT_READ_ONLY = 30;

// Sets the node's size to newSize within the begun operation.  Without a
// per-open record the file is opened for writing for this call and closed
// again.  30 for a file of a snapshot, 27 (with signal 25) past the
// largest file size, 52 for a record whose mount went stale.
[[nodiscard]] Errno ftruncInternal(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags,
                                   int64_t newSize, BRIXVInfo *vinfoP, const ext_cred_t *credP);
// Frees [offset, offset + length) of the node's file through the record;
// the write share taken for it stays with the open.  22 for a negative
// offset or length or no record, 30 for a file of a snapshot, 52 for a
// stale record.
[[nodiscard]] Errno fclearInternal(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags,
                                   int64_t offset, int64_t length, BRIXVInfo *vinfoP, const ext_cred_t *credP);

// Slot 27: the record must be given; dmEvents 0 suppresses DMAPI events.
// A host error number.
int kovaFtrunc(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int64_t newSize, BRIXVInfo *vinfoP,
               const ext_cred_t *credP, unsigned dmEvents);
// Slot 26 (also on a read-only mount: the daemon refuses an open that
// may not write).  A host error number.
int kovaFclear(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags, int64_t offset, int64_t length,
               BRIXVInfo *vinfoP, const ext_cred_t *credP);

#endif
