// STAND-IN for `SGInodeMap::createReservedInodes` until the inode file can
// grow: no additional reserved inodes can be made, so it answers "not
// supported" (109) and the descriptor is left as it is.
#ifndef QX_FS_ALLOCI_RESERVEDINODESSTANDIN_H
#define QX_FS_ALLOCI_RESERVEDINODESSTANDIN_H

#endif
