// STAND-INS for what the inode token revoke of an open file
// (`InodeLkObj::token_revoke`) asks of parts not built yet, through a
// table that tests replace: `FileMetadata::okToRelinquishBRT` and
// `FileMetadata::okToDowngradeBRT`, the checks that the file's prefetched
// byte-range token may go or be lowered; they answer no, so the token
// stays as it is (what a refused byte-range lock does too).
#ifndef QX_FS_INODEREVOKESTANDIN_H
#define QX_FS_INODEREVOKESTANDIN_H

class FileMetadata;

struct InodeRevokeStandIns
{
  bool (*okToRelinquishBRT)(FileMetadata *mP);
  bool (*okToDowngradeBRT)(FileMetadata *mP);
};
extern InodeRevokeStandIns inodeRevokeStandIns;
void resetInodeRevokeStandIns();

#endif
