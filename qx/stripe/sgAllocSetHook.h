// What the stripe group's service table asks of its allocation map set:
// set before main by the allocation library in every program that links
// it; null otherwise (the call answers "not supported").
#ifndef QX_STRIPE_SGALLOCSETHOOK_H
#define QX_STRIPE_SGALLOCSETHOOK_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// `SGAllocSet::completeDeletePools` of the stripe group's set (0 when it
// has none).
extern Errno (*sgAllocCompleteDeletePoolsP)(StripeGroup *sgP);

#endif
