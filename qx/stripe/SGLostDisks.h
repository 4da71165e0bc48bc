// Disks deleted as lost (BeingDeleted-p, ReferencesBeingRemoved) and
// what went with them: whether a block found with no replica left to
// read or write had them all on such disks, and the console's word on
// changes that can never be written for it.
#ifndef QX_STRIPE_SGLOSTDISKS_H
#define QX_STRIPE_SGLOSTDISKS_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// Whether every disk that is still part of the file system can be
// reached (none but disks deleted, or being deleted as lost, is
// unavailable): a block then found with no replica to read or write had
// them all on disks deleted as lost and is gone for good, where one on a
// disk merely down comes back with the disk.
bool unreachableOnlyOnLostDisks(StripeGroup *sgP);
// A write-back that found no replica to write (err 218 or 226) while
// unreachableOnlyOnLostDisks holds: the changes of those blocks can never
// reach a disk, which the console is told, and whether they are dropped
// now (a forced unmount, a close), since a return code alone would not
// say it.  Any other error says nothing.
void sayChangesLostWithDisks(StripeGroup *sgP, Errno err, bool dropped);

#endif
