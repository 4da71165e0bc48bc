// STAND-INS for what re-creating an inode from its attributes asks of the
// file system manager when the inode is taken: moving a recovery log file
// to another inode when the manager is another node
// (`StripeGroup::moveMetaInode`, message 14; this node's manager moves it
// itself) and deleting a pool's allocation summary file
// (`StripeGroup::destroyAllocSumFile`).  Neither is built yet: both answer
// "not supported", so such an inode is left as it is.  Tests put their
// own in the seam.
#ifndef QX_FS_CREATEINODESTANDIN_H
#define QX_FS_CREATEINODESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

struct CreateInodeSeam
{
  // The log file of the inode moved to a new inode (2: no log file has it).
  Errno (*moveMetaInode)(StripeGroup *sgP, int32_t inodeNum, int status);
  // The summary file of the pool deleted.
  Errno (*destroyAllocSumFile)(StripeGroup *sgP, int32_t poolIndex);
};
extern CreateInodeSeam createInodeSeam;
// Puts the defaults back.
void resetCreateInodeSeam();

#endif
