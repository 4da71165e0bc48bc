// The inode allocation map of a file system: a 2-bit state for every inode
// number, kept in inode allocation segments that are cached lockable
// objects under their own tokens.  Its segments, tokens and log records
// come with the inode allocation map; the block allocation maps name it
// only through this class.
#ifndef QX_FS_ALLOCI_SGINODEMAP_H
#define QX_FS_ALLOCI_SGINODEMAP_H

class StripeGroup;

class SGInodeMap
{
 public:
  StripeGroup *sgP = nullptr;
};

#endif
