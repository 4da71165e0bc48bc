// The file system's block allocator: what the stripe group's file
// allocators and the maps' own files place their blocks through.
#ifndef QX_FS_ALLOC_FSBLOCKALLOCATOR_H
#define QX_FS_ALLOC_FSBLOCKALLOCATOR_H

#include "qx/fs/alloc/BaseAllocMap.h"

class StripeGroup;

// The stripe group's allocation set once it exists, else null (file
// allocators are then refused as "not supported").  The set is reached
// through its BaseAllocMap interface only, so the code below the
// allocation library calls nothing of it directly.
BaseAllocMap *getAllocP(StripeGroup *sgP);
// Whether the set's deallocation helper runs for the file system (it
// frees at once what it is given); installed by the allocation library's
// start, null (never) before.
extern bool (*deallocHelperRunningP)(StripeGroup *sgP);

// The allocator ordinary files' blocks are placed with in place of the
// set (null: the set; the tests of the layers above give their own).
extern BaseAllocMap *fileBlockAllocatorP;

#endif
