// The module's requests that change a file's size, allocation or owner:
// truncate (6), clear a byte range (4), preallocate (43) and change the
// owner when the file system keeps quotas (45).  Each follows the protocol
// of KernelRequest.
#ifndef QX_KERNEXT_KXATTRREQUESTS_H
#define QX_KERNEXT_KXATTRREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenFile;
struct BRIXVInfo;
struct FileUID;
struct ext_cred_t;

// Message types of these requests.
const uint32_t MBFClear = 4;
const uint32_t MBFTrunc = 6;
const uint32_t MBPreAlloc = 43;
const uint32_t MBChown = 45;

// The signal a size beyond the largest file size sends the caller.
const int kSigFileSize = 25;

// Sets the size of the record's file to newSize (6).  checkSize 1: only
// when the size is still expectedSize (681 otherwise).  A file of a
// snapshot gives 1, a size above the largest file size 27 with signal 25
// to the calling thread, a negative size 22; none of them is sent.
[[nodiscard]] Errno kPVXFtrunc(KernelOperation *opP, const FileUID &fileId, BRIXVInfo *vinfoP, int openFlags,
                               int64_t newSize, const ext_cred_t *credP, uint32_t checkSize, int64_t expectedSize);

// Frees the blocks of [offset, offset + length) of the record's file, the
// size unchanged (4).  A range past the largest file size gives 27 with
// signal 25, a negative one 22; neither is sent.
[[nodiscard]] Errno kPVXClear(KernelOperation *opP, BRIXVInfo *vinfoP, int openFlags, int64_t offset,
                              int64_t length, const ext_cred_t *credP);

// Allocates blocks ahead of writing for the holes of [offset, offset +
// length) (43); a negative or overflowing range gives 22 unsent.
[[nodiscard]] Errno kPVXPreAlloc(KernelOperation *opP, BRIXVInfo *vinfoP, int openFlags, int64_t offset,
                                 int64_t length, const ext_cred_t *credP);

// The owner change of the open file by the daemon (45), which charges the
// quotas; flags 0x4 keep the owner, 0x20 keep the group.
[[nodiscard]] Errno kPVXChown(KernelOperation *opP, uint32_t genNum, OpenFile *ofP, int32_t flags, uint32_t uid,
                              uint32_t gid, const ext_cred_t *credP);

#endif
