// STAND-INS for what the inode token revoke of an open file
// (`InodeLkObj::token_revoke`) asks of parts not built yet, through a
// table that tests replace:
// - `OpenFile::sanMNOFStateP` with `OpenFile::lockSanMNodeState`,
//   `OpenFile::doSanClearMNState` and `OpenFile::unlockSanMNodeState`: no
//   file carries the SAN metanode state yet (the clear has nothing to
//   clear);
// - `FileMetadata::okToRelinquishBRT` and `FileMetadata::okToDowngradeBRT`:
//   the checks that the file's prefetched byte-range token may go or be
//   lowered; they answer no, so the token stays as it is (what a refused
//   byte-range lock does too).
#ifndef QX_FS_INODEREVOKESTANDIN_H
#define QX_FS_INODEREVOKESTANDIN_H

#include "qx/classes/basic/HiResTime.h"

class FileMetadata;
class OpenFile;

struct InodeRevokeStandIns
{
  // Whether the file has a Fluxar metanode state; its lease expiry
  // (*HiResTime::neverP: none) in *expiryP.
  bool (*sanMNOFState)(OpenFile *ofP, HiResTime *expiryP);
  // The state locked, cleared and unlocked.
  void (*clearSanMNState)(OpenFile *ofP);
  bool (*okToRelinquishBRT)(FileMetadata *mP);
  bool (*okToDowngradeBRT)(FileMetadata *mP);
};
extern InodeRevokeStandIns inodeRevokeStandIns;
void resetInodeRevokeStandIns();

#endif
