// The file-system layer's start during the daemon's start-up: its global
// state, the class initialisers, the atomic-variable object the module
// shares, and the sync watchdog.
#include <stddef.h>

#include <new>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/RunTimeConfig.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/BxpmonHistogram.h"
#include "qx/fs/BufferClean.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DeferredDeletions.h"
#include "qx/fs/DirLogReplay.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/InodeScanInstance.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/acl/AclDataFile.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/DumpFS.h"
#include "qx/fs/DumpLLFiles.h"
#include "qx/fs/DumpSizes.h"
#include "qx/fs/DumpVCM.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/lockmgr/ShHash/MBHashParms.h"
#include "qx/log/LogFile.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {
const MutexName AtomvarMutexName = 109;  // "Atomic variable mutex"
const ThreadName SYNC_WATCHDOG_THREAD = static_cast<ThreadName>(19);
}  // namespace

// The object behind the module's atomic variables: a mutex and a count.
class Atomvar
{
 public:
  ThMutex mutex;
  int32_t count;
  Atomvar() : mutex(AtomvarMutexName), count(0) {}
};
static_assert(sizeof(Atomvar) == 28);
static_assert(offsetof(Atomvar, count) == 24);

Atomvar *AVP = nullptr;

void PVXInit()
{
  SharedSeg *segP = shSeg();
  gblFSP = new GlobalFS();
  segP->gblFSP = gblFSP;
  LOGASSERT_TEXT(!segP->gblFSP.isNull(), "Shared.gblFSP != NULL");
  // The monitor's histogram controls, where the module finds them; a pool
  // too small for them leaves the histograms unavailable, not the layer.
  if (createHistogramControls() == E_OK)
    for (int i = 0; i < NumHistogramControls; i++)
      gblFSP->histogramControlP[i] = HistogramControls[i];

  FSOperation::classInit();
  // The allocation service reports a failed registration itself; the
  // layer starts without it.
  (void)SGAllocSet::classInit();
  SGInodeMap::classInit();
  BufferDesc::classInit();
  fileDumpClassInit();
  // Only the copies of the format strings can fail, at start.
  Errno err = InitDir();
  LOGASSERT_TEXT(err == E_OK, "InitDir() == E_OK");
  // Without node messaging (tests of the layer) there is no register.
  err = AclDataFile::classInit();
  LOGASSERT_TEXT(err == E_OK || err == E_NOTREADY, "AclDataFile::classInit() == E_OK");
  err = InitXAttr();
  LOGASSERT_TEXT(err == E_OK, "InitXAttr() == E_OK");
  indBlockDesc::classInit();
  err = FileMetadata::classInit();
  LOGASSERT_TEXT(err == E_OK, "FileMetadata::classInit() == E_OK");
  OpenFile::classInit();

  LOGASSERT_TEXT(AVP == nullptr, "AVP == __null");
  void *p = segP->unpinnedMallocPool.shAlloc(sizeof(Atomvar), mdPermanent, muGeneral, nullptr, "Atomvar");
  AVP = p == nullptr ? nullptr : new (p) Atomvar();
  LOGASSERT_TEXT(AVP != nullptr, "AVP != NULL");
  int rc = kxAtomvarInit(synchForm(AVP));
  LOGASSERT_TEXT(rc == 0, "kxAtomvarInit(AVP) == 0");
  atomicVarMutexP = &AVP->mutex;

  gblFS()->prefetchInit();
  InodePrefetchInstance::ClassInit();
  InodeScanInstance::ClassInit();
  fsDumpP = PVXDumpFS;
  sizesDumpP = dumpSizes;
  llfilesDumpP = PVXDumpLLFiles;
  vcmDumpP = PVXDumpVCM;
  LogWrapHelper::classInit();

  // What lower layers call of sync and cleaning.
  shutdownFSHookP = PVXShutdownFS;
  syncWatchdogMainP = PVXSyncWatchdogMain;
  makeCleanBuffersHookP = MakeCleanBuffers;
  // What the manager's recovery calls of the file system layers: a call
  // the link left out would fail every recovery as "not supported".
  registerDeferredDeletionCalls();
  installQuotaManager();
  const char *missingP = sgMgrFSCallMissing();
  LOGASSERT_TEXT(missingP == nullptr, "sgMgrFSCallMissing() == NULL");

  if (syncWatchdogInterval >= 1)
  {
    Thread *thP = newThread(SYNC_WATCHDOG_THREAD, PVXSyncWatchdogMain, nullptr);
    LOGASSERT_TEXT(thP != nullptr, "thP != NULL");
  }
}
