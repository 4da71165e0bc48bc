// STAND-IN for the metanode role of an open file until the metanode
// token exists: `OpenFile::mnodeStatusIs` answers "active metanode" for
// every file (on one node every file's metanode is this node), so the
// inode is always read and written here; `FileMetadata::mnGetInode`, the
// fetch from a metanode on another node, `FileMetadata::mnForceInodeFlags`,
// the flags forced through it, and `MNodeToken::tryToBecomeMnode` are
// never reached and answer "not supported".  Tests steer them.
#ifndef QX_FS_METADATA_MNODESTANDIN_H
#define QX_FS_METADATA_MNODESTANDIN_H

#include "qx/classes/basic/Errno.h"

class FileMetadata;
class OpenFile;

// The metanode status of an open file, tested as a mask.
enum MnodeStatus
{
  NOT_MN = 1,
  BECOMING_MN = 2,
  ACTIVE_MN = 4,
};

struct MnodeStandIn
{
  bool (*statusIs)(OpenFile *ofP, int mask);
  Errno (*mnGetInode)(FileMetadata *fmP);
  Errno (*mnForceInodeFlags)(FileMetadata *fmP, int whichFlags, unsigned noBeginRecord);
  Errno (*tryToBecomeMnode)(OpenFile *ofP, int mode, int options);
};
extern MnodeStandIn mnodeStandIn;
void resetMnodeStandIn();

#endif
