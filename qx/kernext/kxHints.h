// The hints and the hint cancel of the directive buffer (records 1001 to
// 1004 and 2001).
#ifndef QX_KERNEXT_KXHINTS_H
#define QX_KERNEXT_KXHINTS_H

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenInstance;
class kovaNode_t;
struct kovaAccessRange_t;
struct kovaFreeRange_t;
struct kovaMultipleAccessRange_t;

// The byte-range token of the record's range taken for reading or writing
// and released at once, so that it stays cached here: 22 for a negative
// start or length.
[[nodiscard]] Errno accessRangeHint(KernelOperation *opP, kovaNode_t *nodeP, const kovaAccessRange_t *rP);
// This node's byte-range tokens of the record's range given back (null:
// the whole file, the clear-cache record).
[[nodiscard]] Errno freeRangeHint(KernelOperation *opP, kovaNode_t *nodeP, const kovaFreeRange_t *rP);
// The application's prefetch: the record's release entries' specs freed
// (a block's buffer given up once none is left in flight), then as many
// of its access ranges as the instance's budget allows queued for the
// prefetch workers (accessCount out: how many), the instance's pattern
// user-defined while any are queued.  22 for counts outside 0 to 8 or an
// entry outside its block (earlier entries stay queued).
[[nodiscard]] Errno multAccessRangeHint(KernelOperation *opP, kovaNode_t *nodeP, OpenInstance *oiP,
                                        kovaMultipleAccessRange_t *rP);
// Every pending and tracked application prefetch of the instance dropped,
// its access pattern back to random when the hints had set it.
[[nodiscard]] Errno cancelHintsDirective(OpenInstance *oiP);

#endif
