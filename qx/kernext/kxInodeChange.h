// The module's changes to a file's cached inode under the inode lock a
// write holds: the size grown and the modification and change times set.
// Each marks the inode dirty, so that the daemon writes it with the
// file's next flush.  A file of a snapshot is never changed.
#ifndef QX_KERNEXT_KXINODECHANGE_H
#define QX_KERNEXT_KXINODECHANGE_H

#include <stdint.h>

class OpenFile;
class StripeGroup;

// Grows the file size to `size`, whose last byte lies in lastBlock; true
// when it grew.
bool kSetFileSizeIfBigger(OpenFile *ofP, StripeGroup *sgP, int64_t size, int64_t lastBlock);

// Sets the modification and change times to now.
void kSetModifyTimes(OpenFile *ofP, StripeGroup *sgP);

#endif
