// What a full file takes over from its compacted form besides the lock
// objects' token states: the inode header with the blocks it references,
// the fileset the metadata answers for, the kernel's inode flag and its
// last access, and the expansion in the layer's disk-address buffer
// counters.  The daemon and the module expand compacted files alike,
// so both use this one definition.
#ifndef QX_FS_COMPACTOPENFILEEXPAND_H
#define QX_FS_COMPACTOPENFILEEXPAND_H

#include "qx/fs/CompactOpenFile.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"

inline void expandCompactedHeader(CompactOpenFile *coP, OpenFile *ofP)
{
  countDiskAddrBuff(&GlobalFS::daBufExpandStats, coP->getHdrComplete());
  ofP->metadata.inode.expand(coP->inodeHdr);
  ofP->metadata.filesetId = static_cast<int32_t>(coP->inodeHdr.filesetId);
  if (coP->getHdrComplete() >= civCompleteX)
  {
    // Only the expanded header owns the referenced blocks from now on.
    __builtin_memset(coP->extraBlockRef(), 0, CompactOpenFile::extraBlockBytes);
    coP->setHdrComplete(civHeader);
  }
  ofP->vfsReference = coP->vfsReference;
  ofP->vfsAccess = coP->lastAccess;
}

#endif
