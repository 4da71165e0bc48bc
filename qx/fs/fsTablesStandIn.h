// STAND-INS for the cache tables and start-up steps of the file-system
// layer whose subsystems are not built yet, under the names of what they
// stand for:
//
// - the table of inode allocation segments (`InodeAllocHashTab`, 5): an
//   empty table that creates no object (a lookup that would create one
//   fails with 12) and whose fetch answers "not supported";
// - the layout of the inode allocation segment as far as its lock-object
//   type needs it (its lock object after its cached-object header);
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

// An empty table of one object class.  It holds no object, so it needs no
// tokens and no revoke tables of its types.
class EmptyCacheTable : public SharedHashTab
{
 public:
  EmptyCacheTable(int oclass, int nbuckets) : SharedHashTab(oclass, 0, nbuckets, 0, 0) {}
  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int word) override;
  CacheObj *new_entry() override { return nullptr; }
  void delete_entry(CacheObj *) override {}
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);
};

// `InodeAllocHashTab`.
SharedHashTab *newInodeAllocHashTab();

// Registers the lock-object types of classes 2 and 5 with their
// callbacks; the module's refusal, if any.
[[nodiscard]] Errno registerPendingObjTypes();

// Class initialisers and start steps not built yet.
void AclDataFile_classInit();
void InitXAttr();
void OpenFile_classInit();
void GlobalFS_prefetchInit();
void InodePrefetchInstance_ClassInit();
void InodeScanInstance_ClassInit();
void LogWrapHelper_classInit();
void MNodeMgr_Init();

#endif
