// Whose new space is taken in memory only (BufferDiskSpace.C): the space
// a block gets before its address reaches the file's block map, logged
// as taken only with the change that stores the address (AllocWithChange)
// or, where that cannot carry it, just ahead of it.
#ifndef QX_FS_NEWSPACEINMEMORY_H
#define QX_FS_NEWSPACEINMEMORY_H

class OpenFile;
class StripeGroup;

// Whether the new space of fileP's blocks is taken in memory only: the
// plain files and directories whose block maps this node logs as their
// metanode, and the directory being made (NewSpaceLoggedByCaller).
bool takesNewSpaceInMemory(StripeGroup *sgP, const OpenFile *fileP);

#endif
