// Listing a directory: the receiver of the entries a listing reads, and
// the offsets it hands out.  Shared with the module.
#ifndef QX_FS_DIRREAD_H
#define QX_FS_DIRREAD_H

#include <stdint.h>

// The offset after the last entry of a directory.
const uint64_t DirReadEnd = 0x7FFFFFFF;
// A listing stopped because the receiver had no room (not an error).
const int DirReadFull = -1;

class DirFiller
{
 public:
  virtual ~DirFiller() = default;
  // One entry: its name (nameLen bytes, NUL-terminated), the offset at
  // which a listing continues after it, its inode number, the type bits
  // of its mode (0 when the entry keeps none) and the low 16 bits of its
  // generation.  0 to go on; negative when there is no room: the entry is
  // not taken and the listing stops.
  virtual int fill(const char *nameP, int nameLen, uint64_t offset, uint32_t inodeNum, uint32_t mode,
                   uint32_t gen) = 0;
  // A buffer of `bytes` for the image of blocks merged for one listing
  // call, kept until the filler goes; null when there is no memory.
  virtual char *scratch(int bytes) = 0;
};

#endif
