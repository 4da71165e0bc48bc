// The file system manager's descriptor writer, which the stripe group's
// service table calls: set before main by the manager library in every
// program that links it; null otherwise (the write answers "not
// supported").
#ifndef QX_STRIPE_SGMGRDESCHOOK_H
#define QX_STRIPE_SGMGRDESCHOOK_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

extern Errno (*sgMgrWriteSGDescAndBcastP)(StripeGroup *sgP, int flags);

#endif
