// STAND-INS for the kernel's side of SMB share modes and opportunistic
// locks at open and close and before a change of a file, until those
// exist.  No SMB client can hold a share reservation or an oplock yet, so
// nothing an ordinary open, close, attribute or size change meets is in
// the way: the reservation and the write share of a change take nothing
// and answer 0, the non-blocking oplock test and the break before a
// change find no oplock and answer 0, the releases at close and after a
// change have nothing to give back.  Only the wait for an oplock break
// answers "not supported" (it is never reached while nothing is granted).
#ifndef QX_KERNEXT_KXSMBSTANDIN_H
#define QX_KERNEXT_KXSMBSTANDIN_H

#include "qx/classes/basic/Errno.h"

class OpenFile;
class OpenInstance;

// `LkObjSMB::SMBlock_fetch_vfs_m` (the open file's mutex held): the share
// mode (96 read, 112 read and write, 80 write) reserved for the instance.
[[nodiscard]] Errno LkObjSMB_SMBlock_fetch_vfs_m(OpenFile *ofP, OpenInstance *oiP, int shareMode);
// `SMBOpLkLkObj::oplockOpenNonBlockingM` (the open file's mutex held):
// whether the oplock for the access (1 read, 2 write) is granted at once.
[[nodiscard]] Errno SMBOpLkLkObj_oplockOpenNonBlockingM(OpenFile *ofP, OpenInstance *oiP, int access);
// `SMBOpLkLkObj::oplockOpenM`: the wait for the oplocks in the way.
[[nodiscard]] Errno SMBOpLkLkObj_oplockOpenM(OpenFile *ofP, OpenInstance *oiP, int access);
// `LkObjSMB::SMBCloseM` (the open file's mutex held): the instance's share
// modes given back.
void LkObjSMB_SMBCloseM(OpenFile *ofP, OpenInstance *oiP);
// `SMBOpLkLkObj::oplockReadWrite`: the oplocks held elsewhere broken for
// the access (2 write) before a change of the file.  None is granted yet:
// nothing to break.
[[nodiscard]] Errno SMBOpLkLkObj_oplockReadWrite(OpenFile *ofP, OpenInstance *oiP, int access);
// `LkObjSMB::SMBunlock_vfs_m` (the open file's mutex held): a share mode
// taken for one call given back.
void LkObjSMB_SMBunlock_vfs_m(OpenFile *ofP, OpenInstance *oiP, int shareMode);

#endif
