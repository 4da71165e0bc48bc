// STAND-INS for what the lock manager uses of the open-file cache, the
// inode layer and the metanode token, until they exist: the compacted file
// (`CompactOpenFile`) with the fields the lock manager reads, in their
// order, and the few operations on full files.  Each hook names what it
// stands for; the defaults do what a file without metadata needs, and
// tests replace them.
#ifndef QX_LOCKMGR_SHHASH_FILECACHESTANDIN_H
#define QX_LOCKMGR_SHHASH_FILECACHESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/CachedInodeHeader.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/MailboxState.h"

class CompactOpenFile : public BaseCacheObj
{
 public:
  uint8_t hdrByte;  // top three bits: the inode header's completeness
  uint8_t rsvd45[3];
  uint32_t mode;       // 0x4000 in the type bits: a directory
  uint32_t filesetId;
  uint8_t extraBlockRef[24];  // the extra block while completeness is 3
  uint32_t mnodeAddr;
  LkTokenState dmapiTs;
  LkTokenState inodeTs;
  LkTokenState mnodeTs;
  uint16_t brTs;
  uint16_t fcntlTs;
  LkTokenState smbOpenTs;
  LkTokenState smbOpLkTs;
  uint8_t fileFlag;
  uint8_t rsvd[3];
  uint32_t lastAccess;  // seconds of the time of day

  int getHdrComplete() const { return hdrByte >> 5; }
  void setHdrComplete(int v) { hdrByte = static_cast<uint8_t>((hdrByte & 0x1F) | (v << 5)); }
  bool isDirectory() const { return (mode & 0xF000) == 0x4000; }
  bool hasExtraBlock() const;
  // `CompactOpenFile::invalidateVFSReference`: asks the kernel to drop its
  // cached inode of the file; 16 while the kernel still uses it.
  [[nodiscard]] Errno invalidateVFSReference(int flag);
  // `CompactOpenFile::set_vfsAccess`: the current time as the last kernel
  // access.
  void set_vfsAccess();
};

struct FileCacheStandIn
{
  // `CompactOpenFile::invalidateVFSReference` (default 0: not in use).
  Errno (*invalidateVFSReference)(CompactOpenFile *coP, int flag);
  // `CachedInodeHeader::expand`: the full file takes over the compacted
  // header, and with it the extra block (default: nothing kept).
  void (*expandHeader)(CompactOpenFile *coP, CacheObj *cP);
  // The retired file's inode header gives its extra block back when it is
  // complete (`civCompleteX`) and the restored file flag is cleared.
  void (*retireFile)(CacheObj *cP);
  // The file's data allocator pointer is not null.
  bool (*hasDataAllocator)(CacheObj *cP);
  // `MNodeToken::CleanMnodeToken`.
  void (*cleanMnodeToken)(CacheObj *cP);
  // `MemorySubpool::spFreeM` (6, reference) of an extra block.
  void (*freeExtraBlock)(uint8_t *ref24);
  // `FileHashTab::becomeFileCleaner` and `MakeCleanBuffers`: a fetch
  // handler's thread offered as a cleaner (default: not taken).
  void (*becomeFileCleaner)(SharedHashTab *htP, MailboxHeader *mbP);
  void (*makeCleanBuffers)(MailboxHeader *mbP);
  // `SMBOpLkLkObj::acquireOplockTokenM` (default: 109, not supported).
  Errno (*acquireOplockTokenM)(CacheObj *cP, int mode, int flags);
};
extern FileCacheStandIn fileCacheStandIn;
void resetFileCacheStandIn();

// `FileHashTab::expandObject`: rebuilds the full file from its compacted
// form (token states of every lock object, inode header, file flag).
[[nodiscard]] Errno expandCompactFile(CompactOpenFile *coP, CacheObj *cP);
// What the file cache's `compactObject` does for the lock objects: their
// token states into the compacted form.
void compactFileTokens(CacheObj *cP, CompactOpenFile *coP);

#endif
