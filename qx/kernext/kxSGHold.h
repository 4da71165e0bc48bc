// The kernel's holds on a mounted file system's stripe group: each kernel
// operation inside the file system counts as one of its users, stops at
// its quiesce gate and may declare page-pool pages; a use transition waits
// until every operation that was inside when it began has left.  The
// stripe group is the daemon's object in the shared segment, read in place.
#ifndef QX_KERNEXT_KXSGHOLD_H
#define QX_KERNEXT_KXSGHOLD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/kernOp.h"
#include "qx/stripe/StripeGroup.h"

struct kovaVfsData_t;

// The stripe group behind an address the daemon passed (its kernel form),
// or null when the address does not name a whole, aligned object in the
// segment; and the same for one of a mount of the catalog only.
StripeGroup *stripeGroupInSegment(unsigned long sgW);
StripeGroup *stripeGroupFromDaemon(unsigned long sgW);
// Its local id; -1 when the daemon named none the kernel can read.
int32_t stripeGroupLocalId(const StripeGroup *sgP);
// The mount id of the stripe group the daemon names; 0 (no mount) when it
// names none.
uint32_t stripeGroupMountId(unsigned long sgW);

// Holds the segment and the mount's stripe group.  The operation counts as
// a user of the stripe group; blocking, it waits at the quiesce gate (4
// when interrupted, 307 when the daemon goes meanwhile) and, with nPagesP,
// declares the mount's pages per operation.  307 without a segment, 52
// while the mount has no stripe group.
[[nodiscard]] Errno HoldDaemonSegAndSG(SegMapStatus *statusP, int32_t *savedP, kovaVfsData_t *vfsP,
                                       StripeGroup **sgPP, uint32_t *newUseP, int32_t *nPagesP);
[[nodiscard]] Errno HoldDaemonSegAndSGNonBlock(SegMapStatus *statusP, int32_t *savedP, kovaVfsData_t *vfsP,
                                               StripeGroup **sgPP, uint32_t *newUseP);
// Undoes a hold; nothing for status SegNotMapped.
void ReleaseDaemonSegAndSG(SegMapStatus status, int32_t saved, StripeGroup *sgP, uint32_t newUse,
                           int32_t nPages);

// Waits until every kernel operation inside the mount's file system when
// the call began has ended: 0, or the hold's or the wait's error.
[[nodiscard]] Errno stripeGroupUseTransition(kovaVfsData_t *vfsP);

#endif
