// How the kernel turns a cached inode (a full file's header or a
// compacted file's) into the attribute record of the layer, the external
// inode number users see, the node type of a mode, the attributes of the
// snapshot link directory and the partial records that refresh a node.
// Built into the module and into its host unit tests.
#ifndef QX_KERNEXT_KXATTR_H
#define QX_KERNEXT_KXATTR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/fs/CachedInodeHeader.h"

// Bits of va_xflags.
const uint32_t VA_XFLAG_ACL = 0x1;       // mode bits alone do not decide access
const uint32_t VA_XFLAG_VOLATILE = 0x2;  // may change without a token

// The record's split 64-bit words.
inline void vattrSetSize(cxiVattr_t *vP, int64_t size)
{
  vP->va_size[0] = static_cast<uint32_t>(static_cast<uint64_t>(size));
  vP->va_size[1] = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
}
inline int64_t vattrSize(const cxiVattr_t &v)
{
  return static_cast<int64_t>((static_cast<uint64_t>(v.va_size[1]) << 32) | v.va_size[0]);
}
inline void vattrSetRdev(cxiVattr_t *vP, uint64_t dev)
{
  vP->va_rdev[0] = static_cast<uint32_t>(dev);
  vP->va_rdev[1] = static_cast<uint32_t>(dev >> 32);
}
inline uint64_t vattrRdev(const cxiVattr_t &v)
{
  return (static_cast<uint64_t>(v.va_rdev[1]) << 32) | v.va_rdev[0];
}
inline void vattrSetFsid(cxiVattr_t *vP, uint64_t fsId)
{
  vP->va_fsid[0] = static_cast<uint32_t>(fsId);
  vP->va_fsid[1] = static_cast<uint32_t>(fsId >> 32);
}

// The snapshot id of the snapshot link directory, which has no inode.
const int32_t SNAPID_SNAPLINK = -2;
// The external number of the snapshot link directory and the base of the
// snapshot roots' numbers.
const uint32_t kSnapRootInodeBase = 0xFFFF0000u;
const uint32_t kRootInodeNum = 3;

// The inode number users see: a snapshot's root directory gets one of its
// own, the snapshot link directory 0xFFFF0000.
uint32_t makeExternalInodeNum(uint32_t inodeNum, int32_t snapId);

// The node type of a mode's file type bits (1 regular, 2 directory, 3
// block device, 4 character device, 5 link, 6 socket, 7 0xF000, 8 FIFO,
// 0 any other).
uint32_t modeToNodeType(uint32_t mode);

// The device number users see of a cached device word (major in the upper
// 16 bits, minor in the lower): major << 8 | the minor's low 8 bits.
uint64_t statDevNumber(uint32_t devWord);

// What the attributes of a file need besides its cached inode: the block
// geometry of the file and its file system, and two settings.
struct StatGeometry
{
  int32_t subblocksPerFileBlock;
  int32_t dataBytesPerFileBlock;
  int32_t subblockSize;
  bool ignoreReplicaSpace;  // show one replica's space
  bool uidRemap;            // the file system remaps user ids
};

// The allocation and size inputs shared by the full and the compact form.
struct StatSpaceInput
{
  int64_t nFullBlocks;
  uint32_t lastBlockSubblocks;
  uint32_t dataReplicas;
  uint32_t metadataReplicas;
  uint32_t mode;
  int64_t fileSize;
};

// Allocated space in 512-byte units and the size to show.  22 for a
// geometry that is not known (a file whose block size was never set);
// 214 for replica counts of 0, which no inode may hold.
[[nodiscard]] Errno statSpace(const StatSpaceInput &in, const StatGeometry &g, uint32_t *blocksP,
                              int64_t *sizeP);

// The whole record from a full file's cached header (FileMetadata::stat);
// the file system id is left 0 for the caller.  The result of statSpace;
// on an error the record is left as it was.
[[nodiscard]] Errno statFromCachedHeader(cxiVattr_t *vP, const CachedInodeHeader &h, uint32_t inodeNum,
                                         int32_t snapId, const StatGeometry &g);
// The same from a compacted file's header (CompactOpenFile::stat): its
// metadata replica count is the low nibble of its replica byte.
[[nodiscard]] Errno statFromCompactHeader(cxiVattr_t *vP, const CompactInodeHeader &h, uint32_t inodeNum,
                                          int32_t snapId, const StatGeometry &g);

// What the snapshot link directory's attributes come from: the file
// system descriptor.
struct SnapLinkInfo
{
  uint32_t snaplinkMTime;  // seconds
  int32_t nSGSnapItems;
  int32_t subblockSize;
  int32_t subblocksPerDirBlock;
};
void snapLinkGetattr(cxiVattr_t *vP, const SnapLinkInfo &info);

// Bits of the mask of a node refresh (FileMetadata::statUpdateOSNode); the
// mask goes to the layer with the record so that it knows what is valid.
enum : uint32_t
{
  kUpdNlink = 0x01,
  kUpdMode = 0x02,
  kUpdOwner = 0x04,
  kUpdSize = 0x08,
  kUpdBlocks = 0x10,
  kUpdTimes = 0x20,
  kUpdAtimeOnly = 0x40,
  kUpdAccess = 0x80,
  // Not a field: the change is one of a file the daemon's namespace
  // request for this node names, whose answer tells the kernel.
  kUpdOfNamedFile = 0x100,
};
// Fills the fields of a refresh by its mask (atime alone with 0x40).
// *deletedP is set when 0x01 finds a link count of 0.  The result of
// statSpace when size or blocks are asked for.
[[nodiscard]] Errno statFillForUpdate(cxiVattr_t *vP, const CachedInodeHeader &h, const StatGeometry &g,
                                      uint32_t mask, bool *deletedP);

// The attributes a failed getattr returns: the file system id, the inode
// number and a link count of 1, everything else 0.
void statFailedGetattr(cxiVattr_t *vP, uint64_t fsId, uint32_t inodeNum);

// What a getattr does about the times of a file whose metanode is another
// node and whose inode token is weaker than xw: nothing, wait for the
// refresh another thread asked for, or ask the metanode itself.
enum class TimesRefresh
{
  none,
  wait,
  send,
};
// The times in whole seconds of the clock: now, the last refresh from the
// metanode, the cached access and modification times; the inode token's
// mode; an NFS open's access (a window of 10 s instead of 60 s); whether
// a refresh is in progress.  The times are stale once the last refresh is
// older than the window less 2 s, unless the file was accessed within
// that and either modified within it or the token holds all of rs.
TimesRefresh timesRefresh(uint32_t now, uint32_t lastRefresh, uint32_t atime, uint32_t mtime, int tokenMode, bool nfs,
                          bool inProgress);

#endif
