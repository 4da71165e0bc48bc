// STAND-IN for what a file's metanode role needs of a second node, until
// the metanode message service serves it:
// `FileMetadata::mnForceInodeFlags`, the flags forced through it, and
// `MNodeMgr::GetSubIndirectBlock`, the fetch of an indirect block's slots
// from it, and `MNodeMgr::GetMtime`, the fetch of its times and block
// count for a stat here, answer "not supported"; `FileMetadata::ApplyLocalUnsentUpdates`
// finds nothing unsent (nothing is shipped to a metanode yet) and hands
// the answer back.  What a flush on a node that is not the file's metanode
// sends to it, `FileMetadata::mnFileSync` (the metanode's flush of the file) and
// `FileMetadata::mnUpdateSomeDataBlockDiskAddrs` (the queued address
// updates of a range), answers "not supported", and so does
// `MNodeMgr::RelaySyncMsg`, the request to the metanode of a file of
// another cluster's file system to ask every token holder to flush the
// file.  On one node none is reached (every file's metanode is this
// node).  On a cluster, a request with no other node recorded as the
// metanode answers 235 as the real one does without sending, so that the
// caller becomes the metanode itself; only one that would go to another
// node answers "not supported".  Tests steer them.
#ifndef QX_FS_METADATA_MNODESTANDIN_H
#define QX_FS_METADATA_MNODESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FileMetadata;
class OpenFile;
class indBlockDesc;

// What a metanode answers for a stat on another node.
struct MnodeMtimeAttrs
{
  uint32_t mtimeSecs, mtimeNsecs;
  uint32_t atimeSecs, atimeNsecs;
  uint32_t ctimeSecs, ctimeNsecs;
  int64_t nFullBlocks;
};

struct MnodeStandIn
{
  Errno (*mnForceInodeFlags)(FileMetadata *fmP, int whichFlags, unsigned noBeginRecord);
  // Slots first..last of level-1 block indIndex into imageP (a whole
  // block image); 235 when the file has no usable metanode.
  Errno (*getSubIndirectBlock)(FileMetadata *fmP, int64_t indIndex, int first, int last, char *imageP);
  // The times and full-block count of the file as the metanode at addr
  // has them; *fullAttrsP 0 when only the modification time came.
  Errno (*getMtime)(FileMetadata *fmP, uint32_t addr, MnodeMtimeAttrs *attrsP, int *fullAttrsP);
  Errno (*applyLocalUnsentUpdates)(FileMetadata *fmP, indBlockDesc *ibdP, Errno answer);
  Errno (*mnFileSync)(FileMetadata *fmP, int flushOptions, int lockMode);
  Errno (*mnUpdateSomeDataBlockDiskAddrs)(FileMetadata *fmP, uint64_t start, uint64_t end, int flushOptions);
  // 235 when the file has no metanode or another one.
  Errno (*relaySyncMsg)(OpenFile *ofP, int flushOptions);
};
extern MnodeStandIn mnodeStandIn;
void resetMnodeStandIn();

#endif
