// STAND-INS for what the inode token revoke of an open file
// (`InodeLkObj::token_revoke`) asks of parts not built yet, through a
// table that tests replace:
// - `OpenFile::sanOFState` and `OpenFile::sanMNOFStateP` with
//   `OpenFile::lockSanMNodeState`, `OpenFile::doSanClearMNState` and
//   `OpenFile::unlockSanMNodeState`: no SAN file-sharing metadata
//   controller runs yet, so no file is in its active map or carries its
//   metanode state (the clear has nothing to clear);
// - `FileMetadata::okToRelinquishBRT` and `FileMetadata::okToDowngradeBRT`:
//   the checks that the file's prefetched byte-range token may go or be
//   lowered; they answer no, so the token stays as it is (what a refused
//   byte-range lock does too).
#ifndef QX_FS_INODEREVOKESTANDIN_H
#define QX_FS_INODEREVOKESTANDIN_H

#include "qx/classes/basic/HiResTime.h"

class FileMetadata;
class OpenFile;

// The states of `OpenFile::sanOFState`.
enum FluxarOpenFileState : int
{
  noFluxarMDC = 0,
  enteringFluxarActiveMap = 1,
  inFluxarActiveMapState = 2,
  updatingMNState = 3,
  exitingFluxarActiveMap = 4,
};
// "noFluxarMDC", "enteringActiveMap", "inActiveMap", "updatingMNState",
// "exitingActiveMap"; "unknown" else.
const char *FluxarOpenFileStateName(int state);

struct InodeRevokeStandIns
{
  // The file's FluxarOpenFileState.
  int (*sanOFState)(OpenFile *ofP);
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
