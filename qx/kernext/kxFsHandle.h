// The handles of a file system and one of its snapshots that backup,
// restore and policy tools keep through the user library: the module
// fills and reads them (slot 25, control command 54, without an open
// file; and the file-control command KOVA_OPEN_FSSNAPHANDLE on one).
#ifndef QX_KERNEXT_KXFSHANDLE_H
#define QX_KERNEXT_KXFSHANDLE_H

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/records/kxFattrRecords.h"

class StripeGroup;

// Codes that reach the caller unconverted.
const Errno E_BAD_SNAP_IDENTITY = 190;
const Errno E_BAD_HANDLE = 195;
const Errno E_NO_SNAPSHOT = 196;

// Fills bytes 8..63 of the handle (the identity, the inode maximum and
// the block size) for the stripe group and snapshot id; 190 when the
// snapshot's record cannot be looked at.
[[nodiscard]] Errno initFsSnapHandle(StripeGroup *sgP, int snapId, kova_fssnap_handle *handleP);

// The snapshot link directory's name into outP (256 bytes, with its
// terminator): its length, -1 for none.
int snaplinkName(StripeGroup *sgP, char *outP);

// Slot 25: command cmd (HANDLE_VIA_NAME ... SNAPDIR_VIA_HANDLE) on the
// user's handle at handleP.  A host error number.
int kovaFsAttr(int cmd, void *handleP);

#endif
