// A compacted file: what the stat cache keeps of a file that left the
// open-file cache, so that a later lookup rebuilds the full file without
// reading its inode or asking for its tokens again, and so that the
// module answers attribute requests from it.  An entry of the open-file
// table with CO_IS_COMPACTED set, in the segment shared with the module.
#ifndef QX_FS_COMPACTOPENFILE_H
#define QX_FS_COMPACTOPENFILE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/CachedInodeHeader.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

class CompactOpenFile : public BaseCacheObj
{
 public:
  CompactInodeHeader inodeHdr;
  uint32_t mnodeAddr;  // the metanode known when compacted; -1 when none
  LkTokenState dmapiTs;
  LkTokenState inodeTs;
  LkTokenState mnodeTs;
  uint16_t brTs;
  uint16_t fcntlTs;
  LkTokenState smbOpenTs;
  LkTokenState smbOpLkTs;
  uint8_t vfsReference;  // the kernel holds an inode of the file
  uint8_t rsvd[3];
  uint32_t lastAccess;  // seconds of the kernel's last access

  // While the header is civCompleteX, the first 24 bytes of its address
  // area reference the blocks that hold the file's addresses.
  static const int extraBlockBytes = 24;
  uint8_t *extraBlockRef() { return inodeHdr.var; }
  int getHdrComplete() const { return inodeHdr.getHdrComplete(); }
  void setHdrComplete(int v) { inodeHdr.setHdrComplete(v); }
  bool isDirectory() const { return inodeHdr.isDirectory(); }
  uint32_t getFilesetId() const { return inodeHdr.filesetId; }
  bool hasExtraBlock() const
  {
    for (int i = 0; i < extraBlockBytes; i++)
      if (inodeHdr.var[i] != 0)
        return true;
    return false;
  }
#ifndef KOVA_KERNEL
  // Asks the kernel to drop its cached inode of the file, and forgets
  // the kernel's reference when it did; 16 while the kernel still uses
  // it.  The table mutex held.
  [[nodiscard]] Errno invalidateVFSReference(int flag);
  // The request alone: it reads the file and changes nothing, so that a
  // steal makes it with the table mutex released (CO_STEAL_PENDING).
  [[nodiscard]] Errno askKernelToDrop(int flag);
  // The current time as the last kernel access.
  void set_vfsAccess();
  // The stat-cache entry for the dump command (OpenFileDump.C).
  void dump() const;
#endif
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CompactOpenFile, inodeHdr) == 48);
static_assert(offsetof(CompactOpenFile, lastAccess) == 264);
static_assert(sizeof(CompactOpenFile) == 272);
#pragma GCC diagnostic pop

#endif
