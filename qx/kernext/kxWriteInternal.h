// What the write entry, its fast path and its full path share.
#ifndef QX_KERNEXT_KXWRITEINTERNAL_H
#define QX_KERNEXT_KXWRITEINTERNAL_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"

class BufferDesc;
class KernelOperation;
class OpenFile;
class StripeGroup;
struct BRIXVInfo;
struct kovaVfsData_t;

// The signal a write beyond the largest file size sends (SIGXFSZ).
const int SIGXFSZ_NUMBER = 25;
// The buffer the daemon handed over still lacks data or space.
const Errno E_BUFFER_NOT_READY = 39;

// A file's data not yet copied into the newest snapshot, while there is a
// snapshot to copy it into (none once every snapshot is deleted).
bool dataCopyDue(uint32_t dataCopiedSnapId, StripeGroup *sgP);

// The file's size as the cached inode has it (a whole 64-bit load).
int64_t fileSizeOf(const OpenFile *ofP);

// The open file of a per-open record whose instance still belongs to the
// mount's current version: 52 when it went stale or was cut loose, 22
// for a mount index out of range or a record that leads outside the
// segment.
[[nodiscard]] Errno openedFileOf(kovaVfsData_t *vfsP, const BRIXVInfo *vinfoP, OpenFile **ofPP);

// Whether the caller may write the file's data: 9 for a special caller
// (context above 3) on a file that is not a regular user file, 1 for a
// quota file.
[[nodiscard]] Errno checkWritableFile(KernelOperation *kopP, const OpenFile *ofP, const StripeGroup *sgP);

// Copies n bytes from the request (advancing it) into the held buffer at
// offInBlock; marks the buffer dirty, sets the times and grows the file
// size to the request's new offset.
[[nodiscard]] Errno copyIntoBuffer(KernelOperation *kopP, OpenFile *ofP, BRIXVInfo *vinfoP, BufferDesc *bdP,
                                   cxiUio_t *uioP, int64_t block, int offInBlock, int n, int openFlags);

#endif
