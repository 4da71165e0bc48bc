// Where a lookup found a file: the module copies it into the node it
// finds and hands it to the daemon with an inode fetch (request 18), whose
// file layer learns from it which directory's inode prefetch the file
// belongs to.  In the host byte order.
#ifndef QX_FS_FETCH_VFS_LOOKUPDETAILS_H
#define QX_FS_FETCH_VFS_LOOKUPDETAILS_H

#include <stddef.h>
#include <stdint.h>

struct LookupDetails
{
  int32_t dirInodeNum;    // the directory that held the name
  int32_t dirGenNum;      // its generation, -1 when not known
  int32_t dirSnapId;
  int32_t dirFilesetId;
  int32_t dirBlock;       // the directory block of the entry, -1 when not known
  int16_t prefetchIndex;  // the directory's inode-prefetch instance, -1 for none
  uint8_t purpose;        // an InodeFetchPurpose
  uint8_t pad;
};
static_assert(sizeof(LookupDetails) == 24);
static_assert(offsetof(LookupDetails, purpose) == 22);

#endif
