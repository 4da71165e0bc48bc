// STAND-IN for the metanode role of an open file until the metanode
// token exists: `OpenFile::mnodeStatusIs` answers "active metanode" for
// every file (on one node every file's metanode is this node), so the
// inode is always read and written here; `FileMetadata::mnGetInode`, the
// fetch from a metanode on another node, is never reached and answers
// "not supported".  Tests steer both.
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
};
extern MnodeStandIn mnodeStandIn;
void resetMnodeStandIn();

#endif
