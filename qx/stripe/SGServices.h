// What the stripe group object, its replicated I/O, its snapshot records
// and its clean-up call in the layers above it (the file system manager,
// the file layer, the low-level metadata files, the token classes),
// through one table that tests replace.  Each layer puts its own in when
// it starts, directly or through a hook below; the defaults are what a
// program without that layer gets: no manager data, no inode file open
// (so no snapshot file is opened), and where the call would do work that
// only the missing layer can do (the descriptor write and broadcast, the
// quiesce, resume and sync everywhere, a metadata file's copy to the
// previous snapshot and block moves, the token prefetch level, the
// unmount message, the resignation of the manager role, the rebuild of
// allocation maps) "not supported" (ENOSYS) with a trace record (class
// disk, level 1).  A test that needs one of them to succeed sets it.
#ifndef QX_STRIPE_SGSERVICES_H
#define QX_STRIPE_SGSERVICES_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/synch.h"

class StripeGroup;
class SGPoolIdList;
class LLOpenFile;

struct SGServices
{
  // `StripeGroup::writeSGDescAndBcast`: writes the descriptor to its disks
  // and sends it to the mounting nodes; the caller holds descMutex.
  Errno (*writeSGDescAndBcast)(StripeGroup *sgP, int flag);
  // `quiesceOperationsEverywhere` / `resumeOperationsEverywhere` (snapshot
  // id, flags) and `syncFsEverywhere` (first pass): the file layer's
  // (qx/fs/OpsEverywhere.C), "not supported" in a program without it.
  Errno (*quiesceOperationsEverywhere)(StripeGroup *sgP, int32_t snapId, int flags);
  Errno (*resumeOperationsEverywhere)(StripeGroup *sgP, int32_t snapId, int flags);
  Errno (*syncFsEverywhere)(StripeGroup *sgP, int firstPass);
  // The file system object (`fsP`): its inode file, null while it has none
  // or no allocation map.
  LLOpenFile *(*fsInodeFile)(StripeGroup *sgP);
  // `copyInodeToPrevSnapshot` and `moveBlockToSnapshot` of a metadata
  // file (with the snapshots' copy-on-write): the metadata layer's
  // (qx/fs/metadata/SnapMetaFileCopy.C), "not supported" in a program
  // without it.
  Errno (*copyInodeToPrevSnapshot)(LLOpenFile *fileP);
  Errno (*moveBlockToSnapshot)(LLOpenFile *fileP, int64_t recordNum, LLOpenFile *targetP);
  // `LLOpenFile::waitForMigrate` (block): waits while the block lies in
  // the file's migrating range (the repair of a metadata file moves it).
  void (*waitForMigrate)(LLOpenFile *fileP, int64_t blockNum);
  // The manager data's restricted-mount mark: this node's mount is a
  // restricted one, or this node manages the file system in restricted
  // mode (never without manager data).
  bool (*isRestrictedMount)(StripeGroup *sgP);
  // `StripeGroupCfg::getStripeGroup`: the registered stripe group of a file
  // system id, from the stripe group table (tests replace it).
  StripeGroup *(*getStripeGroup)(const DiskUID &uid);
  // `TokenClass::setTokenPrefetchLevel` of the stripe group's token class
  // object: its prefetch and release tables chosen by the descriptor's
  // level (nothing without a token class); the stripe group library's,
  // through sgTokenPrefetchLevelSetP.
  void (*setTokenPrefetchLevel)(StripeGroup *sgP, int level);
  // The file system manager's address as the manager data of this node
  // knows it (-1 in a program without manager data).
  NodeAddr (*getMgrAddr)(StripeGroup *sgP);
  // `SGMgrData::handleQuorumLoss`: nothing while there is no manager data.
  void (*mgrHandleQuorumLoss)(StripeGroup *sgP);
  // The manager data's `multiTMWanted` (several token servers are wanted:
  // never without manager data) and the setting of its `multiTMCfgChange`
  // (the token-server configuration changed: nothing to set without
  // manager data); no manager part computes them yet.
  bool (*mgrMultiTMWanted)(StripeGroup *sgP);
  void (*mgrSetMultiTMCfgChange)(StripeGroup *sgP);
  // `SGUmount` (this node unmounts) and `SGMgrData::sg_resign_mgr`
  // (reason): "not supported" in a program without the manager library,
  // which sets the real ones.
  Errno (*SGUmount)(StripeGroup *sgP, int flag);
  Errno (*sgResignMgr)(StripeGroup *sgP, int reason);
  // `PVXMountFS` (mount id, read-only, local id, options, helper pid,
  // message destination): the file layer's, through sgMountFSHookP.
  Errno (*PVXMountFS)(StripeGroup *sgP, int mountId, int readOnly, int localId, const char *options, int flag,
                      int msgDest);
  // `StripeGroup::changeDiskStates` (disk indices, status, availability,
  // options: the manager's, through sgMgrDescHook.h) and
  // `StripeGroup::reinitAllocMaps` of the mounted file system over the
  // pools, which the manager library sets to the manager's rebuild on
  // every mounting node (SGMgr.C); "not supported" without it.  The rest
  // of a disk deletion's calls are SGDiskDeleteCalls.h.
  Errno (*changeDiskStates)(StripeGroup *sgP, int count, const int *diskIndices, int status, int availability,
                            int options);
  Errno (*reinitAllocMaps)(StripeGroup *sgP, int flag, const SGPoolIdList *pools);
};

