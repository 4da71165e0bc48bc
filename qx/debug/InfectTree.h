// What the injector's address and data menus share of a file's block
// tree: the indirect block that maps a data block of a level-2 file, and
// the address of a data block's first replica.
#ifndef QX_DEBUG_INFECTTREE_H
#define QX_DEBUG_INFECTTREE_H

#include <stdint.h>

#include "qx/disk/fsDiskAddr.h"

class Buffer;
class StripeGroup;

namespace infect
{

// Data blocks one indirect block maps (F); 0 when the inode keeps no data
// replicas.
int dataSlotsPerIndirect(const StripeGroup *sgP, const char *inodeP);
// Indirect block j of the level-2 inode read into *bufPP (a new buffer,
// the caller's to release): the first replica's address in *daP, every
// valid one in *rdaP.  False with the reason printed.
bool loadIndirect(int fd, StripeGroup *sgP, Buffer *inoBufP, int64_t j, Buffer **bufPP, DiskAddr96 *daP,
                  RepDiskAddr *rdaP);
// The first replica of data block `block` of the inode; false with the
// reason printed.
bool dataBlockAddr(int fd, StripeGroup *sgP, Buffer *inoBufP, int64_t block, DiskAddr96 *daP);

}  // namespace infect

#endif
