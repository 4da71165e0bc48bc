// KOVA_IREADX (file-control command 49): the ranges of a file whose data
// changed between two snapshots, as the daemon finds them (request 110),
// in records of 20 bytes.
#ifndef QX_KERNEXT_KXIREADX_H
#define QX_KERNEXT_KXIREADX_H

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/records/kxFattrRecords.h"

class KernelOperation;

// The next changed ranges of the file the caller's record f (copied in,
// its magic checked) names, from its start offset: the records into its
// output buffer, their count and the offset the next call starts at into
// the record, which goes back to dataP.  33 for another file system's
// stripe group uid, 34 for a snapshot not after the previous one, 22 for
// an output buffer shorter than 20 bytes, 12 when the segment has no room
// for the daemon's buffer, 5 for a daemon's answer longer than that
// buffer, else the daemon's error.
[[nodiscard]] Errno inodeChangedRanges(KernelOperation *kopP, kova_ifile &f, void *dataP);

#endif
