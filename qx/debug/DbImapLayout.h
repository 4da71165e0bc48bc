// The inode map layout that 'patch imap cluster' and 'patch imap scatter'
// give a descriptor: from the number of inodes, the regions, the segments
// of a region and the block geometry, the bits of a segment and of a
// subsegment (type 1, cluster: a subsegment a whole number of inode
// blocks where one fits), the two products, the surplus inodes and the
// active inodes of a segment.
#ifndef QX_DEBUG_DBIMAPLAYOUT_H
#define QX_DEBUG_DBIMAPLAYOUT_H

class StripeGroupDesc;

// The new layout of `type` (1 cluster, 0 scatter) into d (the caller holds
// the descriptor mutex): false, d unchanged, when the geometry admits
// none (a segment past the map block, too few bits for the inodes).
bool newInodeMapLayout(StripeGroupDesc &d, int type);

#endif
