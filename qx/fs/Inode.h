// The on-disk inode, as far as the layers below its owner read it: where
// its checksum word lies, how long its header is and where its disk
// addresses begin.  An `Inode` is never constructed: a pointer to one is a
// pointer to the big-endian image in a buffer.
//
//   +12 u32 checksum word: CalcChecksum of the whole inode with this word
//           left out; NoChecksumWord (Checksum.h): not checksummed
//   +128 (12-byte disk addresses) or +104 (6-byte ones): the disk addresses
//
// The checks are in inodcksm.C; built into the module as well.
#ifndef QX_FS_INODE_H
#define QX_FS_INODE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;
class StripeGroupDesc;

class Inode
{
 public:
  static const int checksumOffset = 12;
  static const int headerLen96 = 128;  // with 12-byte disk addresses
  static const int headerLen48 = 104;  // with 6-byte disk addresses

  Inode() = delete;

  // Validator (inodcksm.h): the inode image at dataP, its size in bytes
  // passed in the pointer-sized argument; 0 or E_VALIDATE.
  static Errno validateInode(const char *dataP, void *inodeSizeArg);

  // 128 when the file system's disk addresses are 12 bytes, else 104.
  static int getHeaderLen(const StripeGroup *sgP);
  static int getHeaderLen(const StripeGroupDesc *sgDescP);

  // The inode's first disk address: the image plus the header length.
  char *getVar(const StripeGroup *sgP);
  char *getVar(const StripeGroupDesc *sgDescP);
  const char *getVar(const StripeGroup *sgP) const;
  const char *getVar(const StripeGroupDesc *sgDescP) const;
};

#endif
