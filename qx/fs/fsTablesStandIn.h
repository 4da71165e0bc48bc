// The registration of the open file's lock-object types (class 2) with
// their own token callbacks (the inode's change-token is the lock
// manager's), and STAND-INS for the start-up steps of the file-system
// layer whose subsystems are not built yet, under the names of what they
// stand for: the class initialisers and start steps, which do nothing.
#ifndef QX_FS_FSTABLESSTANDIN_H
#define QX_FS_FSTABLESSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

// Registers the lock-object types of class 2 with their callbacks; the
// module's refusal, if any.
[[nodiscard]] Errno registerPendingObjTypes();
// The revokes of the SMB open (type 5) and oplock (type 6) objects, their
// own (registerPendingObjTypes registers them last).
void registerSmbRevokes();

// Class initialisers and start steps not built yet.
void OpenFile_classInit();

#endif
