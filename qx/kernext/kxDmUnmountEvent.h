// The DMAPI events around an unmount: PREUNMOUNT before it, which an
// application may refuse (an unforced unmount then fails with its code),
// and UNMOUNT after it with the unmount's result.  The layer calls the
// module twice around its unmount (slot 58): phase 1 raises PREUNMOUNT
// and keeps, behind three pointers the layer owns until phase 2, what
// UNMOUNT needs once the mount is gone; phase 2 raises UNMOUNT.
#ifndef QX_KERNEXT_KXDMUNMOUNTEVENT_H
#define QX_KERNEXT_KXDMUNMOUNTEVENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/DiskUID.h"

class KernelOperation;
class StripeGroup;
class kovaNode_t;
struct kovaVfsData_t;
struct dmSessionLocator;

// A PREUNMOUNT or UNMOUNT event is wanted but no session holds its
// disposition (host errno 5).
const Errno E_DM_NO_UNMOUNT_DISP = 690;

// PREUNMOUNT (type 3) of the operation's stripe group `sgP` with the root
// directory `rootP`, or UNMOUNT (type 4) with the event list and the
// session saved at phase 1 and the unmount's result `unmountRc`.  0 when
// the unmount goes on (also when the event is not wanted); 251 with the
// application's code in *dmrcP when it refused; 684, 685, 690 or an
// error of the exchange otherwise.  `flags` is 0.
[[nodiscard]] Errno dmGenerateUnmountEvent(uint32_t type, KernelOperation *kopP, uint32_t flags, uint32_t eventList,
                                           StripeGroup *sgP, const dmSessionLocator &loc, bool force,
                                           const DiskUID &fsId, kovaNode_t *rootP, int32_t *dmrcP,
                                           int32_t unmountRc);

// Slot 58.  Phase 1 (preUnmount 1) with the mount `vfsP` and its root
// `rootP` (null: found here): PREUNMOUNT, with the phase-2 state saved
// in *sgUidPP, *eventListPP and *sessLocPP (each null on entry) and
// *doEventP telling whether phase 2 is to be called; a host errno when
// an unforced unmount is refused (by the application, for want of a
// session that takes UNMOUNT, or for want of memory for the state).
// Phase 2 (preUnmount 0): UNMOUNT with the unmount's host result
// `unmountRc`, then the state freed; always 0.
int kovaDmUnmountEvent(int preUnmount, int force, kovaVfsData_t *vfsP, kovaNode_t *rootP, int *doEventP,
                       DiskUID **sgUidPP, uint32_t **eventListPP, dmSessionLocator **sessLocPP, int unmountRc);

#ifdef KOVA_TEST_HOOKS
// Test builds: the next `n` phase-1 states cannot be allocated
// (`dmunmount nomem N`).
int kxDmUnmountTestHook(int argc, const char *const *argv, char *out, int outLen);
#endif

#endif
