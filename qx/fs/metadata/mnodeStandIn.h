// STAND-IN for the metanode role of an open file until the metanode
// token exists: `OpenFile::mnodeStatusIs` answers "active metanode" for
// every file (on one node every file's metanode is this node), so the
// inode is always read and written here; `FileMetadata::mnGetInode`, the
// fetch from a metanode on another node, `FileMetadata::mnForceInodeFlags`,
// the flags forced through it, `MNodeMgr::GetSubIndirectBlock`, the fetch
// of an indirect block's slots from it, and `MNodeToken::tryToBecomeMnode`
// are never reached and answer "not supported";
// `FileMetadata::ApplyLocalUnsentUpdates` finds nothing
// unsent (nothing is shipped to a metanode yet) and hands the answer
// back.  What a flush on a node that is not the file's metanode sends to
// it, `FileMetadata::mnPutInode` (the changed inode fields),
// `FileMetadata::mnFileSync` (the metanode's flush of the file) and
// `FileMetadata::mnUpdateSomeDataBlockDiskAddrs` (the queued address
// updates of a range), is never reached either and answers "not
// supported", and so does `MNodeMgr::RelaySyncMsg`, the request to the
// metanode of a file of another cluster's file system to ask every token
// holder to flush the file.  Tests steer them.
#ifndef QX_FS_METADATA_MNODESTANDIN_H
#define QX_FS_METADATA_MNODESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FileMetadata;
class OpenFile;
class indBlockDesc;

// The metanode status of an open file, tested as a mask.
enum MnodeStatus
{
  NOT_MN = 1,
  BECOMING_MN = 2,
  ACTIVE_MN = 4,
};

// The metanode token's write mode, and the option of tryToBecomeMnode
// that stops once the token is won.
const int mnModeWW = 0x16;
const int mnTryFlagsForce = 8;

struct MnodeStandIn
{
  bool (*statusIs)(OpenFile *ofP, int mask);
  Errno (*mnGetInode)(FileMetadata *fmP);
  Errno (*mnForceInodeFlags)(FileMetadata *fmP, int whichFlags, unsigned noBeginRecord);
  // Never waits for the token.
  Errno (*tryToBecomeMnode)(OpenFile *ofP, int mode, int options);
  // Slots first..last of level-1 block indIndex into imageP (a whole
  // block image); 235 when the file has no usable metanode.
  Errno (*getSubIndirectBlock)(FileMetadata *fmP, int64_t indIndex, int first, int last, char *imageP);
  Errno (*applyLocalUnsentUpdates)(FileMetadata *fmP, indBlockDesc *ibdP, Errno answer);
  // 235 when no metanode could serve the request.
  Errno (*mnPutInode)(FileMetadata *fmP);
  Errno (*mnFileSync)(FileMetadata *fmP, int flushOptions, int lockMode);
  Errno (*mnUpdateSomeDataBlockDiskAddrs)(FileMetadata *fmP, uint64_t start, uint64_t end, int flushOptions);
  // 235 when the file has no metanode or another one.
  Errno (*relaySyncMsg)(OpenFile *ofP, int flushOptions);
};
extern MnodeStandIn mnodeStandIn;
void resetMnodeStandIn();

#endif
