// The file system manager's descriptor writer and disk state change, which the stripe group's
// service table calls: set before main by the manager library in every
// program that links it; null otherwise (the write answers "not
// supported").
#ifndef QX_STRIPE_SGMGRDESCHOOK_H
#define QX_STRIPE_SGMGRDESCHOOK_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

extern Errno (*sgMgrWriteSGDescAndBcastP)(StripeGroup *sgP, int flags);
// The manager's disk state change (qx/fs/SGDiskStates.h), set at daemon
// start with the disk commands; null: the change answers 231 (not the
// manager).
extern Errno (*sgMgrChangeDiskStatesP)(StripeGroup *sgP, int count, const int *diskIndices, int status,
                                       int availability, int options);

#endif
