// STAND-INS for the module's SMB share reservation of an open and of a
// change of a file, until the share-mode change path exists.  No SMB
// client can hold a share reservation yet, so nothing an ordinary open,
// attribute or size change meets is in the way: the reservation and the
// write share of a change take nothing and answer 0, and the release
// after a change has nothing to give back.  (The oplocks of an open and a
// change are the open file's own: SMBOpLkLkObj.)
#ifndef QX_KERNEXT_KXSMBSTANDIN_H
#define QX_KERNEXT_KXSMBSTANDIN_H

#include "qx/classes/basic/Errno.h"

class OpenFile;
class OpenInstance;

// `LkObjSMB::SMBlock_fetch_vfs_m` (the open file's mutex held): the share
// mode (96 read, 112 read and write, 80 write) reserved for the instance.
[[nodiscard]] Errno LkObjSMB_SMBlock_fetch_vfs_m(OpenFile *ofP, OpenInstance *oiP, int shareMode);
// `LkObjSMB::SMBunlock_vfs_m` (the open file's mutex held): a share mode
// taken for one call given back.
void LkObjSMB_SMBunlock_vfs_m(OpenFile *ofP, OpenInstance *oiP, int shareMode);

#endif
