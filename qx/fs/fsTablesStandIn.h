// STAND-INS for the cache tables and start-up steps of the file-system
// layer whose subsystems are not built yet, under the names of what they
// stand for:
//
// - the open-file table (FileCache.h) creates no entry yet;
// - the layout of its cached objects as far as the lock-object types
//   need them: each object's lock objects after its cached-object header,
//   in type order (open files: inode, metanode, DMAPI, SMB open, SMB
//   oplock, then the byte-range and fcntl range objects);
// - the token callbacks of those types: the inode's change-token is the
//   lock manager's own; every revoke answers 0 (nothing cached to give
//   back);
// - the class initialisers and start steps of the subsystems not built:
//   they do nothing.
#ifndef QX_FS_FSTABLESSTANDIN_H
#define QX_FS_FSTABLESSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

// A cached open file as far as its lock objects go: the layout whose
// offsets the lock-object types of class 2 are registered at (the token
// tests' files use it too).
struct OpenFileLocks : OpenFile
{
  LkObj inode, mnode, dmapi, smbOpen, smbOpLk;
  BrObj br, fcntl;
  OpenFileLocks()
    : OpenFile(47),  // "InodeCacheObj"
      inode(this, objTypeInode), mnode(this, objTypeMnode), dmapi(this, objTypeDMAPI),
      smbOpen(this, objTypeSMBOpen), smbOpLk(this, objTypeSMBOpLk), br(this, objTypeBR), fcntl(this, objTypeFcntl)
  {
  }
};

// Registers the lock-object types of class 2 with their callbacks; the
// module's refusal, if any.
[[nodiscard]] Errno registerPendingObjTypes();

// Class initialisers and start steps not built yet.
void FSOperation_classInit();
void AclDataFile_classInit();
void InitXAttr();
void OpenFile_classInit();
void GlobalFS_prefetchInit();
void InodePrefetchInstance_ClassInit();
void InodeScanInstance_ClassInit();
void LogWrapHelper_classInit();
void MNodeMgr_Init();

#endif
