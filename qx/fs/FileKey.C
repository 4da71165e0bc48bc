// The key of a file in node messages (FileKey.h).
#include "qx/fs/FileKey.h"

#include "qx/fs/OpenFile.h"

FileKey::FileKey(const OpenFile *ofP)
  : sgUid{ofP->key.w[0], ofP->key.w[1]}, inodeNum(ofP->key.w[2]), snapId(static_cast<int32_t>(ofP->key.w[3])),
    filesetId(ofP->getFilesetId())
{
}
