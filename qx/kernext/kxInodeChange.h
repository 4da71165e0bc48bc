// The module's changes to a file's cached inode under the inode lock a
// write or an attribute change holds: the size grown, the times, the mode
// word and the owner set.
// Each marks the inode dirty, so that the daemon writes it with the
// file's next flush.  A file of a snapshot is never changed.  A new change
// time raises the data-management attribute event when the operation
// raises events.
#ifndef QX_KERNEXT_KXINODECHANGE_H
#define QX_KERNEXT_KXINODECHANGE_H

#include <stdint.h>

class KernelOperation;
class OpenFile;
class StripeGroup;

// Grows the file size to `size`, whose last byte lies in lastBlock; true
// when it grew.
bool kSetFileSizeIfBigger(OpenFile *ofP, StripeGroup *sgP, int64_t size, int64_t lastBlock);

// Sets the modification and change times to now.
void kSetModifyTimes(KernelOperation *kopP, OpenFile *ofP);

struct cxiTimeStruc_t;
// Sets the times given (null: left as they are).
void kSetTimes(KernelOperation *kopP, OpenFile *ofP, const cxiTimeStruc_t *atimeP, const cxiTimeStruc_t *mtimeP,
               const cxiTimeStruc_t *ctimeP);
// The flag bit every stored mode word carries.
const uint32_t kModeStoredBit = 0x2000000u;
// Stores the whole mode word and sets the change time to now.
void kSetModeWord(KernelOperation *kopP, OpenFile *ofP, uint32_t modeWord);
// Sets the owner and group and the change time to now.
void kSetOwner(KernelOperation *kopP, OpenFile *ofP, uint32_t uid, uint32_t gid);
// Sets the access and default ACL indexes (0: none) and the change time.
void kSetAclIndexes(KernelOperation *kopP, OpenFile *ofP, uint32_t accessAcl, uint32_t defaultAcl);

#endif