Errno writeSGDescAndBcastDefault(StripeGroup *sgP, int flag);
Errno quiesceOperationsEverywhereDefault(StripeGroup *sgP, int32_t snapId, int flags);
Errno resumeOperationsEverywhereDefault(StripeGroup *sgP, int32_t snapId, int flags);
Errno syncFsEverywhereDefault(StripeGroup *sgP, int firstPass);
LLOpenFile *fsInodeFileDefault(StripeGroup *sgP);
Errno copyInodeToPrevSnapshotDefault(LLOpenFile *fileP);
Errno moveBlockToSnapshotDefault(LLOpenFile *fileP, int64_t recordNum, LLOpenFile *targetP);
void waitForMigrateDefault(LLOpenFile *fileP, int64_t blockNum);
// `LLOpenFile::waitForMigrate`, which waitForMigrateDefault calls: set
// before main by the metadata-file layer, which makes every such file
// (qx/fs/metadata/LLOpenFile.C); unset, there is no file to wait for.
extern void (*llWaitForMigrateHookP)(LLOpenFile *fileP, int64_t blockNum);
bool isRestrictedMountDefault(StripeGroup *sgP);
StripeGroup *getStripeGroupDefault(const DiskUID &uid);
// Set by the stripe group library (StripeGroup.C).
extern void (*sgTokenPrefetchLevelSetP)(StripeGroup *sgP, int level);
void setTokenPrefetchLevelDefault(StripeGroup *sgP, int level);
NodeAddr getMgrAddrDefault(StripeGroup *sgP);
void mgrHandleQuorumLossDefault(StripeGroup *sgP);
bool mgrMultiTMWantedDefault(StripeGroup *sgP);
void mgrSetMultiTMCfgChangeDefault(StripeGroup *sgP);
Errno sgUmountDefault(StripeGroup *sgP, int flag);
Errno sgResignMgrDefault(StripeGroup *sgP, int reason);
// Set by the file layer's mount (qx/fs/PVXMount.C).
extern Errno (*sgMountFSHookP)(StripeGroup *sgP, int mountId, int readOnly, int localId, const char *options, int flag,
                               int msgDest);
Errno pvxMountFSDefault(StripeGroup *sgP, int mountId, int readOnly, int localId, const char *options, int flag,
                        int msgDest);
// The file layer's limit of cached files and the memory an open file costs
// it, while its global state exists (true); set before main by that layer
// (qx/fs/GlobalFS.C).  Unset or false, a new stripe group sizes its pool of
// data allocators by the configured cache size and charges an open file
// its inode alone.
extern bool (*fsCacheSizesHookP)(int *fileCacheLimitP, int *openFileMemSizeP);
Errno changeDiskStatesDefault(StripeGroup *sgP, int count, const int *diskIndices, int status, int availability,
                              int options);
Errno allocMapsDefault(StripeGroup *sgP, int flag, const SGPoolIdList *pools);

extern SGServices sgServices;
// Puts the defaults back.
void resetSGServices();

// The stripe group table's mutex and condition (real, SGTableLock.C).
#include "qx/stripe/StripeGroupCfg.h"


#endif
