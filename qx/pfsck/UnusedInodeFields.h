// The fields of an on-disk inode that the file system's format leaves
// unused: a nonzero one is a damage that the check may clear safely.
#ifndef QX_PFSCK_UNUSEDINODEFIELDS_H
#define QX_PFSCK_UNUSEDINODEFIELDS_H

class Inode;
class StripeGroupDesc;

// Whether one of the inode's unused fields is not zero; with clear, every
// such field is zeroed (the caller reseals the inode).
bool scrubUnusedInodeFields(const StripeGroupDesc *descP, Inode *inodeP, bool clear);

#endif  // QX_PFSCK_UNUSEDINODEFIELDS_H
